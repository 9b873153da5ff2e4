#include "session/session_fields_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/version_check.h"
#include "session/update_texts.h"
#include "session/update_worker.h"

namespace pelmora {
namespace {

// Saturates instead of wrapping: 5 GiB becomes 4294967295, where a plain cast would give 1 GiB.
// Range and position are both capped, so such a download shows a full bar once 4 GiB have arrived.
uint32_t ClampToBar(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

BarModel SessionFieldsHost::Bar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bar_;
}

bool SessionFieldsHost::SessionButtonsEnabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buttonsEnabled_;
}

void SessionFieldsHost::SetSessionButtonsEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    buttonsEnabled_ = enabled;
}

// Changes the model without drawing; the new position appears with the next DrawBar.
void SessionFieldsHost::SetBarPosition(uint32_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    bar_.position = position;
}

void SessionFieldsHost::SetBarText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    bar_.text = text;
    // The mutex is not recursive, so an override of DrawBar must not call Lock() or the locking
    // methods of this class.
    DrawBar(bar_, true);
}

void SessionFieldsHost::UpdateTransferText() {
    DeviceLink& link = GetDeviceLink();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool last = !link.transferActive.load();
    const std::optional<BarDisplay> shown = display_.RefreshOnLink(link, bar_.text);
    if (!shown) return;
    bar_.text = shown->text;
    bar_.position = shown->position;
    DrawBar(bar_, last);
}

std::string SessionFieldsHost::LocalPackagePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields.localPackagePath;
}

std::string SessionFieldsHost::PackageUrl() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields.packageUrl;
}

std::string SessionFieldsHost::DownloadError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields.downloadError;
}

void SessionFieldsHost::ClearDownloadError() {
    std::lock_guard<std::mutex> lock(mutex_);
    fields.downloadError.clear();
}

ProvinceSelection SessionFieldsHost::GetProvinceSelection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields.provinceSelection;
}

void SessionFieldsHost::ClearWorkerThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the flag under the mutex keeps the waiting thread from testing it, missing this
    // notification and going to sleep. The worker thread may still be returning at this point,
    // hence the join in the run methods.
    fields.workerRunning = false;
    ended_.notify_all();
}

void SessionFieldsHost::OnDownloadDone(uint32_t code, int64_t /*detail*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == DL_OK) {
        bar_.position = ClampToBar(downloadSize_);
        bar_.text = FormatDownloadProgress(0, downloadSize_, downloadSize_);
    } else if (code != DL_ABORTED) {
        fields.downloadError = texts::kDownloadFailed;
        bar_.text = texts::kDownloadFailed;
    } else {
        // An aborted download leaves both the bar and the recorded error as they are.
        return;
    }
    DrawBar(bar_, true);
}

void SessionFieldsHost::OnDownloadSize(uint64_t contentLength, uint32_t /*resumeOffset*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadSize_ = contentLength;
    bar_.range = ClampToBar(contentLength);
    bar_.position = 0;
}

void SessionFieldsHost::OnDownloadProgress(uint64_t speed, uint64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    bar_.position = ClampToBar(received);
    bar_.text = FormatDownloadProgress(speed, received, downloadSize_);
    DrawBar(bar_, false);
}

void SessionFieldsHost::OnTransferStart(uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    display_.BeginTransfer();
    bar_.range = total;
    bar_.position = 0;
    bar_.text = texts::kUpdating;
    DrawBar(bar_, true);
}

void SessionFieldsHost::RunWorker(DeviceLink& link) {
    // Set before the thread starts: a quick worker could otherwise clear the flag first, and
    // setting it afterwards would leave the wait below without an end.
    fields.workerRunning = true;
    std::thread worker([this] { UpdateWorkerThread(*this); });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_.wait_for(lock, std::chrono::milliseconds(kProgressTimerMs),
                                [this] { return !fields.workerRunning.load(); })) {
            // UpdateTransferText takes the same mutex and would deadlock if it were still held. It
            // is locked again afterwards because wait_for requires it.
            lock.unlock();
            if (link.transferActive.load()) UpdateTransferText();
            lock.lock();
        }
    }
    worker.join();
}

bool SessionFieldsHost::RunWorkerBounded(int boundMs) {
    fields.workerRunning = true;
    std::thread worker([this] { UpdateWorkerThread(*this); });
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended = ended_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return !fields.workerRunning.load(); });
    }
    if (!ended) {
        // Cutting off the download and the device is meant to make a blocked worker return. The
        // join that follows has no time limit, and the result stays false even if the worker
        // finishes right after the bound.
        GetDownloader().RequestAbort();
        GetDeviceLink().Close();
    }
    worker.join();
    return ended;
}

}  // namespace pelmora
