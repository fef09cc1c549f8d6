#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class QNetworkReply;

namespace qavi::connect {

// Owns one network reply of a call and lets a coroutine wait for its progress: body bytes as they
// arrive, the end of the reply, or the call's cancellation. Waiters are resumed from the event
// loop, never from inside the reply's own signals, so a resumed call may abort or drop the reply.
// Destroying the pump aborts a reply that is still running.
class ReplyPump {
public:
    ReplyPump(QNetworkReply *reply, std::optional<CancellationToken> token);
    ReplyPump(const ReplyPump &) = delete;
    ReplyPump &operator=(const ReplyPump &) = delete;
    ~ReplyPump();

    // Returns at once when there is news (body bytes not yet taken, the end, a cancellation);
    // otherwise waits for the next.
    Task<> waitForProgress();

    // Body bytes received since the last call.
    QByteArray takeBody();

    bool isFinished() const;
    // Cancelled by the token, or the reply was destroyed by someone else (its network access
    // manager went away): either way the call ends as cancelled.
    bool isCancelled() const;
    // The reply; null once it was destroyed elsewhere.
    QNetworkReply *reply() const { return m_reply.data(); }

    // Aborts the reply (idempotent); the call then ends as cancelled.
    void abort();

private:
    struct State;
    // Shared with the reply's signal handlers and the queued wake-ups, which may outlive a wait.
    std::shared_ptr<State> m_state;
    QPointer<QNetworkReply> m_reply;
    QMetaObject::Connection m_connections[3];
    CancellationToken::Registration m_cancelRegistration;
};

} // namespace qavi::connect
