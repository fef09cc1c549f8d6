#include "app/scope/device_scope_host.h"

#include "app/scope/device_scope.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/scope/device_token_source.h"

#include <QPointer>

namespace qavi {

DeviceScopeHost::DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, QObject *parent)
    : QObject(parent), m_tokens(tokens), m_factory(std::move(factory))
{
    m_tokens.subscribe(this, [this] { onTokenChanged(); });
    onTokenChanged();
}

DeviceScopeHost::~DeviceScopeHost()
{
    // The process is ending: the scope goes without its asynchronous shutdown.
    if (m_current)
        Q_EMIT aboutToEnd(m_current.get());
    m_current.reset();
}

void DeviceScopeHost::onTokenChanged()
{
    spawn(m_transitions.run([self = QPointer<DeviceScopeHost>(this)] { return transitionOf(self); }),
          QStringLiteral("app.deviceScope"));
}

Task<> DeviceScopeHost::transitionOf(QPointer<DeviceScopeHost> self)
{
    // A transition queued before the host went away finds nothing to do.
    if (self)
        co_await self->transition();
}

Task<> DeviceScopeHost::shutdown()
{
    m_closed = true;
    auto closing = [self = QPointer<DeviceScopeHost>(this)] { return closingOf(self); };
    auto ended = m_transitions.run(std::move(closing));
    co_await std::move(ended);
}

Task<> DeviceScopeHost::closingOf(QPointer<DeviceScopeHost> self)
{
    if (self)
        co_await self->endCurrent();
}

Task<> DeviceScopeHost::endCurrent()
{
    QPointer<DeviceScopeHost> self(this);
    if (!m_current)
        co_return;
    Q_EMIT aboutToEnd(m_current.get());
    if (!self || !m_current)
        co_return;
    co_await m_current->shutdown();
    if (!self)
        co_return;
    m_current.reset();
    Q_EMIT currentChanged();
}

Task<> DeviceScopeHost::nextEventLoopTurn(QObject *context)
{
    // Held by the queued call; dropped unanswered (cancelling the wait) if `context` goes first.
    auto promise = std::make_shared<Promise<void>>();
    const auto turn = promise->future();
    QMetaObject::invokeMethod(context, [promise] { promise->setValue(); }, Qt::QueuedConnection);
    promise.reset();
    co_await turn;
}

Task<> DeviceScopeHost::transition()
{
    QPointer<DeviceScopeHost> self(this);
    if (m_closed)
        co_return;
    const auto token = m_tokens.deviceTokenState();
    if (token.phase() != DeviceTokenState::Phase::ready)
        co_return;
    auto wanted = token.token();
    if (m_current && wanted && m_current->deviceToken() == *wanted)
        co_return;
    if (m_current) {
        co_await nextEventLoopTurn(this);
        if (!self)
            co_return;
        // What the token says now decides: it may have come back, or be loading again.
        const auto now = m_tokens.deviceTokenState();
        if (now.phase() != DeviceTokenState::Phase::ready)
            co_return;
        wanted = now.token();
        if (wanted && m_current->deviceToken() == *wanted)
            co_return;
        if (wanted) {
            // A token replaced by another: the same pairing goes on playing; only its live
            // connection starts over under the new token.
            co_await m_current->replaceToken(*wanted);
            co_return;
        }
        Q_EMIT aboutToEnd(m_current.get());
        if (!self)
            co_return;
        // No token any more: the pairing's playback goes first, then the scope ends, and with it
        // any support session (access never outlives the pairing that granted it).
        co_await m_current->releaseForUnpair();
        if (!self)
            co_return;
        co_await m_current->shutdown(true);
        if (!self)
            co_return;
        m_current.reset();
        Q_EMIT currentChanged();
        if (!self)
            co_return;
    }
    // The token may have moved on meanwhile: the transition queued by that change follows it.
    const auto latest = m_tokens.deviceTokenState().token();
    if (!m_closed && latest && latest == wanted) {
        m_current = m_factory(*latest);
        Q_EMIT currentChanged();
    }
}

} // namespace qavi
