/*
 * Drives two audio decks so that one track can fade into the next, and puts every deck command
 * through the same guards. A due transition or an explicit selection starts the deck holding the
 * standby, swaps the roles, points the relays at the new selected deck and runs the fade;
 * finalizeFade() ends the overlap and stops the outgoing deck. Long waits can be overtaken, so
 * coroutines remember a command generation, selection token or reservation and compare it after
 * waking. They also check a lifetime watch before touching members again. Teardown first refuses
 * new commands, then waits for running work, and disposes of the decks last.
 */
#include "features/player/data/audio/crossfade_playback_coordinator.h"

#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/crossfade_guarded.h"

#include <QStringBuilder>

namespace qavi {

using crossfade_detail::kCrossfadeTag;
using crossfade_detail::runGuarded;

namespace {
const QString kDeckTag = QStringLiteral("player.deck");
} // namespace

// Members are built in the header's declaration order, so m_clock and m_scheduler are ready for
// m_fade, and m_decks for m_standby. A null clock or scheduler falls back to the system one; a
// given one is kept by reference and must outlive the coordinator. in.logger is copied, not moved,
// because several initialisers read it.
CrossfadePlaybackCoordinator::CrossfadePlaybackCoordinator(Inputs in)
    : m_crossfadeEnabled(std::move(in.crossfadeEnabled)), m_logger(in.logger), m_trackGainDb(std::move(in.trackGainDb)),
      m_clock(in.clock ? *in.clock : Clock::system()),
      m_scheduler(in.scheduler ? *in.scheduler : Scheduler::system()),
      m_decks(std::move(in.firstDeck), std::move(in.secondDeckFactory), in.logger), m_fade(m_clock, m_scheduler),
      m_standby(
          m_decks, std::move(in.prepareStandbySource), std::move(in.cacheReadiness),
          [this](const PlayerTrack &track) { return standbyStillWanted(track); }, [this] { maybeAnnounceTransition(); },
          in.logger),
      m_positionRelay([](PlayerDeck &deck) { return deck.positionStream(); }),
      m_durationRelay([](PlayerDeck &deck) { return deck.durationStream(); }),
      m_stateRelay([](PlayerDeck &deck) { return deck.stateStream(); }),
      m_failureRelay([this](PlayerDeck &deck) -> EventStream<SelectedDeckFailure> {
          // With no adopted track there is no identity to attach to a failure, so the relay gets
          // an empty stream until adoptSelectedIdentity() binds it again.
          if (!m_selectedIdentity)
              return {};
          // The identity as it is now: later failures of this attachment carry it.
          const SelectedDeckIdentity identity = *m_selectedIdentity;
          // The identity is fixed at binding, but state and position are read when the failure
          // arrives, so the report tells where playback broke off.
          PlayerDeck *source = &deck;
          return deck.failureStream().map([this, identity, source](const std::exception_ptr &error) {
              return SelectedDeckFailure{identity, error, m_selectedState, source->position()};
          });
      })
{
    bindRelays(DeckState::idleStopped());
    m_stateSubscription = m_stateRelay.output().listen([this](const DeckState &state) { onSelectedState(state); });
    if (in.queue)
        m_queueSubscription = in.queue->subscribe([this](const EffectiveQueueProjection &projection) { onProjection(projection); });
}

CrossfadePlaybackCoordinator::~CrossfadePlaybackCoordinator()
{
    // Ended first: coroutines still waiting find their watch false when they resume and return
    // without touching members. The subscriptions are cancelled after it because their callbacks
    // hold this.
    m_life.end();
    m_fade.cancel();
    m_queueSubscription.cancel();
    m_positionWatch.cancel();
    m_stateSubscription.cancel();
}

bool CrossfadePlaybackCoordinator::crossfadeActive() const
{
    // The setting is read last, so the reader is not called during teardown, and an empty reader
    // counts as off.
    return !m_tearingDown && !m_disposed && m_crossfadeEnabled && m_crossfadeEnabled();
}

// Passes a copy of the logger, so the guarded step does not depend on this object after the call.
Task<> CrossfadePlaybackCoordinator::guarded(Task<> action, QString label)
{
    return runGuarded(std::move(action), std::move(label), m_logger);
}

// --- commands -------------------------------------------------------------------------------

Task<> CrossfadePlaybackCoordinator::play()
{
    if (m_tearingDown || m_disposed)
        co_return;
    // Watch and logger are locals because the coordinator may be destroyed during the wait; after
    // it, only locals are used until alive is checked.
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    PlayerDeck &deck = m_decks.selectedDeck();
    std::exception_ptr timeout;
    try {
        co_await withTimeout(deck.play(), kDeckStartBound, m_scheduler);
    } catch (const TimeoutError &) {
        // A handler cannot contain co_await, so the timeout is stored and dealt with after the
        // block. Other errors from the deck go straight to the caller.
        timeout = std::current_exception();
    }
    if (timeout) {
        // The pause keeps a deck that starts late from playing after the caller was told it
        // failed. The timeout is rethrown even when the coordinator is gone.
        if (alive)
            co_await runGuarded(deck.pause(), QStringLiteral("pausing a deck stuck starting"), logger);
        std::rethrow_exception(timeout);
    }
}

// Unlike play(), a timeout here is logged and not passed on, while other errors of the command
// reach the caller. With a 5 s bound on the command and another 5 s on the stop that follows, a
// stalled deck holds the caller for about 10 s.
Task<> CrossfadePlaybackCoordinator::commandDeck(PlayerDeck &deck, std::function<Task<>()> command, QString label)
{
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    Scheduler &scheduler = m_scheduler;
    bool timedOut = false;
    try {
        co_await withTimeout(command(), kDeckCommandBound, scheduler);
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (!timedOut)
        co_return;
    logger.warn(kDeckTag, u"deck stalled " % label % u"; stopping it to let the source go");
    // The deck belongs to the coordinator's session, so it must not be touched once the
    // coordinator is gone.
    if (!alive)
        co_return;
    co_await runGuarded(withTimeout(deck.stop(), kDeckCommandBound, scheduler), u"stopping a deck stuck " % label, logger);
}

Task<> CrossfadePlaybackCoordinator::pause()
{
    if (m_tearingDown || m_disposed)
        co_return;
    // Raised before the first wait, so a promotion or selection that wakes meanwhile finds its
    // remembered generation outdated and gives up.
    ++m_commandGeneration;
    m_requestedTarget.reset();
    const auto alive = m_life.watch();
    co_await finalizeFade();
    if (!alive)
        co_return;
    // Read after the wait, so the command goes to the deck that is selected at that moment.
    PlayerDeck &deck = m_decks.selectedDeck();
    // The command is named first: GCC 12 destroys a lambda temporary of a co_await expression twice.
    std::function<Task<>()> command = [&deck] { return deck.pause(); };
    co_await commandDeck(deck, std::move(command), QStringLiteral("pausing"));
}

// Leaves the command generation and the fade alone: a running overlap goes on, and the seek goes
// to the incoming deck, which is already the selected one.
Task<> CrossfadePlaybackCoordinator::seek(Duration position)
{
    if (m_tearingDown || m_disposed)
        co_return;
    PlayerDeck &deck = m_decks.selectedDeck();
    std::function<Task<>()> command = [&deck, position] { return deck.seek(position); };
    co_await commandDeck(deck, std::move(command), QStringLiteral("seeking"));
}

Task<> CrossfadePlaybackCoordinator::stop()
{
    if (m_tearingDown || m_disposed)
        co_return;
    ++m_commandGeneration;
    m_requestedTarget.reset();
    const auto alive = m_life.watch();
    co_await finalizeFade();
    if (!alive)
        co_return;
    // Stopping gives up the prepared successor too, whereas pause() keeps it. The fade is ended
    // first because during an overlap the second deck is still the outgoing one.
    co_await m_standby.release();
    if (!alive)
        co_return;
    co_await m_decks.selectedDeck().stop();
}

Task<> CrossfadePlaybackCoordinator::setMasterVolume(double value)
{
    if (m_tearingDown || m_disposed)
        co_return;
    // Completes at once; the write itself takes its turn in the volume queue.
    spawn(m_decks.setMasterVolume(value), kCrossfadeTag);
}

void CrossfadePlaybackCoordinator::applyIntent(PlaybackIntent intent)
{
    // Repeating the current intent does nothing, so it does not queue another standby
    // reconciliation.
    if (intent == m_intent || m_tearingDown || m_disposed)
        return;
    m_intent = intent;
    reconcileStandby();
}

Task<> CrossfadePlaybackCoordinator::applyCrossfadeEnabled(bool enabled)
{
    if (m_tearingDown || m_disposed)
        co_return;
    if (!enabled) {
        // Off acts at once: nothing more is prepared from the position, a preparation in flight is
        // cut short, and an explicit selection no longer wants its standby.
        m_requestedTarget.reset();
        stopWatchingPosition();
        m_standby.cancelPreparation();
    }
    // Either way the standby is reconciled on the chain, in the order of the switches: a switch
    // that follows before this one ended runs after it, and each step reads the switch as it is
    // then (off releases the standby, on prepares the successor and watches the position again).
    reconcileStandby();
    const auto alive = m_life.watch();
    if (!enabled) {
        // Switching off in the middle of a fade ends it now: the incoming track goes to full gain
        // and the outgoing deck is stopped.
        co_await finalizeFade();
        if (!alive)
            co_return;
    }
    // Returns only once the chain is idle, so the caller can rely on the standby having been
    // reconciled.
    co_await m_reconcileChain.whenIdle();
}

// Puts a source on the selected deck without a fade. Overlap and standby are cleared first, and a
// failed load is rethrown after the clean-up.
Task<> CrossfadePlaybackCoordinator::installSelected(AudioSource source)
{
    if (m_tearingDown || m_disposed)
        co_return;
    ++m_commandGeneration;
    m_requestedTarget.reset();
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    co_await finalizeFade();
    if (!alive)
        co_return;
    co_await m_standby.release();
    if (!alive)
        co_return;
    // The first gain is for the second deck and the second for the selected one. Writing 0 and 1
    // before the load means the new source does not inherit a gain left over from a fade.
    m_decks.setGains(0.0, 1.0);
    co_await m_decks.writeVolumes();
    if (!alive)
        co_return;
    PlayerDeck &deck = m_decks.selectedDeck();
    // Lets beginTeardown() find and stop a load that is still waiting.
    m_installing = &deck;
    std::exception_ptr failure;
    bool timedOut = false;
    try {
        co_await withTimeout(deck.setSource(std::move(source)), kDeckStartBound, m_scheduler);
    } catch (const TimeoutError &) {
        timedOut = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && m_installing == &deck)
        m_installing = nullptr;
    // Only a timeout needs the stop, since that load may still be going on inside the deck; a load
    // that failed by itself has already ended.
    if (timedOut && alive)
        co_await runGuarded(deck.stop(), QStringLiteral("stopping a deck stuck installing"), logger);
    if (failure)
        std::rethrow_exception(failure);
}

// Makes a track the one that reports, completions and transitions refer to. The selected deck must
// already be the one holding this track, because the failure relay and the track gain go to it.
void CrossfadePlaybackCoordinator::adoptSelectedIdentity(const QString &trackId, qint64 selectionEpoch,
                                                         std::shared_ptr<AudioSourceBinding> binding)
{
    m_selectedIdentity = SelectedDeckIdentity{trackId, selectionEpoch, std::move(binding)};
    // Bound again so that failures from now on carry the new identity.
    m_failureRelay.bind(m_decks.selectedDeck());
    // Both markers belong to the previous track; left set, they could hold back an announcement
    // for this one.
    m_lastAnnouncedDue.reset();
    m_completionAnnounced = false;
    // A track without a stored gain gets 0 dB, which also clears the previous track's value from
    // the deck: after a track at -6 dB, the next one without a value is set back to 0.
    const double gainDb = m_trackGainDb ? m_trackGainDb(trackId).value_or(0.0) : 0.0;
    // The coroutine takes parameters instead of captures: captures live in the lambda object,
    // which is gone after this statement, while parameters are kept in the coroutine's own frame.
    spawn(
        [](PlayerDeck &deck, double gainDb, ScopedAppLogger logger) -> Task<> {
            try {
                co_await deck.setTrackGain(gainDb);
            } catch (...) {
                logger.warn(kCrossfadeTag, QStringLiteral("setting the selected deck track gain failed"),
                            describeException(std::current_exception()));
            }
        }(m_decks.selectedDeck(), gainDb, m_logger),
        kCrossfadeTag);
}

// --- transitions ----------------------------------------------------------------------------

void CrossfadePlaybackCoordinator::maybeAnnounceTransition()
{
    // A retiring second deck means an overlap is still running, so no further transition can begin
    // yet.
    if (!crossfadeActive() || m_intent != PlaybackIntent::playing || m_decks.role() == SecondDeckRole::retiring)
        return;
    const StandbyReservation *reservation = m_standby.reservation();
    if (!reservation || !m_selectedIdentity || !m_projection)
        return;
    // Queue, selected track and reservation must describe the same moment. After a queue change
    // the generations differ until the standby has been matched to the new queue, and nothing is
    // announced in between.
    if (m_projection->currentTrackId != m_selectedIdentity->trackId
        || m_projection->generation != reservation->queueGeneration)
        return;
    if (m_projection->successors.isEmpty() || m_projection->successors.first().id != reservation->track.id)
        return;
    const PlayerDeck &selected = m_decks.selectedDeck();
    const auto duration = selected.duration();
    // Without a known, positive duration the remaining time cannot be worked out, so no transition
    // is announced.
    if (!duration || *duration <= Duration::zero())
        return;
    const Duration remaining = *duration - selected.position();
    // For a 200 s track, position 196 s leaves 4 s and is too early, 197.5 s leaves 2.5 s and is
    // announced, and 200 s leaves nothing to fade.
    if (remaining <= Duration::zero() || remaining > kCrossfadeLength)
        return;
    CrossfadeTransitionDue due{m_selectedIdentity->trackId, m_selectedIdentity->selectionEpoch, reservation->track.id,
                               reservation->queueGeneration};
    // This check can run many times within the last seconds; comparing the whole due announces
    // each pairing once, while a new epoch or queue generation makes it a different due.
    if (m_lastAnnouncedDue == due)
        return;
    m_lastAnnouncedDue = due;
    m_transitionDue.add(due);
}

// Decides whether an announced due still fits. It is asked before the incoming deck starts and
// again afterwards, because that start can take up to 30 s.
bool CrossfadePlaybackCoordinator::promotableWith(const CrossfadeTransitionDue &due,
                                                  const StandbyReservation *reservation) const
{
    if (!reservation || !crossfadeActive() || m_decks.role() == SecondDeckRole::retiring)
        return false;
    if (!m_selectedIdentity || !m_projection)
        return false;
    // The due's queue generation must match both the reservation and the current projection. A due
    // announced at generation 12 is refused once the queue is at 13, even if the same track still
    // comes next.
    return due.selectedTrackId == m_selectedIdentity->trackId && due.selectionEpoch == m_selectedIdentity->selectionEpoch
        && due.nextTrackId == reservation->track.id && due.queueGeneration == reservation->queueGeneration
        && due.queueGeneration == m_projection->generation && m_projection->currentTrackId == m_selectedIdentity->trackId
        && !m_projection->successors.isEmpty() && m_projection->successors.first().id == due.nextTrackId;
}

Task<std::optional<PromotedStandby>> CrossfadePlaybackCoordinator::promote(CrossfadeTransitionDue due, qint64 selectionEpoch)
{
    const StandbyReservation *reservation = m_standby.reservation();
    if (!promotableWith(due, reservation))
        co_return std::nullopt;
    // Reads through the reservation pointer, so it may be called only while the standby still
    // holds that reservation; runPromotion() checks this first.
    std::function<bool()> stillWanted = [this, due, reservation] { return promotableWith(due, reservation); };
    co_return co_await startAndCommit(reservation, selectionEpoch, std::move(stillWanted));
}

// Returns a token that promoteSelection() must present, or nothing when the selection cannot be
// faded in or was overtaken.
Task<std::optional<qint64>> CrossfadePlaybackCoordinator::prepareSelection(PlayerTrack track, qint64 queueGeneration)
{
    if (!crossfadeActive() || m_intent != PlaybackIntent::playing || m_decks.role() == SecondDeckRole::retiring)
        co_return std::nullopt;
    // Each selection outdates the one before: if token 7 is still preparing when token 8 is
    // issued, the first call returns nothing.
    const qint64 token = ++m_selectionToken;
    const quint64 generation = m_commandGeneration;
    const auto alive = m_life.watch();
    if (!m_standby.holds(track.id)) {
        m_requestedTarget = RequestedTarget{track, token};
        // A standby meant for another track has to go first; one already aimed at this track is
        // kept.
        if (!m_standby.targets(track.id)) {
            co_await m_standby.release();
            if (!alive)
                co_return std::nullopt;
        }
        if (!selectionStillWanted(token, generation)) {
            // The token check keeps an overtaken selection from clearing the target of the newer
            // one.
            if (m_requestedTarget && m_requestedTarget->token == token)
                m_requestedTarget.reset();
            co_return std::nullopt;
        }
        co_await m_standby.prepare(track, queueGeneration);
        if (!alive)
            co_return std::nullopt;
        if (m_requestedTarget && m_requestedTarget->token == token)
            m_requestedTarget.reset();
    }
    // Preparation can end without a standby, so both the selection and the held track are checked
    // before the token is handed out.
    if (selectionStillWanted(token, generation) && m_standby.holds(track.id))
        co_return token;
    co_return std::nullopt;
}

// The generation catches a pause, stop or install that came in between, even if the intent is back
// to playing by now.
bool CrossfadePlaybackCoordinator::selectionStillWanted(qint64 token, quint64 commandGeneration) const
{
    return !m_disposed && token == m_selectionToken && commandGeneration == m_commandGeneration
        && m_intent == PlaybackIntent::playing && crossfadeActive();
}

Task<std::optional<PromotedStandby>> CrossfadePlaybackCoordinator::promoteSelection(QString trackId, qint64 selectionEpoch,
                                                                                    qint64 selectionToken)
{
    // An outdated token, a switched-off crossfade or a standby for another track ends the
    // selection before any deck is started.
    if (selectionToken != m_selectionToken || !crossfadeActive() || !m_standby.holds(trackId))
        co_return std::nullopt;
    std::function<bool()> stillWanted = [this, selectionToken] {
        return selectionToken == m_selectionToken && crossfadeActive() && m_decks.role() != SecondDeckRole::retiring;
    };
    co_return co_await startAndCommit(m_standby.reservation(), selectionEpoch, std::move(stillWanted));
}

// Wraps runPromotion() with a future that teardown and resets can wait on, completed on success
// and failure alike.
Task<std::optional<PromotedStandby>> CrossfadePlaybackCoordinator::startAndCommit(const StandbyReservation *reservation,
                                                                                  qint64 selectionEpoch,
                                                                                  std::function<bool()> stillWanted)
{
    const quint64 serial = ++m_promotionSerial;
    Promise<void> finished;
    m_pendingPromotion = finished.future();
    const auto alive = m_life.watch();
    std::optional<PromotedStandby> result;
    std::exception_ptr failure;
    try {
        result = co_await runPromotion(reservation, selectionEpoch, std::move(stillWanted));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared only by the latest promotion: when number 4 ends after number 5 has begun, the
    // future of 5 stays in place.
    if (alive && m_promotionSerial == serial)
        m_pendingPromotion.reset();
    // The promise is a local, so waiters are released even if the coordinator is gone, and before
    // a failure is rethrown.
    finished.setValue();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Starts the incoming deck while the old one keeps playing, and swaps roles only if the transition
// is still wanted afterwards. Until that point, giving up leaves the selected deck untouched.
Task<std::optional<PromotedStandby>> CrossfadePlaybackCoordinator::runPromotion(const StandbyReservation *reservation,
                                                                                qint64 selectionEpoch,
                                                                                std::function<bool()> stillWanted)
{
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    const quint64 generation = m_commandGeneration;
    // Copied out before the wait because the reservation may be released during it; afterwards the
    // pointer is compared before anything reads through it.
    PlayerDeck *deck = reservation->deck;
    const QString trackId = reservation->track.id;

    // The incoming deck must produce audio within the bound.
    std::exception_ptr failure;
    try {
        co_await withTimeout(deck->play(), kDeckStartBound, m_scheduler);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger.warn(kCrossfadeTag, u"starting the incoming deck failed for " % trackId, describeException(failure));
        if (alive)
            co_await runGuarded(deck->pause(), QStringLiteral("pausing an unstarted incoming deck"), logger);
        co_return std::nullopt;
    }
    if (!alive)
        co_return std::nullopt;
    // The order matters: the reservation is compared before stillWanted() runs, since the check
    // made by promote() reads through that pointer.
    if (m_disposed || generation != m_commandGeneration || m_intent != PlaybackIntent::playing
        || m_standby.reservation() != reservation || !stillWanted()) {
        co_await runGuarded(deck->pause(), QStringLiteral("pausing a superseded incoming deck"), logger);
        // Spawned, not awaited, so the caller learns at once that the transition is off.
        if (alive)
            spawn(m_standby.release(), kCrossfadeTag);
        co_return std::nullopt;
    }

    // Nothing is awaited from here to the return, so the role swap, the identity and the start of
    // the fade are not split by a wait. The lease leaves the standby here and passes to the
    // caller.
    auto taken = m_standby.take(trackId);
    m_decks.beginOverlap();
    // The outgoing deck stays at full gain and the incoming one is silent until the first fade
    // step, so the swap itself is not heard.
    m_decks.setGains(1.0, 0.0);
    adoptSelectedIdentity(trackId, selectionEpoch, taken->lease->binding());
    spawn(m_decks.writeVolumes(), kCrossfadeTag);
    bindRelays(DeckState::readyPlaying());
    m_overlapFinished.emplace();
    // The future is taken now because completeOverlap() empties the member when the overlap ends.
    const auto overlapFinished = m_overlapFinished->future();
    m_fade.start(
        [this, alive] {
            if (alive)
                spawn(finalizeFade(), kCrossfadeTag);
        },
        [this, alive](double incoming, double outgoing, quint64 fadeGeneration) {
            if (!alive)
                return;
            // The fade reports incoming first, but setGains() takes the outgoing deck first, hence
            // the swapped order.
            m_decks.setGains(outgoing, incoming);
            // Volume writes are queued, so this one carries a condition that holds only while this
            // very fade runs; a late step must not undo the final gains.
            spawn(m_decks.writeVolumes([this, alive, fadeGeneration] {
                      return alive && m_fade.generation() == fadeGeneration && m_fade.isRunning();
                  }),
                  kCrossfadeTag);
        });
    co_return PromotedStandby{std::move(taken->lease), overlapFinished};
}

// Ends an overlap early or at its natural end. Without one it just restores the normal gains, so
// commands can call it unconditionally.
Task<> CrossfadePlaybackCoordinator::finalizeFade()
{
    m_fade.cancel();
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    if (m_outputLost) {
        // Silenced for good: no volume is written, a deck that comes back from retiring is stopped.
        if (PlayerDeck *retiring = m_decks.endOverlap())
            co_await runGuarded(retiring->stop(), QStringLiteral("stopping the output-lost retiring deck"), logger);
        if (alive)
            completeOverlap();
        co_return;
    }
    m_decks.setGains(0.0, 1.0);
    // Remembered before the wait, so that afterwards it can be told whether this same deck is
    // still the second one.
    PlayerDeck *retiring = m_decks.role() == SecondDeckRole::retiring ? m_decks.secondDeck() : nullptr;
    co_await m_decks.writeVolumes();
    if (!alive)
        co_return;
    // Only the call that actually ends the overlap stops the deck: by the time a second call
    // gets here the deck may already hold the next standby.
    PlayerDeck *ended = retiring && m_decks.secondDeck() == retiring ? m_decks.endOverlap() : nullptr;
    if (ended) {
        co_await runGuarded(ended->stop(), QStringLiteral("stopping the outgoing deck"), logger);
        if (!alive)
            co_return;
    }
    completeOverlap();
    // The second deck is free again, so the next successor can be prepared on it. A call that
    // ended nothing has no reason to reconcile.
    if (ended)
        reconcileStandby();
}

void CrossfadePlaybackCoordinator::completeOverlap()
{
    if (!m_overlapFinished)
        return;
    // Moved out and cleared before it is completed, so code woken by the signal already sees no
    // overlap.
    auto finished = std::move(*m_overlapFinished);
    m_overlapFinished.reset();
    finished.setValue();
}

Task<> CrossfadePlaybackCoordinator::waitForPendingPromotion()
{
    if (!m_pendingPromotion)
        co_return;
    // A copy, because startAndCommit() resets the member while this wait is going on. Errors are
    // dropped here since the promotion's own caller receives them.
    const auto pending = *m_pendingPromotion;
    try {
        co_await pending;
    } catch (...) {
    }
}

// --- resets and teardown ----------------------------------------------------------------------

void CrossfadePlaybackCoordinator::resetSelection()
{
    m_selectedIdentity.reset();
    m_lastAnnouncedDue.reset();
    m_completionAnnounced = false;
    m_selectedState = DeckState::idleStopped();
}

// Empties both decks but leaves the coordinator usable. It checks only m_disposed, so it still
// works after beginTeardown().
Task<> CrossfadePlaybackCoordinator::stopAndReleaseForReuse()
{
    if (m_disposed)
        co_return;
    ++m_commandGeneration;
    ++m_selectionToken;
    m_requestedTarget.reset();
    m_fade.cancel();
    stopWatchingPosition();
    m_standby.cancelPreparation();
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    if (const StandbyReservation *reservation = m_standby.reservation()) {
        // Done before the wait for the pending promotion, which can last up to 30 s while that
        // deck is still starting.
        co_await runGuarded(reservation->deck->stop(), QStringLiteral("stopping a deck mid-start"), logger);
        if (!alive)
            co_return;
    }
    co_await m_reconcileChain.whenIdle();
    if (!alive)
        co_return;
    // A waking promotion sees the raised generation and pauses its deck; waiting for it here keeps
    // that from overlapping with the release below.
    co_await waitForPendingPromotion();
    if (!alive)
        co_return;
    co_await finalizeFade();
    if (!alive)
        co_return;
    co_await m_standby.release();
    if (!alive)
        co_return;
    co_await runGuarded(m_decks.selectedDeck().stop(), QStringLiteral("stopping the selected deck"), logger);
    if (alive)
        resetSelection();
}

Task<> CrossfadePlaybackCoordinator::stopForOutputLoss()
{
    if (m_disposed)
        co_return;
    // Set before anything else, so that a finalizeFade() from here on writes no volume and only
    // stops the retiring deck.
    m_outputLost = true;
    ++m_commandGeneration;
    ++m_selectionToken;
    m_requestedTarget.reset();
    // Besides the raised generation, the paused intent also stops new announcements and makes a
    // starting promotion give up.
    m_intent = PlaybackIntent::paused;
    m_fade.cancel();
    stopWatchingPosition();
    m_standby.cancelPreparation();
    resetSelection();
    // All three tasks are created before the first is awaited, with the silencing called first.
    auto silenced = m_decks.silenceAndStopAll();
    auto released = m_standby.release();
    auto promotion = waitForPendingPromotion();
    co_await silenced;
    co_await released;
    co_await promotion;
}

// The part of the shutdown that does not wait: it sets the flag that makes commands return,
// outdates running work and spawns the stops. Later calls do nothing.
void CrossfadePlaybackCoordinator::beginTeardown()
{
    if (m_tearingDown)
        return;
    m_tearingDown = true;
    ++m_commandGeneration;
    ++m_selectionToken;
    m_requestedTarget.reset();
    m_fade.cancel();
    stopWatchingPosition();
    m_standby.cancelPreparation();
    if (const StandbyReservation *reservation = m_standby.reservation())
        spawn(guarded(reservation->deck->stop(), QStringLiteral("stopping a deck mid-start")), kCrossfadeTag);
    // A source still being installed may be waiting for its output (a stream that a stalled sound
    // server does not open): stopped now, its load ends at once instead of at the output's bound,
    // and the engine's end, which waits for its loads, does not wait on the server.
    if (m_installing)
        spawn(guarded(m_installing->stop(), QStringLiteral("stopping a deck mid-install")), kCrossfadeTag);
}

Task<> CrossfadePlaybackCoordinator::dispose()
{
    // Stored before the first wait, so a second call made during disposal joins the same run
    // instead of starting another.
    if (!m_disposal)
        m_disposal.emplace(runDispose());
    const auto disposal = *m_disposal;
    co_await disposal;
}

Task<> CrossfadePlaybackCoordinator::runDispose()
{
    beginTeardown();
    m_disposed = true;
    const auto alive = m_life.watch();
    // Reconciliation and promotion can both use the second deck, so they must end before the fade,
    // the standby and the decks are taken down.
    co_await m_reconcileChain.whenIdle();
    if (!alive)
        co_return;
    co_await waitForPendingPromotion();
    if (!alive)
        co_return;
    m_queueSubscription.cancel();
    co_await finalizeFade();
    if (!alive)
        co_return;
    co_await m_standby.dispose();
    if (!alive)
        co_return;
    // The coordinator stops listening before the relay closes, so closing it does not reach
    // onSelectedState().
    m_stateSubscription.cancel();
    stopWatchingPosition();
    co_await m_positionRelay.close();
    co_await m_durationRelay.close();
    co_await m_stateRelay.close();
    co_await m_failureRelay.close();
    m_reports.close();
    m_completions.close();
    m_transitionDue.close();
    // Volume writes are spawned without being awaited, so they are drained here before the decks
    // they refer to are disposed of.
    co_await m_decks.whenWritesIdle();
    if (!alive)
        co_return;
    co_await m_decks.disposeAll();
}

// Loads the source on the selected deck, then on the second one, after writing each deck's volume.
// Throws a StateError when the second deck cannot be claimed.
Task<> CrossfadePlaybackCoordinator::qualifyRoutedDecks(AudioSource source)
{
    if (m_tearingDown || m_disposed)
        throw StateError(QStringLiteral("cannot qualify a tearing-down audio engine"));
    PlayerDeck *second = m_decks.claimForStandby();
    if (!second)
        throw StateError(QStringLiteral("the standby deck is unavailable for route qualification"));
    const auto alive = m_life.watch();
    PlayerDeck &selected = m_decks.selectedDeck();
    std::exception_ptr failure;
    try {
        co_await m_decks.writeVolumeFor(selected);
        co_await m_decks.writeVolumeFor(*second);
        co_await selected.setSource(source);
        co_await second->setSource(source);
    } catch (...) {
        failure = std::current_exception();
    }
    // The claim is returned after a failure too; otherwise the second deck would stay reserved and
    // no standby could use it.
    if (alive)
        m_decks.releaseStandby();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavi
