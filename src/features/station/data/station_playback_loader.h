#pragma once

#include "features/station/domain/station_load_result.h"

namespace qavi {

class StationPlaybackCache;
class StationRepository;

// Fetches a station's day from the service and stores every day it fetched. Borrows the repository
// and the cache, which outlive it.
class StationPlaybackLoader {
public:
    StationPlaybackLoader(StationRepository &repository, StationPlaybackCache &cache)
        : m_repository(&repository), m_cache(&cache)
    {
    }

    // Network first, the stored day of the same station second: an unavailable station gives
    // StationUnpublished; any other failure falls back to the stored day of this station, and is
    // raised again when there is none.
    Task<StationLoadResult> loadWithCacheFallback(QString stationId);
    // Network only: an unavailable station gives StationUnpublished; every other failure is raised.
    Task<StationLoadResult> loadFresh(QString stationId);

private:
    Task<StationDay> fetchAndPersist(QString stationId);

    StationRepository *m_repository;
    StationPlaybackCache *m_cache;
};

} // namespace qavi
