/*
 * Decides whether this process becomes the running app or passes its arguments to one that already
 * runs. A claim takes a lock file, tries to hand over, and listens only when nobody acknowledges.
 * The receiving side reads one length-prefixed message per connection, answers with one byte and
 * then emits the arguments. Both sides must keep the same stream version and framing.
 */
#include "app/single_instance.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>

#include "foundation/logger.h"
#include "platform/files.h"

namespace brenvik::app {

namespace {

constexpr qint64 kMaxMessageBytes = 64 * 1024;
constexpr char kAcknowledgement = '\x06';

}  // namespace

QString SingleInstance::defaultSocketPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // An empty or relative value is ignored. With /run/user/1000 the socket is
    // /run/user/1000/com.corvane.CorvaneGuard.instance.
    if (!runtime.isEmpty() && runtime.startsWith('/')) {
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("com.corvane.CorvaneGuard.instance"));
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(cache).filePath(QStringLiteral("com.corvane.CorvaneGuard/instance"));
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

SingleInstance::Role SingleInstance::claim(const QStringList& arguments, int timeoutMs) {
    const QString folder = QFileInfo(socketPath_).absolutePath();
    // Our own folder only: nobody else may place a socket where we listen or connect.
    if (auto error = cg::platform::ensureDirectory(folder.toStdString(), 0700)) {
        cg::Logger::error("Cannot prepare the instance folder " + folder.toStdString() + ": " + error.message());
    }
    // Two starts at once: the second waits for the first to listen, then hands over.
    QLockFile lock(socketPath_ + QStringLiteral(".lock"));
    // Age alone never makes the lock stale, so a slow start keeps it. It is released when claim
    // returns, by which time the winner already listens.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(timeoutMs)) {
        return handOver(arguments, timeoutMs) ? Role::handedOver : Role::failed;
    }
    // Tried under the lock too, because an app that started long ago no longer holds it. Listening
    // first would remove that app's socket.
    if (handOver(arguments, timeoutMs)) return Role::handedOver;
    return listen() ? Role::primary : Role::failed;
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << arguments;
    // The list is wrapped in a byte array so that its length goes ahead of it; the receiver uses
    // that to tell a partial message from a whole one.
    QDataStream framing(&socket);
    framing.setVersion(QDataStream::Qt_6_0);
    framing << message;
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // Handed over only once the running app says it has the arguments.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    char reply = 0;
    return socket.read(&reply, 1) == 1 && reply == kAcknowledgement;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    // Must be set before listen(), which creates the socket with access for this user only.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a crashed app: nobody answered on it above.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
        cg::Logger::error("Cannot listen on " + socketPath_.toStdString() + ": " + server_->errorString().toStdString());
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard] {
            if (!guard) return;
            // Caps what a peer can make us buffer: above 65536 + 8 = 65544 bytes the connection is
            // dropped.
            if (guard->bytesAvailable() > kMaxMessageBytes + 8) {
                guard->abort();
                return;
            }
            QDataStream framing(guard.data());
            framing.setVersion(QDataStream::Qt_6_0);
            // readyRead may come with only part of the message. A failed commit rewinds the
            // socket, and the next readyRead reads again from the length.
            framing.startTransaction();
            QByteArray message;
            framing >> message;
            if (!framing.commitTransaction()) return;  // more bytes to come
            QDataStream in(message);
            in.setVersion(QDataStream::Qt_6_0);
            QStringList arguments;
            in >> arguments;
            if (in.status() != QDataStream::Ok) {
                guard->abort();
                return;
            }
            // Acknowledged before the signal, so the waiting process does not also wait for
            // whatever the slots do.
            guard->write(&kAcknowledgement, 1);
            guard->flush();
            emit argumentsReceived(arguments);
        });
    }
}

}  // namespace brenvik::app
