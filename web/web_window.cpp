#include "web/web_window.h"

#include <emscripten.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "net/net_bounds.h"
#include "net/version_check.h"
#include "net/work_folders.h"
#include "session/update_request.h"
#include "session/update_texts.h"
#include "session/update_worker.h"

namespace pelmora {
namespace {

// ---- The page's side (web/src/page.ts). Texts are UTF-8.
EM_JS(void, PageSetTitle, (const char* text), { Module.pelmoraPage.setTitle(UTF8ToString(text)); });
EM_JS(void, PageSetStatus, (const char* text), { Module.pelmoraPage.setStatus(UTF8ToString(text)); });
EM_JS(void, PageEnableButton, (int id, int enabled), { Module.pelmoraPage.enableButton(id, !!enabled); });
EM_JS(void, PageSetBar, (const char* text, double position, double range), {
    Module.pelmoraPage.setBar(UTF8ToString(text), position, range);
});
EM_JS(void, PageSetWriting, (int on), { Module.pelmoraPage.setWriting(!!on); });
EM_JS(void, PageStartConnectTimer, (int delayMs), { Module.pelmoraPage.startConnectTimer(delayMs); });
// A message box: kind 0 = OK only, 1 = Yes/No (default No), 2 = Yes/No (default
// Yes), 3 = as 2 but answered only by a button; icon 0 information, 1 error; `detail` the reason behind the text (may
// be empty). Resolves with 1 for Yes/OK, 0 for No.
EM_ASYNC_JS(int, PageMessage, (const char* text, const char* caption, int icon, int kind, const char* detail), {
    const answer = await Module.pelmoraPage.message(UTF8ToString(text), UTF8ToString(caption), icon, kind,
                                                    UTF8ToString(detail));
    return answer === 'no' ? 0 : 1;
});
// The province dialog over ProvinceModel(); resolves with its selection as the
// mode digit and 34 flags ('1'/'0'), or '' when it was left without OK.
EM_ASYNC_JS(char*, PageProvinceDialog, (), {
    const answer = await Module.pelmoraPage.provinceDialog();
    const length = lengthBytesUTF8(answer) + 1;
    const out = _malloc(length);
    stringToUTF8(answer, out, length);
    return out;
});
// The settings dialog over the model the page reaches through the bindings;
// resolves with 1 when it was closed with OK (the working block then holds the
// answers), 0 otherwise.
EM_ASYNC_JS(int, PageSettingsDialog, (), { return (await Module.pelmoraPage.settingsDialog()) ? 1 : 0; });

}  // namespace

// The version check's download events (the worker's package download goes to
// the SessionFieldsHost handling instead).
class WebWindow::VersionListener final : public DownloadListener {
public:
    explicit VersionListener(WebWindow& window) : window_(window) {}
    void OnDownloadDone(uint32_t code, int64_t) override { window_.OnVersionDownloadDone(code); }
    // Size, status and progress are dropped, so a version check never moves the progress bar; only
    // its end counts.
    void OnDownloadSize(uint64_t, uint32_t) override {}
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t, uint64_t) override {}

private:
    WebWindow& window_;
};

// The parameter is copied into config_ and then handed on as an rvalue. Members are initialised in
// the order of their declaration, so config_ must stay declared before link_ or it could copy a
// moved-from value.
WebWindow::WebWindow(BuildConfig config) : config_(config), link_(std::move(config)) {
    link_.transferListener = this;
    link_.acceptCheck = [](DeviceLink& link) { return AcceptDevice(link); };
}

// The link holds a plain pointer to this window. It is cleared first, because link_ is destroyed
// after this body and must not call back into a half-destroyed window.
WebWindow::~WebWindow() { link_.transferListener = nullptr; }

void WebWindow::SetTitle(const std::string& text) {
    title_ = text;
    PageSetTitle(text.c_str());
}

void WebWindow::SetTitleState(const std::string& suffix) { SetTitle(std::string(texts::kCaption) + suffix); }

// The status text is also state: StartVersionCheck tests it with FileExists, which can hold after
// OnFileChosen has put a path here.
void WebWindow::SetStatusText(const std::string& text) {
    status_ = text;
    PageSetStatus(text.c_str());
}

void WebWindow::EnableButton(int buttonId, bool enabled) { PageEnableButton(buttonId, enabled ? 1 : 0); }

// Suspends until the page answers, with No as the default button. The device or the worker may
// have changed by the time it returns.
bool WebWindow::AskYesNo(const std::string& text, const std::string& caption) {
    return PageMessage(text.c_str(), caption.c_str(), 0, 1, "") == 1;
}

