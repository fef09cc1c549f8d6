#include "features/player/data/session/now_playing_controller.h"

#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/network/transport_failure.h"
#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/persistence/playback_queue_recorder.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/volume/volume_controller.h"
#include "core/utils/argument_error.h"

#include <algorithm>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("player.nowPlaying");

qint64 wholeMs(Duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The error a failure is classified by: the transport error under an engine source failure.
std::exception_ptr explainingCause(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &failure) {
        return failure.cause() ? failure.cause() : error;
    } catch (...) {
    }
    return error;
}

template<typename E>
bool holds(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

bool endedBeforeAudio(const std::exception_ptr &error)
{
    if (holds<PlaybackEndedBeforeAudio>(error))
        return true;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &failure) {
        return holds<PlaybackEndedBeforeAudio>(failure.error());
    } catch (...) {
    }
    return false;
}

} // namespace

NowPlayingController::NowPlayingController(NowPlayingDependencies dependencies, ScopedAppLogger logger)
    : m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
    Q_ASSERT(m_deps.clock && m_deps.scheduler && m_deps.projections && m_deps.slots);
    recordIntent(PlaybackIntent::paused);
}

NowPlayingController::~NowPlayingController()
{
    dispose();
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
    m_disposed = true;
    m_buildRetryTimer.cancel();
    m_loadRetryTimer.cancel();
    cancelEngineSubscriptions();
    m_transitions.close();
    stopStallWatchdog();
}

// ---- Publishing and intent ----

template<typename Transform>
void NowPlayingController::update(Transform transform)
{
    if (!m_state.value()) {
        m_logger.warn(kTag, QStringLiteral("now-playing update dropped: state holds no value"));
        return;
    }
    NowPlaying next = *m_state.value();
    transform(next);
    m_state.set(std::move(next));
}

void NowPlayingController::publishSelection(NowPlaying value)
{
    ++m_selectionPublishCount;
    m_state.set(std::move(value));
    m_firstValue->setValue();
}

void NowPlayingController::recordIntent(PlaybackIntent intent)
{
    m_intent = intent;
    if (m_deps.intentSignal && !m_disposed)
        m_deps.intentSignal->set(intent);
}

void NowPlayingController::setIntent(PlaybackIntent intent, bool failureRollback)
{
    ++m_intentGeneration;
    m_loadRetryTimer.cancel();
    m_parkedTrack.reset();
    if (intent == PlaybackIntent::paused) {
        if (invalidateSourceRecovery()) {
            m_loadedTrackId.reset();
            m_currentSourceGeneration.reset();
            m_sourceStale = true;
        }
        stopStallWatchdog();
        if (!failureRollback)
            clearImpairment();
    }
    recordIntent(intent);
    syncStallWatchdog();
    if (m_engine)
        m_engine->applyIntent(intent);
}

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
    if (!channelId.isEmpty() && !entryKey.isEmpty() && channelId == m_channelId)
        m_attribution.set({PlaybackSourceKind::scheduleChannel, channelId, entryKey});
}

// ---- The load pipeline ----

Task<bool> NowPlayingController::load(PlayerTrack track, bool acquireSlot,
                                      std::optional<PlaybackSlotAdmission> slotAdmission)
{
    if (!m_admissionOpen || m_outputRouteLost)
        co_return false;
    const qint64 epoch = ++m_selectionEpoch;
    invalidateSourceRecovery();
    m_currentSourceGeneration.reset();
    m_sourceStale = false;
    m_loadRetryTimer.cancel();
    m_pendingLoad = {epoch, track.id, m_deps.clock->monotonicNow()};
    saveResumePoint(track.id);

    const Life life = m_life;
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await loadSteps(track, acquireSlot, std::move(slotAdmission), epoch, life);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired())
        co_return false;
    if (failure) {
        const bool wanted = m_intent == PlaybackIntent::playing;
        m_logger.warn(kTag, QStringLiteral("track load failed for %1").arg(track.id), describeException(failure));
        if (m_selectionEpoch == epoch) {
            parkFailedTrack(track, failure, wanted);
        }
        result = false;
    }
    if (m_pendingLoad.epoch == epoch)
        m_pendingLoad = {};
    co_return result;
}

