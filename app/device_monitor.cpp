#include "app/device_monitor.h"

#include <QMetaObject>

namespace pelmora {

DeviceMonitor::DeviceMonitor(QString simDir, QObject* parent) : QObject(parent), simDir_(std::move(simDir)) {}

// The source stops first, so that no event is handed on while this object goes.
DeviceMonitor::~DeviceMonitor() { source_.reset(); }

bool DeviceMonitor::Start() {
    if (source_) return true;
    auto deliver = [this](const DeviceChange& change) { Deliver(change); };
    source_ = simDir_.isEmpty() ? WatchSystemDevices(deliver, nullptr) : WatchSimFolder(simDir_.toStdString(), deliver);
    return source_ != nullptr;
}

void DeviceMonitor::Deliver(const DeviceChange& change) {
    // On the source's thread: queued onto this object's, dropped if it is gone by then.
    const QByteArray guid(reinterpret_cast<const char*>(change.classGuid.data()),
                          static_cast<qsizetype>(change.classGuid.size()));
    QMetaObject::invokeMethod(
        this,
        [this, event = change.event, guid, path = QString::fromStdString(change.devicePath)] {
            emit DeviceChanged(event, guid, path);
        },
        Qt::QueuedConnection);
}

}  // namespace pelmora
