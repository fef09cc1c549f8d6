/*
 * Turns calls on the device gateway into RPCs by pairing a fixed "/package.Service/Method" path
 * with a response type and handing both to the connect helpers. subscribe goes through
 * connect::serverStream and yields a stream of messages, while the other methods go through
 * connect::unary and yield a Task with one response. The methods share only the transport pointer,
 * so no call depends on an earlier one as far as this class is concerned.
 */
#include "gen/qavi/music/v1/device_gateway_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

// Unlike its neighbours it returns a stream, not a Task, and its token is not optional: a caller
// has to supply one.
connect::ServerStream<SubscribeResponse> DeviceGatewayServiceClient::subscribe(const SubscribeRequest &request,
                                                                               CancellationToken token) const
{
    // The template argument is the type of a single streamed message, not of a whole reply.
    return connect::serverStream<SubscribeResponse>(*m_transport, "/qavi.music.v1.DeviceGatewayService/Subscribe",
                                                    request, std::move(token));
}

Task<PublishStateResponse> DeviceGatewayServiceClient::publishState(const PublishStateRequest &request,
                                                                    std::optional<CancellationToken> token) const
{
    // Only the response type is spelled out, because it cannot be deduced from the arguments.
    return connect::unary<PublishStateResponse>(*m_transport, "/qavi.music.v1.DeviceGatewayService/PublishState",
                                                request, std::move(token));
}

Task<RespondSupportSessionResponse> DeviceGatewayServiceClient::respondSupportSession(
    const RespondSupportSessionRequest &request, std::optional<CancellationToken> token) const
{
    // The token is a by-value parameter, so moving from it leaves the caller's own token
    // untouched.
    return connect::unary<RespondSupportSessionResponse>(
        *m_transport, "/qavi.music.v1.DeviceGatewayService/RespondSupportSession", request, std::move(token));
}

Task<GetSupportSessionResponse> DeviceGatewayServiceClient::getSupportSession(
    const GetSupportSessionRequest &request, std::optional<CancellationToken> token) const
{
    // One call makes one request; there is no loop here that waits for the session to change.
    return connect::unary<GetSupportSessionResponse>(*m_transport,
                                                     "/qavi.music.v1.DeviceGatewayService/GetSupportSession",
                                                     request, std::move(token));
}

Task<EndSupportSessionResponse> DeviceGatewayServiceClient::endSupportSession(
    const EndSupportSessionRequest &request, std::optional<CancellationToken> token) const
{
    // The client records nothing about the session, so its end is known only from the response.
    return connect::unary<EndSupportSessionResponse>(*m_transport,
                                                     "/qavi.music.v1.DeviceGatewayService/EndSupportSession",
                                                     request, std::move(token));
}

Task<ReconcileSupportSessionResponse> DeviceGatewayServiceClient::reconcileSupportSession(
    const ReconcileSupportSessionRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<ReconcileSupportSessionResponse>(
        *m_transport, "/qavi.music.v1.DeviceGatewayService/ReconcileSupportSession", request, std::move(token));
}

Task<PublishCommandResultResponse> DeviceGatewayServiceClient::publishCommandResult(
    const PublishCommandResultRequest &request, std::optional<CancellationToken> token) const
{
    // Nothing here ties the result to a message read from subscribe; the request must carry
    // whatever links them.
    return connect::unary<PublishCommandResultResponse>(*m_transport,
                                                        "/qavi.music.v1.DeviceGatewayService/PublishCommandResult",
                                                        request, std::move(token));
}

Task<PublishLogsResponse> DeviceGatewayServiceClient::publishLogs(const PublishLogsRequest &request,
                                                                  std::optional<CancellationToken> token) const
{
    // The request is passed on whole, without splitting or buffering its logs.
    return connect::unary<PublishLogsResponse>(*m_transport, "/qavi.music.v1.DeviceGatewayService/PublishLogs",
                                               request, std::move(token));
}

Task<ReportDeviceTelemetryConsentResponse> DeviceGatewayServiceClient::reportDeviceTelemetryConsent(
    const ReportDeviceTelemetryConsentRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<ReportDeviceTelemetryConsentResponse>(
        *m_transport, "/qavi.music.v1.DeviceGatewayService/ReportDeviceTelemetryConsent", request,
        std::move(token));
}

} // namespace qavi::music::v1
