#pragma once

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/queue_projection_registry.h"
#include "features/player/domain/track_gain.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class ApiTransport;

// Asks the service for the loudness of the current and the next two tracks whenever the queue
// projection moves to a new generation, and records what comes back in the gain store. A failed
// fetch is logged and waits for the next projection; nothing is retried.
class QueueLoudnessFetcher {
public:
    static constexpr Duration kFetchLimit = std::chrono::seconds(30);
    static constexpr qsizetype kTracksAhead = 2;

    // The measurements of the asked tracks, in the answer's order.
    using Fetch = std::function<Task<QList<QPair<QString, TrackGainEntry>>>(QStringList trackIds)>;

    // Borrows the store and the scheduler, which outlive the fetcher. A run still waiting for its
    // answer when the fetcher goes ends without a word: the store and the logger may be gone too.
    QueueLoudnessFetcher(TrackGainStore &store, Fetch fetch, Scheduler &scheduler, ScopedAppLogger logger);
    ~QueueLoudnessFetcher();
    QueueLoudnessFetcher(const QueueLoudnessFetcher &) = delete;
    QueueLoudnessFetcher &operator=(const QueueLoudnessFetcher &) = delete;

    // The registry's consumer: one request for at most three tracks, only for a new generation.
    Task<> onProjection(const EffectiveQueueProjection &projection);

    // The ids asked for a projection: the current track, then its first two successors, each once.
    static QStringList idsFor(const EffectiveQueueProjection &projection);

private:
    TrackGainStore &m_store;
    Fetch m_fetch;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;
    std::optional<qint64> m_lastGeneration;
    // Runs check it after every wait.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// GetTrackLoudness over the catalogue service's transport (borrowed; it outlives the action).
QueueLoudnessFetcher::Fetch catalogLoudnessFetch(ApiTransport &catalogTransport);

// The fetcher subscribed to a registry for as long as the binding lives.
class QueueLoudnessFetcherBinding {
public:
    QueueLoudnessFetcherBinding(QueueProjectionConsumerRegistry &registry, TrackGainStore &store,
                                QueueLoudnessFetcher::Fetch fetch, Scheduler &scheduler, ScopedAppLogger logger);

private:
    QueueLoudnessFetcher m_fetcher;
    QueueProjectionSubscription m_subscription;
};

} // namespace qavi
