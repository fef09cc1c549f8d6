#include "app/scope/device_scope_host.h"

#include "app/scope/device_scope.h"
#include "app/scope/pairing_records_purge.h"
#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/scope/device_token_source.h"

#include <QPointer>

namespace qavi {

DeviceScopeHost::DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, PairingRecordsPurge *pairingRecords,
                                 QObject *parent)
    : QObject(parent), m_tokens(tokens), m_factory(std::move(factory)), m_pairingRecords(pairingRecords)
{
    m_tokens.subscribe(this, [this] { onTokenChanged(); });
    onTokenChanged();
}

DeviceScopeHost::~DeviceScopeHost()
{
    // An end still waiting for its holds resumes now and finds the host going.
    m_destroying = true;
    if (m_unheld)
        std::exchange(m_unheld, {})->setValue();
    // The process is ending: the scope goes without its asynchronous shutdown.
    if (m_current)
        Q_EMIT aboutToEnd(m_current.get());
    m_current.reset();
}

void DeviceScopeHost::onTokenChanged()
{
    // The pairing ends: marked now, in the same save as the first records its scope clears as it
    // sees the token go, so that no crash can leave some of them without the mark.
    if (m_pairingRecords && m_current && !m_closed) {
        const auto state = m_tokens.deviceTokenState();
        if (state.phase() == DeviceTokenState::Phase::ready && !state.hasToken())
            m_pairingRecords->markPending();
    }
    spawn(m_transitions.run([self = QPointer<DeviceScopeHost>(this)] { return transitionOf(self); }),
          QStringLiteral("app.deviceScope"));
}

Task<> DeviceScopeHost::transitionOf(QPointer<DeviceScopeHost> self)
{
    // A transition queued before the host went away finds nothing to do.
    if (self)
        co_await self->transition();
}

DeviceScopeHost::EndHold DeviceScopeHost::holdEnd()
{
    ++m_holds;
    // Null but owning: the deleter runs when the last copy goes.
    return EndHold(nullptr, [self = QPointer<DeviceScopeHost>(this)](void *) {
        if (self)
            self->releaseHold();
    });
}

void DeviceScopeHost::releaseHold()
{
    if (--m_holds == 0)
        wakeUnheld();
}

void DeviceScopeHost::wakeUnheld()
{
    if (!m_unheld)
        return;
    // On the next turn: whoever dropped the hold may still be running on what the end destroys.
    QMetaObject::invokeMethod(this, [unheld = std::exchange(m_unheld, {})] { unheld->setValue(); },
                              Qt::QueuedConnection);
}

Task<> DeviceScopeHost::whenUnheld()
{
    QPointer<DeviceScopeHost> self(this);
    // A hold taken between the release and the resumption keeps it waiting.
    while (self && m_holds > 0 && !m_closed && !m_destroying) {
        if (!m_unheld)
            m_unheld = std::make_shared<Promise<void>>();
        const auto unheld = m_unheld->future();
        try {
            co_await unheld;
        } catch (const OperationCancelled &) {
            co_return;
        }
    }
}

Task<> DeviceScopeHost::shutdown()
{
    m_closed = true;
    // The process is ending: an end that waits for its holds goes on.
    wakeUnheld();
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

Task<> DeviceScopeHost::finishPairingPurge()
{
    if (!m_pairingRecords || !m_pairingRecords->isPending())
        co_return;
    try {
        auto purging = m_pairingRecords->finish();
        co_await std::move(purging);
    } catch (...) {
        Log::warn(QStringLiteral("app.deviceScope"),
                  QStringLiteral("the ended pairing's records were not cleared; trying again at the next start"),
                  describeException(std::current_exception()));
    }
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
    // A token while the scope stands: its pairing goes on (a token that went and came back).
    if (m_current && wanted && m_pairingRecords)
        m_pairingRecords->unmarkPending();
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
        if (wanted && m_pairingRecords)
            m_pairingRecords->unmarkPending();
        if (wanted && m_current->deviceToken() == *wanted)
            co_return;
        if (wanted) {
            // A token replaced by another: the same pairing goes on playing; only its live
            // connection starts over under the new token.
            co_await m_current->replaceToken(*wanted);
            co_return;
        }
        if (m_holds > 0 && !m_closed) {
            co_await whenUnheld();
            if (!self || m_destroying)
                co_return;
            // A token that came back meanwhile has its own transition queued after this one.
            const auto after = m_tokens.deviceTokenState();
            if (after.phase() != DeviceTokenState::Phase::ready || after.token())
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
    // What the ended pairing stored goes before a scope could read it: now that its scope ended,
    // or at the first start after a purge that a crash or a kill cut short.
    if (!m_current) {
        co_await finishPairingPurge();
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
