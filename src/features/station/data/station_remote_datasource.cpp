/*
 * Issues the two station requests and wraps each in the same time limit. Neither method is a
 * coroutine: it builds a client on the borrowed transport for that one call and returns the task
 * from withTimeout, so the waiting is left to the caller.
 */
#include "features/station/data/station_remote_datasource.h"

#include "core/async/cancellation.h"
#include "core/async/with_timeout.h"
#include "gen/qavi/music/v1/station_service_client.h"

namespace qavi {

namespace wire = music::v1;

Task<wire::ListStationsResponse> StationRemoteDatasource::listStations() const
{
    const wire::StationServiceClient client(*m_transport);
    // Cancelled when the limit passes, so that the call does not linger after its caller gave up.
    const CancellationToken onTimeout;
    auto call = client.listStations(wire::ListStationsRequest(), onTimeout);
    return withTimeout(std::move(call), kCallLimit, *m_scheduler, onTimeout);
}

Task<wire::GetStationPlaybackResponse> StationRemoteDatasource::getStationPlayback(QString stationId) const
{
    const wire::StationServiceClient client(*m_transport);
    wire::GetStationPlaybackRequest request;
    request.set_station_id(stationId.toStdString());
    // One token per call, shared with withTimeout, so that a request running out of time leaves
    // others alone.
    const CancellationToken onTimeout;
    auto call = client.getStationPlayback(request, onTimeout);
    return withTimeout(std::move(call), kCallLimit, *m_scheduler, onTimeout);
}

} // namespace qavi
