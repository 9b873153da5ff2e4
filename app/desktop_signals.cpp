/*
 * Turns progress values and outcomes into D-Bus messages, sent without waiting for a reply.
 * Progress passes a filter against the last fraction recorded before a launcher signal goes out; a
 * notification goes straight to the bus. Both paths get their connection from Bus(), which tries
 * to connect once and keeps the result, so a failure silences the object for its lifetime.
 */
#include "app/desktop_signals.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

namespace pelmora {
namespace {

// The launcher shows whole-per-mille steps at most; smaller changes are not sent.
constexpr double kProgressStep = 0.001;
constexpr int kNotificationTimeoutMs = -1;  // the server's default
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;

// The session bus the session announces: DBUS_SESSION_BUS_ADDRESS, else the
// per-user bus in the runtime folder. Empty when there is neither.
QString SessionBusAddress() {
    const QString announced = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!announced.isEmpty()) return announced;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath("bus")))
        return "unix:path=" + QDir(runtime).filePath("bus");
    return QString();
}

}  // namespace

DesktopSignals::DesktopSignals(QString connectionName) : connectionName_(std::move(connectionName)) {}

DesktopSignals::~DesktopSignals() {
    // Must precede the reset below: the hiding signal still needs the connection.
    if (shownFraction_ >= 0) HideProgress();
    if (bus_) {
        bus_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
    }
}

QDBusConnection* DesktopSignals::Bus() {
    if (!triedBus_) {
        triedBus_ = true;
        const QString address = SessionBusAddress();
        if (!address.isEmpty()) {
            QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName_);
            // A failed attempt stays registered under its name too, so it is removed.
            if (bus.isConnected()) bus_ = bus;
            else QDBusConnection::disconnectFromBus(connectionName_);
        }
    }
    return bus_ ? &*bus_ : nullptr;
}

void DesktopSignals::SendLauncherUpdate(double fraction, bool visible) {
    QDBusConnection* bus = Bus();
    if (!bus) return;
    QDBusMessage signal = QDBusMessage::createSignal(kLauncherEntryPath, kLauncherEntryInterface, "Update");
    QVariantMap properties;
    properties.insert("progress", fraction);
    properties.insert("progress-visible", visible);
    signal << QString(kLauncherAppUri) << properties;
    bus->send(signal);
}

void DesktopSignals::ShowProgress(double fraction) {
    // NaN would pass through the clamp, and infinity would become a false 0 or 1.
    if (!std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The last step to 1 is always sent, however small.
    if (shownFraction_ == fraction) return;
    // Measured from the last recorded value, so small steps add up: after 0.5, 0.5004 is skipped
    // but 0.5012 is sent.
    if (shownFraction_ >= 0 && std::fabs(fraction - shownFraction_) < kProgressStep && fraction < 1.0) return;
    shownFraction_ = fraction;
    SendLauncherUpdate(fraction, true);
}

void DesktopSignals::HideProgress() {
    if (shownFraction_ < 0) return;
    // Back below 0, so the next ShowProgress sends even 0.0.
    shownFraction_ = -1.0;
    SendLauncherUpdate(0.0, false);
}

void DesktopSignals::NotifyEnded(const QString& summary, const QString& text, bool succeeded) {
    QDBusConnection* bus = Bus();
    if (!bus) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString(kDesktopEntryName));
    // The value stays a uchar, which travels as the D-Bus byte this hint requires; an int would go
    // out as another type.
    hints.insert("urgency", QVariant::fromValue(succeeded ? kUrgencyNormal : kUrgencyCritical));
    // The order and types form the Notify signature; the 0 asks for a new notification instead of
    // replacing one, and the empty list offers no actions.
    call << summary << uint{0} << QString(kNotificationIcon) << summary << text << QStringList() << hints
         << kNotificationTimeoutMs;
    // Not waited for: a missing notification server costs nothing.
    bus->asyncCall(call);
}

}  // namespace pelmora