void WebWindow::SetVersionEndpoint(const std::string& url) { endpointOverride_ = url; }

// An endpoint set by the page wins over the brand. Otherwise the whole brand block is passed with
// its explicit size, so it needs no terminating zero.
std::string WebWindow::EndpointFor(const std::array<uint8_t, kBrandBlockBytes>& brand) const {
    if (!endpointOverride_.empty()) return endpointOverride_;
    return SelectVersionEndpoint(std::string_view(reinterpret_cast<const char*>(brand.data()), brand.size()), config_);
}

void WebWindow::OnInitDialog() {
    SetTitle(texts::kCaption);
    // Route at start: no device is read yet, so only a brand-independent endpoint
    // (test endpoint, maker entry) can come out.
    versionCheckRunning_ = false;
    fields.packageUrl.clear();
    const auto& brand = link_.info.brandBlock;
    versionFileUrl_ = EndpointFor(brand);
    EnableButton(kSettingsButtonId, false);
    EnableButton(kUpdateButtonId, false);
    // Three routes: no endpoint leaves the user to choose a file, a package archive address is
    // taken as the package itself without a version check, and anything else is fetched as a
    // version file. endpointAtStart_ records whether one was found.
    if (versionFileUrl_.empty()) {
        endpointAtStart_ = false;
        // networkVersion is -1 when there is no usable answer, 0 from the start of a check, and
        // otherwise what the version file gave; above 0 it enables the update button.
        fields.networkVersion = -1;
        SetStatusText(texts::kChooseFile);
    } else if (IsPackageArchiveAddress(versionFileUrl_)) {
        fields.packageUrl = versionFileUrl_;
        SetStatusText(fields.packageUrl);
        endpointAtStart_ = true;
    } else {
        SetStatusText(texts::kCheckingVersion);
        endpointAtStart_ = true;
        fields.networkVersion = 0;
        std::string error;
        EnableButton(kOpenButtonId, false);
        if (!RunVersionFileDownload(versionFileUrl_, &error)) SetStatusText(texts::kChooseFileOrConnect);
        EnableButton(kOpenButtonId, true);
    }
    // Comes after the endpoint is settled, because StartVersionCheck reads endpointAtStart_ to
    // avoid a second check by brand.
    if (!link_.IsConnected() && link_.Open()) {
        link_.ResetDeviceInfo();
        if (link_.ReadDeviceInfo()) StartVersionCheck();
    }
}

void WebWindow::OnDeviceArrival() {
    if (link_.IsConnected()) return;
    SetTitleState(texts::kConnecting);
    // WebHID reports a device once it can be opened (a grant, or a connect
    // event), so the desktop's settling delay is not waited for here.
    PageStartConnectTimer(0);
}

void WebWindow::OnConnectTimer() {
    if (!link_.IsConnected() && link_.Open()) {
        link_.ResetDeviceInfo();
        link_.ReadDeviceInfo();
    }
    // Runs even when opening or reading failed, since it also replaces the connecting title with
    // the actual state.
    StartVersionCheck();
}

void WebWindow::OnDeviceRemoval() {
    // Safe while a worker transfers: its next report fails and the transfer ends.
    if (link_.IsConnected()) link_.Close();
    // With the link closed this only sets the not-connected title and disables the settings and
    // update buttons.
    StartVersionCheck();
}

void WebWindow::OnProgressTimer() {
    if (link_.transferActive.load()) UpdateTransferText();
}

bool WebWindow::RunVersionFileDownload(const std::string& url, std::string* error) {
    VersionListener listener(*this);
    DownloadRequest request;
    request.notifyWindow = &listener;
    request.url = url;
    request.localPath = TempPathWith("Tmp");
    request.bounds = VersionFileBounds();
    Reason reason;
    if (!PrepareWorkRoot(&reason)) {
        *error = R(ReasonCode::kWorkFolderUnusable, {reason}).Chinese();
        return false;
    }
    if (!downloader_.Configure(request)) {
        *error = kDownloadAlreadyRunning;
        return false;
    }
    versionCheckRunning_ = true;
    *error = downloader_.Start(false);
    if (!error->empty()) versionCheckRunning_ = false;
    return error->empty();
}

