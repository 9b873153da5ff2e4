/*
 * Owns the instance lock and the raise server through two pointers, so resetting a pointer gives
 * up what it holds. The folder ties the copies together: lock, server and the outgoing raise call
 * are all given the same one. Requests come in on another thread and are queued to this object's
 * thread before a signal is emitted.
 */
#include "app/single_instance.h"

#include <QMetaObject>

namespace pelmora {

QStringList RaiseTargetClassList() {
    QStringList classes;
    for (const std::string& name : RaiseTargetClasses()) classes << QString::fromStdString(name);
    return classes;
}

SingleInstance::SingleInstance(QString runtimeFolder, QObject* parent)
    : QObject(parent), folder_(std::move(runtimeFolder)) {}

// Serving ends before the lock is freed, so a copy that takes the lock next does not start while
// this server still exists.
SingleInstance::~SingleInstance() {
    StopListening();
    Unlock();
}

QString SingleInstance::SocketPath(const QString& className) const {
    return QString::fromStdString(RaiseSocketPath(folder_.toStdString(), className.toStdString()));
}

bool SingleInstance::TryLock() {
    // Assigning a new lock below would destroy the one already held, hence the early return.
    if (HoldsLock()) return true;
    lock_ = MakeInstanceLock(folder_.toStdString());
    const InstanceLockState state = lock_->TryLock(nullptr);
    // Only kBusy means another copy; for other failures the flag is false, which lets a caller
    // tell the two kinds of refusal apart.
    heldElsewhere_ = state == InstanceLockState::kBusy;
    if (state == InstanceLockState::kTaken) return true;
    lock_.reset();
    return false;
}

void SingleInstance::Unlock() { lock_.reset(); }

bool SingleInstance::Listen(const QString& className) {
    StopListening();
    server_ = ServeRaiseRequests(
        folder_.toStdString(), className.toStdString(),
        [this](const std::string& packagePath) {
            // Queued onto this object's thread; dropped if it is gone by then.
            QMetaObject::invokeMethod(
                this,
                [this, path = QString::fromStdString(packagePath)] {
                    if (!path.isEmpty()) emit OpenRequested(path);
                    emit RaiseRequested();
                },
                Qt::QueuedConnection);
        },
        nullptr);
    return server_ != nullptr;
}

void SingleInstance::StopListening() { server_.reset(); }

QString SingleInstance::RaiseRunningWindow(const QStringList& classes, int timeoutMs,
                                           const QString& packagePath) const {
    std::vector<std::string> names;
    for (const QString& name : classes) names.push_back(name.toStdString());
    // The namespace must be written out, since the bare name would find this member function
    // instead of the free one.
    return QString::fromStdString(
        pelmora::RaiseRunningWindow(folder_.toStdString(), names, packagePath.toStdString(), timeoutMs));
}

}  // namespace pelmora
