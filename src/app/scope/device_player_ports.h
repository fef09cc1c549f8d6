#pragma once

#include "core/logging/app_logger.h"
#include "features/player/data/session/now_playing_ports.h"
#include "features/player/domain/stream_authorization.h"

#include <functional>
#include <memory>

namespace qavi {

class StationPlayAttributionLog;

class ContentKeyVault;
class DeviceReportingRunner;
class DownloadRepository;
class DownloadsController;
class OutputRouteRecoveryController;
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

// A track plays offline when its complete container is in the cache and its 32-byte content key
// is in the vault; with lease recovery a missing key is fetched through an offline lease and
// stored. While the vault cannot be read, the container alone decides. A failed check is logged
// and answers "not offline". Reads the cache through a reference to its owner's slot, which is
// empty until the cache loads.
class CacheOfflineAvailability final : public OfflineAvailabilityPort {
public:
    // The offline lease of the given tracks, as key-only authorizations.
    using LeaseSource = std::function<Task<QList<StreamAuthorization>>(QStringList trackIds)>;

    CacheOfflineAvailability(const std::shared_ptr<TrackCacheManager> &cache, std::shared_ptr<ContentKeyVault> vault,
                             LeaseSource lease, ScopedAppLogger logger)
        : m_cache(cache), m_vault(std::move(vault)), m_lease(std::move(lease)), m_logger(std::move(logger))
    {
    }
    Task<bool> offlineAvailable(QString trackId, bool allowLeaseRecovery) override;

private:
    const std::shared_ptr<TrackCacheManager> &m_cache;
    std::shared_ptr<ContentKeyVault> m_vault;
    LeaseSource m_lease;
    ScopedAppLogger m_logger;
};

// The host side of a lost output route, over the device's route recovery state.
class RouteRecoveryControllerPort final : public OutputRouteRecoveryPort {
public:
    explicit RouteRecoveryControllerPort(OutputRouteRecoveryController &controller) : m_controller(controller) {}
    void markLost() override;
    void markRestored() override;
    void setResumeWanted(bool wanted) override;
    void requestRecovery() override;

private:
    OutputRouteRecoveryController &m_controller;
};

// Keeps a length learned while decoding with the track's download record: through the downloads
// list when one is in the second slot (the list then shows it at once), else through the download
// repository once it exists (both empty: nothing to record). Reads both slots at each call. May
// fail.
std::function<Task<>(QString trackId, Duration duration)>
decodedDurationRecorder(const std::shared_ptr<DownloadRepository> &downloads, DownloadsController *const &list);

} // namespace qavi
