#include "app/pelmora_dlg.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdio>

#include "app/about_dlg.h"
#include "app/desktop_signals.h"
#include "app/device_monitor.h"
#include "app/elided_label.h"
#include "app/resource_images.h"
#include "app/shade_button.h"
#include "app/text_progress_ctrl.h"
#include "device/companion_drive.h"
#include "device/interface_class.h"
#include "dialogs/config_dialog.h"
#include "dialogs/dialog_font.h"
#include "dialogs/dialog_province.h"
#include "dialogs/dialog_result.h"
#include "dialogs/message_box.h"
#include "net/version_check.h"
#include "net/work_folders.h"
#include "session/device_identity.h"
#include "session/saved_settings.h"
#include "session/state_folder.h"
#include "session/update_journal.h"
#include "session/update_request.h"
#include "session/update_texts.h"
#include "session/update_worker.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
std::string U(const QString& text) { return text.toStdString(); }

}  // namespace

// Everything an update worker or a transfer thread may touch, shared with them:
// a worker the window stops waiting for (or a download thread left behind) then
// never reaches freed memory. `window` is read and written on the window's
// thread only; calls from other threads hop onto it first and find it null once
// the window is gone.
struct CPelmoraDlg::Shared : public DownloadListener,
                             public TransferListener,
                             public UpdateHost,
                             public std::enable_shared_from_this<CPelmoraDlg::Shared> {
    explicit Shared(BuildConfig config) : deviceLink(std::move(config)) { deviceLink.transferListener = this; }
    ~Shared() override { deviceLink.transferListener = nullptr; }

    DeviceLink deviceLink;
    CHttpDownload downloader;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> writing{false};    // between the worker's first and last device write
    std::atomic<bool> writeStop{false};  // the owner chose to close during the write
    std::optional<UpdateJournal> journal;
    std::atomic<std::thread::id> workerId{};
    CPelmoraDlg* window = nullptr;

    static bool OnWindowThread() { return QThread::currentThread() == qApp->thread(); }
    bool OnWorkerThread() const { return std::this_thread::get_id() == workerId.load(); }

    // Runs fn on the window's thread and returns when it has run (or at once,
    // doing nothing, when the window is gone).
    template <class Fn>
    void CallBlocking(Fn&& fn) {
        if (OnWindowThread()) {
            if (window) fn(*window);
            return;
        }
        QMetaObject::invokeMethod(
            qApp, [this, &fn] {
                if (window) fn(*window);
            },
            Qt::BlockingQueuedConnection);
    }
    // Runs fn on the window's thread later; on the window's thread, at once. The
    // call may run after everyone else let go of this object: it holds only a
    // weak reference.
    template <class Fn>
    void Call(Fn fn) {
        if (OnWindowThread()) {
            if (window) fn(*window);
            return;
        }
        QMetaObject::invokeMethod(
            qApp, [weak = weak_from_this(), fn = std::move(fn)] {
                const std::shared_ptr<Shared> self = weak.lock();
                if (self && self->window) fn(*self->window);
            },
            Qt::QueuedConnection);
    }
    // Blocking while the window serves the worker, posted once it is closing.
    template <class Fn>
    void CallUi(Fn fn) {
        if (stopRequested.load())
            Call(std::move(fn));
        else
            CallBlocking(fn);
    }

    // DownloadListener: the version check's thread posts; the worker's inline
    // package download waits until the completion was handled, so downloadError
    // is filled before the worker looks at it.
    void OnDownloadDone(uint32_t code, int64_t detail) override {
        auto fn = [code, detail](CPelmoraDlg& w) { w.OnDownloadDone(code, detail); };
        if (OnWorkerThread())
            CallUi(fn);
        else
            Call(fn);
    }
    void OnDownloadSize(uint64_t contentLength, uint32_t resumeOffset) override {
        Call([contentLength, resumeOffset](CPelmoraDlg& w) { w.OnDownloadSize(contentLength, resumeOffset); });
    }
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t speed, uint64_t received) override {
        Call([speed, received](CPelmoraDlg& w) { w.OnDownloadProgress(speed, received); });
    }

    // TransferListener: sent once when writing starts, before the first data report.
    void OnTransferStart(uint32_t total) override {
        CallUi([total](CPelmoraDlg& w) { w.OnTransferProgress(total); });
    }

    // UpdateHost, called on the worker's thread.
    void SetSessionButtonsEnabled(bool enabled) override {
        CallUi([enabled](CPelmoraDlg& w) {
            w.UpdateButton()->setEnabled(enabled);
            w.SettingsButton()->setEnabled(enabled);
            w.OpenButton()->setEnabled(enabled);
        });
    }
    void SetBarPosition(uint32_t position) override {
        CallUi([position](CPelmoraDlg& w) { w.ProgressBar()->SetPos(position); });
    }
    void SetBarText(const std::string& text) override {
        CallUi([text](CPelmoraDlg& w) { w.ProgressBar()->SetWindowText(Q(text)); });
    }
    void UpdateTransferText() override {
        CallUi([](CPelmoraDlg& w) { w.UpdateTransferText(); });
    }
    int AskProvinces() override {
        int answer = kProvincesCancelled;
        if (stopRequested.load()) return answer;
        CallBlocking([&answer](CPelmoraDlg& w) { answer = w.OnAskProvinces(); });
        return answer;
    }
    void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption,
                     const std::string& detail) override {
        if (stopRequested.load()) return;
        CallBlocking([&](CPelmoraDlg& w) {
            w.OnUpdateEnding(Q(text), icon == MessageIcon::kInformation);
            // The bar of a failed transfer is shown full; the status line says
            // that it failed.
            if (IsTransferOutcomeText(text) && icon == MessageIcon::kError) w.SetStatusText(Q(text));
            w.ShowMessage(Q(text), icon, Q(caption), Q(detail));
        });
    }
    void OpenFolder(const std::string& path) override {
        if (stopRequested.load()) return;
        Call([path](CPelmoraDlg&) { QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))); });
    }
    std::string LocalPackagePath() override {
        std::string value;
        CallBlocking([&value](CPelmoraDlg& w) { value = w.localPackagePath; });
        return value;
    }
    std::string PackageUrl() override {
        std::string value;
        CallBlocking([&value](CPelmoraDlg& w) { value = w.versionCheck.packageUrl; });
        return value;
    }
    std::string DownloadError() override {
        std::string value;
        CallBlocking([&value](CPelmoraDlg& w) { value = w.downloadError; });
        return value;
    }
    void ClearDownloadError() override {
        CallBlocking([](CPelmoraDlg& w) { w.downloadError.clear(); });
    }
    ProvinceSelection GetProvinceSelection() override {
        ProvinceSelection value;
        CallBlocking([&value](CPelmoraDlg& w) { value = w.provinceSelection; });
        return value;
    }
    const std::atomic<bool>& StopRequested() override { return stopRequested; }
    void ClearWorkerThread() override {
        workerId = std::thread::id();
        workerRunning = false;
        Call([](CPelmoraDlg& w) { w.OnWorkerThreadEnded(); });
    }
    DeviceLink& GetDeviceLink() override { return deviceLink; }
    CHttpDownload& GetDownloader() override { return downloader; }
    DownloadListener* DownloadNotify() override { return this; }
    const UpdateJournal* Journal() override { return journal ? &*journal : nullptr; }
    const std::atomic<bool>* WriteStopFlag() override { return &writeStop; }
    void OnDeviceWrite(bool active) override { writing = active; }
};

