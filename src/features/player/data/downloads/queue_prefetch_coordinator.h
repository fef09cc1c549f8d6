#pragma once

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/domain/effective_queue_projection.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

// Keeps the next tracks of the device's queue in the encrypted cache before the player needs
// them: the distinct tracks among the next two successors, fetched with the least urgent purpose
// while playback is wanted and the cache is reconciled with the downloads. At most two fetches run
// at once; a failed target waits for restored connectivity and is tried again once after 3 s.
//
// Made through create(): its queued reconciliations and running fetches keep it alive until they
// end; dispose() cancels them and completes once all of them ended.
class QueuePrefetchCoordinator : public std::enable_shared_from_this<QueuePrefetchCoordinator> {
public:
    static constexpr int kMaxJobs = 2;
    static constexpr Duration kResumeDelay = std::chrono::seconds(3);

    struct Ports {
        // Shared with the other prefetcher and the device scope.
        std::shared_ptr<RunwayCachePort> cache;
        std::shared_ptr<RunwayFetchPort> fetcher;
        std::shared_ptr<RunwayTransfersPort> transfers;
    };

    // `readiness` completes once the cache was reconciled with the download registry, or fails
    // with the reason it could not be. `readIntent` may throw; that counts as not playing.
    static std::shared_ptr<QueuePrefetchCoordinator> create(Ports ports, std::function<bool()> readIntent,
                                                            ScopedAppLogger logger, Future<void> readiness,
                                                            std::function<AudioQuality()> readQuality,
                                                            Scheduler &scheduler);
    ~QueuePrefetchCoordinator();

    void onProjection(const EffectiveQueueProjection &projection);
    // The playback intent went from paused to playing.
    void onPlaybackIntended();
    void onConnectivityRestored();
    // Idempotent; completes when every fetch and reconciliation has ended.
    Task<> dispose();

    bool isDisposed() const { return m_disposed; }
    const QStringList &targets() const { return m_targets; }
    int retryEpoch() const { return m_retryEpoch; }
    int runningJobCount() const { return static_cast<int>(m_running.size()); }

private:
    struct Job {
        QString trackId;
        qint64 generation = 0;
        AudioQuality quality = AudioQuality::mp3_128;
        int retryEpoch = 0;
        EncryptedFetchCancellation token;
        Future<void> done;
        bool isCancelled() const { return token.isRequested(); }
    };

    QueuePrefetchCoordinator(Ports ports, std::function<bool()> readIntent, ScopedAppLogger logger,
                             Future<void> readiness, std::function<AudioQuality()> readQuality, Scheduler &scheduler);

    void enqueueReconciliation(qint64 generation, QStringList targets);
    Task<> runQueued(std::shared_ptr<QueuePrefetchCoordinator> self, Future<void> previous, Promise<void> mine,
                     qint64 generation, QStringList targets);
    Task<> reconcile(qint64 generation, QStringList targets);
    Task<> drainStaleJobs();
    bool intendsPlayback();
    void admit(const QString &trackId, qint64 generation);
    Task<> run(std::shared_ptr<QueuePrefetchCoordinator> self, std::shared_ptr<Job> job, Promise<void> done);
    void recordFailure(const Job &job);
    void scheduleResume();
    void resume();
    Task<> quiesced();
    Task<> runDisposal();
    bool isCurrent(qint64 generation) const { return !m_disposed && m_generation == generation; }

    Ports m_ports;
    std::function<bool()> m_readIntent;
    ScopedAppLogger m_logger;
    Future<void> m_readiness;
    std::function<AudioQuality()> m_readQuality;
    Scheduler &m_scheduler;

    std::map<QString, std::shared_ptr<Job>> m_jobs;
    std::vector<std::shared_ptr<Job>> m_running;
    QSet<QString> m_attempted;
    QSet<QString> m_failedTargets;
    QHash<QString, int> m_retriedAt;
    QStringList m_targets;
    int m_retryEpoch = 0;
    std::optional<qint64> m_generation;
    Scheduler::Timer m_resumeTimer;
    bool m_disposed = false;
    Future<void> m_chain = completedFuture();
    std::optional<SharedTask<>> m_disposal;
};

} // namespace qavi
