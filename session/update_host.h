// UpdateHost: everything the update worker reaches in the program that runs it —
// the main window or the command line. The worker drives the three buttons and
// the progress bar, asks the province question, shows its one message box, reads
// the session fields and uses the device and downloader members, and nothing else.
//
// Threads: the worker calls every operation on its own thread. A window answers
// them on its own thread (blocking queued calls) and returns when they are done;
// ShowMessage and AskProvinces block until the user has answered. Once
// stopRequested is set the window no longer serves the worker: operations that
// would wait for the window should then return at once (AskProvinces with 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/device_link.h"
#include "device/transfer_plan.h"
#include "net/http_download.h"
#include "net/net_bounds.h"
#include "package/province_names.h"
#include "session/sleep_inhibitor.h"
#include "session/state_folder.h"

namespace pelmora {

class UpdateJournal;

// The province question's event name (sent, answered synchronously).
constexpr uint32_t WM_ASK_PROVINCES = 0x7E8;
// Answers of the province question.
constexpr int kProvincesGoOn = 0;      // provinceSelection was filled (or No: mode 0)
constexpr int kProvincesCancelled = 1; // the province dialog was left without confirming

enum class MessageIcon { kInformation, kError };

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    // Controls. The worker switches the settings, update and open buttons
    // together, never one alone.
    virtual void SetSessionButtonsEnabled(bool enabled) = 0;
    virtual void SetBarPosition(uint32_t position) = 0;
    virtual void SetBarText(const std::string& text) = 0;  // UTF-8
    // One refresh of the transfer display (TransferTextDisplay on the bar).
    virtual void UpdateTransferText() = 0;

    // WM_ASK_PROVINCES: kProvincesGoOn once provinceSelection holds the answer,
    // kProvincesCancelled when the user left the province dialog.
    virtual int AskProvinces() = 0;
    // A message box owned by the window; returns when it was dismissed. An empty
    // caption is the system's default one. `detail` (UTF-8, may be empty) is
    // the reason behind the fixed text in the owner's words (Reason::Chinese):
    // the window shows it as the box's detailed text, the command line prints
    // it on stderr after the text. The same reason in English goes to
    // Diagnostic first, as "reason: …".
    virtual void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption,
                             const std::string& detail) = 0;
    // Shows a folder in the desktop's file browser.
    virtual void OpenFolder(const std::string& path) = 0;

    // Session fields.
    virtual std::string LocalPackagePath() = 0;
    virtual std::string PackageUrl() = 0;
    virtual std::string DownloadError() = 0;
    virtual void ClearDownloadError() = 0;
    virtual ProvinceSelection GetProvinceSelection() = 0;
    // Set only by the host while it closes; the worker also hands it to the
    // archiver as its cancel flag.
    virtual const std::atomic<bool>& StopRequested() = 0;
    // The worker's last act: after it returns the host may end the thread and
    // release everything the worker used.
    virtual void ClearWorkerThread() = 0;

    // Called after a transfer that wrote everything, before the settings block
    // is erased; false turns the outcome into a failed transfer. The window
    // checks nothing here; the command line's --verify reads every region back.
    virtual bool CheckWrittenPackage(DeviceLink& /*link*/, const TransferSchedule& /*written*/) { return true; }

    // The bounds of the network route's download and extraction; a host may
    // make them smaller (tests do, so that they trip quickly).
    virtual DownloadBounds PackageDownloadBounds() { return PackageBounds(); }
    virtual ExtractionBounds PackageExtractionBounds() { return ExtractionBounds{}; }

    // Where the owner's state is kept (the settings saved before a write). The
    // system's state folder by default.
    virtual std::string StateFolderPath() { return StateFolder(); }
    // Whether this host keeps the owner's state. One that does (the window, the
    // command line) writes nothing to a device without a state folder, since
    // the update would erase settings that were saved nowhere and leave no
    // journal line. One that keeps none (a benchmark) saves nothing.
    virtual bool KeepsOwnerState() { return true; }
    // The device's settings were saved to `path` before the first write.
    virtual void OnSettingsSaved(const std::string& /*path*/) {}

    // The inhibitor held while the device is written: the system's by default.
    virtual std::unique_ptr<SleepInhibitor> NewSleepInhibitor() { return MakeSleepInhibitor(); }
    // A line for a front end that tells more when asked (pelmora-cli --verbose);
    // the window shows none.
    virtual void Diagnostic(const std::string& /*line*/) {}
    // Device writes. The journal the worker records every device write in (its
    // start before the first write, its end after the last); null: none kept.
    virtual const UpdateJournal* Journal() { return nullptr; }
    // A flag the host sets to stop a device write at the next report boundary
    // (the owner insisted on stopping); null: a write is not stopped.
    virtual const std::atomic<bool>* WriteStopFlag() { return nullptr; }
    // Told on the worker's thread right before the first device write (true)
    // and after the last (false), so the host knows when stopping costs data.
    virtual void OnDeviceWrite(bool /*writing*/) {}

    // Members.
    virtual DeviceLink& GetDeviceLink() = 0;
    virtual CHttpDownload& GetDownloader() = 0;
    // The listener the downloader reports a package download to (the window's
    // WM_DOWNLOAD_* handling); may be null.
    virtual DownloadListener* DownloadNotify() = 0;
};

// The session fields a host keeps for the worker, for hosts that keep them in
// one place (SessionFieldsHost).
struct UpdateSessionFields {
    std::string localPackagePath;
    std::string packageUrl;
    std::string downloadError;
    int32_t networkVersion = -1;
    ProvinceSelection provinceSelection;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> workerRunning{false};  // workerThread is set
};

}  // namespace pelmora
