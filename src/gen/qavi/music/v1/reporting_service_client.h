#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/analytics.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of ReportingService: one operation per method, each a POST to
// "/qavi.music.v1.ReportingService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class ReportingServiceClient {
public:
    explicit ReportingServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<ReportHealthDiagnosticRunResponse> reportHealthDiagnosticRun(
        const ReportHealthDiagnosticRunRequest &request,
        std::optional<CancellationToken> token = std::nullopt) const;
    Task<BatchReportPlaysResponse> batchReportPlays(const BatchReportPlaysRequest &request,
                                                    std::optional<CancellationToken> token = std::nullopt) const;
    Task<BatchReportDownloadsResponse> batchReportDownloads(
        const BatchReportDownloadsRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<BatchReportClientLogsResponse> batchReportClientLogs(
        const BatchReportClientLogsRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<UploadDiagnosticsBundleResponse> uploadDiagnosticsBundle(
        const UploadDiagnosticsBundleRequest &request, std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
