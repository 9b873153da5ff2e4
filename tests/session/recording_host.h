// RecordingHost: an UpdateHost for tests on SessionFieldsHost (session fields,
// bar, the window's download handling). It records the calls the worker makes
// (buttons, messages, opened folders, transfer refreshes), answers the province
// question from a script. Run() starts the worker on a thread of its own and
// waits for it with a generous bound, without the progress timer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "net/http_download.h"
#include "session/session_fields_host.h"
#include "session/update_host.h"
#include "session/update_journal.h"
#include "session/update_texts.h"

namespace pelmora::test {

struct ShownMessage {
    std::string text;
    MessageIcon icon = MessageIcon::kError;
    std::string caption;
    std::string detail;
};

// One scripted answer to the province question.
struct ProvinceAnswer {
    bool yes = false;                           // No: national slim package
    std::optional<ProvinceSelection> confirmed; // Yes and confirmed; nullopt: dialog closed
};

class RecordingHost final : public SessionFieldsHost {
public:
    explicit RecordingHost(const BuildConfig& config) : link(config) { link.transferListener = this; }
    ~RecordingHost() override {
        link.transferListener = nullptr;
        downloader.Stop();
    }

    // --- script and options ---
    std::deque<ProvinceAnswer> provinceAnswers;
    bool recordDownloadErrors = true;  // false: a host whose completion handling lags behind
    // Where the worker saves the device's settings; empty: nowhere.
    std::string stateFolder;
    bool ownerStateRequired = false;
    std::vector<std::string> savedSettings;  // the paths the worker reported
    // The sleep inhibitor the worker gets; the system's when unset.
    std::function<std::unique_ptr<SleepInhibitor>()> makeInhibitor;
    DownloadBounds downloadBounds = PackageBounds();  // small ones trip quickly
    ExtractionBounds extractionBounds;
    std::optional<UpdateJournal> journal;  // none: the worker keeps no journal
    std::atomic<bool> writeStop{false};    // the host's write stop flag
    bool stopWhenWriteStarts = false;      // the owner stops the write as soon as it starts
    std::vector<bool> deviceWriteLog;      // OnDeviceWrite calls

    // --- members ---
    DeviceLink link;
    CHttpDownload downloader;

    // --- what the worker did (the bar and the buttons are SessionFieldsHost's) ---
    std::vector<ShownMessage> messages;
    std::vector<std::string> openedFolders;
    std::vector<std::string> diagnostics;
    std::vector<bool> buttonLog;
    int provinceQuestions = 0;
    int transferTextRefreshes = 0;
    int workerThreadCleared = 0;

    std::string BarText() { return Bar().text; }

    // Runs the worker as the window does and waits for its end. False when it
    // did not end within `boundMs`; the device and the download are then cut
    // off so that the thread can still be joined.
    bool Run(int boundMs = 60000) {
        fields.stopRequested = false;
        return RunAsIs(boundMs);
    }
    // As Run, but stopRequested stays as the test set it.
    bool RunAsIs(int boundMs = 60000) { return RunWorkerBounded(boundMs); }

    // --- UpdateHost ---
    void SetSessionButtonsEnabled(bool enabled) override {
        {
            const auto lock = Lock();
            buttonLog.push_back(enabled);
        }
        SessionFieldsHost::SetSessionButtonsEnabled(enabled);
    }
    void UpdateTransferText() override {
        {
            const auto lock = Lock();
            ++transferTextRefreshes;
        }
        SessionFieldsHost::UpdateTransferText();
    }
    int AskProvinces() override {
        const auto lock = Lock();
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
    void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption,
                     const std::string& detail) override {
        const auto lock = Lock();
        messages.push_back({text, icon, caption, detail});
    }
    void OpenFolder(const std::string& path) override {
        const auto lock = Lock();
        openedFolders.push_back(path);
    }
    void ClearWorkerThread() override {
        {
            const auto lock = Lock();
            ++workerThreadCleared;
        }
        SessionFieldsHost::ClearWorkerThread();
    }
    std::unique_ptr<SleepInhibitor> NewSleepInhibitor() override {
        return makeInhibitor ? makeInhibitor() : SessionFieldsHost::NewSleepInhibitor();
    }
    std::string StateFolderPath() override { return stateFolder; }
    // Most cases keep no owner state; those that test it set a folder, or
    // this flag for a host that keeps state but has no folder.
    bool KeepsOwnerState() override { return !stateFolder.empty() || ownerStateRequired; }
    void OnSettingsSaved(const std::string& path) override {
        const auto lock = Lock();
        savedSettings.push_back(path);
    }
    void Diagnostic(const std::string& line) override {
        const auto lock = Lock();
        diagnostics.push_back(line);
    }
    DeviceLink& GetDeviceLink() override { return link; }
    CHttpDownload& GetDownloader() override { return downloader; }
    DownloadBounds PackageDownloadBounds() override { return downloadBounds; }
    ExtractionBounds PackageExtractionBounds() override { return extractionBounds; }
    const UpdateJournal* Journal() override { return journal ? &*journal : nullptr; }
    const std::atomic<bool>* WriteStopFlag() override { return &writeStop; }
    void OnDeviceWrite(bool writing) override {
        const auto lock = Lock();
        deviceWriteLog.push_back(writing);
        if (writing && stopWhenWriteStarts) writeStop = true;
    }

    // --- the window's download handling, or a host that has not got to it yet ---
    void OnDownloadDone(uint32_t code, int64_t detail) override {
        if (!recordDownloadErrors && code != DL_OK) return;
        SessionFieldsHost::OnDownloadDone(code, detail);
    }
};

}  // namespace pelmora::test