// Refreshes title and buttons for the current connection, then checks by brand only if nothing
// better is known. The early returns are ordered: no device, worker running, package or endpoint
// already given, no endpoint for the brand, downloader busy.
void WebWindow::StartVersionCheck() {
    const bool connected = link_.IsConnected();
    const std::string title = connected ? std::string(texts::kCaption) + texts::kConnected + texts::kCurrentVersion +
                                              link_.DataVersionText()
                                        : std::string(texts::kCaption) + texts::kNotConnected;
    SetTitle(title);
    if (!connected) {
        EnableButton(kSettingsButtonId, false);
        EnableButton(kUpdateButtonId, false);
        return;
    }
    // While a worker runs it owns the three buttons and the downloader.
    if (IsWorkerRunning()) return;
    // The update button needs something to install: an existing file shown as the status, a known
    // network version or a package address.
    if (FileExists(status_) || fields.networkVersion > 0 || !fields.packageUrl.empty())
        EnableButton(kUpdateButtonId, true);
    EnableButton(kSettingsButtonId, true);

    // A chosen local package or an endpoint found at start makes the brand's endpoint unnecessary.
    if (!fields.localPackagePath.empty() || endpointAtStart_) {
        EnableButton(kOpenButtonId, true);
        return;
    }
    const auto& brand = link_.info.brandBlock;
    const std::string endpoint = EndpointFor(brand);
    if (endpoint.empty()) {
        versionFileUrl_.clear();
        return;
    }
    // Tested before the status and networkVersion are touched, so a running download keeps its
    // state.
    if (downloader_.IsRunning()) return;
    versionFileUrl_ = endpoint;
    SetStatusText(texts::kCheckingVersion);
    fields.networkVersion = 0;
    EnableButton(kOpenButtonId, false);
    std::string error;
    if (!RunVersionFileDownload(versionFileUrl_, &error)) SetStatusText(error);
    EnableButton(kOpenButtonId, true);
}

void WebWindow::OnVersionDownloadDone(uint32_t code) {
    if (!versionCheckRunning_) return;
    versionCheckRunning_ = false;
    // An aborted check leaves the version fields and the status text as they are.
    if (code == DL_ABORTED) return;
    const std::string path = TempPathWith("Tmp");
    // A failed download and an unreadable version file both end as nullopt and share the failure
    // path below. The file is read before it is removed.
    const std::optional<VersionFile> file = code == DL_OK ? ReadVersionFile(path) : std::nullopt;
    std::error_code ec;
    // The error_code form does not throw, so a file that is absent or cannot be removed is
    // ignored.
    std::filesystem::remove(path, ec);
    if (!file) {
        fields.networkVersion = -1;
        SetStatusText(texts::kVersionCheckFailed);
        return;
    }
    fields.networkVersion = file->networkVersion;
    fields.packageUrl = file->packageUrl;
    SetStatusText(std::string(texts::kNetworkVersion) + file->versionLine);
    if (link_.IsConnected() && !IsWorkerRunning()) EnableButton(kUpdateButtonId, true);
}

void WebWindow::OnUpdateButton() {
    UpdateRequestState state;
    state.workerRunning = IsWorkerRunning();
    state.connected = link_.IsConnected();
    state.localPackageChosen = !fields.localPackagePath.empty();
    state.networkVersion = fields.networkVersion;
    state.deviceVersion = link_.DataVersionNumber();
    switch (DecideUpdateRequest(state)) {
        case UpdateRequestAction::kIgnore:
            return;
        case UpdateRequestAction::kNotConnected:
            ShowMessage(texts::kNotConnected, MessageIcon::kError, texts::kDefaultCaption, "");
            return;
        case UpdateRequestAction::kAskFirst:
            // The device may have gone while the question was open.
            if (!AskYesNo(texts::kAlreadyNewest, texts::kCaption) || IsWorkerRunning() || !link_.IsConnected()) return;
            break;
        case UpdateRequestAction::kStart:
            break;
    }
    // Both flags are set before the worker starts: an old stop request would end the new run, and
    // calls arriving while the worker waits must see it as running. The worker is called directly,
    // so this handler returns only after it.
    fields.stopRequested = false;
    fields.workerRunning = true;
    UpdateWorkerThread(*this);
}

