#include "gen/connect/connect_call.h"

#include "core/async/errors.h"
#include "core/network/api_transport.h"
#include "core/network/connect_error.h"
#include "core/network/timed_network_access.h"
#include "core/network/transport_failure.h"
#include "gen/connect/connect_protocol.h"
#include "gen/connect/reply_pump.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <deque>
#include <limits>

namespace qavi::connect {

namespace {

QUrl methodUrl(const QUrl &baseUrl, const QString &path)
{
    // A base given with trailing "/" yields the same paths as one without.
    QString base = baseUrl.toString(QUrl::FullyEncoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    return QUrl(base + path, QUrl::StrictMode);
}

QNetworkRequest buildRequest(ApiTransport &transport, const QString &path, const char *contentType,
                             std::optional<Credential> &sent)
{
    QNetworkRequest request(methodUrl(transport.baseUrl(), path));
    request.setRawHeader("Content-Type", contentType);
    request.setRawHeader("Connect-Protocol-Version", "1");
    // Qt offers gzip and deflate unless the request names an encoding itself; "identity" keeps
    // every body uncompressed, as the calls never use compression.
    request.setRawHeader("Accept-Encoding", "identity");
    // An RPC is never redirected: a redirect must not carry the credential to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (auto credential = transport.credential(); credential && !credential->token.isEmpty()) {
        request.setRawHeader("Authorization", credential->headerValue().toUtf8());
        sent = std::move(credential);
    }
    return request;
}

ConnectError::Metadata responseMetadata(const QNetworkReply &reply)
{
    ConnectError::Metadata metadata;
    for (const auto &[name, value] : reply.rawHeaderPairs())
        metadata.append({name.toLower(), value});
    return metadata;
}

// Failures of Qt's network layer that lie below HTTP: connection, name lookup, TLS, time-outs,
// proxies, and a broken HTTP exchange. The other error codes only echo an HTTP status.
bool isBelowProtocol(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    if (error < QNetworkReply::ContentAccessDenied)
        return true;
    return error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

// The failure of a reply that ended below the protocol, as the network access judged it: a reply
// that its connect time-out aborted is a time-out (worth retrying), not a cancellation by the
// caller; the certificate errors of a failed handshake go along for the classification.
TransportFailure transportFailureOf(const QNetworkReply &reply)
{
    const TransportFailureBase failure = TimedNetworkAccess::failureOf(reply);
    const auto error = failure.networkError() == QNetworkReply::NoError ? QNetworkReply::ProtocolFailure
                                                                       : failure.networkError();
    return TransportFailure(error, failure.message(), failure.sslErrors());
}

bool endedBelowProtocol(const QNetworkReply &reply)
{
    return isBelowProtocol(TimedNetworkAccess::effectiveNetworkError(reply));
}

void throwIfBelowProtocol(const QNetworkReply &reply)
{
    const bool hasStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (endedBelowProtocol(reply) || !hasStatus)
        throw transportFailureOf(reply);
}

int httpStatus(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The service rejected the credential: the transport decides what that means for it.
[[noreturn]] void raise(const ConnectError &error, ApiTransport &transport, const std::optional<Credential> &sent)
{
    if (error.code() == ConnectCode::unauthenticated && sent)
        transport.onUnauthenticated(*sent);
    throw error;
}

std::optional<ConnectError> checkEncoding(const QNetworkReply &reply, const char *header,
                                          const ConnectError::Metadata &metadata)
{
    const QByteArray encoding = reply.rawHeader(header).trimmed();
    if (encoding.isEmpty() || encoding.compare("identity", Qt::CaseInsensitive) == 0)
        return std::nullopt;
    return ConnectError(ConnectCode::internal,
                        QStringLiteral("unsupported response encoding \"%1\"").arg(QString::fromLatin1(encoding)),
                        metadata);
}

} // namespace

Task<QByteArray> unaryCall(ApiTransport &transport, QString path, QByteArray requestBody,
                           std::optional<CancellationToken> token)
{
    if (token)
        token->throwIfCancelled();
    std::optional<Credential> sent;
    const QNetworkRequest request = buildRequest(transport, path, kUnaryContentType, sent);
    ReplyPump pump(transport.network().post(request, requestBody), token);

    QByteArray body;
    while (!pump.isFinished() && !pump.isCancelled()) {
        co_await pump.waitForProgress();
        body += pump.takeBody();
    }
    // The reply may also have gone with its network access between finishing and this wake-up.
    if (pump.isCancelled() || !pump.reply())
        throw OperationCancelled();

    const QNetworkReply &reply = *pump.reply();
    throwIfBelowProtocol(reply);
    const auto metadata = responseMetadata(reply);
    const int status = httpStatus(reply);
    if (status != 200)
        raise(errorForHttpStatus(status, body, metadata), transport, sent);
    if (auto error = checkContentType(reply.rawHeader("Content-Type"), false, metadata))
        raise(*error, transport, sent);
    if (auto error = checkEncoding(reply, "Content-Encoding", metadata))
        raise(*error, transport, sent);
    co_return body;
}

// The life of one stream: waiting for the answer's headers, reading envelopes, ended.
struct ConnectStream::State {
    enum class Phase { awaitingHeaders, readingErrorBody, streaming, ended };

    ApiTransport *transport = nullptr;
    std::optional<Credential> sent;
    std::unique_ptr<ReplyPump> pump;
    Phase phase = Phase::awaitingHeaders;
    QByteArray early;       // body bytes that came before the status was known
    QByteArray errorBody;
    EnvelopeReader reader;
    std::deque<QByteArray> messages;
    std::exception_ptr failure;   // how the stream ended; none for a normal end

    void end(std::exception_ptr error)
    {
        phase = Phase::ended;
        failure = std::move(error);
        pump.reset();   // aborts the reply if it still runs
    }

    void fail(const ConnectError &error)
    {
        if (error.code() == ConnectCode::unauthenticated && sent)
            transport->onUnauthenticated(*sent);
        end(std::make_exception_ptr(error));
    }

    void cancel()
    {
        if (phase == Phase::ended)
            return;
        messages.clear();
        end(std::make_exception_ptr(OperationCancelled()));
    }

    // Takes in what the reply delivered since the last step.
    void advance()
    {
        if (pump->isCancelled() || !pump->reply()) {
            cancel();
            return;
        }
        const QNetworkReply &reply = *pump->reply();
        QByteArray bytes = pump->takeBody();
        const bool finished = pump->isFinished();

        if (phase == Phase::awaitingHeaders) {
            const bool hasStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
            if (!hasStatus && !finished) {
                early += bytes;
                return;
            }
            bytes.prepend(std::exchange(early, QByteArray()));
            if (finished && (!hasStatus || endedBelowProtocol(reply))) {
                try {
                    throwIfBelowProtocol(reply);
                } catch (...) {
                    end(std::current_exception());
                }
                return;
            }
            if (httpStatus(reply) != 200) {
                phase = Phase::readingErrorBody;
            } else {
                const auto metadata = responseMetadata(reply);
                if (auto error = checkContentType(reply.rawHeader("Content-Type"), true, metadata))
                    return fail(*error);
                if (auto error = checkEncoding(reply, "Connect-Content-Encoding", metadata))
                    return fail(*error);
                phase = Phase::streaming;
            }
        }

        if (phase == Phase::readingErrorBody) {
            errorBody += bytes;
            if (!finished)
                return;
            if (endedBelowProtocol(reply)) {
                end(std::make_exception_ptr(transportFailureOf(reply)));
                return;
            }
            return fail(errorForHttpStatus(httpStatus(reply), errorBody, responseMetadata(reply)));
        }

        reader.append(bytes);
        while (auto envelope = reader.next()) {
            if (envelope->isEndStream()) {
                if (auto error = endOfStreamError(envelope->payload, responseMetadata(reply)))
                    return fail(*error);
                end(nullptr);
                return;
            }
            if (envelope->isCompressed()) {
                return fail(ConnectError(
                    ConnectCode::internal, QStringLiteral("received a compressed message, but no compression was negotiated"),
                    responseMetadata(reply)));
            }
            messages.push_back(std::move(envelope->payload));
        }
        if (!finished)
            return;
        if (endedBelowProtocol(reply)) {
            end(std::make_exception_ptr(transportFailureOf(reply)));
            return;
        }
        // The answer ended cleanly but without its closing frame: the stream was cut short.
        fail(ConnectError(ConnectCode::unavailable, QStringLiteral("stream ended without an end-of-stream frame"),
                          responseMetadata(reply)));
    }
};

namespace {

Task<std::optional<QByteArray>> nextMessage(std::shared_ptr<ConnectStream::State> state)
{
    using Phase = ConnectStream::State::Phase;
    for (;;) {
        if (state->phase != Phase::ended && state->pump->isCancelled())
            state->cancel();
        if (!state->messages.empty()) {
            QByteArray message = std::move(state->messages.front());
            state->messages.pop_front();
            co_return message;
        }
        if (state->phase == Phase::ended) {
            if (state->failure)
                std::rethrow_exception(state->failure);
            co_return std::nullopt;
        }
        co_await state->pump->waitForProgress();
        if (state->phase != Phase::ended)
            state->advance();
    }
}

} // namespace

ConnectStream::ConnectStream(ApiTransport &transport, QString path, QByteArrayView requestMessage,
                             std::optional<CancellationToken> token)
    : m_state(std::make_shared<State>())
{
    m_state->transport = &transport;
    if (token && token->isCancelled()) {
        m_state->cancel();
        return;
    }
    QNetworkRequest request = buildRequest(transport, path, kStreamContentType, m_state->sent);
    // The stream may stay silent for as long as the service likes: lift any transfer time-out that
    // the network access would apply (Qt has no "none" for a single request; 24 days is none).
    request.setTransferTimeout(std::numeric_limits<int>::max());
    QNetworkReply *reply = transport.network().post(request, encodeEnvelope(requestMessage));
    m_state->pump = std::make_unique<ReplyPump>(reply, std::move(token));
}

ConnectStream::ConnectStream(ConnectStream &&) noexcept = default;

ConnectStream &ConnectStream::operator=(ConnectStream &&other) noexcept
{
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ConnectStream::~ConnectStream()
{
    cancel();
}

Task<std::optional<QByteArray>> ConnectStream::next()
{
    return nextMessage(m_state);
}

void ConnectStream::cancel()
{
    if (m_state && m_state->phase != State::Phase::ended)
        m_state->cancel();
}

} // namespace qavi::connect
