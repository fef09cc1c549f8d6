/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS, that records requests
 * and plays scripted replies in the forms of the Connect protocol. Incoming bytes gather in a
 * buffer per socket; readFrom cuts whole requests out of it, replyFor picks the reply, and answer
 * writes it at once or after a delay. Unary replies carry a Content-Length, while streams are
 * chunked and go on through a FakeStream, by timed steps or by hand. Buffers, delayed replies and
 * streams are tied to their socket and go with it. Signals and timers drive everything, so an
 * event loop must be running.
 */
#include "support/fake_connect_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace qavi::test {

namespace {

// The protocol's HTTP status for each error code.
int httpStatusForCode(ConnectCode code)
{
    // Without a default label the compiler can warn when a new code has no status here; the return
    // after the switch covers values outside the enum.
    switch (code) {
    case ConnectCode::canceled:
        return 499;
    case ConnectCode::invalidArgument:
    case ConnectCode::failedPrecondition:
    case ConnectCode::outOfRange:
        return 400;
    case ConnectCode::deadlineExceeded:
        return 504;
    case ConnectCode::notFound:
        return 404;
    case ConnectCode::alreadyExists:
    case ConnectCode::aborted:
        return 409;
    case ConnectCode::permissionDenied:
        return 403;
    case ConnectCode::resourceExhausted:
        return 429;
    case ConnectCode::unimplemented:
        return 501;
    case ConnectCode::unavailable:
        return 503;
    case ConnectCode::unauthenticated:
        return 401;
    case ConnectCode::unknown:
    case ConnectCode::internal:
    case ConnectCode::dataLoss:
        return 500;
    }
    return 500;
}

QByteArray errorJson(ConnectCode code, const QString &message)
{
    QJsonObject object;
    object.insert(QStringLiteral("code"), connectCodeName(code));
    if (!message.isEmpty())
        object.insert(QStringLiteral("message"), message);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Stops after the last header line without the blank line, so the caller can add its framing
// header, Content-Length or Transfer-Encoding, and close the head itself.
QByteArray head(int status, const QByteArray &contentType, const Headers &extra)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Status") + "\r\n";
    if (!contentType.isEmpty())
        text += "Content-Type: " + contentType + "\r\n";
    for (const auto &[name, value] : extra)
        text += name + ": " + value + "\r\n";
    return text;
}

// The size is hexadecimal: 26 bytes are announced as "1a". Empty input would give "0\r\n\r\n",
// which is the end of a chunked body, so FakeStream::send() filters it out.
QByteArray chunk(const QByteArray &bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

} // namespace

// Returns the first match. An absent header and an empty one both give an empty array; hasHeader()
// tells them apart.
QByteArray RecordedRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray RecordedRequest::message() const
{
    if (!header("content-type").startsWith("application/connect+"))
        return body;
    // Skips the envelope prefix of one flag byte and four length bytes. The length is not read, so
    // anything after a first envelope is returned too; a body shorter than the prefix gives an
    // empty message.
    return body.size() >= 5 ? body.mid(5) : QByteArray();
}

FakeReply FakeReply::bytes(QByteArray messageBytes)
{
    FakeReply reply;
    reply.body = std::move(messageBytes);
    return reply;
}

FakeReply FakeReply::error(ConnectCode code, const QString &message)
{
    return http(httpStatusForCode(code), errorJson(code, message), "application/json");
}

FakeReply FakeReply::http(int status, QByteArray body, QByteArray contentType)
{
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

FakeReply FakeReply::stream(std::vector<StreamStep> steps, bool keepOpen)
{
    FakeReply reply;
    reply.kind = Kind::stream;
    reply.contentType = "application/connect+proto";
    reply.steps = std::move(steps);
    reply.keepStreamOpen = keepOpen;
    return reply;
}

// Callable on temporaries, as in FakeReply::bytes(x).withDelay(50). The result refers to that same
// temporary, so it must be used or moved from within the full expression.
FakeReply &&FakeReply::withDelay(int milliseconds) &&
{
    delayMs = milliseconds;
    return std::move(*this);
}

FakeReply &&FakeReply::withHeader(QByteArray name, QByteArray value) &&
{
    extraHeaders.append({std::move(name), std::move(value)});
    return std::move(*this);
}

// The length is big-endian after the flag byte: a 300-byte payload starts with flags, 00 00 01 2C.
QByteArray envelope(const QByteArray &payload, quint8 flags)
{
    const auto size = static_cast<quint32>(payload.size());
    QByteArray bytes;
    bytes.append(char(flags));
    bytes.append(char((size >> 24) & 0xFF));
    bytes.append(char((size >> 16) & 0xFF));
    bytes.append(char((size >> 8) & 0xFF));
    bytes.append(char(size & 0xFF));
    return bytes + payload;
}

QByteArray endStreamEnvelope(const QByteArray &json)
{
    // 0x02 is the Connect end-of-stream flag; the payload of that envelope is JSON even in a
    // protobuf stream.
    return envelope(json, 0x02);
}

// In a Connect stream the error travels in this last envelope and not in the HTTP status, which
// has been sent long before.
QByteArray endStreamErrorJson(ConnectCode code, const QString &message)
{
    return "{\"error\":" + errorJson(code, message) + "}";
}

// As a child of the socket the stream is deleted with it. closed() follows the disconnect, not
// finish(), which ends only the response body.
FakeStream::FakeStream(QTcpSocket *socket) : QObject(socket), m_socket(socket)
{
    connect(socket, &QTcpSocket::disconnected, this, &FakeStream::closed);
}

void FakeStream::send(const QByteArray &bytes)
{
    // Bytes sent after the end or the disconnect are dropped silently, so late test steps do no
    // harm.
    if (isOpen() && !bytes.isEmpty())
        m_socket->write(chunk(bytes));
}

void FakeStream::finish(const QByteArray &endStreamJson)
{
    // The envelope has to go first, because endWithoutFrame() marks the stream as ended and later
    // sends are ignored.
    send(endStreamEnvelope(endStreamJson));
    endWithoutFrame();
}

void FakeStream::endWithoutFrame()
{
    if (!isOpen())
        return;
    // The zero-length chunk ends the body while the connection stays open. Called without
    // finish(), this shows the client a complete HTTP response that has no end-of-stream envelope.
    m_socket->write("0\r\n\r\n");
    m_ended = true;
}

void FakeStream::abortConnection()
{
    // Cuts the connection without the closing chunk, so the client sees a truncated body.
    if (m_socket)
        m_socket->abort();
}

bool FakeStream::isOpen() const
{
    return !m_ended && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

FakeConnectService::FakeConnectService() : FakeConnectService(FakeServiceListen{}) {}

FakeConnectService::FakeConnectService(FakeServiceListen listen) : m_listen(std::move(listen))
{
    if (m_listen.tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*m_listen.tls);
        // A TLS connection is pending only once its handshake is done.
        connect(server.get(), &QTcpServer::pendingConnectionAvailable, this, &FakeConnectService::accept);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
        connect(m_server.get(), &QTcpServer::newConnection, this, &FakeConnectService::accept);
    }
    if (!m_server->listen(QHostAddress::LocalHost, m_listen.port))
        qFatal("fake service: cannot listen on 127.0.0.1");
    // When port 0 was asked for, the system picked one; storing it gives baseUrl() the real port
    // and lets setListening(true) come back on the same address.
    m_listen.port = m_server->serverPort();
}

FakeConnectService::~FakeConnectService() = default;

QUrl FakeConnectService::baseUrl() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2")
                    .arg(m_listen.tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_listen.port));
}

