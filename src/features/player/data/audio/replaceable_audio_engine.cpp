/*
 * Gives the player one lasting engine object while the real engine behind it can be exchanged when
 * the output moves. Commands go to the current engine through requireCurrent(), and bind()
 * forwards the engine's streams into the facade's own, so listeners stay subscribed across a move.
 * A move runs disposeCurrentAfterAdmissionClosed(), then promotePausedEngine() with an engine such
 * as buildPausedEngine() returns. If it fails, faultOutputRebind() shuts the facade to commands.
 * Disposal and faults both take the engine out through detach() before they tear it down.
 */
#include "features/player/data/audio/replaceable_audio_engine.h"

#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_engine.h"

namespace qavi {

namespace {

const QString kRebindTag = QStringLiteral("player.output_rebind");

// An exception_ptr can be read only by rethrowing it. Anything not derived from std::exception
// gives "unknown error".
QString textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return QString::fromUtf8(caught.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

// The engine is required, whereas the builder and the media session disposer may be empty:
// buildPausedEngine() then throws, and disposal skips the media session step.
ReplaceableAudioEngine::ReplaceableAudioEngine(std::unique_ptr<AudioEngine> engine, EngineBuilder builder,
                                               ScopedAppLogger logger, std::function<Task<>()> mediaSessionDisposer)
    : m_builder(std::move(builder)), m_logger(std::move(logger)),
      m_mediaSessionDisposer(std::move(mediaSessionDisposer))
{
    if (!engine)
        throw ArgumentError(QStringLiteral("engine"), QStringLiteral("is required"));
    bind(std::shared_ptr<AudioEngine>(std::move(engine)));
}

// runDispose() may still be suspended at this point. It holds its own copy of the flag, and false
// tells it not to touch the members again.
ReplaceableAudioEngine::~ReplaceableAudioEngine()
{
    *m_alive = false;
    for (auto &subscription : m_forwarding)
        subscription.cancel();
}

// Returns a shared reference, so a command awaiting its engine keeps that engine alive even if
// detach() runs meanwhile; it finishes on the engine it started with. Disposal is checked first,
// then a fault, and only then a move in progress, so the error names the lasting cause before the
// passing one.
std::shared_ptr<AudioEngine> ReplaceableAudioEngine::requireCurrent() const
{
    if (m_disposed)
        throw StateError(QStringLiteral("the Device audio engine is disposed"));
    if (m_rebindFault)
        throw StateError(QStringLiteral("the Device output requires recovery before playback"));
    if (!m_current)
        throw StateError(QStringLiteral("the Device audio engine is being rebound"));
    return m_current;
}

template<typename T>
StreamSubscription ReplaceableAudioEngine::forward(EventStream<T> from, Broadcast<T> &to, const AudioEngine *engine,
                                                   qint64 generation)
{
    // The subscriptions are members: cancelled on detach and with the facade, so `this` is valid
    // in every handler that runs.
    return from.listen(
        [this, &to, engine, generation](const T &value) {
            // The engine pointer is only compared, never followed. The generation also rules out
            // late values: if bind() numbered the engine 5, detach() makes it 6 and the next
            // bind() 7, so a value still carrying 5 is dropped.
            if (!m_disposed && m_current.get() == engine && m_bindGeneration == generation)
                to.add(value);
        },
        [&to](const std::exception_ptr &error) { to.addError(error); });
}

void ReplaceableAudioEngine::bind(std::shared_ptr<AudioEngine> engine)
{
    // The generation and the current engine are set before subscribing, so a value that arrives
    // during listen() already passes the check in forward().
    const qint64 generation = ++m_bindGeneration;
    m_current = std::move(engine);
    const AudioEngine *bound = m_current.get();
    m_forwarding[0] = forward(m_current->positionStream(), m_position, bound, generation);
    m_forwarding[1] = forward(m_current->durationStream(), m_duration, bound, generation);
    m_forwarding[2] = forward(m_current->snapshotStream(), m_snapshot, bound, generation);
    m_forwarding[3] = forward(m_current->completionStream(), m_completion, bound, generation);
    m_forwarding[4] = forward(m_current->failureStream(), m_failure, bound, generation);
    m_forwarding[5] = forward(m_current->mediaActionStream(), m_mediaAction, bound, generation);
    m_forwarding[6] = forward(m_current->transitionDueStream(), m_transitionDue, bound, generation);
    m_forwarding[7] = forward(m_current->outputRouteFaultStream(), m_routeFault, bound, generation);
    m_forwarding[8] = forward(m_current->incidentOutcomeStream(), m_incidentOutcome, bound, generation);
}

// Passes the engine to the caller, who must dispose it; the result is null when none is current.
// From here until the next bind(), commands that need an engine throw.
std::shared_ptr<AudioEngine> ReplaceableAudioEngine::detach()
{
    auto engine = std::exchange(m_current, nullptr);
    ++m_bindGeneration;
    for (auto &subscription : m_forwarding)
        subscription.cancel();
    return engine;
}

// Unlike the awaited commands, an intent that finds no usable engine is dropped without an error.
void ReplaceableAudioEngine::applyIntent(PlaybackIntent intent)
{
    if (m_disposed || m_rebindFault || !m_current)
        return;
    m_current->applyIntent(intent);
}

Task<> ReplaceableAudioEngine::load(PlayerTrack track, qint64 selectionEpoch)
{
    auto engine = requireCurrent();
    co_await engine->load(std::move(track), selectionEpoch);
}

Task<> ReplaceableAudioEngine::play()
{
    auto engine = requireCurrent();
    co_await engine->play();
}

Task<> ReplaceableAudioEngine::pause()
{
    auto engine = requireCurrent();
    co_await engine->pause();
}

Task<> ReplaceableAudioEngine::seek(Duration position)
{
    auto engine = requireCurrent();
    co_await engine->seek(position);
}

Task<> ReplaceableAudioEngine::setVolume(double volume)
{
    // Kept for the engine that replaces this one; while none is current it is only kept.
    m_volume = volume;
    // During a move the call succeeds with the level merely stored: 0.4 set now is applied by
    // promotePausedEngine(). After disposal or a fault, requireCurrent() throws instead.
    if (!m_current && !m_disposed && !m_rebindFault)
        co_return;
    auto engine = requireCurrent();
    co_await engine->setVolume(volume);
}

double ReplaceableAudioEngine::volume() const
{
    // Read by the state heartbeat and publications at any moment: while a move has the engine
    // detached, after a failed move and after disposal there is no engine to ask, and the level
    // is the one kept for the next engine (full before any was set).
    if (m_disposed || m_rebindFault || !m_current)
        return m_volume.value_or(1.0);
    return m_current->volume();
}

Task<bool> ReplaceableAudioEngine::crossfadeToSelection(PlayerTrack track, qint64 queueGeneration,
                                                        qint64 selectionEpoch)
{
    auto engine = requireCurrent();
    co_return co_await engine->crossfadeToSelection(std::move(track), queueGeneration, selectionEpoch);
}

Task<bool> ReplaceableAudioEngine::commitCrossfadeTransition(CrossfadeTransitionDue due, qint64 selectionEpoch,
                                                             PlayerTrack next)
{
    auto engine = requireCurrent();
    co_return co_await engine->commitCrossfadeTransition(std::move(due), selectionEpoch, std::move(next));
}

Task<std::optional<PlaybackIncidentOutcome>> ReplaceableAudioEngine::recover(EngineTrackFailure failure)
{
    auto engine = requireCurrent();
    co_return co_await engine->recover(std::move(failure));
}

Task<AudioEngineReleaseSnapshot> ReplaceableAudioEngine::stopAndReleaseAudio()
{
    auto engine = requireCurrent();
    co_return co_await engine->stopAndReleaseAudio();
}

void ReplaceableAudioEngine::reopenAudioAdmission()
{
    if (m_disposed || m_rebindFault || !m_current)
        return;
    m_current->reopenAudioAdmission();
}

Task<> ReplaceableAudioEngine::applyCrossfadeEnabled(bool enabled)
{
    auto engine = requireCurrent();
    co_await engine->applyCrossfadeEnabled(enabled);
}

// The first call starts the disposal and later ones await the same task, so the teardown runs once
// and each caller gets its outcome.
Task<> ReplaceableAudioEngine::dispose()
{
    if (!m_disposal)
        m_disposal.emplace(runDispose());
    const SharedTask<> disposal = *m_disposal;
    co_await disposal;
}

Task<> ReplaceableAudioEngine::runDispose()
{
    // Set before the first wait, so new commands are refused while the engine is still being torn
    // down. The flag, the engine and the disposer are held in locals because the facade may be
    // destroyed during those waits.
    m_disposed = true;
    auto alive = m_alive;
    auto engine = detach();
    auto mediaSessionDisposer = m_mediaSessionDisposer;
    std::exception_ptr failure;
    if (engine) {
        try {
            co_await engine->dispose();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Runs even if the engine's disposal failed. The first failure is the one kept and rethrown at
    // the end.
    if (mediaSessionDisposer) {
        try {
            co_await mediaSessionDisposer();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // With the facade gone its streams no longer exist, so only locals may be used on this path.
    if (!*alive) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // The streams are closed after a failed disposal too, so their listeners still see the end
    // before the failure is rethrown.
    m_position.close();
    m_duration.close();
    m_snapshot.close();
    m_completion.close();
    m_failure.close();
    m_mediaAction.close();
    m_transitionDue.close();
    m_incidentOutcome.close();
    m_routeFault.close();
    if (failure)
        std::rethrow_exception(failure);
}

// Needs a current engine. It is detached before the first wait and disposed even if its release
// fails, so the facade is left without an engine either way; only locals are used after that.
Task<> ReplaceableAudioEngine::disposeCurrentAfterAdmissionClosed()
{
    if (!m_current)
        throw StateError(QStringLiteral("there is no current engine to replace"));
    auto engine = detach();
    std::exception_ptr failure;
    try {
        const AudioEngineReleaseSnapshot released = co_await engine->stopAndReleaseAudio();
        // Both conditions must hold: no load in flight but a lease still held counts as a failed
        // release.
        if (!(released.noLoadInFlight && released.noLeaseHeld))
            throw StateError(QStringLiteral("the old Device audio engine did not fully release"));
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await engine->dispose();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

Task<std::unique_ptr<AudioEngine>> ReplaceableAudioEngine::buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter)
{
    if (m_disposed || m_rebindFault || !m_builder)
        throw StateError(QStringLiteral("the Device cannot build a routed replacement"));
    // The copy keeps the callable and what it captured alive while the build is awaited. The
    // result is not bound here: the caller owns it until promotePausedEngine() takes it.
    auto builder = m_builder;
    co_return co_await builder(std::move(adapter));
}

std::shared_ptr<OutputRouteAdapter> ReplaceableAudioEngine::currentRouteAdapter() const
{
    return m_current ? m_current->routeAdapter() : nullptr;
}

void ReplaceableAudioEngine::promotePausedEngine(std::unique_ptr<AudioEngine> engine)
{
    // The old engine must have been detached first; promoting over a current one throws, so no
    // engine is replaced without its release and disposal.
    if (m_disposed || m_rebindFault || m_current || !engine)
        throw StateError(QStringLiteral("the Device cannot promote a routed replacement"));
    bind(std::shared_ptr<AudioEngine>(std::move(engine)));
    // The engine built for the new output plays at the player's level from its first sound.
    if (m_volume)
        spawn(m_current->setVolume(*m_volume), kRebindTag);
}

// The first fault is kept and later ones are ignored. No method here clears it, so commands that
// need an engine go on throwing.
void ReplaceableAudioEngine::faultOutputRebind(QString fault)
{
    if (m_disposed || m_rebindFault)
        return;
    // Stored before it is announced, so a listener that calls back into the facade already finds
    // it faulted.
    m_rebindFault = fault;
    m_routeFault.add(OutputRouteFault{std::move(fault)});
    auto engine = detach();
    if (!engine)
        return;
    // The engine and logger are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, while captures would go with the lambda when this method returns. The disposal
    // can therefore outlive both this call and the facade.
    auto teardown = [](std::shared_ptr<AudioEngine> faulted, ScopedAppLogger logger) -> Task<> {
        std::exception_ptr failure;
        try {
            co_await faulted->dispose();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            logger.error(kRebindTag, QStringLiteral("disposing faulted Device engine failed"), textOf(failure));
    };
    spawn(teardown(std::move(engine), m_logger), kRebindTag);
}

} // namespace qavi
