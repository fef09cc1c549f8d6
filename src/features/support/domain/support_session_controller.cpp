/*
 * Moves one support session from request to its end and publishes the result as a state value.
 * Gateway commands are checked, queued on a serial chain and run as request, activation or end
 * steps, while the venue's answer, the expiry timer, the startup reconciliation and the local
 * override enter outside that chain. These paths can interleave wherever one waits, so a resumed
 * step first tests a weak life token, before reading members, and then the shared epoch, open flag
 * and tombstones. When the service cannot be reached to end a session, the session is still ended
 * locally.
 */
#include "features/support/domain/support_session_controller.h"

#include "core/async/spawn.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("support.session");
}

SupportSessionController::SupportSessionController(Dependencies dependencies, ScopedAppLogger logger)
    : m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
}

SupportSessionController::~SupportSessionController()
{
    dispose();
}

// isCurrent and setState both test m_disposed, so a step that resumes after this call changes no
// state while the object still exists. The life token covers the other case, where the object is
// gone and its members may not be read. The timer is cancelled because its callback holds a raw
// this.
void SupportSessionController::dispose()
{
    m_disposed = true;
    m_expiryTimer.cancel();
}

// ---- Admission ----

bool SupportSessionController::isTombstoned(const QString &sessionId)
{
    const auto it = m_tombstones.find(sessionId);
    if (it == m_tombstones.end())
        return false;
    // The limit itself is outside the ban: a tombstone until 12:00 is lifted at exactly 12:00.
    if (*it > m_deps.clock->serverOrLocalNow())
        return true;
    // Lapsed entries are dropped on lookup and nowhere else, which is why this query is not const.
    m_tombstones.erase(it);
    return false;
}

// The gate for state changes after a wait. Callers pass the epoch they read before waiting, so a
// step from epoch 3 stays out once an override has made it 4, even if admission has been reopened
// since. An empty id skips the tombstone test.
bool SupportSessionController::isCurrent(qint64 epoch, const QString &sessionId)
{
    return !m_disposed && m_admissionOpen && m_epoch == epoch && (sessionId.isEmpty() || !isTombstoned(sessionId));
}

void SupportSessionController::tombstone(const QString &sessionId, UtcTime until)
{
    if (sessionId.isEmpty())
        return;
    // The later limit wins: with 12:00 stored, a new limit of 11:50 changes nothing, while 12:10
    // replaces it.
    const auto it = m_tombstones.find(sessionId);
    if (it == m_tombstones.end() || *it < until)
        m_tombstones.insert(sessionId, until);
}

std::optional<QString> SupportSessionController::lifecycleCommandFault(const SupportLifecycleCommand &command) const
{
    // Without a server time the expiry cannot be judged, so the command is refused rather than
    // measured against the local clock.
    const auto now = m_deps.clock->serverNow();
    if (!now)
        return QStringLiteral("no server time estimate");
    if (!command.fromSupport)
        return QStringLiteral("not from support");
    if (command.commandId.isEmpty() || command.supportSessionId.isEmpty())
        return QStringLiteral("no command or session id");
    if (command.targetClientInstanceId != m_deps.clientInstanceId)
        return QStringLiteral("addressed to another process");
    if (!command.issuedAt || !command.expiresAt)
        return QStringLiteral("no issue or expiry time");
    // A command whose expiry equals the current server time is already expired.
    if (*command.expiresAt <= *now)
        return QStringLiteral("expired");
    // The estimate trails the service's clock a little; see the tolerance.
    if (*command.issuedAt > *now + SupportServerClock::kIssueTolerance)
        return QStringLiteral("issued after the server time");
    return std::nullopt;
}

void SupportSessionController::logDropped(const SupportLifecycleCommand &command, const QString &reason) const
{
    const auto typeName = [&] {
        switch (command.type) {
        case SupportLifecycleCommand::Type::request: return QStringLiteral("request");
        case SupportLifecycleCommand::Type::activated: return QStringLiteral("activation");
        case SupportLifecycleCommand::Type::end: return QStringLiteral("end");
        case SupportLifecycleCommand::Type::other: break;
        }
        return QStringLiteral("other");
    };
    m_logger.info(kTag, QStringLiteral("support %1 command %2 dropped: %3").arg(typeName(), command.commandId, reason));
}

