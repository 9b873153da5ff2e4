#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app/device_monitor.h"
#include "device/interface_class.h"

namespace pelmora {
namespace {

int ClassOf(const QByteArray& guid) {
    return guid.size() == 16 ? MatchInterfaceClass(reinterpret_cast<const uint8_t*>(guid.constData())) : -1;
}

TEST(DeviceChangeFromUeventTest, MapsKernelEventsToBroadcasts) {
    struct Case {
        const char* action;
        const char* subsystem;
        const char* devType;
        const char* devPath;
        int event;         // 0: no broadcast
        int classPosition;
        bool ourDevice;
    };
    const Case cases[] = {
        {"add", "hidraw", "", "/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:0416:B500.0007/hidraw/hidraw3",
         kDeviceArrival, kClassHid, true},
        {"remove", "hidraw", "", "/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:0416:B500.0007/hidraw/hidraw3",
         kDeviceRemoveComplete, kClassHid, true},
        {"add", "hidraw", "", "/devices/virtual/misc/uhid/0003:046D:C52B.0001/hidraw/hidraw0", kDeviceArrival,
         kClassHid, false},
        {"add", "block", "partition", "/devices/pci0000:00/usb2/2-1/host6/block/sdb/sdb1", kDeviceArrival,
         kClassVolume, false},
        {"add", "block", "disk", "/devices/pci0000:00/usb2/2-1/host6/block/sdb", kDeviceArrival, kClassDisk, false},
        {"add", "usb", "usb_device", "/devices/pci0000:00/usb1/1-2", kDeviceArrival, kClassUsbDevice, false},
        {"remove", "net", "", "/devices/virtual/net/wlan0", kDeviceRemoveComplete, kClassNetwork, false},
        {"change", "block", "disk", "/devices/pci0000:00/usb2/2-1/host6/block/sdb", 0, 0, false},
        {"add", "usb", "usb_interface", "/devices/pci0000:00/usb1/1-2/1-2:1.0", 0, 0, false},
        {"add", "input", "", "/devices/virtual/input/input9", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.subsystem + " " + c.devPath);
        const auto change = DeviceChangeFromUevent(c.action, c.subsystem, c.devType, c.devPath);
        if (c.event == 0) {
            EXPECT_FALSE(change.has_value());
            continue;
        }
        ASSERT_TRUE(change.has_value());
        EXPECT_EQ(change->event, c.event);
        EXPECT_EQ(ClassOf(change->classGuid), c.classPosition);
        EXPECT_EQ(PathMatchesDevice(change->devicePath), c.ourDevice) << change->devicePath;
    }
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
    ASSERT_TRUE(monitor.Start());
    EXPECT_FALSE(monitor.WatchesUdev());

    // A socket already there at the start is no arrival.
    QTest::qWait(100);
    EXPECT_EQ(spy.count(), 0);

    auto socket = std::make_unique<FakeSocket>(dir.filePath(name));
    ASSERT_TRUE(socket->Bound());
    ASSERT_TRUE(spy.wait(5000));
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
    QTest::qWait(100);
    EXPECT_EQ(spy.count(), 1);
}

TEST(DeviceMonitorTest, StartsWithoutAUdevDaemon) {
    // These machines have no udev daemon: the monitor falls back to the kernel's
    // events or watches nothing, and never blocks the start.
    DeviceMonitor monitor(QString{});
    monitor.Start();
    SUCCEED();
}

}  // namespace
}  // namespace pelmora
