#pragma once

#include "core/logging/app_logger.h"
#include "features/player/data/session/now_playing_ports.h"

#include <functional>
#include <memory>

namespace qavi {

class StationPlayAttributionLog;

class ContentKeyVault;
class DeviceReportingRunner;
class DownloadRepository;
class OutputRouteRecoveryController;
class StreamAuthorizationRepositoryImpl;
class TrackCacheManager;

// Finished plays into the device's reporting service (the instance running at that moment); a
// play that cannot be stored is logged and dropped, the player never waits for it.
class ReportingPlaySink final : public PlayReportSink {
public:
    ReportingPlaySink(DeviceReportingRunner &reporting, ScopedAppLogger logger)
        : m_reporting(reporting), m_logger(std::move(logger))
    {
    }
    void enqueuePlay(const QString &channelId, UtcTime startedAt, qint64 listenedMs, const QString &sessionId,
                     const QString &trackId, bool offline) override;
    // Plays of a station's tracks name the station, its block and the track's source channel, as
    // the log recorded them; null stops it. The log is read when a play is reported; its owner
    // clears it here before it goes.
    void attributeStations(const StationPlayAttributionLog *log) { m_stations = log; }

private:
    DeviceReportingRunner &m_reporting;
    ScopedAppLogger m_logger;
    const StationPlayAttributionLog *m_stations = nullptr;
};

// A track plays offline when its complete container is in the cache and its content key is in
// the vault; with lease recovery a missing key is fetched through an offline lease and stored.
// Reads the cache through a reference to its owner's slot, which is empty until the cache loads.
class CacheOfflineAvailability final : public OfflineAvailabilityPort {
public:
    CacheOfflineAvailability(const std::shared_ptr<TrackCacheManager> &cache, std::shared_ptr<ContentKeyVault> vault,
                             StreamAuthorizationRepositoryImpl &authorizations)
        : m_cache(cache), m_vault(std::move(vault)), m_authorizations(authorizations)
    {
    }
    Task<bool> offlineAvailable(QString trackId, bool allowLeaseRecovery) override;

private:
    const std::shared_ptr<TrackCacheManager> &m_cache;
    std::shared_ptr<ContentKeyVault> m_vault;
    StreamAuthorizationRepositoryImpl &m_authorizations;
};

// The host side of a lost output route, over the device's route recovery state.
class RouteRecoveryControllerPort final : public OutputRouteRecoveryPort {
public:
    explicit RouteRecoveryControllerPort(OutputRouteRecoveryController &controller) : m_controller(controller) {}
    void markLost(bool resumeWanted) override;
    void requestRecovery() override;

private:
    OutputRouteRecoveryController &m_controller;
};

// Keeps a length learned while decoding with the track's download record, through the download
// repository once it exists (an empty slot: nothing to record). May fail.
std::function<Task<>(QString trackId, Duration duration)>
decodedDurationRecorder(const std::shared_ptr<DownloadRepository> &downloads);

} // namespace qavi
