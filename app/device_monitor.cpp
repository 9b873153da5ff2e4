#include "app/device_monitor.h"

#include <libudev.h>

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "device/interface_class.h"

namespace pelmora {
namespace {

QByteArray GuidBytes(InterfaceClassPosition position) {
    const ClassGuid guid = InterfaceClassGuid(position);
    return QByteArray(reinterpret_cast<const char*>(guid.data()), static_cast<int>(guid.size()));
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// "0003:0416:B500.0001" -> vid "0416", pid "b500".
bool ParseHidDeviceName(const std::string& name, std::string* vid, std::string* pid) {
    const std::size_t c1 = name.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : name.find(':', c1 + 1);
    const std::size_t dot = c2 == std::string::npos ? c2 : name.find('.', c2 + 1);
    if (dot == std::string::npos) return false;
    const std::string bus = name.substr(0, c1);
    const std::string v = name.substr(c1 + 1, c2 - c1 - 1);
    const std::string p = name.substr(c2 + 1, dot - c2 - 1);
    if (!IsHex(bus) || !IsHex(v) || !IsHex(p)) return false;
    // Four hex digits as on Windows paths (sysfs names use four or eight).
    *vid = Lower(v.size() > 4 ? v.substr(v.size() - 4) : std::string(4 - v.size(), '0') + v);
    *pid = Lower(p.size() > 4 ? p.substr(p.size() - 4) : std::string(4 - p.size(), '0') + p);
    return true;
}

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
        std::size_t end = devPath.size();
        while (end > 0) {
            const std::size_t start = devPath.rfind('/', end - 1);
            const std::string part =
                devPath.substr(start == std::string::npos ? 0 : start + 1,
                               end - (start == std::string::npos ? 0 : start + 1));
            if (ParseHidDeviceName(part, &vid, &pid)) break;
            vid.clear();
            if (start == std::string::npos) break;
            end = start;
        }
        change.classGuid = GuidBytes(kClassHid);
        change.devicePath = vid.empty() ? "hid#" + name : "hid#vid_" + vid + "&pid_" + pid + "#" + name;
    } else if (subsystem == "block" && devType == "partition") {
        change.classGuid = GuidBytes(kClassVolume);
        change.devicePath = "storage#volume#" + name;
    } else if (subsystem == "block" && devType == "disk") {
        change.classGuid = GuidBytes(kClassDisk);
        change.devicePath = "disk#" + name;
    } else if (subsystem == "usb" && devType == "usb_device") {
        change.classGuid = GuidBytes(kClassUsbDevice);
        change.devicePath = "usb#" + name;
    } else if (subsystem == "net") {
        change.classGuid = GuidBytes(kClassNetwork);
        change.devicePath = "net#" + name;
    } else {
        return std::nullopt;
    }
    return change;
}

DeviceMonitor::DeviceMonitor(QString simDir, QObject* parent) : QObject(parent), simDir_(std::move(simDir)) {}

DeviceMonitor::~DeviceMonitor() {
    notifier_.reset();
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool DeviceMonitor::Start() { return simDir_.isEmpty() ? StartUdev() : StartSimWatch(); }

bool DeviceMonitor::StartUdev() {
    udev_ = udev_new();
    if (!udev_) return false;
    // Without a udev daemon nobody re-broadcasts events; listen to the kernel's.
    const bool daemon = ::access("/run/udev/control", F_OK) == 0;
    monitor_ = udev_monitor_new_from_netlink(udev_, daemon ? "udev" : "kernel");
    if (!monitor_) return false;
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "net", nullptr);
    if (udev_monitor_enable_receiving(monitor_) < 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &DeviceMonitor::OnUdevReadable);
    return true;
}

void DeviceMonitor::OnUdevReadable() {
    // The monitor's socket is non-blocking: drain what is there.
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
        auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
        const std::optional<DeviceChange> change =
            DeviceChangeFromUevent(text(udev_device_get_action(dev)), text(udev_device_get_subsystem(dev)),
                                   text(udev_device_get_devtype(dev)), text(udev_device_get_devpath(dev)));
        udev_device_unref(dev);
        if (change)
            emit DeviceChanged(change->event, change->classGuid, QString::fromStdString(change->devicePath));
    }
}

QSet<QString> DeviceMonitor::SimSockets() const {
    QSet<QString> names;
    const QFileInfoList entries = QDir(simDir_).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries)
        if (entry.fileName().startsWith(QLatin1String("hid#"))) names.insert(entry.fileName());
    return names;
}

bool DeviceMonitor::StartSimWatch() {
    simSockets_ = SimSockets();
    watcher_ = std::make_unique<QFileSystemWatcher>();
    if (watcher_->addPath(simDir_)) {
        connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, &DeviceMonitor::RescanSimFolder);
        return true;
    }
    // The folder does not exist (yet), or inotify is not available: look twice a second.
    pollTimer_ = std::make_unique<QTimer>();
    connect(pollTimer_.get(), &QTimer::timeout, this, &DeviceMonitor::RescanSimFolder);
    pollTimer_->start(500);
    return true;
}

void DeviceMonitor::RescanSimFolder() {
    const QSet<QString> before = simSockets_;
    const QSet<QString> now = SimSockets();
    simSockets_ = now;
    // A watched folder that is recreated must be watched again.
    if (watcher_ && !watcher_->directories().contains(simDir_)) watcher_->addPath(simDir_);

    const QByteArray hid = GuidBytes(kClassHid);
    QStringList gone(before.begin(), before.end());
    QStringList added(now.begin(), now.end());
    gone.sort();
    added.sort();
    for (const QString& name : gone)
        if (!now.contains(name)) emit DeviceChanged(kDeviceRemoveComplete, hid, name);
    for (const QString& name : added)
        if (!before.contains(name)) emit DeviceChanged(kDeviceArrival, hid, name);
}

}  // namespace pelmora
