/*
 * Drives station playback and publishes its state. Play requests, minute ticks, player transitions
 * and refreshes become steps on one lock; a step asks the runtime to do the work and passes the
 * outcome to apply, which updates the state. A step carries the admission epoch it was queued
 * under, so closing, reopening or disposing makes older steps stale. After a wait, a weak pointer
 * to m_alive tells whether the controller still exists before its members are touched. Option
 * changes, release checks and occurrence stamps run directly in the player's callbacks.
 */
#include "features/station/data/station_playback_controller.h"

#include "core/async/spawn.h"
#include "core/time/minute_tick.h"
#include "core/utils/argument_error.h"
#include "features/player/domain/now_playing.h"
#include "features/station/data/station_playback_cache.h"
#include "features/station/data/station_playback_prefetch_controller.h"
#include "features/station/data/station_queue_runtime.h"
#include "features/station/data/station_stop_policy.h"
#include "features/station/domain/station_play_attribution.h"
#include "features/station/domain/station_player_port.h"
#include "features/station/domain/station_repository.h"

#include <random>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.playback");

// Merges the call operators of several lambdas into one visitor, so an outcome type without a
// handler in apply fails to compile.
template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}
} // namespace

StationPlaybackController::StationPlaybackController(StationPlaybackControllerDependencies dependencies,
                                                     ScopedAppLogger logger)
    : m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
}

StationPlaybackController::~StationPlaybackController()
{
    dispose();
}

void StationPlaybackController::start()
{
    // Later calls, and calls after dispose, do nothing.
    if (m_started || m_disposed)
        return;
    m_started = true;
    // With stations disabled an empty state is published and no source is connected.
    if (!m_deps.stationsEnabled) {
        m_state.set(StationPlaybackState{});
        return;
    }
    if (m_deps.minuteTick) {
        // The connection's context object is the tick source, not this controller, so Qt does not
        // drop it when the controller goes; dispose has to disconnect it.
        m_tickConnection = QObject::connect(m_deps.minuteTick, &AppMinuteTick::ticked, m_deps.minuteTick,
                                            [this](MinuteTick) { onMinuteTick(); });
    }
    m_options = m_deps.player->onOptionsChanged([this] { onPlayerOptions(); });
    m_stateRelease = m_deps.player->onStateChanged([this] { releaseCheck(); });
    m_stateOccurrence = m_deps.player->onStateChanged([this] { stampOccurrence(); });
    m_transitions = m_deps.player->onTransition([this](const PlayerTransitionEvent &event) { onTransition(event); });
    // Restoring is left to a zero-delay timer, and the epoch is read when that fires, so an epoch
    // change in between does not make the step stale.
    m_restoreTimer = m_deps.scheduler->singleShot(Duration::zero(), [this] {
        if (m_disposed)
            return;
        const qint64 epoch = m_admissionEpoch;
        spawn(m_lock.run([this, epoch] { return restoreStep(epoch); }), kTag);
    });
    m_state.set(StationPlaybackState{});
}

void StationPlaybackController::dispose()
{
    if (m_disposed)
        return;
    // Set before the teardown, so callbacks that the resets below may trigger return at once.
    // Raising the epoch does the same for steps still queued.
    m_disposed = true;
    ++m_admissionEpoch;
    m_restoreTimer.cancel();
    QObject::disconnect(m_tickConnection);
    m_deps.runtime->reset();
    m_transitions.cancel();
    m_stateRelease.cancel();
    m_stateOccurrence.cancel();
    m_options.cancel();
    m_deps.stopPolicy->clearPending();
    m_deps.attribution->clear();
    m_deps.prefetch->reset();
}

