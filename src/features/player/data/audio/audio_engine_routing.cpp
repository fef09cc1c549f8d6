// The audio engine's side of a routed output (the playback host): the reaction to a route fault
// and the qualification of a newly built engine's two decks on their route.

#include "features/player/data/audio/audio_engine.h"

#include "core/async/errors.h"

#include <QFile>

namespace qavi {

namespace {
const QString kRouteTag = QStringLiteral("player.route");
} // namespace

// Acts on the first route fault and ignores later ones, as well as any after disposal. The state
// changes happen at once; the slower release is left to outputFaultRelease().
void AudioEngine::handleRouteFault(const OutputRouteFault &fault)
{
    if (m_disposed || m_outputLost)
        return;
    m_outputLost = true;
    m_admissionOpen = false;
    // Work started earlier holds the old values of these two counters, so on resuming it can tell
    // that it is no longer wanted.
    ++m_loadGeneration;
    ++m_recoveryEpoch;
    m_intent = PlaybackIntent::paused;
    m_liveSelection = false;
    cancelPreparations();
    // Must follow the changes above: a listener that asks outputLost() or audioAdmissionOpen()
    // from its callback then sees true and false.
    m_routeFaults.add(fault);
    publishTransport();
    outputFaultRelease();
}

SharedTask<AudioEngineReleaseSnapshot> AudioEngine::outputFaultRelease()
{
    if (!m_outputFaultRelease)
        m_outputFaultRelease.emplace(runOutputFaultRelease());
    return *m_outputFaultRelease;
}

// Lets work in flight settle before taking the lease, since a load or install still running could
// change it. A failing step skips the rest of the try block, but is logged and not rethrown, so
// waiters still get a snapshot.
Task<AudioEngineReleaseSnapshot> AudioEngine::runOutputFaultRelease()
{
    const auto alive = m_life.watch();
    // A copy, because a failure is logged below before the check that the engine still exists.
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        co_await m_decks->stopForOutputLoss();
        if (!alive)
            co_return AudioEngineReleaseSnapshot{};
        co_await m_loads.idle();
        if (!alive)
            co_return AudioEngineReleaseSnapshot{};
        // Awaits a local copy, as the member may be replaced by a later install or destroyed with
        // the engine during the wait.
        auto chainEnd = m_installChainEnd;
        co_await chainEnd;
        if (!alive)
            co_return AudioEngineReleaseSnapshot{};
        auto lease = std::move(m_currentLease);
        m_currentTrack.reset();
        m_recoveries.clear();
        co_await disposeLeaseQuietly(std::move(lease));
        if (!alive)
            co_return AudioEngineReleaseSnapshot{};
        co_await m_cleanups.idle();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger.warn(kRouteTag, QStringLiteral("releasing output-lost Device decks failed"), describeException(failure));
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    publishTransport();
    co_return releaseSnapshot();
}

Task<> AudioEngine::qualifyRoutedOutput()
{
    if (!m_routeAdapter)
        throw StateError(QStringLiteral("a routed output qualification requires a route adapter"));
    if (m_disposed || m_currentLease || m_intent != PlaybackIntent::paused)
        throw StateError(QStringLiteral("only a newly paused audio engine can be qualified"));
    if (m_routeCheckSoundPath.isEmpty() || !QFile::exists(m_routeCheckSoundPath))
        throw StateError(QStringLiteral("the routed output check sound is missing"));
    const auto alive = m_life.watch();
    co_await m_decks->qualifyRoutedDecks(AudioSource::fromUrl(QUrl::fromLocalFile(m_routeCheckSoundPath)));
    if (!alive)
        throw OperationCancelled("the audio engine went away during its qualification");
    co_await awaitCrossfadeQualified();
    if (!alive)
        throw OperationCancelled("the audio engine went away during its qualification");
    // The wait above also returns normally on a fault, or after five seconds without
    // acknowledgement, so the outcome is decided here.
    if (m_outputLost || !m_routeAdapter->crossfadeQualified())
        throw StateError(QStringLiteral("selected and standby routes were not independently acknowledged"));
}

// The output acknowledges each deck's activation on a later turn of the event loop than the one
// that set the source; waits for that, for a fault, or for the bound, whichever comes first.
Task<> AudioEngine::awaitCrossfadeQualified()
{
    // Listening for changes alone could miss a pair that is already acknowledged and then wait out
    // the whole bound.
    if (m_routeAdapter->crossfadeQualified() || m_outputLost)
        co_return;
    auto settled = std::make_shared<Promise<void>>();
    const auto done = settled->future();
    auto qualified = m_routeAdapter->qualificationChanges().listen(
        [settled](bool isQualified) {
            if (isQualified)
                settled->setValue();
        },
        {}, [settled] { settled->setValue(); });
    auto faulted = m_routeFaults.stream().listen([settled](const OutputRouteFault &) { settled->setValue(); }, {},
                                                 [settled] { settled->setValue(); });
    const auto bound = m_scheduler->singleShot(kRouteAcknowledgementBound, [settled] { settled->setValue(); });
    // No member is touched after this wait, so the engine may be gone by then; the caller checks
    // for that.
    co_await done;
}

} // namespace qavi
