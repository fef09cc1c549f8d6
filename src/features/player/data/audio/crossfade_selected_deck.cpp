// The coordinator's selected-deck streams and its standby policy: which track the standby should
// hold, when to start preparing it, and the position watch that drives both.

#include "core/async/spawn.h"
#include "features/player/data/audio/crossfade_guarded.h"
#include "features/player/data/audio/crossfade_playback_coordinator.h"

namespace qavi {

using crossfade_detail::kCrossfadeTag;

// Passes the selected deck's state on to subscribers and keeps the standby in step with the queue.
// State changes arrive in onSelectedState and become reports and completions tagged with the
// adopted identity. Queue projections and position ticks both lead to reconcileStandby, whose runs
// go through one chain and read the current fields afresh, then keep, replace, release or request
// the standby. Coroutines and stream callbacks hold a lifetime watch, because the coordinator may
// be gone by the time they resume.
void CrossfadePlaybackCoordinator::bindRelays(DeckState state)
{
    PlayerDeck &deck = m_decks.selectedDeck();
    m_positionRelay.bind(deck);
    m_durationRelay.bind(deck);
    m_stateRelay.bind(deck);
    m_failureRelay.bind(deck);
    m_selectedState = state;
}

void CrossfadePlaybackCoordinator::onSelectedState(const DeckState &state)
{
    m_selectedState = state;
    if (!m_selectedIdentity)
        return;
    // Copied because a report listener may adopt another track; the comparison below then keeps
    // the old completion from being credited to the new identity.
    const SelectedDeckIdentity identity = *m_selectedIdentity;
    m_reports.add(SelectedDeckReport{identity, state});
    // Each adopted identity completes at most once.
    if (state.phase == DeckProcessingPhase::completed && !m_completionAnnounced && m_selectedIdentity == identity) {
        // Set before the event goes out, so a repeated completed state arriving meanwhile finds it
        // set.
        m_completionAnnounced = true;
        m_completions.add(identity);
    }
}

EventStream<SelectedDeckReport> CrossfadePlaybackCoordinator::reportStream() const
{
    const auto alive = m_life.watch();
    return EventStream<SelectedDeckReport>([this, alive](StreamHandlers<SelectedDeckReport> handlers) -> StreamSubscription {
        if (!alive)
            return {};
        // A late subscriber first gets the current state, or nothing while no identity is adopted.
        if (m_selectedIdentity && handlers.onData)
            handlers.onData(SelectedDeckReport{*m_selectedIdentity, m_selectedState});
        return m_reports.stream().listen(std::move(handlers));
    });
}

void CrossfadePlaybackCoordinator::onProjection(const EffectiveQueueProjection &projection)
{
    m_projection = projection;
    reconcileStandby();
}

bool CrossfadePlaybackCoordinator::standbyStillWanted(const PlayerTrack &track) const
{
    if (!crossfadeActive() || m_intent != PlaybackIntent::playing)
        return false;
    // An explicit selection overrides the projection, and counts only while its token is still the
    // current one.
    if (m_requestedTarget)
        return m_requestedTarget->token == m_selectionToken && m_requestedTarget->track.id == track.id;
    return m_projection && m_selectedIdentity && m_projection->currentTrackId == m_selectedIdentity->trackId
        && !m_projection->successors.isEmpty() && m_projection->successors.first().id == track.id;
}

bool CrossfadePlaybackCoordinator::withinStandbyLead() const
{
    const PlayerDeck &deck = m_decks.selectedDeck();
    const auto duration = deck.duration();
    if (!duration || *duration <= Duration::zero())
        return false;
    // A position past the reported end gives a negative remainder, which also counts as within the
    // lead.
    return *duration - deck.position() <= kStandbyLead;
}

void CrossfadePlaybackCoordinator::reconcileStandby()
{
    if (m_disposed)
        return;
    const auto alive = m_life.watch();
    // Copied so that a failure can still be logged after the coordinator is gone.
    const ScopedAppLogger logger = m_logger;
    spawn(m_reconcileChain.run([this, alive, logger]() -> Task<> {
        if (!alive)
            co_return;
        try {
            co_await reconcileStandbyOnce();
        } catch (...) {
            logger.warn(kCrossfadeTag, QStringLiteral("reconciling the standby successor failed"),
                        describeException(std::current_exception()));
        }
    }),
          kCrossfadeTag);
}

Task<> CrossfadePlaybackCoordinator::reconcileStandbyOnce()
{
    if (m_disposed)
        co_return;
    const auto alive = m_life.watch();
    if (!crossfadeActive() || m_intent != PlaybackIntent::playing) {
        m_requestedTarget.reset();
        co_await m_standby.release();
        if (alive)
            stopWatchingPosition();
        co_return;
    }
    // Started before the early returns below: position ticks are what bring a waiting successor
    // back here once the lead is reached.
    watchPosition();
    // An explicit selection drives the standby itself.
    if (m_requestedTarget)
        co_return;
    std::optional<PlayerTrack> successor;
    if (m_projection && m_selectedIdentity && m_projection->currentTrackId == m_selectedIdentity->trackId
        && !m_projection->successors.isEmpty())
        successor = m_projection->successors.first();
    if (!successor) {
        co_await m_standby.release();
        co_return;
    }
    if (m_standby.targets(successor->id)) {
        // The same track under a newer projection keeps its loaded source; only the generation
        // number moves.
        m_standby.revalidate(m_projection->generation);
        maybeAnnounceTransition();
        co_return;
    }
    if (m_standby.reservation() || m_standby.isPreparing()) {
        co_await m_standby.release();
        if (!alive)
            co_return;
        // Starts over after the wait, since the successor, the intent or the selection may have
        // changed meanwhile.
        co_await reconcileStandbyOnce();
        co_return;
    }
    // Nothing is queued when this is false; the next tick or projection asks again.
    if (m_decks.role() != SecondDeckRole::retiring && withinStandbyLead())
        m_standby.requestPreparation(*successor, m_projection->generation);
}

void CrossfadePlaybackCoordinator::watchPosition()
{
    if (m_disposed || m_positionWatch.isActive())
        return;
    m_positionWatch = m_positionRelay.output().listen([this](const Duration &) {
        reconcileStandby();
        maybeAnnounceTransition();
    });
}

void CrossfadePlaybackCoordinator::stopWatchingPosition()
{
    m_positionWatch.cancel();
}

} // namespace qavi
