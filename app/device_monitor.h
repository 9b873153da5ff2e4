// DeviceMonitor: tells the main window when a device or a volume arrives or goes
// away, as a device-change broadcast names it: an event code, the interface class
// GUID and a device path. Real devices are watched with a libudev monitor on a
// QSocketNotifier; emulated devices by watching the sockets in the sim folder (a
// socket appearing is a HID arrival, one disappearing its removal). The program
// works without either: nothing is reported then.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <string>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;
struct udev;
struct udev_monitor;

namespace pelmora {

// Event codes of a device-change broadcast.
enum DeviceEvent : int {
    kDeviceArrival = 0x8000,
    kDeviceRemoveComplete = 0x8004,
};

// One broadcast: event, interface class GUID (16 bytes) and device path.
struct DeviceChange {
    int event = 0;
    QByteArray classGuid;
    std::string devicePath;
};

// What one kernel/udev event means to the window, or nothing when it is none of
// the watched kinds (hidraw -> HID, block partition -> volume, block disk -> disk,
// usb_device -> USB device, net -> network). HID paths carry the vendor and
// product read from the parent HID device's name ("0003:0416:B500.0001").
std::optional<DeviceChange> DeviceChangeFromUevent(const std::string& action, const std::string& subsystem,
                                                   const std::string& devType, const std::string& devPath);

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    // simDir empty: real devices through libudev; else only the sim folder.
    explicit DeviceMonitor(QString simDir, QObject* parent = nullptr);
    ~DeviceMonitor() override;

    // Starts watching. False when nothing could be watched.
    bool Start();
    bool WatchesUdev() const { return monitor_ != nullptr; }

signals:
    void DeviceChanged(int event, QByteArray classGuid, QString devicePath);

private:
    bool StartUdev();
    bool StartSimWatch();
    void OnUdevReadable();
    void RescanSimFolder();
    QSet<QString> SimSockets() const;

    QString simDir_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    std::unique_ptr<QTimer> pollTimer_;
    QSet<QString> simSockets_;
};

}  // namespace pelmora
