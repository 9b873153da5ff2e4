// CPelmoraDlg: the program's only main window. It owns the update session — the
// device object, the downloader, the fields that decide which package an update
// installs — reacts to device arrival and removal, drives the connection with its
// three timers, starts the update worker and serves the worker's calls.
//
// Threads: every handler runs on the window's thread. The worker and the
// downloader reach the window only through queued calls (progress, completion)
// and blocking-queued calls (buttons, bar, questions, message boxes).
#pragma once

#include <QDeadlineTimer>
#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/build_config.h"
#include "device/device_link.h"
#include "net/http_download.h"
#include "package/province_names.h"
#include "session/transfer_text_display.h"
#include "session/update_host.h"
#include "session/version_check.h"

class QGroupBox;
class QLabel;
class QMenu;
class QTimer;

namespace pelmora {

class CConfigDialog;
class CShadeButtonST;
class DesktopSignals;
class CTextProgressCtrl;
class DeviceMonitor;
class ElidedLabel;

// Timer ids and periods of the window (the progress timer's is kProgressTimerMs).
inline constexpr int ID_TIMER_PROGRESS = 1;
inline constexpr int ID_TIMER_CONNECT = 2;
inline constexpr int ID_TIMER_DRIVE = 3;
inline constexpr int kConnectDelayMs = 2000;
inline constexpr int kDriveDelayMs = 3000;
// How long the window's destruction waits for a running worker.
inline constexpr int kWorkerStopWaitMs = 5000;
// The status line while a close waits for the worker (a text of ours).
inline constexpr char kStoppingText[] = "正在停止，请稍候...";

// Control ids, also the controls' object names.
inline constexpr int IDC_SETTINGS = 1000;
inline constexpr int IDC_UPDATE = 1002;
inline constexpr int IDC_OPEN = 1006;
inline constexpr int IDC_PROGRESS = 1007;
inline constexpr int IDC_CLOSE = 1008;
inline constexpr int IDC_GROUP_PROGRESS = 1011;
inline constexpr int IDC_GROUP_FILE = 1012;
inline constexpr int IDC_BANNER = 1031;
inline constexpr int IDC_STATUS = 1032;

// System-menu command that opens the about box (any id 16..31 does).
inline constexpr int IDM_ABOUTBOX = 0x0010;


class CPelmoraDlg : public QDialog {
    Q_OBJECT
public:
    // Where the window looks for devices (empty: real HID devices) and whether it
    // watches for device changes itself (tests may drive OnDeviceChange instead).
    struct Options {
        std::string simDir;
        bool watchDevices = true;
        // A package to open at start-up (the program's first argument); empty: none.
        QString packagePath;
        std::string journalPath;  // the update journal; empty: none kept
    };

    CPelmoraDlg(BuildConfig config, Options options, QWidget* parent = nullptr);
    ~CPelmoraDlg() override;

    // Start-up of the window (icon, menu, texts, timers, route, first open).
    void OnInitDialog();
    // Start-up, modal run, then the destruction's waiting part. Returns the
    // dialog's result.
    int RunModal();

    // The destruction sequence up to releasing the members: stopRequested, the
    // bounded wait for the worker, the leave command, the downloader stopped.
    // Runs once (the destructor runs it when nobody did). False when a worker was
    // still running after the bound; it was left to end on its own.
    bool Shutdown();
    // True once a worker was left running by Shutdown.
    bool LeftWorkerRunning() const;

    // A later start of the program asked for the window: restored and in front.
    void BringToFront();
    // A termination signal (SIGTERM, SIGINT: logout, shutdown, Ctrl+C): the
    // boxes and dialogs above the window are closed, then the window the
    // ordinary way, so a write in progress asks first. A second signal while
    // that question is open answers it as 是 (stop the write at the next report
    // boundary and close), as a second signal does on the command line: the
    // sender insists, and a stop that is recorded as interrupted is better than
    // the kill that follows an unanswered one.
    void OnTerminationRequest();
    // A package named on the command line (at start or by a later start) is
    // taken like one chosen with 打开. False, changing nothing, when it is no
    // file or an update runs.
    bool OpenPackagePath(const QString& path);

    // ---- Handlers, public so that tests can drive them like the events would.
    void OnTimer(int id);
    int OnDeviceChange(int event, const QByteArray& classGuid, const std::string& devicePath);
    void OnUpdateButton();
    void OnSettingsButton();
    void OnOpenButton();
    void OnDropFiles(const QStringList& paths);
    void OnSysCommand(int id);
    int OnAskProvinces();
    void StartVersionCheck();
    void OnDownloadDone(uint32_t code, int64_t detail);
    void OnDownloadSize(uint64_t contentLength, uint32_t resumeOffset);
    void OnDownloadProgress(uint64_t speed, uint64_t received);
    void OnTransferProgress(uint32_t total);
    void UpdateTransferText();
    // The worker's closing message is about to be shown: the task-bar progress
    // goes, and an owner who is in another window gets a desktop notification.
    void OnUpdateEnding(const QString& text, bool succeeded);
    // A device just connected: when settings saved before its last update differ
    // from what it holds now, the owner is asked once whether to bring them back.
    void OfferSavedSettings();