void WebWindow::OnSettingsButton() {
    const SettingsDecision decision = DecideSettingsRequest(SettingsRequestOf(link_, IsWorkerRunning()));
    switch (decision.action) {
        case SettingsRequestAction::kIgnore:
            return;
        case SettingsRequestAction::kRefuse:
            ShowMessage(decision.text, MessageIcon::kError, texts::kDefaultCaption, decision.detail.Chinese());
            return;
        case SettingsRequestAction::kAskFirst:
            if (!AskYesNo(decision.text, texts::kCaption)) return;
            break;
        case SettingsRequestAction::kOpen:
            break;
    }
    const DeviceInfo& info = link_.info;
    settingsWorking_ = info.settings;
    settingsModel_.Open(config_, texts::kSettingsTitle, info.bootVersion, info.settingsKind, info.brandBlock.data(),
                        info.HasLayout() ? &info.layout : nullptr, settingsWorking_);
    if (!PageSettingsDialog()) return;
    // The device may have gone while the dialog was open.
    if (!link_.IsConnected()) return;
    link_.WriteSettings(settingsWorking_.block.data());
    link_.ApplySettings();
    ShowMessage(texts::kSettingsDone, MessageIcon::kInformation, texts::kCaption, "");
}

// Called by the page while OnSettingsButton is suspended in PageSettingsDialog; accepted edits go
// into settingsWorking_, which that handler then writes to the device.
SettingsOkResult WebWindow::PressSettingsOk(const SettingsDialogEdits& edits, const std::vector<bool>& bandChecked,
                                            bool showFrequencyChecked) {
    return settingsModel_.PressOk(edits, bandChecked, showFrequencyChecked, settingsWorking_);
}

void WebWindow::AbortVersionCheck() {
    // The worker uses the same downloader, so the flag keeps this call from aborting a package
    // download.
    if (versionCheckRunning_) downloader_.RequestAbort();
}

void WebWindow::OnFileChosen(const std::string& path, bool dropped) {
    // Only dropped files go through the acceptance test; one picked in the file dialog is taken as
    // it is.
    if (dropped && !AcceptDroppedFile(path, IsWorkerRunning())) return;
    fields.localPackagePath = path;
    SetStatusText(path);
    // Without a device the button stays as it is; StartVersionCheck enables it on connection if
    // the path exists.
    if (link_.IsConnected()) EnableButton(kUpdateButtonId, true);
}

void WebWindow::SetSessionButtonsEnabled(bool enabled) {
    SessionFieldsHost::SetSessionButtonsEnabled(enabled);
    EnableButton(kUpdateButtonId, enabled);
    EnableButton(kSettingsButtonId, enabled);
    EnableButton(kOpenButtonId, enabled);
}

void WebWindow::OnDeviceWrite(bool writing) { PageSetWriting(writing ? 1 : 0); }

// The base class stores the position first, because Bar() builds the model to draw from the stored
// state.
void WebWindow::SetBarPosition(uint32_t position) {
    SessionFieldsHost::SetBarPosition(position);
    const BarModel bar = Bar();
    DrawBar(bar, false);
}

int WebWindow::AskProvinces() {
    if (fields.stopRequested.load()) return kProvincesCancelled;
    // 否 writes the national package: Escape must not choose it.
    if (PageMessage(texts::kProvinceQuestion, texts::kCaption, 0, 3, "") == 0) {
        fields.provinceSelection.mode = 0;  // the national slim package
        return kProvincesGoOn;
    }
    provinceModel_ = ProvinceDialogModel();
    const std::unique_ptr<char, decltype(&std::free)> answer(PageProvinceDialog(), &std::free);
    const std::string flags = answer ? answer.get() : "";
    if (flags.size() != kProvinceCount + 1) return kProvincesCancelled;
    ProvinceSelection selection;
    selection.mode = flags[0] == '1' ? 1 : 0;
    for (std::size_t i = 0; i < kProvinceCount; ++i) selection.selected[i] = flags[i + 1] == '1' ? 1 : 0;
    fields.provinceSelection = selection;
    return kProvincesGoOn;
}

void WebWindow::ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption,
                            const std::string& detail) {
    // After a stop request no box is opened, since it would suspend the caller until someone
    // answered.
    if (fields.stopRequested.load()) return;
    // An empty caption is the system's default one.
    const std::string title = caption.empty() ? "错误" : caption;
    PageMessage(text.c_str(), title.c_str(), icon == MessageIcon::kError ? 1 : 0, 0, detail.c_str());
}

// A page has no file browser to show a folder in; the message said what failed.
void WebWindow::OpenFolder(const std::string& /*path*/) {}

void WebWindow::ClearWorkerThread() { SessionFieldsHost::ClearWorkerThread(); }

void WebWindow::DrawBar(const BarModel& bar, bool /*settled*/) {
    PageSetBar(bar.text.c_str(), static_cast<double>(bar.position), static_cast<double>(bar.range));
}

}  // namespace pelmora