// The one downloader as the version check uses it: the version file goes to
// "Tmp" in the temporary folder and the completion comes back as WM_DOWNLOAD_DONE.
class CPelmoraDlg::VersionDownloader final : public VersionCheckDownloader {
public:
    explicit VersionDownloader(Shared& shared) : shared_(shared) {}

    bool IsRunning() override { return shared_.downloader.IsRunning(); }
    std::string StartVersionFile(const std::string& url) override {
        DownloadRequest request;
        request.notifyWindow = &shared_;
        request.url = url;
        request.localPath = TempPathWith("Tmp");
        request.bounds = VersionFileBounds();
        Reason error;
        // What this returns is the status line the owner reads.
        if (!PrepareWorkRoot(&error)) return R(ReasonCode::kWorkFolderUnusable, {error}).Chinese();
        if (!shared_.downloader.Configure(request)) return kDownloadAlreadyRunning;
        return shared_.downloader.Start(false);
    }
    bool Stop(bool abort) override {
        if (abort) shared_.downloader.RequestAbort();
        shared_.downloader.Stop();
        return !shared_.downloader.IsRunning();
    }
    std::optional<VersionFile> TakeVersionFile() override {
        const std::string path = TempPathWith("Tmp");
        std::optional<VersionFile> file = ReadVersionFile(path);
        std::remove(path.c_str());
        return file;
    }

private:
    Shared& shared_;
};

// ---------------------------------------------------------------------------
// Construction and start-up

CPelmoraDlg::CPelmoraDlg(BuildConfig config, Options options, QWidget* parent)
    : QDialog(parent), config_(std::move(config)), options_(std::move(options)),
      shared_(std::make_shared<Shared>(config_)), versionDownloader_(std::make_unique<VersionDownloader>(*shared_)),
      desktop_(std::make_unique<DesktopSignals>(
          QString("pelmora-desktop-%1").arg(reinterpret_cast<quintptr>(this), 0, 16))) {
    shared_->window = this;
    if (!options_.journalPath.empty()) shared_->journal.emplace(options_.journalPath);
    // The window's thread holds the device link except while a worker runs.
    deviceLink().BeginUse();
    deviceLink().SetSimDir(options_.simDir);
    deviceLink().acceptCheck = [](DeviceLink& link) { return AcceptDevice(link); };
    companionDriveCheck = [this] { return FindCompanionDrive(config_); };

    setObjectName("102");
    setWindowTitle("Update");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setAcceptDrops(true);
    setWindowIcon(IconResource(128));
    BuildControls();
    configDialog_ = std::make_unique<CConfigDialog>(config_, this);

    timerProgress_ = new QTimer(this);
    timerConnect_ = new QTimer(this);
    timerDrive_ = new QTimer(this);
    timerProgress_->setTimerType(Qt::PreciseTimer);
    connect(timerProgress_, &QTimer::timeout, this, [this] { OnTimer(ID_TIMER_PROGRESS); });
    connect(timerConnect_, &QTimer::timeout, this, [this] { OnTimer(ID_TIMER_CONNECT); });
    connect(timerDrive_, &QTimer::timeout, this, [this] { OnTimer(ID_TIMER_DRIVE); });
}