// Renewed, stop and pending outcomes edit a copy of the current state and keep the other fields.
// Cleared and projected outcomes start from an empty state.
void StationPlaybackController::apply(const StationRuntimeOutcome &outcome)
{
    const StationPlaybackState current = m_state.value();
    std::visit(Overloaded{
                   [](const StationRuntimeUnchanged &) {},
                   [this](const StationRuntimeCleared &) { m_state.set(StationPlaybackState{}); },
                   [this, &current](const StationRuntimeChainRenewed &renewed) {
                       // Only the version and date move on; the block shown stays the same.
                       StationPlaybackState next = current;
                       next.stationVersion = renewed.stationVersion;
                       next.chainLocalDate = renewed.chainLocalDate;
                       m_state.set(next);
                   },
                   [this, &current](const StationRuntimeStopDue &due) {
                       StationPlaybackState next = current;
                       next.stopReason = due.reason;
                       m_state.set(next);
                   },
                   [this, &current](const StationRuntimePendingChanged &) {
                       StationPlaybackState next = current;
                       next.pendingApply = true;
                       m_state.set(next);
                   },
                   [this](const StationRuntimeProjected &projected) {
                       const auto &p = projected.projection;
                       // Starting empty drops an earlier stopReason and pendingApply, so a newly
                       // projected block counts as neither stopped nor waiting.
                       StationPlaybackState next;
                       next.stationId = p.stationId;
                       next.stationVersion = p.stationVersion;
                       next.blockId = p.blockId;
                       next.blockName = p.blockName;
                       next.blockValidUntil = p.blockValidUntil;
                       next.chainLocalDate = p.chainLocalDate;
                       next.timezone = p.timezone;
                       m_state.set(next);
                   },
               },
               outcome);
}

Task<> StationPlaybackController::play(QString stationId)
{
    if (!m_admissionOpen)
        throw StationAudioAdmissionClosedException();
    // Taken before queueing: a play that is still waiting when admission closes fails in playStep
    // with the same exception as one refused here.
    const qint64 epoch = m_admissionEpoch;
    auto queued = m_lock.run([this, epoch, stationId] { return playStep(epoch, stationId); });
    co_await std::move(queued);
}

Task<> StationPlaybackController::playStep(qint64 epoch, QString stationId)
{
    const std::weak_ptr<int> life = m_alive;
    // Throws where the other steps return quietly, because a caller is waiting for the result.
    if (!admits(epoch))
        throw StationAudioAdmissionClosedException();
    const auto &state = m_state.value();
    // Read inside the step, so the effects of earlier steps count. With "a" held, playing "a"
    // gives hasStation without isSwitch, playing "b" gives both, and with nothing held neither is
    // set.
    const bool hasStation = state.stationId.has_value();
    const bool isSwitch = hasStation && *state.stationId != stationId;
    // If the runtime throws, the exception reaches the caller of play and apply is not run.
    auto step = m_deps.runtime->play(stationId, hasStation, isSwitch);
    const StationRuntimeOutcome outcome = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(outcome);
}

// Turns play into a result that does not throw for playback errors, then checks the state, since a
// normal return alone does not show that the station is the one playing.
Task<SupportPlaybackApplicationOutcome> StationPlaybackController::playForSupport(QString stationId)
{
    using Outcome = SupportPlaybackApplicationOutcome;
    using Reason = SupportPlaybackApplicationReason;
    stationId = stationId.trimmed();
    if (stationId.isEmpty())
        co_return Outcome::rejected(Reason::invalidArgument);
    const std::weak_ptr<int> life = m_alive;
    std::optional<Outcome> failed;
    try {
        auto start = play(stationId);
        co_await std::move(start);
    } catch (const StationUnavailableException &) {
        // Any other exception, closed admission included, becomes operationFailed.
        failed = Outcome::rejected(Reason::stationUnavailable);
    } catch (...) {
        failed = Outcome::failed(Reason::operationFailed);
    }
    if (failed)
        co_return *failed;
    if (life.expired())
        co_return Outcome::failed(Reason::operationFailed);
    const auto &state = m_state.value();
    // Also true when no station is held at all, as an empty optional differs from every id.
    if (state.stationId != stationId)
        co_return Outcome::rejected(Reason::stationUnavailable);
    if (state.stopReason)
        co_return Outcome::rejected(Reason::stationStopped);
    co_return Outcome::applied();
}

void StationPlaybackController::onMinuteTick()
{
    if (m_disposed || !m_admissionOpen)
        return;
    const qint64 epoch = m_admissionEpoch;
    spawn(m_lock.run([this, epoch] { return tickStep(epoch); }), kTag);
}

Task<> StationPlaybackController::tickStep(qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    if (life.expired() || !admits(epoch))
        co_return;
    const auto &state = m_state.value();
    // The top-up queues a refresh behind this step, under the epoch of this tick.
    StationPrefetchPort::TopUp topUp = [this, life, epoch]() -> Task<> {
        // The runtime may call the top-up after the controller is gone; it then gets a task that
        // completes without work.
        if (life.expired())
            return []() -> Task<> { co_return; }();
        return m_lock.run([this, epoch] { return refreshStep(epoch); });
    };
    auto step = m_deps.runtime->onTick(state.blockId, state.stationId.has_value(), state.isActive(), std::move(topUp));
    const StationRuntimeOutcome outcome = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(outcome);
}

