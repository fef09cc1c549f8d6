#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/crossfade_standby_controller.h"
#include "features/player/data/audio/crossfade_transition_due.h"
#include "features/player/data/audio/dual_deck_session.h"
#include "features/player/data/audio/equal_power_fade.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/lifetime_guard.h"
#include "features/player/data/audio/selected_deck.h"
#include "features/player/data/audio/selected_deck_relay.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/queue_projection_registry.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// The result of a promotion: the incoming track's lease (from now on the engine's) and a signal
// that completes when the overlap ends, successfully or not.
struct PromotedStandby {
    std::unique_ptr<PreparedSourceLease> lease;
    Future<void> overlapFinished;
};

// The engine's single owner of the two decks. It takes every deck command, announces a due
// transition in the selected track's last 3 s once the successor is prepared on the second deck,
// starts that deck when the session commits the transition, swaps the decks' roles, runs the 3 s
// equal-power fade and ends the overlap. A superseded or failed transition leaves the old deck as
// it was, and every end of an overlap stops the outgoing deck.
class CrossfadePlaybackCoordinator {
public:
    static constexpr Duration kCrossfadeLength = std::chrono::seconds(3);
    static constexpr Duration kDeckStartBound = std::chrono::seconds(30);
    static constexpr Duration kDeckCommandBound = std::chrono::seconds(5);
    static constexpr Duration kStandbyLead = std::chrono::seconds(30);

    struct Inputs {
        explicit Inputs(ScopedAppLogger deviceLogger) : logger(std::move(deviceLogger)) {}

        CrossfadeStandbyController::ReadinessReader cacheReadiness;
        DualDeckSession::DeckFactory secondDeckFactory;
        // Asked anew at every decision.
        std::function<bool()> crossfadeEnabled;
        ScopedAppLogger logger;
        CrossfadeStandbyController::PrepareSource prepareStandbySource;
        // Borrowed; outlives the coordinator.
        QueueProjectionConsumerRegistry *queue = nullptr;
        std::unique_ptr<PlayerDeck> firstDeck;
        // The stored loudness gain of a track in dB, none when nothing is stored.
        std::function<std::optional<double>(const QString &trackId)> trackGainDb;
        const Clock *clock = nullptr;
        Scheduler *scheduler = nullptr;
    };

    explicit CrossfadePlaybackCoordinator(Inputs inputs);
    CrossfadePlaybackCoordinator(const CrossfadePlaybackCoordinator &) = delete;
    CrossfadePlaybackCoordinator &operator=(const CrossfadePlaybackCoordinator &) = delete;
    ~CrossfadePlaybackCoordinator();

    // Deck commands (nothing while tearing down or disposed).
    Task<> play();
    Task<> pause();
    Task<> seek(Duration position);
    Task<> stop();
    Task<> setMasterVolume(double value);
    double masterVolume() const { return m_decks.masterVolume(); }
    void applyIntent(PlaybackIntent intent);
    Task<> applyCrossfadeEnabled(bool enabled);
    Task<> installSelected(AudioSource source);
    void adoptSelectedIdentity(const QString &trackId, qint64 selectionEpoch, std::shared_ptr<AudioSourceBinding> binding);

    // Explicit selection while playing: prepare the track on the second deck, then fade it in.
    Task<std::optional<qint64>> prepareSelection(PlayerTrack track, qint64 queueGeneration);
    Task<std::optional<PromotedStandby>> promoteSelection(QString trackId, qint64 selectionEpoch, qint64 selectionToken);
    // Natural transition: the session commits an announced due.
    Task<std::optional<PromotedStandby>> promote(CrossfadeTransitionDue due, qint64 selectionEpoch);

    Task<> stopAndReleaseForReuse();
    Task<> stopForOutputLoss();
    void beginTeardown();
    // Memoised: every call gets the first call's result.
    Task<> dispose();
    // Plays `source` on both decks, silenced, to prove both routes work.
    Task<> qualifyRoutedDecks(AudioSource source);

    // The selected deck's streams; the same objects for the coordinator's whole life.
    EventStream<Duration> positionStream() const { return m_positionRelay.output(); }
    EventStream<std::optional<Duration>> durationStream() const { return m_durationRelay.output(); }
    EventStream<SelectedDeckFailure> failureStream() const { return m_failureRelay.output(); }
    // Each listener first gets the current report (when a track is adopted), then every report.
    EventStream<SelectedDeckReport> reportStream() const;
    EventStream<SelectedDeckIdentity> selectedCompletions() const { return m_completions.stream(); }
    EventStream<CrossfadeTransitionDue> transitionDueStream() const { return m_transitionDue.stream(); }

