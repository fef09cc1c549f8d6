/*
 * Gives tests loopback endpoints that behave in different ways towards a connecting client.
 * LocalTlsServer offers the given chain and key and hands request heads to `respond`;
 * SilentTcpServer accepts connections but never writes, so a TLS handshake with it gets no answer.
 * Both raise their counters before they emit connectionClosed(), so a waiting test reads the new
 * value.
 */
#include "support/local_tls_server.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace qavi::test {

LocalTlsServer::LocalTlsServer(QList<QSslCertificate> chain, QSslKey key, QObject *parent)
    : QTcpServer(parent), m_chain(std::move(chain)), m_key(std::move(key))
{
}

quint16 LocalTlsServer::start()
{
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("LocalTlsServer cannot listen");
    return serverPort();
}

void LocalTlsServer::incomingConnection(qintptr descriptor)
{
    // Counts every accepted connection, even one whose handshake fails later; m_encrypted rises
    // only once a handshake is complete.
    ++m_connections;
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(m_chain);
    config.setPrivateKey(m_key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(config);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::encrypted, this, [this] { ++m_encrypted; });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const auto end = buffer->indexOf("\r\n\r\n");
        // An incomplete head stays in the buffer until more bytes arrive.
        if (end < 0)
            return;
        const QByteArray head = buffer->left(end + 4);
        buffer->remove(0, end + 4);
        m_requests.append(head);
        if (respond) {
            const QByteArray answer = respond(head);
            // An empty answer sends nothing and leaves the connection open, so the client goes on
            // waiting.
            if (!answer.isEmpty())
                socket->write(answer);
        }
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        ++m_disconnected;
        socket->deleteLater();
        Q_EMIT connectionClosed();
    });
    // Handshake failures end the connection; the client reports them.
    connect(socket, &QSslSocket::sslErrors, socket, [](const QList<QSslError> &) {});
    socket->startServerEncryption();
}

SilentTcpServer::SilentTcpServer(QObject *parent) : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        // Several connections may be pending by the time this runs, so the queue is emptied.
        while (QTcpSocket *socket = nextPendingConnection()) {
            ++m_connections;
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                ++m_disconnected;
                socket->deleteLater();
                Q_EMIT connectionClosed();
            });
        }
    });
}

quint16 SilentTcpServer::start()
{
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("SilentTcpServer cannot listen");
    return serverPort();
}

// Binds a port the system reports as free and closes it again, so connecting to it is refused as
// long as nothing else starts listening there.
quint16 refusedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot find a free port");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace qavi::test
