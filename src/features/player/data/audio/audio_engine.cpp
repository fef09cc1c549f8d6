/*
 * Plays tracks on a selected and a standby deck: it prepares a source lease for a track, installs
 * it or promotes the standby, and disposes leases that are no longer heard. Two counters tell
 * whether work resumed after a wait still counts, m_loadGeneration for installs and
 * m_recoveryEpoch for recoveries, so code that goes on to use members checks `alive` first and
 * then staleness. Installs and promotions pass one by one through a chain of futures. Release and
 * dispose first make running work stale, then wait for loads, the chain and cleanups before they
 * finish.
 */
#include "features/player/data/audio/audio_engine.h"

#include "core/async/spawn.h"
#include "core/async/system_scheduler.h"

#include <algorithm>
#include <chrono>

namespace qavi {

namespace {
const QString engineTag = QStringLiteral("player.engine");

// The last return serves a value outside the enumeration; the switch has no default, so a compiler
// can warn about a phase left out.
QString deckPhaseName(DeckProcessingPhase phase)
{
    switch (phase) {
    case DeckProcessingPhase::idle:
        return QStringLiteral("idle");
    case DeckProcessingPhase::loading:
        return QStringLiteral("loading");
    case DeckProcessingPhase::buffering:
        return QStringLiteral("buffering");
    case DeckProcessingPhase::ready:
        return QStringLiteral("ready");
    case DeckProcessingPhase::completed:
        return QStringLiteral("completed");
    }
    return QStringLiteral("idle");
}

// A deck identity without a binding has no source generation, and the streams then carry none.
std::optional<qint64> generationOf(const SelectedDeckIdentity &identity)
{
    if (!identity.binding)
        return std::nullopt;
    return identity.binding->sourceGeneration();
}
} // namespace

// Each begin needs exactly one end. The waiter list is swapped out before the loop, so a waiter
// added while the promises are being set joins a fresh list and cannot disturb the iteration.
void AudioEngine::Drain::end()
{
    if (--count > 0)
        return;
    for (auto &waiter : std::exchange(waiters, {}))
        waiter.setValue();
}

// Returns at once at zero. After a wait it does not look at the count again, so callers stop new
// work first, as release does by closing admission.
Task<> AudioEngine::Drain::idle()
{
    if (count == 0)
        co_return;
    Promise<void> waiter;
    auto future = waiter.future();
    waiters.push_back(std::move(waiter));
    co_await future;
}

// A negative duration becomes zero, and a missing artwork address becomes an empty string.
MediaItem AudioEngine::mediaItemOf(const PlayerTrack &track)
{
    return MediaItem{track.id,
                     track.title,
                     track.playlistName,
                     track.artist,
                     true,
                     std::max(track.duration, Duration::zero()),
                     track.artworkUrl.value_or(QString())};
}

AudioEngine::AudioEngine(Inputs inputs)
    : m_logger(inputs.logger),
      m_preparer(std::move(inputs.preparer)),
      m_evictCachedTrack(std::move(inputs.evictCachedTrack)),
      m_mediaSession(std::move(inputs.mediaSession)),
      m_routeAdapter(std::move(inputs.routeAdapter)),
      m_routeCheckSoundPath(std::move(inputs.routeCheckSoundPath)),
      m_scheduler(inputs.scheduler ? inputs.scheduler : &Scheduler::system())
{
    CrossfadePlaybackCoordinator::Inputs deckInputs(inputs.logger);
    deckInputs.cacheReadiness = std::move(inputs.cacheReadiness);
    deckInputs.secondDeckFactory = std::move(inputs.standbyDeckFactory);
    // The selected deck has to be routed here, before it is moved into the coordinator's inputs
    // further down.
    if (m_routeAdapter) {
        // Decks keep the role they were made with, whichever of them is selected later.
        if (inputs.selectedDeck)
            inputs.selectedDeck->routeThrough(m_routeAdapter, RouteRole::selected);
        // Wraps the factory so that a standby deck gets its route at creation, whenever the
        // coordinator asks for one; a null deck is passed on as it is.
        deckInputs.secondDeckFactory = [factory = std::move(deckInputs.secondDeckFactory), adapter = m_routeAdapter] {
            auto deck = factory();
            if (deck)
                deck->routeThrough(adapter, RouteRole::standby);
            return deck;
        };
    }
    deckInputs.crossfadeEnabled = std::move(inputs.crossfadeEnabled);
    // The coordinator prepares standby sources through this engine, so their tokens land in
    // m_preparations, where a new load or a release cancels them as well.
    deckInputs.prepareStandbySource = [this](const PlayerTrack &track, qint64, PreparationCancellation token) {
        return prepareStandbySource(track, std::move(token));
    };
    deckInputs.queue = inputs.queue;
    deckInputs.firstDeck = std::move(inputs.selectedDeck);
    deckInputs.trackGainDb = std::move(inputs.trackGainDb);
    deckInputs.clock = inputs.clock;
    deckInputs.scheduler = inputs.scheduler;
    m_decks = std::make_unique<CrossfadePlaybackCoordinator>(std::move(deckInputs));

    m_completionSubscription = m_decks->selectedCompletions().listen([this](const SelectedDeckIdentity &) { releaseCompletedLease(); });
    m_reportSubscription = m_decks->reportStream().listen([this](const SelectedDeckReport &) { publishTransport(); });
    if (m_mediaSession && !m_mediaSession->isDisposed()) {
        // The session may call the handler after the engine has gone; `alive` turns such a late
        // seek into a no-op.
        const auto alive = m_life.watch();
        m_mediaSession->setSeekHandler([this, alive](Duration position) -> Task<> {
            if (alive)
                co_await seek(position);
        });
    }
    if (m_routeAdapter)
        m_routeFaultSubscription =
            m_routeAdapter->faults().listen([this](const OutputRouteFault &fault) { handleRouteFault(fault); });
}

// m_life ends first, so coroutines still suspended find `alive` false when they resume and keep
// away from the members destroyed here.
AudioEngine::~AudioEngine()
{
    m_life.end();
    m_routeFaultSubscription.cancel();
    m_completionSubscription.cancel();
    m_reportSubscription.cancel();
    if (m_mediaSession)
        m_mediaSession->setSeekHandler({});
}

// If load 5 starts while load 4 is preparing, m_loadGeneration is 5 and load 4 is stale. Ordinary
// loads pass no recovery epoch: pause raises that epoch, which ends a recovery's reload but not an
// ordinary load.
bool AudioEngine::isStale(std::uint64_t loadGeneration, std::optional<std::uint64_t> recoveryEpoch) const
{
    return !m_admissionOpen || m_loadGeneration != loadGeneration || (recoveryEpoch && *recoveryEpoch != m_recoveryEpoch);
}

// The id lets the owner remove its own entry later, even when other preparations have come and
// gone in between.
std::uint64_t AudioEngine::addPreparation(PreparationCancellation token)
{
    const auto id = ++m_nextPreparationId;
    m_preparations.push_back(InFlight{id, std::move(token)});
    return id;
}

void AudioEngine::removePreparation(std::uint64_t id)
{
    std::erase_if(m_preparations, [id](const InFlight &entry) { return entry.id == id; });
}

// Entries stay listed after the cancel; removal is left to the coroutine that added them.
void AudioEngine::cancelPreparations()
{
    for (const auto &entry : m_preparations)
        entry.token.cancel();
}

// Joins the queue of installs: the caller gets the former tail in `previous`, and its own promise
// becomes the new tail. With install A and then B, B waits on A's future. The caller must await
// `previous` before it touches the decks, and must set the promise on every way out while the
// engine lives, also on failure, or later installs, release and dispose would wait without end.
Promise<void> AudioEngine::appendToInstallChain(Future<void> &previous)
{
    previous = m_installChainEnd;
    Promise<void> mine;
    m_installChainEnd = mine.future();
    return mine;
}

void AudioEngine::applyIntent(PlaybackIntent intent)
{
    // A lost output stays silent: nothing plays on this engine again.
    if (m_outputLost)
        intent = PlaybackIntent::paused;
    // An unchanged intent is dropped, so neither the decks nor the media session hear repeats.
    if (m_disposed || intent == m_intent)
        return;
    m_intent = intent;
    m_decks->applyIntent(intent);
    publishTransport();
}

Task<> AudioEngine::load(PlayerTrack track, qint64 selectionEpoch)
{
    if (m_disposed || !m_admissionOpen)
        co_return;
    // Raising the epoch supersedes a recovery still running for the earlier track. The new track
    // is recorded before it is installed, so until runLoad finishes m_currentTrack and
    // m_currentLease can belong to different tracks.
    ++m_recoveryEpoch;
    m_liveSelection = track.isLive;
    m_currentTrack = track;
    m_selectionEpoch = selectionEpoch;
    auto work = runLoad(std::move(track), selectionEpoch, false, std::nullopt);
    co_await runTrackedLoad(std::move(work));
}

// Counts the load for as long as it runs, which makes publishTransport show loading and release
// wait for it. An error is held back until the count is lowered, then thrown to the caller.
Task<> AudioEngine::runTrackedLoad(Task<> work)
{
    const auto alive = m_life.watch();
    m_loads.begin();
    publishTransport();
    std::exception_ptr failure;
    try {
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        m_loads.end();
        publishTransport();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Loads in two phases: preparation may overlap with other loads, while the install waits its turn.
// After the waits the load checks whether something newer has replaced it; if so, it gives its
// prepared lease back and ends without an error.
Task<> AudioEngine::runLoad(PlayerTrack track, qint64 selectionEpoch, bool bypassCache, std::optional<std::uint64_t> recoveryEpoch)
{
    const auto alive = m_life.watch();
    const std::uint64_t generation = ++m_loadGeneration;
    const MediaItem item = mediaItemOf(track);
    // Cancelling comes before the own token is added; the other way round this load would cancel
    // itself.
    cancelPreparations();
    PreparationCancellation token;
    const auto preparationId = addPreparation(token);

    // Outcomes are stored and handled after the try block because C++ allows no co_await inside a
    // catch handler.
    std::unique_ptr<PreparedSourceLease> lease;
    std::exception_ptr prepareFailure;
    bool cancelled = false;
    try {
        lease = co_await m_preparer->prepare(track, token, PreparedSourcePurpose::active, item, bypassCache);
    } catch (const PreparationCancelledException &) {
        cancelled = true;
    } catch (...) {
        prepareFailure = std::current_exception();
    }
    // A cancelled preparation yields no lease to dispose and counts as a normal end, not as an
    // error.
    if (cancelled) {
        if (alive)
            removePreparation(preparationId);
        co_return;
    }
    if (prepareFailure) {
        if (!alive)
            std::rethrow_exception(prepareFailure);
        // The track that failed is the wanted one, so the earlier track must not go on playing:
        // the decks stop before its lease is disposed. A stale load leaves decks and lease to its
        // successor.
        if (!isStale(generation, recoveryEpoch)) {
            if (auto previous = std::move(m_currentLease)) {
                co_await m_decks->stop();
                if (alive)
                    co_await disposeLeaseQuietly(std::move(previous));
            }
        }
        if (alive)
            removePreparation(preparationId);
        std::rethrow_exception(prepareFailure);
    }
    // disposeLeaseQuietly reads m_logger, so with the engine gone the lease is disposed directly.
    if (!alive) {
        co_await lease->dispose();
        co_return;
    }
    removePreparation(preparationId);
    if (isStale(generation, recoveryEpoch)) {
        co_await disposeLeaseQuietly(std::move(lease));
        co_return;
    }

    // Up to here loads could overlap; from here one at a time changes the decks. A newer load may
    // arrive during the wait, so staleness is tested again, and the chain is freed before the
    // disposal so that the next install need not wait for it.
    Future<void> previousEnd;
    Promise<void> chainEnd = appendToInstallChain(previousEnd);
    co_await previousEnd;
    if (!alive)
        co_return;
    if (isStale(generation, recoveryEpoch)) {
        chainEnd.setValue();
        co_await disposeLeaseQuietly(std::move(lease));
        co_return;
    }

    // The decks get identity and binding before the source, so what they report during the install
    // can already name the new track and epoch.
    m_decks->adoptSelectedIdentity(track.id, selectionEpoch, lease->binding());
    if (m_mediaSession)
        m_mediaSession->setNowPlaying(item);
    std::exception_ptr installFailure;
    try {
        co_await m_decks->installSelected(lease->source());
    } catch (...) {
        installFailure = std::current_exception();
    }
    if (!alive)
        co_return;
    // The error is explained while the lease exists, since explainFailure may ask it for its last
    // read failure. The previous lease is taken out of the member before the chain is freed;
    // otherwise the next install could find it there and dispose it too.
    if (installFailure) {
        auto explained = explainFailure(installFailure, lease.get(), lease->binding()->snapshot(selectionEpoch));
        auto previous = std::move(m_currentLease);
        chainEnd.setValue();
        co_await disposeLeaseQuietly(std::move(lease));
        if (previous && alive)
            co_await disposeLeaseQuietly(std::move(previous));
        std::rethrow_exception(explained);
    }
    // Something newer overtook this load during the install. The stop completes before the chain
    // is freed, so it cannot silence the successor's source.
    if (isStale(generation, recoveryEpoch)) {
        co_await m_decks->stop();
        chainEnd.setValue();
        if (alive)
            co_await disposeLeaseQuietly(std::move(lease));
        co_return;
    }
    // The old lease stays in place until the new source is installed and is then disposed in the
    // background, so the load does not wait for it.
    auto old = std::exchange(m_currentLease, std::move(lease));
    m_currentTrack = track;
    m_selectionEpoch = selectionEpoch;
    // Equals m_loadGeneration from now until the next load, crossfade, release or dispose raises
    // that number; releaseCompletedLease relies on this.
    m_installedLoadGeneration = generation;
    chainEnd.setValue();
    if (old)
        trackCleanup(std::move(old));
}

// Leaves m_loadGeneration alone, because getting a standby ready must not make a load of the
// selected track stale. A cancellation is thrown on to the coordinator like other errors.
Task<std::unique_ptr<PreparedSourceLease>> AudioEngine::prepareStandbySource(PlayerTrack track, PreparationCancellation token)
{
    const auto alive = m_life.watch();
    const auto id = addPreparation(token);
    std::unique_ptr<PreparedSourceLease> lease;
    std::exception_ptr failure;
    try {
        lease = co_await m_preparer->prepare(track, token, PreparedSourcePurpose::standby, mediaItemOf(track), false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive)
        removePreparation(id);
    if (failure)
        std::rethrow_exception(failure);
    co_return lease;
}

// An error from the decks is enriched with what the current lease and its binding know, then
// thrown. If the engine has gone meanwhile, the bare error is thrown, because the lease can no
// longer be read.
Task<> AudioEngine::play()
{
    if (m_disposed || !m_admissionOpen)
        co_return;
    const auto alive = m_life.watch();
    std::exception_ptr failure;
    try {
        co_await m_decks->play();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!alive)
        std::rethrow_exception(failure);
    std::optional<AudioSourceFailure> sourceFailure;
    if (m_currentLease)
        sourceFailure = m_currentLease->binding()->snapshot(m_selectionEpoch);
    std::rethrow_exception(explainFailure(failure, m_currentLease.get(), sourceFailure));
}

// Works even while admission is closed. The raised epoch supersedes a running recovery, which
// would otherwise start playback again after the pause.
Task<> AudioEngine::pause()
{
    if (m_disposed)
        co_return;
    ++m_recoveryEpoch;
    co_await m_decks->pause();
}

Task<> AudioEngine::seek(Duration position)
{
    if (m_disposed || !m_admissionOpen)
        co_return;
    co_await m_decks->seek(position);
}

Task<> AudioEngine::setVolume(double volume)
{
    if (m_disposed || !m_admissionOpen)
        co_return;
    co_await m_decks->setMasterVolume(volume);
}

double AudioEngine::volume() const { return m_decks->masterVolume(); }

Task<> AudioEngine::applyCrossfadeEnabled(bool enabled)
{
    if (m_disposed || !m_admissionOpen)
        co_return;
    co_await m_decks->applyCrossfadeEnabled(enabled);
}

// Returns true only when the standby was promoted and adopted. A missing preparation token, a
// missing promotion or a newer load gives false; errors from the decks are thrown on through
// runTrackedLoad.
Task<bool> AudioEngine::crossfadeToSelection(PlayerTrack track, qint64 queueGeneration, qint64 selectionEpoch)
{
    if (m_disposed || !m_admissionOpen)
        co_return false;
    ++m_recoveryEpoch;
    const std::uint64_t generation = ++m_loadGeneration;
    // Must come before prepareSelection, whose own preparation can enter the same list through
    // prepareStandbySource.
    cancelPreparations();
    m_liveSelection = track.isLive;
    const auto alive = m_life.watch();
    bool adopted = false;
    // `adopted` is captured by reference; it lives in this coroutine's frame, which waits for the
    // work to end before reading it.
    auto work = [this, alive, track, queueGeneration, selectionEpoch, generation, &adopted]() -> Task<> {
        auto token = co_await m_decks->prepareSelection(track, queueGeneration);
        if (!alive || !token || isStale(generation, std::nullopt))
            co_return;
        Future<void> previousEnd;
        Promise<void> chainEnd = appendToInstallChain(previousEnd);
        co_await previousEnd;
        if (!alive)
            co_return;
        if (isStale(generation, std::nullopt)) {
            chainEnd.setValue();
            co_return;
        }
        // A promotion that throws must free the chain too, or the next install would wait for
        // good.
        std::optional<PromotedStandby> promotion;
        try {
            promotion = co_await m_decks->promoteSelection(track.id, selectionEpoch, *token);
        } catch (...) {
            chainEnd.setValue();
            throw;
        }
        if (!alive)
            co_return;
        if (!promotion || isStale(generation, std::nullopt)) {
            chainEnd.setValue();
            co_return;
        }
        adoptPromotion(std::move(*promotion), track, generation);
        chainEnd.setValue();
        adopted = true;
    };
    auto task = coInvoke(std::move(work));
    co_await runTrackedLoad(std::move(task));
    co_return adopted;
}

// Promotes the standby for a transition that has come due. Running preparations are not cancelled
// and the load count is not raised, so this call shows no loading state to the media session;
// release still waits for it through the install chain. A `next` that is not the track named in
// `due` is refused before a counter moves.
Task<bool> AudioEngine::commitCrossfadeTransition(CrossfadeTransitionDue due, qint64 selectionEpoch, PlayerTrack next)
{
    if (m_disposed || !m_admissionOpen || next.id != due.nextTrackId)
        co_return false;
    ++m_recoveryEpoch;
    const std::uint64_t generation = ++m_loadGeneration;
    const auto alive = m_life.watch();
    Future<void> previousEnd;
    Promise<void> chainEnd = appendToInstallChain(previousEnd);
    co_await previousEnd;
    if (!alive)
        co_return false;
    if (isStale(generation, std::nullopt)) {
        chainEnd.setValue();
        co_return false;
    }
    std::optional<PromotedStandby> promotion;
    try {
        promotion = co_await m_decks->promote(due, selectionEpoch);
    } catch (...) {
        chainEnd.setValue();
        throw;
    }
    if (!alive)
        co_return false;
    if (!promotion || isStale(generation, std::nullopt)) {
        chainEnd.setValue();
        co_return false;
    }
    adoptPromotion(std::move(*promotion), next, generation);
    chainEnd.setValue();
    co_return true;
}

// Contains no wait, so other coroutines see lease, track, epoch and installed generation change
// together. The old lease is disposed only after the overlap has finished, as the outgoing track
// may still be fading out from it.
void AudioEngine::adoptPromotion(PromotedStandby promotion, const PlayerTrack &track, std::uint64_t loadGeneration)
{
    auto old = std::move(m_currentLease);
    if (m_mediaSession)
        m_mediaSession->setNowPlaying(mediaItemOf(track));
    m_currentLease = std::move(promotion.lease);
    m_currentTrack = track;
    if (const auto &identity = m_decks->selectedIdentity())
        m_selectionEpoch = identity->selectionEpoch;
    m_installedLoadGeneration = loadGeneration;
    publishTransport();
    if (old)
        trackCleanup(std::move(old), std::move(promotion.overlapFinished));
}

// While load 8 is on its way and 7 is installed, the numbers differ and the lease is left for load
// 8 to replace. Once released here the member is null, so a repeated completion does nothing.
void AudioEngine::releaseCompletedLease()
{
    if (m_loadGeneration != m_installedLoadGeneration || !m_currentLease)
        return;
    trackCleanup(std::move(m_currentLease));
}

// Disposes in the background but keeps the cleanup counted, so release and dispose can wait for
// it. disposeLeaseQuietly swallows disposal errors, so they cannot skip the end() that balances
// this begin().
void AudioEngine::trackCleanup(std::unique_ptr<PreparedSourceLease> lease, std::optional<Future<void>> after)
{
    m_cleanups.begin();
    const auto alive = m_life.watch();
    auto run = [this, alive, lease = std::move(lease), after = std::move(after)]() mutable -> Task<> {
        if (after) {
            try {
                co_await *after;
            } catch (...) {
                // However the fade ended, the outgoing source is no longer heard.
            }
        }
        // Once the engine has gone, neither its logger nor its counter may be touched.
        if (!alive) {
            co_await lease->dispose();
            co_return;
        }
        co_await disposeLeaseQuietly(std::move(lease));
        if (alive)
            m_cleanups.end();
    };
    spawn(coInvoke(std::move(run)), engineTag);
}

Task<> AudioEngine::disposeLeaseQuietly(std::unique_ptr<PreparedSourceLease> lease)
{
    if (!lease)
        co_return;
    // The logger is copied because the engine, and m_logger with it, may be gone by the time the
    // disposal fails.
    const QString trackId = lease->trackId();
    const ScopedAppLogger logger = m_logger;
    try {
        co_await lease->dispose();
    } catch (...) {
        logger.warn(engineTag, QStringLiteral("prepared lease cleanup failed for ") + trackId,
                    describeException(std::current_exception()));
    }
}

// Builds the complete state anew on each call, so callers need not say what changed. `playing`
// follows the intent, not what the deck is doing, and can be true while a source is still loading.
void AudioEngine::publishTransport()
{
    if (!m_mediaSession || m_disposed)
        return;
    MediaTransport transport;
    transport.playing = m_intent == PlaybackIntent::playing;
    // A running load outranks the deck's phase, which may still describe the previous track.
    if (m_loads.count > 0) {
        transport.processingState = MediaProcessingState::loading;
    } else {
        switch (m_decks->selectedState().phase) {
        case DeckProcessingPhase::idle:
            transport.processingState = MediaProcessingState::idle;
            break;
        case DeckProcessingPhase::loading:
            transport.processingState = MediaProcessingState::loading;
            break;
        case DeckProcessingPhase::buffering:
            transport.processingState = MediaProcessingState::buffering;
            break;
        case DeckProcessingPhase::ready:
            transport.processingState = MediaProcessingState::ready;
            break;
        case DeckProcessingPhase::completed:
            transport.processingState = MediaProcessingState::completed;
            break;
        }
    }
    transport.position = m_decks->position();
    transport.bufferedPosition = m_decks->bufferedPosition();
    transport.seekAllowed = !m_liveSelection;
    m_mediaSession->publishTransport(transport);
}

EventStream<EnginePlaybackSnapshot> AudioEngine::snapshotStream() const
{
    return m_decks->reportStream().map([](const SelectedDeckReport &report) {
        EnginePlaybackSnapshot snapshot;
        snapshot.trackId = report.identity.trackId;
        snapshot.selectionEpoch = report.identity.selectionEpoch;
        // A completed deck falls to the default and is shown as idle; the end of a track reaches
        // listeners through completionStream instead.
        switch (report.state.phase) {
        case DeckProcessingPhase::loading:
            snapshot.processingState = PlaybackProcessingState::loading;
            break;
        case DeckProcessingPhase::buffering:
            snapshot.processingState = PlaybackProcessingState::buffering;
            break;
        case DeckProcessingPhase::ready:
            snapshot.processingState = PlaybackProcessingState::ready;
            break;
        default:
            snapshot.processingState = PlaybackProcessingState::idle;
        }
        // A deck that is set to play but still buffering gives false here.
        snapshot.audible = report.state.playing && report.state.phase == DeckProcessingPhase::ready;
        snapshot.sourceGeneration = generationOf(report.identity);
        return snapshot;
    });
}

EventStream<EngineTrackCompletion> AudioEngine::completionStream() const
{
    return m_decks->selectedCompletions().map([](const SelectedDeckIdentity &identity) {
        return EngineTrackCompletion{identity.trackId, identity.selectionEpoch, generationOf(identity)};
    });
}

EventStream<EngineTrackFailure> AudioEngine::failureStream() const
{
    return m_decks->failureStream().map([this](const SelectedDeckFailure &failure) { return failureReport(failure); });
}

EventStream<PlayerMediaAction> AudioEngine::mediaActionStream() const
{
    if (!m_mediaSession)
        return EventStream<PlayerMediaAction>::empty();
    return m_mediaSession->actions();
}

// Records the deck's error in the binding before taking the snapshot, so that the snapshot can
// reflect it. Without a binding there is no source failure, and recover turns such a report down.
EngineTrackFailure AudioEngine::failureReport(const SelectedDeckFailure &failure) const
{
    std::optional<AudioSourceFailure> sourceFailure;
    if (failure.identity.binding) {
        AudioSourceFailureEvidence evidence;
        evidence.stage = AudioFailureStage::decoder;
        evidence.cause = AudioFailureCause::decoder;
        evidence.error = failure.error;
        failure.identity.binding->record(std::move(evidence));
        sourceFailure = failure.identity.binding->snapshot(failure.identity.selectionEpoch);
    }
    EngineTrackFailure report;
    report.trackId = failure.identity.trackId;
    report.selectionEpoch = failure.identity.selectionEpoch;
    report.error = explainFailure(failure.error, nullptr, sourceFailure);
    report.sourceFailure = sourceFailure;
    report.deckSnapshot.deckPhase = deckPhaseName(failure.state.phase);
    report.deckSnapshot.deckPlaying = failure.state.playing;
    report.deckSnapshot.playheadMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(failure.position).count();
    return report;
}

// Wraps an error together with its cause. One that is a PlaybackSourceFailure already comes back
// as it is, so repeated calls do not nest it. With neither a cause nor a source failure the
// original error is returned; with only a source failure the error serves as its own cause.
std::exception_ptr AudioEngine::explainFailure(std::exception_ptr error, const PreparedSourceLease *lease,
                                               const std::optional<AudioSourceFailure> &sourceFailure) const
{
    try {
        std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &) {
        return error;
    } catch (...) {
    }
    std::exception_ptr lastReadFailure;
    if (lease) {
        // A lease that does not implement LastReadFailureSource leaves lastReadFailure empty.
        if (const auto *reporter = dynamic_cast<const LastReadFailureSource *>(lease))
            lastReadFailure = reporter->lastReadFailure();
    }
    auto cause = explainingCauseOf(error, lastReadFailure, sourceFailure ? sourceFailure->error : std::exception_ptr());
    if (!cause && !sourceFailure)
        return error;
    if (!cause)
        cause = error;
    return std::make_exception_ptr(PlaybackSourceFailure(error, cause, sourceFailure));
}

// Runs one recovery per failed source. Reports with equal epoch, track and source generation, for
// example the key "3:abc:2", join the same run and get its outcome, even after it has finished.
Task<std::optional<PlaybackIncidentOutcome>> AudioEngine::recover(EngineTrackFailure failure)
{
    if (!m_admissionOpen || !failure.sourceFailure)
        co_return std::nullopt;
    const AudioSourceFailure sourceFailure = *failure.sourceFailure;
    const QString key = QString::number(sourceFailure.selectionEpoch) + QLatin1Char(':') + sourceFailure.trackId +
                        QLatin1Char(':') + QString::number(sourceFailure.sourceGeneration);
    // This lookup must come before the checks below: a running recovery disposes m_currentLease,
    // so a second report of the same failure would not pass them. The run is copied because
    // release may clear the map during the wait.
    if (auto it = m_recoveries.find(key); it != m_recoveries.end()) {
        auto shared = it->second.run;
        co_return co_await shared;
    }
    if (!m_currentLease || !m_currentTrack || failure.selectionEpoch != sourceFailure.selectionEpoch ||
        failure.trackId != m_currentTrack->id ||
        sourceFailure.sourceGeneration != m_currentLease->binding()->sourceGeneration())
        co_return std::nullopt;
    // Finished runs of other epochs go. Running ones stay, and so do those of this epoch, which
    // still answer repeated reports.
    std::erase_if(m_recoveries, [&sourceFailure](const auto &entry) {
        return entry.second.selectionEpoch != sourceFailure.selectionEpoch && entry.second.run.isDone();
    });
    SharedTask<PlaybackIncidentOutcome> shared(runRecovery(failure, sourceFailure, m_currentLease.get()));
    m_recoveries.emplace(key, Recovery{sourceFailure.selectionEpoch, shared});
    co_return co_await shared;
}

// Stops the decks, drops the failed lease and loads the same track once more. A load, pause,
// crossfade, release or dispose raises the recovery epoch; stillCurrent then turns false and the
// run ends as superseded instead of acting on a selection that has moved on.
Task<PlaybackIncidentOutcome> AudioEngine::runRecovery(EngineTrackFailure failure, AudioSourceFailure sourceFailure,
                                                        const PreparedSourceLease *failedLease)
{
    const auto alive = m_life.watch();
    const std::uint64_t epoch = m_recoveryEpoch;
    auto stillCurrent = [this, &alive, epoch, &failure, &sourceFailure] {
        return alive && !m_disposed && m_admissionOpen && m_recoveryEpoch == epoch && m_currentTrack &&
               m_currentTrack->id == failure.trackId && sourceFailure.selectionEpoch == m_selectionEpoch;
    };
    PlaybackIncidentDisposition disposition = PlaybackIncidentDisposition::exhausted;
    const PreparedSourceLease *replacement = nullptr;
    bool recoveryFailed = false;
    try {
        co_await m_decks->stop();
        // failedLease serves for comparison and is not dereferenced, as that lease may be gone by
        // now. A lease installed in its place is left alone.
        if (alive && m_currentLease.get() == failedLease)
            co_await disposeLeaseQuietly(std::move(m_currentLease));
        if (!stillCurrent()) {
            disposition = PlaybackIncidentDisposition::superseded;
        } else if (sourceFailure.sourceType == PlaybackSourceType::direct) {
            disposition = PlaybackIncidentDisposition::notEligible;
        } else {
            // A cached copy is dropped and fetched again only when it may be what failed: an
            // output that refused the audio says nothing against it.
            const bool fromCache =
                sourceFailure.sourceType == PlaybackSourceType::cacheHit && !isOutputRefusal(failure.error);
            if (fromCache && m_evictCachedTrack)
                co_await m_evictCachedTrack(failure.trackId);
            if (stillCurrent()) {
                // With the epoch passed along, a pause makes the reload stale. A stale reload ends
                // without an error, so the member is read afterwards to learn whether a source was
                // installed.
                auto reload = runLoad(*m_currentTrack, sourceFailure.selectionEpoch, fromCache, epoch);
                co_await runTrackedLoad(std::move(reload));
                if (alive)
                    replacement = m_currentLease.get();
            }
            if (stillCurrent() && replacement) {
                co_await m_decks->play();
                disposition = PlaybackIncidentDisposition::recovered;
            } else {
                disposition = PlaybackIncidentDisposition::superseded;
            }
        }
    } catch (...) {
        recoveryFailed = true;
    }
    // A set `replacement` means that play failed after a completed reload, so the new source is
    // stopped and released as well. If an earlier step failed it is null, and there is nothing to
    // undo here.
    if (recoveryFailed) {
        if (alive && replacement && m_currentLease.get() == replacement) {
            std::exception_ptr stopFailure;
            try {
                co_await m_decks->stop();
            } catch (...) {
                stopFailure = std::current_exception();
            }
            if (stopFailure && alive)
                m_logger.warn(engineTag, QStringLiteral("replacement deck cleanup failed"), describeException(stopFailure));
            if (alive && m_currentLease.get() == replacement)
                co_await disposeLeaseQuietly(std::move(m_currentLease));
        }
        // A failure counts as exhausted only while the selection is still the same; after a pause
        // or a new load it is superseded.
        disposition = stillCurrent() ? PlaybackIncidentDisposition::exhausted : PlaybackIncidentDisposition::superseded;
    }
    PlaybackIncidentOutcome outcome{sourceFailure, disposition, failure.deckSnapshot};
    if (alive)
        emitIncidentOutcome(outcome);
    co_return outcome;
}

void AudioEngine::emitIncidentOutcome(const PlaybackIncidentOutcome &outcome)
{
    m_logger.warn(QStringLiteral("player.recovery"), playbackFailureTelemetryJson(outcome));
    m_incidentOutcomes.add(outcome);
}

Task<AudioEngineReleaseSnapshot> AudioEngine::stopAndReleaseAudio()
{
    // Only a release still running is joined: one that finished (possibly before it was even
    // stored, when nothing had to wait) says nothing about what was loaded since.
    if (m_releaseInFlight && !m_releaseInFlight->isDone()) {
        auto shared = *m_releaseInFlight;
        co_return co_await shared;
    }
    if (m_outputLost) {
        auto shared = outputFaultRelease();
        co_return co_await shared;
    }
    // Set before the first wait, so loads arriving during the release are turned away and work in
    // progress becomes stale at its next check. Admission stays closed until reopenAudioAdmission.
    m_admissionOpen = false;
    ++m_loadGeneration;
    ++m_recoveryEpoch;
    // The intent is set directly because applyIntent would skip the decks if the engine were
    // paused already.
    m_intent = PlaybackIntent::paused;
    m_decks->applyIntent(PlaybackIntent::paused);
    cancelPreparations();
    m_releaseInFlight.emplace(runStopAndRelease());
    auto shared = *m_releaseInFlight;
    co_return co_await shared;
}

// Empties the engine but leaves it reusable. If the engine is destroyed during a wait, a default
// snapshot is returned, because the members can no longer be read.
Task<AudioEngineReleaseSnapshot> AudioEngine::runStopAndRelease()
{
    const auto alive = m_life.watch();
    co_await m_decks->stopAndReleaseForReuse();
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    co_await m_loads.idle();
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    auto chainEnd = m_installChainEnd;
    co_await chainEnd;
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    // Stops a second time: an install that was under way at the first stop may have put a source
    // on a deck since then.
    co_await m_decks->stopAndReleaseForReuse();
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    // Loads and the install chain have run out and admission is closed, so nothing fills the
    // member again after this. Clearing the recoveries lets an equal failure key start a new run
    // once admission is open again.
    auto lease = std::move(m_currentLease);
    m_currentTrack.reset();
    m_liveSelection = false;
    m_intent = PlaybackIntent::paused;
    m_recoveries.clear();
    co_await disposeLeaseQuietly(std::move(lease));
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    co_await m_cleanups.idle();
    if (!alive)
        co_return AudioEngineReleaseSnapshot{};
    publishTransport();
    co_return releaseSnapshot();
}

// A lease being disposed in the background still counts as held, so noLeaseHeld needs both an
// empty member and a cleanup count of 0.
AudioEngineReleaseSnapshot AudioEngine::releaseSnapshot() const
{
    AudioEngineReleaseSnapshot snapshot;
    snapshot.noLoadInFlight = m_loads.count == 0;
    snapshot.noLeaseHeld = m_cleanups.count == 0 && !m_currentLease;
    return snapshot;
}

// A disposed engine, or one whose output is lost, stays closed.
void AudioEngine::reopenAudioAdmission()
{
    if (!m_disposed && !m_outputLost)
        m_admissionOpen = true;
}

// The first call starts the teardown and later ones wait for the same run. m_disposed is set
// before it starts, so load, play, seek and the like return early from then on.
Task<> AudioEngine::dispose()
{
    if (!m_disposal) {
        m_disposed = true;
        ++m_recoveryEpoch;
        m_disposal.emplace(runDispose());
    }
    auto shared = *m_disposal;
    co_await shared;
}

// The order matters: make running work stale, begin the deck teardown, wait for loads and the
// chain, then dispose the decks, the lease and the route adapter in turn. The decks go before the
// lease because they may still be reading from it.
Task<> AudioEngine::runDispose()
{
    const auto alive = m_life.watch();
    // Held here: the adapter goes last, after the decks that route through it.
    const auto routeAdapter = m_routeAdapter;
    m_routeFaultSubscription.cancel();
    ++m_loadGeneration;
    cancelPreparations();
    m_decks->beginTeardown();
    m_completionSubscription.cancel();
    m_reportSubscription.cancel();
    co_await m_loads.idle();
    if (!alive)
        co_return;
    auto chainEnd = m_installChainEnd;
    co_await chainEnd;
    if (!alive)
        co_return;
    // Decks that fail to dispose must not keep the lease, the seek handler and the adapter from
    // being released, so the error is held until the end.
    std::exception_ptr failure;
    try {
        co_await m_decks->dispose();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    m_incidentOutcomes.close();
    co_await disposeLeaseQuietly(std::move(m_currentLease));
    if (!alive)
        co_return;
    co_await m_cleanups.idle();
    if (!alive)
        co_return;
    if (m_mediaSession)
        m_mediaSession->setSeekHandler({});
    m_routeFaults.close();
    if (routeAdapter) {
        try {
            co_await routeAdapter->dispose();
        } catch (...) {
            // The first error wins; a later one from the adapter does not replace it.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavi
