#pragma once

// A Connect service for tests: a real HTTP/1.1 server on 127.0.0.1 that each test scripts per
// method path. It answers with a message, a Connect error, a bare HTTP status, after a delay, or
// with a stream whose body chunks the test pushes over time (whole envelopes, several at once, or
// pieces of one). It records every request it received, with its headers, for the test to check.
//
// Plain QTcpServer with hand-written HTTP framing: the test decides exactly where chunks begin
// and end, and a client that goes away mid-stream cannot make the server write to a dead socket.

#include "core/network/connect_error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace qavi::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One request as the fake service received it. Header names are in lower case.
struct RecordedRequest {
    QByteArray method;
    QString path;
    Headers headers;
    QByteArray body;

    // The value of a header; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // The request message: the body of a unary call, or the payload of a stream's one envelope.
    QByteArray message() const;
};

// One body chunk of a scripted stream, written after waiting `delayMs` from the previous step.
struct StreamStep {
    int delayMs = 0;
    QByteArray bytes;
};

// What the service answers to one request.
struct FakeReply {
    enum class Kind { unary, stream };

    Kind kind = Kind::unary;
    int status = 200;
    QByteArray contentType = "application/proto";
    QByteArray body;
    Headers extraHeaders;
    int delayMs = 0;
    std::vector<StreamStep> steps;   // streams: written one chunk per step
    bool keepStreamOpen = false;     // streams: leave the response open after the steps

    // 200 with a message as "application/proto".
    static FakeReply bytes(QByteArray messageBytes);
    template<typename Message>
    static FakeReply message(const Message &message)
    {
        const std::string bytes = message.SerializeAsString();
        return FakeReply::bytes(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }
    // A Connect error: the protocol's HTTP status for the code and a JSON body.
    static FakeReply error(ConnectCode code, const QString &message);
    // Any status, body and content type.
    static FakeReply http(int status, QByteArray body = {}, QByteArray contentType = "text/plain");
    // A streaming answer ("application/connect+proto", chunked) written step by step; it stays open
    // for FakeStream pushes when `keepOpen` (and then needs no steps at all).
    static FakeReply stream(std::vector<StreamStep> steps, bool keepOpen = false);

    FakeReply &&withDelay(int milliseconds) &&;
    FakeReply &&withHeader(QByteArray name, QByteArray value) &&;
};

// One streaming response that is still open; the test writes its body.
class FakeStream : public QObject {
    Q_OBJECT

public:
    explicit FakeStream(QTcpSocket *socket);

    // Writes bytes as one HTTP chunk.
    void send(const QByteArray &bytes);
    // Writes the end-of-stream frame with this JSON ("{}" is a normal end) and ends the response.
    void finish(const QByteArray &endStreamJson = "{}");
    // Ends the response without an end-of-stream frame.
    void endWithoutFrame();
    // Drops the connection mid-stream.
    void abortConnection();
    // The client is still connected and the response was not ended.
    bool isOpen() const;

Q_SIGNALS:
    void closed();

private:
    QPointer<QTcpSocket> m_socket;
    bool m_ended = false;
};

// Frames a payload as a stream envelope.
QByteArray envelope(const QByteArray &payload, quint8 flags = 0);
template<typename Message>
QByteArray envelopeOf(const Message &message)
{
    const std::string bytes = message.SerializeAsString();
    return envelope(QByteArray(bytes.data(), qsizetype(bytes.size())));
}
// The end-of-stream frame: flags 0x02 and a JSON payload ("{}" for a normal end).
QByteArray endStreamEnvelope(const QByteArray &json = "{}");
QByteArray endStreamErrorJson(ConnectCode code, const QString &message);

// Where the fake service listens: plain http on a port the system chooses unless told otherwise.
struct FakeServiceListen {
    // Serves https with this configuration (its local certificate chain and private key).
    std::optional<QSslConfiguration> tls;
    // 0: the system chooses.
    quint16 port = 0;
};

class FakeConnectService : public QObject {
    Q_OBJECT

public:
    FakeConnectService();
    explicit FakeConnectService(FakeServiceListen listen);
    ~FakeConnectService() override;

    // "http://127.0.0.1:<port>" ("https" with TLS); the port is chosen by the system unless given.
    QUrl baseUrl() const;

    // Stops listening and drops every connection (a service that went away), or listens again on
    // the same port. False when listening again failed.
    bool setListening(bool listening);
    bool isListening() const;

    // Queues an answer for the next request to `path`; queued answers are used in order.
    void enqueue(const QString &path, FakeReply reply);
    // The answer to `path` once its queue is empty. A path with neither answers 404.
    void setDefault(const QString &path, FakeReply reply);
    // Answers every request to `path` from the request itself (before queued and default answers).
    using Responder = std::function<FakeReply(const RecordedRequest &request)>;
    void setResponder(const QString &path, Responder responder);
    // Answers requests to any path that has no responder, queued or default answer (instead of 404).
    void setFallbackResponder(Responder responder);

    const std::vector<RecordedRequest> &requests() const { return m_requests; }
    std::vector<RecordedRequest> requestsTo(const QString &path) const;
    // Streaming responses that were kept open, in the order they started.
    const std::vector<QPointer<FakeStream>> &streams() const { return m_streams; }
    // Closes every client connection at once, answers still held included.
    void dropConnections();
    // Connections that the service has seen close.
    int closedConnections() const { return m_closedConnections; }

Q_SIGNALS:
    void requestReceived(const QString &path);
    void streamOpened(qavi::test::FakeStream *stream);

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request);
    void write(QTcpSocket *socket, const FakeReply &reply);
    FakeReply replyFor(const RecordedRequest &request);

    std::unique_ptr<QTcpServer> m_server;
    std::map<QString, std::deque<FakeReply>> m_queued;
    std::map<QString, FakeReply> m_defaults;
    std::map<QString, Responder> m_responders;
    Responder m_fallback;
    FakeServiceListen m_listen;
    std::vector<RecordedRequest> m_requests;
    std::vector<QPointer<FakeStream>> m_streams;
    std::map<QTcpSocket *, QByteArray> m_buffers;   // bytes received and not yet parsed
    int m_closedConnections = 0;
};

} // namespace qavi::test