CPelmoraDlg::~CPelmoraDlg() {
    Shutdown();
    shared_->window = nullptr;
    // Members go with the window; a worker left running keeps its own reference.
}

DeviceLink& CPelmoraDlg::deviceLink() { return shared_->deviceLink; }
CHttpDownload& CPelmoraDlg::downloader() { return shared_->downloader; }
bool CPelmoraDlg::IsWorkerRunning() const { return workerThread.joinable(); }
bool CPelmoraDlg::StopRequested() const { return shared_->stopRequested.load(); }
bool CPelmoraDlg::IsWriting() const { return shared_->writing.load(); }
bool CPelmoraDlg::LeftWorkerRunning() const { return leftWorker_; }

void CPelmoraDlg::BuildControls() {
    // The template is laid out in dialog units of its 9-point font.
    const QFont font = DialogFont(9);
    setFont(font);
    const DialogBaseUnits base = BaseUnitsOf(font);
    auto place = [&](QWidget* w, int id, int x, int y, int width, int height) {
        w->setObjectName(QString::number(id));
        w->setGeometry(DialogRectToQRect(DialogRect{x, y, width, height}, base));
    };

    banner_ = new QLabel(this);
    place(banner_, IDC_BANNER, 0, 0, 282, 134);
    banner_->setScaledContents(true);
    groupFile_ = new QGroupBox("Download File", this);
    place(groupFile_, IDC_GROUP_FILE, 0, 136, 282, 36);
    status_ = new ElidedLabel(this);
    place(status_, IDC_STATUS, 12, 148, 210, 18);
    status_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_->setTextInteractionFlags(Qt::NoTextInteraction);
    open_ = new CShadeButtonST(this);
    place(open_, IDC_OPEN, 228, 146, 42, 20);
    groupProgress_ = new QGroupBox("Downloading Indication", this);
    place(groupProgress_, IDC_GROUP_PROGRESS, 0, 173, 282, 36);
    progress_ = new CTextProgressCtrl(this);
    place(progress_, IDC_PROGRESS, 12, 185, 258, 16);
    settings_ = new CShadeButtonST(this);
    place(settings_, IDC_SETTINGS, 3, 215, 84, 28);
    settings_->setText(Q("配置"));
    update_ = new CShadeButtonST(this);
    place(update_, IDC_UPDATE, 96, 215, 84, 28);
    update_->setText(Q("发送"));
    close_ = new CShadeButtonST(this);
    place(close_, IDC_CLOSE, 194, 215, 84, 28);
    close_->setText(Q("关闭"));
    for (CShadeButtonST* b : {open_, settings_, update_, close_}) b->setAutoDefault(false);

    setFixedSize(DialogRectToQRect(DialogRect{0, 0, 282, 250}, base).size());

    connect(settings_, &QPushButton::clicked, this, &CPelmoraDlg::OnSettingsButton);
    connect(update_, &QPushButton::clicked, this, &CPelmoraDlg::OnUpdateButton);
    connect(open_, &QPushButton::clicked, this, &CPelmoraDlg::OnOpenButton);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

void CPelmoraDlg::BuildSystemMenu() {
    // Linux has no system menu to extend: the window's context menu stands in for it.
    systemMenu_ = std::make_unique<QMenu>();
    systemMenu_->setObjectName("systemMenu");
    auto command = [this](const QString& text, int id) {
        QAction* action = systemMenu_->addAction(text);
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { OnSysCommand(id); });
        return action;
    };
    command(Q("最小化(&N)"), 0xF020);
    QAction* firstSeparator = systemMenu_->addSeparator();
    command(Q("关闭(&C)"), 0xF060);
    systemMenu_->addSeparator();
    command(Q("关于 Pelmora(&A)..."), IDM_ABOUTBOX);

    // The maker and the tool's version, before the first separator; choosing it
    // does nothing (command id 0).
    const QString maker = Q(GbkToUtf8(config_.makerText)).left(100);
    const QString text = maker + Q("版本") + QString::number(kMaxParamVersion);
    if (!text.isEmpty()) {
        auto* item = new QAction(text, systemMenu_.get());
        item->setObjectName("makerItem");
        item->setData(0);
        connect(item, &QAction::triggered, this, [this] { OnSysCommand(0); });
        systemMenu_->insertAction(firstSeparator, item);
    }
}

