// SessionFieldsHost: the part of an UpdateHost that every host without a window
// (the command line, the benchmarks, the tests) has in common — the session
// fields kept in one UpdateSessionFields, the progress bar's model (text,
// position, range) fed by the worker, the downloader and the transfer, the
// download-failure rule of the window's WM_DOWNLOAD_DONE handling, and a run of
// the worker on its own thread while the calling thread plays the window's
// 166 ms progress timer. A host only draws the bar (DrawBar) and answers the
// questions.
//
// Threads: the worker, the downloader's thread and the progress ticker all
// reach the bar and the fields; one mutex guards them, and DrawBar runs with it
// held so a host's output stays whole. Hosts that print lines of their own take
// the same lock (Lock()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "session/transfer_text_display.h"
#include "session/update_host.h"

namespace pelmora {

struct BarModel {
    std::string text;  // UTF-8
    uint32_t position = 0;
    uint32_t range = 0;  // 0: not set yet
};

class SessionFieldsHost : public UpdateHost, public DownloadListener, public TransferListener {
public:
    UpdateSessionFields fields;

    // The bar and the three buttons as the worker and the downloader left them.
    BarModel Bar();
    bool SessionButtonsEnabled();

    // --- UpdateHost: controls ---
    void SetSessionButtonsEnabled(bool enabled) override;
    void SetBarPosition(uint32_t position) override;
    void SetBarText(const std::string& text) override;
    void UpdateTransferText() override;

    // --- UpdateHost: session fields ---
    std::string LocalPackagePath() override;
    std::string PackageUrl() override;
    std::string DownloadError() override;
    void ClearDownloadError() override;
    ProvinceSelection GetProvinceSelection() override;
    const std::atomic<bool>& StopRequested() override { return fields.stopRequested; }
    void ClearWorkerThread() override;
    DownloadListener* DownloadNotify() override { return this; }

    // --- the window's download handling: the bar follows the download; a
    // failed one (not an aborted one) records texts::kDownloadFailed ---
    void OnDownloadDone(uint32_t code, int64_t detail) override;
    void OnDownloadSize(uint64_t contentLength, uint32_t resumeOffset) override;
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t speed, uint64_t received) override;

    // --- WM_TRANSFER_PROGRESS: the bar's range and texts::kUpdating ---
    void OnTransferStart(uint32_t total) override;

protected:
    // Called with the lock held after the bar changed. `settled` is true when the
    // change ends a phase (a new text, the transfer's last refresh, a download's
    // end) and false for a mere progress step.
    virtual void DrawBar(const BarModel& /*bar*/, bool /*settled*/) {}

    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Runs UpdateWorkerThread on a thread of its own and, every 166 ms while
    // `link` transfers, calls UpdateTransferText; returns once the worker ended.
    void RunWorker(DeviceLink& link);

    // As RunWorker, without the progress timer and with a bound: false when the
    // worker did not end within `boundMs`; its device and download are then cut
    // off so that the thread can still be joined.
    bool RunWorkerBounded(int boundMs);

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    BarModel bar_;
    bool buttonsEnabled_ = true;
    uint64_t downloadSize_ = 0;
    TransferTextDisplay display_;
};

}  // namespace pelmora
