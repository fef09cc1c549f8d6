/*
 * Answers remote support commands addressed to this process and ties one result to one command id.
 * A command enters through execute, which looks for a remembered answer, then for a run still in
 * progress, and otherwise starts run: validate, apply through the injected actions, then complete,
 * which remembers the result before publishing it through the gateway. Closing admission raises an
 * epoch that run compares before and after the action. Coroutines that use members after a
 * suspension first test a weak pointer to m_life, because the executor may be destroyed while they
 * wait.
 */
#include "features/device_control/data/support_command_executor.h"

#include "features/support/data/support_session_wire_mapping.h"
#include "features/support/domain/support_session_gateway.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include <algorithm>

namespace qavi {

namespace v1 = music::v1;
using Status = SupportCommandResultStatus;
using Reason = SupportCommandResultReason;

namespace {

// Maps a command type to the scope the lease must permit. A type without a case here gives
// nullopt, which validate answers with unsupportedCommand, so a new command needs a case both here
// and in apply.
std::optional<SupportSessionScope> neededScope(v1::CommandType type)
{
    switch (type) {
    case v1::COMMAND_TYPE_PLAY:
    case v1::COMMAND_TYPE_PAUSE:
    case v1::COMMAND_TYPE_SKIP:
    case v1::COMMAND_TYPE_SET_CHANNEL:
    case v1::COMMAND_TYPE_SET_VOLUME:
    case v1::COMMAND_TYPE_SET_MODE:
    case v1::COMMAND_TYPE_SET_STATION:
        return SupportSessionScope::playbackControl;
    case v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS:
        return SupportSessionScope::diagnostics;
    case v1::COMMAND_TYPE_SET_LIVE_LOG:
        return SupportSessionScope::liveLogs;
    default:
        return std::nullopt;
    }
}

// The generated repeated enum field stores plain ints, hence the cast before comparing. A command
// that lists no scopes matches nothing and ends as scopeMismatch.
bool requests(const v1::DeviceCommand &command, SupportSessionScope scope)
{
    const auto wire = supportScopeToProto(scope);
    const auto &requested = command.requested_support_scopes();
    return std::find(requested.begin(), requested.end(), int(wire)) != requested.end();
}

} // namespace

SupportActionOutcome supportActionOutcomeOf(const SupportPlaybackApplicationOutcome &outcome)
{
    switch (outcome.status) {
    case SupportPlaybackApplicationStatus::applied:
        return SupportActionOutcome::applied;
    case SupportPlaybackApplicationStatus::rejected:
        return SupportActionOutcome::unavailable;
    case SupportPlaybackApplicationStatus::failed:
        return SupportActionOutcome::failed;
    }
    // Reached only by a status value outside the listed enumerators, which counts as a failure.
    return SupportActionOutcome::failed;
}

SupportCommandExecutor::SupportCommandExecutor(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

QStringList SupportCommandExecutor::rememberedCommandIds() const
{
    return QStringList(m_order.begin(), m_order.end());
}

// Raising the epoch matters as well as the flag: a command admitted at epoch 0 still sees 0 != 1
// after a close followed by openAdmission, so reopening does not revive it.
void SupportCommandExecutor::closeAdmission()
{
    m_admissionOpen = false;
    ++m_epoch;
}

Task<SupportCommandResult> SupportCommandExecutor::execute(v1::DeviceCommand command)
{
    const QString key = v1::wireText(command.command_id());
    // Remembered answers are looked up before running ones because a command being published is in
    // both maps; its duplicate then joins the publication. An empty id is never matched, so such
    // commands are not deduplicated.
    if (const auto it = m_remembered.constFind(key); !key.isEmpty() && it != m_remembered.constEnd()) {
        if (it->published)
            co_return it->result.asDuplicate();
        // Answered before but the service never got the answer: send that answer, apply nothing.
        auto publishing = publish(key);
        // If this publication fails too, the exception reaches the caller and the entry stays
        // unpublished, so the next redelivery tries again.
        const SupportCommandResult published = co_await std::move(publishing);
        co_return published.asDuplicate();
    }
    if (const auto it = m_inFlight.constFind(key); !key.isEmpty() && it != m_inFlight.constEnd()) {
        // Copied out of the hash, because the first caller removes the entry while this one is
        // suspended.
        const auto running = *it;
        const SupportCommandResult result = co_await running;
        co_return result.asDuplicate();
    }
    // The epoch is taken on arrival, so a later close is noticed by run. A run that is already
    // done gets no in-flight entry.
    const SharedTask<SupportCommandResult> execution(run(command, m_epoch));
    if (!key.isEmpty() && !execution.isDone())
        m_inFlight.insert(key, execution);
    const std::weak_ptr<int> life = m_life;
    try {
        const SupportCommandResult result = co_await execution;
        if (!life.expired())
            m_inFlight.remove(key);
        co_return result;
    } catch (...) {
        // A failed run is removed as well, otherwise later deliveries of the id would join its old
        // failure.
        if (!life.expired())
            m_inFlight.remove(key);
        throw;
    }
}

// Waits in passes, since new work can start while the current batch is awaited; it ends when a
// pass finds nothing unfinished.
Task<> SupportCommandExecutor::drain()
{
    const std::weak_ptr<int> life = m_life;
    while (!life.expired()) {
        // A local copy of the tasks, because both hashes can change, or vanish with the executor,
        // during the awaits below.
        QList<SharedTask<SupportCommandResult>> running;
        for (const auto &task : std::as_const(m_inFlight)) {
            if (!task.isDone())
                running << task;
        }
        // Needed besides the in-flight runs: a redelivered but unpublished answer is published
        // without an entry in m_inFlight.
        for (const auto &task : std::as_const(m_publishing)) {
            if (!task.isDone())
                running << task;
        }
        if (running.isEmpty())
            co_return;
        for (const auto &task : running) {
            try {
                co_await task;
            } catch (...) {
                // The execution's own caller gets its failure; a drain only waits.
            }
        }
    }
}

SupportCommandResult SupportCommandExecutor::resultFor(const v1::DeviceCommand &command, Status status, Reason reason,
                                                       UtcTime at) const
{
    SupportCommandResult result;
    result.commandId = v1::wireText(command.command_id());
    result.status = status;
    result.reason = reason;
    result.appliedAt = at;
    result.supportSessionId = v1::wireText(command.support_session_id());
    // Names this process itself, not the target written in the command.
    result.clientInstanceId = m_deps.clientInstanceId;
    return result;
}

// Returns the first failed check as a finished result, or nullopt when the command may be applied.
// The order decides the reason: an expired command with a wrong scope is answered as expired.
std::optional<SupportCommandResult> SupportCommandExecutor::validate(const v1::DeviceCommand &command) const
{
    // Without an estimate of the service's time, expiry cannot be judged, so the command is
    // refused and stamped with local time.
    const auto serverNow = m_deps.clock->serverNow();
    if (!serverNow)
        return resultFor(command, Status::rejected, Reason::sessionExpired, m_deps.clock->localNow());
    const UtcTime now = *serverNow;
    const QString target = v1::wireText(command.target_client_instance_id());
    const bool addressed = !command.command_id().empty() && !command.support_session_id().empty()
        && !target.isEmpty() && target == m_deps.clientInstanceId && command.origin() == v1::COMMAND_ORIGIN_QAVI_SUPPORT
        && command.has_issued_at() && command.has_expires_at();
    if (!addressed) {
        // A non-empty target naming another process gives processMismatch; another missing or
        // wrong field, such as an empty target, gives sessionMissing.
        const bool otherProcess = !target.isEmpty() && target != m_deps.clientInstanceId;
        return resultFor(command, Status::rejected, otherProcess ? Reason::processMismatch : Reason::sessionMissing,
                         now);
    }
    // The bound is inclusive: a command expiring exactly now is already expired.
    if (v1::fromTimestamp(command.expires_at()) <= now)
        return resultFor(command, Status::expired, Reason::sessionExpired, now);
    // The estimate trails the service's clock a little; see the tolerance.
    if (v1::fromTimestamp(command.issued_at()) > now + SupportServerClock::kIssueTolerance)
        return resultFor(command, Status::rejected, Reason::sessionMissing, now);
    const auto lease = m_deps.lease ? m_deps.lease() : std::nullopt;
    if (!lease || lease->session.id != v1::wireText(command.support_session_id()))
        return resultFor(command, Status::rejected, Reason::sessionMissing, now);
    const auto scope = neededScope(command.type());
    if (!scope)
        return resultFor(command, Status::rejected, Reason::unsupportedCommand, now);
    // Both sides must agree: a live log command that lists only the playback scope is refused even
    // if the lease permits live logs.
    if (!requests(command, *scope) || !lease->permits(*scope, m_deps.clientInstanceId, now))
        return resultFor(command, Status::rejected, Reason::scopeMismatch, now);
    return std::nullopt;
}

Task<SupportCommandResult> SupportCommandExecutor::run(v1::DeviceCommand command, qint64 epoch)
{
    if (auto rejection = validate(command)) {
        auto completing = complete(command, *rejection);
        co_return co_await std::move(completing);
    }
    // Both dereferences rely on validate having just found a server time and a lease, with no
    // suspension in between. Keep awaits out of this gap.
    const UtcTime decidedAt = *m_deps.clock->serverNow();
    const SupportSessionLease lease = *m_deps.lease();
    const std::weak_ptr<int> life = m_life;

    // These defaults are the answer when admission is closed before the action starts, or closes
    // while it runs and it succeeds.
    Status status = Status::rejected;
    Reason reason = Reason::localOverride;
    if (m_admissionOpen && epoch == m_epoch) {
        SupportActionOutcome outcome;
        try {
            auto applying = apply(command, lease, decidedAt);
            outcome = co_await std::move(applying);
        } catch (...) {
            // An action that throws still yields a result, so the command gets an answer.
            outcome = SupportActionOutcome::failed;
        }
        // Must come before the switch, which reads members.
        if (life.expired())
            throw OperationCancelled("support command executor disposed");
        switch (outcome) {
        case SupportActionOutcome::applied:
            // Only success is overridden by a close; unavailable and failed keep their own
            // reasons.
            if (m_admissionOpen && epoch == m_epoch) {
                status = Status::applied;
                reason = Reason::none;
            }
            break;
        case SupportActionOutcome::unavailable:
            reason = command.type() == v1::COMMAND_TYPE_SET_STATION ? Reason::stationUnavailable
                                                                    : Reason::unsupportedCommand;
            break;
        case SupportActionOutcome::failed:
            status = Status::failed;
            reason = Reason::applicationFailed;
            break;
        }
    }
    // Stamped after the action has ended, falling back to the decision time if the server time is
    // no longer known.
    const UtcTime at = m_deps.clock->serverNow().value_or(decidedAt);
    auto completing = complete(command, resultFor(command, status, reason, at));
    co_return co_await std::move(completing);
}

Task<SupportActionOutcome> SupportCommandExecutor::apply(v1::DeviceCommand command, SupportSessionLease lease,
                                                         UtcTime serverTime)
{
    // Copied into the coroutine frame so the callables outlive the executor while an action is
    // pending; no member is read after this line.
    const SupportCommandActions actions = m_deps.actions;
    auto playback = [&actions](SupportPlaybackCommand playbackCommand) -> Task<SupportActionOutcome> {
        if (!actions.playback)
            co_return SupportActionOutcome::unavailable;
        auto applying = actions.playback(std::move(playbackCommand));
        co_return supportActionOutcomeOf(co_await std::move(applying));
    };
    switch (command.type()) {
    case v1::COMMAND_TYPE_PLAY: {
        auto applying = playback(SupportPlaybackPlay{});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_PAUSE: {
        auto applying = playback(SupportPlaybackPause{});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SKIP: {
        auto applying = playback(SupportPlaybackSkip{});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SET_VOLUME: {
        auto applying = playback(SupportPlaybackSetVolume{command.volume()});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SET_MODE: {
        // An absent play mode would read as default values and change the player's settings, so it
        // is turned down.
        if (!command.has_play_mode())
            co_return SupportActionOutcome::unavailable;
        auto applying = playback(
            SupportPlaybackSetMode{command.play_mode().loop() == v1::LOOP_MODE_ALL, command.play_mode().shuffle()});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SET_CHANNEL: {
        if (command.channel_id().empty())
            co_return SupportActionOutcome::unavailable;
        auto applying = playback(SupportPlaybackSetChannel{v1::wireText(command.channel_id())});
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SET_STATION: {
        if (command.station_id().empty() || !actions.station)
            co_return SupportActionOutcome::unavailable;
        auto applying = actions.station(v1::wireText(command.station_id()), command.station_version());
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS: {
        if (!actions.diagnostics)
            co_return SupportActionOutcome::unavailable;
        auto applying = actions.diagnostics();
        co_return co_await std::move(applying);
    }
    case v1::COMMAND_TYPE_SET_LIVE_LOG: {
        // Never beyond the session: 0 (or more than is left) asks for the rest of it.
        const Duration remaining = lease.session.expiresAt - serverTime;
        // Less than one tick left means there is no session time to log in.
        if (remaining < Duration(1) || !actions.liveLog)
            co_return SupportActionOutcome::unavailable;
        const Duration requested = std::chrono::seconds(command.live_log_seconds());
        // With 120 seconds left, a request for 60 gives 60, while 0 or 300 gives 120.
        const Duration duration = requested > Duration::zero() && requested <= remaining ? requested : remaining;
        auto applying = actions.liveLog(duration);
        co_return co_await std::move(applying);
    }
    default:
        co_return SupportActionOutcome::unavailable;
    }
}

void SupportCommandExecutor::remember(const SupportCommandResult &result)
{
    const QString &key = result.commandId;
    // m_order and m_remembered hold the same ids; the erase depends on it, as find must not return
    // end.
    if (m_remembered.remove(key))
        m_order.erase(std::find(m_order.begin(), m_order.end(), key));
    m_remembered.insert(key, Remembered{result, false});
    m_order.push_back(key);
    // With the limit at 128, the 129th id pushes out the oldest from both containers.
    while (m_order.size() > std::size_t(kRememberedResults)) {
        m_remembered.remove(m_order.front());
        m_order.pop_front();
    }
}

Task<SupportCommandResult> SupportCommandExecutor::complete(v1::DeviceCommand command, SupportCommandResult result)
{
    const bool answerable = !command.command_id().empty() && !command.support_session_id().empty()
        && v1::wireText(command.target_client_instance_id()) == m_deps.clientInstanceId;
    // Such a result goes back to the caller only, neither remembered nor published.
    if (!answerable || !m_deps.gateway)
        co_return result;
    // Must precede publish, which reads the result from m_remembered; if publishing fails, the
    // answer is kept for a redelivery.
    remember(result);
    auto publishing = publish(result.commandId);
    co_return co_await std::move(publishing);
}

// Expects a remembered id, since value() returns a default result for an unknown one. The gateway
// is set by then, because complete remembers nothing without it.
Task<SupportCommandResult> SupportCommandExecutor::publish(QString commandId)
{
    if (const auto it = m_publishing.constFind(commandId); it != m_publishing.constEnd() && !it->isDone()) {
        const auto running = *it;
        co_return co_await running;
    }
    const SupportCommandResult result = m_remembered.value(commandId).result;
    const std::weak_ptr<int> life = m_life;
    SupportSessionGateway *gateway = m_deps.gateway;
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine
    // frame; captures would die with the temporary lambda while the publication is suspended.
    const SharedTask<SupportCommandResult> publication([](SupportSessionGateway *gateway,
                                                          SupportCommandResult result) -> Task<SupportCommandResult> {
        auto publishing = gateway->publishResult(std::move(result));
        co_return co_await std::move(publishing);
    }(gateway, result));
    m_publishing.insert(commandId, publication);
    try {
        const SupportCommandResult published = co_await publication;
        if (!life.expired()) {
            m_publishing.remove(commandId);
            // Marked only once the service has it, and only while it is still the remembered one.
            if (auto it = m_remembered.find(commandId); it != m_remembered.end() && it->result == result)
                it->published = true;
        }
        co_return published;
    } catch (...) {
        // The entry in m_remembered stays unpublished, so a redelivery starts a new publication.
        if (!life.expired())
            m_publishing.remove(commandId);
        throw;
    }
}

} // namespace qavi
