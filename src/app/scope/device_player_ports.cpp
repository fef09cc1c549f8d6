/*
 * Connects the player's ports to the parts of a device that answer them: reporting, the track
 * cache, the key vault, route recovery and the download records. A finished play is handed to a
 * spawned task, so the caller returns before the play is stored. The other waiting calls are
 * coroutines that copy what they need out of members or slots before their first wait. Those slots
 * are read anew at each call, so a part that appears or goes later is noticed without rebuilding
 * the port.
 */
#include "app/scope/device_player_ports.h"

#include "features/station/data/station_attributed_play_reporter.h"

#include "app/scope/device_reporting_runner.h"
#include "core/async/spawn.h"
#include "features/downloads/data/download_repository.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/remote/stream_authorization_repository_impl.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"

namespace qavi {

namespace {

const QString kPlayerTag = QStringLiteral("player");
const QString kNowPlayingTag = QStringLiteral("player.nowPlaying");
// A key of another length, say 16 bytes, counts as missing in the lookup below.
constexpr qsizetype kContentKeyBytes = 32;

// Takes its arguments by value: the coroutine frame then keeps the service alive until the play is
// stored, even if the runner drops its instance meanwhile.
Task<> storePlay(std::shared_ptr<ReportingService> service, PlayReport report, ScopedAppLogger logger)
{
    try {
        co_await service->enqueuePlay(std::move(report));
    } catch (...) {
        // The failure ends here because the task is spawned and no caller waits for its result.
        logger.warn(kPlayerTag, QStringLiteral("play was not reported"), describeException(std::current_exception()));
    }
}

Task<> storeAttributedPlay(std::shared_ptr<ReportingService> service, const StationPlayAttributionLog *stations,
                           PlayReport report, ScopedAppLogger logger)
{
    // Reads the log before its first wait.
    StationAttributedPlayReporter reporter(*service, *stations);
    try {
        co_await reporter.enqueuePlay(std::move(report));
    } catch (...) {
        logger.warn(kPlayerTag, QStringLiteral("play was not reported"), describeException(std::current_exception()));
    }
}

// The content key of `trackId` in an offline lease; empty when the lease holds no encrypted entry
// for it.
QByteArray leasedKeyFor(const QList<StreamAuthorization> &leased, const QString &trackId)
{
    // An unencrypted entry for the track is passed over and the search goes on; the first
    // encrypted one wins.
    for (const auto &authorization : leased) {
        if (authorization.trackId == trackId && authorization.isEncrypted())
            return authorization.contentKey;
    }
    return {};
}

} // namespace

void ReportingPlaySink::enqueuePlay(const QString &channelId, UtcTime startedAt, qint64 listenedMs,
                                    const QString &sessionId, const QString &trackId, bool offline)
{
    // Asked for at each play and not kept, since the running service may change between two plays.
    auto *reporting = m_reporting.current();
    std::shared_ptr<ReportingService> service = reporting ? reporting->service() : nullptr;
    if (!service) {
        m_logger.warn(kPlayerTag, QStringLiteral("play was not reported: reporting is not running"));
        return;
    }
    PlayReport report;
    report.channelId = channelId;
    report.playedAt = startedAt;
    report.playedMs = listenedMs;
    report.sessionId = sessionId;
    report.trackId = trackId;
    report.wasOffline = offline;
    // The choice is made per play: after attributeStations(nullptr) the next play takes the plain
    // path.
    if (m_stations)
        spawn(storeAttributedPlay(std::move(service), m_stations, std::move(report), m_logger), kPlayerTag);
    else
        spawn(storePlay(std::move(service), std::move(report), m_logger), kPlayerTag);
}

Task<bool> CacheOfflineAvailability::offlineAvailable(QString trackId, bool allowLeaseRecovery)
{
    // From here on the coroutine works with local copies, so no member is read after a wait. The
    // cache slot may be emptied by its owner while this check is suspended.
    std::shared_ptr<TrackCacheManager> cache = m_cache;
    if (!cache || cache->isDisposed() || !cache->has(trackId))
        co_return false;
    std::shared_ptr<ContentKeyVault> vault = m_vault;
    const ScopedAppLogger logger = m_logger;
    const LeaseSource lease = m_lease;
    try {
        ContentKeyLookup lookup;
        // Without a vault the cache looks the key up itself; a key missing there cannot be
        // recovered, because recovery needs a vault to store it in.
        if (vault)
            lookup = co_await vault->lookup(trackId);
        else
            lookup = co_await cache->lookupContentKey(trackId);
        // A vault that cannot be read answers from what it holds in memory: the container alone
        // decides then.
        if (lookup.degraded)
            co_return cache->has(trackId);
        if (lookup.key && lookup.key->size() == kContentKeyBytes)
            co_return true;
        // Recovery needs the caller's consent, a vault and a lease source; with one of them
        // missing, the missing key means "not offline".
        if (!allowLeaseRecovery || !vault || !lease)
            co_return false;
        QStringList wanted;
        wanted << trackId;
        const QList<StreamAuthorization> leased = co_await lease(std::move(wanted));
        const QByteArray key = leasedKeyFor(leased, trackId);
        if (key.isEmpty())
            co_return false;
        // Stored before the answer is given; if storing throws, the answer is false although the
        // lease held a key.
        co_await vault->put(trackId, key);
        // The container is checked again because it may have left the cache during the waits
        // above.
        co_return cache->has(trackId);
    } catch (...) {
        logger.warn(kNowPlayingTag, u"offline availability check failed for " + trackId,
                    describeException(std::current_exception()));
    }
    co_return false;
}

void RouteRecoveryControllerPort::markLost()
{
    m_controller.markLost();
}

void RouteRecoveryControllerPort::markRestored()
{
    m_controller.markRestored();
}

void RouteRecoveryControllerPort::setResumeWanted(bool wanted)
{
    m_controller.setResumeWanted(wanted);
}

void RouteRecoveryControllerPort::requestRecovery()
{
    m_controller.requestRecovery();
}

// Both arguments are kept by address, so they must be variables that outlive the returned
// function. A recorder made while both slots are empty starts to record once either one is filled.
std::function<Task<>(QString, Duration)> decodedDurationRecorder(const std::shared_ptr<DownloadRepository> &downloads,
                                                                 DownloadsController *const &list)
{
    const std::shared_ptr<DownloadRepository> *slot = &downloads;
    DownloadsController *const *listSlot = &list;
    return [slot, listSlot](QString trackId, Duration duration) -> Task<> {
        if (DownloadsController *shown = *listSlot) {
            co_await shown->recordDecodedDuration(std::move(trackId), duration);
            co_return;
        }
        // Copied before the first wait: the slot's owner may go meanwhile.
        std::shared_ptr<DownloadRepository> repository = *slot;
        if (repository)
            co_await repository->recordDecodedDuration(std::move(trackId), duration);
    };
}

} // namespace qavi
