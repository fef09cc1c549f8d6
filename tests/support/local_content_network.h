#pragma once

#include "support/tls_test_certificates.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>
#include <optional>

namespace qavi::test {

// A request as the content network saw it.
struct ContentRequest {
    QByteArray method;
    QByteArray path;                    // with the query
    QMap<QByteArray, QByteArray> headers; // lower-case names
};

// What the content network answers. The body goes out in `pieces`; with `holdAfter` set, only
// that many pieces are sent at once and the rest wait for pushNext() (a stalled body). With
// `closeAfterPieces`, the connection is closed once the pieces sent so far are written (a body
// cut short).
struct ContentReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QByteArray> pieces;
    bool contentLength = true;  // send Content-Length: sum of all pieces
    std::optional<qint64> contentLengthOverride;
    std::optional<int> holdAfter;
    bool closeAfterPieces = false;
    bool silent = false;  // no answer at all
};

// A local HTTPS "content delivery network" on 127.0.0.1 with a certificate made at test time:
// serves stored tracks with byte ranges by default; `handler` overrides any answer (stalls, short
// bodies, wrong Content-Range, redirects, 401/403).
class LocalContentNetwork final : public QTcpServer {
    Q_OBJECT
public:
    LocalContentNetwork();
    // Serves a certificate that `authority` issued, so one CA can vouch for it and other servers.
    explicit LocalContentNetwork(TestCertificate authority);
    ~LocalContentNetwork() override;

    quint16 start();
    // The CA the client has to trust.
    QSslCertificate caCertificate() const { return m_ca.certificate; }
    // "https://127.0.0.1:<port><path>"
    QUrl url(const QString &path) const;

    // Stored files by path (without query); served with 200 or, for a Range header, 206.
    QMap<QByteArray, QByteArray> files;
    // Answers instead of the stored files when it returns a reply.
    std::function<std::optional<ContentReply>(const ContentRequest &)> handler;

    QList<ContentRequest> requests() const { return m_requests; }
    // Sends the next held piece of the most recent held answer; false when none waits.
    bool pushNext();
    // Closes every open connection.
    void closeAll();
    int openConnections() const;

    // The default answer for a stored file.
    ContentReply serveFile(const ContentRequest &request) const;

Q_SIGNALS:
    void requestReceived();
    void piecesWritten();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Held {
        QPointer<QSslSocket> socket;
        QList<QByteArray> rest;
        bool closeAfter = false;
    };
    void answer(QSslSocket *socket, const ContentRequest &request);

    TestCertificate m_ca;
    TestCertificate m_leaf;
    QList<ContentRequest> m_requests;
    QList<QPointer<QSslSocket>> m_sockets;
    std::optional<Held> m_held;
};

} // namespace qavi::test
