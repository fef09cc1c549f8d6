#include "features/player/data/loudness/queue_loudness_fetcher.h"

#include "core/async/with_timeout.h"
#include "gen/qavi/music/v1/catalog_service_client.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include <QStringBuilder>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.loudness");
} // namespace

QueueLoudnessFetcher::QueueLoudnessFetcher(TrackGainStore &store, Fetch fetch, Scheduler &scheduler,
                                           ScopedAppLogger logger)
    : m_store(store), m_fetch(std::move(fetch)), m_scheduler(scheduler), m_logger(std::move(logger))
{
}

QStringList QueueLoudnessFetcher::idsFor(const EffectiveQueueProjection &projection)
{
    QStringList ids;
    if (projection.currentTrackId)
        ids << *projection.currentTrackId;
    for (qsizetype i = 0; i < projection.successors.size() && i < kTracksAhead; ++i) {
        if (!ids.contains(projection.successors[i].id))
            ids << projection.successors[i].id;
    }
    return ids;
}

Task<> QueueLoudnessFetcher::onProjection(const EffectiveQueueProjection &projection)
{
    if (m_lastGeneration && projection.generation <= *m_lastGeneration)
        co_return;
    m_lastGeneration = projection.generation;
    const QStringList ids = idsFor(projection);
    if (ids.isEmpty())
        co_return;
    const qint64 generation = projection.generation;
    // Copies: a run in flight finishes even when the fetcher is gone.
    TrackGainStore &store = m_store;
    const Fetch fetch = m_fetch;
    const ScopedAppLogger logger = m_logger;
    QList<QPair<QString, TrackGainEntry>> measured;
    try {
        auto call = fetch(ids);
        auto bounded = withTimeout(std::move(call), kFetchLimit, m_scheduler);
        measured = co_await std::move(bounded);
    } catch (...) {
        logger.warn(kTag, u"queue loudness fetch failed for generation " % QString::number(generation),
                    describeException(std::current_exception()));
        co_return;
    }
    // A failing write ends the run; the registry logs it.
    for (const auto &[trackId, entry] : measured) {
        auto recording = store.record(trackId, entry);
        co_await std::move(recording);
    }
}

QueueLoudnessFetcher::Fetch catalogLoudnessFetch(ApiTransport &catalogTransport)
{
    return [&catalogTransport](QStringList trackIds) -> Task<QList<QPair<QString, TrackGainEntry>>> {
        music::v1::GetTrackLoudnessRequest request;
        for (const auto &id : trackIds)
            request.add_track_ids(id.toStdString());
        const music::v1::CatalogServiceClient client(catalogTransport);
        auto call = client.getTrackLoudness(request);
        const music::v1::GetTrackLoudnessResponse response = co_await std::move(call);
        QList<QPair<QString, TrackGainEntry>> measured;
        for (const auto &[trackId, loudness] : response.loudness()) {
            TrackGainEntry entry;
            entry.gainDb = loudness.gain_db();
            entry.analyzerVersion = loudness.analyzer_version();
            if (loudness.has_measured_at())
                entry.measuredAt = music::v1::fromTimestamp(loudness.measured_at());
            measured.push_back({QString::fromStdString(trackId), entry});
        }
        co_return measured;
    };
}

QueueLoudnessFetcherBinding::QueueLoudnessFetcherBinding(QueueProjectionConsumerRegistry &registry,
                                                         TrackGainStore &store, QueueLoudnessFetcher::Fetch fetch,
                                                         Scheduler &scheduler, ScopedAppLogger logger)
    : m_fetcher(store, std::move(fetch), scheduler, std::move(logger)),
      m_subscription(registry.subscribeAsync(
          [this](const EffectiveQueueProjection &projection) { return m_fetcher.onProjection(projection); }))
{
}

} // namespace qavi