Task<> StationPlaybackController::refreshStep(qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    if (life.expired() || !admits(epoch))
        co_return;
    // Uses the station held when the step runs, not the one held when the refresh was queued.
    auto step = m_deps.runtime->refreshAndApply(m_state.value().stationId);
    const StationRuntimeOutcome outcome = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(outcome);
}

void StationPlaybackController::queueRefresh()
{
    if (m_disposed || !m_admissionOpen)
        return;
    const qint64 epoch = m_admissionEpoch;
    spawn(m_lock.run([this, epoch] { return refreshStep(epoch); }), kTag);
}

qint64 drawStationUpdateJitterMs()
{
    // One engine per thread, seeded once; both ends of the range can be drawn.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<qint64>(0, StationPlaybackController::kMaxUpdateJitterMs)(engine);
}

qint64 StationPlaybackController::drawJitterMs()
{
    // An injected source is held to the same range: -5 becomes 0, and a value above the maximum
    // becomes the maximum.
    if (m_deps.updateJitterMs)
        return std::clamp<qint64>(m_deps.updateJitterMs(), 0, kMaxUpdateJitterMs);
    return drawStationUpdateJitterMs();
}

void StationPlaybackController::onStationUpdated(const QString &stationId, qint64 version)
{
    if (m_disposed || !m_admissionOpen)
        return;
    const auto &state = m_state.value();
    // With version 7 held, a notice for 6 is dropped, one for 8 goes on to arm a refresh, and one
    // for 7 depends on the next check.
    if (state.stationId != stationId || version < state.stationVersion)
        return;
    // An equal version still needs a refresh once the held chain no longer covers the present time
    // in the station's timezone.
    if (version == state.stationVersion && m_deps.runtime->chainCoversNow(state.chainLocalDate, state.timezone))
        return;
    // The random delay spreads out devices that receive the same notice. queueRefresh checks
    // admission again when it ends.
    const Duration delay = std::chrono::milliseconds(drawJitterMs());
    m_deps.runtime->armJitteredRefresh(delay, [this] { queueRefresh(); });
}

void StationPlaybackController::reconcileOnReconnect()
{
    if (m_disposed || !m_admissionOpen || !m_state.value().stationId)
        return;
    // The runtime decides from the current time whether a reconnect is worth a refresh.
    if (!m_deps.runtime->shouldReconcileOnReconnect(m_deps.clock->utcNow()))
        return;
    queueRefresh();
}

void StationPlaybackController::onConnectivityRestored()
{
    if (m_disposed || !m_admissionOpen || !m_state.value().stationId)
        return;
    // Reaches only the prefetch side and takes no place on the lock, unlike reconcileOnReconnect.
    m_deps.prefetch->onConnectivityRestored();
}

void StationPlaybackController::onTransition(const PlayerTransitionEvent &event)
{
    if (m_disposed || !m_admissionOpen)
        return;
    const qint64 epoch = m_admissionEpoch;
    spawn(m_lock.run([this, epoch, event] { return transitionStep(epoch, event); }), kTag);
}

Task<> StationPlaybackController::transitionStep(qint64 epoch, PlayerTransitionEvent event)
{
    const std::weak_ptr<int> life = m_alive;
    if (life.expired() || !admits(epoch))
        co_return;
    // isActive is evaluated when the step runs, so a stop applied by an earlier step is already
    // taken into account.
    auto step = m_deps.runtime->onPlayerTransition(std::move(event), isActive());
    const StationRuntimeOutcome outcome = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(outcome);
}

// Keeps shuffle off and loop on all while the station owns the queue. It writes only what differs,
// so a callback caused by its own correction finds nothing left to change.
void StationPlaybackController::onPlayerOptions()
{
    if (m_disposed || !isActive() || !m_deps.runtime->contextId())
        return;
    const auto options = m_deps.player->options();
    if (options.shuffleEnabled)
        m_deps.player->setShuffle(false);
    if (options.loopMode != VenueLoopMode::all)
        m_deps.player->setLoopAll(true);
}

