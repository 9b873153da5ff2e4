#include "app/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace pelmora {

QStringList RaiseTargetClasses() { return {"PELMORA_CLASS", "VESTRIL_CLASS", "OMBRANE_CLASS"}; }

QString RuntimeFolder() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QFileInfo(xdg).isDir()) return xdg;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime;
    return QDir::tempPath();
}

SingleInstance::SingleInstance(QString runtimeFolder, QObject* parent)
    : QObject(parent), folder_(std::move(runtimeFolder)) {}

SingleInstance::~SingleInstance() {
    StopListening();
    Unlock();
}

QString SingleInstance::SocketPath(const QString& className) const { return QDir(folder_).filePath(className); }

bool SingleInstance::TryLock() {
    if (HoldsLock()) return true;
    lock_ = std::make_unique<QLockFile>(QDir(folder_).filePath(kInstanceLockName));
    // Only a dead owner makes a lock stale, however old it is.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return true;
    lock_.reset();
    return false;
}

void SingleInstance::Unlock() {
    if (lock_) lock_->unlock();
    lock_.reset();
}

bool SingleInstance::Listen(const QString& className) {
    StopListening();
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left here belongs to a copy that died.
    const QString path = SocketPath(className);
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    return true;
}

void SingleInstance::StopListening() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

void SingleInstance::OnNewConnection() {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        // The connection itself is the request; nothing the peer sends is read.
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        peer->disconnectFromServer();
        emit RaiseRequested();
    }
}

QString SingleInstance::RaiseRunningWindow(const QStringList& classes, int timeoutMs) const {
    for (const QString& className : classes) {
        QLocalSocket socket;
        socket.connectToServer(SocketPath(className));
        if (!socket.waitForConnected(timeoutMs)) continue;
        socket.write("raise\n");
        socket.waitForBytesWritten(timeoutMs);
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
        return className;
    }
    return QString();
}

}  // namespace pelmora
