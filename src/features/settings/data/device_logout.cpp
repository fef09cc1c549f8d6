/*
 * Runs the sign-out of this device as one fixed sequence of awaited steps and keeps a record of
 * the revoke for as long as the service has not confirmed it. DeviceLogout reads the device id and
 * token first, stops playback and support, sends the revoke through SignOutRevocation, discards
 * queued data and only then deletes the pairing and token. Optional clean-up goes through
 * bestEffort, which logs failures and carries on, while reading the id or token and the final
 * deletions may fail the whole run. An unconfirmed revoke does not stop the local sign-out; it
 * only changes the answer and asks for a retry.
 */
#include "features/settings/data/device_logout.h"

#include "core/async/promise.h"
#include "core/async/with_timeout.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/pending_device_revoke_store.h"

#include <QPointer>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("device.logout");

// A step whose failure or time-out is logged with its fixed text and never stops the sign-out.
Task<> bestEffort(std::function<Task<>()> step, std::optional<Duration> limit, QString failureText,
                  ScopedAppLogger logger, Scheduler &scheduler)
{
    // A step that was not supplied counts as done, so callers can pass optional steps unchecked.
    if (!step)
        co_return;
    try {
        // Without a limit the step is awaited until it ends, however long that takes; with one, a
        // time-out arrives as an exception and is logged like any other failure.
        if (limit) {
            auto running = withTimeout(step(), *limit, scheduler);
            co_await std::move(running);
        } else {
            auto running = step();
            co_await std::move(running);
        }
    } catch (...) {
        logger.warn(kTag, failureText, describeException(std::current_exception()));
    }
}

} // namespace

SignOutRevocation::SignOutRevocation(PendingDeviceRevokeStore &store, ScopedAppLogger logger, const Clock &clock,
                                     Scheduler &scheduler)
    : m_store(store), m_logger(std::move(logger)), m_clock(clock), m_scheduler(scheduler)
{
}

Task<bool> SignOutRevocation::revoke(std::function<Task<>()> call, QString deviceId, std::optional<QString> token)
{
    // Written before the call and removed only after a confirmed one: an interrupted call (the
    // process ended, the connection dropped) leaves the record for the retrier.
    bool stored = false;
    // A failure to store the record is logged but does not prevent the call below; `stored` then
    // stays false, so no removal is tried.
    if (token && !token->isEmpty()) {
        try {
            auto putting = m_store.put(PendingDeviceRevoke{deviceId, *token, m_clock.utcNow(), 0});
            co_await std::move(putting);
            stored = true;
        } catch (...) {
            m_logger.warn(kTag, u"pending revoke of " + deviceId + u" was not stored",
                          describeException(std::current_exception()));
        }
    }
    try {
        auto calling = withTimeout(call(), kCallLimit, m_scheduler);
        co_await std::move(calling);
    } catch (...) {
        // Both a refusal and a time-out end here, with the record, if one was stored, left in
        // place for a later retry.
        co_return false;
    }
    if (stored) {
        try {
            auto removing = m_store.remove(deviceId);
            co_await std::move(removing);
        } catch (...) {
            // The answer remains true, because the service has already confirmed. A record left
            // behind may merely be sent again.
            m_logger.warn(kTag, u"pending revoke of " + deviceId + u" was not cleared",
                          describeException(std::current_exception()));
        }
    }
    co_return true;
}

Task<std::optional<QString>> settledDeviceToken(DeviceTokenController &tokens, Scheduler &scheduler, Duration limit)
{
    // A token that is already loaded skips the wait entirely.
    if (tokens.state().isLoading()) {
        // Shared by the signal handler and the timer, so the promise lives as long as either
        // callback still holds it.
        auto settled = std::make_shared<Promise<void>>();
        const auto connection = QObject::connect(&tokens, &StoredValueControllerBase::changed, [&tokens, settled] {
            // The signal may also announce a change that is still loading, so the state is checked
            // before the wait is ended.
            if (!tokens.state().isLoading())
                settled->setValue();
        });
        const auto timer = scheduler.singleShot(limit, [settled] { settled->setValue(); });
        const auto future = settled->future();
        co_await future;
        QObject::disconnect(connection);
    }
    // Also reached when the limit ran out first; the answer is then whatever the controller holds
    // at that moment.
    co_return tokens.currentToken();
}

