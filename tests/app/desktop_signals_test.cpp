// The window tells the desktop how far an update is and how it ended: a real
// window updating the emulated device, a recorder of launcher-entry signals and
// python3-dbusmock's notification daemon on a private session bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <QWidget>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/desktop_signals.h"
#include "app/pelmora_dlg.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "tests/nothing_happens.h"
#include "tests/shown_texts.h"
#include "tests/app/window_test_support.h"
#include "tests/session/private_bus.h"

namespace pelmora {
namespace {

// Runs a whole update and checks what leaves the process over D-Bus. The suite shares one private
// bus and one logging daemon, while each test plugs its own emulated device and opens its own
// window on the same simulation folder. Launcher signals reach the recorder through the event
// loop; notifications are read back from the daemon's log file. The bus address must be in the
// environment before the window exists, and the window has to go before the server stops and the
// address is put back.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

struct LauncherUpdate {
    QString appUri;
    double progress = 0;
    bool visible = false;
};

// Every com.canonical.Unity.LauncherEntry Update signal on the bus, from anyone.
class LauncherRecorder : public QObject {
    Q_OBJECT
public:
    bool Listen(const QString& address) {
        bus_ = QDBusConnection::connectToBus(address, "launcher-recorder");
        // Empty service and path match any sender and any object, so a signal sent from an
        // unexpected path is still recorded.
        return bus_->isConnected() && bus_->connect(QString(), QString(), kLauncherEntryInterface, "Update", this,
                                                    SLOT(OnUpdate(QString, QVariantMap)));
    }
    ~LauncherRecorder() override {
        // The connection closes only when the last QDBusConnection referring to it is gone, so the
        // member is released before the name. The next test's recorder uses the same name and
        // would otherwise get the old connection back.
        bus_.reset();
        QDBusConnection::disconnectFromBus("launcher-recorder");
    }
    std::vector<LauncherUpdate> updates;

public slots:
    void OnUpdate(const QString& appUri, const QVariantMap& properties) {
        // A property missing from the map reads as an invalid QVariant, giving 0 and false: such
        // an update counts as hidden.
        updates.push_back({appUri, properties.value("progress").toDouble(), properties.value("progress-visible").toBool()});
    }

private:
    std::optional<QDBusConnection> bus_;
};

// An empty `device` leaves the emulated device as Plug() made it. `message` is the text expected
// in the last box and, when `notified` is set, in the notification too.
struct EndCase {
    const char* name;
    std::function<void(EmulatedDevice&)> device;
    bool windowActive;
    const char* message;
    bool notified;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class DesktopSignalsTest : public ::testing::TestWithParam<EndCase> {
protected:
    static void SetUpTestSuite() {
        bus_ = new test::PrivateBus;
        std::string error;
        log_ = new std::string;
        // A failed start is kept in setUpError_, so SetUp() fails with the reason and no test body
        // runs without a bus or daemon.
        if (!bus_->Start(&error)) {
            setUpError_ = error;
            return;
        }
        *log_ = bus_->Folder() + "/notifications.log";
        if (!bus_->StartMock("notification_daemon", "org.freedesktop.Notifications", false, &error, *log_))
            setUpError_ = error;
    }
    static void TearDownTestSuite() {
        delete bus_;
        delete log_;
        bus_ = nullptr;
        log_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(setUpError_.empty()) << setUpError_;
        ASSERT_TRUE(tmp_.isValid());
        savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus_->Address()));
        savedTmpDir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toLocal8Bit());
        ASSERT_TRUE(recorder_.Listen(QString::fromStdString(bus_->Address())));
        // The daemon's log grows over the whole suite, so the test remembers where its own part
        // begins. The length is counted after decoding, in the same units that mid() skips in
        // NewLog().
        logStart_ = LogText().size();
    }
    void TearDown() override {
        // The window goes first, while its device and the private bus address are still there.
        window_.reset();
        if (server_) server_->Stop();
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
        if (savedTmpDir_.isEmpty()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", savedTmpDir_);
    }

    // The notifications this test caused, as the daemon logged them.
    static QString LogText() {
        // A log that does not exist yet reads as empty text, so the first test starts at 0.
        QFile file(QString::fromStdString(*log_));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString NewLog() const { return LogText().mid(logStart_); }

    // A kind-3 device slow enough (link time per report) that the window's
    // progress timer sees the transfer several times.
    void Plug(const std::function<void(EmulatedDevice&)>& edit) {
        const BuildConfig config = test::ConfigWithoutEndpoints();
        EmulatedDevice device(*MakeProfile("kind3", config), config);
        device.SetStrict(true);
        device.Timing().reportUs = 2 * kFullSpeedReportUs;  // a second or more, even for the unplugged case
        // The case's edit comes after the defaults, so it can override them, and before the device
        // is moved into the server.
        if (edit) edit(device);
        server_ = std::make_unique<SimLinkServer>(tmp_.filePath("sim").toStdString(), "desktop", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    CPelmoraDlg& Open() {
        window_ = std::make_unique<CPelmoraDlg>(test::ConfigWithoutEndpoints(),
                                                CPelmoraDlg::Options{tmp_.filePath("sim").toStdString(), false, {}, {}});
        window_->OnInitDialog();
        window_->show();
        return *window_;
    }

    std::string WritePackage() {
        PackageContents contents = BuildSampleContents({}, test::ConfigWithoutEndpoints());
        contents.hasProvinceTable = false;
        contents.provinces.clear();
        std::vector<uint8_t> bytes;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The
        // `pelmora::` is needed: the member of the same name hides the free function.
        EXPECT_TRUE(pelmora::WritePackage(contents, test::ConfigWithoutEndpoints(), bytes));
        const std::string path = tmp_.filePath("update.dpq").toStdString();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static inline test::PrivateBus* bus_ = nullptr;
    static inline std::string* log_ = nullptr;
    static inline std::string setUpError_;

    // Declared first and so destroyed last: the folder outlives the server and window that use
    // paths in it.
    QTemporaryDir tmp_;
    QByteArray savedBus_;
    QByteArray savedTmpDir_;
    LauncherRecorder recorder_;
    qsizetype logStart_ = 0;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<CPelmoraDlg> window_;
};

TEST_P(DesktopSignalsTest, ProgressOnTheLauncherAndTheEndNotified) {
    const EndCase& c = GetParam();
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("sim")));
    Plug(c.device);
    CPelmoraDlg& w = Open();
    // qWaitFor keeps the event loop turning, which the window needs to find and open the device by
    // itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceLink().IsConnected(); }, 30000));
    w.OnDropFiles({QString::fromStdString(WritePackage())});

    QWidget elsewhere;  // the owner's other window
    if (c.windowActive) {
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    } else {
        elsewhere.show();
        // Activating this window takes the activation from `w`. Both belong to one process, so
        // being elsewhere here means that the updating window is inactive, not the application.
        elsewhere.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    }
    // In place before the update starts, since a modal box would otherwise hold up the test with
    // nobody to answer it.
    test::ModalAnswerer answerer;
    w.OnUpdateButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.IsWorkerRunning(); }, 120000));
    // Must hold before back() is called on the list below.
    ASSERT_FALSE(answerer.Seen().empty());
    ASSERT_EQ(answerer.Seen().back().text, Q(c.message));

