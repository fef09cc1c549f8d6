/*
 * Delivers stored device revokes that were not confirmed at sign-out, and gives up on those that
 * are too old, refused or tried too often. A pass reads the stored records and attempts them one
 * after another; each attempt ends with its record removed or stored again with a new attempt
 * count. onResumed runs a pass and then arms a one-shot timer if records remain, and that timer
 * calls onResumed again, so the cycle lasts until the store is empty, a read of it fails or the
 * retrier is disposed. Coroutines watch m_life, since the retrier can be destroyed while they
 * wait.
 */
#include "features/settings/data/pending_device_revoke_retrier.h"

#include "core/async/spawn.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "core/storage/pending_device_revoke_store.h"

#include <algorithm>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("device.revoke.retry");

// Rethrows the stored exception to look at its type, so the pointer must not be null.
bool isPermissionDenied(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ConnectError &e) {
        return e.code() == ConnectCode::permissionDenied;
    } catch (...) {
        return false;
    }
}
} // namespace

PendingDeviceRevokeRetrier::PendingDeviceRevokeRetrier(PendingDeviceRevokeStore &store, Sender sender,
                                                       ScopedAppLogger logger, const Clock &clock,
                                                       Scheduler &scheduler)
    : m_store(store), m_sender(std::move(sender)), m_logger(std::move(logger)), m_clock(clock),
      m_scheduler(scheduler)
{
}

PendingDeviceRevokeRetrier::~PendingDeviceRevokeRetrier()
{
    dispose();
}

void PendingDeviceRevokeRetrier::dispose()
{
    // Keeps a pass from starting on its next record and a new timer from being armed. A send
    // already under way is not stopped, and its outcome is still written to the store while the
    // object exists.
    m_disposed = true;
    m_timer.cancel();
}

void PendingDeviceRevokeRetrier::warn(const QString &message, std::exception_ptr error) const
{
    m_logger.warn(kTag, message, error ? std::optional(describeException(error)) : std::nullopt);
}

Task<> PendingDeviceRevokeRetrier::retryNow()
{
    auto running = m_pass.run([this] { return pass(); });
    co_await std::move(running);
}

Task<> PendingDeviceRevokeRetrier::onResumed()
{
    // The weak reference is tested before m_disposed, because that member may be read only while
    // the object exists.
    const std::weak_ptr<int> life = m_life;
    auto retrying = retryNow();
    co_await std::move(retrying);
    if (life.expired() || m_disposed)
        co_return;
    auto scheduling = scheduleRetry();
    co_await std::move(scheduling);
}

Task<> PendingDeviceRevokeRetrier::pass()
{
    const std::weak_ptr<int> life = m_life;
    QList<PendingDeviceRevoke> records;
    try {
        auto reading = m_store.readAll();
        records = co_await std::move(reading);
    } catch (...) {
        if (!life.expired())
            warn(QStringLiteral("pending device revokes could not be read"), std::current_exception());
        // Nothing is lost: the records stay in the store for a later pass.
        co_return;
    }
    // Walks a list read beforehand, so the removals and updates made by the attempts do not
    // disturb the loop.
    for (const auto &record : records) {
        if (life.expired() || m_disposed)
            co_return;
        try {
            auto attempting = attempt(record);
            co_await std::move(attempting);
        } catch (...) {
            if (life.expired())
                co_return;
            // Send failures are handled inside attempt; what arrives here comes mostly from the
            // store. One record's failure does not keep the next from being tried.
            warn(u"pending revoke of " + record.deviceId + u" could not be stored", std::current_exception());
        }
    }
}

// The retrier may be destroyed while a send or a store call is on its way (its owner does not
// wait for them): after each of them it touches nothing of its own once it is gone. The record
// then stays queued, and the next start delivers it again.
Task<> PendingDeviceRevokeRetrier::attempt(PendingDeviceRevoke record)
{
    const std::weak_ptr<int> life = m_life;
    // The age is checked before sending: a record past the limit is dropped without another call,
    // while one exactly at the limit is still sent.
    if (m_clock.utcNow() - record.signedOutAt > kMaximumAge) {
        warn(u"pending revoke of " + record.deviceId + u" expired unconfirmed");
        auto removing = m_store.remove(record.deviceId);
        co_await std::move(removing);
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto sending = m_sender(record);
        co_await std::move(sending);
    } catch (...) {
        // Stored for use after the handler, since the clean-up that depends on it has to await the
        // store.
        failure = std::current_exception();
    }
    if (life.expired())
        co_return;
    if (!failure) {
        auto removing = m_store.remove(record.deviceId);
        co_await std::move(removing);
    } else if (isRetryableTransportError(failure)) {
        auto keeping = keep(record);
        co_await std::move(keeping);
    } else {
        // Refused for good, or gone (unauthenticated, not found): retrying cannot help.
        if (isPermissionDenied(failure))
            warn(u"pending revoke of " + record.deviceId + u" was refused; a management revoke is needed");
        auto removing = m_store.remove(record.deviceId);
        co_await std::move(removing);
    }
}

Task<> PendingDeviceRevokeRetrier::keep(PendingDeviceRevoke record)
{
    const PendingDeviceRevoke next = record.withAttempt();
    // The count including the failure just seen is compared, so a record that reaches
    // kMaximumAttempts is dropped, not stored again.
    if (next.attempts < kMaximumAttempts) {
        auto putting = m_store.put(next);
        co_await std::move(putting);
        co_return;
    }
    warn(u"pending revoke of " + record.deviceId + u" gave up after " + QString::number(next.attempts)
         + u" attempts");
    auto removing = m_store.remove(record.deviceId);
    co_await std::move(removing);
}

Task<> PendingDeviceRevokeRetrier::scheduleRetry()
{
    // A timer already running is left alone, so repeated calls do not push the retry back.
    if (m_disposed || m_timer.isActive())
        co_return;
    const std::weak_ptr<int> life = m_life;
    QList<PendingDeviceRevoke> records;
    try {
        auto reading = m_store.readAll();
        records = co_await std::move(reading);
    } catch (...) {
        if (!life.expired())
            warn(QStringLiteral("pending device revokes could not be read"), std::current_exception());
        co_return;
    }
    // Checked again because another call may have armed the timer during the read. The test for an
    // empty list also protects front() below.
    if (life.expired() || m_disposed || m_timer.isActive() || records.isEmpty())
        co_return;
    std::int64_t fewest = records.front().attempts;
    for (const auto &record : records)
        fewest = std::min(fewest, record.attempts);
    // The least-tried record sets the pace: with counts 5 and 2 the delay is kBackOff[2]. Counts
    // above 3 use kBackOff[3], so the table needs at least four entries.
    const auto delay = kBackOff[std::size_t(std::clamp<std::int64_t>(fewest, 0, 3))];
    // A fired one-shot timer counts as not armed, so the pass's own scheduling can arm the next.
    m_timer = m_scheduler.singleShot(delay, [this] { spawn(onResumed(), kTag); });
}

} // namespace qavi