// With no pairing callback or an empty pairing id no session belongs here, even one whose deviceId
// is empty too. An empty expectedId accepts whatever id the session has.
bool SupportSessionController::belongsHere(const SupportSession &session, const QString &expectedId) const
{
    const QString pairingId = m_deps.pairingId ? m_deps.pairingId() : QString();
    return !pairingId.isEmpty() && session.deviceId == pairingId && (expectedId.isEmpty() || session.id == expectedId);
}

// ---- State ----

void SupportSessionController::setState(SupportSessionState state)
{
    if (m_disposed)
        return;
    m_state.set(std::move(state));
}

void SupportSessionController::endLocally(SupportSessionEndReason reason, std::optional<SupportSession> session)
{
    m_expiryTimer.cancel();
    // Without an explicit session the one in the state is ended; if there is none either, the new
    // state carries no session. Callers that hold a fresher copy from the service pass it in.
    if (!session)
        session = state().session;
    SupportSessionState next;
    if (session)
        next.session = session->copyWith(SupportSessionPhase::ended, m_deps.clock->serverOrLocalNow(), reason);
    setState(std::move(next));
}

void SupportSessionController::activate(const SupportSession &session, qint64 epoch)
{
    // The phase is forced to active because activationStep works from a session the service still
    // reported as approved. This is the one place here that fills in a lease, and it ties the
    // session to this process's client instance id.
    const auto active = session.copyWith(SupportSessionPhase::active);
    setState({SupportSessionPhase::active, active, SupportSessionLease{active, m_deps.clientInstanceId}});
    // The timer is armed after the state is set. The other way round, a session that had already
    // lapsed would be ended by armExpiry and then shown as active again.
    armExpiry(active, epoch);
}

void SupportSessionController::armExpiry(const SupportSession &session, qint64 epoch)
{
    m_expiryTimer.cancel();
    const auto now = m_deps.clock->serverNow();
    // A deadline in server time cannot be turned into a delay without a server time, so the
    // session ends now instead of running without a limit.
    if (!now) {
        endLocally(SupportSessionEndReason::expired);
        return;
    }
    // An expiry of 12:10 at server time 12:00 gives a delay of ten minutes; a delay of zero or
    // less ends the session without a timer.
    const Duration delay = session.expiresAt - *now;
    if (delay <= Duration::zero()) {
        endLocally(SupportSessionEndReason::expired);
        return;
    }
    m_expiryTimer = m_deps.scheduler->singleShot(delay, [this, id = session.id, epoch] {
        spawn(onExpiry(id, epoch), kTag);
    });
}

void SupportSessionController::sendEndInBackground(SupportSessionEndReason reason, const QString &sessionId)
{
    // The lambda captures nothing and takes its values as parameters, so they live in the
    // coroutine frame and not in the temporary lambda object. The controller may be gone before
    // the answer arrives.
    [](SupportSessionGateway *gateway, SupportSessionEndReason why, QString id) -> Task<> {
        try {
            co_await gateway->end(why, id);
        } catch (...) {
            // The service learns of the end at the next reconciliation at the latest.
        }
    }(m_deps.gateway, reason, sessionId);
}

Task<> SupportSessionController::onExpiry(QString sessionId, qint64 epoch)
{
    const Life life = m_life;
    // The life token is tested first because the remaining tests read members. The id comparison
    // stops an expiry meant for an earlier session from ending the one that replaced it.
    const auto stillCurrent = [&] {
        return !life.expired() && state().session && state().session->id == sessionId && isCurrent(epoch, sessionId);
    };
    if (!stillCurrent())
        co_return;
    std::optional<SupportSession> answer;
    try {
        answer = co_await m_deps.gateway->end(SupportSessionEndReason::expired, sessionId);
    } catch (...) {
        answer.reset();
    }
    // This runs outside the serial chain, so a command step or an override may have changed the
    // session during the call.
    if (!stillCurrent())
        co_return;
    // A failed call still ends the session locally. If the service answers restoring, the state
    // waits there without a timer, and an end command can then run the restoration in endStep.
    if (!answer) {
        endLocally(SupportSessionEndReason::expired);
    } else if (answer->phase == SupportSessionPhase::restoring) {
        m_expiryTimer.cancel();
        setState({SupportSessionPhase::restoring, *answer, std::nullopt});
    } else {
        endLocally(answer->endReason.value_or(SupportSessionEndReason::expired), *answer);
    }
}

