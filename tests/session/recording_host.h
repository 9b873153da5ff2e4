// RecordingHost: an UpdateHost for tests. It keeps the session fields, records
// every call the worker makes (buttons, bar, messages, opened folders), answers
// the province question from a script and handles the downloader's events the
// way the window does. Run() starts the worker on a thread of its own and waits
// for it with a generous bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "net/http_download.h"
#include "net/version_check.h"
#include "session/transfer_text_display.h"
#include "session/update_host.h"
#include "session/update_texts.h"
#include "session/update_worker.h"

namespace pelmora::test {

struct ShownMessage {
    std::string text;
    MessageIcon icon = MessageIcon::kError;
    std::string caption;
};

// One scripted answer to the province question.
struct ProvinceAnswer {
    bool yes = false;                           // No: national slim package
    std::optional<ProvinceSelection> confirmed; // Yes and confirmed; nullopt: dialog closed
};

class RecordingHost final : public UpdateHost, public DownloadListener, public TransferListener {
public:
    explicit RecordingHost(const BuildConfig& config) : link(config) { link.transferListener = this; }
    ~RecordingHost() override { downloader.Stop(); }

    // --- script and options ---
    std::deque<ProvinceAnswer> provinceAnswers;
    bool recordDownloadErrors = true;  // false: a host whose completion handling lags behind

    // --- members and fields ---
    DeviceLink link;
    CHttpDownload downloader;
    UpdateSessionFields fields;

    // --- what the worker did ---
    std::vector<ShownMessage> messages;
    std::vector<std::string> openedFolders;
    std::vector<std::pair<int, bool>> buttonLog;
    std::map<int, bool> buttons{{kSettingsButtonId, true}, {kUpdateButtonId, true}, {kOpenButtonId, true}};
    std::string barText;
    uint32_t barPosition = 0;
    uint32_t barRange = 0;
    int provinceQuestions = 0;
    int transferTextRefreshes = 0;
    int workerThreadCleared = 0;

    // Runs the worker as the window does and waits for its end. False when it
    // did not end within `boundMs`; the device and the download are then cut
    // off so that the thread can still be joined.
    bool Run(int boundMs = 60000) {
        fields.stopRequested = false;
        return RunAsIs(boundMs);
    }
    // As Run, but stopRequested stays as the test set it.
    bool RunAsIs(int boundMs = 60000) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fields.workerRunning = true;
        }
        std::thread worker([this] { UpdateWorkerThread(*this); });
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended = ended_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return !fields.workerRunning; });
        }
        if (!ended) {
            downloader.RequestAbort();
            link.Close();
        }
        worker.join();
        return ended;
    }

    bool AllButtons(bool enabled) const {
        for (const auto& [id, on] : buttons)
            if (on != enabled) return false;
        return true;
    }

    // --- UpdateHost ---
    void EnableButton(int buttonId, bool enabled) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buttonLog.emplace_back(buttonId, enabled);
        buttons[buttonId] = enabled;
    }
    void SetBarPosition(uint32_t position) override {
        std::lock_guard<std::mutex> lock(mutex_);
        barPosition = position;
    }
    void SetBarText(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        barText = text;
    }
    void UpdateTransferText() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++transferTextRefreshes;
        const BarDisplay bar = display_.UpdateTransferText(link, barText);
        barText = bar.text;
        barPosition = bar.position;
    }
    int AskProvinces() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++provinceQuestions;
        if (provinceAnswers.empty()) {
            ADD_FAILURE() << "unexpected province question";
            return kProvincesCancelled;
        }
        const ProvinceAnswer answer = provinceAnswers.front();
        provinceAnswers.pop_front();
        if (!answer.yes) {
            fields.provinceSelection.mode = 0;
            return kProvincesGoOn;
        }
        if (!answer.confirmed) return kProvincesCancelled;
        fields.provinceSelection = *answer.confirmed;
        return kProvincesGoOn;
    }
    void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages.push_back({text, icon, caption});
    }
    void OpenFolder(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        openedFolders.push_back(path);
    }
    std::string LocalPackagePath() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields.localPackagePath;
    }
    std::string PackageUrl() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields.packageUrl;
    }
    std::string DownloadError() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields.downloadError;
    }
    void ClearDownloadError() override {
        std::lock_guard<std::mutex> lock(mutex_);
        fields.downloadError.clear();
    }
    ProvinceSelection GetProvinceSelection() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields.provinceSelection;
    }
    const std::atomic<bool>& StopRequested() override { return fields.stopRequested; }
    void ClearWorkerThread() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++workerThreadCleared;
        fields.workerRunning = false;
        ended_.notify_all();
    }
    DeviceLink& GetDeviceLink() override { return link; }
    CHttpDownload& GetDownloader() override { return downloader; }
    DownloadListener* DownloadNotify() override { return this; }

    // --- the window's download handling ---
    void OnDownloadDone(uint32_t code, int64_t /*detail*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (code != DL_OK && code != DL_ABORTED && recordDownloadErrors) {
            fields.downloadError = texts::kDownloadFailed;
            barText = texts::kDownloadFailed;
        }
    }
    void OnDownloadSize(uint64_t contentLength, uint32_t /*resumeOffset*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        downloadSize_ = contentLength;
        barRange = static_cast<uint32_t>(contentLength);
        barPosition = 0;
    }
    void OnDownloadStatus(uint32_t /*percent*/) override {}
    void OnDownloadProgress(uint64_t speed, uint64_t received) override {
        std::lock_guard<std::mutex> lock(mutex_);
        barPosition = static_cast<uint32_t>(received);
        barText = FormatDownloadProgress(speed, received, downloadSize_);
    }

    // --- WM_TRANSFER_PROGRESS ---
    void OnTransferStart(uint32_t total) override {
        std::lock_guard<std::mutex> lock(mutex_);
        barRange = total;
        barPosition = 0;
        barText = texts::kUpdating;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    TransferTextDisplay display_;
    uint64_t downloadSize_ = 0;
};

}  // namespace pelmora::test
