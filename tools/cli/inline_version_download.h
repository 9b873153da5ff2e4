// InlineVersionDownload: the version check's downloader on the terminal. The
// version file is fetched on the calling thread into a file of our own (so a
// running desktop program's "Tmp" is left alone) with the version file's
// bounds; the completion is kept for the caller to hand to
// VersionCheck::OnDownloadDone once Start has returned.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "net/download_outcome.h"
#include "net/http_download.h"
#include "net/net_bounds.h"
#include "net/version_check.h"
#include "net/work_folders.h"
#include "session/version_check.h"

namespace pelmora::cli {

class InlineVersionDownload final : public VersionCheckDownloader, public DownloadOutcome {
public:
    // `show` also receives the download's events (may be null).
    InlineVersionDownload(CHttpDownload& downloader, DownloadListener* show)
        : DownloadOutcome(show), downloader_(downloader) {
        if (!PrepareWorkRoot(&rootReason_)) return;
        path_ = TempPathWith("pelmora-version-XXXXXX");
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) {
            path_.clear();
        } else {
            ::close(fd);
        }
    }
    ~InlineVersionDownload() override {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    InlineVersionDownload(const InlineVersionDownload&) = delete;
    InlineVersionDownload& operator=(const InlineVersionDownload&) = delete;

    // False when no file could be made in the own work folder; RootReason then
    // says why when the folder itself is not fit for use.
    bool Prepared() const { return !path_.empty(); }
    const Reason& RootReason() const { return rootReason_; }
    // The file the version file is fetched into.
    const std::string& Path() const { return path_; }
    // Why the version file could not be fetched ("" when it was).
    Reason FailureReason() const { return downloader_.LastFailureReason(); }

    // --- VersionCheckDownloader ---
    bool IsRunning() override { return downloader_.IsRunning(); }
    std::string StartVersionFile(const std::string& url) override {
        DownloadRequest request;
        request.notifyWindow = this;
        request.url = url;
        request.localPath = path_;
        request.bounds = VersionFileBounds();
        if (!downloader_.Configure(request)) return kDownloadAlreadyRunning;
        return downloader_.Start(true);
    }
    bool Stop(bool abort) override {
        if (abort) downloader_.RequestAbort();
        downloader_.Stop();
        return !downloader_.IsRunning();
    }
    std::optional<VersionFile> TakeVersionFile() override {
        std::optional<VersionFile> file = ReadVersionFile(path_);
        ::unlink(path_.c_str());
        return file;
    }

private:
    CHttpDownload& downloader_;
    Reason rootReason_;
    std::string path_;
};

// One version check of `endpoint` run to its end on the calling thread: Start,
// then the completion. Returns the start's error text ("" when it started).
inline std::string RunVersionCheck(VersionCheck& check, const std::string& endpoint, InlineVersionDownload& download,
                                   VersionCheckActions* done) {
    VersionCheckSituation s;
    s.connected = true;
    s.endpoint = endpoint;
    const VersionCheckActions started = check.Start(s, download);
    if (!check.Running()) return started.statusText.value_or(std::string());
    *done = check.OnDownloadDone(download.Code(), s, download);
    return std::string();
}

}  // namespace pelmora::cli
