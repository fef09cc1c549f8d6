/*
 * Forwards the zone listing to connect::unary as a single call and returns its Task unchanged,
 * with no paging or caching on this side.
 */
#include "gen/qavi/music/v1/zone_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<ListZonesResponse> ZoneServiceClient::listZones(const ListZonesRequest &request,
                                                     std::optional<CancellationToken> token) const
{
    return connect::unary<ListZonesResponse>(*m_transport, "/qavi.music.v1.ZoneService/ListZones", request,
                                             std::move(token));
}

} // namespace qavi::music::v1