DeviceLogout::DeviceLogout(Steps steps, SignOutRevocation &revocation, ScopedAppLogger logger, Scheduler &scheduler)
    : m_steps(std::move(steps)), m_revocation(revocation), m_logger(std::move(logger)), m_scheduler(scheduler)
{
}

Task<bool> DeviceLogout::signOut()
{
    // Copying the revocation copies its references, so the store, clock and scheduler must still
    // outlive the run even when this object does not.
    return run(m_steps, m_revocation, m_logger, m_scheduler);
}

Task<bool> DeviceLogout::run(Steps steps, SignOutRevocation revocation, ScopedAppLogger logger, Scheduler &scheduler)
{
    // Taken before anything is awaited: the device's services stay until the last step that needs
    // them has run.
    std::shared_ptr<void> held = steps.holdDevice ? steps.holdDevice() : nullptr;

    auto readingRecord = steps.pairedDeviceId();
    // A missing record becomes an empty id, which skips the revoke and the consent clean-up below
    // but not the other steps.
    const QString deviceId = (co_await std::move(readingRecord)).value_or(QString());
    // Read before anything is cleared: the revoke is recorded with the device's own token.
    std::optional<QString> token;
    if (steps.deviceToken) {
        auto readingToken = steps.deviceToken();
        token = co_await std::move(readingToken);
    }

    auto halting = bestEffort(steps.haltPlaybackAndReleaseSlot, kSlotReleaseLimit,
                              QStringLiteral("playback slot was not released before sign-out"), logger, scheduler);
    co_await std::move(halting);
    // Before the revoke: afterwards the service refuses the token the end would go out with.
    auto endingSupport = bestEffort(steps.endSupportSession, kSupportEndLimit,
                                    QStringLiteral("support session was not ended before sign-out"), logger, scheduler);
    co_await std::move(endingSupport);

    // Stays true when there is no device to revoke, so that case reports success and asks for no
    // retry.
    bool confirmed = true;
    if (!deviceId.isEmpty()) {
        // The closure holds its own copies of the call and the id, independent of this frame's
        // variables.
        auto revoking = revocation.revoke([call = steps.revokeCall, deviceId] { return call(deviceId); }, deviceId,
                                          token);
        confirmed = co_await std::move(revoking);
        if (steps.clearTelemetryConsent) {
            auto clearingConsent = bestEffort(
                [clear = steps.clearTelemetryConsent, deviceId] { return clear(deviceId); }, std::nullopt,
                QStringLiteral("telemetry consent of the signed-out device was not cleared"), logger, scheduler);
            co_await std::move(clearingConsent);
        }
    }

    auto discardingReports =
        bestEffort(steps.discardQueuedReports, std::nullopt,
                   QStringLiteral("queued reports of the signed-out pairing were not cleared"), logger, scheduler);
    co_await std::move(discardingReports);
    auto discardingDiagnostics =
        bestEffort(steps.discardQueuedDiagnostics, kDiagnosticsLimit,
                   QStringLiteral("queued health diagnostics of the signed-out pairing were not cleared"), logger,
                   scheduler);
    co_await std::move(discardingDiagnostics);
    // Released before the pairing is deleted: the steps that need the device's services are over
    // by now.
    held.reset();

    // Neither deletion is guarded: if clearing the pairing fails, the token is not touched and the
    // failure reaches the caller.
    auto clearingPairing = steps.clearPairing();
    co_await std::move(clearingPairing);
    auto clearingToken = steps.clearToken();
    co_await std::move(clearingToken);

    // Asked for last, once the local sign-out is complete.
    if (!confirmed && steps.scheduleRevokeRetry)
        steps.scheduleRevokeRetry();
    co_return confirmed;
}

} // namespace qavi
