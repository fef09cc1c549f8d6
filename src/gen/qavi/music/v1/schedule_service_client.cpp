/*
 * Reads and writes the schedule through two independent unary RPCs that share only the transport;
 * no copy of the schedule is cached between them.
 */
#include "gen/qavi/music/v1/schedule_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<GetScheduleResponse> ScheduleServiceClient::getSchedule(const GetScheduleRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    return connect::unary<GetScheduleResponse>(*m_transport, "/qavi.music.v1.ScheduleService/GetSchedule", request,
                                               std::move(token));
}

// Does not read the current schedule first, so no comparison or merge with it happens on this
// side.
Task<SetScheduleResponse> ScheduleServiceClient::setSchedule(const SetScheduleRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    return connect::unary<SetScheduleResponse>(*m_transport, "/qavi.music.v1.ScheduleService/SetSchedule", request,
                                               std::move(token));
}

} // namespace qavi::music::v1
