/*
 * Both public loads go through one fetch that stores the day before handing it back, and they
 * differ in what a failure becomes. An unavailable station turns into a result value in both, so
 * callers handle it as an answer and not as an exception.
 */
#include "features/station/data/station_playback_loader.h"

#include "features/station/data/station_playback_cache.h"
#include "features/station/domain/station_repository.h"

#include <exception>

namespace qavi {

Task<StationDay> StationPlaybackLoader::fetchAndPersist(QString stationId)
{
    // Read before the first suspension, so the resumed coroutine does not go back to a member of
    // the loader.
    StationPlaybackCache *cache = m_cache;
    auto fetch = m_repository->getStationPlayback(stationId);
    StationDay day = co_await std::move(fetch);
    auto persist = cache->persist(day);
    co_await std::move(persist);
    co_return day;
}

Task<StationLoadResult> StationPlaybackLoader::loadWithCacheFallback(QString stationId)
{
    StationPlaybackCache *cache = m_cache;
    std::exception_ptr failure;
    try {
        auto load = fetchAndPersist(stationId);
        StationDay day = co_await std::move(load);
        co_return StationLoadResult(StationLoaded{std::move(day)});
    } catch (const StationUnavailableException &unavailable) {
        co_return StationLoadResult(StationUnpublished{unavailable});
    } catch (...) {
        // A persist that throws ends up here too, so a fetched day that could not be stored also
        // gives way to the stored one.
        failure = std::current_exception();
    }
    auto stored = cache->cachedFor(stationId);
    if (!stored)
        std::rethrow_exception(failure);
    co_return StationLoadResult(StationLoaded{std::move(*stored)});
}

Task<StationLoadResult> StationPlaybackLoader::loadFresh(QString stationId)
{
    try {
        auto load = fetchAndPersist(stationId);
        StationDay day = co_await std::move(load);
        co_return StationLoadResult(StationLoaded{std::move(day)});
    } catch (const StationUnavailableException &unavailable) {
        co_return StationLoadResult(StationUnpublished{unavailable});
    }
}

} // namespace qavi
