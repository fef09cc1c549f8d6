#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- Failures, retries, stalls and recovery ----

void NowPlayingController::recordSourceImpairment(const PlayerTrack &track, std::exception_ptr error)
{
    if (m_disposed)
        return;
    const auto cause = explainingCause(error);
    m_impairment.set(PlaybackImpairment{SourceLoadImpairment{track.id, classifyTransportFailure(cause),
                                                             isRetryableTransportError(cause), error}});
}

void NowPlayingController::recordOutputImpairment(const QString &trackId, AudioOutputImpairmentReason reason)
{
    if (!m_disposed)
        m_impairment.set(PlaybackImpairment{AudioOutputImpairment{trackId, reason}});
}

void NowPlayingController::clearImpairment()
{
    if (!m_disposed)
        m_impairment.set(std::nullopt);
}

void NowPlayingController::failPlayback(const PlayerTrack &track, std::exception_ptr error, bool armRetry)
{
    invalidateSourceRecovery();
    stopStallWatchdog();
    if (m_intent != PlaybackIntent::playing)
        return;
    m_sourceStale = true;
    if (m_engine)
        spawn(m_engine->pause(), kTag);
    parkFailedTrack(track, error, armRetry);
}

void NowPlayingController::parkFailedTrack(const PlayerTrack &track, std::exception_ptr error, bool armRetry)
{
    m_loadedTrackId.reset();
    m_currentSourceGeneration.reset();
    setIntent(PlaybackIntent::paused, true);
    update([](NowPlaying &s) {
        s.intent = PlaybackIntent::paused;
        s.processing = PlaybackProcessingState::failed;
        s.isAudible = false;
    });
    if (armRetry)
        spawn(armRecovery(track, error), kTag);
}

Task<> NowPlayingController::armRecovery(PlayerTrack track, std::exception_ptr error)
{
    if (holds<AudioOutputUnavailable>(error)) {
        recordOutputImpairment(track.id, AudioOutputImpairmentReason::noOutputDevice);
        parkOnAudioOutput(track);
        co_return;
    }
    // A track that ended without audio, an output that refused it, or any failure while no output
    // is known: the output is asked before the track is retried or given up.
    const bool outputSuspected = endedBeforeAudio(error) || isOutputRefusal(error) ||
                                 (m_deps.output && m_deps.output->status() == AudioOutputStatus::unavailable);
    if (outputSuspected && m_deps.output) {
        const Life life = m_life;
        const qint64 epoch = m_selectionEpoch;
        const qint64 intentGeneration = m_intentGeneration;
        const auto status = co_await m_deps.output->check(AudioOutputCheckReason::earlyPlaybackEnd);
        if (life.expired() || m_disposed || epoch != m_selectionEpoch || intentGeneration != m_intentGeneration)
            co_return;
        if (status == AudioOutputStatus::unavailable) {
            recordOutputImpairment(track.id, AudioOutputImpairmentReason::noOutputDevice);
            parkOnAudioOutput(track);
            co_return;
        }
    }
    // The output is there, or may be (it answered nothing yet): refused audio waits for it, shown
    // as the output's trouble, never as the track's.
    if (isOutputRefusal(error))
        recordOutputImpairment(track.id, AudioOutputImpairmentReason::noOutputDevice);
    else
        recordSourceImpairment(track, error);
    armLoadRetry(track, error);
}

