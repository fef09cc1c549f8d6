#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/downloads/encrypted_fetch_cancellation.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"
#include "features/player/data/downloads/prefetch_runway_slot.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/data/schedule_audio_ports.h"
#include "features/schedule/domain/own_schedule_ports.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class ScheduleAudioHostLane;

// The schedule audio's installation check refused a finished container: keeping it would push
// the retained and protected audio past what the cache can hold.
class ScheduleAudioPromotionRefused : public TrackDownloadException {
public:
    ScheduleAudioPromotionRefused(const QString &trackId, qint64 bytes)
        : TrackDownloadException(u"schedule audio refused to promote " + trackId + u" (" + QString::number(bytes) +
                                 u" B)")
    {
    }
};

// Keeps the audio of the channels that the device's own schedule names in the encrypted cache, so
// that a scheduled channel starts and keeps playing through a network outage. One track at a time,
// behind every more urgent transfer, inside the schedule's share of the cache, with its tracks
// recorded as the retention set of its own owner so that eviction passes them over while other
// entries remain.
//
// Made through create(); its running job keeps it alive; dispose() cancels the job and completes
// once it ended and the runway slot forgot this holder.
class ScheduleAudioPredownloader final : public ScheduleAudioPredownloadPort,
                                         public std::enable_shared_from_this<ScheduleAudioPredownloader> {
public:
    struct Ports {
        std::shared_ptr<ScheduleAudioCachePort> cache;
        std::shared_ptr<RunwayFetchPort> fetcher;
        std::shared_ptr<ScheduleAudioTransfersPort> transfers;
    };

    // `owner` is the retention owner id (the device runtime's storage namespace, "single" in the
    // single-device mode). `slot` and `lane` are the process's and outlive the pre-downloader.
    // `awaitReadiness` completes once the cache was reconciled with the downloads, or fails.
    static std::shared_ptr<ScheduleAudioPredownloader>
    create(QString owner, Ports ports, PrefetchRunwaySlot &slot, ScheduleAudioHostLane &lane,
           std::function<Task<>()> awaitReadiness, std::function<AudioQuality()> readQuality, ScopedAppLogger logger,
           const Clock &clock, Scheduler &scheduler, RunwayRandom random);
    ~ScheduleAudioPredownloader() override;

    // Plans for this demand on the pre-downloader's chain; completes when that has run.
    Task<> sync(const ScheduleAudioDemand &demand) override;
    // Gives up every track, on the chain.
    Task<> release() override;
    // Idempotent.
    Task<> dispose();

    const QString &owner() const { return m_owner; }
    const ScheduleAudioPlan &plan() const { return m_plan; }
    bool isPassActive() const { return m_passActive; }
    bool hasRunningJob() const { return m_job != nullptr; }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    int fetchedCount() const { return m_fetched; }
    const QSet<QString> &failedTracks() const { return m_failed; }
    std::optional<qint64> observedSize(const QString &trackId) const;

private:
    struct Job {
        QString trackId;
        AudioQuality quality = AudioQuality::mp3_128;
        EncryptedFetchCancellation cancellation;
        std::optional<qint64> refusedBytes;
        Future<void> done;
    };

    ScheduleAudioPredownloader(QString owner, Ports ports, PrefetchRunwaySlot &slot, ScheduleAudioHostLane &lane,
                               std::function<Task<>()> awaitReadiness, std::function<AudioQuality()> readQuality,
                               ScopedAppLogger logger, const Clock &clock, Scheduler &scheduler, RunwayRandom random);
    void attach();

    Task<> runSync(ScheduleAudioDemand demand);
    Task<> runRelease();
    Task<bool> awaitReadinessOrSkip();
    std::optional<qint64> sizeOf(const QString &trackId) const;
    qint64 ownerBudget(qint64 capacity) const;
    bool fits(qint64 size, qint64 capacity, qint64 protectedBytes) const;
    bool startPass(qint64 budget);
    void endPass(const std::optional<QString> &reason);

    void requestEvaluation();
    void evaluate();
    bool mustYield(const QString &trackId) const;
    std::optional<Duration> waitBeforeStart(MonotonicTime now) const;
    const ScheduleAudioTarget *nextTarget() const;
    void scheduleWake(Duration delay);
    void start(const ScheduleAudioTarget &target, MonotonicTime now);
    Task<> run(std::shared_ptr<ScheduleAudioPredownloader> self, std::shared_ptr<Job> job, Promise<void> done);
    static Task<> admitPromotionFor(std::weak_ptr<ScheduleAudioPredownloader> weak, std::shared_ptr<Job> job,
                                    qint64 bytes, CacheInstallationView &view);
    Task<> admitPromotion(std::shared_ptr<Job> job, qint64 bytes, CacheInstallationView &view);
    void recordFailure(const Job &job, const std::exception_ptr &error);
    Task<> runDisposal();

    QString m_owner;
    Ports m_ports;
    PrefetchRunwaySlot &m_slot;
    ScheduleAudioHostLane &m_lane;
    std::function<Task<>()> m_awaitReadiness;
    std::function<AudioQuality()> m_readQuality;
    ScopedAppLogger m_logger;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    RunwayRandom m_random;

    ScheduleAudioPlan m_plan = ScheduleAudioPlan::empty();
    bool m_passActive = false;
    MonotonicTime m_passStartNotBefore{};
    QSet<QString> m_failed;
    QHash<QString, qint64> m_observedSizes;
    int m_consecutiveFailures = 0;
    int m_fetched = 0;
    std::shared_ptr<Job> m_job;
    Scheduler::Timer m_wakeTimer;
    Scheduler::Timer m_evaluationTask;
    bool m_disposed = false;
    bool m_evaluationPending = false;
    SerialChain m_chain;
    std::vector<std::function<void()>> m_unsubscribers;
    std::optional<SharedTask<>> m_disposal;
};

} // namespace qavi
