#include "features/playback_host/coordinator/host_output_recovery.h"

#include "core/logging/app_logger.h"

namespace qavi {

namespace {

std::string teardownText(const std::exception_ptr &cause)
{
    return "RecoveryTeardownFailure(" + describeException(cause).toStdString() + ")";
}

} // namespace

RecoveryTeardownFailure::RecoveryTeardownFailure(std::exception_ptr cause)
    : std::runtime_error(teardownText(cause)), m_cause(std::move(cause))
{
}

HostOutputRecovery::HostOutputRecovery(HostOutputRecoveryHooks hooks) : m_hooks(std::move(hooks)) {}

HostOutputRecovery::~HostOutputRecovery()
{
    *m_alive = false;
}

void HostOutputRecovery::request(const QString &deviceId)
{
    if (m_closed)
        return;
    m_pending.insert(deviceId);
    if (m_drains.contains(deviceId))
        return;
    // Stored only while it runs: a drain that ended without waiting has already left.
    SharedTask<> running(drain(m_alive, this, deviceId));
    if (!running.isDone())
        m_drains.emplace(deviceId, running);
}

void HostOutputRecovery::wantResume(const QString &deviceId)
{
    if (!m_closed)
        m_resumeWanted.insert(deviceId);
}

void HostOutputRecovery::setResumeWanted(const QString &deviceId, bool wanted)
{
    if (wanted)
        wantResume(deviceId);
    else
        m_resumeWanted.erase(deviceId);
}

void HostOutputRecovery::forget(const QString &deviceId)
{
    m_pending.erase(deviceId);
    m_resumeWanted.erase(deviceId);
    m_awaitingOutput.erase(deviceId);
    ++m_forgets[deviceId];
    if (const auto resuming = m_resuming.find(deviceId); resuming != m_resuming.end()) {
        resuming->second.cancel();
        m_resuming.erase(resuming);
    }
}

std::uint64_t HostOutputRecovery::forgets(const QString &deviceId) const
{
    const auto found = m_forgets.find(deviceId);
    return found == m_forgets.end() ? 0 : found->second;
}

Task<> HostOutputRecovery::close()
{
    m_closed = true;
    std::vector<SharedTask<>> running;
    for (const auto &[deviceId, drain] : m_drains)
        running.push_back(drain);
    for (const SharedTask<> &drain : running) {
        try {
            co_await drain;
        } catch (...) {
            // A drain keeps its failures to itself; nothing reaches here.
        }
    }
}

Task<> HostOutputRecovery::drain(std::shared_ptr<bool> alive, HostOutputRecovery *self, QString deviceId)
{
    // Each attempt settles the requests made before it; one made while it runs asks for one more.
    while (*alive && !self->m_closed && self->m_pending.erase(deviceId) > 0) {
        try {
            co_await self->attempt(deviceId);
        } catch (...) {
            // An attempt reports its own failures; whatever escapes it must not end the drain
            // unnoticed.
            if (!*alive)
                co_return;
            Log::warn(QStringLiteral("playback_host.output"), u"Output recovery for Device " + deviceId + u" failed",
                      describeException(std::current_exception()));
        }
    }
    if (*alive)
        self->m_drains.erase(deviceId);
}

Task<> HostOutputRecovery::attempt(QString deviceId)
{
    const std::shared_ptr<bool> alive = m_alive;
    const std::uint64_t forgotten = forgets(deviceId);

    // 1. Nothing to rebuild on while the output is away; the next request starts again.
    const std::optional<OutputRouteState> before = m_hooks.routeStateFor(deviceId);
    if (!before || !before->availability.isPresent()) {
        m_awaitingOutput.insert(deviceId);
        m_hooks.waiting(deviceId);
        co_return;
    }
    m_awaitingOutput.erase(deviceId);

    // 2. Rebuild.
    RoutingGeneration rebuilt;
    std::exception_ptr failure;
    try {
        rebuilt = co_await m_hooks.rebuild(deviceId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    // Forgotten meanwhile (brought back by the user, moved, removed or stopped): whatever this
    // attempt found no longer describes what the device waits for.
    const bool stillWaits = forgets(deviceId) == forgotten;
    if (failure) {
        if (!stillWaits) {
            Log::warn(QStringLiteral("playback_host.output"), u"Output recovery for Device " + deviceId + u" failed",
                      describeException(failure));
            co_return;
        }
        if (m_closed) {
            try {
                std::rethrow_exception(failure);
            } catch (const RecoveryTeardownFailure &teardown) {
                m_errorsAfterClose.push_back(teardown.cause());
            } catch (...) {
            }
        }
        if (m_hooks.failed(deviceId, failure))
            m_awaitingOutput.insert(deviceId);
        else
            m_resumeWanted.erase(deviceId);
        co_return;
    }

    // 3. Closed meanwhile: the rebuilt device does not stay.
    if (m_closed) {
        try {
            co_await m_hooks.discard(deviceId);
        } catch (...) {
            if (*alive)
                m_errorsAfterClose.push_back(std::current_exception());
        }
        co_return;
    }

    if (!stillWaits)
        co_return;

    // 4. The rebuilt route must still be the current one.
    const std::optional<OutputRouteState> after = m_hooks.routeStateFor(deviceId);
    if (!after || !after->availability.isPresent()) {
        // 6. Gone again: its return starts the next attempt.
        m_awaitingOutput.insert(deviceId);
        co_return;
    }
    if (!after->verification || after->generation != rebuilt) {
        // 5. Overtaken: try again at once.
        m_pending.insert(deviceId);
        co_return;
    }
    // The wish stays while the player starts: it still follows the player's pause and play, and
    // whoever forgets the device meanwhile (a move) reads it.
    if (!m_resumeWanted.contains(deviceId))
        co_return;
    const CancellationToken abandoned;
    m_resuming.insert_or_assign(deviceId, abandoned);
    bool spent = true;
    try {
        spent = co_await m_hooks.resume(deviceId, abandoned);
    } catch (...) {
        // The resume reports its own failures.
    }
    if (!*alive || abandoned.isCancelled() || forgets(deviceId) != forgotten)
        co_return;
    m_resuming.erase(deviceId);
    // Resumed; asked again while this attempt ran, the next attempt resumes again. A player that
    // still waits (its route failed again) keeps its wish.
    if (spent && !m_pending.contains(deviceId))
        m_resumeWanted.erase(deviceId);
}

} // namespace qavi
