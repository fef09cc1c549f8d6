#include "app/scope/device_player_ports.h"

#include "features/station/data/station_attributed_play_reporter.h"

#include "app/scope/device_reporting_runner.h"
#include "core/async/spawn.h"
#include "features/downloads/data/download_repository.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/remote/stream_authorization_repository_impl.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"

namespace qavi {

namespace {

const QString kPlayerTag = QStringLiteral("player");

Task<> storePlay(std::shared_ptr<ReportingService> service, PlayReport report, ScopedAppLogger logger)
{
    try {
        co_await service->enqueuePlay(std::move(report));
    } catch (...) {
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

// The content key of `trackId` in an offline lease; empty when the lease has none.
QByteArray leasedKeyFor(const QList<StreamAuthorization> &leased, const QString &trackId)
{
    for (const auto &authorization : leased) {
        if (authorization.trackId == trackId && authorization.contentKey.size() == 32)
            return authorization.contentKey;
    }
    return {};
}

} // namespace

void ReportingPlaySink::enqueuePlay(const QString &channelId, UtcTime startedAt, qint64 listenedMs,
                                    const QString &sessionId, const QString &trackId, bool offline)
{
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
    if (m_stations)
        spawn(storeAttributedPlay(std::move(service), m_stations, std::move(report), m_logger), kPlayerTag);
    else
        spawn(storePlay(std::move(service), std::move(report), m_logger), kPlayerTag);
}

Task<bool> CacheOfflineAvailability::offlineAvailable(QString trackId, bool allowLeaseRecovery)
{
    std::shared_ptr<TrackCacheManager> cache = m_cache;
    if (!cache || cache->isDisposed() || !cache->has(trackId))
        co_return false;
    bool available = false;
    try {
        const ContentKeyLookup lookup = co_await cache->lookupContentKey(trackId);
        available = lookup.key.has_value();
    } catch (...) {
        // A failed check answers "not offline".
    }
    if (available || !allowLeaseRecovery || !m_vault)
        co_return available;
    std::shared_ptr<ContentKeyVault> vault = m_vault;
    QByteArray key;
    try {
        QStringList wanted;
        wanted << trackId;
        const QList<StreamAuthorization> leased = co_await m_authorizations.lease(std::move(wanted));
        key = leasedKeyFor(leased, trackId);
        if (!key.isEmpty())
            co_await vault->put(trackId, key);
    } catch (...) {
        co_return false;
    }
    co_return !key.isEmpty() && cache->has(trackId);
}

void RouteRecoveryControllerPort::markLost(bool resumeWanted)
{
    m_controller.markLost(resumeWanted);
}

void RouteRecoveryControllerPort::requestRecovery()
{
    m_controller.requestRecovery();
}

std::function<Task<>(QString, Duration)> decodedDurationRecorder(const std::shared_ptr<DownloadRepository> &downloads)
{
    const std::shared_ptr<DownloadRepository> *slot = &downloads;
    return [slot](QString trackId, Duration duration) -> Task<> {
        // Copied before the first wait: the slot's owner may go meanwhile.
        std::shared_ptr<DownloadRepository> repository = *slot;
        if (repository)
            co_await repository->recordDecodedDuration(std::move(trackId), duration);
    };
}

} // namespace qavi
