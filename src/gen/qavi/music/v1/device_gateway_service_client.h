#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "gen/connect/typed_call.h"
#include "qavi/music/v1/gateway.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of DeviceGatewayService: one operation per method, each a POST to
// "/qavi.music.v1.DeviceGatewayService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class DeviceGatewayServiceClient {
public:
    explicit DeviceGatewayServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    // Opens the stream; cancelling `token` (or dropping the stream) ends the call.
    connect::ServerStream<SubscribeResponse> subscribe(const SubscribeRequest &request,
                                                       CancellationToken token) const;
    Task<PublishStateResponse> publishState(const PublishStateRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;
    Task<RespondSupportSessionResponse> respondSupportSession(
        const RespondSupportSessionRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetSupportSessionResponse> getSupportSession(const GetSupportSessionRequest &request,
                                                      std::optional<CancellationToken> token = std::nullopt) const;
    Task<EndSupportSessionResponse> endSupportSession(const EndSupportSessionRequest &request,
                                                      std::optional<CancellationToken> token = std::nullopt) const;
    Task<ReconcileSupportSessionResponse> reconcileSupportSession(
        const ReconcileSupportSessionRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<PublishCommandResultResponse> publishCommandResult(
        const PublishCommandResultRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<PublishLogsResponse> publishLogs(const PublishLogsRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<ReportDeviceTelemetryConsentResponse> reportDeviceTelemetryConsent(
        const ReportDeviceTelemetryConsentRequest &request,
        std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
