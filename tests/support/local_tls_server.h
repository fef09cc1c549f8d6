#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <functional>

class QSslSocket;

namespace qavi::test {

// A TLS server on 127.0.0.1 for tests: presents `chain` (leaf first; intermediates after it) with
// `key`, and answers each HTTP request head that arrives on an encrypted connection with what
// `respond` returns (none: the connection stays silent).
class LocalTlsServer final : public QTcpServer {
    Q_OBJECT
public:
    LocalTlsServer(QList<QSslCertificate> chain, QSslKey key, QObject *parent = nullptr);

    // Listens on 127.0.0.1 on a free port; returns it.
    quint16 start();

    std::function<QByteArray(const QByteArray &requestHead)> respond;

    int connections() const { return m_connections; }
    int encrypted() const { return m_encrypted; }
    int disconnected() const { return m_disconnected; }
    QList<QByteArray> requests() const { return m_requests; }

Q_SIGNALS:
    void connectionClosed();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<QSslCertificate> m_chain;
    QSslKey m_key;
    int m_connections = 0;
    int m_encrypted = 0;
    int m_disconnected = 0;
    QList<QByteArray> m_requests;
};

// A TCP server on 127.0.0.1 that accepts connections and never says anything (a TLS handshake to
// it never ends). Counts connections and their closing.
class SilentTcpServer final : public QTcpServer {
    Q_OBJECT
public:
    explicit SilentTcpServer(QObject *parent = nullptr);
    quint16 start();
    int connections() const { return m_connections; }
    int disconnected() const { return m_disconnected; }

Q_SIGNALS:
    void connectionClosed();

private:
    int m_connections = 0;
    int m_disconnected = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
quint16 refusedLoopbackPort();

} // namespace qavi::test
