/*
 * Answers the keep-alive calls with a logind inhibitor lock, whose file descriptor is kept for as
 * long as the lock is wanted. setActive() records the wish and moves the state, and acquire()
 * makes the D-Bus call and decides by the latest wish what happens to the lock that arrives. Calls
 * made while a lock is on its way share that one request.
 */
#include "core/network/logind_keep_alive.h"

#include "core/async/promise.h"
#include "core/logging/app_logger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include <memory>

namespace qavi {

namespace {
const QString kLogTag = QStringLiteral("pairing.keepalive");
} // namespace

LogindKeepAlive::LogindKeepAlive(QDBusConnection bus, LogindEndpoint endpoint, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_endpoint(std::move(endpoint))
{
}

LogindKeepAlive::~LogindKeepAlive() = default;

Task<> LogindKeepAlive::setActive(bool active)
{
    m_wanted = active;
    if (active) {
        // Only the released state starts a request. With true, false, true during one acquisition,
        // a single Inhibit call goes out and its lock is kept, because m_wanted ends as true.
        if (m_state == State::released) {
            // Set before acquire() is called, since acquire() writes the final state and that must
            // not be overwritten here.
            m_state = State::acquiring;
            m_acquiring = SharedTask<void>(acquire());
        }
    } else if (m_state == State::held) {
        // Closing our descriptor of the lock is what releases it.
        m_lock.reset();
        m_state = State::released;
    }
    if (m_state == State::acquiring) {
        // A local copy, because another setActive() may replace m_acquiring while this one waits.
        const auto acquiring = m_acquiring;
        try {
            co_await acquiring;
        } catch (...) {
            // acquire() reports its own failures.
        }
    }
}

Task<> LogindKeepAlive::acquire()
{
    QPointer<LogindKeepAlive> self(this);
    QString failure;
    std::optional<QDBusUnixFileDescriptor> lock;
    if (!m_bus.isConnected()) {
        failure = QStringLiteral("no system bus: ") + m_bus.lastError().message();
    } else {
        auto message = QDBusMessage::createMethodCall(m_endpoint.service, m_endpoint.path, m_endpoint.interface,
                                                      QStringLiteral("Inhibit"));
        message << kWhat << kWho << kWhy << kMode;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = m_bus.asyncCall(message);
        // Held by the slot too, which may outlive this frame when the object goes first.
        auto done = std::make_shared<Promise<void>>();
        const auto finished = done->future();
        auto *watcher = new QDBusPendingCallWatcher(reply, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher *w) {
            done->setValue();
            w->deleteLater();
        });
        co_await finished;
        // The object may have been destroyed during the wait, so no member may be touched before
        // this check.
        if (!self)
            co_return;
        if (reply.isError())
            failure = reply.error().name() + QStringLiteral(": ") + reply.error().message();
        else if (!reply.value().isValid())
            failure = QStringLiteral("logind answered without a lock");
        else
            lock = reply.value();
    }

    if (!lock) {
        m_state = State::released;
        if (!m_warned) {
            m_warned = true;
            Log::warn(kLogTag, QStringLiteral("No logind inhibitor; the computer may idle while paired"), failure);
        }
        co_return;
    }
    // A success arms the warning again, so the next failure after it is logged.
    m_warned = false;
    if (m_wanted) {
        m_lock = std::move(lock);
        m_state = State::held;
    } else {
        // Released while the lock was on its way: let it go at once.
        m_state = State::released;
    }
}

} // namespace qavi