void CPelmoraDlg::OnInitDialog() {
    if (initialised_) return;
    initialised_ = true;

    BuildSystemMenu();
    setWindowIcon(IconResource(128));
    background = BitmapResource(147);

    if (options_.watchDevices) {
        monitor_ = std::make_unique<DeviceMonitor>(Q(options_.simDir));
        connect(monitor_.get(), &DeviceMonitor::DeviceChanged, this,
                [this](int event, const QByteArray& guid, const QString& path) {
                    OnDeviceChange(event, guid, U(path));
                });
        monitor_->Start();
    }

    setWindowTitle(Q(texts::kCaption));
    groupFile_->setTitle(Q("更新文件"));
    groupProgress_->setTitle(Q("更新进度"));
    banner_->setPixmap(BitmapResource(144));

    open_->SetIcon(IconResource(131), true);
    open_->setText(Q("打开"));
    close_->SetIcon(IconResource(129));
    close_->setText(Q("关闭"));
    settings_->SetIcon(IconResource(142));
    settings_->setText(Q("配置"));
    update_->SetIcon(IconResource(130));
    update_->setText(Q("更新"));
    update_->setFocus();

    StartTimer(ID_TIMER_PROGRESS, static_cast<int>(kProgressTimerMs));

    // Route at start: no device is read yet, so only a brand-independent endpoint
    // (test endpoint, maker entry) can come out.
    const auto& brand = deviceLink().info.brandBlock;
    Apply(versionCheck.Begin(
        SelectVersionEndpoint(std::string_view(reinterpret_cast<const char*>(brand.data()), brand.size()), config_),
        *versionDownloader_));

    // A package named on the command line is taken as if chosen with 打开.
    if (!options_.packagePath.isEmpty()) OpenPackagePath(options_.packagePath);

    if (!deviceLink().IsConnected() && deviceLink().Open()) {
        deviceLink().ResetDeviceInfo();
        if (deviceLink().ReadDeviceInfo()) {
            StartVersionCheck();
            QTimer::singleShot(0, this, [this] { OfferSavedSettings(); });
            return;
        }
    }
    RetryWhileInUse();
    if (companionDriveCheck() != 0) StartTimer(ID_TIMER_DRIVE, kDriveDelayMs);
}

int CPelmoraDlg::RunModal() {
    OnInitDialog();
    const int result = exec();
    Shutdown();
    return result;
}

// ---------------------------------------------------------------------------
// Timers

void CPelmoraDlg::StartTimer(int id, int periodMs) {
    QTimer* timer = id == ID_TIMER_PROGRESS ? timerProgress_ : id == ID_TIMER_CONNECT ? timerConnect_ : timerDrive_;
    timer->start(periodMs);  // a running timer restarts with the new period
}

void CPelmoraDlg::KillTimer(int id) {
    QTimer* timer = id == ID_TIMER_PROGRESS ? timerProgress_ : id == ID_TIMER_CONNECT ? timerConnect_ : timerDrive_;
    timer->stop();
}

bool CPelmoraDlg::IsTimerRunning(int id) const {
    const QTimer* timer =
        id == ID_TIMER_PROGRESS ? timerProgress_ : id == ID_TIMER_CONNECT ? timerConnect_ : timerDrive_;
    return timer->isActive();
}

void CPelmoraDlg::OnTimer(int id) {
    if (closing_) return;
    switch (id) {
        case ID_TIMER_PROGRESS:
            if (deviceLink().transferActive.load()) UpdateTransferText();
            break;
        case ID_TIMER_CONNECT:
            KillTimer(ID_TIMER_CONNECT);
            // The worker holds the device link until it ends (a device pulled out
            // and back mid-transfer): the reconnect waits for it.
            if (IsWorkerRunning()) {
                reconnectDeferred_ = true;
                break;
            }
            if (!deviceLink().IsConnected() && deviceLink().Open()) {
                deviceLink().ResetDeviceInfo();
                if (deviceLink().ReadDeviceInfo()) QTimer::singleShot(0, this, [this] { OfferSavedSettings(); });
            }
            StartVersionCheck();
            RetryWhileInUse();
            break;
        case ID_TIMER_DRIVE:
            KillTimer(ID_TIMER_DRIVE);
            if (companionDriveCheck() != 0) {
                SetTitleState(Q(texts::kConnecting));
                StartTimer(ID_TIMER_CONNECT, kConnectDelayMs);
            }
            break;
        default:
            break;
    }
}

void CPelmoraDlg::SetTitleState(const QString& suffix) { setWindowTitle(Q(texts::kCaption) + suffix); }

// ---------------------------------------------------------------------------
// Device change

