// DeviceMonitor: the window's side of the device-change sources
// (desktop/device_change_source.h). It tells the main window when a device or a
// volume arrives or goes away, as a device-change broadcast names it: an event
// code, the interface class GUID and a device path. Real devices come from the
// system's source, emulated ones from the sim folder's; their events arrive on
// the source's thread and reach the window's thread as DeviceChanged. The
// program works without either: nothing is reported then.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

#include "desktop/device_change_source.h"

namespace pelmora {

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    // simDir empty: the system's devices; else only the sim folder's.
    explicit DeviceMonitor(QString simDir, QObject* parent = nullptr);
    ~DeviceMonitor() override;

    // Starts watching. False when nothing could be watched.
    bool Start();
    bool WatchesSystemDevices() const { return source_ && simDir_.isEmpty(); }

signals:
    void DeviceChanged(int event, QByteArray classGuid, QString devicePath);

private:
    void Deliver(const DeviceChange& change);

    QString simDir_;
    std::unique_ptr<DeviceChangeSource> source_;
};

}  // namespace pelmora
