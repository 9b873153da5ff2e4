// DeviceChangeSource: tells its owner when a device or a volume arrives or goes
// away, as a device-change broadcast names it: an event code, the interface
// class GUID and a device path (which carries "vid_xxxx&pid_xxxx" for HID
// interfaces, so PathMatchesDevice applies).
//
// The system's devices: on Linux a libudev monitor (hidraw -> HID, block
// partition -> volume, block disk -> disk, usb_device -> USB device, net ->
// network), on the kernel's events where no udev daemon runs; on Windows a
// message-only window registered with RegisterDeviceNotification for the five
// interface classes. Emulated devices: a sim folder watched for devices that
// appear (a HID arrival) and go (its removal), on every system.
//
// Threads: a source calls its handler on a thread of its own, one event at a
// time, in the order the events happened. The handler should only hand the
// event on (to the window's thread); it must not destroy its source.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/interface_class.h"

namespace pelmora {

// Event codes of a device-change broadcast.
enum DeviceEvent : int {
    kDeviceArrival = 0x8000,
    kDeviceRemoveComplete = 0x8004,
};

// One broadcast: event, interface class GUID (its 16-byte memory form) and device path.
struct DeviceChange {
    int event = 0;
    ClassGuid classGuid{};
    std::string devicePath;
};

using DeviceChangeHandler = std::function<void(const DeviceChange&)>;

class DeviceChangeSource {
public:
    // Stops watching: when it returns no handler runs, and none runs later.
    virtual ~DeviceChangeSource() = default;
};

// The system's devices. Null, with `why` (may be null), when nothing can be
// watched; the program then goes on without device events.
std::unique_ptr<DeviceChangeSource> WatchSystemDevices(DeviceChangeHandler handler, std::string* why);

// How often a sim folder is looked at when nothing in it seems to change.
inline constexpr int kSimFolderPollMs = 200;

// The emulated devices of `simDir` (as EnumerateHidInterfaces finds them): the
// devices there at the start are no arrivals; later, each look reports the
// devices gone, then the devices new, each in name order. The folder is looked
// at when its entries change and every pollMs besides. A folder that does not
// exist yet has no devices.
std::unique_ptr<DeviceChangeSource> WatchSimFolder(const std::string& simDir, DeviceChangeHandler handler,
                                                   int pollMs = kSimFolderPollMs);

// Linux: what one udev event means, or nothing when it is none of the watched
// kinds. HID paths carry the vendor and product read from the parent HID
// device's name ("0003:0416:B500.0001"). (POSIX builds only.)
std::optional<DeviceChange> DeviceChangeFromUevent(const std::string& action, const std::string& subsystem,
                                                   const std::string& devType, const std::string& devPath);

// Windows: the class of the message-only window that receives the notifications.
inline constexpr char kDeviceChangeWindowClass[] = "PelmoraDeviceChange";

}  // namespace pelmora