Task<bool> NowPlayingController::loadSteps(PlayerTrack track, bool acquireSlot,
                                           std::optional<PlaybackSlotAdmission> slotAdmission, qint64 epoch, Life life)
{
    const auto stale = [&] { return life.expired() || m_selectionEpoch != epoch; };
    const bool engineWasAvailable = m_engine != nullptr;
    if (auto *engine = m_engine) {
        co_await engine->pause();
        if (life.expired())
            co_return false;
        co_await engine->seek(Duration::zero());
    }
    if (stale())
        co_return false;
    update([](NowPlaying &s) { s.processing = PlaybackProcessingState::loading; });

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

    if (acquireSlot) {
        const bool admitted = co_await admitStart(track, epoch, offline);
        if (!admitted || stale())
            co_return false;
    } else if (slotAdmission) {
        if (!admitSlotStart(track, *slotAdmission, epoch) || stale())
            co_return false;
    }

    if (!engineWasAvailable || !m_engine) {
        co_await waitForEngine();
        if (stale())
            co_return false;
    }
    {
        auto *engine = m_engine;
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
            startActivePlay(track.id, epoch);
            m_activePlay->baselineMs = wholeMs(*position);
        }
    }

    m_loadedTrackId = track.id;
    m_loadRetryAttempts = 0;
    m_loadRetryTrackId.reset();
    syncStallWatchdog();
    if (!m_activePlay || m_activePlay->epoch != epoch)
        startActivePlay(track.id, epoch);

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
        if (stale() || m_intent != PlaybackIntent::playing)
            co_return false;
        auto *engine = m_engine;
        co_await engine->play();
        if (life.expired())
            co_return false;
    }
    co_return m_intent == PlaybackIntent::playing;
}

Task<> NowPlayingController::waitForEngine()
{
    if (m_engine)
        co_return;
    auto arrived = m_engineBound->future();
    auto waiting = [](Future<void> f) -> Task<> { co_await f; }(std::move(arrived));
    co_await withTimeout(std::move(waiting), m_deps.engineWait, *m_deps.scheduler);
    if (!m_engine)
        throw StateError(QStringLiteral("no audio engine"));
}

Task<bool> NowPlayingController::admitStart(PlayerTrack track, qint64 epoch, bool offlineAvailable)
{
    const Life life = m_life;
    auto promise = std::make_shared<Promise<PlaybackSlotAdmission>>();
    auto request = promise->future();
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
    if (m_loadedTrackId == track.id)
        admitSlotStart(track, answer, epoch);
    else
        m_lateDenial = LateDenial{epoch, answer};
}

Task<bool> NowPlayingController::admitAdoptedStart(PlayerTrack track, qint64 epoch)
{
    const bool cached = isCachedSelection(track);
    co_return co_await admitStart(std::move(track), epoch, cached);
}

bool NowPlayingController::isCachedSelection(const PlayerTrack &track) const
{
    const auto &s = m_state.value();
    return s && s->track.id == track.id && s->offlineAvailable;
}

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
    cancelEngineSubscriptions();
    m_outputRouteLost = false;
    m_engine = engine;
    if (!engine) {
        stopStallWatchdog();
        return;
    }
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
            const qint64 elapsed = wholeMs(now - m_activePlay->baselineAt) + 1000;
            m_activePlay->listenedMs += std::min(delta, elapsed);
        }
        m_activePlay->baselineMs = ms;
        m_activePlay->baselineAt = now;
        if (!m_activePlay->reported && m_activePlay->listenedMs >= kPlayReportThresholdMs)
            recordPlay();
    }
}