void NowPlayingController::armLoadRetry(const PlayerTrack &track, std::exception_ptr error)
{
    if (!m_admissionOpen || m_disposed)
        return;
    m_loadRetryTimer.cancel();
    if (m_loadRetryTrackId != track.id) {
        m_loadRetryTrackId = track.id;
        m_loadRetryAttempts = 0;
        m_loadRetryRestarted = false;
    }
    // Whatever the output refused (a stream the sound server did not open in time, a connection it
    // refused or ended, an output that accepts no format) would have met any track: the track keeps
    // its place, and its count of failures is not touched. Only a failure that names the track
    // (its format, its bytes, its source) counts toward giving it up.
    m_loadRetryAfterStall = holds<PlaybackStalled>(error) || holds<TimeoutError>(explainingCause(error));
    if (isOutputRefusal(error)) {
        waitForOutput(track);
        return;
    }
    m_outputRetry.stopWaiting();
    const int n = ++m_loadRetryAttempts;
    const bool retryable = isRetryableTransportError(explainingCause(error));
    if (retryable || n < 3 || m_playOrder.size() < 2) {
        m_retryCauseRetryable = retryable;
        m_loadRetryTimer = m_deps.scheduler->singleShot(m_deps.retryDelay * std::min(n, 4),
                                                        [this, track] { retryLoad(track); });
        return;
    }
    m_logger.warn(kTag, QStringLiteral("%1 failed %2 times; giving the track up").arg(track.id).arg(n));
    m_loadRetryAttempts = 0;
    m_loadRetryTrackId.reset();
    m_loadRetryRestarted = false;
    move(+1, PlayerTransitionCause::deadTrackRecovery);
}

void NowPlayingController::waitForOutput(const PlayerTrack &track)
{
    // A start that the output refused or ended soon after it succeeded says nothing of the output
    // but that it still fails: the count goes on. Only a track that played a while begins anew.
    const MonotonicTime now = m_deps.clock->monotonicNow();
    const Duration delay = std::max(Duration::zero(), m_outputRetry.failed(track.id, now) - now);
    m_retryCauseRetryable = false;
    m_logger.info(kTag, QStringLiteral("the output refused %1; loading it again in %2 ms or when the output changes")
                            .arg(track.id)
                            .arg(wholeMs(delay)));
    if (delay <= Duration::zero()) {
        retryLoad(track);
        return;
    }
    m_loadRetryTimer = m_deps.scheduler->singleShot(delay, [this, track] { retryLoad(track); });
}

Duration NowPlayingController::reportWindow() const
{
    if (m_loadRetryTimer.isActive() && !m_outputRetry.waiting())
        return m_deps.retryDelay * std::clamp(m_loadRetryAttempts, 1, 4);
    return Duration::zero();
}

void NowPlayingController::restartTrackFailuresOnce()
{
    // What failed before may say nothing of the output there now, but an output that keeps
    // changing must not keep a track no output can take from being given up: the count starts
    // again once per run of retries. The output's back-off is not this count: news loads the
    // track sooner in place of its due load, and only an output back for a parked track starts it
    // again (once in its wait).
    if (m_loadRetryAttempts > 0 && !m_loadRetryRestarted) {
        m_loadRetryAttempts = 0;
        m_loadRetryRestarted = true;
    }
}

void NowPlayingController::loadSoonerForNews(const PlayerTrack &track, OutputRetryPolicy::Report report)
{
    const MonotonicTime now = m_deps.clock->monotonicNow();
    const MonotonicTime at = m_outputRetry.newsLoadAt(report, now);
    // Due by then anyway: the retry keeps its time.
    if (const auto due = m_outputRetry.dueAt(); due && *due <= at)
        return;
    loadForOutput(track, at - now);
}

void NowPlayingController::loadForOutput(const PlayerTrack &track, Duration wait)
{
    m_loadRetryTimer.cancel();
    if (wait <= Duration::zero()) {
        retryLoad(track);
        return;
    }
    if (m_loadRetryTrackId != track.id) {
        m_loadRetryTrackId = track.id;
        m_loadRetryAttempts = 0;
        m_loadRetryRestarted = false;
    }
    m_loadRetryTimer = m_deps.scheduler->singleShot(wait, [this, track] { retryLoad(track); });
}

