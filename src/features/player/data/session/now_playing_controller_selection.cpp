/*
 * Builds the selection shown before anything is played, retries that build when the server cannot
 * be reached, and tears the selection and its audio down for a pairing release or audio
 * maintenance. Stored resume data and the server's context meet in loadInitialSelection, which
 * publishes a paused, idle selection. Counters taken before a suspension and compared afterwards
 * decide whether a result still counts: m_buildGeneration for a newer build,
 * m_selectionPublishCount for a selection made meanwhile. Teardown closes admission, stops
 * playback, waits for the engine and support work, and then reopens admission.
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- The first selection, reload and release ----

Task<> NowPlayingController::build()
{
    const qint64 generation = ++m_buildGeneration;
    recordIntent(PlaybackIntent::paused);
    co_await runInitialSelection(generation);
}

Task<> NowPlayingController::reloadSelection()
{
    const Life life = m_life;
    if (m_releaseInFlight) {
        // A copy is awaited because runRelease resets the member before the future completes. How
        // the release ended does not matter here, just that it is over.
        auto release = *m_releaseInFlight;
        try {
            co_await release;
        } catch (...) {
        }
        if (life.expired())
            co_return;
    }
    if (m_disposed)
        co_return;
    const qint64 generation = ++m_buildGeneration;
    // Clearing the state also lets a later retry through, since the retry timer reloads only while
    // nothing is selected.
    m_state.set(std::nullopt);
    co_await runInitialSelection(generation);
}

Task<> NowPlayingController::runInitialSelection(qint64 buildGeneration)
{
    const Life life = m_life;
    std::optional<NowPlaying> value;
    std::exception_ptr failure;
    try {
        value = co_await loadInitialSelection(buildGeneration);
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer build owns the state and m_buildError from here on, so a late result is dropped
    // without completing the promise.
    if (life.expired() || m_disposed || buildGeneration != m_buildGeneration)
        co_return;
    m_buildError = failure;
    if (value)
        m_state.set(std::move(value));
    // Completed on failure as well, so that startWhenEngineReady does not wait on a build that has
    // already ended.
    m_firstValue->setValue();
}

// Used when the publish count moved during a build. quiescePlayback moves that count without
// publishing, so the state can be empty, and this then throws instead of returning a selection.
NowPlaying NowPlayingController::publishedSelection() const
{
    if (!m_state.value())
        throw StateError(QStringLiteral("the selection was released"));
    return *m_state.value();
}

Task<PlaybackContext> NowPlayingController::loadContextWithin(std::optional<QString> channelId)
{
    if (!m_deps.repository)
        throw StateError(QStringLiteral("no player repository"));
    auto loading = m_deps.repository->loadContext(std::move(channelId));
    co_return co_await withTimeout(std::move(loading), m_deps.contextWait, *m_deps.scheduler);
}

// Tries the resume point's channel first and falls back to the active one if that channel has no
// tracks or fails for a reason other than transport.
Task<PlaybackContext> NowPlayingController::serverInitialContext(std::optional<ResumePoint> point)
{
    if (point) {
        // The controller may be gone when the load ends (its player was shut down meanwhile).
        const Life life = m_life;
        const QString channelId = point->channelId;
        std::exception_ptr failure;
        try {
            auto context = co_await loadContextWithin(channelId);
            if (!context.tracks.isEmpty())
                co_return context;
        } catch (...) {
            failure = std::current_exception();
        }
        if (life.expired())
            std::rethrow_exception(failure ? failure : std::make_exception_ptr(OperationCancelled()));
        if (failure) {
            // An unreachable server would fail the fallback too. Rethrowing lets initialContext
            // use the stored queue, or loadInitialSelection schedule a retry.
            if (isRetryableTransportError(failure))
                std::rethrow_exception(failure);
            m_logger.warn(kTag,
                          QStringLiteral("resume channel %1 unavailable; falling back to the active channel").arg(channelId),
                          describeException(failure));
        }
    }
    co_return co_await loadContextWithin(std::nullopt);
}

Task<PlaybackContext> NowPlayingController::initialContext(std::optional<ResumePoint> point,
                                                           std::optional<PlaybackQueueSnapshot> snapshot)
{
    if (!snapshot)
        co_return co_await serverInitialContext(point);
    // A stored queue without a channel id is restored as it is, without asking the server.
    if (snapshot->channelId.isEmpty())
        co_return snapshot->toContext();
    std::exception_ptr failure;
    try {
        co_return co_await serverInitialContext(point);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stored queue stands in for an unreachable server alone; other errors go on to the
    // caller.
    if (!isRetryableTransportError(failure))
        std::rethrow_exception(failure);
    m_logger.warn(kTag, QStringLiteral("server unreachable; restoring the last queue from this device"),
                  describeException(failure));
    co_return snapshot->toContext();
}

Task<NowPlaying> NowPlayingController::loadInitialSelection(qint64 buildGeneration)
{
    const Life life = m_life;
    // Compared after both suspensions below. If it has moved, the newer selection is returned and
    // the one being built is discarded.
    const qint64 publishCount = m_selectionPublishCount;
    PlayerTrack track;
    Duration position{0};
    std::exception_ptr failure;
    try {
        const auto point = m_deps.stored ? m_deps.stored->readResumePoint() : std::nullopt;
        const auto snapshot = m_deps.stored ? m_deps.stored->readQueueSnapshot() : std::nullopt;
        const auto context = co_await initialContext(point, snapshot);
        if (life.expired())
            throw OperationCancelled();
        if (m_selectionPublishCount != publishCount) {
            resetBuildRetry(buildGeneration);
            co_return publishedSelection();
        }
        if (context.tracks.isEmpty())
            throw ChannelHasNoTracks(context.channelId);
        m_channelId = context.channelId;
        m_live = context.isLive;
        track = context.tracks.first();
        const auto find = [&](const QString &id) {
            for (const auto &t : context.tracks) {
                if (t.id == id)
                    return t;
            }
            return context.tracks.first();
        };
        // The queue snapshot takes precedence over the resume point, and either counts only for
        // the channel that was loaded. With tracks a, b, c and a snapshot at c, c is chosen; if c
        // has left the channel, find returns a.
        if (snapshot && snapshot->channelId == context.channelId)
            track = find(snapshot->currentTrackId);
        else if (point && point->channelId == context.channelId)
            track = find(point->trackId);
        // The saved position belongs to the saved track. A snapshot at c, 42 seconds in, restores
        // 42 seconds, but if find fell back to a, playback begins at zero.
        if (snapshot && snapshot->channelId == context.channelId && snapshot->currentTrackId == track.id)
            position = snapshot->position;
        setQueueSource(context.tracks, track.id);
        resetBuildRetry(buildGeneration);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired())
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(OperationCancelled()));
    if (failure) {
        // A selection made meanwhile makes this failure irrelevant, so any retry is called off and
        // that selection is returned.
        if (m_selectionPublishCount != publishCount) {
            resetBuildRetry(buildGeneration);
            co_return publishedSelection();
        }
        if (isRetryableTransportError(failure))
            scheduleBuildRetry(buildGeneration);
        else
            m_logger.error(kTag, QStringLiteral("initial channel load failed permanently; not retrying"),
                           describeException(failure));
        // Reaches runInitialSelection, which keeps it in m_buildError.
        std::rethrow_exception(failure);
    }

    const bool offline = co_await offlineAvailable(track.id, false);
    if (life.expired())
        throw OperationCancelled();
    if (m_selectionPublishCount != publishCount)
        co_return publishedSelection();
    if (m_deps.playheadRestore)
        m_deps.playheadRestore->arm(track.id, position);
    NowPlaying value;
    value.track = track;
    value.position = position;
    value.intent = PlaybackIntent::paused;
    value.deviceLabel = m_deviceLabel;
    value.offlineAvailable = offline;
    value.processing = PlaybackProcessingState::idle;
    value.channelId = m_channelId;
    value.isLive = m_live;
    m_state.set(value);
    publishProjection(track.id);
    co_return value;
}

void NowPlayingController::scheduleBuildRetry(qint64 buildGeneration)
{
    if (!m_admissionOpen || m_disposed || buildGeneration != m_buildGeneration)
        return;
    m_buildRetryTimer.cancel();
    const int n = ++m_buildRetryAttempts;
    // The wait grows with the attempts and then levels off: one, two, three and four times
    // retryDelay, and four times from there on. The count survives reloads until resetBuildRetry
    // clears it.
    m_buildRetryTimer = m_deps.scheduler->singleShot(m_deps.retryDelay * std::min(n, 4), [this] {
        if (!m_disposed && !m_state.value())
            spawn(reloadSelection(), kTag);
    });
}

void NowPlayingController::resetBuildRetry(qint64 buildGeneration)
{
    // An overtaken build must not cancel the timer or the count that now belong to its successor.
    if (buildGeneration != m_buildGeneration)
        return;
    m_buildRetryTimer.cancel();
    m_buildRetryAttempts = 0;
}

// Concurrent callers share one release: the first starts it and the others await the same future.
Task<> NowPlayingController::releasePairingSelection()
{
    if (m_disposed)
        co_return;
    if (!m_releaseInFlight) {
        auto done = std::make_shared<Promise<void>>();
        // Stored before the spawn because runRelease may finish within it and clear the member;
        // the second check below covers that case.
        m_releaseInFlight = done->future();
        const qint64 id = ++m_releaseId;
        spawn(runRelease(done, id), kTag);
    }
    if (!m_releaseInFlight)
        co_return;
    auto release = *m_releaseInFlight;
    co_await release;
}

Task<> NowPlayingController::runRelease(std::shared_ptr<Promise<void>> done, qint64 id)
{
    const Life life = m_life;
    std::exception_ptr failure;
    try {
        // Comes first, while the active play and the selection still exist; the steps below drop
        // both.
        recordPlay();
        halt();
        // Read before the call that may set it. If someone else started the drain, reopening
        // admission is left to them.
        const bool startedDrain = !m_audioClearInFlight;
        auto drain = closeAndDrainForAudioClear();
        clearSelection();
        try {
            co_await std::move(drain);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!life.expired()) {
            if (startedDrain)
                reopenAdmissionAfterAudioClear();
            // What was saved of the selection goes also when the drain failed: the device is no
            // longer paired, and a later start must not bring the old queue back.
            if (!m_disposed && m_deps.stored)
                m_deps.stored->clear();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the promise completes, so a waiter that asks again starts a new release
    // instead of joining the finished one. The id keeps an older run from clearing a newer one.
    if (!life.expired() && m_releaseId == id)
        m_releaseInFlight.reset();
    // The promise is held by this coroutine, so waiters are answered even if the controller has
    // gone.
    if (failure)
        done->setException(failure);
    else
        done->setValue();
}

void NowPlayingController::clearSelection()
{
    m_state.set(std::nullopt);
    m_channelId.clear();
    m_live = false;
    m_queueTracks.clear();
    m_playOrder.clear();
    m_nextLoopOrder.reset();
    m_loadRetryAttempts = 0;
    m_loadRetryTrackId.reset();
    m_loadRetryRestarted = false;
    m_outputRetry.forget();
    syncQueueView(std::nullopt);
}

// ---- Maintenance ----

void NowPlayingController::quiescePlayback()
{
    // These four counters invalidate work that is suspended now: a resumeLoaded in progress, an
    // initial selection being loaded, the build around it, and a startWhenEngineReady that would
    // otherwise start playback after the stop.
    ++m_selectionEpoch;
    ++m_selectionPublishCount;
    ++m_buildGeneration;
    ++m_intentGeneration;
    invalidateSourceRecovery();
    m_buildRetryTimer.cancel();
    m_loadRetryTimer.cancel();
    m_parkedTrack.reset();
    stopUnknownOutput();
    clearImpairment();
    stopStallWatchdog();
    m_pendingLoad = {};
    m_loadedTrackId.reset();
    m_currentSourceGeneration.reset();
    m_activePlay.reset();
    recordIntent(PlaybackIntent::paused);
    if (m_engine)
        m_engine->applyIntent(PlaybackIntent::paused);
}

Task<PlayerAudioMaintenanceSnapshot> NowPlayingController::closeAndDrainForAudioClear()
{
    // The drain may end before spawn() returns (an engine with nothing to release), clearing the
    // member: the caller awaits its own copy of the future.
    std::optional<Future<PlayerAudioMaintenanceSnapshot>> drain = m_audioClearInFlight;
    if (!drain) {
        // Admission closes before playback is stopped, so a new start cannot slip in behind the
        // cleanup.
        m_admissionOpen = false;
        quiescePlayback();
        if (m_state.value()) {
            update([](NowPlaying &s) {
                s.intent = PlaybackIntent::paused;
                s.processing = PlaybackProcessingState::idle;
                s.isAudible = false;
                // The selected track stays published, but rewound and idle, since its audio is
                // about to be released.
                s.position = Duration::zero();
            });
        }
        auto done = std::make_shared<Promise<PlayerAudioMaintenanceSnapshot>>();
        drain = done->future();
        m_audioClearInFlight = drain;
        const qint64 id = ++m_drainId;
        spawn(runDrain(done, id), kTag);
    }
    const auto awaited = *drain;
    co_return co_await awaited;
}

Task<> NowPlayingController::runDrain(std::shared_ptr<Promise<PlayerAudioMaintenanceSnapshot>> done, qint64 id)
{
    const Life life = m_life;
    try {
        std::optional<Task<AudioEngineReleaseSnapshot>> release;
        // The engine is asked before the first suspension, and later just the task is used, so
        // m_engine is not read again after waiting. With no engine, the snapshot's engine part
        // keeps its default.
        if (m_engine)
            release.emplace(m_engine->stopAndReleaseAudio());
        co_await m_supportChain.whenIdle();
        PlayerAudioMaintenanceSnapshot snapshot;
        if (release)
            snapshot.engine = co_await std::move(*release);
        if (life.expired())
            throw OperationCancelled();
        // The flags are read after the waits, so they describe what is really left;
        // quiescePlayback's reset of m_pendingLoad is what brings the epoch back to 0.
        snapshot.noPendingLoad = m_pendingLoad.epoch == 0;
        snapshot.noTimers =
            !m_buildRetryTimer.isActive() && !m_loadRetryTimer.isActive() && !m_stallTimer.isActive();
        snapshot.noRecovery = !m_recoveryMarkerToken.has_value();
        snapshot.admissionClosed = true;
        if (m_drainId == id)
            m_audioClearInFlight.reset();
        done->setValue(snapshot);
    } catch (...) {
        // The life test has to come first, as m_drainId is itself a member. The promise is failed
        // in either case, so nobody is left waiting.
        if (!life.expired() && m_drainId == id)
            m_audioClearInFlight.reset();
        done->setException(std::current_exception());
    }
}

// Lifts the controller's and the engine's own gate, but does not resume anything: the intent stays
// paused until a new request.
void NowPlayingController::reopenAdmissionAfterAudioClear()
{
    if (m_disposed)
        return;
    m_admissionOpen = true;
    if (m_engine)
        m_engine->reopenAudioAdmission();
}

} // namespace qavi
