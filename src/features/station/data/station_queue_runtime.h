#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/now_playing.h"
#include "features/player/domain/playback_slot_admission.h"
#include "features/station/domain/station_day.h"
#include "features/station/domain/station_load_result.h"
#include "features/station/domain/station_prefetch_port.h"
#include "features/station/domain/station_runtime_outcome.h"

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class StationDayStore;
class StationPlaybackLoader;
class StationPlayerPort;
class StationStopPolicy;

// Everything the runtime borrows; all of it outlives the runtime.
struct StationQueueRuntimeDependencies {
    const Clock *clock = nullptr;
    Scheduler *scheduler = nullptr;
    StationPlaybackLoader *loader = nullptr;
    StationStopPolicy *stopPolicy = nullptr;
    StationPlayerPort *player = nullptr;
    StationPrefetchPort *prefetch = nullptr;
    StationDayStore *store = nullptr;
    // The paired device's id; none while not paired.
    std::function<std::optional<QString>()> pairedDeviceId;
    // Invalidates the station list of the station screens; may be empty.
    std::function<void()> refreshStations;
};

// A block start that handed its context to the player and waits for the hand-over to finish.
struct StationPendingBlockStart {
    StationDay day;
    StationDayBlock block;
    int startIndex = 0;
    QString contextId;
    // The context the station owned before this start (what the player still shows meanwhile).
    std::optional<QString> previousContextId;
};

// What the start-up restore found: the outcome to publish, and when a block was started, the
// background fetch of a fresher day, which yields a stop reason when the station is gone.
struct StationRestoreResult {
    std::optional<Future<std::optional<StationStopReason>>> freshen;
    StationRuntimeOutcome outcome;
};

// Turns the station clock into playback contexts for the player: starts the block on air from the
// track on air, follows block boundaries on minute ticks, renews or queues changed chains, brings
// the queue back to the clock after the user navigated, and restores the stored chain at start-up.
// It never decides when to run: the station controller calls one step at a time. Every step checks
// `generation` after each wait and drops its result when a reset happened meanwhile.
class StationQueueRuntime {
public:
    static constexpr Duration kInitialBackoff = std::chrono::seconds(60);
    static constexpr Duration kMaxBackoff = std::chrono::seconds(1800);
    static constexpr Duration kReconcileInterval = std::chrono::seconds(30);

    StationQueueRuntime(StationQueueRuntimeDependencies dependencies, ScopedAppLogger logger);
    StationQueueRuntime(const StationQueueRuntime &) = delete;
    StationQueueRuntime &operator=(const StationQueueRuntime &) = delete;

    Task<StationRuntimeOutcome> play(QString stationId, bool hasStation, bool isSwitch);
    Task<StationRuntimeOutcome> onTick(std::optional<QString> currentBlockId, bool hasStation, bool isActive,
                                       StationPrefetchPort::TopUp topUp);
    Task<StationRuntimeOutcome> refreshAndApply(std::optional<QString> stationId);
    Task<StationRuntimeOutcome> drainPendingApply();
    Task<StationRuntimeOutcome> onPlayerTransition(PlayerTransitionEvent event, bool isActive);
    Task<StationRestoreResult> restore();
    StationRuntimeOutcome reset();

    // Whether a chain dated `chainLocalDate` is today's or yesterday's in `timezone` on the held
    // day's station clock.
    bool chainCoversNow(const std::optional<QString> &chainLocalDate, const QString &timezone) const;
    // Arms the one jittered refresh; an earlier armed one is cancelled.
    void armJitteredRefresh(Duration delay, std::function<void()> callback);
    // At most once per 30 s.
    bool shouldReconcileOnReconnect(UtcTime now);

