#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/lifetime_guard.h"
#include "features/player/data/audio/prepared_source_lease.h"
#include "features/player/domain/player_track.h"

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class DualDeckSession;
class PlayerDeck;

// The next track, installed and silenced on the second deck, ready to be faded in.
struct StandbyReservation {
    PlayerDeck *deck = nullptr;
    PlayerTrack track;
    // Follows the queue projection while the successor stays the same.
    qint64 queueGeneration = 0;
    // Owns the source and its cache protection.
    std::unique_ptr<PreparedSourceLease> lease;
};

// Loads the successor on the second deck ahead of a crossfade: waits once for the cache to be
// reconciled, has the engine prepare a source, claims and silences the second deck, installs the
// source and keeps the result. Every step re-checks that the track is still wanted; every path
// that gives up stops the deck and releases the source exactly once.
class CrossfadeStandbyController {
public:
    using PrepareSource = std::function<Task<std::unique_ptr<PreparedSourceLease>>(
        const PlayerTrack &track, qint64 queueGeneration, PreparationCancellation cancellation)>;
    // Completes when downloads and cache were reconciled; fails when that failed.
    using ReadinessReader = std::function<Task<>()>;
    using StillWanted = std::function<bool(const PlayerTrack &)>;

    CrossfadeStandbyController(DualDeckSession &decks, PrepareSource prepareSource, ReadinessReader readiness,
                               StillWanted stillWanted, std::function<void()> preparedHook, ScopedAppLogger logger);
    CrossfadeStandbyController(const CrossfadeStandbyController &) = delete;
    CrossfadeStandbyController &operator=(const CrossfadeStandbyController &) = delete;
    ~CrossfadeStandbyController();

    // Ignored when disposed, when preparation is off, when a reservation exists or one runs.
    void requestPreparation(const PlayerTrack &track, qint64 queueGeneration);
    // requestPreparation, then waits for the running preparation (if any).
    Task<> prepare(const PlayerTrack &track, qint64 queueGeneration);

    bool holds(const QString &trackId) const;
    // holds(), or the running preparation is for that track.
    bool targets(const QString &trackId) const;
    void revalidate(qint64 queueGeneration);
    // Hands the reservation over when it is for `trackId`; the caller then owns deck and lease.
    std::unique_ptr<StandbyReservation> take(const QString &trackId);
    // Cuts the running preparation short; a reservation stays.
    void cancelPreparation();
    Task<> release();
    Task<> dispose();

    const StandbyReservation *reservation() const { return m_reservation.get(); }
    bool isPreparing() const { return m_inFlight.has_value(); }
    bool isPreparationOff() const { return m_preparationOff; }

private:
    struct Pending {
        PlayerTrack track;
        qint64 queueGeneration = 0;
    };

    Task<> run(std::shared_ptr<Pending> pending, quint64 generation, PreparationCancellation cancellation);
    Task<> prepareSteps(std::shared_ptr<Pending> pending, quint64 generation, PreparationCancellation cancellation);
    bool wanted(const PlayerTrack &track, quint64 generation) const;

    DualDeckSession &m_decks;
    PrepareSource m_prepareSource;
    ReadinessReader m_readiness;
    StillWanted m_stillWanted;
    std::function<void()> m_preparedHook;
    ScopedAppLogger m_logger;

    std::unique_ptr<StandbyReservation> m_reservation;
    std::optional<Future<void>> m_inFlight;
    std::optional<PreparationCancellation> m_cancellation;
    // Shared with the running preparation, which may move its queue generation forward.
    std::shared_ptr<Pending> m_pending;
    quint64 m_generation = 0;
    bool m_readinessPassed = false;
    bool m_preparationOff = false;
    bool m_disposed = false;
    LifetimeGuard m_life;
};

} // namespace qavi
