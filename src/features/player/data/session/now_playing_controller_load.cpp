/*
 * Takes a selected track from choice to sound: load() gives each attempt its own selection epoch,
 * and loadSteps() runs the output check, the offline check, slot admission, the engine's load, the
 * saved position and the start in that order. The work suspends many times, so it keeps comparing
 * its epoch with m_selectionEpoch, and a superseded attempt ends with false instead of writing
 * over the newer one. A failure comes back to load() as an exception and parks the track. A slot
 * answer that comes too late for a cached track is applied afterwards, through m_lateDenial if the
 * engine is still loading.
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- The load pipeline ----

Task<bool> NowPlayingController::load(PlayerTrack track, bool acquireSlot,
                                      std::optional<PlaybackSlotAdmission> slotAdmission)
{
    if (!m_admissionOpen || m_outputRouteLost)
        co_return false;
    // Taking a new epoch is what cancels a load already in flight: nothing stops its coroutine, it
    // finds itself stale at its next check.
    const qint64 epoch = ++m_selectionEpoch;
    invalidateSourceRecovery();
    m_currentSourceGeneration.reset();
    m_sourceStale = false;
    // A retry still waiting would call load() again later and supersede this attempt.
    m_loadRetryTimer.cancel();
    m_pendingLoad = {epoch, track.id, m_deps.clock->monotonicNow()};
    // Saved before anything is known to work, so a track that then fails is still the one to
    // resume.
    saveResumePoint(track.id);
    m_logger.info(kTag, QStringLiteral("loading %1").arg(track.id));

    // A copy in the coroutine frame, because m_life itself cannot be read once the controller is
    // gone.
    const Life life = m_life;
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await loadSteps(track, acquireSlot, std::move(slotAdmission), epoch, life);
    } catch (...) {
        // Only kept here: logging and parking use members, so they wait until life has been
        // checked.
        failure = std::current_exception();
    }
    if (life.expired())
        co_return false;
    if (failure) {
        // Read before parkFailedTrack() sets the intent to paused. A retry is armed only for a
        // load that was meant to play.
        const bool wanted = m_intent == PlaybackIntent::playing;
        m_logger.warn(kTag, QStringLiteral("track load failed for %1").arg(track.id), describeException(failure));
        // A superseded load only logs its failure. Parking it would mark the newer selection as
        // failed.
        if (m_selectionEpoch == epoch) {
            parkFailedTrack(track, failure, wanted);
        }
        result = false;
    }
    // A newer load has written its own epoch here, and its entry must stay.
    if (m_pendingLoad.epoch == epoch)
        m_pendingLoad = {};
    co_return result;
}

Task<bool> NowPlayingController::loadSteps(PlayerTrack track, bool acquireSlot,
                                           std::optional<PlaybackSlotAdmission> slotAdmission, qint64 epoch, Life life)
{
    // The order matters: once life has expired, the short circuit keeps m_selectionEpoch from
    // being read.
    const auto stale = [&] { return life.expired() || m_selectionEpoch != epoch; };
    const bool engineWasAvailable = m_engine != nullptr;
    if (auto *engine = m_engine) {
        // What was playing is silenced and rewound first, so it is not heard during the checks and
        // the wait for a slot.
        co_await engine->pause();
        if (life.expired())
            co_return false;
        co_await engine->seek(Duration::zero());
    }
    if (stale())
        co_return false;
    update([](NowPlaying &s) { s.processing = PlaybackProcessingState::loading; });

    // Only a status already known as unavailable costs a fresh check; an unknown one lets the load
    // go on. The exception ends in load(), and armRecovery() then parks the track until the output
    // returns.
    if (m_deps.output && m_deps.output->status() == AudioOutputStatus::unavailable) {
        const auto status = co_await m_deps.output->check(AudioOutputCheckReason::preflight);
        if (stale())
            co_return false;
        if (status == AudioOutputStatus::unavailable)
            throw AudioOutputUnavailable();
    }

    const bool offline = co_await offlineAvailable(track.id);
    if (stale())
        co_return false;
    update([offline](NowPlaying &s) { s.offlineAvailable = offline; });

    // With acquireSlot a slot is asked for here, while an admission handed in is judged as it
    // stands. With neither, the load goes on without one and asks just before the start, and only
    // if it is to play.
    if (acquireSlot) {
        const bool admitted = co_await admitStart(track, epoch, offline);
        if (!admitted || stale())
            co_return false;
    } else if (slotAdmission) {
        if (!admitSlotStart(track, *slotAdmission, epoch) || stale())
            co_return false;
    }

    // waitForEngine() returns at once if an engine has been bound since the load began.
    if (!engineWasAvailable || !m_engine) {
        co_await waitForEngine();
        if (stale())
            co_return false;
    }
    {
        // Only a load that reaches the output counts for its back-off and spacing: one that met no
        // output at the preflight opened nothing.
        m_outputRetry.loadStarted(track.id, m_deps.clock->monotonicNow());
        auto *engine = m_engine;
        // The engine gets the epoch so that a failure it reports later can be matched:
        // onEngineFailure() drops reports with another selectionEpoch.
        co_await engine->load(track, epoch);
    }
    if (stale())
        co_return false;

    if (m_deps.playheadRestore) {
        if (const auto position = m_deps.playheadRestore->take(track.id)) {
            auto *engine = m_engine;
            co_await engine->seek(*position);
            if (stale())
                co_return false;
            // The record must exist before its baseline is set, since startActivePlay() replaces
            // it whole. Restored at 90 s, the play has baselineMs 90000, and the epoch test
            // further down then leaves this record in place.
            startActivePlay(track.id, epoch);
            m_activePlay->baselineMs = wholeMs(*position);
        }
    }

    // Set before the watchdog is synced, which stops itself when no track is loaded. From here on
    // a late denial is also applied directly by enforceLateAdmission() instead of being stored.
    m_loadedTrackId = track.id;
    syncStallWatchdog();
    if (!m_activePlay || m_activePlay->epoch != epoch)
        startActivePlay(track.id, epoch);

    // A denial that arrived during the engine's load was put aside for this point. The epoch keeps
    // one meant for an earlier load from failing this track.
    if (m_lateDenial && m_lateDenial->epoch == epoch) {
        const auto denial = std::move(m_lateDenial->denial);
        m_lateDenial.reset();
        admitSlotStart(track, denial, epoch);
        co_return false;
    }
    if (m_intent == PlaybackIntent::playing) {
        if (!acquireSlot && !slotAdmission) {
            const bool admitted = co_await admitAdoptedStart(track, epoch);
            if (!admitted)
                co_return false;
        }
        // The wait for the slot may have been long. If playback was paused meanwhile, the track
        // stays loaded and is not started.
        if (stale() || m_intent != PlaybackIntent::playing)
            co_return false;
        auto *engine = m_engine;
        co_await engine->play();
        if (life.expired())
            co_return false;
    }
    // Only now has the load worked: a track whose every start fails would otherwise be retried
    // for ever, its count of failures starting again with each load that got as far as its start.
    // The output's refusals are forgotten only once the track has played a while: a stream the
    // sound server ends as soon as it starts would otherwise be loaded again every second.
    if (m_selectionEpoch == epoch) {
        m_loadRetryAttempts = 0;
        m_loadRetryTrackId.reset();
        m_loadRetryRestarted = false;
        m_outputRetry.playing(track.id, m_deps.clock->monotonicNow());
    }
    // False does not prove that the load failed: one that finishes while the intent is paused also
    // returns it, with the track loaded.
    co_return m_intent == PlaybackIntent::playing;
}

// Waits up to engineWait for an engine to be bound. A timeout is thrown on to load(), which
// handles it like other load failures.
Task<> NowPlayingController::waitForEngine()
{
    if (m_engine)
        co_return;
    auto arrived = m_engineBound->future();
    // The future is passed as a parameter, not captured: parameters live in the coroutine frame,
    // captures would go with the temporary lambda.
    auto waiting = [](Future<void> f) -> Task<> { co_await f; }(std::move(arrived));
    co_await withTimeout(std::move(waiting), m_deps.engineWait, *m_deps.scheduler);
    if (!m_engine)
        throw StateError(QStringLiteral("no audio engine"));
}

// Returns whether the track may start. A track available offline waits for the slot only as long
// as cachedStartSlotGrace and then starts without an answer; any other waits until the answer
// comes.
Task<bool> NowPlayingController::admitStart(PlayerTrack track, qint64 epoch, bool offlineAvailable)
{
    const Life life = m_life;
    auto promise = std::make_shared<Promise<PlaybackSlotAdmission>>();
    auto request = promise->future();
    // The request runs on its own and answers through a promise, so giving up the wait does not
    // give up the request: the same future is awaited again by enforceLateAdmission().
    [](Task<PlaybackSlotAdmission> work, std::shared_ptr<Promise<PlaybackSlotAdmission>> target) -> Task<> {
        try {
            target->setValue(co_await work);
        } catch (...) {
            target->setException(std::current_exception());
        }
    }(m_deps.slots->ensureSlot(m_channelId), promise);
    promise.reset();

    std::optional<PlaybackSlotAdmission> answer;
    if (offlineAvailable) {
        bool timedOut = false;
        try {
            auto waiting = [](Future<PlaybackSlotAdmission> f) -> Task<PlaybackSlotAdmission> {
                co_return co_await f;
            }(request);
            // A timeout leaves answer empty, which selects the late path below. Other exceptions
            // leave this method and fail the load.
            answer = co_await withTimeout(std::move(waiting), m_deps.cachedStartSlotGrace, *m_deps.scheduler);
        } catch (const TimeoutError &) {
            timedOut = true;
        }
        Q_UNUSED(timedOut);
    } else {
        answer = co_await request;
    }
    if (life.expired() || m_selectionEpoch != epoch)
        co_return false;
    if (answer)
        co_return admitSlotStart(track, *answer, epoch);
    m_logger.info(kTag, QStringLiteral("playback slot pending for cached %1; starting anyway").arg(track.id));
    spawn(enforceLateAdmission(track, request, epoch), kTag);
    co_return true;
}

// Only an authoritative denial stops a track, and it parks it without a retry. A transient failure
// says nothing about the right to play, so the start goes ahead. The epoch is checked because a
// late answer may concern a selection that is over.
bool NowPlayingController::admitSlotStart(const PlayerTrack &track, const PlaybackSlotAdmission &admission,
                                          qint64 epoch)
{
    if (const auto *transient = std::get_if<PlaybackSlotTransientFailure>(&admission)) {
        if (m_selectionEpoch != epoch)
            return false;
        m_logger.warn(kTag, QStringLiteral("playback slot unavailable for %1; starting anyway").arg(track.id),
                      describeException(transient->error));
        return true;
    }
    if (const auto *denied = std::get_if<PlaybackSlotAuthoritativeDenied>(&admission)) {
        if (m_selectionEpoch == epoch) {
            m_logger.warn(kTag, QStringLiteral("playback slot denied for %1").arg(track.id),
                          describeException(denied->error));
            failPlayback(track, denied->error, false);
        }
        return false;
    }
    // Not compared with the epoch: loadSteps() checks that itself before it goes on.
    return true;
}

Task<> NowPlayingController::enforceLateAdmission(PlayerTrack track, Future<PlaybackSlotAdmission> request,
                                                  qint64 epoch)
{
    const Life life = m_life;
    const auto answer = co_await request;
    if (life.expired() || m_disposed || m_selectionEpoch != epoch ||
        !std::holds_alternative<PlaybackSlotAuthoritativeDenied>(answer))
        co_return;
    // A loaded track is failed at once. During the engine's load the denial is stored with its
    // epoch, and loadSteps() applies it once the load is done.
    if (m_loadedTrackId == track.id)
        admitSlotStart(track, answer, epoch);
    else
        m_lateDenial = LateDenial{epoch, answer};
}

Task<bool> NowPlayingController::admitAdoptedStart(PlayerTrack track, qint64 epoch)
{
    // Worked out in its own statement, before track is moved into the next call.
    const bool cached = isCachedSelection(track);
    co_return co_await admitStart(std::move(track), epoch, cached);
}

bool NowPlayingController::isCachedSelection(const PlayerTrack &track) const
{
    const auto &s = m_state.value();
    return s && s->track.id == track.id && s->offlineAvailable;
}

// A check that throws counts as not available: the load goes on, but waits for its slot without
// the grace limit.
Task<bool> NowPlayingController::offlineAvailable(QString trackId, bool allowLeaseRecovery)
{
    if (!m_deps.offline)
        co_return false;
    try {
        co_return co_await m_deps.offline->offlineAvailable(trackId, allowLeaseRecovery);
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("offline availability check failed for %1").arg(trackId),
                      describeException(std::current_exception()));
    }
    co_return false;
}

Task<> NowPlayingController::refreshOfflineBadge(QString trackId, qint64 epoch)
{
    const Life life = m_life;
    const bool available = co_await offlineAvailable(trackId);
    if (!life.expired() && m_selectionEpoch == epoch)
        update([available](NowPlaying &s) { s.offlineAvailable = available; });
}

// Replaces the current record, so the outgoing play has to be reported before this runs. Without a
// held session the id is an empty string.
void NowPlayingController::startActivePlay(const QString &trackId, qint64 epoch)
{
    const auto session = m_deps.slots->heldSessionId();
    m_activePlay = ActivePlay{trackId,
                              m_channelId,
                              session.value_or(QString()),
                              m_deps.clock->utcNow(),
                              epoch,
                              0,
                              false,
                              0,
                              m_deps.clock->monotonicNow()};
}

// Reports a play at most once. A completed play counts whatever its length, an interrupted one
// only from kPlayReportThresholdMs on: one millisecond less is not reported, but the record stays
// open and a later call may still report it.
void NowPlayingController::recordPlay(bool completed)
{
    if (!m_activePlay || m_activePlay->reported)
        return;
    if (!completed && m_activePlay->listenedMs < kPlayReportThresholdMs)
        return;
    m_activePlay->reported = true;
    if (m_deps.playReports)
        m_deps.playReports->enqueuePlay(m_activePlay->channelId, m_activePlay->startedAt, m_activePlay->listenedMs,
                                        m_activePlay->sessionId, m_activePlay->trackId, false);
}

void NowPlayingController::saveResumePoint(const QString &trackId)
{
    if (m_disposed)
        return;
    if (m_deps.resumeStore)
        m_deps.resumeStore->save({m_channelId, trackId});
    if (m_deps.recorder)
        m_deps.recorder->recordSelection(m_channelId, m_live, trackId, m_queueTracks);
}

} // namespace qavi
