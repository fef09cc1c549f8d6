#pragma once

// Typed forms of the Connect calls for generated Protocol Buffers messages. Templates over the
// message type, so this header needs no protobuf header of its own; the service clients include
// the messages they use.

#include "core/network/connect_error.h"
#include "gen/connect/connect_call.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

#include <optional>

namespace qavi::connect {

namespace detail {

template<typename Message>
QByteArray encodeMessage(const Message &message)
{
    QByteArray bytes(static_cast<qsizetype>(message.ByteSizeLong()), Qt::Uninitialized);
    message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

template<typename Message>
Message decodeMessage(const QByteArray &bytes)
{
    Message message;
    if (!message.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()))) {
        throw ConnectError(ConnectCode::internal,
                           QStringLiteral("failed to decode ") + QString::fromStdString(message.GetTypeName()));
    }
    return message;
}

template<typename Response>
Task<Response> decodeAnswer(Task<QByteArray> call)
{
    const QByteArray bytes = co_await std::move(call);
    co_return decodeMessage<Response>(bytes);
}

template<typename Message>
Task<std::optional<Message>> decodeNext(Task<std::optional<QByteArray>> read)
{
    const std::optional<QByteArray> bytes = co_await std::move(read);
    if (!bytes)
        co_return std::nullopt;
    co_return decodeMessage<Message>(*bytes);
}

} // namespace detail

// One unary call. The request is encoded before the call starts, so it may be a temporary.
template<typename Response, typename Request>
Task<Response> unary(ApiTransport &transport, const char *path, const Request &request,
                     std::optional<CancellationToken> token)
{
    return detail::decodeAnswer<Response>(
        unaryCall(transport, QString::fromLatin1(path), detail::encodeMessage(request), std::move(token)));
}

// The messages of a server stream, decoded one by one. A message that does not decode fails the
// read with ConnectError (internal); the owner should then drop the stream.
template<typename Message>
class ServerStream {
public:
    explicit ServerStream(ConnectStream raw) : m_raw(std::move(raw)) {}

    // The next message; none once the stream ended normally. See ConnectStream::next().
    Task<std::optional<Message>> next() { return detail::decodeNext<Message>(m_raw.next()); }
    // Ends the call at the caller's side (idempotent).
    void cancel() { m_raw.cancel(); }

private:
    ConnectStream m_raw;
};

// Starts a server-streaming call.
template<typename Response, typename Request>
ServerStream<Response> serverStream(ApiTransport &transport, const char *path, const Request &request,
                                    CancellationToken token)
{
    return ServerStream<Response>(
        ConnectStream(transport, QString::fromLatin1(path), detail::encodeMessage(request), std::move(token)));
}

} // namespace qavi::connect
