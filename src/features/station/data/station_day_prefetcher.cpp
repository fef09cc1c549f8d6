/*
 * Fills the cache with a station day's tracks ahead of playback. warmDay fires the token of the
 * run before it and queues a new run on the serial chain; run waits for the readiness source,
 * walks the list from stationWarmOrder one track at a time and tallies each result in a report.
 * Fetch failures end up in that report instead of being thrown. Cancelling is cooperative: the
 * token is checked between tracks and handed to each fetch. deviceStationWarmSources supplies the
 * callbacks for a real device.
 */
#include "features/station/data/station_day_prefetcher.h"

#include "core/network/transport_failure.h"
#include "features/player/data/downloads/track_downloader.h"

#include <QSet>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.prefetch");

// Rethrows the stored exception to learn its type. A download exception may wrap the transport
// error, so its cause is tested first; with no cause, or one that is not retryable, the outer
// exception itself decides.
bool isRetryableWarmFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TrackDownloadException &download) {
        if (download.cause() && isRetryableTransportError(download.cause()))
            return true;
    } catch (...) {
    }
    return isRetryableTransportError(error);
}
} // namespace

QString StationWarmReport::summary() const
{
    // Attempted is fetched plus failed. With 10 targets, 4 cached, 3 fetched and 2 failed it reads
    // 5 attempted; the tenth track was cancelled or not reached.
    QString text = u"warm " + stationId + u": " + QString::number(targets) + u" targets, " + QString::number(cached)
                   + u" cached, " + QString::number(fetched + failed) + u" attempted, " + QString::number(failed)
                   + u" failed";
    if (aborted)
        text += u", aborted";
    if (firstError)
        text += u" (first: " + describeException(firstError) + u")";
    if (!cancelled && retryableFailures > 0)
        text += u"; retry on reconnect";
    return text;
}

// With pool a, b, c, d, a block of indexes 2, 0 and a following block of 0, 1, the order is c, a,
// b, d.
QStringList stationWarmOrder(const StationDay &day, const StationDayBlock &block)
{
    QStringList order;
    QSet<QString> seen;
    const auto add = [&](const QString &id) {
        if (!seen.contains(id)) {
            seen.insert(id);
            order << id;
        }
    };
    const auto addBlock = [&](const StationDayBlock &b) {
        // Indexes outside the pool are skipped, not treated as an error.
        for (const int index : b.trackIndexes) {
            if (index >= 0 && index < day.tracks.size())
                add(day.tracks[index].id);
        }
    };
    addBlock(block);
    std::optional<StationDayBlock> next = block;
    // The step count bounds the walk, so a chain that leads back to an earlier block still ends.
    for (qsizetype step = 0; step < day.blocks.size(); ++step) {
        next = day.blockAfter(*next);
        if (!next)
            break;
        addBlock(*next);
    }
    for (const auto &track : day.tracks)
        add(track.id);
    return order;
}

Task<StationWarmReport> StationDayPrefetcher::warmDay(StationDay day, StationDayBlock block)
{
    // Fired before the new run is queued, so the run in flight ends early instead of holding up
    // the chain.
    if (m_token)
        m_token->cancel();
    EncryptedFetchCancellation token;
    m_token = token;
    auto queued = m_runs.run([this, day = std::move(day), block = std::move(block), token]() {
        return run(day, block, token);
    });
    co_return co_await std::move(queued);
}

void StationDayPrefetcher::cancel()
{
    if (m_token)
        m_token->cancel();
}

Task<> StationDayPrefetcher::cancelAndDrain()
{
    cancel();
    auto idle = m_runs.whenIdle();
    co_await std::move(idle);
}

Task<StationWarmReport> StationDayPrefetcher::run(StationDay day, StationDayBlock block,
                                                  EncryptedFetchCancellation token)
{
    StationWarmReport report;
    report.stationId = day.stationId;
    // The run works on local copies from here on, so it reads no member after a wait.
    const StationWarmSources sources = m_sources;
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr notReady;
    try {
        if (sources.waitReady) {
            auto ready = sources.waitReady();
            co_await std::move(ready);
        }
    } catch (...) {
        notReady = std::current_exception();
    }
    // The report then holds only the station id, with 0 targets and no firstError; the reason
    // appears only in the log.
    if (notReady) {
        logger.warn(kTag, u"skipped warming " + day.stationId + u": cache reconciliation unavailable",
                    describeException(notReady));
        co_return report;
    }
    const QStringList order = stationWarmOrder(day, block);
    report.targets = int(order.size());
    int consecutive = 0;
    for (const QString &trackId : order) {
        if (token.isRequested())
            break;
        if (sources.isCachedOrTransferring && sources.isCachedOrTransferring(trackId)) {
            ++report.cached;
            continue;
        }
        std::exception_ptr failure;
        bool cancelledFetch = false;
        try {
            auto fetch = sources.fetch(trackId, token);
            co_await std::move(fetch);
        } catch (const EncryptedFetchCanceled &) {
            cancelledFetch = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled fetch leaves both the counts and the failure streak as they are.
        if (cancelledFetch)
            continue;
        if (!failure) {
            ++report.fetched;
            consecutive = 0;
            continue;
        }
        ++report.failed;
        if (!report.firstError)
            report.firstError = failure;
        if (isRetryableWarmFailure(failure)) {
            ++report.retryableFailures;
            // A success or a failure that is not retryable resets the streak, a cached track does
            // not: retryable, cached, retryable, retryable aborts at the last one.
            if (++consecutive >= kAbortStreak) {
                report.aborted = true;
                break;
            }
        } else {
            consecutive = 0;
        }
    }
    // Read after the loop, so a token fired during the last track still marks the report. A
    // cancelled run logs no summary.
    report.cancelled = token.isRequested();
    if (!report.cancelled) {
        if (report.failed > 0)
            logger.warn(kTag, report.summary());
        else
            logger.info(kTag, report.summary());
    }
    co_return report;
}

} // namespace qavi

#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

#include <QFileInfo>

namespace qavi {

namespace {
// Drops the byte count but lets exceptions through, which run needs to tell a cancelled fetch from
// a failed one.
Task<> withoutBytes(Task<qint64> fetch)
{
    co_await std::move(fetch);
}
} // namespace

StationWarmSources deviceStationWarmSources(TrackCacheManager &cache, TrackTransferCoordinator &transfers,
                                            TrackDownloader &downloader, const CacheReconciliationReadiness &readiness,
                                            std::function<AudioQuality()> streamQuality)
{
    StationWarmSources sources;
    sources.waitReady = [&readiness] { return readiness.wait(); };
    sources.isCachedOrTransferring = [&cache, &transfers](const QString &trackId) {
        // An index entry whose file is gone counts as missing, so the track is fetched again
        // unless a transfer is active.
        return (cache.has(trackId) && QFileInfo::exists(cache.fileFor(trackId))) || transfers.isTransferActive(trackId);
    };
    sources.fetch = [&downloader, streamQuality = std::move(streamQuality)](QString trackId,
                                                                           EncryptedFetchCancellation token) {
        // Read per fetch, so a changed quality applies from the next track of a run; without a
        // callback it is mp3_320.
        const AudioQuality quality = streamQuality ? streamQuality() : AudioQuality::mp3_320;
        return withoutBytes(downloader.fetch(std::move(trackId), token, EncryptedFetchPurpose::prefetch, quality));
    };
    return sources;
}

} // namespace qavi
