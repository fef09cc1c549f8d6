#include "app/scope/device_scope_host.h"

#include "app/scope/device_scope.h"
#include "app/scope/pairing_records_purge.h"
#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/scope/device_token_source.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace qavi {

DeviceScopeHost::DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, Scheduler &scheduler,
                                 PairingRecordsPurge *pairingRecords, QObject *parent)
    : QObject(parent), m_tokens(tokens), m_factory(std::move(factory)), m_scheduler(scheduler),
      m_pairingRecords(pairingRecords)
{
    m_tokens.subscribe(this, [this] { onTokenChanged(); });
    onTokenChanged();
}

DeviceScopeHost::~DeviceScopeHost()
{
    // An end still waiting for its holds, or a purge waiting to try again, resumes now and finds
    // the host going.
    m_destroying = true;
    m_closing.cancel();
    if (m_unheld)
        std::exchange(m_unheld, {})->setValue();
    // The process is ending: the scope goes without its asynchronous shutdown.
    if (m_current)
        Q_EMIT aboutToEnd(m_current.get());
    m_current.reset();
}

void DeviceScopeHost::onTokenChanged()
{
    const auto state = m_tokens.deviceTokenState();
    if (m_current && !m_closed && state.phase() == DeviceTokenState::Phase::ready) {
        if (!state.hasToken()) {
            // The pairing ends: marked now, in the same save as the first records its scope clears
            // as it sees the token go, so that no crash can leave some of them without the mark.
            if (m_pairing == Pairing::standing) {
                m_pairing = Pairing::ended;
                if (m_pairingRecords)
                    m_pairingRecords->markPending(m_pairingName);
            }
        } else if (m_pairing == Pairing::standing) {
            // A token replaced by another while the pairing stands: the same pairing's, whose records
            // the new token claims from now on.
            m_pairingToken = *state.token();
            if (m_pairingRecords)
                m_pairingRecords->claimFor(m_pairingToken);
        }
    }
    spawn(m_transitions.run([self = QPointer<DeviceScopeHost>(this)] { return transitionOf(self); }),
          QStringLiteral("app.deviceScope"));
}

bool DeviceScopeHost::carriesOnPairing(const QString &token)
{
    switch (m_pairing) {
    case Pairing::standing:
        return true;
    case Pairing::ended:
        // Only its own token brings an ended pairing back: a token that went and came back.
        if (token != m_pairingToken)
            return false;
        m_pairing = Pairing::standing;
        if (m_pairingRecords)
            m_pairingRecords->unmarkPending(m_pairingName);
        return true;
    case Pairing::ending:
        break;
    }
    return false;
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
    // The process is ending: an end that waits for its holds goes on, a purge gives up its pause.
    wakeUnheld();
    m_closing.cancel();
    auto closing = [self = QPointer<DeviceScopeHost>(this)] { return closingOf(self); };
    auto ended = m_transitions.run(std::move(closing));
    co_await std::move(ended);
}

Task<> DeviceScopeHost::closingOf(QPointer<DeviceScopeHost> self)
{
    if (self)
        co_await self->endCurrent();
    if (self)
        co_await self->finishPairingPurgeBeforeQuit();
}

Task<> DeviceScopeHost::finishPairingPurgeBeforeQuit()
{
    if (!m_pairingRecords || !m_pairingRecords->isPending())
        co_return;
    // The disk may have room again while the purge waited for its next try; the mark may never
    // have reached it.
    try {
        auto purging = m_pairingRecords->finish();
        co_await std::move(purging);
    } catch (...) {
        Log::warn(QStringLiteral("app.deviceScope"),
                  QStringLiteral("the ended pairing's records were not cleared before the quit; the next start "
                                 "clears them before it builds a player"),
                  describeException(std::current_exception()));
        co_return;
    }
    Log::info(QStringLiteral("app.deviceScope"),
              QStringLiteral("the ended pairing's records were cleared at the quit"));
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
    QPointer<DeviceScopeHost> self(this);
    if (!m_pairingRecords || !m_pairingRecords->isPending())
        co_return;
    Duration pause = kFirstPurgeRetry;
    bool failed = false;
    for (;;) {
        std::exception_ptr failure;
        try {
            auto purging = m_pairingRecords->finish();
            co_await std::move(purging);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (!failure) {
            if (failed)
                Log::info(QStringLiteral("app.deviceScope"),
                          QStringLiteral("the ended pairing's records were cleared"));
            co_return;
        }
        if (!failed)
            Log::warn(QStringLiteral("app.deviceScope"),
                      QStringLiteral("the ended pairing's records were not cleared; no player is built until they are"),
                      describeException(failure));
        failed = true;
        // Without a token no scope waits for the purge: the next token or the next start tries again.
        if (m_closed || m_destroying || !m_tokens.deviceTokenState().hasToken())
            co_return;
        try {
            auto pausing = m_scheduler.sleep(pause, m_closing);
            co_await std::move(pausing);
        } catch (const OperationCancelled &) {
            co_return;
        }
        if (!self || m_closed || m_destroying)
            co_return;
        pause = std::min(pause * 2, kLastPurgeRetry);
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
    if (m_current && wanted && carriesOnPairing(*wanted) && m_current->deviceToken() == *wanted)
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
        if (wanted && carriesOnPairing(*wanted)) {
            if (m_current->deviceToken() == *wanted)
                co_return;
            // A token replaced by another: the same pairing goes on playing; only its live
            // connection starts over under the new token.
            co_await m_current->replaceToken(*wanted);
            co_return;
        }
        // No token, or a new pairing's: the scope's pairing has ended.
        if (m_holds > 0 && !m_closed) {
            co_await whenUnheld();
            if (!self || m_destroying)
                co_return;
            const auto after = m_tokens.deviceTokenState();
            if (after.phase() != DeviceTokenState::Phase::ready)
                co_return;
            wanted = after.token();
            // Its own token that came back meanwhile has its own transition queued after this one.
            if (wanted && carriesOnPairing(*wanted))
                co_return;
        }
        m_pairing = Pairing::ending;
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
    // or at the first start after a purge that a crash or a kill cut short. A purge that is still
    // owed keeps the next scope from being built: the mark would sweep away what that scope stores.
    if (!m_current) {
        // Records that another pairing claims outlived its end unmarked (nothing could be saved then):
        // they go before this token's player could read them.
        if (m_pairingRecords && wanted && m_pairingRecords->owePurgeOfAnotherPairing(*wanted))
            Log::warn(QStringLiteral("app.deviceScope"),
                      QStringLiteral("records of an earlier pairing were found beside a new pairing's token; they "
                                     "are cleared before its player is built"));
        co_await finishPairingPurge();
        if (!self)
            co_return;
        if (m_pairingRecords && m_pairingRecords->isPending())
            co_return;
    }
    // The token may have moved on meanwhile: the transition queued by that change follows it.
    const auto latest = m_tokens.deviceTokenState().token();
    if (!m_closed && latest && latest == wanted) {
        m_pairing = Pairing::standing;
        m_pairingToken = *latest;
        m_pairingName = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The claim joins the save of the first records the scope stores.
        if (m_pairingRecords)
            m_pairingRecords->claimFor(*latest);
        m_current = m_factory(*latest);
        Q_EMIT currentChanged();
    }
}

} // namespace qavi