void NowPlayingController::onDecodedDuration(const std::optional<Duration> &duration)
{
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
        auto persisting = [](NowPlayingController *self, Life life, DecodedDuration value) -> Task<> {
            std::exception_ptr failure;
            try {
                auto work = self->m_deps.recordDecodedDuration(value.trackId, value.duration);
                co_await std::move(work);
            } catch (...) {
                failure = std::current_exception();
            }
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
    if (m_recoveringSourceGeneration && (!g || *g <= *m_recoveringSourceGeneration))
        return;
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
    if (!m_admissionOpen || !s || completion.selectionEpoch != m_selectionEpoch || completion.trackId != s->track.id ||
        m_recoveringSourceGeneration || m_sourceStale || completion.sourceGeneration != m_currentSourceGeneration)
        return;
    onCompletion();
}

void NowPlayingController::onCompletion()
{
    recordPlay(true);
    if (m_state.value() && !m_playOrder.isEmpty())
        move(+1, PlayerTransitionCause::naturalCompletion, true);
}

void NowPlayingController::onMediaAction(PlayerMediaAction action)
{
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

// ---- Queue and navigation ----

std::optional<PlayerTrack> NowPlayingController::trackById(const QList<PlayerTrack> &tracks, const QString &id) const
{
    for (const auto &track : tracks) {
        if (track.id == id)
            return track;
    }
    return std::nullopt;
}

void NowPlayingController::setQueueSource(const QList<PlayerTrack> &tracks, const QString &currentId)
{
    m_nextLoopOrder.reset();
    QList<PlayerTrack> unique;
    QSet<QString> seen;
    for (const auto &track : tracks) {
        if (!seen.contains(track.id)) {
            seen.insert(track.id);
            unique.append(track);
        }
    }
    m_queueTracks = unique;
    m_playOrder = m_options.shuffleEnabled ? shuffleForEnable(currentId) : m_queueTracks;
    syncQueueView(currentId, false);
}

QList<PlayerTrack> NowPlayingController::shuffleForEnable(const std::optional<QString> &currentId)
{
    if (m_queueTracks.size() < 2)
        return m_queueTracks;
    QList<PlayerTrack> result;
    QList<PlayerTrack> rest;
    if (currentId) {
        if (auto current = trackById(m_queueTracks, *currentId))
            result.append(*current);
    }
    for (const auto &track : m_queueTracks) {
        if (!currentId || track.id != *currentId)
            rest.append(track);
    }
    std::shuffle(rest.begin(), rest.end(), m_random);
    result.append(rest);
    return result;
}

QList<PlayerTrack> NowPlayingController::shuffleForNextLoop(const QString &trackId)
{
    if (m_queueTracks.size() < 2)
        return m_queueTracks;
    QList<PlayerTrack> shuffled = m_queueTracks;
    std::shuffle(shuffled.begin(), shuffled.end(), m_random);
    for (qsizetype i = 0; i < shuffled.size(); ++i) {
        if (shuffled[i].id == trackId) {
            shuffled.removeAt(i);
            break;
        }
    }
    if (auto ending = trackById(m_queueTracks, trackId))
        shuffled.append(*ending);
    return shuffled;
}

void NowPlayingController::syncQueueView(const std::optional<QString> &currentId, bool publish)
{
    m_queueView.set({m_playOrder, currentId});
    if (publish)
        publishProjection(currentId);
}

void NowPlayingController::publishProjection(const std::optional<QString> &currentId)
{
    m_projectionTrackId = currentId;
    if (m_options.loopMode == VenueLoopMode::all && m_options.shuffleEnabled && !m_playOrder.isEmpty() &&
        !m_nextLoopOrder)
        m_nextLoopOrder = shuffleForNextLoop(m_playOrder.last().id);
    m_projectionGeneration = m_deps.projections->nextGeneration(m_projectionGeneration);
    EffectiveQueueProjection projection;
    projection.generation = m_projectionGeneration;
    projection.currentTrackId = currentId;
    projection.order = m_playOrder;
    projection.successors = deriveSuccessors(m_playOrder, currentId, m_options.loopMode == VenueLoopMode::all,
                                             m_options.shuffleEnabled, m_nextLoopOrder.value_or(QList<PlayerTrack>{}));
    m_deps.projections->publish(projection);
}

QList<PlayerTrack> NowPlayingController::deriveSuccessors(const QList<PlayerTrack> &order,
                                                          const std::optional<QString> &currentId, bool loopAll,
                                                          bool shuffle, const QList<PlayerTrack> &nextLoopOrder)
{
    if (!currentId)
        return {};
    qsizetype index = -1;
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (order[i].id == *currentId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return {};
    QList<PlayerTrack> candidates = order.mid(index + 1);
    if (loopAll) {
        if (shuffle)
            candidates.append(nextLoopOrder);
        else
            candidates.append(order.mid(0, index));
    }
    QList<PlayerTrack> successors;
    QSet<QString> seen{*currentId};
    for (const auto &track : candidates) {
        if (!seen.contains(track.id)) {
            seen.insert(track.id);
            successors.append(track);
        }
    }
    return successors;
}

void NowPlayingController::toggleShuffle()
{
    if (!m_admissionOpen)
        return;
    std::optional<QString> current;
    if (m_state.value())
        current = m_state.value()->track.id;
    m_nextLoopOrder.reset();
    if (m_options.shuffleEnabled) {
        m_playOrder = m_queueTracks;
        m_options.shuffleEnabled = false;
    } else {
        m_playOrder = shuffleForEnable(current);
        m_options.shuffleEnabled = true;
    }
    syncQueueView(current);
}

void NowPlayingController::setShuffle(bool enabled)
{
    if (enabled != m_options.shuffleEnabled)
        toggleShuffle();
}

void NowPlayingController::toggleLoopMode()
{
    if (!m_admissionOpen)
        return;
    m_options.loopMode = m_options.loopMode == VenueLoopMode::all ? VenueLoopMode::off : VenueLoopMode::all;
    publishProjection(m_projectionTrackId);
}

void NowPlayingController::setLoopAll(bool loopAll)
{
    if (loopAll != (m_options.loopMode == VenueLoopMode::all))
        toggleLoopMode();
}

void NowPlayingController::next()
{
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("next")))
        return;
    move(+1, PlayerTransitionCause::explicitSkip);
}

void NowPlayingController::previous()
{
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("previous")))
        return;
    move(-1, PlayerTransitionCause::explicitSkip);
}