void NowPlayingController::retryLoad(const PlayerTrack &track)
{
    const auto &s = m_state.value();
    if (!s || s->track.id != track.id || m_loadedTrackId == track.id)
        return;
    setIntent(PlaybackIntent::playing);
    update([](NowPlaying &n) { n.intent = PlaybackIntent::playing; });
    spawn(load(track), kTag);
}

void NowPlayingController::onConnectivityRestored()
{
    if (m_disposed || !m_admissionOpen || !m_loadRetryTimer.isActive() || !m_retryCauseRetryable ||
        !m_loadRetryTrackId || !m_state.value() || m_state.value()->track.id != *m_loadRetryTrackId)
        return;
    m_loadRetryTimer.cancel();
    retryLoad(m_state.value()->track);
}

void NowPlayingController::parkOnAudioOutput(const PlayerTrack &track)
{
    if (!m_admissionOpen)
        return;
    m_loadRetryTimer.cancel();
    // A load met no output, or the output went under it: a failure of the output's back-off like a
    // refusal, or an output that comes and goes would have the track loaded at each return.
    m_outputRetry.failed(track.id, m_deps.clock->monotonicNow());
    m_parkedTrack = track;
    followUnknownOutput();
}

void NowPlayingController::onAudioOutputChanged(AudioOutputStatus previous, AudioOutputStatus current)
{
    if (m_disposed)
        return;
    // From "unknown" it is the sound server that is back (restarted, or answering its watch again):
    // what refused the track is gone for sure, whatever outputs came and went just before. A server
    // that makes its outputs only once it runs (PipeWire's session manager, a module loaded after
    // the start) answers with none first: its first output is still its return.
    const bool serverBack = previous == AudioOutputStatus::unknown || m_serverBackWithoutOutput;
    if (current != AudioOutputStatus::available) {
        if (current == AudioOutputStatus::unknown) {
            m_serverBackWithoutOutput = false;
            followUnknownOutput();
        } else {
            m_serverBackWithoutOutput = serverBack;
            stopUnknownOutput();
        }
        return;
    }
    m_serverBackWithoutOutput = false;
    stopUnknownOutput();
    if (!m_admissionOpen)
        return;
    const auto report = serverBack ? OutputRetryPolicy::Report::serverReturn : OutputRetryPolicy::Report::outputReturn;
    const MonotonicTime now = m_deps.clock->monotonicNow();
    const bool news = m_outputRetry.takeReport(report, now, reportWindow());
    if (news)
        restartTrackFailuresOnce();
    // A retry waiting for its delay runs sooner: its track may have failed for want of the output.
    if (!m_parkedTrack) {
        if (news && m_loadRetryTimer.isActive() && m_loadRetryTrackId && m_state.value() &&
            m_state.value()->track.id == *m_loadRetryTrackId)
            loadSoonerForNews(m_state.value()->track, report);
        return;
    }
    const PlayerTrack parked = *std::exchange(m_parkedTrack, std::nullopt);
    const auto &s = m_state.value();
    if (!s || s->track.id != parked.id || m_loadedTrackId == parked.id)
        return;
    // The track parked: loaded at once when the return is news, else when its back-off is due (an
    // output that comes and goes more often than that).
    MonotonicTime at = m_outputRetry.newsLoadAt(report, now);
    if (news)
        m_outputRetry.restartOnce();
    else
        at = std::max(at, m_outputRetry.dueAt().value_or(at));
    if (at <= now)
        clearImpairment();
    loadForOutput(parked, at - now);
}