void StationPlaybackController::releaseCheck()
{
    if (m_disposed || !isActive())
        return;
    const auto &contextId = m_deps.runtime->contextId();
    if (!contextId)
        return;
    const QString channelId = m_deps.player->currentChannelId();
    // An empty channel id is not taken as a move. With context "b1@7" held and no start pending,
    // channel "x" releases the station.
    if (channelId.isEmpty() || channelId == *contextId)
        return;
    // During a block start the player still shows the context it held before, or already the new
    // one; neither is a move away from the station.
    if (const auto &pending = m_deps.runtime->pendingStart();
        pending && (channelId == pending->contextId || channelId == pending->previousContextId))
        return;
    m_logger.info(kTag, u"player moved to channel " + quoted(channelId) + u" while the station owned "
                            + quoted(*contextId) + u"; releasing the station queue");
    clearStation();
}

// Ties the settled track to the block it plays from. Without a fitting block the snapshot stays
// empty and is still passed on.
void StationPlaybackController::stampOccurrence()
{
    if (m_disposed)
        return;
    const auto settled = m_deps.player->settled();
    if (!settled || settled->track.id.isEmpty())
        return;
    const auto &state = m_state.value();
    const auto &runtime = *m_deps.runtime;
    std::optional<StationAttributionSnapshot> snapshot;
    std::optional<QString> contextId = runtime.contextId();
    if (const auto &pending = runtime.pendingStart()) {
        // A hand-over is running: the player's own channel tells which block the track belongs to.
        const QString channelId = m_deps.player->currentChannelId();
        contextId = channelId;
        // The new block counts once the player shows its channel and no stop is set; until then
        // the track is credited to the block still held.
        if (channelId == pending->contextId && !state.stopReason) {
            snapshot = StationAttributionSnapshot{pending->day, pending->block, pending->day.stationId,
                                                  pending->startIndex};
        } else if (state.isActive() && runtime.heldDay() && runtime.heldBlock()) {
            snapshot = StationAttributionSnapshot{*runtime.heldDay(), *runtime.heldBlock(), *state.stationId,
                                                  runtime.startIndex()};
        }
    } else if (state.isActive() && runtime.heldDay() && runtime.heldBlock()) {
        snapshot =
            StationAttributionSnapshot{*runtime.heldDay(), *runtime.heldBlock(), *state.stationId, runtime.startIndex()};
    }
    // A true answer queues a drain step, which takes up a pending apply and a pending stop.
    if (m_deps.attribution->stampOccurrence(settled->track.id, contextId, snapshot))
        drainPending();
}

void StationPlaybackController::drainPending()
{
    if (m_disposed || !m_admissionOpen)
        return;
    const qint64 epoch = m_admissionEpoch;
    spawn(m_lock.run([this, epoch] { return drainStep(epoch); }), kTag);
}

// The pending apply comes before the stop, because a projected outcome replaces the whole state
// and would wipe a stopReason set earlier.
Task<> StationPlaybackController::drainStep(qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    if (life.expired() || !admits(epoch))
        co_return;
    auto step = m_deps.runtime->drainPendingApply();
    const StationRuntimeOutcome outcome = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(outcome);
    if (m_deps.stopPolicy->takePending()) {
        auto stop = applyStop();
        co_await std::move(stop);
    }
}

Task<> StationPlaybackController::applyStop()
{
    const std::weak_ptr<int> life = m_alive;
    StationStopPolicy *policy = m_deps.stopPolicy;
    auto pause = policy->pausePlayer();
    co_await std::move(pause);
    if (life.expired())
        co_return;
    // Read after the pause, so changes made during the wait are kept. The station id stays in the
    // state next to the reason, which lets dismissStop clear that station later.
    StationPlaybackState next = m_state.value();
    next.stopReason = StationStopReason::unpublished;
    m_state.set(next);
    m_deps.runtime->clearRepairContextId();
    policy->clearAttribution();
    // Last on purpose of order: the stop is already published while the prefetch and the stored
    // chain are being cleared.
    auto clearing = policy->cancelPrefetchAndClearPersistedChain();
    co_await std::move(clearing);
}

void StationPlaybackController::dismissStop()
{
    // Does nothing unless a stop is showing, so a playing station is not cleared by it.
    if (m_state.value().stopReason)
        clearStation();
}

