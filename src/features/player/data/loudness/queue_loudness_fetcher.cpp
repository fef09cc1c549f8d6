/*
 * Fetches loudness measurements for the tracks about to play and writes them to the gain store.
 * The binding subscribes the fetcher to the queue projections; each projection of a newer
 * generation becomes one list of ids, one time-limited call and then one store write per
 * measurement, in sequence. The call itself is a function passed in, and catalogLoudnessFetch
 * builds the one that talks to the catalogue service. As a run can outlast its fetcher, it checks
 * a shared flag after its waits before touching members again.
 */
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

QueueLoudnessFetcher::~QueueLoudnessFetcher()
{
    *m_alive = false;
}

QStringList QueueLoudnessFetcher::idsFor(const EffectiveQueueProjection &projection)
{
    QStringList ids;
    if (projection.currentTrackId)
        ids << *projection.currentTrackId;
    // The limit counts positions, not distinct ids. With A playing and B, A, C to follow, the loop
    // looks at B and A, skips the second A and returns A, B; C is not asked for.
    for (qsizetype i = 0; i < projection.successors.size() && i < kTracksAhead; ++i) {
        if (!ids.contains(projection.successors[i].id))
            ids << projection.successors[i].id;
    }
    return ids;
}

Task<> QueueLoudnessFetcher::onProjection(const EffectiveQueueProjection &projection)
{
    // After generation 7, another 7 or a late 5 is ignored and 8 goes through.
    if (m_lastGeneration && projection.generation <= *m_lastGeneration)
        co_return;
    // Noted before the call and even if there are no ids, so a repeat of this generation starts no
    // second request, whether the first is running, failed or had nothing to ask.
    m_lastGeneration = projection.generation;
    const QStringList ids = idsFor(projection);
    if (ids.isEmpty())
        co_return;
    // Copied out because the projection is only a reference and may be gone once the run has
    // waited.
    const qint64 generation = projection.generation;
    // The fetch is a copy, so that the call in flight keeps it; everything else is the fetcher's,
    // touched only while it lives.
    const std::shared_ptr<bool> alive = m_alive;
    const Fetch fetch = m_fetch;
    QList<QPair<QString, TrackGainEntry>> measured;
    std::exception_ptr failure;
    try {
        auto call = fetch(ids);
        auto bounded = withTimeout(std::move(call), kFetchLimit, m_scheduler);
        measured = co_await std::move(bounded);
    } catch (...) {
        // Kept for later instead of logged here: the logger is a member, so the flag must be
        // checked first.
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (failure) {
        m_logger.warn(kTag, u"queue loudness fetch failed for generation " % QString::number(generation),
                      describeException(failure));
        co_return;
    }
    // A failing write ends the run; the registry logs it.
    for (const auto &[trackId, entry] : measured) {
        // Each write is awaited before the next starts, and the fetcher may go during any of them,
        // which skips the remaining entries.
        auto recording = m_store.record(trackId, entry);
        co_await std::move(recording);
        if (!*alive)
            co_return;
    }
}

QueueLoudnessFetcher::Fetch catalogLoudnessFetch(ApiTransport &catalogTransport)
{
    // A coroutine lambda reads its captures from the closure object, so whoever calls this has to
    // keep the function alive until the task ends, as onProjection does with its copy.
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
            // Without a timestamp in the answer, the entry keeps its default measuredAt.
            if (loudness.has_measured_at())
                entry.measuredAt = music::v1::fromTimestamp(loudness.measured_at());
            measured.push_back({QString::fromStdString(trackId), entry});
        }
        co_return measured;
    };
}

// The member order matters: the subscription's callback uses the fetcher, so the fetcher is built
// before it and destroyed after it.
QueueLoudnessFetcherBinding::QueueLoudnessFetcherBinding(QueueProjectionConsumerRegistry &registry,
                                                         TrackGainStore &store, QueueLoudnessFetcher::Fetch fetch,
                                                         Scheduler &scheduler, ScopedAppLogger logger)
    : m_fetcher(store, std::move(fetch), scheduler, std::move(logger)),
      m_subscription(registry.subscribeAsync(
          [this](const EffectiveQueueProjection &projection) { return m_fetcher.onProjection(projection); }))
{
}

} // namespace qavi