    // ---- Timers.
    void StartTimer(int id, int periodMs);
    void KillTimer(int id);
    bool IsTimerRunning(int id) const;

    // ---- Members and session fields.
    DeviceLink& deviceLink();
    CHttpDownload& downloader();
    const BuildConfig& Config() const { return config_; }
    QPixmap background;

    std::string localPackagePath;
    // networkVersion, packageUrl, versionFileUrl and the check's own state.
    VersionCheck versionCheck;
    uint32_t downloadSize = 0;
    std::string downloadError;
    ProvinceSelection provinceSelection;
    bool IsWorkerRunning() const;
    bool StopRequested() const;
    // The worker is between its first and its last device write.
    bool IsWriting() const;
    // The connected device's last update did not end in success (the journal says so).
    bool LastUpdateIncomplete() const { return lastUpdateIncomplete_; }

    // ---- Controls.
    CTextProgressCtrl* ProgressBar() const { return progress_; }
    ElidedLabel* StatusLine() const { return status_; }
    CShadeButtonST* SettingsButton() const { return settings_; }
    CShadeButtonST* UpdateButton() const { return update_; }
    CShadeButtonST* OpenButton() const { return open_; }
    CShadeButtonST* CloseButton() const { return close_; }
    CConfigDialog* SettingsDialog() const { return configDialog_.get(); }
    QString StatusText() const;
    void SetStatusText(const QString& text);

    // The menu that stands in for the system menu (built at start-up).
    QMenu* SystemMenu() const { return systemMenu_.get(); }

    // Companion-drive check: 1 when the device's removable-drive form was found
    // (and ejected). Replaceable so tests can see when it runs.
    std::function<int()> companionDriveCheck;

signals:
    // The worker has ended (its thread function returned).
    void WorkerEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Every way of closing (关闭, the close box, the system menu, SIGTERM) ends
    // here: while the device is being written it asks first.
    void done(int result) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Shared;
    class Bridge;

    void BuildControls();
    void BuildSystemMenu();
    void SetTitleState(const QString& suffix);
    void ShowMessage(const QString& text, MessageIcon icon, const QString& caption, const QString& detail = {});
    class VersionDownloader;
    VersionCheckSituation Situation();
    void Apply(const VersionCheckActions& actions);
    void OnWorkerThreadEnded();
    void OfferToReadAgain();
    void RetryWhileInUse();
    void StartWorker();
    void TakeLocalPackage(const QString& path);
    // Reads the journal for the connected device; shows texts::kLastUpdateIncomplete
    // in the status line when its last update did not end well.
    void CheckLastUpdate();
    void ShowLastUpdateState();

    BuildConfig config_;
    Options options_;
    std::shared_ptr<Shared> shared_;

    CTextProgressCtrl* progress_ = nullptr;
    CShadeButtonST* settings_ = nullptr;
    CShadeButtonST* update_ = nullptr;
    CShadeButtonST* open_ = nullptr;
    CShadeButtonST* close_ = nullptr;
    QLabel* banner_ = nullptr;
    ElidedLabel* status_ = nullptr;
    QGroupBox* groupFile_ = nullptr;
    QGroupBox* groupProgress_ = nullptr;
    std::unique_ptr<QMenu> systemMenu_;
    std::unique_ptr<CConfigDialog> configDialog_;

    QTimer* timerProgress_ = nullptr;
    QTimer* timerConnect_ = nullptr;
    QTimer* timerDrive_ = nullptr;
    std::unique_ptr<DeviceMonitor> monitor_;

    std::thread workerThread;
    TransferTextDisplay transferDisplay_;
    std::unique_ptr<VersionDownloader> versionDownloader_;
    std::string deviceVersionText_;  // DataVersionText and endpoint as read while no worker ran
    std::string deviceEndpoint_;
    bool reconnectDeferred_ = false;  // the connect timer fired while a worker ran
    std::unique_ptr<DesktopSignals> desktop_;
    QStringList offeredSettings_;  // saved-settings files already asked about
    bool initialised_ = false;
    bool closing_ = false;
    bool shutDown_ = false;
    bool leftWorker_ = false;
    bool askingToClose_ = false;
    bool closeInsisted_ = false;  // a termination signal came while the close question was open
    bool lastUpdateIncomplete_ = false;
    // A close while a worker runs: the window stays up and responsive, saying
    // that it stops, until the worker ended or the close's bound (from the
    // request on) has passed.
    void BeginStopping(int result);
    bool stopping_ = false;
    QDeadlineTimer stopDeadline_;
};

}  // namespace pelmora