int CPelmoraDlg::OnDeviceChange(int event, const QByteArray& classGuid, const std::string& devicePath) {
    if (closing_ || classGuid.size() != 16) return 0;
    const int position = MatchInterfaceClass(reinterpret_cast<const uint8_t*>(classGuid.constData()));
    const bool ours = PathMatchesDevice(devicePath);
    if (event == kDeviceArrival && position == kClassHid && ours) {
        if (!deviceLink().IsConnected()) {
            SetTitleState(Q(texts::kConnecting));
            StartTimer(ID_TIMER_CONNECT, kConnectDelayMs);
        }
    } else if (event == kDeviceArrival && position == kClassVolume) {
        StartTimer(ID_TIMER_DRIVE, kDriveDelayMs);
    } else if (event == kDeviceRemoveComplete && position == kClassHid && ours) {
        // Safe while a worker transfers: its next report fails and the transfer ends.
        if (deviceLink().IsConnected()) deviceLink().Close();
        StartVersionCheck();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Version check

VersionCheckSituation CPelmoraDlg::Situation() {
    DeviceLink& link = deviceLink();
    VersionCheckSituation s;
    s.connected = link.IsConnected();
    s.workerRunning = IsWorkerRunning();
    // While a worker holds the device link its information is not read: the
    // values read last while the window held it stand in.
    if (!s.workerRunning) {
        const auto& brand = link.info.brandBlock;
        deviceVersionText_ = s.connected ? link.DataVersionText() : std::string();
        deviceEndpoint_ = SelectVersionEndpoint(
            std::string_view(reinterpret_cast<const char*>(brand.data()), brand.size()), config_);
    }
    s.deviceVersionText = deviceVersionText_;
    s.endpoint = deviceEndpoint_;
    s.localPackageChosen = !localPackagePath.empty();
    s.statusNamesFile = FileExists(U(StatusText()));
    s.closing = closing_;
    return s;
}

void CPelmoraDlg::Apply(const VersionCheckActions& a) {
    if (a.title) setWindowTitle(Q(*a.title));
    if (a.statusText) SetStatusText(Q(*a.statusText));
    if (a.settingsButton) settings_->setEnabled(*a.settingsButton);
    if (a.updateButton) update_->setEnabled(*a.updateButton);
    if (a.openButton) open_->setEnabled(*a.openButton);
    if (a.packageDownloadFailed) {
        downloadError = texts::kDownloadFailed;
        progress_->SetWindowText(Q(downloadError));
    }
    if (a.packageDownloadDone) {
        progress_->SetPos(downloadSize);
        progress_->SetWindowText(Q(FormatDownloadProgress(0, downloadSize, downloadSize)));
    }
}

void CPelmoraDlg::StartVersionCheck() {
    if (!IsWorkerRunning()) {
        // The bar told of the last run on the device that was there; a device
        // read anew, or none, starts from an empty bar.
        progress_->SetPos(0);
        progress_->SetWindowText(QString());
        if (const std::optional<std::string> status =
                StatusAfterDeviceRead(U(StatusText()), localPackagePath, deviceLink().IsConnected()))
            SetStatusText(Q(*status));
    }
    CheckLastUpdate();
    Apply(versionCheck.Start(Situation(), *versionDownloader_));
    // Whatever the route shows, an unfinished update is what the owner must see.
    ShowLastUpdateState();
}

void CPelmoraDlg::OnDownloadDone(uint32_t code, int64_t) {
    const VersionCheckActions actions = versionCheck.OnDownloadDone(code, Situation(), *versionDownloader_);
    Apply(actions);
    // The status line has no box to carry the reason: its tooltip does.
    if (actions.statusText && *actions.statusText == texts::kVersionCheckFailed && code != DL_OK)
        status_->setToolTip(Q(*actions.statusText) + "\n" +
                            Q(downloader().LastFailureReason().Chinese()));
    ShowLastUpdateState();
}

void CPelmoraDlg::CheckLastUpdate() {
    // While a worker holds the device link the answer read last stands.
    if (IsWorkerRunning()) return;
    lastUpdateIncomplete_ = shared_->journal && deviceLink().IsConnected() &&
                            pelmora::LastUpdateIncomplete(shared_->journal->Read(), IdentityOf(deviceLink().info));
}

void CPelmoraDlg::ShowLastUpdateState() {
    // A package the owner chose stays in the status line: it is what the update button will write.
    if (lastUpdateIncomplete_ && localPackagePath.empty() && deviceLink().IsConnected())
        SetStatusText(Q(texts::kLastUpdateIncomplete));
}

void CPelmoraDlg::OnDownloadSize(uint64_t contentLength, uint32_t /*resumeOffset*/) {
    downloadSize = static_cast<uint32_t>(contentLength);
    progress_->SetRange(0, downloadSize);
    progress_->SetPos(0);
}

void CPelmoraDlg::OnDownloadProgress(uint64_t speed, uint64_t received) {
    if (!versionCheck.ShowsDownloadProgress()) return;
    progress_->SetPos(static_cast<uint32_t>(received));
    progress_->SetWindowText(Q(FormatDownloadProgress(speed, received, downloadSize)));
}

// ---------------------------------------------------------------------------
// Transfer display

void CPelmoraDlg::OnTransferProgress(uint32_t total) {
    transferDisplay_.BeginTransfer();
    progress_->SetRange(0, total);
    progress_->SetPos(0);
    progress_->SetWindowText(Q(texts::kUpdating));
    desktop_->ShowProgress(0.0);
}

void CPelmoraDlg::UpdateTransferText() {
    // After the transfer ended this shows what was really written: a failed
    // write stops the bar at its share, it does not fill it.
    const std::optional<BarDisplay> bar = transferDisplay_.RefreshOnLink(deviceLink(), U(progress_->WindowText()));
    if (!bar) return;
    progress_->SetPos(bar->position);
    progress_->SetWindowText(Q(bar->text));
    const uint32_t total = deviceLink().transferTotal.load();
    if (total > 0) desktop_->ShowProgress(static_cast<double>(bar->position) / total);
}

void CPelmoraDlg::OfferSavedSettings() {
    DeviceLink& link = deviceLink();
    if (closing_ || IsWorkerRunning() || !link.IsConnected() || link.info.settingsKind < kSettingsKind1) return;
    const std::string path = SavedSettingsPath(StateFolder(), IdentityOf(link.info));
    if (path.empty() || offeredSettings_.contains(Q(path.c_str()))) return;
    const std::optional<SavedSettings> saved = ReadSavedSettings(path);
    if (!saved) return;
    const SettingsMerge merge = MergeSavedSettings(*saved, link);
    std::error_code ec;
    if (!merge.Changes()) {
        // The device has them already; a copy nothing can be taken from stays
        // for pelmora-cli settings import.
        if (merge.left.empty()) std::filesystem::remove(path, ec);
        return;
    }
    offeredSettings_.append(Q(path.c_str()));
    const bool yes = AskYesNo(this, Q(texts::kCaption), Q(kRestoreSettingsQuestion), QMessageBox::Yes) ==
                     QMessageBox::Yes;
    // While the box was open no worker could start; the device may have gone.
    if (!yes) {
        std::filesystem::remove(path, ec);
        return;
    }
    if (!link.IsConnected() || !RestoreSettings(link, merge)) {
        ShowMessage(Q(kRestoreSettingsFailed), MessageIcon::kError, Q(texts::kDefaultCaption));
        return;
    }
    std::filesystem::remove(path, ec);
    QString text = Q(texts::kSettingsDone);
    if (!merge.left.empty()) {
        QStringList left;
        for (const std::string& l : merge.left) left.append(Q(l.c_str()));
        text += "\n" + Q(kRestoreSettingsLeft) + left.join(Q("；"));
    }
    ShowMessage(text, MessageIcon::kInformation, Q(texts::kCaption));
}

void CPelmoraDlg::OnUpdateEnding(const QString& text, bool succeeded) {
    desktop_->HideProgress();
    if (!isActiveWindow()) desktop_->NotifyEnded(Q(texts::kCaption), text, succeeded);
}

// ---------------------------------------------------------------------------
// Commands

// A device another program has open is not connected for this window; no
// arrival will announce that it became free, so the connect timer asks again.
void CPelmoraDlg::RetryWhileInUse() {
    if (!closing_ && !deviceLink().IsConnected() && deviceLink().LastOpenFoundBusy())
        StartTimer(ID_TIMER_CONNECT, kConnectDelayMs);
}

// After a refusal on an incomplete reading of the device: reading it again
// (closing and opening it) is offered, as a cable that slipped is the usual cause.
void CPelmoraDlg::OfferToReadAgain() {
    if (closing_ || IsWorkerRunning()) return;
    if (AskYesNo(this, Q(texts::kCaption), Q(texts::kReadDeviceAgain), QMessageBox::Yes) != QMessageBox::Yes) return;
    if (closing_ || IsWorkerRunning()) return;
    deviceLink().Close();
    OnTimer(ID_TIMER_CONNECT);
}

QString CPelmoraDlg::StatusText() const { return status_->FullText(); }
void CPelmoraDlg::SetStatusText(const QString& text) { status_->SetFullText(text); }

void CPelmoraDlg::ShowMessage(const QString& text, MessageIcon icon, const QString& caption, const QString& detail) {
    // An empty caption is the system's default one.
    const QString title = caption.isEmpty() ? Q(kErrorCaption) : caption;
    QMessageBox box(icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::Information, title, text,
                    QMessageBox::Ok, this);
    if (!detail.isEmpty()) box.setDetailedText(detail);
    UseChineseButtonTexts(box);
    FitCaption(box);
    box.exec();
}

void CPelmoraDlg::OnUpdateButton() {
    if (closing_) return;
    UpdateRequestState state;
    state.workerRunning = IsWorkerRunning();
    state.connected = deviceLink().IsConnected();
    state.localPackageChosen = !localPackagePath.empty();
    state.networkVersion = versionCheck.networkVersion;
    // A running worker holds the device link (and the press is ignored anyway).
    if (!state.workerRunning) state.deviceVersion = deviceLink().DataVersionNumber();
    state.lastUpdateIncomplete = lastUpdateIncomplete_;
    switch (DecideUpdateRequest(state)) {
        case UpdateRequestAction::kIgnore:
            return;
        case UpdateRequestAction::kNotConnected:
            ShowMessage(Q(texts::kNotConnected), MessageIcon::kError, Q(texts::kDefaultCaption));
            return;
        case UpdateRequestAction::kAskFirst: {
            const auto answer = AskYesNo(this, Q(texts::kCaption), Q(texts::kAlreadyNewest), QMessageBox::No);
            // The device may have gone, or a second press won, while the question was open.
            if (answer != QMessageBox::Yes || IsWorkerRunning() || closing_ || !deviceLink().IsConnected()) return;
            break;
        }
        case UpdateRequestAction::kStart:
            break;
    }
    shared_->stopRequested = false;
    versionCheck.FreeDownloaderForWorker(!localPackagePath.empty(), *versionDownloader_);
    StartWorker();
}

void CPelmoraDlg::StartWorker() {
    shared_->workerRunning = true;
    deviceLink().EndUse();
    try {
        workerThread = std::thread([shared = shared_] {
            shared->workerId = std::this_thread::get_id();
            UpdateWorkerThread(*shared);
        });
    } catch (const std::system_error&) {
        // Not reported: the buttons stay as they are and no worker is set.
        shared_->workerRunning = false;
        deviceLink().BeginUse();
    }
}

void CPelmoraDlg::OnWorkerThreadEnded() {
    desktop_->HideProgress();
    // Not joinable when Shutdown joined it already or left it running.
    if (workerThread.joinable()) {
        workerThread.join();
        deviceLink().BeginUse();
        if (reconnectDeferred_ && !closing_) {
            reconnectDeferred_ = false;
            OnTimer(ID_TIMER_CONNECT);
        } else if (!closing_ && deviceLink().IsConnected() &&
                   !UncertainInfoReason(deviceLink().info, kUpdateRestsOn).empty()) {
            OfferToReadAgain();
        }
        if (!closing_) {
            CheckLastUpdate();
            ShowLastUpdateState();
        }
    }
    emit WorkerEnded();
}

void CPelmoraDlg::OnSettingsButton() {
    // A running worker holds the device link: nothing of it is read here.
    if (closing_ || IsWorkerRunning()) return;
    DeviceLink& link = deviceLink();
    const SettingsDecision decision = DecideSettingsRequest(SettingsRequestOf(link, IsWorkerRunning()));
    switch (decision.action) {
        case SettingsRequestAction::kIgnore:
            return;
        case SettingsRequestAction::kRefuse:
            ShowMessage(Q(decision.text), MessageIcon::kError, Q(texts::kDefaultCaption), Q(decision.detail.Chinese()));
            if (!decision.detail.empty()) OfferToReadAgain();
            return;
        case SettingsRequestAction::kAskFirst:
            if (AskYesNo(this, Q(texts::kCaption), Q(decision.text), QMessageBox::No) != QMessageBox::Yes)
                return;
            break;
        case SettingsRequestAction::kOpen:
            break;
    }
    const DeviceInfo& info = link.info;
    DeviceSettings working = info.settings;
    const int result = configDialog_->ShowSettingsDialog(Q(texts::kSettingsTitle), info.bootVersion, info.settingsKind,
                                                         info.brandBlock.data(),
                                                         info.HasLayout() ? &info.layout : nullptr, &working);
    if (result != kDialogOk) return;
    // The device may have gone while the dialog was open.
    if (!link.IsConnected()) return;
    link.WriteSettings(working.block.data());
    link.ApplySettings();
    ShowMessage(Q(texts::kSettingsDone), MessageIcon::kInformation, Q(texts::kCaption));
}

void CPelmoraDlg::OnOpenButton() {
    if (closing_) return;
    QFileDialog dialog(this);
    dialog.setObjectName("openFileDialog");
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix("file");
    dialog.setNameFilters({"Update File(*.dpq)", "All File(*.*)"});
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Qt's own dialog, in Qt's Chinese: a desktop's native one speaks the
    // system's language, which may not be the program's.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    TakeLocalPackage(dialog.selectedFiles().first());
}

void CPelmoraDlg::TakeLocalPackage(const QString& path) {
    if (downloader().IsRunning()) downloader().RequestAbort();
    localPackagePath = U(path);
    SetStatusText(path);
    if (deviceLink().IsConnected()) update_->setEnabled(true);
}

bool CPelmoraDlg::OpenPackagePath(const QString& path) {
    // The open button's rule: nothing is taken while an update runs.
    if (closing_ || IsWorkerRunning() || path.isEmpty() || !QFileInfo(path).isFile()) return false;
    TakeLocalPackage(path);
    return true;
}

void CPelmoraDlg::OnDropFiles(const QStringList& paths) {
    if (closing_ || paths.isEmpty()) return;
    const QString path = paths.first().left(259);
    if (!AcceptDroppedFile(U(path), IsWorkerRunning())) return;
    // A folder is never a package, whatever its name.
    if (QFileInfo(path).isDir()) return;
    SetStatusText(path);
    localPackagePath = U(path);
    if (deviceLink().IsConnected()) update_->setEnabled(true);
}

int CPelmoraDlg::OnAskProvinces() {
    // Only a button answers it: 否 writes the national package, so a stray Esc
    // must not choose it. Closed unanswered (the window is closing): nothing.
    const auto answer = AskYesNoOnly(this, Q(texts::kCaption), Q(texts::kProvinceQuestion), QMessageBox::Yes);
    if (answer == QMessageBox::NoButton) return kProvincesCancelled;
    if (answer != QMessageBox::Yes) {
        provinceSelection.mode = 0;  // the national slim package
        return kProvincesGoOn;
    }
    CDialogProvince dialog(background, this);
    if (dialog.exec() != kDialogOk) return kProvincesCancelled;
    provinceSelection = dialog.Selection();
    return kProvincesGoOn;
}

void CPelmoraDlg::OnSysCommand(int id) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.exec();
    } else if (id == 0xF020) {
        showMinimized();
    } else if (id == 0xF060) {
        close();
    }
}

