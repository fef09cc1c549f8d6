/*
 * Holds the player's intent, its published selection and its tie to the playback engine. Commands
 * change the intent through setIntent, which passes it to the signal, the watchdog and the engine.
 * Engine reports come back through subscriptions made in bindEngine and reach the published state
 * through update. Snapshots and completions are first matched against the selection epoch, the
 * track and the source generation, so that a late report cannot alter a newer selection. Disposal
 * ends the subscriptions and timers before the life token expires.
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

NowPlayingController::NowPlayingController(NowPlayingDependencies dependencies, ScopedAppLogger logger)
    : m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
    Q_ASSERT(m_deps.clock && m_deps.scheduler && m_deps.projections && m_deps.slots);
    // Recorded before the output watch starts, so the intent signal already says paused when the
    // first output change arrives.
    recordIntent(PlaybackIntent::paused);
    if (m_deps.output)
        m_unwatchOutputs = m_deps.output->watchChanges([this] { onAudioOutputsChanged(); });
}

NowPlayingController::~NowPlayingController()
{
    dispose();
    // Background coroutines hold this token and test it before touching the controller; resetting
    // it tells them the object is going away.
    m_life.reset();
}

void NowPlayingController::dispose()
{
    if (m_disposed)
        return;
    if (m_deps.intentSignal)
        m_deps.intentSignal->set(PlaybackIntent::paused);
    invalidateSourceRecovery();
    // A play of at least 15 s is still reported.
    recordPlay();
    // From here recordIntent and reportPlayWish no longer reach the objects they inform, and
    // bindEngine returns at once.
    m_disposed = true;
    // The member is emptied before the call, so the watch cannot be ended twice.
    if (auto unwatch = std::exchange(m_unwatchOutputs, nullptr))
        unwatch();
    m_buildRetryTimer.cancel();
    m_loadRetryTimer.cancel();
    stopUnknownOutput();
    cancelEngineSubscriptions();
    m_transitions.close();
    stopStallWatchdog();
}

// ---- Publishing and intent ----

void NowPlayingController::publishSelection(NowPlaying value)
{
    ++m_selectionPublishCount;
    m_state.set(std::move(value));
    // Fulfilled after the state is set, so whoever waits for the first value finds it there.
    m_firstValue->setValue();
}

void NowPlayingController::recordIntent(PlaybackIntent intent)
{
    m_intent = intent;
    if (m_deps.intentSignal && !m_disposed)
        m_deps.intentSignal->set(intent);
}

void NowPlayingController::reportPlayWish(bool wanted)
{
    if (m_deps.routeRecovery && !m_disposed)
        m_deps.routeRecovery->setResumeWanted(wanted);
}

// Changes the wish to play or pause and drops whatever was pending under the earlier one. A
// failure rollback pauses in the same way but leaves the resume wish and the impairment alone,
// because the user did not ask for it.
void NowPlayingController::setIntent(PlaybackIntent intent, bool failureRollback)
{
    ++m_intentGeneration;
    // A failure pauses the player without anyone asking: the wish to play stays.
    if (!failureRollback)
        reportPlayWish(intent == PlaybackIntent::playing);
    m_loadRetryTimer.cancel();
    m_parkedTrack.reset();
    if (intent == PlaybackIntent::paused) {
        // Pausing in the middle of a recovery leaves no usable source. The loaded track and
        // generation are forgotten, and while m_sourceStale is set, engine snapshots and
        // completions are ignored.
        if (invalidateSourceRecovery()) {
            m_loadedTrackId.reset();
            m_currentSourceGeneration.reset();
            m_sourceStale = true;
        }
        stopStallWatchdog();
        if (!failureRollback)
            clearImpairment();
    }
    // The engine is told last, so m_intent and the signal already hold the new value if it reacts
    // at once.
    recordIntent(intent);
    syncStallWatchdog();
    if (m_engine)
        m_engine->applyIntent(intent);
}

// Pauses and also gives up the playback slot. The engine's pause and the slot's end are spawned,
// so neither has necessarily finished on return. Forgetting the loaded track keeps it from
// counting as loaded afterwards.
void NowPlayingController::halt()
{
    setIntent(PlaybackIntent::paused);
    if (m_engine)
        spawn(m_engine->pause(), kTag);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::paused; });
    m_loadedTrackId.reset();
    spawn(m_deps.slots->end(), kTag);
}

void NowPlayingController::setDeviceLabel(const QString &label)
{
    m_deviceLabel = label;
    // An empty label is remembered but not published, so the state keeps the last label it showed.
    if (!label.isEmpty() && m_state.value())
        update([&](NowPlaying &s) { s.deviceLabel = label; });
}

void NowPlayingController::markManualChannelSource()
{
    if (!m_channelId.isEmpty())
        m_attribution.set({PlaybackSourceKind::manualChannel, m_channelId, std::nullopt});
}

void NowPlayingController::markScheduleChannelSource(const QString &channelId, const QString &entryKey)
{
    // The mark applies only while its channel is still the current one; a late mark for a channel
    // already left changes nothing.
    if (!channelId.isEmpty() && !entryKey.isEmpty() && channelId == m_channelId)
        m_attribution.set({PlaybackSourceKind::scheduleChannel, channelId, entryKey});
}

// ---- Engine binding and reports ----

void NowPlayingController::cancelEngineSubscriptions()
{
    m_positionSub.cancel();
    m_durationSub.cancel();
    m_snapshotSub.cancel();
    m_completionSub.cancel();
    m_failureSub.cancel();
    m_mediaSub.cancel();
    m_transitionSub.cancel();
}

void NowPlayingController::bindEngine(PlaybackEngine *engine)
{
    if (m_disposed)
        return;
    // The old engine is cut off before m_engine changes, so its reports cannot be taken for the
    // new one's.
    cancelEngineSubscriptions();
    m_outputRouteLost = false;
    m_engine = engine;
    if (!engine) {
        stopStallWatchdog();
        return;
    }
    // Gives the engine a wish made while none was bound: setIntent records it then but has no
    // engine to apply it to.
    engine->applyIntent(m_intent);
    m_transitionSub = engine->transitionDueStream().listen(
        [this](const CrossfadeTransitionDue &due) { spawn(commitTransition(due), kTag); });
    m_positionSub = engine->positionStream().listen([this](const Duration &p) { onPosition(p); });
    m_durationSub = engine->durationStream().listen([this](const std::optional<Duration> &d) { onDecodedDuration(d); });
    m_snapshotSub = engine->snapshotStream().listen([this](const EnginePlaybackSnapshot &s) { onEngineSnapshot(s); });
    m_completionSub =
        engine->completionStream().listen([this](const EngineTrackCompletion &c) { onEngineCompletion(c); });
    m_failureSub = engine->failureStream().listen([this](const EngineTrackFailure &f) { onEngineFailure(f); });
    m_mediaSub = engine->mediaActionStream().listen([this](const PlayerMediaAction &a) { onMediaAction(a); });
    stopStallWatchdog();
    syncStallWatchdog();
    // Wake loads waiting for an engine.
    auto bound = std::exchange(m_engineBound, std::make_shared<Promise<void>>());
    // A fresh promise is already in place, so a load that wakes and has to wait again waits for
    // the next engine, not for this fulfilled one.
    bound->setValue();
}

void NowPlayingController::onPosition(Duration position)
{
    if (!m_state.value())
        return;
    update([position](NowPlaying &s) { s.position = position; });
    if (m_intent == PlaybackIntent::playing && m_deps.recorder)
        m_deps.recorder->recordPosition(position);
    if (m_activePlay && m_activePlay->epoch == m_selectionEpoch) {
        // Only time actually listened counts: a forward jump larger than the time that passed
        // (a seek the engine reports late) adds no more than that time.
        const qint64 ms = wholeMs(position);
        const auto now = m_deps.clock->monotonicNow();
        const qint64 delta = ms - m_activePlay->baselineMs;
        if (delta > 0) {
            // One second of slack allows for uneven reports. From 10000 ms to 70000 ms in 2 s,
            // delta is 60000 but elapsed is 3000, so 3000 ms are added.
            const qint64 elapsed = wholeMs(now - m_activePlay->baselineAt) + 1000;
            m_activePlay->listenedMs += std::min(delta, elapsed);
        }
        // The baseline moves after a backward seek too, which adds nothing; listening then counts
        // from the new position.
        m_activePlay->baselineMs = ms;
        m_activePlay->baselineAt = now;
        if (!m_activePlay->reported && m_activePlay->listenedMs >= kPlayReportThresholdMs)
            recordPlay();
    }
}

void NowPlayingController::onDecodedDuration(const std::optional<Duration> &duration)
{
    // The decoded length only fills a gap: it is ignored when the track has a duration of its own,
    // and a zero or negative value is no length at all.
    if (!duration || *duration <= Duration::zero() || !m_state.value() ||
        m_state.value()->track.duration > Duration::zero())
        return;
    const DecodedDuration decoded{m_state.value()->track.id, *duration};
    if (m_state.value()->decodedDuration == decoded)
        return;
    update([&](NowPlaying &s) { s.decodedDuration = decoded; });
    if (m_disposed)
        return;
    if (m_deps.recorder)
        m_deps.recorder->recordDuration(decoded.trackId, decoded.duration);
    if (m_deps.recordDecodedDuration) {
        // The lambda captures nothing and takes its values as parameters, which live in the
        // coroutine's frame. Captures would belong to the lambda object, which is gone once this
        // block ends while the write may still be running.
        auto persisting = [](NowPlayingController *self, Life life, DecodedDuration value) -> Task<> {
            std::exception_ptr failure;
            try {
                auto work = self->m_deps.recordDecodedDuration(value.trackId, value.duration);
                co_await std::move(work);
            } catch (...) {
                failure = std::current_exception();
            }
            // The life token is tested first, because self may no longer exist after the wait and
            // must not be read before that.
            if (failure && !life.expired() && !self->m_disposed)
                self->m_logger.warn(kTag,
                                    QStringLiteral("could not persist the decoded duration of %1").arg(value.trackId),
                                    describeException(failure));
        }(this, m_life, decoded);
        spawn(std::move(persisting), kTag);
    }
}

void NowPlayingController::onEngineSnapshot(const EnginePlaybackSnapshot &snapshot)
{
    const auto &s = m_state.value();
    if (!m_admissionOpen || !s || snapshot.selectionEpoch != m_selectionEpoch || snapshot.trackId != s->track.id ||
        m_sourceStale)
        return;
    const auto g = snapshot.sourceGeneration;
    // While generation 4 is being recovered, a report from 4 or without a generation is dropped; 5
    // passes.
    if (m_recoveringSourceGeneration && (!g || *g <= *m_recoveringSourceGeneration))
        return;
    // With generation 5 current, 4 is dropped, while 5 and 6 pass and 6 becomes current. The
    // number therefore never goes back here.
    if (m_currentSourceGeneration && (!g || *g < *m_currentSourceGeneration))
        return;
    if (g)
        m_currentSourceGeneration = g;
    if (snapshot.audible)
        clearImpairment();
    update([&](NowPlaying &n) {
        n.processing = snapshot.processingState;
        n.isAudible = snapshot.audible;
    });
}

void NowPlayingController::onEngineCompletion(const EngineTrackCompletion &completion)
{
    const auto &s = m_state.value();
    // Stricter than for snapshots: the generation must equal the current one, so a completion from
    // a newer source that no snapshot has announced is dropped too. Otherwise a stale end could
    // skip the track now playing.
    if (!m_admissionOpen || !s || completion.selectionEpoch != m_selectionEpoch || completion.trackId != s->track.id ||
        m_recoveringSourceGeneration || m_sourceStale || completion.sourceGeneration != m_currentSourceGeneration)
        return;
    // The output took the whole track: a refusal after this starts a new count.
    m_outputRetry.forget();
    onCompletion();
}

void NowPlayingController::onCompletion()
{
    // Recorded before the move, while the finished track is still the selection.
    recordPlay(true);
    if (m_state.value() && !m_playOrder.isEmpty())
        move(+1, PlayerTransitionCause::naturalCompletion, true);
}

void NowPlayingController::onMediaAction(PlayerMediaAction action)
{
    // Commands from the system take the same methods as any other caller, so they change the
    // intent and the play wish in the same way.
    switch (action) {
    case PlayerMediaAction::next:
        next();
        break;
    case PlayerMediaAction::previous:
        previous();
        break;
    case PlayerMediaAction::play:
        resume();
        break;
    case PlayerMediaAction::pause:
        pause();
        break;
    }
}

} // namespace qavi
