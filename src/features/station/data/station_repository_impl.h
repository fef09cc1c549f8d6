#pragma once

#include "features/station/domain/station_repository.h"

namespace qavi {

class Clock;
class StationRemoteDatasource;

// Stations from the station service. Measures each day's server clock offset against `clock` and
// reduces the service's refusals to StationUnavailableException. Neither retries nor caches.
// Borrows the data source and the clock, which outlive it.
class StationRepositoryImpl final : public StationRepository {
public:
    StationRepositoryImpl(StationRemoteDatasource &remote, const Clock &clock) : m_remote(&remote), m_clock(&clock) {}

    Task<QList<StationSummary>> listStations() override;
    // An answer for another station than the one asked for (an empty id included) is refused with
    // a StationDayFormatError: playing it would put the wrong station's music under this one's name.
    Task<StationDay> getStationPlayback(QString stationId) override;

private:
    StationRemoteDatasource *m_remote;
    const Clock *m_clock;
};

} // namespace qavi