void NowPlayingController::jumpToTrack(const QString &trackId)
{
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("jumpToTrack")))
        return;
    if (auto track = trackById(m_playOrder, trackId))
        selectTrack(*track, PlayerTransitionCause::queueSelection);
}

void NowPlayingController::move(int delta, PlayerTransitionCause cause, bool fromCompletion)
{
    spawn(moveAndWait(delta, cause, fromCompletion), kTag);
}

Task<std::optional<bool>> NowPlayingController::moveAndWait(int delta, PlayerTransitionCause cause,
                                                            bool fromCompletion)
{
    if (!m_admissionOpen)
        co_return false;
    const auto &s = m_state.value();
    if (!s || m_playOrder.isEmpty())
        co_return std::nullopt;
    qsizetype i = -1;
    for (qsizetype k = 0; k < m_playOrder.size(); ++k) {
        if (m_playOrder[k].id == s->track.id) {
            i = k;
            break;
        }
    }
    if (i < 0)
        co_return std::nullopt;
    qsizetype j = i + delta;
    if (j >= m_playOrder.size()) {
        if (m_options.loopMode == VenueLoopMode::off) {
            if (fromCompletion)
                halt();
            co_return std::nullopt;
        }
        if (m_options.shuffleEnabled) {
            m_playOrder = m_nextLoopOrder ? *m_nextLoopOrder : shuffleForNextLoop(s->track.id);
            m_nextLoopOrder.reset();
        }
    }
    if (j < 0 && m_options.loopMode == VenueLoopMode::off)
        co_return std::nullopt;
    const qsizetype n = m_playOrder.size();
    const PlayerTrack target = m_playOrder[((j % n) + n) % n];
    co_return co_await selectTrackAndWait(target, cause);
}

void NowPlayingController::selectTrack(PlayerTrack track, PlayerTransitionCause cause)
{
    spawn(selectTrackAndWait(std::move(track), cause), kTag);
}

Task<bool> NowPlayingController::selectTrackAndWait(PlayerTrack track, PlayerTransitionCause cause)
{
    if (!m_admissionOpen)
        co_return false;
    std::optional<QString> previousId;
    if (m_state.value())
        previousId = m_state.value()->track.id;
    setIntent(PlaybackIntent::playing);
    update([&](NowPlaying &s) {
        s.track = track;
        s.position = Duration::zero();
        s.intent = PlaybackIntent::playing;
        s.processing = PlaybackProcessingState::loading;
        s.isAudible = false;
    });
    syncQueueView(track.id);
    emitTransition(cause, track.id, previousId.value_or(track.id));
    co_return co_await selectThroughCrossfade(track, previousId);
}

Task<bool> NowPlayingController::selectThroughCrossfade(PlayerTrack track, std::optional<QString> previousId)
{
    if (!m_admissionOpen)
        co_return false;
    if (auto *engine = m_engine) {
        const Life life = m_life;
        const qint64 epoch = ++m_selectionEpoch;
        const auto &latest = m_deps.projections->latest();
        const qint64 generation = latest ? latest->generation : 0;
        bool crossfaded = false;
        try {
            crossfaded = co_await engine->crossfadeToSelection(track, generation, epoch);
        } catch (...) {
            if (!life.expired())
                m_logger.warn(kTag, QStringLiteral("crossfade into selection failed for %1").arg(track.id),
                              describeException(std::current_exception()));
        }
        if (life.expired() || !m_admissionOpen || m_selectionEpoch != epoch)
            co_return false;
        if (crossfaded) {
            commitCrossfadedSelection(track, epoch, previousId.value_or(track.id), false);
            co_return true;
        }
    }
    co_return co_await load(track);
}

void NowPlayingController::commitCrossfadedSelection(const PlayerTrack &track, qint64 epoch, const QString &outgoingId,
                                                     bool completed)
{
    adoptWrappedOrder(outgoingId);
    recordPlay(completed);
    setIntent(PlaybackIntent::playing);
    m_loadedTrackId = track.id;
    saveResumePoint(track.id);
    syncStallWatchdog();
    startActivePlay(track.id, epoch);
    update([&](NowPlaying &s) {
        s.track = track;
        s.position = Duration::zero();
        s.intent = PlaybackIntent::playing;
        s.processing = PlaybackProcessingState::ready;
        s.isAudible = true;
    });
    syncQueueView(track.id);
    spawn(refreshOfflineBadge(track.id, epoch), kTag);
}

void NowPlayingController::adoptWrappedOrder(const QString &outgoingId)
{
    if (!m_playOrder.isEmpty() && m_playOrder.last().id == outgoingId && m_options.loopMode == VenueLoopMode::all &&
        m_options.shuffleEnabled && m_nextLoopOrder) {
        m_playOrder = *m_nextLoopOrder;
        m_nextLoopOrder.reset();
    }
}

