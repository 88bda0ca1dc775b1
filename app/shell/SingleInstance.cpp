#include "shell/SingleInstance.h"

#include "shell/AppConstants.h"
#include "shell/SignInLink.h"

#include "cdrc/PrivateFolders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 500;
constexpr int kWriteTimeoutMs = 1000;
// A sender that neither finishes nor disconnects is dropped after this.
constexpr int kReceiveTimeoutMs = 5000;
// "<prefix>-<uid>" in the temporary folder holds the socket when the user has
// no runtime folder.
constexpr char kPrivateFolderPrefix[] = "cindrel-client";
// The profile's lock file, in the profile's folder.
constexpr char kProfileLockName[] = "instance.lock";
// The hand-over name's lock file is the socket's name with this added.
constexpr char kNameLockSuffix[] = ".lock";
// Pause between two looks at an owner that does not answer yet.
constexpr unsigned long kRetryPauseMs = 50;

enum class LockResult { Taken, Busy, Failed };

// Takes an exclusive lock on the file at `path` without waiting, creating the
// file owner-only when missing and never through a link. The lock lasts as
// long as the descriptor stays open (and never passes to a started program).
LockResult tryLock(const QString& path, int& fd) {
    if (path.isEmpty()) {
        errno = ENOENT;
        return LockResult::Failed;
    }
    const QByteArray name = QFile::encodeName(path);
    const int opened = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) {
        return LockResult::Failed;
    }
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(opened);
        errno = EINVAL;
        return LockResult::Failed;
    }
    int result = 0;
    do {
        result = ::flock(opened, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(opened);
        errno = error;
        return error == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
    }
    fd = opened;
    return LockResult::Taken;
}

void unlock(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

QString socketPathFor(const QString& serverName) {
    if (QDir::isAbsolutePath(serverName)) {
        return serverName;
    }
    return QDir(QDir::tempPath()).filePath(serverName);
}

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& profileRoot, QObject* parent)
    : SingleInstance(
          Endpoint{serverNameForKey(key.isEmpty() ? QString::fromLatin1(AppConstants::kSingleInstanceKey) : key),
                   ::getuid(), profileLockFor(profileRoot)},
          parent) {}

SingleInstance::SingleInstance(const Endpoint& endpoint, QObject* parent)
    : QObject(parent),
      serverName_(endpoint.serverName),
      userId_(endpoint.userId),
      profileLock_(endpoint.profileLock),
      patience_(endpoint.patience) {
    initLocalConnection();
}

SingleInstance::~SingleInstance() {
    // The socket goes before the name's lock: whoever takes the lock next
    // never finds a socket of ours that still listens.
    delete server_;
    server_ = nullptr;
    unlock(nameLockFd_);
    unlock(profileLockFd_);
}

QString SingleInstance::profileLockFor(const QString& profileRoot) {
    if (profileRoot.isEmpty()) {
        return {};
    }
    cdrc::detail::MakePrivatePath(profileRoot);
    return QDir(profileRoot).filePath(QLatin1String(kProfileLockName));
}

QString SingleInstance::serverNameForKey(const QString& key, uid_t userId) {
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QDir::isAbsolutePath(runtimeDir)) {
        struct stat info {};
        const QByteArray path = QFile::encodeName(runtimeDir);
        if (::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == userId &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return QDir(runtimeDir).filePath(key);
        }
    }
    // Every account can write to the temporary folder: the socket goes into
    // a folder of this user's alone inside it.
    const QString folder =
        QDir(QDir::tempPath()).filePath(QStringLiteral("%1-%2").arg(QLatin1String(kPrivateFolderPrefix)).arg(userId));
    if (!cdrc::detail::EnsurePrivateFolder(folder, userId)) {
        return {};
    }
    return QDir(folder).filePath(key);
}

bool SingleInstance::isAcceptedMessage(const QString& message) {
    return message == QLatin1String(AppConstants::kWakeupMessage) || SignInLink::parse(message).has_value();
}

bool SingleInstance::isListening() const { return server_ != nullptr && server_->isListening(); }

bool SingleInstance::socketFileIsForeign() const {
    struct stat info {};
    const QByteArray path = QFile::encodeName(socketPathFor(serverName_));
    return ::lstat(path.constData(), &info) == 0 && info.st_uid != userId_;
}

