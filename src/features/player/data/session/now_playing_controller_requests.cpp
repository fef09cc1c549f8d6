/*
 * Handles requests to play something and the transport controls, recording the listener's intent,
 * publishing it in the selection state and starting or resuming audio. A new context goes through
 * buildSelection, which publishes a loading selection, and then through load; resume, togglePlay
 * and ensurePlaying keep the selection and go through startSelected, which picks between resuming
 * and loading. Coroutines take a copy of m_life before they suspend and test it before touching
 * members again, because the controller may be gone by then. m_intentGeneration and
 * m_selectionEpoch tell a resumed coroutine that a newer request overtook it.
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- Play requests and transport controls ----

void NowPlayingController::buildSelection(const PlaybackContext &context, const PlayerTrack &track,
                                          PlaybackIntent intent)
{
    setIntent(intent);
    m_channelId = context.channelId;
    m_live = context.isLive;
    setQueueSource(context.tracks, track.id);
    // With no loaded id, startSelected cannot take the resume path for the old source, even when
    // the same track is selected again.
    m_loadedTrackId.reset();
    NowPlaying value;
    value.track = track;
    value.channelId = context.channelId;
    value.isLive = context.isLive;
    value.intent = intent;
    value.deviceLabel = m_deviceLabel;
    value.processing = PlaybackProcessingState::loading;
    publishSelection(value);
    publishProjection(track.id);
}

Task<> NowPlayingController::playContext(PlaybackContext context, int startIndex)
{
    // The order matters: output recovery is consulted just for a request that could otherwise go
    // ahead, and a deferred request leaves the current selection untouched.
    if (!m_admissionOpen || context.tracks.isEmpty() || deferToOutputRecovery(QStringLiteral("playContext")))
        co_return;
    // With five tracks, a startIndex of 9 becomes 4 and -1 becomes 0. The empty check above keeps
    // the upper bound from being -1, which std::clamp does not allow.
    const auto index = std::clamp<qsizetype>(startIndex, 0, context.tracks.size() - 1);
    const PlayerTrack track = context.tracks[index];
    buildSelection(context, track, PlaybackIntent::playing);
    const Life life = m_life;
    co_await load(track);
    if (!life.expired())
        markManualChannelSource();
}

Task<> NowPlayingController::applyResolvedChannel(PlaybackContext context, bool reseat,
                                                  std::optional<PlaybackSlotAdmission> slotAdmission,
                                                  PlaybackIntent startIntent)
{
    // Being on the channel already ends the request unless reseat is set, in which case the queue
    // is rebuilt from its first track. An empty channel id is refused either way.
    if (context.channelId.isEmpty() || (!reseat && context.channelId == m_channelId))
        co_return;
    co_await applyContext(std::move(context), std::move(slotAdmission), startIntent);
}

// Failures end here as a warning instead of reaching the caller, and that includes the missing
// repository, which is thrown inside the try for this reason.
Task<> NowPlayingController::applyRemoteChannel(QString channelId)
{
    if (channelId.isEmpty() || channelId == m_channelId)
        co_return;
    const Life life = m_life;
    std::exception_ptr failure;
    try {
        if (!m_deps.repository)
            throw StateError(QStringLiteral("no player repository"));
        auto loading = m_deps.repository->loadContext(channelId);
        auto context = co_await std::move(loading);
        if (life.expired())
            co_return;
        // False means the context was turned away or its load did not succeed, so the channel is
        // not marked as chosen by hand.
        const bool applied = co_await applyContext(std::move(context));
        if (!life.expired() && applied)
            markManualChannelSource();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !life.expired())
        m_logger.warn(kTag, QStringLiteral("remote SET_CHANNEL failed for %1").arg(channelId), describeException(failure));
}

Task<bool> NowPlayingController::applyContext(PlaybackContext context,
                                              std::optional<PlaybackSlotAdmission> slotAdmission,
                                              PlaybackIntent startIntent)
{
    if (!m_admissionOpen || context.tracks.isEmpty())
        co_return false;
    // A context applied with a paused intent passes false here, so the recovery check knows that
    // this request does not ask for sound.
    if (deferToOutputRecovery(QStringLiteral("applyContext"), startIntent == PlaybackIntent::playing))
        co_return false;
    const PlayerTrack track = context.tracks.first();
    buildSelection(context, track, startIntent);
    co_return co_await load(track, false, std::move(slotAdmission));
}

void NowPlayingController::pause()
{
    if (!m_admissionOpen)
        return;
    // Shown paused already (a failure, or a lost route), or nothing selected yet: the pause still
    // holds for whatever would bring the player back (a retry under way or due, the host's
    // rebuild, a start waiting for the first selection).
    if (!m_state.value() || m_state.value()->intent == PlaybackIntent::paused) {
        // setIntent is not called on this path, so the generation is moved by hand. A
        // startWhenEngineReady that is still waiting then sees the change and does not call
        // ensurePlaying.
        ++m_intentGeneration;
        m_loadRetryTimer.cancel();
        m_parkedTrack.reset();
        reportPlayWish(false);
        return;
    }
    setIntent(PlaybackIntent::paused);
    if (m_engine)
        spawn(m_engine->pause(), kTag);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::paused; });
}

void NowPlayingController::resume()
{
    // State that already shows playing is left alone, even if nothing is audible; ensurePlaying is
    // the call that looks further.
    if (!m_admissionOpen || !m_state.value() || m_state.value()->intent == PlaybackIntent::playing ||
        deferToOutputRecovery(QStringLiteral("resume")))
        return;
    setIntent(PlaybackIntent::playing);
    startSelected(*m_state.value());
    update([](NowPlaying &s) { s.intent = PlaybackIntent::playing; });
}

void NowPlayingController::togglePlay()
{
    if (!m_admissionOpen || !m_state.value())
        return;
    // Pausing skips the recovery check below, so it still takes effect while a start would be
    // deferred.
    if (m_state.value()->intent == PlaybackIntent::playing) {
        pause();
        return;
    }
    if (deferToOutputRecovery(QStringLiteral("togglePlay")))
        return;
    setIntent(PlaybackIntent::playing);
    startSelected(*m_state.value());
    update([](NowPlaying &s) { s.intent = PlaybackIntent::playing; });
}

void NowPlayingController::ensurePlaying()
{
    if (!m_admissionOpen || !m_state.value() || !m_engine || deferToOutputRecovery(QStringLiteral("ensurePlaying")))
        return;
    const auto &s = *m_state.value();
    // A playing intent is not enough to return: the track must be audible or have a recent load
    // under way. Otherwise the start is made again, which covers a load that has gone stale.
    if (m_intent == PlaybackIntent::playing && (s.isAudible || pendingLoadFresh(s.track.id)))
        return;
    setIntent(PlaybackIntent::playing);
    startSelected(*m_state.value());
    update([](NowPlaying &n) { n.intent = PlaybackIntent::playing; });
}

// Waits for the first selection and then for an engine before starting. True means that playback
// was asked for or is already wanted, not that sound has been heard.
Task<bool> NowPlayingController::startWhenEngineReady(CancellationToken abandoned)
{
    const Life life = m_life;
    const qint64 intentGeneration = m_intentGeneration;
    // runInitialSelection completes this promise after a failed build too, so a selection may
    // still be absent afterwards; ensurePlaying then does nothing.
    if (!m_firstValue->isDone()) {
        auto first = m_firstValue->future();
        co_await first;
        if (life.expired())
            co_return false;
    }
    if (!m_engine && !m_disposed) {
        auto bound = m_engineBound->future();
        // The future is passed as a parameter, not captured, so that it lives in the coroutine
        // frame; the lambda object itself is gone after this statement.
        auto waiting = [](Future<void> f) -> Task<> { co_await f; }(std::move(bound));
        try {
            // A timeout is swallowed because the missing engine is caught by the check below,
            // which returns false.
            co_await withTimeout(std::move(waiting), m_deps.engineWait, *m_deps.scheduler);
        } catch (const TimeoutError &) {
        }
        if (life.expired())
            co_return false;
    }
    if (m_disposed || !m_engine || abandoned.isCancelled())
        co_return false;
    // Someone played or paused during the wait. That choice stands, and the result just reports
    // whether it was to play.
    if (m_intentGeneration != intentGeneration)
        co_return m_intent == PlaybackIntent::playing;
    ensurePlaying();
    co_return true;
}

void NowPlayingController::seek(Duration position)
{
    if (m_state.value())
        update([position](NowPlaying &s) { s.position = position; });
    // Listened time starts over from the new playhead.
    if (m_activePlay) {
        m_activePlay->baselineMs = wholeMs(position);
        m_activePlay->baselineAt = m_deps.clock->monotonicNow();
    }
    if (m_engine)
        spawn(m_engine->seek(position), kTag);
}

void NowPlayingController::startSelected(const NowPlaying &state)
{
    // Nothing starts without an output route, yet the callers have recorded the playing intent and
    // still publish it.
    if (m_outputRouteLost)
        return;
    // Callers pass a reference into m_state, which the update below changes, so the track is
    // copied first.
    const PlayerTrack track = state.track;
    if (m_loadedTrackId == track.id) {
        spawn(resumeLoaded(track), kTag);
        return;
    }
    if (pendingLoadFresh(track.id))
        return;
    update([](NowPlaying &s) {
        s.processing = PlaybackProcessingState::loading;
        s.isAudible = false;
    });
    spawn(load(track), kTag);
}

// A load with no start time is not fresh, and neither is one whose age has reached
// kPendingLoadFreshFor exactly.
bool NowPlayingController::pendingLoadFresh(const QString &trackId) const
{
    return m_pendingLoad.trackId == trackId && m_pendingLoad.startedAt &&
           m_deps.clock->monotonicNow() - *m_pendingLoad.startedAt < kPendingLoadFreshFor;
}

Task<bool> NowPlayingController::resumeLoaded(PlayerTrack track)
{
    if (m_outputRouteLost)
        co_return false;
    const Life life = m_life;
    const qint64 epoch = m_selectionEpoch;
    std::optional<PlaybackProcessingState> previous;
    if (m_state.value()) {
        previous = m_state.value()->processing;
        update([](NowPlaying &s) {
            s.processing = PlaybackProcessingState::loading;
            s.isAudible = false;
        });
    }
    const bool admitted = co_await admitStart(track, epoch, isCachedSelection(track));
    if (life.expired())
        co_return false;
    // Waiting for admission leaves room for a new selection, another load or a pause, so each is
    // ruled out before the engine is told to play.
    if (admitted && m_selectionEpoch == epoch && m_loadedTrackId == track.id && m_intent == PlaybackIntent::playing) {
        std::exception_ptr failure;
        if (auto *engine = m_engine) {
            try {
                co_await engine->play();
            } catch (...) {
                // The exception is stored because co_await is not allowed inside a catch handler,
                // and the recovery below has to await load.
                failure = std::current_exception();
            }
        }
        if (life.expired())
            co_return false;
        if (!failure)
            co_return true;
        // An output refusal counts as a lost source just when no host route recovery is
        // configured; an ending before audio counts in both setups.
        const bool sourceGone = endedBeforeAudio(failure) || (!m_deps.routeRecovery && isOutputRefusal(failure));
        if (sourceGone && m_selectionEpoch == epoch && m_intent == PlaybackIntent::playing &&
            m_state.value() && m_state.value()->track.id == track.id) {
            // The deck no longer holds the track, or its output dropped the paused stream: the press
            // loads the track again now rather than after a retry's wait. (A host's route reports
            // its own fault.)
            m_logger.info(kTag, QStringLiteral("%1 had lost its source while paused; loading it again").arg(track.id));
            m_loadedTrackId.reset();
            m_currentSourceGeneration.reset();
            m_sourceStale = true;
            co_return co_await load(track);
        }
        m_logger.warn(kTag, QStringLiteral("resuming %1 failed").arg(track.id), describeException(failure));
        if (m_selectionEpoch == epoch && m_state.value() && m_state.value()->track.id == track.id)
            failPlayback(track, failure);
        co_return false;
    }
    // The start was declined or overtaken, so the loading state set above is undone: idle became
    // loading and goes back to idle. If the epoch moved or processing is no longer loading, newer
    // state stands.
    if (previous && m_selectionEpoch == epoch && m_state.value() &&
        m_state.value()->processing == PlaybackProcessingState::loading) {
        const auto restored = *previous;
        update([restored](NowPlaying &s) { s.processing = restored; });
    }
    co_return false;
}

// Unlike the start controls, this does not need open admission, so the volume can change during a
// drain.
void NowPlayingController::setVolume(int percent)
{
    if (!m_disposed && m_deps.volume)
        m_deps.volume->setPercent(percent);
}

} // namespace qavi