Task<> NowPlayingController::commitTransition(CrossfadeTransitionDue due)
{
    const auto &s = m_state.value();
    if (!s || due.selectionEpoch != m_selectionEpoch || due.selectedTrackId != s->track.id)
        co_return;
    const auto &latest = m_deps.projections->latest();
    if (!latest || latest->generation != due.queueGeneration || latest->currentTrackId != s->track.id ||
        latest->successors.isEmpty() || latest->successors.first().id != due.nextTrackId)
        co_return;
    if (m_outputRouteLost)
        co_return;
    const PlayerTrack successor = latest->successors.first();
    auto *engine = m_engine;
    if (!engine) {
        selectTrack(successor, PlayerTransitionCause::naturalCompletion);
        co_return;
    }
    const Life life = m_life;
    const qint64 previousEpoch = m_selectionEpoch;
    const qint64 epoch = ++m_selectionEpoch;
    bool committed = false;
    try {
        committed = co_await engine->commitCrossfadeTransition(due, epoch, successor);
    } catch (...) {
        if (!life.expired())
            m_logger.warn(kTag, QStringLiteral("crossfade promotion failed for %1").arg(due.nextTrackId),
                          describeException(std::current_exception()));
    }
    if (life.expired() || m_disposed || m_selectionEpoch != epoch)
        co_return;
    if (committed) {
        commitCrossfadedSelection(successor, epoch, due.selectedTrackId, true);
        emitTransition(PlayerTransitionCause::naturalCompletion, successor.id, due.selectedTrackId);
        co_return;
    }
    // The outgoing track still plays: its reports count again.
    m_selectionEpoch = previousEpoch;
    if (m_state.value() && m_state.value()->track.id == due.selectedTrackId && m_intent == PlaybackIntent::playing)
        selectTrack(successor, PlayerTransitionCause::naturalCompletion);
}

void NowPlayingController::emitTransition(PlayerTransitionCause cause, const QString &to, const QString &from)
{
    if (from == to || m_disposed || m_transitions.isClosed())
        return;
    m_transitions.add(PlayerTransitionEvent{cause, ++m_transitionSequence, from, to});
}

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
    if (endedBeforeAudio(error) && m_deps.output) {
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
    }
    const int n = ++m_loadRetryAttempts;
    const bool retryable = isRetryableTransportError(explainingCause(error));
    if (retryable || n < 3 || m_playOrder.size() < 2) {
        m_retryCauseRetryable = retryable;
        m_loadRetryTimer =
            m_deps.scheduler->singleShot(m_deps.retryDelay * std::min(n, 4), [this, track] { retryLoad(track); });
        return;
    }
    m_loadRetryAttempts = 0;
    m_loadRetryTrackId.reset();
    move(+1, PlayerTransitionCause::deadTrackRecovery);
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
    m_parkedTrack = track;
}

void NowPlayingController::onAudioOutputChanged(AudioOutputStatus, AudioOutputStatus current)
{
    if (current != AudioOutputStatus::available || !m_parkedTrack || !m_admissionOpen)
        return;
    const PlayerTrack parked = *std::exchange(m_parkedTrack, std::nullopt);
    const auto &s = m_state.value();
    if (!s || s->track.id != parked.id || m_loadedTrackId == parked.id)
        return;
    clearImpairment();
    setIntent(PlaybackIntent::playing);
    update([](NowPlaying &n) { n.intent = PlaybackIntent::playing; });
    spawn(load(parked), kTag);
}