// ---- Lifecycle commands ----

Task<> SupportSessionController::handleGatewayCommand(SupportLifecycleCommand command)
{
    if (m_disposed)
        co_return;
    if (const auto fault = lifecycleCommandFault(command)) {
        logDropped(command, *fault);
        co_return;
    }
    // Read before queueing, so that an override during the wait in the chain makes this command
    // stale. The test right below compares the epoch with itself and so depends on disposal, the
    // open flag and the tombstones.
    const qint64 epoch = m_epoch;
    if (!isCurrent(epoch, command.supportSessionId)) {
        logDropped(command, m_admissionOpen ? QStringLiteral("the session is closed here until it expires")
                                            : QStringLiteral("admission is closed"));
        co_return;
    }
    const QString id = command.supportSessionId;
    // Counted per session because several commands for one session can be queued together: with
    // two of them the count goes 2, 1, 0 and the entry stays until the last has finished. The
    // stored expiry is that of the command that came last.
    m_inFlightCounts[id] += 1;
    m_inFlightExpiries.insert(id, *command.expiresAt);
    const Life life = m_life;
    // The failure is held back so that the count comes down on this path too, and is rethrown
    // afterwards.
    std::exception_ptr failure;
    try {
        auto operation = [this, command, epoch]() -> Task<> { return admitted(command, epoch); };
        auto step = m_chain.run(std::move(operation));
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!life.expired()) {
        if (--m_inFlightCounts[id] <= 0) {
            m_inFlightCounts.remove(id);
            m_inFlightExpiries.remove(id);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

Task<> SupportSessionController::admitted(SupportLifecycleCommand command, qint64 epoch)
{
    // Checked again when the command's turn comes, since earlier steps in the chain may have taken
    // long enough for an override or a tombstone.
    if (!isCurrent(epoch, command.supportSessionId))
        co_return;
    co_await runStep(std::move(command), epoch);
}

Task<> SupportSessionController::runStep(SupportLifecycleCommand command, qint64 epoch)
{
    switch (command.type) {
    case SupportLifecycleCommand::Type::request:
        co_await requestStep(std::move(command), epoch);
        break;
    case SupportLifecycleCommand::Type::activated:
        co_await activationStep(std::move(command), epoch);
        break;
    case SupportLifecycleCommand::Type::end:
        co_await endStep(std::move(command), epoch);
        break;
    case SupportLifecycleCommand::Type::other:
        break;
    }
}

Task<> SupportSessionController::requestStep(SupportLifecycleCommand command, qint64 epoch)
{
    const Life life = m_life;
    auto fetched = co_await m_deps.gateway->get(command.supportSessionId);
    if (life.expired() || !isCurrent(epoch, command.supportSessionId))
        co_return;
    // A session of another device, or another session than the command names, counts as absent.
    if (fetched && !belongsHere(*fetched, command.supportSessionId))
        fetched.reset();
    const auto now = m_deps.clock->serverNow();
    // The session must still be waiting for consent and have time left by the server clock. A
    // failed get throws past this point and leaves the state as it was.
    if (fetched && fetched->phase == SupportSessionPhase::pending && now && fetched->expiresAt > *now) {
        setState({SupportSessionPhase::pending, *fetched, std::nullopt});
        armExpiry(*fetched, epoch);
    } else {
        endLocally(SupportSessionEndReason::expired);
    }
}

// Runs in the order fetch, capture playback, publish the acknowledgement, set active. The state
// stays as it was until the acknowledgement is through, and a failure after the capture undoes the
// capture first.
Task<> SupportSessionController::activationStep(SupportLifecycleCommand command, qint64 epoch)
{
    const Life life = m_life;
    const QString id = command.supportSessionId;
    const auto fetched = co_await m_deps.gateway->get(id);
    if (life.expired() || !isCurrent(epoch, id))
        co_return;
    const auto now = m_deps.clock->serverNow();
    // An activation that does not match an approved session of this device is ignored and leaves
    // the state alone.
    if (!fetched || fetched->phase != SupportSessionPhase::approved || !belongsHere(*fetched, id))
        co_return;
    if (!now || fetched->expiresAt <= *now) {
        endLocally(SupportSessionEndReason::expired);
        co_return;
    }
    const auto active = fetched->copyWith(SupportSessionPhase::active);
    bool captured = false;
    // An unset capture throws std::bad_function_call, which is caught here and counts as a failed
    // capture.
    try {
        captured = co_await m_deps.activation.capture(active);
    } catch (const std::exception &error) {
        m_logger.warn(kTag, QStringLiteral("playback capture failed"), QString::fromUtf8(error.what()));
        captured = false;
    }
    if (life.expired())
        co_return;
    // An override during the capture has already dealt with the state, so what remains is to give
    // back the captured playback, if there is any.
    if (!isCurrent(epoch, id)) {
        if (captured)
            co_await rollback(active);
        co_return;
    }
    if (!captured) {
        co_await endAfterActivationFailure(active, epoch);
        co_return;
    }
    SupportCommandResult acknowledgement;
    acknowledgement.status = SupportCommandResultStatus::applied;
    acknowledgement.reason = SupportCommandResultReason::none;
    acknowledgement.appliedAt = *now;
    acknowledgement.supportSessionId = id;
    acknowledgement.clientInstanceId = m_deps.clientInstanceId;
    bool published = true;
    try {
        co_await m_deps.gateway->publishResult(acknowledgement);
    } catch (...) {
        published = false;
    }
    if (life.expired())
        co_return;
    // The service did not confirm the acknowledgement, so the session must not become active here.
    // Playback is rolled back first, and admission is tested again because that is another wait.
    if (!published) {
        co_await rollback(active);
        if (!life.expired() && isCurrent(epoch, id))
            co_await endAfterActivationFailure(active, epoch);
        co_return;
    }
    if (isCurrent(epoch, id))
        activate(active, epoch);
    else
        co_await rollback(active);
}

// Asks the service to end a session that could not be activated and follows its answer as onExpiry
// does, with normal as the reason when the service gives none.
Task<> SupportSessionController::endAfterActivationFailure(SupportSession session, qint64 epoch)
{
    const Life life = m_life;
    std::optional<SupportSession> answer;
    try {
        answer = co_await m_deps.gateway->end(SupportSessionEndReason::normal, session.id);
    } catch (...) {
        answer.reset();
    }
    if (life.expired() || !isCurrent(epoch, session.id))
        co_return;
    if (!answer) {
        endLocally(SupportSessionEndReason::normal);
    } else if (answer->phase == SupportSessionPhase::restoring) {
        m_expiryTimer.cancel();
        setState({SupportSessionPhase::restoring, *answer, std::nullopt});
    } else {
        endLocally(answer->endReason.value_or(SupportSessionEndReason::normal), *answer);
    }
}

Task<> SupportSessionController::rollback(SupportSession session)
{
    try {
        if (m_deps.activation.rollback)
            co_await m_deps.activation.rollback(std::move(session));
    } catch (...) {
        // A failed rollback leaves the snapshot for the next capture or restart to settle.
    }
}

Task<> SupportSessionController::endStep(SupportLifecycleCommand command, qint64 epoch)
{
    const QString id = command.supportSessionId;
    // An end for a session this state does not hold is ignored before the service is asked.
    if (!state().session || state().session->id != id)
        co_return;
    const Life life = m_life;
    auto fetched = co_await m_deps.gateway->get(id);
    if (life.expired() || !isCurrent(epoch, id))
        co_return;
    if (fetched && !belongsHere(*fetched, id))
        fetched.reset();
    // Restoration runs when the service reports restoring. With another phase, or no session
    // found, there is nothing to restore and the session just ends.
    if (!fetched || fetched->phase != SupportSessionPhase::restoring) {
        if (fetched)
            endLocally(fetched->endReason.value_or(SupportSessionEndReason::normal), *fetched);
        else
            endLocally(SupportSessionEndReason::normal);
        co_return;
    }
    // An ended session keeps its id in the state, so a repeated command gets past the first test.
    // This one stops a second restoration while the service still reports restoring.
    if (command.commandId.isEmpty() || m_completedEndCommands.contains(command.commandId))
        co_return;
    const SupportSession session = *fetched;
    m_expiryTimer.cancel();
    setState({SupportSessionPhase::restoring, session, std::nullopt});
    // Starts as failed, so an unset restore callback is reported to the service as a failed
    // restoration.
    auto outcome = SupportSessionRestorationOutcome::failed;
    try {
        if (m_deps.restoration.restore)
            outcome = co_await m_deps.restoration.restore(session, command);
    } catch (const std::exception &error) {
        m_logger.warn(kTag, QStringLiteral("playback restore failed"), QString::fromUtf8(error.what()));
        outcome = SupportSessionRestorationOutcome::failed;
    }
    if (life.expired() || !isCurrent(epoch, id))
        co_return;
    SupportCommandResult result;
    result.commandId = command.commandId;
    switch (outcome) {
    case SupportSessionRestorationOutcome::restored:
        result.status = SupportCommandResultStatus::applied;
        result.reason = SupportCommandResultReason::none;
        break;
    case SupportSessionRestorationOutcome::partial:
        result.status = SupportCommandResultStatus::applied;
        result.reason = SupportCommandResultReason::restorePartial;
        break;
    case SupportSessionRestorationOutcome::failed:
        result.status = SupportCommandResultStatus::failed;
        result.reason = SupportCommandResultReason::restoreFailed;
        break;
    }
    result.appliedAt = m_deps.clock->serverOrLocalNow();
    result.supportSessionId = id;
    result.clientInstanceId = m_deps.clientInstanceId;
    // If publishing throws, the state stays restoring and the command id is not remembered, so the
    // same command delivered again repeats both the restoration and the report.
    co_await m_deps.gateway->publishResult(result);
    if (life.expired() || !isCurrent(epoch, id))
        co_return;
    m_completedEndCommands.insert(command.commandId);
    endLocally(session.endReason.value_or(SupportSessionEndReason::normal));
}

// ---- The venue's side ----

Task<SupportSession> SupportSessionController::respond(bool approve, SupportScopes approvedScopes, QString sessionId)
{
    const qint64 epoch = m_epoch;
    const Life life = m_life;
    const auto answer = co_await m_deps.gateway->respond(approve, std::move(approvedScopes), std::move(sessionId));
    if (life.expired())
        co_return answer;
    // Overtaken while waiting: the caller gets the session now in the state, or the service's
    // answer if there is none, and the state is not changed.
    if (!isCurrent(epoch, answer.id))
        co_return state().session.value_or(answer);
    if (approve && answer.phase != SupportSessionPhase::ended) {
        setState({answer.phase, answer, std::nullopt});
        armExpiry(answer, epoch);
        co_return answer;
    }
    // Reached on a refusal, and also when the venue approved but the service reports the session
    // as already ended.
    endLocally(answer.endReason.value_or(SupportSessionEndReason::consentWithdrawn));
    co_return answer;
}

void SupportSessionController::endImmediately(SupportSessionEndReason reason)
{
    // A copy, because endLocally replaces the state it comes from. The ended phase it leaves
    // behind makes a second call return without telling the service again.
    const auto session = state().session;
    if (!session || session->phase == SupportSessionPhase::ended || state().phase == SupportSessionPhase::ended)
        return;
    endLocally(reason);
    sendEndInBackground(reason, session->id);
}

Task<> SupportSessionController::endAndTellService(SupportSessionEndReason reason)
{
    const auto session = state().session;
    if (!session || session->phase == SupportSessionPhase::ended || state().phase == SupportSessionPhase::ended)
        co_return;
    endLocally(reason);
    // Kept out until it expires: a reconciliation already on its way, or the next one, may still
    // report it active before the service has taken the end in.
    tombstone(session->id, session->expiresAt);
    // Nothing of this controller is touched after the call: the caller may stop waiting and the
    // controller may go while the answer is on its way.
    auto ending = m_deps.gateway->end(reason, session->id);
    co_await std::move(ending);
}

SupportLocalOverrideClose SupportSessionController::closeAdmissionForLocalOverride()
{
    SupportLocalOverrideClose close;
    close.admissionWasOpen = m_admissionOpen;
    // Flag and epoch change before the state does, because listeners run synchronously inside
    // setState and must find admission closed. The raised epoch keeps suspended steps out even
    // after admission is reopened.
    m_admissionOpen = false;
    close.epoch = ++m_epoch;
    m_expiryTimer.cancel();
    const auto session = state().session;
    close.session = session;
    if (session)
        tombstone(session->id, session->expiresAt);
    // A queued command may name a session that has not reached the state yet. Its own expiry is
    // known, so that becomes the limit.
    for (auto it = m_inFlightExpiries.cbegin(); it != m_inFlightExpiries.cend(); ++it)
        tombstone(it.key(), it.value());
    if (session && state().phase != SupportSessionPhase::ended) {
        endLocally(SupportSessionEndReason::localOverride);
        sendEndInBackground(SupportSessionEndReason::localOverride, session->id);
    }
    return close;
}

Task<SupportStartupReconciliation> SupportSessionController::reconcileOnStartup()
{
    using Status = SupportStartupReconciliationStatus;
    const qint64 epoch = m_epoch;
    const Life life = m_life;
    const auto answer = co_await m_deps.gateway->reconcile();
    // No session id is known before the answer is read, so the tombstone test follows separately
    // below.
    if (life.expired() || m_disposed || !m_admissionOpen || m_epoch != epoch)
        co_return SupportStartupReconciliation{Status::noSession, std::nullopt};
    // The clock takes in the answer's times before the expiry is compared with serverNow. If it
    // rejects them, the session held here is ended.
    if (!m_deps.clock->observe(answer.receivedAt, answer.serverTime)) {
        endLocally(SupportSessionEndReason::expired);
        co_return SupportStartupReconciliation{Status::clockUnavailable, std::nullopt};
    }
    if (answer.session && isTombstoned(answer.session->id))
        co_return SupportStartupReconciliation{Status::noSession, std::nullopt};
    // What the service reports for another device is not this device's session.
    if (answer.session && belongsHere(*answer.session)) {
        const SupportSession &session = *answer.session;
        const auto now = m_deps.clock->serverNow();
        if (session.phase == SupportSessionPhase::restoring) {
            m_expiryTimer.cancel();
            setState({SupportSessionPhase::restoring, session, std::nullopt});
            co_return SupportStartupReconciliation{Status::ended, session};
        }
        if (session.phase == SupportSessionPhase::ended || !now || session.expiresAt <= *now) {
            endLocally(session.endReason.value_or(SupportSessionEndReason::expired), session);
            co_return SupportStartupReconciliation{Status::ended, session};
        }
        // Goes straight to active without a capture or an acknowledgement; those belong to
        // activationStep.
        if (session.phase == SupportSessionPhase::active) {
            activate(session, epoch);
            co_return SupportStartupReconciliation{Status::active, session};
        }
        setState({session.phase, session, std::nullopt});
        armExpiry(session, epoch);
        co_return SupportStartupReconciliation{Status::ended, session};
    }
    // The service knows of no session for this device, so one still held in the state is ended.
    endLocally(SupportSessionEndReason::processChanged);
    co_return SupportStartupReconciliation{Status::noSession, std::nullopt};
}

} // namespace qavi