void NowPlayingController::onAudioOutputsChanged()
{
    if (m_disposed || !m_admissionOpen)
        return;
    // A playhead that stood still while the output took nothing (a sound server that stalled and
    // answers again) is explained: it gets its looks afresh, not taken for a stall once it moves
    // again. Once per stall: reports that keep coming while it stands still explain nothing more.
    if (!m_stallExplained && m_stallProbePosition) {
        m_stallProbeRepeats = 0;
        m_stallExplained = true;
    }
    if (!m_outputRetry.takeReport(OutputRetryPolicy::Report::change, m_deps.clock->monotonicNow(), reportWindow()))
        return;
    // A track's own failures on the output as it was may count no more: their count starts again
    // (once in its run of retries), and the retry that waits runs as soon as loads may follow.
    restartTrackFailuresOnce();
    const auto &s = m_state.value();
    if (!(m_outputRetry.waiting() || m_loadRetryAfterStall) || !m_loadRetryTimer.isActive() || !m_loadRetryTrackId
        || !s || s->track.id != *m_loadRetryTrackId)
        return;
    loadSoonerForNews(s->track, OutputRetryPolicy::Report::change);
}

void NowPlayingController::followUnknownOutput()
{
    if (m_disposed || !m_parkedTrack || !m_deps.output || m_deps.output->status() != AudioOutputStatus::unknown) {
        stopUnknownOutput();
        return;
    }
    if (m_unknownOutputTimer.isActive())
        return;
    if (!m_unknownOutputSince) {
        m_unknownOutputSince = m_deps.clock->monotonicNow();
        m_unknownOutputDelay = OutputRetryPolicy::kFirstDelay;
    }
    m_unknownOutputTimer = m_deps.scheduler->singleShot(m_unknownOutputDelay, [this] { onUnknownOutputDue(); });
}

void NowPlayingController::onUnknownOutputDue()
{
    m_unknownOutputTimer = {};
    if (m_disposed || !m_parkedTrack || !m_deps.output || m_deps.output->status() != AudioOutputStatus::unknown ||
        !m_unknownOutputSince) {
        stopUnknownOutput();
        return;
    }
    const Duration unknownFor = m_deps.clock->monotonicNow() - *m_unknownOutputSince;
    if (unknownFor >= kUnknownOutputTryAfter) {
        const PlayerTrack parked = *std::exchange(m_parkedTrack, std::nullopt);
        stopUnknownOutput();
        const auto &s = m_state.value();
        if (!s || s->track.id != parked.id || m_loadedTrackId == parked.id)
            return;
        m_logger.info(kTag, QStringLiteral("the output could not be told for %1 s; loading %2 to learn whether it plays")
                                .arg(wholeMs(unknownFor) / 1000)
                                .arg(parked.id));
        loadForOutput(parked, m_outputRetry.spacingLeft(m_deps.clock->monotonicNow()));
        return;
    }
    m_unknownOutputDelay = std::min(m_unknownOutputDelay * 2, OutputRetryPolicy::kLongestDelay);
    // Its answer comes back through the monitor's status: an output found loads the track.
    [](Task<AudioOutputStatus> asking, Life life, ScopedAppLogger logger) -> Task<> {
        try {
            co_await std::move(asking);
        } catch (...) {
            if (!life.expired())
                logger.warn(kTag, QStringLiteral("audio output recheck failed"),
                            describeException(std::current_exception()));
        }
    }(m_deps.output->check(AudioOutputCheckReason::recheck), m_life, m_logger);
    followUnknownOutput();
}

void NowPlayingController::stopUnknownOutput()
{
    m_unknownOutputTimer.cancel();
    m_unknownOutputSince.reset();
}

void NowPlayingController::onOutputRouteFault()
{
    if (m_disposed)
        return;
    m_outputRouteLost = true;
    // The route's record already holds the wish to play; the intent may be a failure's rollback
    // (a load that the output refused at a track change), which no one asked for.
    if (m_deps.routeRecovery)
        m_deps.routeRecovery->markLost();
    if (m_state.value())
        recordOutputImpairment(m_state.value()->track.id, AudioOutputImpairmentReason::routeFault);
    m_loadRetryTimer.cancel();
    stopStallWatchdog();
    m_loadedTrackId.reset();
    m_currentSourceGeneration.reset();
    m_sourceStale = true;
    recordIntent(PlaybackIntent::paused);
    update([](NowPlaying &s) {
        s.intent = PlaybackIntent::paused;
        s.processing = PlaybackProcessingState::idle;
        s.isAudible = false;
    });
}