void NowPlayingController::onOutputRouteFault()
{
    if (m_disposed)
        return;
    m_outputRouteLost = true;
    if (m_deps.routeRecovery)
        m_deps.routeRecovery->markLost(m_intent == PlaybackIntent::playing);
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

bool NowPlayingController::deferToOutputRecovery(const QString &label, bool wantsPlayback)
{
    if (!m_outputRouteLost)
        return false;
    m_logger.warn(QStringLiteral("player.route"),
                  label + QStringLiteral(" ignored: the Device lost its audio output, asking the Host to recover it"));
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
    if (failure.sourceFailure && failure.sourceFailure->sourceGeneration == m_currentSourceGeneration &&
        !m_recoveringSourceGeneration && m_engine) {
        const qint64 token = ++m_recoveryToken;
        m_recoveringSourceGeneration = failure.sourceFailure->sourceGeneration;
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
    if (outcome->disposition == PlaybackIncidentDisposition::recovered) {
        clearRecoveryMarker(token);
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
    const QString key = QStringLiteral("%1:%2:%3")
                            .arg(outcome->failure.selectionEpoch)
                            .arg(outcome->failure.trackId)
                            .arg(outcome->failure.sourceGeneration);
    clearRecoveryMarker(token);
    if (m_deadTrackKeys.contains(key))
        co_return;
    m_deadTrackKeys.insert(key);
    failPlayback(track, failure.error, false);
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
    m_stallTimer = m_deps.scheduler->periodic(kStallProbeInterval, [this] { probeStall(); });
}

void NowPlayingController::stopStallWatchdog()
{
    m_stallTimer.cancel();
    m_stallProbePosition.reset();
    m_stallProbeRepeats = 0;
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
        return;
    }
    if (++m_stallProbeRepeats < 2)
        return;
    m_stallProbePosition.reset();
    m_stallProbeRepeats = 0;
    const PlayerTrack track = s->track;
    m_logger.warn(kTag, QStringLiteral("playhead of %1 has not moved in 30s").arg(track.id));
    failPlayback(track, std::make_exception_ptr(PlaybackStalled(track.id)));
}

// ---- Play requests and transport controls ----

void NowPlayingController::buildSelection(const PlaybackContext &context, const PlayerTrack &track,
                                          PlaybackIntent intent)
{
    setIntent(intent);
    m_channelId = context.channelId;
    m_live = context.isLive;
    setQueueSource(context.tracks, track.id);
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
    if (!m_admissionOpen || context.tracks.isEmpty() || deferToOutputRecovery(QStringLiteral("playContext")))
        co_return;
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
    if (context.channelId.isEmpty() || (!reseat && context.channelId == m_channelId))
        co_return;
    co_await applyContext(std::move(context), std::move(slotAdmission), startIntent);
}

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
    if (deferToOutputRecovery(QStringLiteral("applyContext"), startIntent == PlaybackIntent::playing))
        co_return false;
    const PlayerTrack track = context.tracks.first();
    buildSelection(context, track, startIntent);
    co_return co_await load(track, false, std::move(slotAdmission));
}

void NowPlayingController::pause()
{
    if (!m_admissionOpen || !m_state.value() || m_state.value()->intent == PlaybackIntent::paused)
        return;
    setIntent(PlaybackIntent::paused);
    if (m_engine)
        spawn(m_engine->pause(), kTag);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::paused; });
}

void NowPlayingController::resume()
{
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
    if (m_intent == PlaybackIntent::playing && (s.isAudible || pendingLoadFresh(s.track.id)))
        return;
    setIntent(PlaybackIntent::playing);
    startSelected(*m_state.value());
    update([](NowPlaying &n) { n.intent = PlaybackIntent::playing; });
}