bool FakeConnectService::setListening(bool listening)
{
    if (!listening) {
        // close() only stops new connections, so the established ones are dropped separately.
        m_server->close();
        dropConnections();
        return true;
    }
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, m_listen.port);
}

bool FakeConnectService::isListening() const
{
    return m_server->isListening();
}

void FakeConnectService::enqueue(const QString &path, FakeReply reply)
{
    m_queued[path].push_back(std::move(reply));
}

void FakeConnectService::setDefault(const QString &path, FakeReply reply)
{
    m_defaults[path] = std::move(reply);
}

std::vector<RecordedRequest> FakeConnectService::requestsTo(const QString &path) const
{
    std::vector<RecordedRequest> found;
    for (const auto &request : m_requests) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

void FakeConnectService::accept()
{
    // One signal can stand for several waiting connections, hence the loop.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // Creates an empty buffer. Having an entry in this map is what marks a connection as live
        // for readFrom() and dropConnections().
        m_buffers[socket];
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            ++m_closedConnections;
            m_buffers.erase(socket);
            // Deletion is deferred because the socket is still emitting the signal that called
            // this.
            socket->deleteLater();
        });
    }
}

void FakeConnectService::dropConnections()
{
    // abort() emits disconnected during the call, and that handler erases from m_buffers, so the
    // loop needs its own copy of the sockets.
    std::vector<QTcpSocket *> sockets;
    for (const auto &entry : m_buffers)
        sockets.push_back(entry.first);
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

void FakeConnectService::readFrom(QTcpSocket *socket)
{
    auto found = m_buffers.find(socket);
    if (found == m_buffers.end())
        return;
    QByteArray &buffer = found->second;
    buffer += socket->readAll();
    // One read may hold part of a request or several of them: the loop takes out the complete ones
    // and leaves the rest in the buffer for the next readyRead.
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Splitting at "\n" leaves a "\r" on the lines, which trimmed() removes. value() gives an
        // empty string for an absent part, so a malformed request line does not index out of
        // range.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        request.path = QString::fromLatin1(requestLine.value(1));
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length")
                contentLength = value.toLongLong();
        }
        // With the blank line found at 120 and a length of 30, 154 bytes are needed. Until then
        // nothing is recorded, and the head is parsed again on the next read. Without a
        // Content-Length the body counts as empty.
        if (buffer.size() < headerEnd + 4 + contentLength)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        buffer.remove(0, headerEnd + 4 + contentLength);
        // Stored before answering, so a responder that looks through requestsTo() finds the
        // current request there.
        m_requests.push_back(request);
        answer(socket, request);
        Q_EMIT requestReceived(request.path);
        // The answer or a slot of the signal may have closed the connection, which erases the
        // entry that `buffer` refers to; the loop must not touch it again then.
        if (!m_buffers.contains(socket))
            return;
    }
}

