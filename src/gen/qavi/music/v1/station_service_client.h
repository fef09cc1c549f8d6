#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/station.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of StationService: one operation per method, each a POST to
// "/qavi.music.v1.StationService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class StationServiceClient {
public:
    explicit StationServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<ListStationsResponse> listStations(const ListStationsRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetStationPlaybackResponse> getStationPlayback(
        const GetStationPlaybackRequest &request, std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