    // The launcher: from 0 upwards while writing, hidden at the end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder_.updates.empty() && !recorder_.updates.back().visible; }, 30000));
    const std::vector<LauncherUpdate>& u = recorder_.updates;
    // The first update has to be visible and the last is hidden, so one update alone cannot be
    // right.
    ASSERT_GE(u.size(), 2u);
    EXPECT_TRUE(u.front().visible);
    EXPECT_EQ(u.front().progress, 0.0);
    bool between = false;
    for (std::size_t i = 0; i < u.size(); ++i) {
        EXPECT_EQ(u[i].appUri, Q(kLauncherAppUri));
        EXPECT_GE(u[i].progress, 0.0);
        EXPECT_LE(u[i].progress, 1.0);
        // The last update only hides the bar and is exempt from the visible and growth checks.
        // With 0.0, 0.4, 0.9 and then a hidden one, indexes 1 and 2 are compared with their
        // predecessors, and index 1 sets `between`.
        if (i + 1 < u.size()) {
            EXPECT_TRUE(u[i].visible) << "hidden before the end, at " << i;
            if (i > 0) {
                EXPECT_GT(u[i].progress, u[i - 1].progress) << "no progress between two updates, at " << i;
            }
        }
        between = between || (u[i].progress > 0.0 && u[i].progress < 1.0);
    }
    EXPECT_TRUE(between) << "no progress was shown while writing";

    // The notification, only for an owner who is elsewhere.
    if (c.notified) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return NewLog().contains("Notify"); }, 30000));
        // One snapshot, so the three checks and their failure texts speak of the same log.
        const QString log = NewLog();
        EXPECT_TRUE(log.contains(Q(c.message))) << log.toStdString();
        EXPECT_TRUE(log.contains(Q(shown::kCaption))) << log.toStdString();
        // The quotes make the icon match as a whole string argument, not as part of a longer one.
        EXPECT_TRUE(log.contains(QString("\"%1\"").arg(kNotificationIcon))) << log.toStdString();
    } else {
        QTest::qWait(test::kNothingHappensMs);  // a notification sent would be in the log by now
        EXPECT_FALSE(NewLog().contains("Notify")) << NewLog().toStdString();
    }
}

// The unplugged case still lasts 600 reports at twice kFullSpeedReportUs, 1200 of those units,
// which leaves time for progress updates before the failure. Case names become test names, so they
// must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Ends, DesktopSignalsTest,
    ::testing::Values(
        EndCase{"SucceededWhileElsewhere", {}, false, shown::kUpdateSucceeded, true},
        EndCase{"UnpluggedWhileElsewhere",
                [](EmulatedDevice& d) { d.Faults().unplugAfterReports = 600; },
                false, shown::kTransferFailed, true},
        EndCase{"SucceededInFront", {}, true, shown::kUpdateSucceeded, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora

#include "desktop_signals_test.moc"
