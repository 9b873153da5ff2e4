/*
 * Checks the Linux device source in two halves. The table test feeds DeviceChangeFromUevent the
 * fields of kernel events and compares the broadcast it yields, which needs no device and no
 * privilege. The other test has the kernel emit a real event and follows it through
 * WatchSystemDevices to the handler; it is skipped where the process may not ask for one or a udev
 * daemon is running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "desktop/device_change_source.h"
#include "tests/desktop/change_recorder.h"

namespace pelmora {
namespace {

TEST(DeviceChangeFromUeventTest, MapsKernelEventsToBroadcasts) {
    struct Case {
        const char* action;
        const char* subsystem;
        const char* devType;
        const char* devPath;
        int event;         // 0: no broadcast
        // Neither this nor ourDevice is compared when event is 0.
        int classPosition;
        bool ourDevice;
    };
    // The ids are taken from the HID name in the path: 0003:0416:B500.0007 has vendor 0416 and
    // product B500 and is ours, 046D:C52B is not. Within the block subsystem the device type
    // decides between volume and disk, and within usb only usb_device gives a broadcast.
    const Case cases[] = {
        {"add", "hidraw", "", "/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:0416:B500.0007/hidraw/hidraw3",
         kDeviceArrival, kClassHid, true},
        {"remove", "hidraw", "", "/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:0416:B500.0007/hidraw/hidraw3",
         kDeviceRemoveComplete, kClassHid, true},
        {"add", "hidraw", "", "/devices/virtual/misc/uhid/0003:046D:C52B.0001/hidraw/hidraw0", kDeviceArrival,
         kClassHid, false},
        // Eight-digit ids as some sysfs names spell them.
        {"add", "hidraw", "", "/devices/virtual/misc/uhid/0003:00000416:0000B500.0002/hidraw/hidraw1", kDeviceArrival,
         kClassHid, true},
        // No HID device name above the node: a HID arrival of no device of ours.
        {"add", "hidraw", "", "/devices/virtual/hidraw/hidraw9", kDeviceArrival, kClassHid, false},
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
        // Rows without a broadcast stop here, as the checks below read the optional's value.
        if (c.event == 0) {
            EXPECT_FALSE(change.has_value());
            continue;
        }
        ASSERT_TRUE(change.has_value());
        EXPECT_EQ(change->event, c.event);
        EXPECT_EQ(MatchInterfaceClass(change->classGuid.data()), c.classPosition);
        EXPECT_EQ(PathMatchesDevice(change->devicePath), c.ourDevice) << change->devicePath;
    }
}

// A real kernel event: the loopback interface announced again, as
// `udevadm trigger --action=add` would. Only root may ask the kernel for it,
// and only where no udev daemon acts on it.
TEST(SystemDeviceSourceTest, AKernelEventReachesTheHandlerOnTheSourcesThread) {
    const char* uevent = "/sys/class/net/lo/uevent";
    // Being root is not enough where /sys is mounted read-only, as in many containers, so write
    // access is tested as well.
    if (::geteuid() != 0 || ::access(uevent, W_OK) != 0) GTEST_SKIP() << "the kernel's events need root";
    if (::access("/run/udev/control", F_OK) == 0) GTEST_SKIP() << "a udev daemon would act on the event";

    test::ChangeRecorder recorder;
    std::string why;
    auto source = WatchSystemDevices(recorder.Handler(), &why);
    ASSERT_NE(source, nullptr) << why;
    {
        // The block closes the stream and so flushes the word to the kernel. Without it the text
        // could stay in the buffer while WaitFor runs.
        std::ofstream out(uevent);
        out << "add";
    }
    ASSERT_TRUE(recorder.WaitFor(
        [](const DeviceChange& c) {
            // Other devices may send events meanwhile, so the loopback's own event is picked out
            // by kind, path and class instead of by count.
            return c.event == kDeviceArrival && c.devicePath == "net#lo" &&
                   MatchInterfaceClass(c.classGuid.data()) == kClassNetwork;
        },
        5000));
    for (std::thread::id thread : recorder.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    // Nothing after the source is gone.
    source.reset();
    // Counted after the reset, so that earlier events of other devices don't disturb the
    // comparison.
    const std::size_t seen = recorder.Changes().size();
    std::ofstream(uevent) << "add";
    // There is nothing to wait on when no event is expected, so a stray one gets 200 ms to turn
    // up.
    usleep(200000);
    EXPECT_EQ(recorder.Changes().size(), seen);
}

}  // namespace
}  // namespace pelmora