    Duration position() const { return m_decks.selectedDeck().position(); }
    Duration bufferedPosition() const { return m_decks.selectedDeck().bufferedPosition(); }
    const std::optional<SelectedDeckIdentity> &selectedIdentity() const { return m_selectedIdentity; }
    DeckState selectedState() const { return m_selectedState; }
    PlaybackIntent intent() const { return m_intent; }

    // For tests and diagnostics.
    const DualDeckSession &decks() const { return m_decks; }
    const CrossfadeStandbyController &standby() const { return m_standby; }
    bool isWatchingPosition() const { return m_positionWatch.isActive(); }
    bool isOverlapping() const { return m_overlapFinished.has_value(); }

private:
    struct RequestedTarget {
        PlayerTrack track;
        qint64 token = 0;
    };

    bool crossfadeActive() const;
    void bindRelays(DeckState state);
    void onSelectedState(const DeckState &state);
    void onProjection(const EffectiveQueueProjection &projection);
    void maybeAnnounceTransition();
    bool promotableWith(const CrossfadeTransitionDue &due, const StandbyReservation *reservation) const;
    Task<std::optional<PromotedStandby>> startAndCommit(const StandbyReservation *reservation, qint64 selectionEpoch,
                                                        std::function<bool()> stillWanted);
    Task<std::optional<PromotedStandby>> runPromotion(const StandbyReservation *reservation, qint64 selectionEpoch,
                                                      std::function<bool()> stillWanted);
    Task<> finalizeFade();
    void completeOverlap();
    Task<> commandDeck(PlayerDeck &deck, std::function<Task<>()> command, QString label);
    Task<> guarded(Task<> action, QString label);
    Task<> waitForPendingPromotion();
    Task<> runDispose();

    // Standby policy.
    void reconcileStandby();
    Task<> reconcileStandbyOnce();
    bool standbyStillWanted(const PlayerTrack &track) const;
    bool withinStandbyLead() const;
    void watchPosition();
    void stopWatchingPosition();
    bool selectionStillWanted(qint64 token, quint64 commandGeneration) const;
    void resetSelection();

    std::function<bool()> m_crossfadeEnabled;
    ScopedAppLogger m_logger;
    std::function<std::optional<double>(const QString &)> m_trackGainDb;
    const Clock &m_clock;
    Scheduler &m_scheduler;

    DualDeckSession m_decks;
    EqualPowerFade m_fade;
    CrossfadeStandbyController m_standby;
    QueueProjectionSubscription m_queueSubscription;
    SelectedDeckRelay<Duration> m_positionRelay;
    SelectedDeckRelay<std::optional<Duration>> m_durationRelay;
    SelectedDeckRelay<DeckState> m_stateRelay;
    SelectedDeckRelay<SelectedDeckFailure> m_failureRelay;
    Broadcast<SelectedDeckReport> m_reports;
    Broadcast<SelectedDeckIdentity> m_completions;
    Broadcast<CrossfadeTransitionDue> m_transitionDue;
    StreamSubscription m_stateSubscription;
    StreamSubscription m_positionWatch;

    std::optional<SelectedDeckIdentity> m_selectedIdentity;
    std::optional<EffectiveQueueProjection> m_projection;
    PlaybackIntent m_intent = PlaybackIntent::paused;
    DeckState m_selectedState = DeckState::idleStopped();
    std::optional<Promise<void>> m_overlapFinished;
    std::optional<CrossfadeTransitionDue> m_lastAnnouncedDue;
    quint64 m_commandGeneration = 0;
    std::optional<Future<void>> m_pendingPromotion;
    quint64 m_promotionSerial = 0;
    SerialChain m_reconcileChain;
    qint64 m_selectionToken = 0;
    std::optional<RequestedTarget> m_requestedTarget;
    bool m_completionAnnounced = false;
    // The deck installSelected() waits on while it takes its source; none between installs.
    PlayerDeck *m_installing = nullptr;
    bool m_tearingDown = false;
    bool m_disposed = false;
    bool m_outputLost = false;
    std::optional<SharedTask<void>> m_disposal;
    LifetimeGuard m_life;
};

} // namespace qavi
