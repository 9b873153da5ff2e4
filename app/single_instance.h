// SingleInstance: the window's side of the rule that only one copy of the
// program runs. The lock and the raise channel are the core's
// (desktop/instance_lock.h, desktop/raise_channel.h); this adapter hands the
// channel's requests, which arrive on the channel's own thread, to the window's
// thread as the signals RaiseRequested and OpenRequested.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "desktop/instance_lock.h"
#include "desktop/raise_channel.h"

namespace pelmora {

// The window classes a later start looks for, in this order.
QStringList RaiseTargetClassList();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString runtimeFolder = QString::fromStdString(RuntimeFolder()),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock. False when another live copy holds it (HeldElsewhere) or
    // when no lock can be made here; a lock left by a copy that no longer runs
    // is taken over.
    bool TryLock();
    // The last TryLock found the lock held by another copy.
    bool HeldElsewhere() const { return heldElsewhere_; }
    bool HoldsLock() const { return lock_ && lock_->Held(); }
    void Unlock();

    // Serves `className`: every request asks for RaiseRequested, an open request
    // first for OpenRequested. False when it cannot be served (a later start
    // then finds no window and ends).
    bool Listen(const QString& className = kWindowClassName);
    void StopListening();

    // A later start: asks the first class that answers to raise its window, and
    // to open `packagePath` when it is not empty. Returns the class that
    // answered, empty when none did.
    QString RaiseRunningWindow(const QStringList& classes = RaiseTargetClassList(), int timeoutMs = 1000,
                               const QString& packagePath = QString()) const;

    // Where `className` is served (POSIX); empty on Windows.
    QString SocketPath(const QString& className) const;
    const QString& Folder() const { return folder_; }

signals:
    void RaiseRequested();
    void OpenRequested(const QString& packagePath);

private:
    QString folder_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<RaiseServer> server_;
    bool heldElsewhere_ = false;
};

}  // namespace pelmora
