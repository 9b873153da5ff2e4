// DownloadOutcome: a DownloadListener that keeps a download's completion and
// passes every event on to another listener, so whoever started the download
// knows how it ended without depending on when that listener handles it.
#pragma once

#include <cstdint>

#include "net/http_download.h"

namespace pelmora {

class DownloadOutcome : public DownloadListener {
public:
    // `next` also receives every event (may be null).
    explicit DownloadOutcome(DownloadListener* next) : next_(next) {}

    void OnDownloadDone(uint32_t code, int64_t detail) override {
        done_ = true;
        code_ = code;
        detail_ = detail;
        if (next_) next_->OnDownloadDone(code, detail);
    }
    void OnDownloadSize(uint64_t contentLength, uint32_t resumeOffset) override {
        if (next_) next_->OnDownloadSize(contentLength, resumeOffset);
    }
    void OnDownloadStatus(uint32_t percent) override {
        if (next_) next_->OnDownloadStatus(percent);
    }
    void OnDownloadProgress(uint64_t speed, uint64_t received) override {
        if (next_) next_->OnDownloadProgress(speed, received);
    }

    bool Succeeded() const { return done_ && code_ == DL_OK; }
    // DL_ABORTED until the download has ended.
    uint32_t Code() const { return done_ ? code_ : static_cast<uint32_t>(DL_ABORTED); }
    int64_t Detail() const { return detail_; }

private:
    DownloadListener* next_ = nullptr;
    bool done_ = false;
    uint32_t code_ = DL_OK;
    int64_t detail_ = 0;
};

}  // namespace pelmora
