#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/single_instance.h"
#include "tests/nothing_happens.h"
#include "tests/signal_process.h"

namespace pelmora {
namespace {

// Runs the real pelmora binary with a private runtime folder, no device and no
// window system.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(runtime_.path()).mkpath("sim");
    }

    // A failed start is recorded but does not stop the test, and the process is returned either
    // way. QProcess kills a child that still runs when it is destroyed, so a test that leaves
    // early on a failed ASSERT leaves no copy behind.
    std::unique_ptr<QProcess> Start(const QStringList& arguments = {}, const QString& workingFolder = {}) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PELMORA_SIM_DIR", runtime_.filePath("sim"));
        env.insert("TMPDIR", runtime_.path());
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!workingFolder.isEmpty()) process->setWorkingDirectory(workingFolder);
        process->start(PELMORA_APP_BINARY, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Polls with qWaitFor because it runs the event loop: the SingleInstance objects of this
    // process can then receive the child's request while the child is still running. A blocking
    // waitForFinished would hold them up.
    static bool WaitForExit(QProcess& process, int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // The first copy is up once it serves its window class.
    bool WaitForWindow() {
        const QString socket = runtime_.filePath(kWindowClassName);
        return QTest::qWaitFor([&] { return QFile::exists(socket); }, 20000);
    }

    // The copy serves its window: a connection to its class's socket is taken
    // (a dead copy leaves the socket file, which refuses connections). The
    // connection says nothing, which the copy takes as a raise.
    bool WaitForServedWindow() {
        const QString socket = runtime_.filePath(kWindowClassName);
        return QTest::qWaitFor(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(socket);
                return probe.waitForConnected(200);
            },
            20000);
    }

    // The lock file names `process` as its holder.
    bool WaitForLockHeldBy(const QProcess& process) {
        const QByteArray pid = QByteArray::number(process.processId()) + "\n";
        return QTest::qWaitFor(
            [&] {
                QFile lock(runtime_.filePath(kInstanceLockName));
                return lock.open(QIODevice::ReadOnly) && lock.readAll() == pid;
            },
            20000);
    }

    // Ends a copy that must still be running with SIGTERM, as a session's end
    // does. A copy that already ended is this test's failure, never a signal to
    // process id 0 (the whole process group, the test runner included).
    static void Terminate(QProcess& process) {
        ASSERT_EQ(process.state(), QProcess::Running)
            << "the copy ended before it was told to (exit code " << process.exitCode() << ")";
        ASSERT_TRUE(test::SignalProcess(static_cast<pid_t>(process.processId()), SIGTERM));
        ASSERT_TRUE(WaitForExit(process)) << "the copy did not end on SIGTERM";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }

    // gtest builds a new fixture for each test, so no lock or socket carries over from one test to
    // the next.
    QTemporaryDir runtime_;
};

TEST_F(SingleInstanceTest, SecondStartEndsAndTheLockIsFreeAfterTheFirstExits) {
    auto first = Start();
    ASSERT_TRUE(WaitForWindow());

    auto second = Start();
    ASSERT_TRUE(WaitForExit(*second));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(first->state(), QProcess::Running);

    Terminate(*first);
    EXPECT_FALSE(QFile::exists(runtime_.filePath(kInstanceLockName)));

    auto third = Start();
    ASSERT_TRUE(WaitForLockHeldBy(*third));
    ASSERT_TRUE(WaitForServedWindow());
    EXPECT_EQ(third->state(), QProcess::Running);
    Terminate(*third);
}

TEST_F(SingleInstanceTest, LockOfADeadCopyIsTakenOver) {
    auto crashed = Start();
    ASSERT_TRUE(WaitForWindow());
    crashed->kill();
    ASSERT_TRUE(WaitForExit(*crashed));
    ASSERT_TRUE(QFile::exists(runtime_.filePath(kInstanceLockName)));

    auto next = Start();
    ASSERT_TRUE(WaitForLockHeldBy(*next)) << "the lock of the dead copy was not taken over";
    ASSERT_TRUE(WaitForServedWindow());
    EXPECT_EQ(next->state(), QProcess::Running);
    Terminate(*next);
}

// The test process holds the lock and plays the running windows.
TEST_F(SingleInstanceTest, LaterStartRaisesTheFirstClassThatAnswers) {
    struct Case {
        const char* name;
        QStringList serving;
        QString raised;  // empty: none answers, the start ends silently
    };
    const Case cases[] = {
        {"own window", {"PELMORA_CLASS"}, "PELMORA_CLASS"},
        {"only the program updater", {"VESTRIL_CLASS"}, "VESTRIL_CLASS"},
        {"only the data updater", {"OMBRANE_CLASS"}, "OMBRANE_CLASS"},
        {"own window before a sibling", {"OMBRANE_CLASS", "PELMORA_CLASS"}, "PELMORA_CLASS"},
        {"program updater before data updater", {"OMBRANE_CLASS", "VESTRIL_CLASS"}, "VESTRIL_CLASS"},
        {"nobody", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SingleInstance holder(runtime_.path());
        ASSERT_TRUE(holder.TryLock());
        std::vector<std::unique_ptr<SingleInstance>> windows;
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (const QString& className : c.serving) {
            windows.push_back(std::make_unique<SingleInstance>(runtime_.path()));
            ASSERT_TRUE(windows.back()->Listen(className));
            spies.push_back(std::make_unique<QSignalSpy>(windows.back().get(), &SingleInstance::RaiseRequested));
        }

        auto later = Start();
        ASSERT_TRUE(WaitForExit(*later));
        EXPECT_EQ(later->exitCode(), 0);
        // A request of this test's own, after the later start ended: each window
        // takes its connections in order, so once this one arrived, whatever the
        // later start sent has arrived before it.
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const int before = static_cast<int>(spies[i]->count());
            QLocalSocket marker;
            marker.connectToServer(windows[i]->SocketPath(c.serving[static_cast<int>(i)]));
            ASSERT_TRUE(marker.waitForConnected(5000));
            marker.write("raise\n");
            marker.waitForBytesWritten(5000);
            marker.disconnectFromServer();
            ASSERT_TRUE(QTest::qWaitFor([&] { return spies[i]->count() > before; }, 5000));
        }
        for (std::size_t i = 0; i < windows.size(); ++i)
            EXPECT_EQ(spies[i]->count(), (c.serving[static_cast<int>(i)] == c.raised ? 1 : 0) + 1)
                << c.serving[static_cast<int>(i)].toStdString();
        // No window of its own was opened: the lock is still this test's, and
        // nobody serves the program's class unless the case does.
        EXPECT_TRUE(holder.HoldsLock());
        if (!c.serving.contains(kWindowClassName)) {
            QLocalSocket own;
            own.connectToServer(holder.SocketPath(kWindowClassName));
            EXPECT_FALSE(own.waitForConnected(1000)) << "the later start serves a window of its own";
        }
    }
}