Task<bool> NowPlayingController::startWhenEngineReady()
{
    const Life life = m_life;
    if (!m_firstValue->isDone()) {
        auto first = m_firstValue->future();
        co_await first;
        if (life.expired())
            co_return false;
    }
    if (!m_engine && !m_disposed) {
        auto bound = m_engineBound->future();
        auto waiting = [](Future<void> f) -> Task<> { co_await f; }(std::move(bound));
        try {
            co_await withTimeout(std::move(waiting), m_deps.engineWait, *m_deps.scheduler);
        } catch (const TimeoutError &) {
        }
        if (life.expired())
            co_return false;
    }
    if (m_disposed || !m_engine)
        co_return false;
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
    if (m_outputRouteLost)
        return;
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
    if (admitted && m_selectionEpoch == epoch && m_loadedTrackId == track.id && m_intent == PlaybackIntent::playing) {
        std::exception_ptr failure;
        if (auto *engine = m_engine) {
            try {
                co_await engine->play();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (life.expired())
            co_return false;
        if (!failure)
            co_return true;
        m_logger.warn(kTag, QStringLiteral("resuming %1 failed").arg(track.id), describeException(failure));
        if (m_selectionEpoch == epoch && m_state.value() && m_state.value()->track.id == track.id)
            failPlayback(track, failure);
        co_return false;
    }
    if (previous && m_selectionEpoch == epoch && m_state.value() &&
        m_state.value()->processing == PlaybackProcessingState::loading) {
        const auto restored = *previous;
        update([restored](NowPlaying &s) { s.processing = restored; });
    }
    co_return false;
}

void NowPlayingController::setVolume(int percent)
{
    if (!m_disposed && m_deps.volume)
        m_deps.volume->setPercent(percent);
}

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
    if (life.expired() || m_disposed || buildGeneration != m_buildGeneration)
        co_return;
    m_buildError = failure;
    if (value)
        m_state.set(std::move(value));
    m_firstValue->setValue();
}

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

Task<PlaybackContext> NowPlayingController::serverInitialContext(std::optional<ResumePoint> point)
{
    if (point) {
        const QString channelId = point->channelId;
        std::exception_ptr failure;
        try {
            auto context = co_await loadContextWithin(channelId);
            if (!context.tracks.isEmpty())
                co_return context;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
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
    if (snapshot->channelId.isEmpty())
        co_return snapshot->toContext();
    std::exception_ptr failure;
    try {
        co_return co_await serverInitialContext(point);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isRetryableTransportError(failure))
        std::rethrow_exception(failure);
    m_logger.warn(kTag, QStringLiteral("server unreachable; restoring the last queue from this device"),
                  describeException(failure));
    co_return snapshot->toContext();
}

Task<NowPlaying> NowPlayingController::loadInitialSelection(qint64 buildGeneration)
{
    const Life life = m_life;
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
        if (snapshot && snapshot->channelId == context.channelId)
            track = find(snapshot->currentTrackId);
        else if (point && point->channelId == context.channelId)
            track = find(point->trackId);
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
        if (m_selectionPublishCount != publishCount) {
            resetBuildRetry(buildGeneration);
            co_return publishedSelection();
        }
        if (isRetryableTransportError(failure))
            scheduleBuildRetry(buildGeneration);
        else
            m_logger.error(kTag, QStringLiteral("initial channel load failed permanently; not retrying"),
                           describeException(failure));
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
    m_buildRetryTimer = m_deps.scheduler->singleShot(m_deps.retryDelay * std::min(n, 4), [this] {
        if (!m_disposed && !m_state.value())
            spawn(reloadSelection(), kTag);
    });
}

void NowPlayingController::resetBuildRetry(qint64 buildGeneration)
{
    if (buildGeneration != m_buildGeneration)
        return;
    m_buildRetryTimer.cancel();
    m_buildRetryAttempts = 0;
}

Task<> NowPlayingController::releasePairingSelection()
{
    if (m_disposed)
        co_return;
    if (!m_releaseInFlight) {
        auto done = std::make_shared<Promise<void>>();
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
        recordPlay();
        halt();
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
    if (!life.expired() && m_releaseId == id)
        m_releaseInFlight.reset();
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
    syncQueueView(std::nullopt);
}

// ---- Maintenance ----

void NowPlayingController::quiescePlayback()
{
    ++m_selectionEpoch;
    ++m_selectionPublishCount;
    ++m_buildGeneration;
    ++m_intentGeneration;
    invalidateSourceRecovery();
    m_buildRetryTimer.cancel();
    m_loadRetryTimer.cancel();
    m_parkedTrack.reset();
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
        m_admissionOpen = false;
        quiescePlayback();
        if (m_state.value()) {
            update([](NowPlaying &s) {
                s.intent = PlaybackIntent::paused;
                s.processing = PlaybackProcessingState::idle;
                s.isAudible = false;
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
        if (m_engine)
            release.emplace(m_engine->stopAndReleaseAudio());
        co_await m_supportChain.whenIdle();
        PlayerAudioMaintenanceSnapshot snapshot;
        if (release)
            snapshot.engine = co_await std::move(*release);
        if (life.expired())
            throw OperationCancelled();
        snapshot.noPendingLoad = m_pendingLoad.epoch == 0;
        snapshot.noTimers =
            !m_buildRetryTimer.isActive() && !m_loadRetryTimer.isActive() && !m_stallTimer.isActive();
        snapshot.noRecovery = !m_recoveryMarkerToken.has_value();
        snapshot.admissionClosed = true;
        if (m_drainId == id)
            m_audioClearInFlight.reset();
        done->setValue(snapshot);
    } catch (...) {
        if (!life.expired() && m_drainId == id)
            m_audioClearInFlight.reset();
        done->setException(std::current_exception());
    }
}

void NowPlayingController::reopenAdmissionAfterAudioClear()
{
    if (m_disposed)
        return;
    m_admissionOpen = true;
    if (m_engine)
        m_engine->reopenAudioAdmission();
}

// ---- Support commands ----

Task<SupportPlaybackApplicationOutcome> NowPlayingController::applySupportPlaybackCommand(SupportPlaybackCommand command)
{
    // Named outside the await: a capturing temporary inside it may be destroyed twice by GCC 12.
    auto operation = [this, command]() -> Task<SupportPlaybackApplicationOutcome> {
        return supportCommandNow(command);
    };
    auto result = m_supportChain.run(std::move(operation));
    co_return co_await std::move(result);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::supportCommandNow(SupportPlaybackCommand command)
{
    using R = SupportPlaybackApplicationReason;
    if (m_disposed || !m_admissionOpen)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    std::optional<SupportPlaybackApplicationOutcome> outcome;
    try {
        if (const auto *set = std::get_if<SupportPlaybackSetChannel>(&command)) {
            outcome = co_await setChannelForSupport(set->channelId);
        } else if (const auto *mode = std::get_if<SupportPlaybackSetMode>(&command)) {
            setLoopAll(mode->loopAll);
            setShuffle(mode->shuffle);
            const bool matches = (m_options.loopMode == VenueLoopMode::all) == mode->loopAll &&
                                 m_options.shuffleEnabled == mode->shuffle;
            outcome = matches ? SupportPlaybackApplicationOutcome::applied()
                              : SupportPlaybackApplicationOutcome::failed(R::operationFailed);
        } else if (const auto *volume = std::get_if<SupportPlaybackSetVolume>(&command)) {
            outcome = co_await setVolumeForSupport(volume->percent);
        } else if (std::holds_alternative<SupportPlaybackSkip>(command)) {
            outcome = co_await skipForSupport();
        } else if (std::holds_alternative<SupportPlaybackPause>(command)) {
            outcome = co_await pauseForSupport();
        } else {
            outcome = co_await playForSupport();
        }
    } catch (...) {
        outcome = SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    }
    co_return *outcome;
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::setChannelForSupport(QString channelId)
{
    using R = SupportPlaybackApplicationReason;
    channelId = channelId.trimmed();
    if (channelId.isEmpty())
        co_return SupportPlaybackApplicationOutcome::rejected(R::invalidArgument);
    if (channelId == m_channelId && m_state.value())
        co_return SupportPlaybackApplicationOutcome::applied();
    const Life life = m_life;
    std::optional<PlaybackContext> context;
    try {
        if (m_deps.repository) {
            auto loading = m_deps.repository->loadContext(channelId);
            context = co_await std::move(loading);
        }
    } catch (...) {
        context.reset();
    }
    if (life.expired())
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    if (!context)
        co_return SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
    if (context->tracks.isEmpty())
        co_return SupportPlaybackApplicationOutcome::rejected(R::sourceUnavailable);
    const qint64 epoch = m_selectionEpoch;
    const bool applied = co_await applyContext(*context);
    if (applied)
        co_return SupportPlaybackApplicationOutcome::applied();
    co_return SupportPlaybackApplicationOutcome::failed(m_selectionEpoch == epoch + 1 ? R::sourceUnavailable
                                                                                      : R::superseded);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::setVolumeForSupport(int percent)
{
    using R = SupportPlaybackApplicationReason;
    if (percent < 0 || percent > 100)
        co_return SupportPlaybackApplicationOutcome::rejected(R::invalidArgument);
    auto *engine = m_engine;
    if (!engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    const Life life = m_life;
    std::exception_ptr failure;
    try {
        co_await engine->setVolume(percent / 100.0);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    if (life.expired() || m_disposed)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    setVolume(percent);
    co_return SupportPlaybackApplicationOutcome::applied();
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::skipForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (deferToOutputRecovery(QStringLiteral("supportSkip")))
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    const auto moved = co_await moveAndWait(+1, PlayerTransitionCause::explicitSkip, false);
    if (!moved)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    co_return *moved ? SupportPlaybackApplicationOutcome::applied()
                     : SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::pauseForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (!m_state.value())
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    if (m_state.value()->intent == PlaybackIntent::paused)
        co_return SupportPlaybackApplicationOutcome::applied();
    auto *engine = m_engine;
    if (!engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    const Life life = m_life;
    const qint64 generation = m_intentGeneration;
    std::exception_ptr failure;
    try {
        co_await engine->pause();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    if (life.expired() || m_intentGeneration != generation)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    setIntent(PlaybackIntent::paused);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::paused; });
    co_return SupportPlaybackApplicationOutcome::applied();
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::playForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (!m_state.value() || !m_engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    if (deferToOutputRecovery(QStringLiteral("supportPlay")))
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    if (m_intent == PlaybackIntent::playing && m_state.value()->isAudible)
        co_return SupportPlaybackApplicationOutcome::applied();
    setIntent(PlaybackIntent::playing);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::playing; });
    const Life life = m_life;
    const qint64 generation = m_intentGeneration;
    const PlayerTrack track = m_state.value()->track;
    if (m_loadedTrackId == track.id) {
        const bool resumed = co_await resumeLoaded(track);
        if (life.expired() || m_intentGeneration != generation)
            co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
        if (!resumed)
            co_return SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
        co_return SupportPlaybackApplicationOutcome::applied();
    }
    const qint64 epoch = m_selectionEpoch;
    const bool loaded = co_await load(track);
    if (life.expired())
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    if (!loaded)
        co_return SupportPlaybackApplicationOutcome::failed(m_selectionEpoch == epoch + 1 ? R::sourceUnavailable
                                                                                          : R::superseded);
    if (m_intentGeneration != generation)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    co_return SupportPlaybackApplicationOutcome::applied();
}

} // namespace qavi
