#include "app/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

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

namespace {

// A request line is a path at most; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 8192;
constexpr int kRequestWaitMs = 2000;
constexpr char kOpenPrefix[] = "open ";

}  // namespace

void SingleInstance::OnNewConnection() {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { OnRequest(peer, false); });
        connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
            OnRequest(peer, true);
            peer->deleteLater();
        });
        // A peer that says nothing still asks for the window; it is not waited for long.
        QTimer::singleShot(kRequestWaitMs, peer, [this, peer] { OnRequest(peer, true); });
        if (peer->bytesAvailable() > 0) OnRequest(peer, false);
    }
}

void SingleInstance::OnRequest(QLocalSocket* peer, bool ended) {
    if (peer->property("handled").toBool()) return;
    if (!ended && !peer->canReadLine() && peer->bytesAvailable() < kMaxRequestBytes) return;
    peer->setProperty("handled", true);
    const QByteArray line = peer->readLine(kMaxRequestBytes).trimmed();
    if (peer->state() == QLocalSocket::ConnectedState) peer->disconnectFromServer();
    if (line.startsWith(kOpenPrefix)) {
        const QString path = QString::fromUtf8(line.mid(static_cast<qsizetype>(sizeof kOpenPrefix - 1)));
        if (!path.isEmpty()) emit OpenRequested(path);
    }
    emit RaiseRequested();
}

QString SingleInstance::RaiseRunningWindow(const QStringList& classes, int timeoutMs,
                                           const QString& packagePath) const {
    const QByteArray request = packagePath.isEmpty() ? QByteArray("raise\n")
                                                     : QByteArray(kOpenPrefix) + packagePath.toUtf8() + '\n';
    for (const QString& className : classes) {
        QLocalSocket socket;
        socket.connectToServer(SocketPath(className));
        if (!socket.waitForConnected(timeoutMs)) continue;
        socket.write(request);
        socket.waitForBytesWritten(timeoutMs);
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
        return className;
    }
    return QString();
}

}  // namespace pelmora
