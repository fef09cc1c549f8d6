#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/downloads/encrypted_fetch_cancellation.h"
#include "features/player/domain/audio_quality.h"
#include "features/station/domain/station_day.h"

#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

namespace qavi {

// The result of one warm run.
struct StationWarmReport {
    QString stationId;
    int targets = 0;
    // Already cached or being transferred.
    int cached = 0;
    int fetched = 0;
    // Cancelled fetches are not counted.
    int failed = 0;
    int retryableFailures = 0;
    // Stopped after three retryable failures in a row.
    bool aborted = false;
    bool cancelled = false;
    std::exception_ptr firstError;

    // "warm <id>: <targets> targets, <cached> cached, <attempted> attempted, <failed> failed", then
    // ", aborted", " (first: <error>)" and "; retry on reconnect" where they apply.
    QString summary() const;
};

// What a warm run reads and fetches. The device binds these to its cache index, transfer
// coordinator, track downloader (purpose prefetch, the current stream quality) and reconciliation
// gate.
struct StationWarmSources {
    // Completes once downloads were reconciled with the cache; fails when that went wrong.
    std::function<Task<>()> waitReady;
    // The cache holds the track with its container file, or a transfer of it is running.
    std::function<bool(const QString &trackId)> isCachedOrTransferring;
    // Fetches one track into the cache; fails with EncryptedFetchCanceled when `token` fired.
    std::function<Task<>(QString trackId, EncryptedFetchCancellation token)> fetch;
};

// The order in which a day's tracks are needed from `block` on: the block's tracks, then those of
// each following block in chain order, then the rest of the pool; each id once, at its first place.
QStringList stationWarmOrder(const StationDay &day, const StationDayBlock &block);

// Warms the cache with a station day's tracks, one run at a time: a new run cancels the one in
// flight and starts when it has ended.
class StationDayPrefetcher {
public:
    static constexpr int kAbortStreak = 3;

    StationDayPrefetcher(StationWarmSources sources, ScopedAppLogger logger)
        : m_sources(std::move(sources)), m_logger(std::move(logger))
    {
    }

    Task<StationWarmReport> warmDay(StationDay day, StationDayBlock block);
    // Fires the current run's token.
    void cancel();
    // Cancels, then completes once no run remains.
    Task<> cancelAndDrain();
    bool isIdle() const { return m_runs.isIdle(); }

private:
    Task<StationWarmReport> run(StationDay day, StationDayBlock block, EncryptedFetchCancellation token);

    StationWarmSources m_sources;
    ScopedAppLogger m_logger;
    std::optional<EncryptedFetchCancellation> m_token;
    SerialChain m_runs;
};

} // namespace qavi

namespace qavi {

class TrackCacheManager;
class TrackDownloader;
class TrackTransferCoordinator;
class CacheReconciliationReadiness;

// The warm sources of a device: its cache index and container files, its transfer coordinator,
// its track downloader (purpose prefetch at the stream quality read at each fetch) and its
// reconciliation gate. All of them outlive the sources.
StationWarmSources deviceStationWarmSources(TrackCacheManager &cache, TrackTransferCoordinator &transfers,
                                            TrackDownloader &downloader, const CacheReconciliationReadiness &readiness,
                                            std::function<AudioQuality()> streamQuality);

} // namespace qavi
