/*
 * Puts a hold on the local schedule around the restorer's capture, restore and discard. A session
 * that grants playback control is captured before activation, and a successful capture leaves the
 * hold in place until a restore, a discard or a phase change releases it. Requests that fail the
 * admission or identity checks are turned away before they reach the restorer. A local override
 * shuts admission here until reopenForFutureSessions() is called. Coroutines that touch members
 * after a suspension first test a weak reference to m_life, since the lifecycle may be destroyed
 * while they wait.
 */
#include "features/support/domain/support_playback_lifecycle.h"

#include "core/async/errors.h"

namespace qavi {

namespace {

bool grantsPlayback(const SupportSession &session)
{
    return session.grants(SupportSessionScope::playbackControl);
}

// For these two end reasons the snapshot is dropped instead of restored.
bool endedByVenueOrUnpairing(const SupportSession &session)
{
    return session.endReason == SupportSessionEndReason::localOverride
        || session.endReason == SupportSessionEndReason::deviceUnpaired;
}

} // namespace

SupportPlaybackLifecycle::SupportPlaybackLifecycle(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

SupportPlaybackLifecycle::~SupportPlaybackLifecycle() = default;

// m_holding is a flag, not a count: one release() clears it after several holds, while the hook
// runs on each call.
void SupportPlaybackLifecycle::hold()
{
    m_holding = true;
    if (m_deps.scheduleHold.hold)
        m_deps.scheduleHold.hold();
}

void SupportPlaybackLifecycle::release()
{
    m_holding = false;
    if (m_deps.scheduleHold.release)
        m_deps.scheduleHold.release();
}

SupportSessionActivation SupportPlaybackLifecycle::activationPort()
{
    // The lambdas capture a bare `this`, so the ports must not be called once the lifecycle is
    // gone.
    return {[this](SupportSession session) { return captureBeforeActivation(std::move(session)); },
            [this](SupportSession session) { return discardForLocalOverride(std::move(session)); }};
}

SupportSessionRestoration SupportPlaybackLifecycle::restorationPort()
{
    return {[this](SupportSession session, SupportLifecycleCommand command) {
        return restore(std::move(command), std::move(session));
    }};
}

// True lets activation go on, which includes a session without playback control, where there is
// nothing to capture. False means that a needed snapshot could not be taken.
Task<bool> SupportPlaybackLifecycle::captureBeforeActivation(SupportSession session)
{
    if (!m_admissionOpen)
        co_return false;
    if (!grantsPlayback(session))
        co_return true;
    const QString pairing = pairingId();
    const QString instance = m_deps.clientInstanceId ? m_deps.clientInstanceId() : QString();
    if (pairing.isEmpty() || instance.isEmpty() || session.deviceId != pairing)
        co_return false;
    const Life life = m_life;
    hold();
    bool captured = false;
    try {
        // An earlier discard leaves the restorer's admission closed, and capture() would then
        // return false, so it is reopened behind the work already queued.
        co_await m_deps.restorer->reopenAdmissionAfterDrain();
        if (life.expired())
            co_return false;
        auto snapshot = m_deps.runtime->snapshot(session.id, instance);
        captured = co_await m_deps.restorer->capture(std::move(snapshot));
    } catch (...) {
        captured = false;
    }
    if (life.expired())
        co_return false;
    // Only a failed capture gives the schedule back here; after a success support is about to take
    // over playback.
    if (!captured)
        release();
    co_return captured;
}

Task<SupportPlaybackRestoreResult> SupportPlaybackLifecycle::restoreHeld(QString pairing, QString sessionId)
{
    const Life life = m_life;
    hold();
    // The exception is kept and rethrown at the end, so that release() runs after a failure as
    // well as after a success.
    std::exception_ptr failure;
    SupportPlaybackRestoreResult result;
    try {
        result = co_await m_deps.restorer->restore(pairing, sessionId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!life.expired())
        release();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

Task<SupportSessionRestorationOutcome> SupportPlaybackLifecycle::restore(SupportLifecycleCommand command,
                                                                         SupportSession session)
{
    using Outcome = SupportSessionRestorationOutcome;
    if (!m_admissionOpen || command.commandId.isEmpty() || command.supportSessionId != session.id)
        co_return Outcome::failed;
    // Nothing was captured for such a session, so there is nothing left to put back.
    if (!grantsPlayback(session))
        co_return Outcome::restored;
    if (endedByVenueOrUnpairing(session)) {
        co_await discardForLocalOverride(session);
        co_return Outcome::restored;
    }
    const auto result = co_await restoreHeld(pairingId(), session.id);
    switch (result.status) {
    case SupportPlaybackRestoreStatus::restored:
        co_return Outcome::restored;
    case SupportPlaybackRestoreStatus::partial:
        co_return Outcome::partial;
    // Every other status, such as noSnapshot or superseded, counts as failed, because the earlier
    // playback was not put back by this call.
    default:
        co_return Outcome::failed;
    }
}

Task<SupportPlaybackRestoreResult> SupportPlaybackLifecycle::recoverAfterProcessRestart(QString clientInstanceId,
                                                                                        SessionFetch fetch)
{
    using Status = SupportPlaybackRestoreStatus;
    if (!m_admissionOpen)
        co_return SupportPlaybackRestoreResult{Status::superseded};
    const QString pairing = pairingId();
    if (pairing.isEmpty() || clientInstanceId.isEmpty())
        co_return SupportPlaybackRestoreResult{Status::noSnapshot};
    const auto snapshot = m_deps.restorer->storedSnapshot(pairing);
    // A snapshot with the current instance id was taken by this very process, so it is no leftover
    // of a restart.
    if (!snapshot || snapshot->clientInstanceId() == clientInstanceId)
        co_return SupportPlaybackRestoreResult{Status::noSnapshot};
    const Life life = m_life;
    const QString sessionId = snapshot->supportSessionId();
    // If the fetch throws, the error goes to the caller and the snapshot stays stored for a later
    // try.
    const auto session = co_await fetch(sessionId);
    if (life.expired())
        throw OperationCancelled();
    const bool ours = session && session->id == sessionId && session->deviceId == pairing && grantsPlayback(*session);
    // The session goes on under this process: its end restores the snapshot taken before the restart.
    if (ours && session->phase == SupportSessionPhase::active)
        co_return SupportPlaybackRestoreResult{Status::keptForActiveSession};
    // For example, an ended session with reason localOverride is not recoverable: its snapshot is
    // discarded and the result is staleSnapshot. A session that is missing or belongs to another
    // device ends the same way.
    const bool recoverable = ours
        && (session->phase == SupportSessionPhase::restoring || session->phase == SupportSessionPhase::ended)
        && !endedByVenueOrUnpairing(*session);
    if (!recoverable) {
        co_await discard(pairing, sessionId);
        co_return SupportPlaybackRestoreResult{Status::staleSnapshot};
    }
    co_return co_await restoreHeld(pairing, sessionId);
}

void SupportPlaybackLifecycle::synchronizeSessionPhase(SupportSessionPhase phase,
                                                       const std::optional<SupportSession> &session)
{
    // Without a session the phase alone decides, as if playback control were granted.
    const bool grants = !session || grantsPlayback(*session);
    if (grants && (phase == SupportSessionPhase::active || phase == SupportSessionPhase::restoring)) {
        hold();
        return;
    }
    // The hold is left as it is here: a running discard releases it itself when it ends, and
    // releasing it sooner would let the schedule act before the player has drained.
    if (grants
        && (m_discardInProgress || (session && session->endReason == SupportSessionEndReason::localOverride)))
        return;
    release();
}

Task<> SupportPlaybackLifecycle::discard(QString pairing, QString sessionId)
{
    const Life life = m_life;
    m_discardInProgress = true;
    hold();
    std::exception_ptr failure;
    try {
        co_await m_deps.restorer->closeAdmissionAndDiscard(pairing, sessionId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!life.expired()) {
        m_discardInProgress = false;
        release();
    }
    if (failure)
        std::rethrow_exception(failure);
}

Task<> SupportPlaybackLifecycle::discardForLocalOverride(SupportSession session)
{
    if (!grantsPlayback(session))
        co_return;
    QString pairing = pairingId();
    // The pairing id may already be empty by now. Capture required session.deviceId to equal it,
    // so the device id finds the same snapshot.
    if (pairing.isEmpty())
        pairing = session.deviceId;
    co_await discard(pairing, session.id);
}

Task<bool> SupportPlaybackLifecycle::closeAndDrainForLocalOverride()
{
    const Life life = m_life;
    // Admission closes before the wait, so captures and restores that arrive during the drain are
    // refused. It stays closed afterwards, even when the discard throws.
    m_admissionOpen = false;
    m_discardInProgress = true;
    hold();
    std::exception_ptr failure;
    try {
        co_await m_deps.restorer->closeAdmissionAndDiscardForPairing(pairingId());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!life.expired()) {
        m_discardInProgress = false;
        release();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

// Opens both gates, this one and the restorer's, at once and without waiting for queued work.
void SupportPlaybackLifecycle::reopenForFutureSessions()
{
    m_admissionOpen = true;
    m_deps.restorer->reopenAdmission();
}

} // namespace qavi