void NowPlayingController::onOutputRouteRestored()
{
    if (m_disposed || !m_outputRouteLost)
        return;
    m_outputRouteLost = false;
    if (m_deps.routeRecovery)
        m_deps.routeRecovery->markRestored();
    const std::optional<PlaybackImpairment> &impairment = m_impairment.value();
    const auto *output = impairment ? std::get_if<AudioOutputImpairment>(&*impairment) : nullptr;
    if (output && output->reason == AudioOutputImpairmentReason::routeFault)
        clearImpairment();
}

bool NowPlayingController::deferToOutputRecovery(const QString &label, bool wantsPlayback)
{
    if (!m_outputRouteLost)
        return false;
    m_logger.warn(QStringLiteral("player.route"),
                  label + QStringLiteral(" ignored: the Device lost its audio output, asking the Host to recover it"));
    // What was asked is what the host brings back once the route is rebuilt.
    reportPlayWish(wantsPlayback);
    if (wantsPlayback && m_deps.routeRecovery)
        m_deps.routeRecovery->requestRecovery();
    return true;
}

void NowPlayingController::onEngineFailure(const EngineTrackFailure &failure)
{
    const auto &s = m_state.value();
    if (!m_admissionOpen || !s || failure.selectionEpoch != m_selectionEpoch || failure.trackId != s->track.id)
        return;
    m_logger.warn(kTag, QStringLiteral("playback of %1 died mid-track").arg(failure.trackId),
                  describeException(failure.error));
    // On an output the host manages, the output refusing the audio is the route's fault, however
    // often it comes: the host rebuilds the route and the track plays on it again. No source
    // recovery starts over on a route that is gone.
    if (m_deps.routeRecovery && isOutputRefusal(failure.error)) {
        onOutputRouteFault();
        return;
    }
    // With no output there (the monitor saw it go), a recovery would only start the track again on
    // nothing and blame its source for what follows: the track waits for the output instead.
    if (!m_deps.routeRecovery && isOutputRefusal(failure.error) && m_deps.output &&
        m_deps.output->status() == AudioOutputStatus::unavailable) {
        const PlayerTrack track = s->track;
        failPlayback(track, failure.error);
        return;
    }
    if (!failure.sourceFailure)
        return;
    const qint64 generation = failure.sourceFailure->sourceGeneration;
    if (m_recoveredSource && m_recoveredSource->selectionEpoch == m_selectionEpoch &&
        m_recoveredSource->trackId == s->track.id) {
        // Already recovered in this selection: a newer source dying too means the fault outlasts a
        // fresh start, so the track gives way instead of starting over again.
        if (generation > m_recoveredSource->sourceGeneration && !m_recoveringSourceGeneration) {
            const PlayerTrack track = s->track;
            abandonDeadSource(track, *failure.sourceFailure, failure.error, true);
        }
        return;
    }
    if (generation == m_currentSourceGeneration && !m_recoveringSourceGeneration && m_engine) {
        const qint64 token = ++m_recoveryToken;
        m_recoveringSourceGeneration = generation;
        m_recoveryMarkerToken = token;
        stopStallWatchdog();
        spawn(recoverSource(m_engine, failure, s->track, token), kTag);
    }
}

