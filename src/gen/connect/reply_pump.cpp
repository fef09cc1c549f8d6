/*
 * Turns the signals of a network reply into something a coroutine can await. The handlers collect
 * bytes and flags in a shared State and post a wake-up; waitForProgress() returns when there is
 * news, after which the caller takes the body and checks the two end conditions. Once the reply is
 * finished or cancelled, each wait returns at once, so a reading loop must test for both to stop.
 */
#include "gen/connect/reply_pump.h"

#include "core/async/promise.h"

#include <QCoreApplication>
#include <QNetworkReply>

namespace qavi::connect {

struct ReplyPump::State {
    QByteArray body;
    bool finished = false;
    bool cancelled = false;
    bool wakePosted = false;
    std::optional<Promise<void>> wake;

    bool hasNews() const { return !body.isEmpty() || finished || cancelled; }

    // Wakes the waiter from the event loop; several events before it runs give one wake-up.
    static void postWake(const std::shared_ptr<State> &state)
    {
        // Without a waiter nothing is posted: the news stays in the state, and the next
        // waitForProgress() finds it through hasNews().
        if (state->wakePosted || !state->wake || !QCoreApplication::instance())
            return;
        state->wakePosted = true;
        std::weak_ptr<State> weak = state;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                auto s = weak.lock();
                if (!s)
                    return;
                s->wakePosted = false;
                // The promise is taken out before it is fulfilled, so a wait that starts on
                // resumption gets a new one.
                if (auto wake = std::exchange(s->wake, std::nullopt))
                    wake->setValue();
            },
            Qt::QueuedConnection);
    }
};

// The handlers see only signals emitted from here on, so the reply must not have finished before
// it is handed over.
ReplyPump::ReplyPump(QNetworkReply *reply, std::optional<CancellationToken> token)
    : m_state(std::make_shared<State>()), m_reply(reply)
{
    auto state = m_state;
    m_connections[0] = QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply] {
        state->body += reply->readAll();
        State::postWake(state);
    });
    m_connections[1] = QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply] {
        if (reply->isOpen())   // an aborted reply is closed and has nothing left to read
            state->body += reply->readAll();
        state->finished = true;
        State::postWake(state);
    });
    m_connections[2] = QObject::connect(reply, &QObject::destroyed, [state] {
        // Destruction after a normal end is no cancellation, and the result stays readable.
        if (!state->finished)
            state->cancelled = true;
        State::postWake(state);
    });
    if (token) {
        m_cancelRegistration = token->onCancel([this] { abort(); });
    }
}

ReplyPump::~ReplyPump()
{
    // The callback captures this, so it has to go before the pump does.
    m_cancelRegistration.reset();
    // A coroutine still waiting must not wait forever: it wakes up to a cancelled call.
    if (!m_state->finished)
        m_state->cancelled = true;
    State::postWake(m_state);
    if (QNetworkReply *reply = m_reply.data()) {
        // abort() emits finished at once; disconnecting first keeps that handler from running
        // during the teardown.
        for (const auto &connection : m_connections)
            QObject::disconnect(connection);
        if (reply->isRunning())
            reply->abort();
        // The pump may be dropped while the reply is still emitting a signal, so deletion is left
        // to the event loop.
        reply->deleteLater();
    }
}

Task<> ReplyPump::waitForProgress()
{
    if (m_state->hasNews())
        co_return;
    // This copy keeps the state alive while suspended. The queued wake-up holds only a weak
    // pointer and would find nothing once the pump is gone.
    auto state = m_state;
    if (!state->wake)
        state->wake.emplace();
    const Future<void> woken = state->wake->future();
    co_await woken;
}

QByteArray ReplyPump::takeBody()
{
    return std::exchange(m_state->body, QByteArray());
}

bool ReplyPump::isFinished() const
{
    // An aborted reply ends with both flags set; cancellation wins.
    return m_state->finished && !m_state->cancelled;
}

bool ReplyPump::isCancelled() const
{
    return m_state->cancelled;
}

void ReplyPump::abort()
{
    if (m_state->cancelled || m_state->finished)
        return;
    m_state->cancelled = true;
    // abort() emits finished at once; the handler then records the end and wakes the waiter.
    if (QNetworkReply *reply = m_reply.data())
        reply->abort();
    State::postWake(m_state);
}

} // namespace qavi::connect