    const std::optional<QString> &contextId() const { return m_contextId; }
    const std::optional<StationDay> &heldDay() const { return m_heldDay; }
    const std::optional<StationDayBlock> &heldBlock() const { return m_heldBlock; }
    int startIndex() const { return m_startIndex; }
    const std::optional<StationPendingBlockStart> &pendingStart() const { return m_pendingStart; }
    const std::optional<QString> &repairContextId() const { return m_repairContextId; }
    void clearRepairContextId() { m_repairContextId.reset(); }
    bool hasPendingApply() const { return m_pendingApply.has_value(); }
    const std::optional<UtcTime> &exhaustedRetryAt() const { return m_exhaustedRetryAt; }
    const std::optional<QString> &restoreStationId() const { return m_restoreStationId; }
    bool followPlayerIntent() const { return m_followPlayerIntent; }
    qint64 generation() const { return m_generation; }

private:
    struct Guard {
        std::weak_ptr<int> life;
        qint64 generation = 0;
    };
    struct StartResult {
        bool started = false;
        std::optional<StationPlaybackProjection> projection;
    };
    struct PendingApply {
        StationDay day;
        StationDayBlock block;
        int startIndex = 0;
    };

    Guard guard() const { return Guard{m_life, m_generation}; }
    // The runtime is gone or was reset since `guard` was taken. Reads no member when gone.
    static bool moved(const StationQueueRuntime *self, const Guard &guard)
    {
        return guard.life.expired() || self->m_generation != guard.generation;
    }
    static StationRuntimeOutcome toOutcome(const StartResult &result);
    UtcTime stationNow(const StationDay &day) const;

    Task<StartResult> startBlock(StationDay day, StationDayBlock block, int startIndex, bool hasStation,
                                 std::optional<StationDay> previousDay = std::nullopt,
                                 std::optional<StationDayBlock> previousBlock = std::nullopt, bool reseat = false,
                                 std::optional<PlaybackIntent> startIntent = std::nullopt);
    Task<StationRuntimeOutcome> handleExhausted(QString stationId, bool hasStation,
                                                std::optional<StationDay> previousDay,
                                                std::optional<StationDayBlock> previousBlock,
                                                std::optional<PlaybackIntent> startIntent);
    Task<StationRuntimeOutcome> tick(std::optional<QString> currentBlockId, bool hasStation, bool isActive,
                                     StationPrefetchPort::TopUp topUp);
    Task<StationRuntimeOutcome> repairAfterNavigation(PlayerTransitionEvent event);
    Task<std::optional<StationStopReason>> freshenAfterRestore(QString stationId, Guard guard);
    PlaybackIntent resolveStartIntent(std::optional<PlaybackIntent> explicitIntent) const;
    bool slotPermitsStationTransition(const PlaybackSlotAdmission &admission) const;
    void logEmptyBlockOnce(const StationDayBlock &block);
    void armExhaustedBackoff();
    void assertPlayModeForStation();
    int equivalentPosition(const QStringList &trackIds) const;
    void warm(const StationDay &day, const StationDayBlock &block);

    StationQueueRuntimeDependencies m_deps;
    ScopedAppLogger m_logger;

    qint64 m_generation = 0;
    std::optional<StationDay> m_heldDay;
    std::optional<StationDayBlock> m_heldBlock;
    int m_startIndex = 0;
    std::optional<QString> m_contextId;
    std::optional<StationDay> m_stagedDay;
    std::optional<PendingApply> m_pendingApply;
    std::optional<StationPendingBlockStart> m_pendingStart;
    std::optional<QString> m_repairContextId;
    std::optional<QString> m_restoreStationId;
    bool m_followPlayerIntent = false;
    std::optional<UtcTime> m_exhaustedRetryAt;
    Duration m_exhaustedBackoff = kInitialBackoff;
    std::optional<QString> m_emptyBlockLogged;
    Scheduler::Timer m_refreshTimer;
    std::optional<UtcTime> m_lastReconcileAt;
    // Lets suspended steps see that the runtime is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    std::weak_ptr<int> m_life = m_alive;
};

// The track ids of a block's entries, pool ids in entry order.
QStringList stationBlockTrackIds(const StationDay &day, const StationDayBlock &block);

} // namespace qavi