Task<> NowPlayingController::recoverSource(PlaybackEngine *engine, EngineTrackFailure failure, PlayerTrack track,
                                           qint64 token)
{
    const Life life = m_life;
    const auto outcome = co_await engine->recover(failure);
    if (life.expired())
        co_return;
    if (!outcome || !m_admissionOpen || m_disposed || m_recoveryToken != token) {
        clearRecoveryMarker(token);
        co_return;
    }
    if (outcome->failure.selectionEpoch != m_selectionEpoch || !m_state.value() ||
        m_state.value()->track.id != track.id) {
        clearRecoveryMarker(token);
        co_return;
    }
    clearRecoveryMarker(token);
    if (outcome->disposition == PlaybackIncidentDisposition::recovered) {
        m_recoveredSource = RecoveredSource{outcome->failure.selectionEpoch, track.id,
                                            outcome->failure.sourceGeneration};
        m_loadedTrackId = track.id;
        clearImpairment();
        setIntent(PlaybackIntent::playing);
        update([](NowPlaying &s) {
            s.intent = PlaybackIntent::playing;
            s.processing = PlaybackProcessingState::ready;
            s.isAudible = true;
        });
        co_return;
    }
    abandonDeadSource(track, outcome->failure, failure.error);
}

void NowPlayingController::abandonDeadSource(const PlayerTrack &track, const AudioSourceFailure &source,
                                             std::exception_ptr error, bool again)
{
    const QString key =
        QStringLiteral("%1:%2:%3").arg(source.selectionEpoch).arg(source.trackId).arg(source.sourceGeneration);
    if (m_deadTrackKeys.contains(key))
        return;
    m_deadTrackKeys.insert(key);
    // A track given up because its output went is not dead: it waits for the output (parked), or
    // for its retry when the output is still there, and is not skipped.
    if (blamesTheOutput(error, m_deps.output)) {
        if (again)
            m_logger.info(kTag,
                          QStringLiteral("%1 failed again after its recovery; it waits for the output").arg(track.id));
        failPlayback(track, error);
        return;
    }
    if (again)
        m_logger.info(kTag, QStringLiteral("%1 failed again after its recovery; giving it up").arg(track.id));
    failPlayback(track, error, false);
    if (m_playOrder.size() > 1)
        move(+1, PlayerTransitionCause::deadTrackRecovery);
}

bool NowPlayingController::invalidateSourceRecovery()
{
    const qint64 previous = m_recoveryToken++;
    return m_recoveryMarkerToken == previous && clearRecoveryMarker(previous);
}

bool NowPlayingController::clearRecoveryMarker(qint64 token)
{
    if (m_recoveryMarkerToken != token)
        return false;
    m_recoveringSourceGeneration.reset();
    m_recoveryMarkerToken.reset();
    return true;
}

void NowPlayingController::syncStallWatchdog()
{
    if (m_disposed || m_intent != PlaybackIntent::playing || !m_loadedTrackId) {
        stopStallWatchdog();
        return;
    }
    if (m_stallTimer.isActive())
        return;
    m_stallProbePosition.reset();
    m_stallProbeRepeats = 0;
    m_stallExplained = false;
    m_stallTimer = m_deps.scheduler->periodic(kStallProbeInterval, [this] { probeStall(); });
}

void NowPlayingController::stopStallWatchdog()
{
    m_stallTimer.cancel();
    m_stallProbePosition.reset();
    m_stallProbeRepeats = 0;
    m_stallExplained = false;
}

void NowPlayingController::probeStall()
{
    const auto &s = m_state.value();
    if (!s || m_intent != PlaybackIntent::playing || m_loadedTrackId != s->track.id ||
        s->processing == PlaybackProcessingState::failed || m_loadRetryTimer.isActive()) {
        stopStallWatchdog();
        return;
    }
    const qint64 position = wholeMs(s->position);
    if (m_stallProbePosition != position) {
        m_stallProbePosition = position;
        m_stallProbeRepeats = 0;
        m_stallExplained = false;
        return;
    }
    if (++m_stallProbeRepeats < 2)
        return;
    m_stallProbePosition.reset();
    m_stallProbeRepeats = 0;
    m_stallExplained = false;
    const PlayerTrack track = s->track;
    m_logger.warn(kTag, QStringLiteral("playhead of %1 has not moved in 30s").arg(track.id));
    failPlayback(track, std::make_exception_ptr(PlaybackStalled(track.id)));
}

} // namespace qavi
