// WebWindow: the desktop window's session logic for the page — the device object,
// the downloader and the session fields, device arrival and removal, the version
// check, the update, settings and open commands — drawn by the page through
// Module.pelmoraPage (web/src/page.ts). The update worker runs on the page's only
// thread: Asyncify suspends it while it awaits the device, the network or one of
// the page's dialogs, and the page serialises the calls that may suspend.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_link.h"
#include "dialogs/province_dialog_model.h"
#include "dialogs/settings_dialog_model.h"
#include "net/http_download.h"
#include "session/session_fields_host.h"

namespace pelmora {

// The window's three session buttons, by their control ids.
constexpr int kSettingsButtonId = 1000;
constexpr int kUpdateButtonId = 1002;
constexpr int kOpenButtonId = 1006;

class WebWindow final : public SessionFieldsHost {
public:
    explicit WebWindow(BuildConfig config);
    ~WebWindow() override;

    // The version file (or package archive) every device is checked against,
    // instead of the build's endpoint table: the page's own server, as the
    // site that serves the page configures it (pelmora-config.json). Before
    // OnInitDialog; empty keeps the table.
    void SetVersionEndpoint(const std::string& url);
    // Start-up: texts, route at start, first open of an already granted device.
    // May suspend.
    void OnInitDialog();
    // The page's connect timer after a device arrived (a grant from the connect
    // button or a connect event); it runs at once. May suspend.
    void OnConnectTimer();
    // A device arrived (WebHID connect event, or a grant); shows the connecting
    // state and starts the connect timer unless connected.
    void OnDeviceArrival();
    // The device went away: closed; the version check runs again. May suspend.
    void OnDeviceRemoval();
    // The page's 166 ms timer.
    void OnProgressTimer();
    // Commands. May suspend.
    void OnUpdateButton();
    void OnSettingsButton();
    // A file the user chose or dropped, already copied into the in-memory file
    // system at `path`; `dropped` applies the drop rules.
    void OnFileChosen(const std::string& path, bool dropped);
    // A file was chosen while the version check may still wait on the network:
    // the check ends now (as the window's open command aborts it), so the
    // choice does not wait for it. Safe while another call is suspended.
    void AbortVersionCheck();
    // Window title, status line text.
    std::string Title() const { return title_; }
    std::string StatusText() const { return status_; }

    // The open settings dialog's model and the block its OK stores into; the
    // page draws the one and presses OK through the other.
    const SettingsDialogModel& SettingsModel() const { return settingsModel_; }
    SettingsOkResult PressSettingsOk(const SettingsDialogEdits& edits, const std::vector<bool>& bandChecked,
                                     bool showFrequencyChecked);
    // The open province dialog's model (a fresh one each opening).
    ProvinceDialogModel& ProvinceModel() { return provinceModel_; }

    bool IsWorkerRunning() const { return fields.workerRunning.load(); }
    DeviceLink& GetDeviceLink() override { return link_; }
    CHttpDownload& GetDownloader() override { return downloader_; }

    // --- UpdateHost: what the page answers ---
    void SetSessionButtonsEnabled(bool enabled) override;
    void SetBarPosition(uint32_t position) override;
    int AskProvinces() override;
    void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption,
                     const std::string& detail) override;
    void OpenFolder(const std::string& path) override;
    // The page's "do not unplug" notice while the device is written.
    void OnDeviceWrite(bool writing) override;
    void ClearWorkerThread() override;

protected:
    void DrawBar(const BarModel& bar, bool settled) override;

private:
    class VersionListener;

    std::string EndpointFor(const std::array<uint8_t, kBrandBlockBytes>& brand) const;
    void StartVersionCheck();
    bool RunVersionFileDownload(const std::string& url, std::string* error);
    void OnVersionDownloadDone(uint32_t code);
    void SetTitle(const std::string& text);
    void SetTitleState(const std::string& suffix);
    void SetStatusText(const std::string& text);
    void EnableButton(int buttonId, bool enabled);
    bool AskYesNo(const std::string& text, const std::string& caption);

    BuildConfig config_;
    DeviceLink link_;
    CHttpDownload downloader_;
    std::string title_;
    std::string status_;
    std::string versionFileUrl_;
    std::string endpointOverride_;
    bool versionCheckRunning_ = false;
    bool endpointAtStart_ = false;
    SettingsDialogModel settingsModel_;
    DeviceSettings settingsWorking_;
    ProvinceDialogModel provinceModel_;
};

}  // namespace pelmora
