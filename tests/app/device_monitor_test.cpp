#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/device_monitor.h"
#include "device/interface_class.h"

namespace pelmora {
namespace {

int ClassOf(const QByteArray& guid) {
    return guid.size() == 16 ? MatchInterfaceClass(reinterpret_cast<const uint8_t*>(guid.constData())) : -1;
}

// A bound SOCK_SEQPACKET socket stands in for an emulated device.
class FakeSocket {
public:
    explicit FakeSocket(const QString& path) : path_(path.toStdString()) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~FakeSocket() { Remove(); }
    void Remove() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(DeviceMonitorTest, SimFolderSocketsAreArrivalsAndRemovals) {
    QTemporaryDir dir;
    const QString name = "hid#vid_0416&pid_b500#dev1";
    FakeSocket present(dir.filePath("hid#vid_0416&pid_b500#present"));
    ASSERT_TRUE(present.Bound());

    DeviceMonitor monitor(dir.path());
    QSignalSpy spy(&monitor, &DeviceMonitor::DeviceChanged);
    // The events come from the source's thread and are handed to this one.
    std::vector<QThread*> threads;
    QObject::connect(&monitor, &DeviceMonitor::DeviceChanged, &monitor,
                     [&threads] { threads.push_back(QThread::currentThread()); }, Qt::DirectConnection);
    ASSERT_TRUE(monitor.Start());
    EXPECT_FALSE(monitor.WatchesSystemDevices());

    // A socket already there at the start is no arrival: the first event is
    // the arrival of the socket made afterwards.
    auto socket = std::make_unique<FakeSocket>(dir.filePath(name));
    ASSERT_TRUE(socket->Bound());
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 1; }, 5000));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toInt(), kDeviceArrival);
    EXPECT_EQ(ClassOf(spy[0][1].toByteArray()), kClassHid);
    EXPECT_EQ(spy[0][2].toString(), name);

    // Other files in the folder are not devices.
    QFile other(dir.filePath("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    spy.clear();
    socket->Remove();
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 1; }, 5000));
    EXPECT_EQ(spy[0][0].toInt(), kDeviceRemoveComplete);
    EXPECT_EQ(spy[0][2].toString(), name);
    // The other file made no event: the next one is a later socket's arrival.
    const QString later = "hid#vid_0416&pid_b500#later";
    FakeSocket marker(dir.filePath(later));
    ASSERT_TRUE(marker.Bound());
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 2; }, 5000));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][2].toString(), later);
    ASSERT_EQ(threads.size(), 3u);
    for (QThread* thread : threads) EXPECT_EQ(thread, QThread::currentThread());
}

// Events already handed on when the monitor goes are dropped with it, and none
// comes later.
TEST(DeviceMonitorTest, NothingArrivesAfterTheMonitorIsGone) {
    QTemporaryDir dir;
    int delivered = 0;
    {
        DeviceMonitor monitor(dir.path());
        QObject::connect(&monitor, &DeviceMonitor::DeviceChanged, [&delivered] { ++delivered; });
        ASSERT_TRUE(monitor.Start());
        FakeSocket socket(dir.filePath("hid#vid_0416&pid_b500#gone"));
        ASSERT_TRUE(socket.Bound());
        // Long enough for the source to see it, without letting the event loop run.
        QThread::msleep(3 * kSimFolderPollMs);
    }
    QTest::qWait(3 * kSimFolderPollMs);
    EXPECT_EQ(delivered, 0);
}

// Whether this process may listen to the kernel's device events.
bool KernelEventsCanBeHeard() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's broadcast group
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

TEST(DeviceMonitorTest, StartsWithoutAUdevDaemon) {
    // These machines have no udev daemon: the monitor listens to the kernel's
    // events where it may, and otherwise says that it watches nothing.
    const bool expected = KernelEventsCanBeHeard();
    DeviceMonitor monitor(QString{});
    EXPECT_EQ(monitor.Start(), expected);
    EXPECT_EQ(monitor.WatchesSystemDevices(), expected);
    EXPECT_EQ(monitor.Start(), expected) << "a second start changes nothing";
}

}  // namespace
}  // namespace pelmora