void CPelmoraDlg::OnTerminationRequest() {
    if (askingToClose_) closeInsisted_ = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog != this && dialog->isVisible()) dialog->reject();
    }
    reject();
}

void CPelmoraDlg::BringToFront() {
    showNormal();
    raise();
    activateWindow();
}

// ---------------------------------------------------------------------------
// Window events

void CPelmoraDlg::closeEvent(QCloseEvent* event) { QDialog::closeEvent(event); }

void CPelmoraDlg::done(int result) {
    if (askingToClose_) return;  // a second request while the question is open
    if (IsWriting() && !closing_) {
        askingToClose_ = true;
        closeInsisted_ = false;
        const auto answer = QMessageBox::question(this, Q(texts::kCaption), Q(texts::kCloseWhileWriting),
                                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        askingToClose_ = false;
        if (answer != QMessageBox::Yes && !closeInsisted_) return;
        // The write stops at the next report boundary, so the worker ends (and
        // records the interruption) well inside the wait of the close.
        if (IsWriting()) shared_->writeStop = true;
    }
    if (IsWorkerRunning() && !shutDown_) {
        BeginStopping(result);
        return;
    }
    QDialog::done(result);
}

void CPelmoraDlg::BeginStopping(int result) {
    if (stopping_) return;  // a second request while it stops
    stopping_ = true;
    closing_ = true;
    shared_->stopRequested = true;
    stopDeadline_.setRemainingTime(kWorkerStopWaitMs);
    for (QWidget* b : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(update_),
                       static_cast<QWidget*>(open_), static_cast<QWidget*>(close_)})
        b->setEnabled(false);
    SetStatusText(Q(kStoppingText));
    // Whichever comes first ends the dialog; Shutdown then waits only for what
    // is left of the bound.
    auto ended = std::make_shared<bool>(false);
    auto end = [this, result, ended] {
        if (*ended) return;
        *ended = true;
        QDialog::done(result);
    };
    connect(this, &CPelmoraDlg::WorkerEnded, this, end, Qt::SingleShotConnection);
    QTimer::singleShot(static_cast<int>(stopDeadline_.remainingTime()), this, end);
}

void CPelmoraDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (systemMenu_) systemMenu_->popup(event->globalPos());
}

void CPelmoraDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CPelmoraDlg::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    OnDropFiles(paths);
    event->acceptProposedAction();
}

// ---------------------------------------------------------------------------
// Close and destruction

bool CPelmoraDlg::Shutdown() {
    if (shutDown_) return !leftWorker_;
    shutDown_ = true;
    closing_ = true;
    hide();
    KillTimer(ID_TIMER_CONNECT);
    KillTimer(ID_TIMER_DRIVE);
    shared_->stopRequested = true;

    if (workerThread.joinable()) {
        // The worker's calls are still served while we wait, so it can reach its end.
        QEventLoop loop;
        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &CPelmoraDlg::WorkerEnded, &loop, &QEventLoop::quit);
        bound.start(stopping_ ? static_cast<int>(std::max<qint64>(0, stopDeadline_.remainingTime()))
                              : kWorkerStopWaitMs);
        if (workerThread.joinable()) loop.exec();
        if (workerThread.joinable() && !shared_->workerRunning.load()) workerThread.join();
        if (workerThread.joinable()) {
            // Not waited for any longer: cut its device and network I/O so it ends
            // soon, and let it end on its own with its own hold on the session.
            leftWorker_ = true;
            deviceLink().Close();
            downloader().RequestAbort();
            workerThread.detach();
        }
    }
    // A link out of step has a device that may still be taking the data of a
    // write stopped half-way: it would read the leave command as data and never
    // answer, keeping this hidden process (and its single-instance lock) alive
    // for a whole reply wait.
    if (deviceLink().IsConnected() && !deviceLink().OutOfStep()) deviceLink().EndSession();
    downloader().Stop();
    KillTimer(ID_TIMER_PROGRESS);
    monitor_.reset();
    return !leftWorker_;
}

}  // namespace pelmora
