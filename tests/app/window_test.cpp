/*
 * Drives the updater's main window end to end against an emulated device, served from a temporary
 * folder, and for the network cases a local HTTP server. A test plugs the device, opens the
 * window, feeds it device events, timer ticks, dropped files or clicks, then checks title, status
 * line, buttons, message boxes, journal and the emulator's counters. Updates run on a worker while
 * the test keeps the event loop turning, and answers to boxes are queued before the box appears. A
 * device plugged before the window opens is connected during start-up; one plugged later needs an
 * arrival or a connect tick.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/device_monitor.h"
#include "app/elided_label.h"
#include "app/pelmora_app.h"
#include "app/pelmora_dlg.h"
#include "app/qt_translations.h"
#include "app/shade_button.h"
#include "app/text_progress_ctrl.h"
#include "device/device_settings.h"
#include "device/interface_class.h"
#include "dialogs/config_dialog.h"
#include "dialogs/dialog_font.h"
#include "dialogs/dialog_province.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/work_folders.h"
#include "package/sample_package.h"
#include "session/update_journal.h"
#include "tests/nothing_happens.h"
#include "tests/shown_texts.h"
#include "tests/app/window_test_support.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "text/data_date.h"

namespace pelmora {
namespace {

// Decodes a UTF-8 literal, so that the Chinese texts compare character for character with what the
// widgets return.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Gives an interface class id in the byte form OnDeviceChange takes. The QByteArray constructor
// copies the bytes, so the result outlives the local guid.
QByteArray Guid(InterfaceClassPosition position) {
    const ClassGuid guid = InterfaceClassGuid(position);
    return QByteArray(reinterpret_cast<const char*>(guid.data()), static_cast<int>(guid.size()));
}

// The path under which the window recognises its own device, provided that it arrives with the HID
// class.
constexpr char kDevicePath[] = "hid#vid_0416&pid_b500#emulated";

// Holds what a window test needs: a temporary folder, the build configuration, the device server
// and the window. Plug and Open work in either order and can be repeated, each replacing what its
// last call made. A test that alters config_ does so before the Plug or Open that is to use the
// change.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Version file and work folders land in the test's own temporary folder.
        savedTmpDir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toLocal8Bit());
        simDir_ = tmp_.filePath("sim").toStdString();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(simDir_)));
        config_ = test::ConfigWithoutEndpoints();
    }
    // The window goes first, while the device server still runs, so that its link closes against a
    // live peer. The server stops next, and TMPDIR is put back last, when nothing of the test uses
    // it any longer.
    void TearDown() override {
        window_.reset();
        if (server_) server_->Stop();
        // qgetenv gives an empty array for a variable that is not set, so an empty saved value
        // leads to removing TMPDIR again rather than setting it to an empty string.
        if (savedTmpDir_.isEmpty()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", savedTmpDir_);
    }

    // The emulated device appears in the sim folder.
    SimLinkServer& Plug(const char* profileName = "kind2", uint32_t reportUs = 0) {
        // The name must be one MakeProfile knows, since its result is dereferenced at once.
        // reportUs goes into the emulator's timing: tests that must catch a transfer under way
        // pass kFullSpeedReportUs, the others leave it at 0.
        DeviceProfile profile = *MakeProfile(profileName, config_);
        EmulatedDevice device(profile, config_);
        device.SetStrict(true);
        device.Timing().reportUs = reportUs;
        // On a second Plug the assignment destroys the old server before Start runs on the new
        // one, so the two do not serve the same name at the same time.
        server_ = std::make_unique<SimLinkServer>(simDir_, "emulated", std::move(device));
        std::string error;
        EXPECT_TRUE(server_->Start(&error)) << error;
        return *server_;
    }

    // With watchDevices false the test brings device events itself through OnDeviceChange and
    // OnTimer, which keeps their order fixed. The connection attempt made in OnInitDialog takes
    // place either way, so a device plugged before this call is connected when it returns.
    CPelmoraDlg& Open(bool watchDevices = true, std::function<int()> driveCheck = {}) {
        window_ = std::make_unique<CPelmoraDlg>(config_,
                                                CPelmoraDlg::Options{simDir_, watchDevices, {}, JournalPath()});
        // The replacement must be in place before OnInitDialog, which already runs the drive check
        // when no device answered. An empty function leaves the window's own check standing.
        if (driveCheck) window_->companionDriveCheck = std::move(driveCheck);
        window_->OnInitDialog();
        window_->show();
        return *window_;
    }

    std::string WritePackage(const char* name, SampleSize size = SampleSize::kSmall) {
        SampleOptions options;
        options.size = size;
        const std::vector<uint8_t> bytes = BuildSamplePackage(options, config_);
        const std::string path = tmp_.filePath(name).toStdString();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string JournalPath() const { return tmp_.filePath("state/updates.jsonl").toStdString(); }

    // qWaitFor keeps processing events while it polls. This is needed, not just convenient: the
    // worker waits for boxes shown by the window, and a plain sleep here would leave both waiting
    // for each other.
    bool WaitForWorkerEnd(int timeoutMs = 60000) {
        return QTest::qWaitFor([&] { return !window_->IsWorkerRunning(); }, timeoutMs);
    }

    // Built from the data date of the untouched "kind2" profile. It therefore fits tests that plug
    // that profile, and stops matching once an update has written a different version to the
    // device.
    QString ConnectedTitle() const {
        return Q("数据更新服务   连接成功！   当前版本：") +
               QString::fromStdString(VersionText(DateFromSeconds(MakeProfile("kind2", config_)->dataSeconds)));
    }

    // Runs fn on the emulated device through the server and returns its result by value. Plug must
    // have been called before, as server_ is null until then.
    template <class Fn>
    auto OnDevice(Fn&& fn) {
        return server_->WithDevice(std::forward<Fn>(fn));
    }

    // Members are destroyed in reverse order, so the window would go before the server and the
    // server before the temporary folder, even without the explicit steps in TearDown.
    QTemporaryDir tmp_;
    QByteArray savedTmpDir_;
    std::string simDir_;
    BuildConfig config_;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<CPelmoraDlg> window_;
};

// ---------------------------------------------------------------------------
// Start-up and layout

TEST_F(WindowTest, StartsIdleWithoutDeviceOrEndpoint) {
    int driveChecks = 0;
    // The comma expression counts the call and then returns 0, which means that no companion drive
    // was found; a test that wants one found returns 1 instead.
    CPelmoraDlg& w = Open(true, [&] { return ++driveChecks, 0; });

    EXPECT_EQ(w.windowTitle(), Q("数据更新服务"));
    EXPECT_EQ(w.StatusText(), Q("请选择更新文件"));
    EXPECT_FALSE(w.SettingsButton()->isEnabled());
    EXPECT_FALSE(w.UpdateButton()->isEnabled());
    EXPECT_TRUE(w.OpenButton()->isEnabled());
    EXPECT_TRUE(w.CloseButton()->isEnabled());
    EXPECT_TRUE(w.IsTimerRunning(ID_TIMER_PROGRESS));
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_DRIVE));
    // -1 stands for no known network version, 0 for a check under way, and a positive number is
    // the version itself.
    EXPECT_EQ(w.versionCheck.networkVersion, -1);
    EXPECT_FALSE(w.versionCheck.endpointAtStart);
    EXPECT_FALSE(w.deviceLink().IsConnected());
    EXPECT_EQ(driveChecks, 1);  // no device answered, so the companion drive was looked for
    EXPECT_TRUE(w.ProgressBar()->WindowText().isEmpty());

    // The template's controls, texts and fixed size.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_TRUE(w.acceptDrops());
    // Each control carries its numeric id as object name, so findChild can look it up by the
    // decimal text of that id.
    EXPECT_EQ(w.findChild<QGroupBox*>("1012")->title(), Q("更新文件"));
    EXPECT_EQ(w.findChild<QGroupBox*>("1011")->title(), Q("更新进度"));
    EXPECT_FALSE(w.findChild<QLabel*>("1031")->pixmap().isNull());
    const std::pair<int, const char*> buttons[] = {{1006, "打开"}, {1008, "关闭"}, {1000, "配置"}, {1002, "更新"}};
    for (const auto& [id, text] : buttons) {
        auto* button = w.findChild<CShadeButtonST*>(QString::number(id));
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->text(), Q(text));
        EXPECT_FALSE(button->icon().isNull()) << id;
    }
    EXPECT_TRUE(w.OpenButton()->ShowsGreyIcon());
    ASSERT_NE(w.findChild<CTextProgressCtrl*>("1007"), nullptr);
    ASSERT_NE(w.findChild<QLabel*>("1032"), nullptr);
    EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(WindowTest, WindowMenuCarriesMakerVersionAndAbout) {
    CPelmoraDlg& w = Open(false);
    ASSERT_NE(w.SystemMenu(), nullptr);
    auto* maker = w.SystemMenu()->findChild<QAction*>("makerItem");
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->text(), Q("佩尔莫拉电子科技有限公司    版本202"));
    EXPECT_EQ(maker->data().toInt(), 0);

    // A modal dialog runs its own event loop and would hold up the test until closed, so the
    // answerer has to exist before anything that may open one.
    test::ModalAnswerer answerer;
    QString aboutTitle;
    QStringList aboutTexts;
    answerer.OnDialog([&](QDialog& dialog) {
        aboutTitle = dialog.windowTitle();
        for (QLabel* label : dialog.findChildren<QLabel*>()) aboutTexts << label->text();
        dialog.accept();
    });
    maker->trigger();  // command id 0: nothing opens
    QTest::qWait(test::kNothingHappensMs);
    EXPECT_EQ(answerer.DialogsSeen(), 0);

    for (QAction* action : w.SystemMenu()->actions())
        if (action->data().toInt() == IDM_ABOUTBOX) action->trigger();
    // The About dialog opens and closes inside trigger(), so the count can be read without
    // waiting.
    EXPECT_EQ(answerer.DialogsSeen(), 1);
    EXPECT_EQ(aboutTitle, Q("关于 Pelmora"));
    EXPECT_TRUE(aboutTexts.contains(Q("Pelmora，2.0 版")));
    w.OnSysCommand(0x1F);  // any id of 16..31
    EXPECT_EQ(answerer.DialogsSeen(), 2);
}

// ---------------------------------------------------------------------------
// Device arrival and removal

TEST_F(WindowTest, DeviceArrivalConnectsAfterTheConnectDelay) {
    CPelmoraDlg& w = Open();
    // Timed from before the plug: the arrival, and so the connect timer, comes
    // later, while the wait below may notice the timer only a while after it
    // started on a loaded machine.
    QElapsedTimer sincePlug;
    sincePlug.start();
    Plug();
    // The sim folder watch reports the socket as a HID arrival.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.IsTimerRunning(ID_TIMER_CONNECT); }, 5000));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务    正在连接..."));
    EXPECT_FALSE(w.deviceLink().IsConnected());

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().IsConnected(); }, 10000));
    // Only a lower bound is put on the connect delay: at least 1.8 seconds must lie between plug
    // and connection. The upper limit is the 10 second wait above.
    EXPECT_GE(sincePlug.elapsed(), 1800);
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_EQ(w.windowTitle(), ConnectedTitle());
    EXPECT_TRUE(w.SettingsButton()->isEnabled());
    EXPECT_FALSE(w.UpdateButton()->isEnabled());  // no file and no network version yet
    EXPECT_TRUE(w.OpenButton()->isEnabled());

    // Another arrival while connected changes nothing.
    w.OnDeviceChange(kDeviceArrival, Guid(kClassHid), kDevicePath);
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_EQ(w.windowTitle(), ConnectedTitle());
}

TEST_F(WindowTest, ArrivalsOfOtherDevicesAreIgnored) {
    CPelmoraDlg& w = Open(false);
    // Class and path must both fit: the first call has the HID class with other ids, the second
    // the right path under another class, and the third has neither.
    w.OnDeviceChange(kDeviceArrival, Guid(kClassHid), "hid#vid_046d&pid_c52b#mouse");
    w.OnDeviceChange(kDeviceArrival, Guid(kClassUsbDevice), kDevicePath);
    w.OnDeviceChange(kDeviceArrival, Guid(kClassNetwork), "net#wlan0");
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_DRIVE));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务"));
}

TEST_F(WindowTest, ConnectTimerWithoutDeviceShowsDisconnected) {
    CPelmoraDlg& w = Open(false);
    // No server was plugged in this test, so the reported arrival has no device behind it and the
    // connect attempt must fail.
    w.OnDeviceChange(kDeviceArrival, Guid(kClassHid), kDevicePath);
    ASSERT_TRUE(w.IsTimerRunning(ID_TIMER_CONNECT));
    w.OnTimer(ID_TIMER_CONNECT);  // the device went away before the timer fired
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务   未连接硬件！"));
    EXPECT_FALSE(w.SettingsButton()->isEnabled());
}

TEST_F(WindowTest, RemovalWhileIdleShowsDisconnectedAtOnce) {
    Plug();
    CPelmoraDlg& w = Open();
    ASSERT_TRUE(w.deviceLink().IsConnected());
    EXPECT_EQ(w.windowTitle(), ConnectedTitle());
    EXPECT_TRUE(w.SettingsButton()->isEnabled());

    // Unplug takes the device away but keeps the server object and its emulated device, so the
    // same device, with its data and counters, comes back with Plug below.
    server_->Unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.deviceLink().IsConnected(); }, 5000));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务   未连接硬件！"));
    EXPECT_FALSE(w.SettingsButton()->isEnabled());
    EXPECT_FALSE(w.UpdateButton()->isEnabled());
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));

    // Plugged in again: connected once more after the connect delay.
    ASSERT_TRUE(server_->Plug());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().IsConnected(); }, 10000));
    EXPECT_EQ(w.windowTitle(), ConnectedTitle());
}

TEST_F(WindowTest, VolumeArrivalRunsTheDriveCheckAfterItsDelay) {
    int driveChecks = 0;
    CPelmoraDlg& w = Open(false, [&] { return ++driveChecks, 0; });
    // With no device plugged, start-up has already run the drive check once; the volume arrival
    // below has to bring the second.
    ASSERT_EQ(driveChecks, 1);

    QElapsedTimer clock;
    clock.start();
    w.OnDeviceChange(kDeviceArrival, Guid(kClassVolume), "storage#volume#sdb1");
    EXPECT_TRUE(w.IsTimerRunning(ID_TIMER_DRIVE));
    ASSERT_TRUE(QTest::qWaitFor([&] { return driveChecks == 2; }, 15000));
    // The check must not run at once on the arrival: at least 2.7 seconds have to pass first,
    // counted from just before the event was handed over.
    EXPECT_GE(clock.elapsed(), 2700);
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_DRIVE));
    // Not the companion drive: nothing else happens.
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务"));
}

TEST_F(WindowTest, CompanionDriveFoundLeadsToTheConnectTimer) {
    int driveChecks = 0;
    CPelmoraDlg& w = Open(false, [&] { return ++driveChecks, 1; });
    // Found at start-up: the drive timer runs before anything else is tried.
    EXPECT_TRUE(w.IsTimerRunning(ID_TIMER_DRIVE));
    // Calling OnTimer directly stands for the timeout, so the test does not sit through the delay.
    // The drive check runs a second time here, and its result 1 starts the connect timer.
    w.OnTimer(ID_TIMER_DRIVE);
    EXPECT_EQ(driveChecks, 2);
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_DRIVE));
    EXPECT_TRUE(w.IsTimerRunning(ID_TIMER_CONNECT));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务    正在连接..."));

    Plug();
    w.OnTimer(ID_TIMER_CONNECT);
    EXPECT_TRUE(w.deviceLink().IsConnected());
    EXPECT_EQ(w.windowTitle(), ConnectedTitle());
}

// ---------------------------------------------------------------------------
// Update

TEST_F(WindowTest, UpdateWithoutDeviceIsRefused) {
    CPelmoraDlg& w = Open(false);
    test::ModalAnswerer answerer;
    w.OnUpdateButton();
    // This refusal comes from the button handler itself, before a worker exists, so the box has
    // been seen by the time the call returns.
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Seen()[0].text, Q("   未连接硬件！"));
    EXPECT_EQ(answerer.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.Seen()[0].buttonTexts, QStringList{Q("确定")});
    EXPECT_FALSE(w.IsWorkerRunning());
}

TEST_F(WindowTest, LocalPackageUpdateRunsThroughToSuccess) {
    Plug();
    CPelmoraDlg& w = Open();
    const std::string package = WritePackage("sample.dpq");
    w.OnDropFiles({QString::fromStdString(package)});
    EXPECT_EQ(w.StatusText(), QString::fromStdString(package));
    // The button needs a connected device and something to write. With the device alone it stays
    // disabled, as the arrival test checks; the dropped package supplies the second part.
    EXPECT_TRUE(w.UpdateButton()->isEnabled());

    test::ModalAnswerer answerer;
    bool buttonsDisabledWhileAsked = false;
    // Queued answers are used in the order the boxes appear, and the callback runs while its box
    // is still open. This one belongs to the province question, which the worker is waiting on, so
    // the buttons are looked at in the middle of the run.
    answerer.Answer(QMessageBox::No, [&](const test::SeenBox&) {
        buttonsDisabledWhileAsked = !w.UpdateButton()->isEnabled() && !w.SettingsButton()->isEnabled() &&
                                    !w.OpenButton()->isEnabled();
    });
    // A fast double click starts one worker only.
    w.OnUpdateButton();
    w.OnUpdateButton();
    EXPECT_TRUE(w.IsWorkerRunning());
    ASSERT_TRUE(WaitForWorkerEnd());

    // One question and one success message. A second worker, started by the second click, would
    // have added a question of its own; the single finish counted below confirms the same from the
    // device's side.
    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen()[0].text, Q(shown::kProvinceQuestion));  // no up-to-date question first
    EXPECT_EQ(answerer.Seen()[0].title, Q("数据更新服务"));
    EXPECT_EQ(answerer.Seen()[1].text, Q("更新成功！"));
    EXPECT_EQ(answerer.Seen()[1].title, Q("数据更新服务"));
    EXPECT_EQ(answerer.Seen()[1].icon, QMessageBox::Information);
    EXPECT_TRUE(buttonsDisabledWhileAsked);
    EXPECT_EQ(w.provinceSelection.mode, 0);

    EXPECT_TRUE(w.UpdateButton()->isEnabled());
    EXPECT_TRUE(w.SettingsButton()->isEnabled());
    EXPECT_TRUE(w.OpenButton()->isEnabled());
    EXPECT_TRUE(w.ProgressBar()->WindowText().startsWith(Q("已更新 100.00%   时间")));
    EXPECT_TRUE(std::filesystem::exists(package));  // the user's file stays
    EXPECT_EQ(w.localPackagePath, package);         // and is kept for the next update

    const DeviceCounters counters = OnDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_GT(counters.writesDone, 0u);
    EXPECT_EQ(counters.writesRefused, 0u);
}

// The device restarts after the update's finish command: the window sees it go
// and come back, and its title shows the version just written.
TEST_F(WindowTest, TheRestartAfterAnUpdateShowsTheNewVersion) {
    Plug();
    // Set before the window opens, so the restart is already arranged when the finish command
    // arrives. The device then goes away and returns by itself, and the folder watch, left on in
    // this test, has to notice both.
    OnDevice([](EmulatedDevice& d) { d.Timing().restartAfterFinishMs = 100; });
    CPelmoraDlg& w = Open();
    ASSERT_EQ(w.windowTitle(), ConnectedTitle());
    w.OnDropFiles({QString::fromStdString(WritePackage("sample.dpq"))});
    QStringList titles;
    // Every title change is recorded, because the disconnected title may stand too briefly for a
    // polling wait to catch it.
    QObject::connect(&w, &QWidget::windowTitleChanged, [&](const QString& t) { titles.append(t); });
    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    answerer.Answer(QMessageBox::Ok);
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen()[1].text, Q(shown::kUpdateSucceeded));

    const QString connected = Q(shown::kCaption) + Q(shown::kConnected);
    // The title must say connected and also differ from the one before the update. Without the
    // second condition the wait would end at once on the old title, before the restart had been
    // noticed.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.windowTitle().startsWith(connected) && w.windowTitle() != ConnectedTitle(); }, 15000))
        << "the new version is not shown: " << w.windowTitle().toStdString();
    EXPECT_TRUE(titles.contains(Q(shown::kCaption) + Q(shown::kNotConnected))) << "the removal was not seen";
    // The version in the title is compared with what the link holds now, so it must come from the
    // device read again after its restart.
    EXPECT_TRUE(w.windowTitle().endsWith(QString::fromStdString(w.deviceLink().DataVersionText())))
        << w.windowTitle().toStdString();
}

TEST_F(WindowTest, UpToDateQuestionOnlyForAKnownNewerOrEqualNetworkVersion) {
    Plug();
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    // The number reads as year, month and day, as in the 20250314 of the version files further
    // down. One less or one more is enough for an older or newer version, whether or not the
    // result is a calendar day.
    const int32_t device = static_cast<int32_t>(w.deviceLink().DataVersionNumber());
    const DataDate deviceDate = w.deviceLink().info.dataDate;
    ASSERT_GT(device, 20000000);

    struct Case {
        const char* name;
        int32_t networkVersion;
        bool deviceUnknown;
        bool localFile;
        bool asks;
    };
    // The question is due when the network version is above 0, the device's version is known and
    // not lower than it, and no local file is chosen. The first two rows meet this; the rows after
    // them each break a part of it.
    const Case cases[] = {
        {"equal version", device, false, false, true},
        {"device newer", device - 1, false, false, true},
        {"device one day older", device + 1, false, false, false},
        {"no version", -1, false, false, false},
        {"check under way", 0, false, false, false},
        {"device version 0", device, true, false, false},
        {"local file chosen", device, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.versionCheck.networkVersion = c.networkVersion;
        // An empty date gives the device version 0, which means unknown. deviceDate puts the real
        // date back for the other rows, since they all share one window and one link.
        w.deviceLink().info.dataDate = c.deviceUnknown ? DataDate{} : deviceDate;
        // A worker that starts here cannot get far: the local path names a file that was not
        // written, and the package address is cleared in the next line. It ends with the
        // wrong-package message, which tells these rows from the asking ones.
        w.localPackagePath = c.localFile ? tmp_.filePath("missing.dpq").toStdString() : std::string();
        w.versionCheck.packageUrl.clear();

        test::ModalAnswerer answerer;
        answerer.Answer(QMessageBox::No);
        w.OnUpdateButton();
        ASSERT_TRUE(WaitForWorkerEnd());
        // The wait covers a message that reaches the screen only after the worker has stopped
        // counting as running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Seen().empty(); }, 5000));
        const bool asked = answerer.Seen()[0].text == Q(shown::kAlreadyNewest);
        EXPECT_EQ(asked, c.asks);
        if (asked) {
            EXPECT_EQ(answerer.Seen()[0].title, Q("数据更新服务"));
            EXPECT_TRUE(answerer.Seen()[0].buttons.testFlag(QMessageBox::Yes));
            QTest::qWait(test::kNothingHappensMs);
            EXPECT_EQ(answerer.Seen().size(), 1u);  // No: nothing started
        } else {
            // The worker ran: without a file or address it refuses the update.
            EXPECT_EQ(answerer.Seen()[0].text, Q(shown::kWrongPackage));
        }
    }
}

TEST_F(WindowTest, DroppedFilesFollowThePackageRule) {
    Plug();
    CPelmoraDlg& w = Open(false);
    // mkpath creates these two as folders, although their names end like a package's.
    QDir(tmp_.path()).mkpath("folder.dpq");
    QDir(tmp_.path()).mkpath("inner.dpq");
    struct Case {
        const char* name;
        bool accepted;
    };
    // None of the accepted or refused names except the two folders exists on disk, so a drop is
    // judged by its extension, in either case, and by not being a folder. OpenPackagePath is
    // stricter and also refuses a missing file.
    const Case cases[] = {
        {"CAPITAL.DPQ", true},
        {"x.dpq.bak", false},
        {"folder.dpq", false},     // a folder, whatever its name
        {"inner.dpq/data", false}, // no extension, inside a folder named like a package
        {"notes.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.localPackagePath.clear();
        w.SetStatusText(Q("请选择更新文件"));
        const QString path = tmp_.filePath(c.name);
        w.OnDropFiles({path});
        EXPECT_EQ(w.localPackagePath == path.toStdString(), c.accepted);
        EXPECT_EQ(w.StatusText() == path, c.accepted);
    }

    // Through a real drop event: only the first file counts.
    w.localPackagePath.clear();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(tmp_.filePath("first.dpq")), QUrl::fromLocalFile(tmp_.filePath("second.dpq"))});
    // The drag and drop events keep only a pointer to the mime data, so it has to outlive both.
    // sendEvent delivers at once, and the window's state can be checked directly afterwards.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    EXPECT_EQ(w.localPackagePath, tmp_.filePath("first.dpq").toStdString());
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
}

TEST_F(WindowTest, DropsAreIgnoredWhileTheWorkerRuns) {
    Plug();
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("sample.dpq");
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    std::string pathDuringRun;
    QString statusDuringRun;
    answerer.Answer(QMessageBox::No, [&](const test::SeenBox&) {
        // Dropping from inside the question's callback picks a moment at which the worker surely
        // runs, as it is waiting for this answer. The file name would be acceptable at another
        // time, so only the running worker can be the reason for ignoring it.
        w.OnDropFiles({tmp_.filePath("other.dpq")});
        pathDuringRun = w.localPackagePath;
        statusDuringRun = w.StatusText();
    });
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    EXPECT_EQ(pathDuringRun, package);
    EXPECT_EQ(statusDuringRun, QString::fromStdString(package));
    EXPECT_TRUE(answerer.SawText(Q("更新成功！")));
}

TEST_F(WindowTest, PackageOfAnotherMakerIsRefusedAndKept) {
    Plug();
    CPelmoraDlg& w = Open(false);
    SampleOptions options;
    options.makerText = std::string(28, 'Z');
    const std::vector<uint8_t> bytes = BuildSamplePackage(options, config_);
    const std::string path = tmp_.filePath("foreign.dpq").toStdString();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    w.OnDropFiles({QString::fromStdString(path)});

    test::ModalAnswerer answerer;
    // No answer is queued for a province question, because the maker is checked before it would be
    // asked: the first box seen must already be the refusal.
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Seen().empty(); }, 5000));
    EXPECT_EQ(answerer.Seen()[0].text, Q("请选择正确的更新文件！"));
    EXPECT_EQ(answerer.Seen()[0].icon, QMessageBox::Critical);
    // The reason is the box's detailed text: the maker the package carries.
    EXPECT_TRUE(answerer.Seen()[0].detail.contains(Q("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZ")))
        << answerer.Seen()[0].detail.toStdString();
    EXPECT_TRUE(w.ProgressBar()->WindowText().isEmpty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
}

// The reason under "显示详情..." is the owner's: Chinese, the device's command
// names and numbers inside it, whatever went wrong.
TEST_F(WindowTest, FailedUpdatesShowTheirReasonInChinese) {
    struct Case {
        const char* name;
        std::function<std::string()> package;  // the file dropped on the window
        std::function<void(EmulatedDevice&)> fault;
        const char* text;
        const char* reason;  // what the detailed text holds
    };
    const Case cases[] = {
        {"NotAPackage",
         [this] {
             const std::string path = tmp_.filePath("garbage.dpq").toStdString();
             // 4096 equal bytes carry the right extension but no valid file trailer, so the drop
             // is accepted by name and the refusal comes later, from the worker.
             std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
             return path;
         },
         {}, "请选择正确的更新文件！", "不是升级文件：没有有效的文件尾"},
        {"AnotherMaker",
         [this] {
             SampleOptions options;
             options.makerText = std::string(28, 'Z');
             const std::vector<uint8_t> bytes = BuildSamplePackage(options, config_);
             const std::string path = tmp_.filePath("foreign.dpq").toStdString();
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
             return path;
         },
         {}, "请选择正确的更新文件！", "该升级文件是为“ZZZZZZZZZZZZZZZZZZZZZZZZZZZZ”制作的；本程序服务于“"},
        {"DataWriteRefused", [this] { return WritePackage("sample.dpq"); },
         [](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdWriteBlocks, 0, 0}}; }, "更新失败！",
         "：0xF3：设备回答了失败状态 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old window goes before Plug replaces its server, so it does not see its device
        // vanish and cannot raise boxes that belong to the next row.
        window_.reset();
        Plug("kind3");
        // Rows without a fault hold an empty function, and calling one would throw. The fault is
        // set before the window opens; it concerns block writes, so the connection still succeeds
        // and the update is what fails.
        if (c.fault) OnDevice(c.fault);
        CPelmoraDlg& w = Open(false);
        ASSERT_TRUE(w.deviceLink().IsConnected());
        w.OnDropFiles({QString::fromStdString(c.package())});

        test::ModalAnswerer answerer;
        answerer.Answer(QMessageBox::No);  // the province question, when asked: the national package
        w.OnUpdateButton();
        ASSERT_TRUE(WaitForWorkerEnd());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const test::SeenBox& box : answerer.Seen())
                    if (box.icon == QMessageBox::Critical) return true;
                return false;
            },
            5000));
        // The error ends the run, so it is the last box; a province question may come before it,
        // depending on how far the row gets.
        const test::SeenBox& box = answerer.Seen().back();
        EXPECT_EQ(box.text, Q(c.text));
        EXPECT_TRUE(box.detail.contains(Q(c.reason))) << box.detail.toStdString();
        // The English article serves as a probe for untranslated wording: the reason must not
        // contain it, while command names and numbers may stay as they are.
        EXPECT_FALSE(box.detail.contains(Q("the "))) << box.detail.toStdString();
    }
}

TEST_F(WindowTest, ClosingDuringATransferWaitsBoundedAndShowsNoError) {
    // The largest package at the full-speed link takes minutes to write.
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    w.OnUpdateButton();
    // transferDone is an atomic counter that the worker raises, so it can be polled from this
    // thread. Above 0 it shows that bytes have gone out and that closing now really interrupts a
    // write.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > 0; }, 60000));
    // The progress timer shows it in the bar.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ProgressBar()->WindowText().startsWith(Q("已更新")); }, 5000));

    QElapsedTimer clock;
    clock.start();
    // Shutdown waits a limited time for the worker and returns whether it ended. The lower limit
    // below shows that it did wait, the upper one that it gave up instead of sitting through a
    // write of minutes.
    const bool workerEnded = w.Shutdown();
    const qint64 waitedMs = clock.elapsed();
    EXPECT_FALSE(workerEnded);
    EXPECT_TRUE(w.LeftWorkerRunning());
    EXPECT_GE(waitedMs, 4500);
    EXPECT_LT(waitedMs, 15000);
    // The window is destroyed while its worker still runs. From here on the worker has to end
    // without the window and without showing a box.
    window_.reset();

    // The worker left behind finds its device gone and ends without a message.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server_->HasHost(); }, 30000)) << "the worker did not end";
    QTest::qWait(test::kNothingHappensMs);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Seen()[0].text, Q(shown::kProvinceQuestion));
    EXPECT_FALSE(server_->HasHost());
}

// 否 writes the national package: only a button answers the province question.
// Esc and the close box leave it open; closed by the program (a termination
// signal) it chooses nothing.
TEST_F(WindowTest, TheProvinceQuestionIsAnsweredOnlyByAButton) {
    Plug("kind3");
    CPelmoraDlg& w = Open(false);
    const std::pair<const char*, std::function<void(QWidget&)>> ways[] = {
        {"Esc", [](QWidget& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"close box", [](QWidget& box) { box.close(); }},
    };
    for (const auto& way : ways) {
        const char* name = way.first;
        const std::function<void(QWidget&)>& tryIt = way.second;
        test::ModalAnswerer answerer;
        bool stayed = false;
        answerer.Answer(QMessageBox::Yes, [&](const test::SeenBox&) {
            QWidget* box = QApplication::activeModalWidget();
            // A failed assertion returns from this lambda alone. stayed then remains false, so the
            // check after the call fails as well.
            ASSERT_NE(box, nullptr);
            tryIt(*box);
            // Lets a close that was merely queued by the attempt take effect before the box's
            // visibility is read; otherwise a closing box could still pass as open.
            QCoreApplication::processEvents();
            stayed = box->isVisible();
        });
        answerer.OnDialog([](QDialog& dialog) { dialog.reject(); });  // the province dialog itself
        // Asked directly, without a worker. The attempt inside the callback leaves the box open,
        // the queued Yes then opens the province dialog, and rejecting that dialog gives the
        // cancelled result.
        EXPECT_EQ(w.OnAskProvinces(), kProvincesCancelled) << name << ": Yes opened the dialog, which was left";
        EXPECT_TRUE(stayed) << name;
        ASSERT_EQ(answerer.Seen().size(), 1u) << name;
        EXPECT_EQ(answerer.Seen()[0].text, Q(shown::kProvinceQuestion)) << name;
    }
    test::ModalAnswerer answerer;
    // Set to 1 beforehand because answering No gives mode 0. If closing the box were taken as No,
    // the mode would change and the last check would show it.
    w.provinceSelection.mode = 1;
    // NoButton leaves the box unanswered, so it is the termination request made in the callback
    // that closes it.
    answerer.Answer(QMessageBox::NoButton, [&](const test::SeenBox&) { w.OnTerminationRequest(); });
    EXPECT_EQ(w.OnAskProvinces(), kProvincesCancelled) << "closed unanswered: neither choice";
    EXPECT_EQ(w.provinceSelection.mode, 1);
}

TEST_F(WindowTest, ClosingWhileWritingAsksFirstAndYesStopsTheWrite) {
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);  // the province question: the national package
    w.OnUpdateButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > 0; }, 60000));
    ASSERT_TRUE(w.IsWriting());

    // Every way of closing asks; No keeps the window and the write going.
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"关闭", [&] { w.CloseButton()->click(); }},
        {"close box", [&] { w.close(); }},
        {"terminate (SIGTERM rejects the window)", [&] { w.reject(); }},
    };
    // One fresh No is queued for each way of closing. The size check then proves that the attempt
    // raised exactly one box, and the visible window that the answer was respected.
    for (const auto& [name, closeIt] : ways) {
        const std::size_t before = answerer.Seen().size();
        answerer.Answer(QMessageBox::No);
        closeIt();
        ASSERT_EQ(answerer.Seen().size(), before + 1) << name;
        const test::SeenBox& box = answerer.Seen().back();
        EXPECT_EQ(box.text, Q(shown::kCloseWhileWriting)) << name;
        EXPECT_EQ(box.title, Q(shown::kCaption)) << name;
        EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No) << name;
        EXPECT_EQ(box.defaultButton, QMessageBox::No) << name;
        EXPECT_TRUE(w.isVisible()) << name;
    }
    const uint32_t doneBefore = w.deviceLink().transferDone.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > doneBefore; }, 10000))
        << "the write goes on after No";

    answerer.Answer(QMessageBox::Yes);
    // Started before the click, so the time measured covers the whole stop, including the question
    // and its answer.
    const QDeadlineTimer bound(kWorkerStopWaitMs);
    w.CloseButton()->click();
    // The window stays up and answers while it stops, and says so.
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.StatusText(), Q(kStoppingText));
    EXPECT_FALSE(w.UpdateButton()->isEnabled());
    EXPECT_FALSE(w.CloseButton()->isEnabled());
    bool servedWhileStopping = false;
    // A zero timer fires only when the event loop turns. If the window blocked while waiting for
    // its worker, this flag would not be set before the window had gone.
    QTimer::singleShot(0, [&] { servedWhileStopping = w.isVisible(); });
    // The write stops at the next report boundary: the worker ends inside the close's bound.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, kWorkerStopWaitMs + 2000));
    // The wait above runs 2 seconds longer than the bound, so a close that overruns is reported by
    // this check and not merely as a window that stayed open.
    EXPECT_FALSE(bound.hasExpired()) << "the close waited out its whole bound";
    EXPECT_TRUE(servedWhileStopping);
    EXPECT_TRUE(w.Shutdown());
    EXPECT_FALSE(w.LeftWorkerRunning());
    window_.reset();
    // The journal is read after the window is gone. It holds two entries for the run, and the
    // second carries the result, here interrupted.
    const std::vector<JournalEntry> entries = UpdateJournal(JournalPath()).Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kInterrupted);
    // The finish command must not have been sent: the device would otherwise take a half-written
    // package for a completed one.
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().finishes; }), 0u);

    // Next time the device is connected the status line says so, and the update
    // button does not ask whether an update is needed.
    CPelmoraDlg& again = Open(false);
    // The emulator may not have seen the first window's link close yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Each poll hands the window another connect tick until the link opens, because a
            // single attempt can come too early while the first link is still closing.
            if (!again.deviceLink().IsConnected()) again.OnTimer(ID_TIMER_CONNECT);
            return again.deviceLink().IsConnected();
        },
        10000));
    EXPECT_TRUE(again.LastUpdateIncomplete());
    EXPECT_EQ(again.StatusText(), Q(shown::kLastUpdateIncomplete));
}

// A second termination signal while the close question is open answers it as
// 是: the write stops at a report boundary, is recorded as interrupted, and the
// window closes (it no longer closes the question and writes on).
TEST_F(WindowTest, ASecondTerminationSignalWhileAskingStopsTheWrite) {
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);  // the province question: the national package
    w.OnUpdateButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > 0; }, 60000));
    ASSERT_TRUE(w.IsWriting());

    // The second signal comes while the question is open; the box is then
    // closed by it, not answered.
    answerer.Answer(QMessageBox::NoButton, [&](const test::SeenBox&) { w.OnTerminationRequest(); });
    // The two requests are nested: the outer call is still inside the question's event loop when
    // the callback makes the second one. Both have returned when the next line runs, and no
    // further box was shown.
    w.OnTerminationRequest();
    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen().back().text, Q(shown::kCloseWhileWriting));
    // The window stays up, saying it stops, until the worker has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000));
    // The worker has already ended by now, so Shutdown has nothing left to wait for and reports
    // true.
    EXPECT_TRUE(w.Shutdown());
    EXPECT_FALSE(w.LeftWorkerRunning());
    window_.reset();
    const std::vector<JournalEntry> entries = UpdateJournal(JournalPath()).Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kInterrupted);
}

// 是 while a region's data is half sent: the device still waits for the rest
// of it and would take any command as data, so the close does not wait for an
// answer that cannot come, and the process ends long before the close's bound.
TEST_F(WindowTest, ClosingInTheMiddleOfARegionEndsWithoutWaitingForTheDevice) {
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);  // the province question: the national package
    w.OnUpdateButton();
    // Past the firmware block, well into region B (800 KiB, seconds of writing).
    constexpr uint32_t kIntoRegionB = 0x9000 + 0x10000;
    // 0x9000 + 0x10000 is 36864 + 65536 = 102400. The wait thus ends with at least 65536 bytes of
    // region B sent and most of its 800 KiB still to come, which leaves time to close inside the
    // region.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > kIntoRegionB; }, 60000));

    answerer.Answer(QMessageBox::Yes);
    const QDeadlineTimer bound(kWorkerStopWaitMs);
    w.CloseButton()->click();
    // Called straight after the click, without waiting for the window to hide, so Shutdown itself
    // has to see the worker to its end, and must do so within the bound.
    EXPECT_TRUE(w.Shutdown());
    EXPECT_FALSE(bound.hasExpired()) << "the close waited out its whole bound";
    window_.reset();
    const std::vector<JournalEntry> entries = UpdateJournal(JournalPath()).Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kInterrupted);
    // The recorded reason mentions data reports when the cut fell inside a region. Without this
    // check the test could pass on a stop between two regions, which is a different case.
    EXPECT_NE(entries[1].reason.find("data reports"), std::string::npos)
        << "the write was not cut inside a region: " << entries[1].reason;
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().finishes; }), 0u);
}

TEST_F(WindowTest, ClosingWhileIdleAsksNothing) {
    Plug();
    CPelmoraDlg& w = Open(false);
    test::ModalAnswerer answerer;
    // With no worker running there is nothing to ask or wait for, so the window has closed by the
    // time click() returns.
    w.CloseButton()->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(answerer.Seen().empty());
    EXPECT_FALSE(w.LastUpdateIncomplete());
}

TEST_F(WindowTest, RemovalDuringATransferFailsItCleanly) {
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open();
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    w.OnUpdateButton();
    // Planning writes the layout record first, which counts too: wait for the
    // transfer itself.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.deviceLink().transferActive.load() && w.deviceLink().transferDone.load() > 0; }, 60000));

    // Pulled out mid-transfer: the window closes the device under the worker.
    server_->Unplug();
    // The folder watch is on in this test, so the window learns of the removal by itself and the
    // worker has to end because its link was closed.
    ASSERT_TRUE(WaitForWorkerEnd(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Seen().size() >= 2; }, 5000));
    EXPECT_EQ(answerer.Seen()[1].text, Q("更新失败！"));
    EXPECT_EQ(answerer.Seen()[1].icon, QMessageBox::Critical);
    EXPECT_TRUE(answerer.Seen()[1].detail.contains(Q("设备已断开"))) << answerer.Seen()[1].detail.toStdString();
    EXPECT_EQ(w.StatusText(), Q("更新失败！"));
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务   未连接硬件！"));
    EXPECT_FALSE(w.deviceLink().IsConnected());
    // Only the bar's text is cleared after the failure; its position is kept, as the next checks
    // show. The position goes back to 0 later, when a removal is handled while idle.
    EXPECT_TRUE(w.ProgressBar()->WindowText().isEmpty());
    // The bar stops at the share really written, as the command line's last line.
    EXPECT_GT(w.ProgressBar()->Pos(), 0u);
    EXPECT_LT(w.ProgressBar()->Pos(), w.ProgressBar()->Upper()) << "a failed write does not fill the bar";
    EXPECT_EQ(w.ProgressBar()->Pos(), w.deviceLink().transferWritten.load());
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
    EXPECT_TRUE(w.OpenButton()->isEnabled());
}

// After a failed transfer the chosen package is still the one to write: once
// the device is unplugged and plugged in again, the update button is usable
// and the status line names the package again; the bar of the last run is gone.
TEST_F(WindowTest, AfterAFailedTransferAReplugOffersTheChosenPackageAgain) {
    Plug("kind3");
    // The refusal concerns block writes, so the device can still be connected and read, and the
    // update fails in its writing stage with the transfer message.
    OnDevice([](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdWriteBlocks, 1, 3}}; });
    CPelmoraDlg& w = Open(false);  // the test brings the device events
    ASSERT_TRUE(w.deviceLink().IsConnected());
    const std::string package = WritePackage("sample.dpq");
    w.OnDropFiles({QString::fromStdString(package)});

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    answerer.Answer(QMessageBox::Ok);
    answerer.Answer(QMessageBox::No);  // no second reading offered or wanted
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    // At least two boxes: the province question and the failure. A third, offering to read the
    // device again, may follow and has its answer queued above.
    ASSERT_GE(answerer.Seen().size(), 2u);
    ASSERT_EQ(answerer.Seen()[1].text, Q(shown::kTransferFailed));
    EXPECT_EQ(w.StatusText(), Q(shown::kTransferFailed));

    server_->Unplug();
    // With the folder watch off, unplugging alone tells the window nothing. Removal and, further
    // down, arrival and connect tick are handed over by hand, in the order a real replug would
    // bring them.
    w.OnDeviceChange(kDeviceRemoveComplete, Guid(kClassHid), kDevicePath);
    EXPECT_FALSE(w.UpdateButton()->isEnabled());
    EXPECT_TRUE(w.ProgressBar()->WindowText().isEmpty()) << w.ProgressBar()->WindowText().toStdString();
    EXPECT_EQ(w.ProgressBar()->Pos(), 0u);
    ASSERT_TRUE(server_->Plug());
    w.OnDeviceChange(kDeviceArrival, Guid(kClassHid), kDevicePath);
    w.OnTimer(ID_TIMER_CONNECT);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    // The failure message gives way to the package path, so localPackagePath has survived both the
    // failed run and the removal.
    EXPECT_EQ(w.StatusText(), QString::fromStdString(package));
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
}

TEST_F(WindowTest, AnIncompleteReadingIsRefusedAndCanBeReadAgain) {
    Plug("kind3");
    // The settings block read is refused once: kind -1, which must not pass
    // for a device that was never set up, nor let an update go on.
    OnDevice([](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdReadBlock, 1, 1}}; });
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    const std::string package = WritePackage("sample.dpq");
    w.OnDropFiles({QString::fromStdString(package)});
    // Reads the number of writes the device has completed; it must stay at 0 through both refusals
    // and the second reading.
    const auto writes = [this] { return OnDevice([](EmulatedDevice& d) { return d.Counters().writesDone; }); };

    test::ModalAnswerer answerer;
    // Two boxes per attempt: the first answer closes the error, the second declines to read the
    // device again.
    answerer.Answer(QMessageBox::Ok);
    answerer.Answer(QMessageBox::No);  // not read again yet
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Seen().size() >= 2; }, 5000));
    EXPECT_EQ(answerer.Seen()[0].text, Q("更新失败！"));
    EXPECT_TRUE(answerer.Seen()[0].detail.contains(Q("配置数据块"))) << answerer.Seen()[0].detail.toStdString();
    EXPECT_EQ(answerer.Seen()[1].text, Q(shown::kReadDeviceAgain));
    EXPECT_EQ(writes(), 0u);

    // The settings button refuses with its own advice for an unread settings
    // block (not the update's text) and offers it too; now Yes.
    answerer.Answer(QMessageBox::Ok);
    answerer.Answer(QMessageBox::Yes);
    w.OnSettingsButton();
    // The answerer keeps collecting, so boxes 0 and 1 are from the update attempt and boxes 2 and
    // 3 from the settings button.
    ASSERT_EQ(answerer.Seen().size(), 4u);
    EXPECT_EQ(answerer.Seen()[2].text, Q(shown::kSettingsNotInitialised));
    EXPECT_EQ(answerer.Seen()[3].text, Q(shown::kReadDeviceAgain));
    EXPECT_TRUE(w.deviceLink().IsConnected());
    // The refusal was spent on the first reading, so the second one, started by Yes, has no failed
    // reads and finds the settings kind that was missing before.
    EXPECT_EQ(w.deviceLink().info.failedReads, 0u) << w.deviceLink().info.readFailure;
    EXPECT_EQ(w.deviceLink().info.settingsKind, kSettingsKind3);
    EXPECT_EQ(writes(), 0u);
}

// The owner's settings cannot be kept before the update erases them: nothing
// is written, and the box's detailed text names the folder.
TEST_F(WindowTest, AnUnwritableStateFolderStopsTheUpdateAndSaysWhere) {
    // A regular file stands where a folder is needed. Creating a folder below it fails for every
    // user, root included, which permission bits would not ensure.
    const std::string notAFolder = tmp_.filePath("state-is-a-file").toStdString();
    std::ofstream(notAFolder) << "x";
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(notAFolder));  // each test gets its own again
    Plug("kind2");
    CPelmoraDlg& w = Open();
    w.OnDropFiles({QString::fromStdString(WritePackage("sample.dpq"))});

    test::ModalAnswerer answerer;
    // The question comes before the settings are kept, so it is answered first and the failure is
    // the second box.
    answerer.Answer(QMessageBox::No);  // the national package
    answerer.Answer(QMessageBox::Ok);
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Seen().size() >= 2; }, 5000));
    EXPECT_EQ(answerer.Seen()[1].text, Q("更新失败！"));
    EXPECT_TRUE(answerer.Seen()[1].detail.contains(QString::fromStdString(notAFolder + "/pelmora/settings/")))
        << answerer.Seen()[1].detail.toStdString();
    const DeviceCounters counters = OnDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.writesDone, 0u);
    EXPECT_EQ(counters.erases, 0u);
    // The journal's path is given to the window directly and does not depend on XDG_STATE_HOME.
    // Its absence therefore means that writing was not begun, and not that the journal could not
    // be stored.
    EXPECT_FALSE(std::filesystem::exists(JournalPath())) << "no device write began";
}

TEST_F(WindowTest, ADeviceInUseElsewhereIsNotConnectedUntilItIsFree) {
    Plug("kind2");
    // A second link in this process plays the other program. It has to be open before the window
    // starts, so that the window's own attempt finds the device taken.
    DeviceLink other(config_);
    other.SetSimDir(simDir_);
    ASSERT_TRUE(other.Open());
    CPelmoraDlg& w = Open(false);
    EXPECT_FALSE(w.deviceLink().IsConnected());
    EXPECT_TRUE(w.deviceLink().LastOpenError().English().find("in use by another program (PID") != std::string::npos)
        << w.deviceLink().LastOpenError().English();

    other.Close();
    // The folder watch is off and the test sends no events, so the window has to try again by
    // itself once the other link is closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().IsConnected(); }, 20000));
    EXPECT_TRUE(w.windowTitle().contains(Q(shown::kConnected))) << w.windowTitle().toStdString();
}

TEST_F(WindowTest, DeviceBackDuringATransferWaitsForTheWorker) {
    Plug("kind3", kFullSpeedReportUs);
    CPelmoraDlg& w = Open(false);  // the test brings the device events
    ASSERT_TRUE(w.deviceLink().IsConnected());
    const std::string package = WritePackage("large.dpq", SampleSize::kMax);
    w.OnDropFiles({QString::fromStdString(package)});
    auto commands = [this] { return OnDevice([](EmulatedDevice& d) { return d.Counters().commands; }); };

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    // Both start with values that fail the checks below, so a callback that did not run cannot
    // pass for a window that behaved.
    bool connectedWhileWorkerRan = true;
    uint64_t commandsWhileWorkerRan = 1;
    answerer.Answer(QMessageBox::Ok, [&](const test::SeenBox&) {
        // The worker waits for this box, so it has not ended: the device comes
        // back and its connect delay passes.
        ASSERT_TRUE(server_->Plug());
        // Taken after the device is back and before the arrival is reported, so the difference
        // counts just the commands caused by the window's reaction. It must be 0, as reading the
        // device now would collide with the worker.
        const uint64_t before = commands();
        w.OnDeviceChange(kDeviceArrival, Guid(kClassHid), kDevicePath);
        w.OnTimer(ID_TIMER_CONNECT);
        connectedWhileWorkerRan = w.deviceLink().IsConnected();
        commandsWhileWorkerRan = commands() - before;
    });
    w.OnUpdateButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().transferDone.load() > 0; }, 60000));
    server_->Unplug();
    // Handling the removal closes the link under the running worker, which makes its transfer fail
    // and brings up the box whose callback plugs the device in again.
    w.OnDeviceChange(kDeviceRemoveComplete, Guid(kClassHid), kDevicePath);
    ASSERT_TRUE(WaitForWorkerEnd(30000));

    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen()[1].text, Q(shown::kTransferFailed));
    EXPECT_FALSE(connectedWhileWorkerRan);
    EXPECT_EQ(commandsWhileWorkerRan, 0u);
    // The reconnect put off for the worker comes as soon as it ended.
    EXPECT_TRUE(w.deviceLink().IsConnected());
    EXPECT_TRUE(w.windowTitle().startsWith(Q(shown::kCaption) + Q(shown::kConnected))) << w.windowTitle().toStdString();
}

TEST_F(WindowTest, ClosingWhileIdleSendsTheLeaveCommand) {
    Plug();
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    EXPECT_TRUE(w.Shutdown());
    EXPECT_FALSE(w.IsTimerRunning(ID_TIMER_PROGRESS));
    // The window is destroyed before counting, so that Shutdown and destruction together are shown
    // to send one leave command and not two.
    window_.reset();
    const uint64_t leaves = OnDevice([](EmulatedDevice& d) { return d.Counters().leaves; });
    EXPECT_EQ(leaves, 1u);
}

// ---------------------------------------------------------------------------
// Province question

TEST_F(WindowTest, ProvinceQuestionAnswers) {
    Plug();
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("sample.dpq");
    w.OnDropFiles({QString::fromStdString(package)});

    struct Case {
        const char* name;
        bool yes;
        int ticked;        // provinces ticked in the dialog; -1: its close box
        bool succeeds;     // "更新成功！" (else the worker ends without a message)
        int32_t mode;
    };
    // The rows cover the three ways out of the question. In the last one no provinces are
    // confirmed, so the worker ends silently and the mode stays 0.
    const Case cases[] = {
        {"No: the national slim package", false, 0, true, 0},
        {"Yes and two provinces confirmed", true, 2, true, 1},
        {"Yes, then the dialog's close box", true, -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one window, so a selection confirmed in one row is cleared before the
        // next; otherwise the mode 1 of the second row would still stand in the third.
        w.provinceSelection = ProvinceSelection{};
        test::ModalAnswerer answerer;
        answerer.Answer(c.yes ? QMessageBox::Yes : QMessageBox::No);
        int dialogs = 0;
        answerer.OnDialog([&](QDialog& dialog) {
            ++dialogs;
            EXPECT_NE(qobject_cast<CDialogProvince*>(&dialog), nullptr);
            if (c.ticked < 0) {
                // The close is posted, so it happens after this handler has returned and the
                // dialog's own loop runs. Naming the dialog as context drops the call should the
                // dialog be gone by then.
                QTimer::singleShot(0, &dialog, [&dialog] { dialog.close(); });
                return;
            }
            // The province boxes are named 2000 upwards. Ticking two of them sets the first two
            // entries of the selection and leaves the third at 0, which is checked at the end of
            // the row.
            for (int i = 0; i < c.ticked; ++i) dialog.findChild<QCheckBox*>(QString::number(2000 + i))->click();
            // Fewer than twelve: the dialog asks whether that is meant.
            answerer.Answer(QMessageBox::Yes);
            // The button named 1 confirms the dialog. Its click raises the question about too few
            // provinces, whose answer was queued just before.
            QTimer::singleShot(0, &dialog,
                               [&dialog] { dialog.findChild<QAbstractButton*>("1")->click(); });
        });
        w.OnUpdateButton();
        ASSERT_TRUE(WaitForWorkerEnd());
        // Gives a late message time to appear. The row that must end silently needs this, as it
        // would otherwise pass before an unwanted box had shown.
        QTest::qWait(test::kNothingHappensMs);
        EXPECT_EQ(dialogs, c.yes ? 1 : 0);
        EXPECT_EQ(answerer.SawText(Q("更新成功！")), c.succeeds);
        // The question, the province dialog's own question and the end message.
        for (const test::SeenBox& box : answerer.Seen())
            EXPECT_TRUE(test::HasChineseButtons(box)) << box.text.toStdString() << ": "
                                                      << box.buttonTexts.join('|').toStdString();
        if (!c.succeeds) {
            EXPECT_EQ(answerer.Seen().size(), 1u);  // only the question
        }
        EXPECT_EQ(w.provinceSelection.mode, c.mode);
        if (c.mode == 1) {
            EXPECT_EQ(w.provinceSelection.selected[0], 1);
            EXPECT_EQ(w.provinceSelection.selected[1], 1);
            EXPECT_EQ(w.provinceSelection.selected[2], 0);
        }
        EXPECT_TRUE(w.UpdateButton()->isEnabled());
        EXPECT_TRUE(w.OpenButton()->isEnabled());
    }
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(WindowTest, SettingsFlowRefusals) {
    CPelmoraDlg& w = Open(false);
    {
        test::ModalAnswerer answerer;
        w.OnSettingsButton();
        ASSERT_EQ(answerer.Seen().size(), 1u);
        EXPECT_EQ(answerer.Seen()[0].text, Q("   未连接硬件！"));
    }

    Plug("kind3");
    w.OnTimer(ID_TIMER_CONNECT);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    // A copy of what was really read. Each row starts from it and spoils one value in place, so
    // the rows do not add up and the device needs no preparing.
    const DeviceInfo read = w.deviceLink().info;

    struct Case {
        const char* name;
        std::function<void(DeviceInfo&)> change;
        const char* message;  // the error, or the question (answered No)
        QMessageBox::Icon icon;
    };
    // The first two rows are errors that end the flow; the third is a question. Its change sets
    // bit 0x80 of the radar status byte and keeps the other bits, which marks a radar that was not
    // detected.
    const Case cases[] = {
        {"settings never initialised", [](DeviceInfo& i) { i.settingsKind = 0; }, "请启动一次机器以初始化参数！",
         QMessageBox::Critical},
        {"settings newer than this tool", [](DeviceInfo& i) { i.paramVersion = 203; },
         "需要更新的更新工具，请重新下载！！", QMessageBox::Critical},
        {"radar never detected", [](DeviceInfo& i) { i.settings.block[settings::kK3RadarStatus] |= 0x80; },
         "未正确连接一次雷达，将使用默认值，雷达配置有可能出错！确认配置？", QMessageBox::Question},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.deviceLink().info = read;
        c.change(w.deviceLink().info);
        test::ModalAnswerer refusal;
        // This answer matters for the radar question, where No must keep the settings dialog from
        // opening; the count of dialogs below is 0 for all three rows.
        refusal.Answer(QMessageBox::No);
        w.OnSettingsButton();
        ASSERT_EQ(refusal.Seen().size(), 1u);
        EXPECT_EQ(refusal.Seen()[0].text, Q(c.message));
        EXPECT_EQ(refusal.Seen()[0].icon, c.icon);
        EXPECT_TRUE(test::HasChineseButtons(refusal.Seen()[0]));
        EXPECT_EQ(refusal.DialogsSeen(), 0);
    }
    // Nothing was written.
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().settingsApplied; }), 0u);
}

TEST_F(WindowTest, SettingsAreWrittenAndApplied) {
    Plug("kind2");
    CPelmoraDlg& w = Open(false);
    // Blocks are 256 bytes long, so the block number times 256 is the byte address from which the
    // emulator's memory is read.
    const uint32_t address = kSettingsBlockNumber * 256;
    const std::vector<uint8_t> before = OnDevice([&](EmulatedDevice& d) { return d.Peek(0, address, 256); });

    {
        test::ModalAnswerer answerer;
        QString title;
        answerer.OnDialog([&](QDialog& dialog) {
            title = dialog.windowTitle();
            // Flipping one box makes sure that the block to be written differs from the one read,
            // which the comparison of before and after relies on.
            dialog.findChild<QCheckBox*>("100")->click();  // the first radar band
            QTimer::singleShot(0, &dialog, [&dialog] { dialog.findChild<QAbstractButton*>("1")->click(); });
        });
        w.OnSettingsButton();
        ASSERT_EQ(answerer.DialogsSeen(), 1);
        EXPECT_TRUE(title.startsWith(Q("配置")));
        ASSERT_EQ(answerer.Seen().size(), 1u);
        EXPECT_EQ(answerer.Seen()[0].text, Q("配置成功！"));
        EXPECT_EQ(answerer.Seen()[0].title, Q("数据更新服务"));
        EXPECT_EQ(answerer.Seen()[0].icon, QMessageBox::Information);
    }

    // Memory and counter are taken in one call on the device, so both describe the same moment.
    const auto [after, applied] = OnDevice([&](EmulatedDevice& d) {
        return std::pair{d.Peek(0, address, 256), d.Counters().settingsApplied};
    });
    EXPECT_EQ(applied, 1u);
    EXPECT_NE(after, before);
    // After a write the window's own copy of the block must equal the device's memory, since the
    // next settings dialog starts from that copy.
    EXPECT_EQ(after, std::vector<uint8_t>(w.deviceLink().info.settings.block.begin(),
                                          w.deviceLink().info.settings.block.end()));

    // Cancel writes nothing.
    test::ModalAnswerer cancel;
    // No handler is set on this answerer, so the dialog is simply dismissed, which counts as
    // cancelling. The number of applied settings must stay at the 1 from the first part.
    w.OnSettingsButton();
    EXPECT_EQ(cancel.DialogsSeen(), 1);
    EXPECT_TRUE(cancel.Seen().empty());
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().settingsApplied; }), 1u);
}

// ---------------------------------------------------------------------------
// Open button

TEST_F(WindowTest, OpenButtonTakesTheChosenFile) {
    Plug();
    CPelmoraDlg& w = Open(false);
    const std::string package = WritePackage("chosen.dpq");
    // The widget-based dialog, whatever the platform would offer.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QStringList filters;
    QStringList buttonTexts;
    {
        // With Qt's Chinese catalogue, as the program runs: the dialog is Qt's own
        // and reads Chinese.
        const auto translators = InstallQtTranslations(ProgramLocale(QLocale("en_US")));
        test::ModalAnswerer answerer;
        answerer.OnDialog([&](QDialog& dialog) {
            auto* files = qobject_cast<QFileDialog*>(&dialog);
            // fileNameEdit is the name Qt's own file dialog gives to its input field. A native
            // dialog has no such child, which is why native dialogs are switched off above.
            auto* name = files ? files->findChild<QLineEdit*>("fileNameEdit") : nullptr;
            // Reports the failure and still rejects the dialog; returning without that would leave
            // the modal loop running and the test hanging.
            if (!name) {
                ADD_FAILURE() << "not the open-file dialog";
                dialog.reject();
                return;
            }
            filters = files->nameFilters();
            if (auto* box = files->findChild<QDialogButtonBox*>())
                for (QAbstractButton* b : box->buttons()) buttonTexts << b->text();
            // Typed into the name field, as a user would.
            name->setText(QString::fromStdString(package));
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object. The zero timer lets this handler return before the dialog closes.
            QTimer::singleShot(0, files, [files] { QMetaObject::invokeMethod(files, "accept"); });
        });
        w.OnOpenButton();
    }
    EXPECT_EQ(filters, (QStringList{"Update File(*.dpq)", "All File(*.*)"}));
    // The order of dialog buttons follows the platform's style, so they are sorted before
    // comparing. Sorting goes by code unit, which puts 取 (U+53D6) ahead of 打 (U+6253).
    buttonTexts.sort();
    EXPECT_EQ(buttonTexts, (QStringList{Q("取消"), Q("打开")}));
    EXPECT_EQ(w.localPackagePath, package);
    EXPECT_EQ(w.StatusText(), QString::fromStdString(package));
    EXPECT_TRUE(w.UpdateButton()->isEnabled());

    // Cancelled: nothing changes.
    test::ModalAnswerer cancel;
    w.OnOpenButton();
    EXPECT_EQ(cancel.DialogsSeen(), 1);
    EXPECT_EQ(w.localPackagePath, package);
}

// A package named on the command line (first start, or handed over by a later
// start) is taken like a chosen one; the status line keeps its file name visible.
TEST_F(WindowTest, PackageNamedOnTheCommandLineIsTakenLikeAChosenOne) {
    Plug();
    const QString folder = tmp_.filePath(Q("下载/雷达测速预警仪数据/二〇二六年十二月全国数据更新包/备份"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString package = folder + Q("/PELMORA_20261201_全国.dpq");
    // WritePackage writes straight into the temporary folder, so the file is moved from there to
    // its long Chinese path. The move also proves that the path can be used on this system.
    ASSERT_TRUE(QFile::rename(QString::fromStdString(WritePackage("named.dpq")), package));

    // Built here and not through Open, which passes no package. The steps are the same as there:
    // construct, OnInitDialog, then show.
    window_ = std::make_unique<CPelmoraDlg>(config_, CPelmoraDlg::Options{simDir_, false, package, JournalPath()});
    CPelmoraDlg& w = *window_;
    w.OnInitDialog();
    w.show();
    EXPECT_EQ(w.localPackagePath, package.toStdString());
    EXPECT_EQ(w.StatusText(), package);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    EXPECT_TRUE(w.UpdateButton()->isEnabled());

    // Too long for the line: shortened in the middle, the file name whole, the
    // whole path as the tooltip.
    const QString shown = w.StatusLine()->text();
    EXPECT_LT(shown.size(), package.size());
    EXPECT_TRUE(shown.endsWith(Q("/PELMORA_20261201_全国.dpq"))) << shown.toStdString();
    // U+2026 is the ellipsis that stands for the part cut out of the middle.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(w.StatusLine()->toolTip(), package);

    struct Case {
        const char* name;
        QString path;
        bool taken;
    };
    const QString other = QString::fromStdString(WritePackage("other.dpq"));
    // The first row replaces the package; the three after it are refused and must leave path and
    // status line alone. So other.dpq is still the chosen file when the loop ends, and the checks
    // after it rely on that.
    const Case cases[] = {
        {"another file", other, true},
        {"a folder", folder, false},
        {"a missing file", tmp_.filePath("missing.dpq"), false},
        {"nothing", QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = w.localPackagePath;
        EXPECT_EQ(w.OpenPackagePath(c.path), c.taken);
        EXPECT_EQ(w.localPackagePath, c.taken ? c.path.toStdString() : before);
        EXPECT_EQ(w.StatusText(), QString::fromStdString(w.localPackagePath));
    }
    // A short path fits and needs no tooltip.
    EXPECT_EQ(w.StatusLine()->text(), other);
    EXPECT_TRUE(w.StatusLine()->toolTip().isEmpty());
}

// What the window system shows: the titles exactly as set, nothing appended,
// and a settings dialog wide enough for its long title. Runs on X11 only (the
// test "WindowTitlesOnX11" starts it on Xvfb); offscreen there is no title bar.
TEST_F(WindowTest, TitlesReachTheWindowSystemUnchanged) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs X11";
    // The program's own application set-up.
    const auto translators = ConfigureApplication(*qApp);
    // Asks the X server for the title through xprop, so that something added on the way by Qt or
    // the platform plugin would show, which windowTitle() alone would not reveal.
    auto windowSystemTitle = [](QWidget& w) {
        QProcess xprop;
        // A UTF-8 locale, or xprop writes the Chinese as escapes.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C.UTF-8");
        xprop.setProcessEnvironment(env);
        xprop.start("xprop", {"-id", QString::number(w.winId()), "-notype", "_NET_WM_NAME"});
        xprop.waitForFinished(5000);
        // _NET_WM_NAME = "..."
        const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        // For _NET_WM_NAME = "abc" the quote is at index 15; the text from 16 on is abc", and
        // dropping the last character leaves abc. Output without a quote, such as an error, is
        // returned whole and appears in the failure message.
        const qsizetype quote = out.indexOf('"');
        return quote < 0 ? out : out.mid(quote + 1).chopped(1);
    };
    auto expectShown = [&](QWidget& w, const QString& title) {
        EXPECT_EQ(w.windowTitle(), title);
        QString shown;
        // The title reaches the X server some time after it is set, so it is polled. shown is
        // assigned inside the condition and keeps the last title seen for the comparison that
        // follows.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (shown = windowSystemTitle(w)) == title; }, 5000));
        EXPECT_EQ(shown.toStdString(), title.toStdString());
    };

    CPelmoraDlg& w = Open(false);
    w.OnTimer(ID_TIMER_CONNECT);  // no device
    expectShown(w, Q("数据更新服务   未连接硬件！"));

    Plug("kind3");
    w.OnTimer(ID_TIMER_CONNECT);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    expectShown(w, Q("数据更新服务   连接成功！   当前版本：") + QString::fromStdString(w.deviceLink().DataVersionText()));

    test::ModalAnswerer answerer;
    bool sawSettings = false;
    answerer.OnDialog([&](QDialog& dialog) {
        sawSettings = true;
        const QString title = dialog.windowTitle();
        EXPECT_TRUE(title.startsWith(Q("配置              AMI     Boot:"))) << title.toStdString();
        // Checked from inside the handler, as the dialog's window exists only until the reject()
        // at its end.
        expectShown(dialog, title);
        EXPECT_GE(dialog.width(), TitleBarWidthFor(title));
        dialog.reject();
    });
    w.OnSettingsButton();
    EXPECT_TRUE(sawSettings);
}

// ---------------------------------------------------------------------------
// Version check and the network route

class NetworkWindowTest : public WindowTest {
protected:
    // The base set-up must come first: it assigns config_ as a whole, and would wipe out the
    // endpoint entered here.
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(http_.Start());
        // The emulated device's brand (the build's maker text) selects this entry.
        config_.brandEndpoints[3].brandPrefix = BrandedBuildConfig().brandEndpoints[3].brandPrefix;
        // The server picks its address when it starts, so the address can be entered only after
        // Start() has succeeded.
        config_.brandEndpoints[3].endpoint = http_.Url("/version.txt");
    }
    // As a member of the derived class it is destroyed before the base's members. By then TearDown
    // has already dropped the window, so no request is under way.
    test::TestHttpServer http_;
};

TEST_F(NetworkWindowTest, VersionCheckResults) {
    struct Case {
        const char* name;
        test::HttpResource resource;
        int32_t networkVersion;
        const char* status;
        bool updateEnabled;
    };
    const std::string url = "http://127.0.0.1/pkg/20250314.zip";
    // A version file needs two lines, the version and the package address. The second row lacks
    // the address and the third has no file at all; both end with version -1 and the advice to use
    // a local file.
    const Case cases[] = {
        {"good file", {.body = "20250314\r\n" + url + "\r\n"}, 20250314, "网络版本号：20250314", true},
        {"one line", {.body = "20250314\r\n"}, -1, "获取版本失败！请使用本地文件更新！", false},
        {"404", {.fault = test::HttpFault::kStatus, .status = 404}, -1, "获取版本失败！请使用本地文件更新！",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http_.Serve("/version.txt", c.resource);
        // Here the old device is removed before the new one is made, so each row starts with a
        // device that has no history; the window was dropped at the end of the row before.
        server_.reset();
        Plug();
        CPelmoraDlg& w = Open(false);
        ASSERT_TRUE(w.deviceLink().IsConnected());
        // Started by the connection; its completion arrives later.
        EXPECT_TRUE(w.versionCheck.Running());
        EXPECT_EQ(w.versionCheck.networkVersion, 0);
        EXPECT_EQ(w.StatusText(), Q("正在获取网络版本，请稍候..."));
        EXPECT_FALSE(w.OpenButton()->isEnabled());
        EXPECT_EQ(w.windowTitle(), ConnectedTitle());

        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 20000));
        EXPECT_EQ(w.versionCheck.networkVersion, c.networkVersion);
        EXPECT_EQ(w.StatusText(), Q(c.status));
        EXPECT_TRUE(w.OpenButton()->isEnabled());
        EXPECT_EQ(w.UpdateButton()->isEnabled(), c.updateEnabled);
        if (c.networkVersion > 0) {
            // Checked for the good row only, as the failing ones have no address to offer.
            EXPECT_EQ(w.versionCheck.packageUrl, url);
        }
        EXPECT_FALSE(std::filesystem::exists(tmp_.filePath("Tmp").toStdString()));
        window_.reset();
    }
}

TEST_F(NetworkWindowTest, StartUpRouteUsesABrandIndependentEndpoint) {
    // The maker entry is the only endpoint known before a device was read.
    config_.makerEntryPrefix = BrandedBuildConfig().makerEntryPrefix;
    // This address ends in an archive extension, so it is taken as the package itself: no version
    // check is started, and the address is shown in the status line.
    config_.makerEntryEndpoint = http_.Url("/maker/pkg.RAR");
    {
        CPelmoraDlg& w = Open(false);
        EXPECT_TRUE(w.versionCheck.endpointAtStart);
        EXPECT_EQ(w.versionCheck.packageUrl, http_.Url("/maker/pkg.RAR"));
        EXPECT_EQ(w.StatusText(), QString::fromStdString(http_.Url("/maker/pkg.RAR")));
        EXPECT_FALSE(w.versionCheck.Running());
        // Dropped before the configuration changes, so the second window starts with the new
        // address and nothing of the first remains.
        window_.reset();
    }

    config_.makerEntryEndpoint = http_.Url("/maker/version.txt");
    // An address ending in version.txt leads to a check first. The file uses plain line feeds
    // here, while other tests use carriage return and line feed; both must be read alike.
    http_.Serve("/maker/version.txt", {.body = "20250101\nhttp://127.0.0.1/p.7z\n"});
    CPelmoraDlg& w = Open(false);
    EXPECT_TRUE(w.versionCheck.endpointAtStart);
    EXPECT_TRUE(w.versionCheck.Running());
    EXPECT_EQ(w.versionCheck.networkVersion, 0);
    EXPECT_EQ(w.StatusText(), Q("正在获取网络版本，请稍候..."));
    EXPECT_FALSE(w.OpenButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 20000));
    EXPECT_EQ(w.versionCheck.networkVersion, 20250101);
    EXPECT_EQ(w.versionCheck.packageUrl, "http://127.0.0.1/p.7z");
    EXPECT_TRUE(w.OpenButton()->isEnabled());

    // A device connected later: the start-up's route stands, no second check.
    Plug();
    w.OnTimer(ID_TIMER_CONNECT);
    EXPECT_TRUE(w.deviceLink().IsConnected());
    EXPECT_FALSE(w.versionCheck.Running());
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
    // The brand's own address would be asked after a device was read. It was served nothing and
    // must not have been requested, as the route found at start-up stays in force.
    EXPECT_EQ(http_.Requests("/version.txt").count, 0);
}

TEST_F(NetworkWindowTest, NetworkRouteDownloadsUnpacksAndWrites) {
    const std::string package = WritePackage("inside.dpq");
    std::ifstream in(package, std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function and not a string.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The package lies in a subfolder of the archive and has a capital extension, so finding it
    // takes a search through folders that ignores case.
    http_.Serve("/pkg/data.zip", {.body = test::MakeStoredZip({{"data/new.DPQ", bytes}})});
    // A version far in the future is newer than the device's, so the update goes ahead without the
    // question whether it is needed, and the first box is the province question.
    http_.Serve("/version.txt", {.body = "20991231\r\n" + http_.Url("/pkg/data.zip") + "\r\n"});

    Plug();
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 20000));
    ASSERT_EQ(w.versionCheck.networkVersion, 20991231);
    ASSERT_TRUE(w.UpdateButton()->isEnabled());

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Seen().size() >= 2; }, 5000));
    EXPECT_EQ(answerer.Seen()[1].text, Q("更新成功！"));
    EXPECT_GT(w.downloadSize, 0u);
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().finishes; }), 1u);
    // The extraction folder is gone, the work folder with the archive stays.
    const std::string own = WorkRootPath();
    // rfind with start position 0 can match only at the beginning, so the result 0 means that the
    // work folder lies under the test's temporary folder, where TMPDIR points.
    EXPECT_EQ(own.rfind(tmp_.path().toStdString(), 0), 0u) << own;
    EXPECT_FALSE(std::filesystem::exists(own + "data/TmpTmp"));
    EXPECT_TRUE(std::filesystem::exists(own + "data/data.zip"));
}

TEST_F(NetworkWindowTest, UpdateDuringAVersionCheckTakesOverTheDownloader) {
    const std::string package = WritePackage("inside.dpq");
    std::ifstream in(package, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    http_.Serve("/pkg/data.zip", {.body = test::MakeStoredZip({{"new.dpq", bytes}})});
    const std::string versionFile = "20991231\r\n" + http_.Url("/pkg/data.zip") + "\r\n";
    http_.Serve("/version.txt", {.body = versionFile});

    Plug();
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 20000));
    ASSERT_EQ(w.versionCheck.networkVersion, 20991231);

    // Unplugged and back: a second check starts and is slow to arrive.
    http_.Serve("/version.txt", {.body = versionFile, .fault = test::HttpFault::kTrickle, .trickleBytes = 1,
                                 .trickleIntervalMs = 200});
    // The version file has more than 30 bytes and now arrives one byte every 200 milliseconds,
    // over 6 seconds in all. The second check is thus still running when the update button is
    // pressed.
    server_->Unplug();
    w.OnDeviceChange(kDeviceRemoveComplete, Guid(kClassHid), kDevicePath);
    ASSERT_TRUE(server_->Plug());
    w.OnTimer(ID_TIMER_CONNECT);
    ASSERT_TRUE(w.versionCheck.Running());
    // The version and address from the first check are still known, so the button stays usable
    // during the second one.
    ASSERT_TRUE(w.UpdateButton()->isEnabled());

    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);   // province question
    w.OnUpdateButton();
    // Pressing the button ends the running check at once, since the update needs the downloader
    // for the package. The address it uses is the one from the first check.
    EXPECT_FALSE(w.versionCheck.Running());
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.SawText(Q("更新成功！")); }, 5000));
    EXPECT_EQ(OnDevice([](EmulatedDevice& d) { return d.Counters().finishes; }), 1u);
    // One request proves that the package was fetched once and that the interrupted check did not
    // start a download of its own.
    EXPECT_EQ(http_.Requests("/pkg/data.zip").count, 1);
}

TEST_F(NetworkWindowTest, FailedPackageDownloadIsReported) {
    // The version file names an archive that is not served, so the check succeeds and the failure
    // comes with the package download.
    http_.Serve("/version.txt", {.body = "20991231\r\n" + http_.Url("/pkg/gone.zip") + "\r\n"});
    Plug();
    CPelmoraDlg& w = Open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 20000));

    test::ModalAnswerer answerer;
    // The download comes before the province question, so no answer is queued and the first box
    // seen must be the error.
    w.OnUpdateButton();
    ASSERT_TRUE(WaitForWorkerEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Seen().empty(); }, 5000));
    EXPECT_EQ(answerer.Seen()[0].text, Q("下载出错，请使用本地文件更新！"));
    EXPECT_EQ(answerer.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(w.downloadError, shown::kDownloadFailed);
    EXPECT_TRUE(w.UpdateButton()->isEnabled());
    EXPECT_TRUE(w.OpenButton()->isEnabled());
}

TEST_F(NetworkWindowTest, RemovalAndReturnDuringAVersionCheckDoesNotReconfigureIt) {
    // A slow version file keeps the first check in flight.
    http_.Serve("/version.txt",
                {.body = "20250314\r\nhttp://127.0.0.1/a.zip\r\n", .fault = test::HttpFault::kTrickle,
                 .trickleBytes = 1, .trickleIntervalMs = 100});
    Plug();
    CPelmoraDlg& w = Open(false);
    // The body has 34 bytes at one per 100 milliseconds, so the check takes about 3.4 seconds,
    // enough for the unplug and replug below to fall inside it.
    ASSERT_TRUE(w.versionCheck.Running());

    server_->Unplug();
    w.OnDeviceChange(kDeviceRemoveComplete, Guid(kClassHid), kDevicePath);
    EXPECT_EQ(w.windowTitle(), Q("数据更新服务   未连接硬件！"));
    ASSERT_TRUE(server_->Plug());
    w.OnTimer(ID_TIMER_CONNECT);
    ASSERT_TRUE(w.deviceLink().IsConnected());
    // The reconnect finds a check in flight and must leave it alone; a second request now would
    // mean that the running transfer had been set up anew underneath.
    EXPECT_EQ(http_.Requests("/version.txt").count, 1);  // still the first transfer

    // When the first check has ended, the check is asked again for the device now connected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return http_.Requests("/version.txt").count == 2; }, 30000));
    // The repeated check is as slow as the first, so its end is awaited separately before the
    // version is read; until then the number would be 0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.versionCheck.Running(); }, 30000));
    EXPECT_EQ(w.versionCheck.networkVersion, 20250314);
}

}  // namespace
}  // namespace pelmora
