#pragma once

// The Connect calls that the service clients make: one unary call (POST of a binary message,
// binary answer) and one server stream (an enveloped request, enveloped answers until the
// end-of-stream frame). Both take the credential from the transport once, as the request is sent,
// and tell the transport when the service rejects it as "unauthenticated".
//
// Failures reach the caller as:
//   ConnectError        the service (or the protocol) failed the call;
//   TransportFailure    the call failed below the protocol (lookup, connection, TLS, time-out);
//   OperationCancelled  the caller cancelled the call, or its network access went away.
//
// The transport must outlive every call made through it. Nothing here logs: request and answer
// bodies may hold secrets (a password, tokens, content keys).

#include "core/async/cancellation.h"
#include "core/async/task.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::connect {

// POSTs `requestBody` to the base URL followed by `path` ("/qavi.music.v1.<Service>/<Method>") and
// yields the body of the answer.
Task<QByteArray> unaryCall(ApiTransport &transport, QString path, QByteArray requestBody,
                           std::optional<CancellationToken> token = std::nullopt);

// A server-streaming call, started when constructed. Read it with next() from one coroutine at a
// time. There is no time limit on the transfer: the stream stays open as long as the service keeps
// it. Destroying the stream ends the call; a reader still waiting in next() then resumes with
// OperationCancelled.
class ConnectStream {
public:
    ConnectStream(ApiTransport &transport, QString path, QByteArrayView requestMessage,
                  std::optional<CancellationToken> token = std::nullopt);
    ConnectStream(ConnectStream &&) noexcept;
    ConnectStream &operator=(ConnectStream &&) noexcept;
    ConnectStream(const ConnectStream &) = delete;
    ConnectStream &operator=(const ConnectStream &) = delete;
    ~ConnectStream();

    // The next message of the stream; none when the stream ended normally. Messages that arrived
    // before a failure are yielded first; a cancellation drops them.
    Task<std::optional<QByteArray>> next();

    // Ends the call at the caller's side (idempotent); the next read throws OperationCancelled.
    void cancel();

    struct State;

private:
    // Shared with the coroutine of a pending next(), which may resume after the stream is gone.
    std::shared_ptr<State> m_state;
};

} // namespace qavi::connect