bool SingleInstance::peerIsUser(const QLocalSocket& socket) const {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    const int fd = static_cast<int>(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == userId_;
}

QLocalSocket* SingleInstance::connectToRunningInstance() {
    if (socketFileIsForeign()) {
        return nullptr;
    }
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(serverName_, QIODevice::ReadWrite);
    if (!socket->waitForConnected(kConnectTimeoutMs) || !peerIsUser(*socket)) {
        socket->abort();
        return nullptr;
    }
    return socket.release();
}

SingleInstance::Claim SingleInstance::claim() {
    if (profileLockFd_ < 0) {
        switch (tryLock(profileLock_, profileLockFd_)) {
        case LockResult::Taken: break;
        case LockResult::Busy: return Claim::Owned;
        case LockResult::Failed:
            qWarning("[SingleInstance] cannot lock the profile (%s): %s", qPrintable(profileLock_),
                     std::strerror(errno));
            return Claim::Unavailable;
        }
    }
    // The profile is this process's from here on.
    if (serverName_.isEmpty()) {
        qWarning("[SingleInstance] no folder of this user's own for the instance socket; running without hand-over");
        return Claim::FirstWithoutHandOver;
    }
    if (socketFileIsForeign()) {
        qWarning("[SingleInstance] the instance socket belongs to another user; running without hand-over");
        return Claim::FirstWithoutHandOver;
    }
    switch (tryLock(serverName_ + QLatin1String(kNameLockSuffix), nameLockFd_)) {
    case LockResult::Taken: return Claim::First;
    case LockResult::Busy: return Claim::Owned;  // by an instance of another profile
    case LockResult::Failed: break;
    }
    qWarning("[SingleInstance] cannot lock the hand-over name: %s; running without hand-over", std::strerror(errno));
    return Claim::FirstWithoutHandOver;
}

void SingleInstance::initLocalConnection() {
    isRunning_ = false;
    QDeadlineTimer deadline(patience_);
    for (;;) {
        const Claim claimed = claim();
        if (claimed == Claim::First) {
            listen();
            return;
        }
        if (claimed == Claim::FirstWithoutHandOver) {
            return;
        }
        // Another instance owns the profile (or the hand-over name): hand over
        // to it once it answers. It may still be starting, or be ending and
        // about to leave the profile to this start.
        if (std::unique_ptr<QLocalSocket> probe{connectToRunningInstance()}) {
            isRunning_ = true;
            probe->abort();
            return;
        }
        if (claimed == Claim::Unavailable || deadline.hasExpired()) {
            isRunning_ = true;
            qWarning("[SingleInstance] another instance runs and does not answer; this start ends");
            return;
        }
        QThread::msleep(kRetryPauseMs);
    }
}

void SingleInstance::listen() {
    // Something that answers although the name is ours is an instance that
    // takes no locks (an earlier version): it keeps the name.
    if (std::unique_ptr<QLocalSocket> probe{connectToRunningInstance()}) {
        isRunning_ = true;
        probe->abort();
        releaseNameLock();
        return;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::newLocalConnection);
    // Only the holder of the name's lock gets here: a socket file at the name
    // is one that a crashed instance left behind.
    QLocalServer::removeServer(serverName_);
    if (!server_->listen(serverName_)) {
        if (server_->serverError() == QAbstractSocket::AddressInUseError) {
            isRunning_ = true;
        } else {
            qWarning("[SingleInstance] cannot listen for hand-over: %s", qPrintable(server_->errorString()));
        }
        releaseNameLock();
    }
}

void SingleInstance::releaseNameLock() { unlock(nameLockFd_); }

bool SingleInstance::sendMessage(const QString& message) {
    if (!isRunning_ || serverName_.isEmpty()) {
        return false;
    }
    std::unique_ptr<QLocalSocket> socket{connectToRunningInstance()};
    if (!socket) {
        return false;
    }
    socket->write(message.toUtf8());
    socket->waitForBytesWritten(kWriteTimeoutMs);
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState) {
        socket->waitForDisconnected(kWriteTimeoutMs);
    }
    return true;
}

void SingleInstance::releaseSingleInstance() {
    if (server_ == nullptr) {
        return;
    }
    server_->close();
    QLocalServer::removeServer(serverName_);
    releaseNameLock();
}

void SingleInstance::newLocalConnection() {
    while (QLocalSocket* connection = server_->nextPendingConnection()) {
        if (!peerIsUser(*connection)) {
            qWarning("[SingleInstance] refused a hand-over from another user");
            connection->abort();
            connection->deleteLater();
            continue;
        }
        // The message is everything the sender wrote before it disconnected;
        // a sender that writes too much or never finishes is dropped.
        struct Reception {
            QByteArray bytes;
            enum { Receiving, Dropped, Done } state = Receiving;
        };
        auto reception = std::make_shared<Reception>();
        const auto finish = [this, connection, reception] {
            if (reception->state == Reception::Done) {
                return;
            }
            if (reception->state == Reception::Dropped) {
                qWarning("[SingleInstance] dropped an unfinished or over-long hand-over message");
            } else {
                reception->bytes.append(connection->readAll());
                deliver(reception->bytes);
            }
            reception->state = Reception::Done;
            connection->deleteLater();
        };
        const auto drop = [connection, reception, finish] {
            if (reception->state == Reception::Receiving) {
                reception->state = Reception::Dropped;
                connection->abort();
                finish();
            }
        };
        connect(connection, &QLocalSocket::readyRead, this, [connection, reception, drop] {
            reception->bytes.append(connection->readAll());
            if (reception->bytes.size() > kMaxMessageBytes) {
                drop();
            }
        });
        connect(connection, &QLocalSocket::disconnected, this, finish);
        QTimer::singleShot(kReceiveTimeoutMs, connection, drop);
        if (connection->state() == QLocalSocket::UnconnectedState) {
            finish();
        }
    }
}

void SingleInstance::deliver(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return;  // a later process probing whether an instance runs
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString message = decoder.decode(bytes);
    if (decoder.hasError() || !isAcceptedMessage(message)) {
        qWarning(
            "[SingleInstance] ignored a hand-over message that is neither a wake-up nor a sign-in link (%lld bytes)",
            static_cast<long long>(bytes.size()));
        return;
    }
    emit messageReceived(message);
}