void StationPlaybackController::clearStation()
{
    // Copied because the state is emptied below. Passing the id to the cache leaves a stored day
    // of another station in place.
    const auto stationId = m_state.value().stationId;
    m_deps.runtime->reset();
    m_deps.prefetch->reset();
    m_deps.stopPolicy->clearPending();
    m_deps.attribution->clear();
    if (stationId)
        spawn(m_deps.cache->clear(*stationId), kTag);
    // Published last, so whoever observes the empty state finds the runtime, prefetch and
    // attribution already reset.
    m_state.set(StationPlaybackState{});
}

Task<> StationPlaybackController::restoreStep(qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    // A station that was started before this step ran wins over the stored one.
    if (life.expired() || !admits(epoch) || !m_deps.stationsEnabled || m_state.value().stationId)
        co_return;
    auto step = m_deps.runtime->restore();
    StationRestoreResult result = co_await std::move(step);
    if (life.expired())
        co_return;
    apply(result.outcome);
    // Spawned beside the lock, so waiting for the freshen result does not hold up later steps.
    if (result.freshen)
        spawn(awaitFreshen(*result.freshen, m_admissionEpoch), kTag);
}

Task<> StationPlaybackController::awaitFreshen(Future<std::optional<StationStopReason>> freshen, qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    const std::optional<StationStopReason> reason = co_await freshen;
    // No reason means there is nothing to stop; otherwise only stopReason changes and the restored
    // block stays in the state.
    if (!reason || life.expired() || !admits(epoch))
        co_return;
    StationPlaybackState next = m_state.value();
    next.stopReason = reason;
    m_state.set(next);
}

Task<StationAudioMaintenanceSnapshot> StationPlaybackController::closeAndDrainForAudioClear()
{
    // A call during a running drain joins it and gets the same snapshot. The future is copied
    // because runDrain resets m_drain before it completes.
    if (m_drain) {
        const auto running = *m_drain;
        co_return co_await running;
    }
    // Admission closes and the epoch rises before the reset is queued, so steps waiting ahead of
    // it turn stale and cannot bring playback back after it.
    m_admissionOpen = false;
    const qint64 epoch = ++m_admissionEpoch;
    m_deps.prefetch->closeAdmission();
    Promise<StationAudioMaintenanceSnapshot> promise;
    m_drain = promise.future();
    const auto drain = *m_drain;
    spawn(runDrain(epoch, std::move(promise)), kTag);
    co_return co_await drain;
}

Task<> StationPlaybackController::closeResetStep(qint64 epoch)
{
    // Compares the epoch directly, since admission is closed while this step does its work.
    // Running on the lock, it lets a step already under way finish before the reset.
    if (m_admissionEpoch != epoch)
        co_return;
    m_deps.runtime->reset();
    m_deps.stopPolicy->clearPending();
    m_deps.attribution->clear();
    apply(StationRuntimeCleared{});
}

Task<> StationPlaybackController::runDrain(qint64 epoch, Promise<StationAudioMaintenanceSnapshot> promise)
{
    const std::weak_ptr<int> life = m_alive;
    auto reset = m_lock.run([this, epoch] { return closeResetStep(epoch); });
    co_await std::move(reset);
    if (life.expired())
        co_return;
    auto prefetchDrain = m_deps.prefetch->closeAdmissionAndDrain();
    co_await std::move(prefetchDrain);
    if (life.expired())
        co_return;
    // Waits for the lock a second time, as steps may have been queued behind the reset while the
    // prefetch drained.
    auto idle = m_lock.whenIdle();
    co_await std::move(idle);
    if (life.expired())
        co_return;
    // Cleared before the promise is fulfilled, so a caller resumed by it can reopen admission at
    // once; with m_drain still set, reopening would throw.
    m_drain.reset();
    promise.setValue(StationAudioMaintenanceSnapshot{true, true});
}

void StationPlaybackController::reopenAdmissionAfterAudioClear()
{
    if (m_drain)
        throw StateError(QStringLiteral("cannot reopen station admission while draining"));
    // Raised again, so steps from before or during the closure stay stale: closing at epoch 4
    // gives 5 and reopening gives 6, which matches neither.
    ++m_admissionEpoch;
    m_admissionOpen = true;
    m_deps.prefetch->reopenAdmission();
}

} // namespace qavi
