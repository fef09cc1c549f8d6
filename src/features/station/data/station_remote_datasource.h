#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"

#include <QString>

namespace qavi {
class ApiTransport;
class Scheduler;
} // namespace qavi

namespace qavi::music::v1 {
class ListStationsResponse;
class GetStationPlaybackResponse;
} // namespace qavi::music::v1

namespace qavi {

// The two calls of the station service, each limited to 30 s; a call that runs out of time is
// aborted and fails with TimeoutError. Other failures reach the caller unchanged. Borrows the
// transport and the scheduler, which outlive it.
class StationRemoteDatasource {
public:
    static constexpr Duration kCallLimit = std::chrono::seconds(30);

    StationRemoteDatasource(ApiTransport &transport, Scheduler &scheduler)
        : m_transport(&transport), m_scheduler(&scheduler)
    {
    }

    Task<music::v1::ListStationsResponse> listStations() const;
    Task<music::v1::GetStationPlaybackResponse> getStationPlayback(QString stationId) const;

private:
    ApiTransport *m_transport;
    Scheduler *m_scheduler;
};

} // namespace qavi
