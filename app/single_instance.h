// SingleInstance: the rule that only one copy of the program runs. The lock
// "WM_APP_ONE_HANDLE" lives in the user's runtime folder; the running copy serves
// a local socket named after its window class, "PELMORA_CLASS", on which a later
// start asks it to come to the front and, when it was given one, to open a
// package file. A later start tries that class, then the two sibling tools'
// classes, and ends either way.
//
// A request is one line of UTF-8: "raise", or "open " and the package's absolute
// path.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace pelmora {

inline constexpr char kInstanceLockName[] = "WM_APP_ONE_HANDLE";
inline constexpr char kWindowClassName[] = "PELMORA_CLASS";

// The window classes a later start looks for, in this order.
QStringList RaiseTargetClasses();

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder, else the
// platform's runtime location, else the temporary folder.
QString RuntimeFolder();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString runtimeFolder = RuntimeFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock. False when another live process holds it; a lock left by a
    // process that no longer runs is taken over.
    bool TryLock();
    bool HoldsLock() const { return lock_ && lock_->isLocked(); }
    void Unlock();

    // Serves "PELMORA_CLASS": every request asks for RaiseRequested, an open
    // request first for OpenRequested. False when the socket cannot be made (a
    // later start then finds no window and ends).
    bool Listen(const QString& className = kWindowClassName);
    void StopListening();

    // A later start: asks the first class that answers to raise its window, and
    // to open `packagePath` when it is not empty. Returns the class that
    // answered, empty when none did.
    QString RaiseRunningWindow(const QStringList& classes = RaiseTargetClasses(), int timeoutMs = 1000,
                               const QString& packagePath = QString()) const;

    QString SocketPath(const QString& className) const;
    const QString& Folder() const { return folder_; }

signals:
    void RaiseRequested();
    void OpenRequested(const QString& packagePath);

private:
    void OnNewConnection();
    // Reads the request line once it is whole (or the peer has ended or waited
    // too long) and answers it; each connection is answered once.
    void OnRequest(QLocalSocket* peer, bool ended);

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace pelmora
