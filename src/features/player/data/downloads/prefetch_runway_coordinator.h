#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"
#include "features/player/data/downloads/prefetch_runway_progress_log.h"
#include "features/player/data/downloads/prefetch_runway_slot.h"
#include "features/player/domain/effective_queue_projection.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// Keeps about half an hour of the device's upcoming queue in the encrypted cache while audio
// plays, so that a network outage does not stop the music: one track at a time, only once the two
// urgent next tracks are cached and nothing else transfers, within a byte budget that it checks
// again inside the cache's lock before a finished container is installed. Shares the process-wide
// slot with the other background pre-downloaders.
//
// Back-off, jitter and start spacing run on the monotonic clock, so a wall-clock change neither
// stalls nor hurries the runway.
//
// Made through create(); its running evaluation and fetch keep it alive until they end; dispose()
// cancels the fetch and completes once both ended and the slot forgot this holder.
class PrefetchRunwayCoordinator : public std::enable_shared_from_this<PrefetchRunwayCoordinator> {
public:
    static constexpr Duration kTransferPollDelay = std::chrono::seconds(5);
    static constexpr Duration kStarvationLogAfter = std::chrono::minutes(5);
    static constexpr Duration kIdleForNewJitter = std::chrono::minutes(5);
    static constexpr Duration kStartSpacing = std::chrono::seconds(20);

    struct Ports {
        // Shared with the other prefetcher and the device scope.
        std::shared_ptr<RunwayCachePort> cache;
        std::shared_ptr<RunwayFetchPort> fetcher;
        std::shared_ptr<RunwayTransfersPort> transfers;
    };

    // `slot` is the process scope's and outlives the coordinator. `readiness` completes once the
    // cache was reconciled with the download registry, or fails. `readIntent` may throw.
    static std::shared_ptr<PrefetchRunwayCoordinator> create(Ports ports, std::function<bool()> readIntent,
                                                             ScopedAppLogger logger, Future<void> readiness,
                                                             PrefetchRunwaySlot &slot,
                                                             std::function<AudioQuality()> readQuality,
                                                             Scheduler &scheduler, const Clock &clock,
                                                             RunwayRandom random);
    ~PrefetchRunwayCoordinator();

    void onProjection(const EffectiveQueueProjection &projection);
    void onEngineSnapshot(const QString &trackId, bool audible);
    void onPlaybackIntended();
    void onCacheChanged();
    void onConnectivityRestored();
    // Idempotent.
    Task<> dispose();

    bool isDisposed() const { return m_disposed; }
    int consecutiveFailures() const { return m_failures; }
    bool hasRunningJob() const { return m_job != nullptr; }

private:
    enum class Reconciliation { pending, ready, unavailable };

    struct RunwayJob {
        QString trackId;
        AudioQuality quality = AudioQuality::mp3_128;
        EncryptedFetchCancellation token;
        Future<void> done;
    };

    // How long to wait before evaluating again, and whether the runway still wants the slot.
    struct Wait {
        std::optional<Duration> delay;
        bool demand = false;
    };

    PrefetchRunwayCoordinator(Ports ports, std::function<bool()> readIntent, ScopedAppLogger logger,
                              PrefetchRunwaySlot &slot, std::function<AudioQuality()> readQuality,
                              Scheduler &scheduler, const Clock &clock, RunwayRandom random);
    void attach(Future<void> readiness);
    static Task<> awaitReadiness(std::weak_ptr<PrefetchRunwayCoordinator> weak, Future<void> readiness);

    void requestEvaluation();
    Task<> evaluateWhileDirty(std::shared_ptr<PrefetchRunwayCoordinator> self, Promise<void> done);
    Task<> evaluate();
    std::optional<Wait> admissionWait(const RunwayWindow &window, MonotonicTime now);
    void waitForTransfers(MonotonicTime now);
    void trackActivity(bool playing, MonotonicTime now);
    const PlayerTrack *nextTarget(const RunwayWindow &window) const;
    bool allUrgentCached(const RunwayWindow &window) const;
    RunwayBudget fillBudget(const RunwayWindow &window, AudioQuality quality, const CacheInstallationView &view) const;
    qint64 cachedRunwayBytes(const RunwayWindow &window, const CacheInstallationView &view) const;
    bool readIntentSafely();

    void start(const PlayerTrack &target, AudioQuality quality, MonotonicTime now);
    Task<> run(std::shared_ptr<PrefetchRunwayCoordinator> self, std::shared_ptr<RunwayJob> job, Promise<void> done);
    void recordFailure(const QString &trackId, const std::exception_ptr &error);
    static Task<> admitPromotionFor(std::weak_ptr<PrefetchRunwayCoordinator> weak, std::shared_ptr<RunwayJob> job,
                                    qint64 bytes, CacheInstallationView &view);
    Task<> admitPromotion(std::shared_ptr<RunwayJob> job, qint64 bytes, CacheInstallationView &view);

    bool withdrawStaleJob(const RunwayWindow &window);
    Task<> touchCachedWindow(RunwayWindow window, CacheInstallationView &view);
    Task<> refreshRecency(CacheInstallationView &view);

    void publishCommitment(const RunwayWindow &window, AudioQuality quality, qint64 reservedBytes);
    void republishCommitment();
    void publishDemand(bool demand);
    void scheduleWake(std::optional<Duration> delay);
    Task<> runDisposal();

    Ports m_ports;
    std::function<bool()> m_readIntent;
    PrefetchRunwayProgressLog m_log;
    PrefetchRunwaySlot &m_slot;
    std::function<AudioQuality()> m_readQuality;
    Scheduler &m_scheduler;
    const Clock &m_clock;
    RunwayRandom m_random;
    std::function<void()> m_removeReleaseListener;

    std::optional<EffectiveQueueProjection> m_projection;
    std::optional<qint64> m_projectionGeneration;
    std::optional<QString> m_audibleTrackId;
    bool m_advanced = false;
    bool m_touchPending = false;
    Reconciliation m_reconciliation = Reconciliation::pending;
    QSet<QString> m_failedTracks;
    QHash<QString, qint64> m_knownSizes;
    std::shared_ptr<RunwayJob> m_job;
    Scheduler::Timer m_wakeTimer;
    int m_failures = 0;
    std::optional<MonotonicTime> m_backoffUntil;
    std::optional<MonotonicTime> m_lastStart;
    std::optional<MonotonicTime> m_jitterUntil;
    std::optional<MonotonicTime> m_idleSince;
    std::optional<MonotonicTime> m_starvedSince;
    bool m_jitterPending = true;
    bool m_disposed = false;
    bool m_dirty = false;
    std::optional<Future<void>> m_evaluation;
    std::optional<SharedTask<>> m_disposal;
};

} // namespace qavi
