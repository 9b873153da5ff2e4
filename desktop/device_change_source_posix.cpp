// The system's device changes on Linux: a libudev monitor read by a thread of
// its own, which polls the monitor's socket and a wake-up pipe.
#include "desktop/device_change_source.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace pelmora {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An empty string is refused, so a name with nothing between its separators does not count as a
// device id.
bool IsHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Four hex digits as on Windows paths (sysfs names use four or eight).
std::string FourDigits(const std::string& hex) {
    // "00000416" keeps its last four digits, "0416", and "5ac" is padded to "05ac". The padding
    // count cannot wrap below zero, since longer input takes the other branch.
    return Lower(hex.size() > 4 ? hex.substr(hex.size() - 4) : std::string(4 - hex.size(), '0') + hex);
}

// "0003:0416:B500.0001" -> vid "0416", pid "b500".
bool ParseHidDeviceName(const std::string& name, std::string* vid, std::string* pid) {
    // In "0003:0416:B500.0001" the separators are found at 4, 9 and 14. A search that fails hands
    // npos on to the next one, so the single test of dot covers all three.
    const std::size_t c1 = name.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : name.find(':', c1 + 1);
    const std::size_t dot = c2 == std::string::npos ? c2 : name.find('.', c2 + 1);
    if (dot == std::string::npos) return false;
    const std::string bus = name.substr(0, c1);
    const std::string v = name.substr(c1 + 1, c2 - c1 - 1);
    const std::string p = name.substr(c2 + 1, dot - c2 - 1);
    // The outputs are written only after all three parts pass, so a failed call leaves the
    // caller's strings as they were. The part after the dot is not checked.
    if (!IsHex(bus) || !IsHex(v) || !IsHex(p)) return false;
    *vid = FourDigits(v);
    *pid = FourDigits(p);
    return true;
}

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class UdevSource final : public DeviceChangeSource {
public:
    explicit UdevSource(DeviceChangeHandler handler) : handler_(std::move(handler)) {}

    // The thread must have ended before anything is released, because it polls both descriptors
    // and reads the monitor. After a failed Start there is no thread, and only what was already
    // made is released. The handler must not destroy the source, as the thread would then join
    // itself.
    ~UdevSource() override {
        if (thread_.joinable()) {
            const char byte = 1;
            // One byte makes the pipe readable, which ends an otherwise endless poll in Run.
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
            thread_.join();
        }
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
        for (int fd : {wakeRead_, wakeWrite_})
            if (fd >= 0) ::close(fd);
    }

    // Meant to be called once per object. A step that fails returns at once and leaves what was
    // made so far to the destructor.
    bool Start(std::string* why) {
        udev_ = udev_new();
        if (!udev_) {
            if (why) *why = "libudev is not available";
            return false;
        }
        // Without a udev daemon nobody re-broadcasts events; listen to the kernel's.
        const bool daemon = ::access("/run/udev/control", F_OK) == 0;
        // "udev" delivers events after the daemon has processed its rules, "kernel" delivers them
        // raw.
        monitor_ = udev_monitor_new_from_netlink(udev_, daemon ? "udev" : "kernel");
        if (!monitor_) {
            if (why) *why = "cannot open the device event monitor";
            return false;
        }
        // The filters are added before receiving is enabled, so that they are in force from the
        // first event. A null devtype lets all types of the subsystem through, so block brings
        // both disks and partitions.
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "net", nullptr);
        if (udev_monitor_enable_receiving(monitor_) < 0) {
            if (why) *why = "cannot receive device events";
            return false;
        }
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (why) *why = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        // From here on only the thread uses the monitor, until it has ended.
        thread_ = std::thread([this] { Run(); });
        return true;
    }

private:
    // The thread's body, and the place where the handler is called. A slow handler therefore
    // delays later events and also the destructor, which waits for this function to return.
    void Run() {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {udev_monitor_get_fd(monitor_), POLLIN, 0}};
        for (;;) {
            // There is no timeout, so the thread sleeps until a device event or the wake-up byte
            // arrives. A signal merely restarts the wait.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            if (fds[1].revents & (POLLERR | POLLNVAL)) return;
            // The monitor's socket does not block: drain what is there.
            while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
                // libudev returns null for a property the device lacks, and a std::string must not
                // be built from null.
                auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
                const std::optional<DeviceChange> change =
                    DeviceChangeFromUevent(text(udev_device_get_action(dev)), text(udev_device_get_subsystem(dev)),
                                           text(udev_device_get_devtype(dev)), text(udev_device_get_devpath(dev)));
                // The strings libudev returned belong to dev, so they are copied into the change
                // before this reference is dropped.
                udev_device_unref(dev);
                if (change) handler_(*change);
            }
        }
    }

    DeviceChangeHandler handler_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
};

}  // namespace

// Touches no udev objects, only text, so it can be called without a device. Actions other than add
// and remove, such as "change", give nothing.
std::optional<DeviceChange> DeviceChangeFromUevent(const std::string& action, const std::string& subsystem,
                                                   const std::string& devType, const std::string& devPath) {
    DeviceChange change;
    if (action == "add") change.event = kDeviceArrival;
    else if (action == "remove") change.event = kDeviceRemoveComplete;
    else return std::nullopt;

    const std::string name = LastComponent(devPath);
    if (subsystem == "hidraw") {
        // The parent HID device's name carries bus, vendor and product.
        std::string vid, pid;
        // Walks the path from its last component upwards: for
        // ".../0003:0416:B500.0001/hidraw/hidraw0" it tries "hidraw0", then "hidraw", then the HID
        // name, giving "hid#vid_0416&pid_b500#hidraw0". The direction matters, because a PCI
        // address higher up, such as "0000:00:14.0", would parse as well.
        std::size_t end = devPath.size();
        while (end > 0) {
            // Starting at end - 1 steps over the slash found in the last round. The loop condition
            // keeps end above zero, so the subtraction cannot wrap.
            const std::size_t start = devPath.rfind('/', end - 1);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            if (ParseHidDeviceName(devPath.substr(from, end - from), &vid, &pid)) break;
            vid.clear();
            if (start == std::string::npos) break;
            end = start;
        }
        change.classGuid = InterfaceClassGuid(kClassHid);
        // Without a HID name among the components, the path carries just the last one, as in
        // "hid#hidraw0".
        change.devicePath = vid.empty() ? "hid#" + name : "hid#vid_" + vid + "&pid_" + pid + "#" + name;
    } else if (subsystem == "block" && devType == "partition") {
        change.classGuid = InterfaceClassGuid(kClassVolume);
        change.devicePath = "storage#volume#" + name;
    } else if (subsystem == "block" && devType == "disk") {
        change.classGuid = InterfaceClassGuid(kClassDisk);
        change.devicePath = "disk#" + name;
    } else if (subsystem == "usb" && devType == "usb_device") {
        change.classGuid = InterfaceClassGuid(kClassUsbDevice);
        change.devicePath = "usb#" + name;
    } else if (subsystem == "net") {
        change.classGuid = InterfaceClassGuid(kClassNetwork);
        change.devicePath = "net#" + name;
    } else {
        // Also reached by a known subsystem with an unexpected devtype, such as a usb interface.
        return std::nullopt;
    }
    return change;
}

std::unique_ptr<DeviceChangeSource> WatchSystemDevices(DeviceChangeHandler handler, std::string* why) {
    auto source = std::make_unique<UdevSource>(std::move(handler));
    // On failure the half-started source is destroyed here, and its destructor releases what Start
    // had opened.
    if (!source->Start(why)) return nullptr;
    return source;
}

}  // namespace pelmora
