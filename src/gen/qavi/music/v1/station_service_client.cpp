/*
 * Forwards the station list and the playback lookup for a station to connect::unary, keeping
 * neither result.
 */
#include "gen/qavi/music/v1/station_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<ListStationsResponse> StationServiceClient::listStations(const ListStationsRequest &request,
                                                              std::optional<CancellationToken> token) const
{
    return connect::unary<ListStationsResponse>(*m_transport, "/qavi.music.v1.StationService/ListStations", request,
                                                std::move(token));
}

// Does not consult an earlier listStations result; the request alone says what is asked for, and
// the response is returned without being interpreted here.
Task<GetStationPlaybackResponse> StationServiceClient::getStationPlayback(
    const GetStationPlaybackRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<GetStationPlaybackResponse>(*m_transport,
                                                      "/qavi.music.v1.StationService/GetStationPlayback", request,
                                                      std::move(token));
}

} // namespace qavi::music::v1
