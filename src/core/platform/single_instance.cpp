#include "core/platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace qavi {

namespace {

// The whole protocol: one line each way.
const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kShowAnswer = QByteArrayLiteral("ok\n");
constexpr qint64 kMaxRequestBytes = 64;
// A client that says nothing is dropped after this long.
constexpr int kSilentClientMs = 2000;

// Only processes of the same user may ask (the socket's folder is private already; this also
// holds when it is not).
bool peerIsSameUser(const QLocalSocket &socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

QString lockErrorText(QLockFile::LockError error)
{
    switch (error) {
    case QLockFile::NoError:
        return QStringLiteral("no error");
    case QLockFile::LockFailedError:
        return QStringLiteral("held by another process");
    case QLockFile::PermissionError:
        return QStringLiteral("permission denied");
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("unknown error");
}

} // namespace

SingleInstance::SingleInstance(QString dataFolder, QObject *parent)
    : QObject(parent), m_folder(std::move(dataFolder)), m_socketPath(socketPathFor(m_folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        delete m_server;
    }
    // The lock goes last: a start that sees it free finds no socket of ours either.
    m_lock.reset();
}

QString SingleInstance::lockFilePath() const
{
    return m_folder + u'/' + kLockFileName;
}

QString SingleInstance::socketPathFor(const QString &dataFolder)
{
    const QString canonical = QFileInfo(dataFolder).canonicalFilePath();
    const QByteArray hash =
        QCryptographicHash::hash((canonical.isEmpty() ? dataFolder : canonical).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QStringLiteral("/qavi-bgm-") + QString::fromLatin1(hash) + QStringLiteral(".socket");
    return dataFolder + QStringLiteral("/instance.socket");
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience)
{
    if (m_lock && m_server)
        return {Outcome::primary, {}};
    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // Only a dead holder makes the lock stale, never its age: a player runs for months.
    m_lock->setStaleLockTime(0);

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_lock->tryLock(0)) {
            QString error;
            if (!listen(&error)) {
                m_lock->unlock();
                return {Outcome::failed, error};
            }
            return {Outcome::primary, {}};
        }
        if (m_lock->error() != QLockFile::LockFailedError)
            return {Outcome::failed, QStringLiteral("cannot create the lock file %1: %2")
                                         .arg(lockFilePath(), lockErrorText(m_lock->error()))};

        // A live process holds the folder: ask it to show its window.
        switch (askToShow(patience)) {
        case Ask::answered:
            return {Outcome::handedOver, {}};
        case Ask::silent:
            return {Outcome::unanswered,
                    QStringLiteral("the player that holds %1 does not answer").arg(lockFilePath())};
        case Ask::noListener:
            // The holder listens a moment after locking; nobody listening for that long means the
            // process holding the lock is not this folder's player (its id was reused after a
            // crash). The lock is stale: take it over once.
            m_lock->removeStaleLockFile();
            break;
        }
    }
    return {Outcome::unanswered, QStringLiteral("the lock %1 is held but nobody answers").arg(lockFilePath())};
}

SingleInstance::Ask SingleInstance::askToShow(std::chrono::milliseconds patience) const
{
    QDeadlineTimer deadline(patience);
    bool connectedOnce = false;
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        const int remaining = int(std::max<qint64>(deadline.remainingTime(), 0));
        if (socket.waitForConnected(remaining)) {
            connectedOnce = true;
            socket.write(kShowRequest);
            socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 0)));
            QByteArray answer;
            while (!answer.contains('\n') && !deadline.hasExpired() &&
                   socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 0))))
                answer += socket.readAll();
            if (answer == kShowAnswer)
                return Ask::answered;
            // Closed or garbled: the holder may be going away; try again while there is time.
        }
        if (deadline.hasExpired())
            return connectedOnce ? Ask::silent : Ask::noListener;
        // Not listening yet (the first start is between taking the lock and listening).
        QThread::msleep(50);
    }
}

bool SingleInstance::listen(QString *error)
{
    // A socket left by a crashed player: we hold the lock, so it is nobody's.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kSilentClientMs, socket, [socket] { socket->abort(); });
        // Bytes may have arrived before the signal was connected.
        if (socket->bytesAvailable() > 0)
            onRequest(socket);
    }
}

void SingleInstance::onRequest(QLocalSocket *socket)
{
    if (socket->bytesAvailable() > kMaxRequestBytes) {
        socket->abort();
        return;
    }
    if (!socket->canReadLine())
        return;
    const QByteArray line = socket->readLine(kMaxRequestBytes + 1);
    if (line != kShowRequest) {
        socket->abort();
        return;
    }
    socket->write(kShowAnswer);
    socket->disconnectFromServer();
    Q_EMIT showRequested();
}

} // namespace qavi