// A later start with a package (as the file manager starts it for a .dpq) hands
// the package's absolute path to the running window.
TEST_F(SingleInstanceTest, LaterStartWithAPackageHandsItsPathOver) {
    SingleInstance holder(runtime_.path());
    ASSERT_TRUE(holder.TryLock());
    SingleInstance window(runtime_.path());
    ASSERT_TRUE(window.Listen());
    QSignalSpy raised(&window, &SingleInstance::RaiseRequested);
    QSignalSpy opened(&window, &SingleInstance::OpenRequested);

    QDir(runtime_.path()).mkpath(QString::fromUtf8("下载"));
    // The argument is relative and contains a space. The child has to resolve it against its own
    // working folder, which the running copy does not share.
    auto later = Start({QString::fromUtf8("数据 包.dpq")}, runtime_.filePath(QString::fromUtf8("下载")));
    ASSERT_TRUE(WaitForExit(*later));
    EXPECT_EQ(later->exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return raised.count() == 1; }, 5000));
    // Checked without another wait, so OpenRequested has to be out by the time the raise is seen.
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString(), runtime_.filePath(QString::fromUtf8("下载/数据 包.dpq")));
}

// The sibling listens but does not hold the lock: the lock alone decides whether a start goes on.
TEST_F(SingleInstanceTest, SiblingWithoutTheLockDoesNotStopTheStart) {
    SingleInstance sibling(runtime_.path());
    ASSERT_TRUE(sibling.Listen("VESTRIL_CLASS"));
    QSignalSpy spy(&sibling, &SingleInstance::RaiseRequested);

    auto process = Start();
    ASSERT_TRUE(WaitForWindow());
    EXPECT_EQ(process->state(), QProcess::Running);
    EXPECT_EQ(spy.count(), 0);
    Terminate(*process);
}

TEST(SingleInstanceUnitTest, RaiseRequestReachesTheRunningCopy) {
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    ASSERT_TRUE(first.TryLock());
    ASSERT_TRUE(first.Listen());
    QSignalSpy spy(&first, &SingleInstance::RaiseRequested);

    SingleInstance second(runtime.path());
    EXPECT_FALSE(second.TryLock());
    EXPECT_EQ(second.RaiseRunningWindow(), QString("PELMORA_CLASS"));
    // QSignalSpy::wait counts only signals sent during the wait, so the request must still be
    // pending when RaiseRunningWindow returns.
    ASSERT_TRUE(spy.wait(5000));

    first.Unlock();
    EXPECT_TRUE(second.TryLock());
}

TEST(SingleInstanceUnitTest, RequestsAreAnsweredOnceEach) {
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    ASSERT_TRUE(first.Listen());
    QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
    QSignalSpy opened(&first, &SingleInstance::OpenRequested);
    SingleInstance later(runtime.path());

    struct Case {
        const char* name;
        QByteArray request;  // sent as is; null: through RaiseRunningWindow with `path`
        QString path;
        QString opened;      // empty: nothing to open
    };
    const QString chinese = QString::fromUtf8("/数据/更新 包.dpq");
    const Case cases[] = {
        {"raise only", {}, {}, {}},
        {"open a package", {}, chinese, chinese},
        {"peer that says nothing", QByteArray(""), {}, {}},
        {"line without its end", QByteArray("open /a.dpq"), {}, "/a.dpq"},
        {"unknown request", QByteArray("close\n"), {}, {}},
        {"open without a path", QByteArray("open \n"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised.clear();
        opened.clear();
        if (c.request.isNull()) {
            EXPECT_EQ(later.RaiseRunningWindow({"PELMORA_CLASS"}, 1000, c.path), QString("PELMORA_CLASS"));
        } else {
            QLocalSocket socket;
            socket.connectToServer(first.SocketPath("PELMORA_CLASS"));
            ASSERT_TRUE(socket.waitForConnected(1000));
            socket.write(c.request);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return raised.count() == 1; }, 5000));
        QTest::qWait(test::kNothingHappensMs);
        EXPECT_EQ(raised.count(), 1);
        ASSERT_EQ(opened.count(), c.opened.isEmpty() ? 0 : 1);
        if (!c.opened.isEmpty()) {
            EXPECT_EQ(opened.at(0).at(0).toString(), c.opened);
        }
    }
}

}  // namespace
}  // namespace pelmora
