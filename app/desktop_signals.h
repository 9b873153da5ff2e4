// DesktopSignals: tells the desktop how far an update is and when it has ended,
// for owners who switched to another window during a transfer of minutes —
// progress on the task bar or dock (com.canonical.Unity.LauncherEntry Update
// signals for the program's desktop entry, shown by KDE Plasma, Ubuntu Dock and
// others) and a desktop notification (org.freedesktop.Notifications) with the
// outcome. Optional: without a session bus, or without a service listening,
// nothing happens and the update goes on.
//
// Threads: the window's thread only. Nothing here waits for the bus.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

namespace pelmora {

// The desktop entry the launcher progress is published for, and the icon the
// notification names (both installed by packaging/).
inline constexpr const char* kLauncherAppUri = "application://pelmora.desktop";
inline constexpr const char* kLauncherEntryPath = "/com/canonical/unity/launcherentry/pelmora";
inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr const char* kDesktopEntryName = "pelmora";
inline constexpr const char* kNotificationIcon = "pelmora";

class DesktopSignals {
public:
    // `connectionName` names this object's own connection to the session bus.
    explicit DesktopSignals(QString connectionName);
    ~DesktopSignals();
    DesktopSignals(const DesktopSignals&) = delete;
    DesktopSignals& operator=(const DesktopSignals&) = delete;

    // Progress 0..1 on the launcher; sent only when it changed by a visible step.
    void ShowProgress(double fraction);
    // The launcher's progress hidden again; nothing is sent when none was shown.
    void HideProgress();
    // A notification of the update's outcome: the window's caption as its
    // summary, `text` as its body, the program's icon.
    void NotifyEnded(const QString& summary, const QString& text, bool succeeded);

private:
    // The session bus, connected on first use; null when there is none. Only a
    // bus the session announces is used, so no bus is ever launched for us.
    QDBusConnection* Bus();
    void SendLauncherUpdate(double fraction, bool visible);

    QString connectionName_;
    std::optional<QDBusConnection> bus_;
    bool triedBus_ = false;
    double shownFraction_ = -1.0;  // < 0: no progress shown
};

}  // namespace pelmora