void FakeConnectService::setResponder(const QString &path, Responder responder)
{
    m_responders[path] = std::move(responder);
}

void FakeConnectService::setFallbackResponder(Responder responder)
{
    m_fallback = std::move(responder);
}

// The first match wins: the path's responder, its queue, its default, the fallback responder, then
// 404. A responder therefore hides queued replies for the same path.
FakeReply FakeConnectService::replyFor(const RecordedRequest &request)
{
    const QString &path = request.path;
    if (auto responder = m_responders.find(path); responder != m_responders.end())
        return responder->second(request);
    if (auto queued = m_queued.find(path); queued != m_queued.end() && !queued->second.empty()) {
        // A queued reply is used once. With one queued and a default set, the first request gets
        // the queued reply and later ones get copies of the default.
        FakeReply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    if (auto fallback = m_defaults.find(path); fallback != m_defaults.end())
        return fallback->second;
    if (m_fallback)
        return m_fallback(request);
    return FakeReply::http(404, "no such method", "text/plain");
}

void FakeConnectService::answer(QTcpSocket *socket, const RecordedRequest &request)
{
    FakeReply reply = replyFor(request);
    if (reply.delayMs <= 0) {
        write(socket, reply);
        return;
    }
    // Parented to the socket: a client that gives up first takes the pending answer with it.
    QTimer::singleShot(reply.delayMs, socket, [this, socket, reply] { write(socket, reply); });
}

void FakeConnectService::write(QTcpSocket *socket, const FakeReply &reply)
{
    if (reply.kind == FakeReply::Kind::unary) {
        QByteArray text = head(reply.status, reply.contentType, reply.extraHeaders);
        text += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
        socket->write(text);
        return;
    }

    socket->write(head(reply.status, reply.contentType, reply.extraHeaders) + "Transfer-Encoding: chunked\r\n\r\n");
    auto *stream = new FakeStream(socket);
    if (reply.keepStreamOpen) {
        // Only streams kept open are stored and announced. The head is already written at this
        // point, so a slot of streamOpened can send at once, ahead of the scripted steps.
        m_streams.emplace_back(stream);
        Q_EMIT streamOpened(stream);
    }
    // Each step runs after its delay; the chain lives on the stream, which dies with the socket.
    auto steps = std::make_shared<std::vector<StreamStep>>(reply.steps);
    auto index = std::make_shared<std::size_t>(0);
    const bool keepOpen = reply.keepStreamOpen;
    // The function holds itself only weakly, since a strong reference would form a cycle that is
    // not freed. Pending timers and the destroyed connection below hold the strong ones.
    auto runNext = std::make_shared<std::function<void()>>();
    *runNext = [stream, steps, index, keepOpen, weakNext = std::weak_ptr(runNext)] {
        // After the last step the body ends with just the closing chunk, so an end-of-stream
        // envelope is sent only if a step contains it. A stream kept open is left to the test.
        if (*index >= steps->size()) {
            if (!keepOpen)
                stream->endWithoutFrame();
            return;
        }
        const StreamStep &step = (*steps)[(*index)++];
        auto next = weakNext.lock();
        // The next timer starts after this step is sent, so delays add up: steps of 10 and 20 ms
        // go out about 10 and 30 ms after the head. The stream as context cancels the step when it
        // is destroyed.
        QTimer::singleShot(step.delayMs, stream, [stream, bytes = step.bytes, next] {
            stream->send(bytes);
            (*next)();
        });
    };
    // Keeps the chain alive until the stream goes.
    connect(stream, &QObject::destroyed, [runNext] {});
    (*runNext)();
}

} // namespace qavi::test
