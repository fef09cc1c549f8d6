/*
 * Imitates an audio player without producing sound: it logs commands, moves its state by a
 * scheduler timer or at the test's request, and signals a property only when its value changes.
 * Two promises carry the waiting: m_load suspends a held load until finishLoad, stop or a newer
 * load settles it, and m_session suspends play() until playback is paused, stopped, completed,
 * failed, replaced or disposed. A load has to begin before play(), which returns at once on an
 * idle player. The lease at the end pairs a source with its binding and counts disposals.
 */
#include "support/fake_audio_player.h"

#include "core/async/errors.h"
#include "core/utils/argument_error.h"

namespace qavi::test {

FakeAudioPlayer::FakeAudioPlayer(Scheduler &scheduler, QString name) : m_scheduler(scheduler), m_name(std::move(name)) {}

FakeAudioPlayer::~FakeAudioPlayer()
{
    // Signals are blocked first so that no observer is called by a player under destruction;
    // ending the session still releases a waiting play().
    blockSignals(true);
    m_ticker.cancel();
    m_disposed = true;
    endPlaySession();
}

void FakeAudioPlayer::record(const QString &call)
{
    calls << call;
    if (journal)
        *journal << m_name + u": " + call;
}

// Nothing in this class resolves m_never, so pause, stop or seek stays suspended here after being
// recorded, with its state changes not made.
Task<> FakeAudioPlayer::hang()
{
    const auto never = m_never.future();
    co_await never;
}

Task<> FakeAudioPlayer::setSource(AudioSource)
{
    record(QStringLiteral("setSource"));
    co_await load();
}

Task<> FakeAudioPlayer::setRoutedSource(AudioSource, AudioActivation activation)
{
    // Validation comes before recording, so an invalid activation leaves no trace in `calls`. A
    // refused endpoint does appear in `calls`, but not in `activations`.
    validateAudioActivation(activation);
    record(QStringLiteral("setRoutedSource"));
    if (!activations.empty() && activations.front().outputEndpointId != activation.outputEndpointId)
        throw StateError(QStringLiteral("A routed native player already exists; do not replace its route."));
    activations.push_back(activation);
    // Acknowledged before the load, so a held or failing load still has its activation
    // acknowledged; a disposed player skips this and then fails in load().
    if (behaviour.acknowledgeOn && !m_disposed)
        behaviour.acknowledgeOn->report(activation.key, QString::fromLatin1(route_trace::endpointAcknowledged));
    co_await load();
}

void FakeAudioPlayer::reportRoute(const QString &kind, AudioRouteRegistry &registry)
{
    if (!activations.empty())
        registry.report(activations.back().key, kind);
}

Task<> FakeAudioPlayer::load()
{
    if (m_disposed)
        throw StateError(QStringLiteral("the audio player is disposed"));
    // The old promise is moved out and m_load cleared before the error is set, so a waiter that
    // reacts at once finds no pending load and can start its own.
    if (m_load) {
        auto superseded = std::move(*m_load);
        m_load.reset();
        superseded.setError(OperationCancelled("a new source replaced the loading one"));
    }
    m_ticker.cancel();
    endPlaySession();
    setPlayingFlag(false);
    setPosition(Duration::zero());
    setDurationValue(std::nullopt);
    setStateValue(AudioProcessingState::loading);
    // The loading state has already been signalled, so observers see loading and then idle, with
    // the duration still unknown.
    if (behaviour.loadError) {
        setStateValue(AudioProcessingState::idle);
        std::rethrow_exception(behaviour.loadError);
    }
    if (!behaviour.loadCompletes) {
        m_load.emplace();
        // The future is kept locally because whoever settles the load empties m_load first.
        const auto loaded = m_load->future();
        co_await loaded;
    }
    // Read after the wait, so a test can still change the duration while the load is held.
    setDurationValue(behaviour.loadedDuration);
    setStateValue(AudioProcessingState::ready);
}

void FakeAudioPlayer::finishLoad(std::exception_ptr error)
{
    if (!m_load)
        return;
    auto load = std::move(*m_load);
    m_load.reset();
    // A failed load is set to idle here, since load() is left by the exception; on success load()
    // itself sets the duration and ready.
    if (error) {
        setStateValue(AudioProcessingState::idle);
        load.setException(error);
    } else {
        load.setValue();
    }
}

Task<> FakeAudioPlayer::play()
{
    record(QStringLiteral("play"));
    // Loading is not refused: the playing flag is set and the ticker runs, but onTick() leaves the
    // position alone until the state is ready. A second play() during playback returns at once and
    // does not join the session.
    if (m_disposed || m_state == AudioProcessingState::idle || m_state == AudioProcessingState::completed || m_playing)
        co_return;
    setPlayingFlag(true);
    m_session.emplace();
    const auto session = m_session->future();
    startTicking();
    co_await session;
}

void FakeAudioPlayer::startTicking()
{
    // A second timer would advance the position at double speed.
    if (!behaviour.advances || m_ticker.isActive())
        return;
    m_ticker = m_scheduler.periodic(behaviour.tick, [this] { onTick(); });
}

void FakeAudioPlayer::onTick()
{
    if (!m_playing || m_state != AudioProcessingState::ready)
        return;
    // With a 100 ms tick and a 250 ms duration the position goes 100, 200, then 250, clamped from
    // 300, and playback completes. With an unknown duration it runs on.
    Duration next = m_position + behaviour.tick;
    if (m_duration && next >= *m_duration) {
        setPosition(*m_duration);
        complete();
        return;
    }
    setPosition(next);
}

Task<> FakeAudioPlayer::pause()
{
    record(QStringLiteral("pause"));
    if (behaviour.pauseHangs)
        co_await hang();
    m_ticker.cancel();
    setPlayingFlag(false);
    endPlaySession();
}

Task<> FakeAudioPlayer::stop()
{
    record(QStringLiteral("stop"));
    if (behaviour.stopHangs)
        co_await hang();
    // A load still held would otherwise keep its caller waiting, so it fails as cancelled.
    if (m_load) {
        auto cancelled = std::move(*m_load);
        m_load.reset();
        cancelled.setError(OperationCancelled("the audio player was stopped"));
    }
    m_ticker.cancel();
    setPlayingFlag(false);
    setPosition(Duration::zero());
    setStateValue(AudioProcessingState::idle);
    endPlaySession();
}

Task<> FakeAudioPlayer::seek(Duration position)
{
    record(QStringLiteral("seek %1").arg(std::chrono::duration_cast<std::chrono::milliseconds>(position).count()));
    if (behaviour.seekHangs)
        co_await hang();
    if (m_state == AudioProcessingState::completed)
        setStateValue(AudioProcessingState::ready);
    setPosition(position);
}

Task<> FakeAudioPlayer::setVolume(double volume)
{
    record(QStringLiteral("volume %1").arg(volume));
    if (behaviour.holdVolumeWrites) {
        m_heldVolumeWrites.emplace_back();
        const auto released = m_heldVolumeWrites.back().future();
        co_await released;
    }
    // Checked after the hold, so an error set while the write waits still applies. A failed write
    // shows in `calls` but changes neither m_volume nor `volumes`.
    if (behaviour.volumeError)
        std::rethrow_exception(behaviour.volumeError);
    m_volume = volume;
    volumes.push_back(volume);
}

void FakeAudioPlayer::releaseVolumeWrites()
{
    behaviour.holdVolumeWrites = false;
    // Taking the list out first means that a write started by a released caller cannot alter the
    // vector being walked.
    auto held = std::exchange(m_heldVolumeWrites, {});
    for (auto &write : held)
        write.setValue();
}

Task<> FakeAudioPlayer::setOutputDevice(QString deviceName)
{
    record(u"output " + deviceName);
    co_return;
}

Task<> FakeAudioPlayer::dispose()
{
    record(QStringLiteral("dispose"));
    // A repeated dispose is recorded but does not emit closed() again.
    if (m_disposed)
        co_return;
    m_disposed = true;
    m_ticker.cancel();
    endPlaySession();
    Q_EMIT closed();
}

void FakeAudioPlayer::setPosition(Duration position)
{
    if (m_position == position)
        return;
    m_position = position;
    Q_EMIT positionChanged(position);
}

void FakeAudioPlayer::setDurationValue(std::optional<Duration> duration)
{
    if (m_duration == duration)
        return;
    m_duration = duration;
    Q_EMIT durationChanged(duration);
}

void FakeAudioPlayer::setStateValue(AudioProcessingState state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT processingStateChanged(state);
}

void FakeAudioPlayer::setPlayingFlag(bool playing)
{
    if (m_playing == playing)
        return;
    m_playing = playing;
    Q_EMIT playingChanged(playing);
}

void FakeAudioPlayer::failPlayback(std::exception_ptr error)
{
    // Announced before anything changes, so a directly connected handler still sees the state in
    // which playback failed.
    Q_EMIT errorOccurred(error);
    m_ticker.cancel();
    if (m_session) {
        auto failed = std::move(*m_session);
        m_session.reset();
        failed.setException(error);
    }
    setPlayingFlag(false);
    setStateValue(AudioProcessingState::idle);
}

// Leaves the playing flag as it is; only the processing state tells that the media ended.
void FakeAudioPlayer::complete()
{
    m_ticker.cancel();
    setStateValue(AudioProcessingState::completed);
    endPlaySession();
}

void FakeAudioPlayer::endPlaySession()
{
    if (!m_session)
        return;
    // Cleared before it is resolved, so a resumed caller can open a new session that this call
    // does not wipe out.
    auto done = std::move(*m_session);
    m_session.reset();
    done.setValue();
}

FakeSourceLease::FakeSourceLease(QString trackId, std::optional<AudioSource> source, PlaybackSourceType type,
                                 qint64 sourceGeneration)
    : m_trackId(trackId), m_source(source.value_or(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>()))),
      m_binding(std::make_shared<AudioSourceBinding>(trackId, sourceGeneration, type))
{
}

FakeSourceLease::~FakeSourceLease() = default;

Task<> FakeSourceLease::dispose()
{
    // Counts repeated calls as well, so a test can detect a double disposal.
    ++*disposals;
    co_return;
}

} // namespace qavi::test
