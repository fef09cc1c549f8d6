#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/cache_installation_view.h"
#include "features/player/data/downloads/encrypted_fetch_cancellation.h"
#include "features/player/domain/audio_quality.h"

#include <QString>

#include <exception>
#include <memory>

namespace qavi {

class TrackDownloader;
class TrackTransferCoordinator;

// What the background prefetchers read of the cache: the view outside the cache's lock.
using RunwayCachePort = CacheInstallationView;

// How the background prefetchers fetch: always with the least urgent purpose.
class RunwayFetchPort {
public:
    virtual ~RunwayFetchPort() = default;
    // The bytes the track occupies in the cache once installed.
    virtual Task<qint64> fetch(QString trackId, ValidateBeforeInstall beforePromotion, EncryptedFetchCancellation token,
                               AudioQuality quality) = 0;
    virtual bool admissionOpen() const = 0;
};

// What the background prefetchers read of the transfers of the whole process.
class RunwayTransfersPort {
public:
    virtual ~RunwayTransfersPort() = default;
    // No active transfer and no waiting claim, of any purpose and any device.
    virtual bool isDrained() const = 0;
    virtual bool isTransferActive(const QString &trackId) const = 0;
};

class TrackDownloaderRunwayPort final : public RunwayFetchPort {
public:
    // The downloader is the device scope's; the port keeps it alive for the fetches it started.
    explicit TrackDownloaderRunwayPort(std::shared_ptr<TrackDownloader> downloader)
        : m_downloader(std::move(downloader))
    {
    }
    Task<qint64> fetch(QString trackId, ValidateBeforeInstall beforePromotion, EncryptedFetchCancellation token,
                       AudioQuality quality) override;
    bool admissionOpen() const override;

private:
    std::shared_ptr<TrackDownloader> m_downloader;
};

class TrackTransfersRunwayPort final : public RunwayTransfersPort {
public:
    // The coordinator is the process scope's.
    explicit TrackTransfersRunwayPort(std::shared_ptr<TrackTransferCoordinator> transfers)
        : m_transfers(std::move(transfers))
    {
    }
    bool isDrained() const override;
    bool isTransferActive(const QString &trackId) const override;

private:
    std::shared_ptr<TrackTransferCoordinator> m_transfers;
};

// The short type name of a failure, for log lines ("AudioHttpFailure", "TrackDownloadException").
QString prefetchErrorTypeName(const std::exception_ptr &error);

} // namespace qavi
