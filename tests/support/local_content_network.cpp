/*
 * Answers HTTP requests over TLS on the loopback address, with a leaf certificate issued by the CA
 * it holds. incomingConnection() starts TLS on an accepted socket and gathers its bytes into
 * request heads; a parsed head is recorded and goes to answer(), which asks `handler` first and
 * falls back to serveFile(). Pieces that a reply holds back wait in m_held until pushNext() sends
 * them one by one. `files` and `handler` are read at each answer, so a test can change them
 * between requests.
 */
#include "support/local_content_network.h"

#include <QRegularExpression>
#include <QSslConfiguration>
#include <QUrl>

namespace qavi::test {

LocalContentNetwork::LocalContentNetwork()
{
    CertificateProfile caProfile;
    caProfile.commonName = QStringLiteral("Content Test Root");
    caProfile.organization = QStringLiteral("Qavi Tests");
    caProfile.isCa = true;
    m_ca = makeSelfSigned(caProfile);
    m_leaf = issueCertificate(loopbackServerProfile(), m_ca);
}

LocalContentNetwork::LocalContentNetwork(TestCertificate authority) : m_ca(std::move(authority))
{
    m_leaf = issueCertificate(loopbackServerProfile(), m_ca);
}

LocalContentNetwork::~LocalContentNetwork()
{
    // The sockets are children of this object, which the QObject base deletes only after the
    // members here are gone; aborting them now ends the connections while those members still
    // exist.
    closeAll();
}

quint16 LocalContentNetwork::start()
{
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("LocalContentNetwork cannot listen");
    return serverPort();
}

QUrl LocalContentNetwork::url(const QString &path) const
{
    return QUrl(u"https://127.0.0.1:" + QString::number(serverPort()) + path);
}

int LocalContentNetwork::openConnections() const
{
    int open = 0;
    for (const auto &socket : m_sockets) {
        // Entries stay in the list after their socket is deleted; the QPointer is then null and is
        // skipped.
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void LocalContentNetwork::closeAll()
{
    for (const auto &socket : m_sockets) {
        if (socket)
            socket->abort();
    }
}

void LocalContentNetwork::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    m_sockets.append(socket);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain({m_leaf.certificate, m_ca.certificate});
    config.setPrivateKey(m_leaf.key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(config);
    // One buffer per connection, kept alive by the lambda: a request head may arrive spread over
    // several reads.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        // One read may bring several requests, so heads are taken until no complete one is left. A
        // head ends at its blank line, and the bytes after it count as the start of the next
        // request.
        for (;;) {
            const auto end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->remove(0, end + 4);
            const QList<QByteArray> lines = head.split('\n');
            ContentRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const auto colon = lines[i].indexOf(':');
                // Skips lines without a header name. When a name repeats, the last value wins.
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            // Recorded before it is answered, so `handler` already finds this request in
            // requests(). requestReceived() follows the answer and is emitted for a silent reply
            // as well.
            m_requests.append(request);
            answer(socket, request);
            Q_EMIT requestReceived();
        }
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::sslErrors, socket, [](const QList<QSslError> &) {});
    socket->startServerEncryption();
}

ContentReply LocalContentNetwork::serveFile(const ContentRequest &request) const
{
    const QByteArray path = request.path.split('?').value(0);
    ContentReply reply;
    if (!files.contains(path)) {
        reply.status = 404;
        reply.pieces = {"missing"};
        return reply;
    }
    const QByteArray data = files.value(path);
    // Matches "bytes=4-9" and "bytes=4-"; a suffix range such as "bytes=-5" or a list of ranges
    // does not match and gets the whole file with status 200.
    static const QRegularExpression range(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto match = range.match(QString::fromLatin1(request.headers.value("range")));
    if (!match.hasMatch()) {
        reply.pieces = {data};
        return reply;
    }
    const qint64 first = match.captured(1).toLongLong();
    qint64 last = match.captured(2).isEmpty() ? data.size() - 1 : match.captured(2).toLongLong();
    // Both ends are inclusive. For a file of 10 bytes, "bytes=4-" and "bytes=4-99" both end at 9,
    // giving 6 bytes and "bytes 4-9/10".
    last = std::min<qint64>(last, data.size() - 1);
    reply.status = 206;
    reply.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                               + QByteArray::number(data.size())});
    reply.pieces = {data.mid(first, last - first + 1)};
    return reply;
}

void LocalContentNetwork::answer(QSslSocket *socket, const ContentRequest &request)
{
    std::optional<ContentReply> custom = handler ? handler(request) : std::nullopt;
    const ContentReply reply = custom ? *custom : serveFile(request);
    if (reply.silent)
        return;
    // Counts the held pieces too, so the client knows that more is to come and keeps waiting for
    // it.
    qint64 total = 0;
    for (const auto &piece : reply.pieces)
        total += piece.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (reply.contentLengthOverride)
        head += "Content-Length: " + QByteArray::number(*reply.contentLengthOverride) + "\r\n";
    else if (reply.contentLength)
        head += "Content-Length: " + QByteArray::number(total) + "\r\n";
    // Without a length, only the end of the connection tells the client that the body is complete;
    // the branch below closes it for that reason.
    if (!reply.contentLength && !reply.contentLengthOverride)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);
    // With 3 pieces and `holdAfter` 1, one piece goes out now and two are held.
    const int sendNow = reply.holdAfter ? std::min<int>(*reply.holdAfter, reply.pieces.size()) : reply.pieces.size();
    for (int i = 0; i < sendNow; ++i) {
        socket->write(reply.pieces[i]);
        socket->flush();
    }
    if (sendNow < reply.pieces.size()) {
        // Replaces any answer held earlier. While pieces are held, the connection stays open, and
        // `closeAfterPieces` takes effect only when pushNext() has sent the last one.
        m_held = Held{socket, reply.pieces.mid(sendNow), reply.closeAfterPieces};
    } else if (reply.closeAfterPieces || (!reply.contentLength && !reply.contentLengthOverride)) {
        socket->disconnectFromHost();
    }
    Q_EMIT piecesWritten();
}

bool LocalContentNetwork::pushNext()
{
    // The socket pointer is null once the client's connection has ended and the socket was
    // deleted.
    if (!m_held || !m_held->socket || m_held->rest.isEmpty())
        return false;
    m_held->socket->write(m_held->rest.takeFirst());
    m_held->socket->flush();
    if (m_held->rest.isEmpty()) {
        if (m_held->closeAfter)
            m_held->socket->disconnectFromHost();
        m_held.reset();
    }
    return true;
}

} // namespace qavi::test
