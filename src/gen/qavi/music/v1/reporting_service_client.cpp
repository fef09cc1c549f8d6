/*
 * Sends reports about plays, downloads, logs and diagnostics as unary RPCs through connect::unary.
 * The client neither queues nor merges reports: what a caller puts into one request goes out as
 * one call, and the outcome reaches the caller only through the returned Task.
 */
#include "gen/qavi/music/v1/reporting_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

// The message types come from analytics.pb.h, although the path names ReportingService.
Task<ReportHealthDiagnosticRunResponse> ReportingServiceClient::reportHealthDiagnosticRun(
    const ReportHealthDiagnosticRunRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<ReportHealthDiagnosticRunResponse>(
        *m_transport, "/qavi.music.v1.ReportingService/ReportHealthDiagnosticRun", request, std::move(token));
}

Task<BatchReportPlaysResponse> ReportingServiceClient::batchReportPlays(
    const BatchReportPlaysRequest &request, std::optional<CancellationToken> token) const
{
    // The batch is whatever the request holds; no size limit is applied and an empty one is not
    // skipped.
    return connect::unary<BatchReportPlaysResponse>(
        *m_transport, "/qavi.music.v1.ReportingService/BatchReportPlays", request, std::move(token));
}

Task<BatchReportDownloadsResponse> ReportingServiceClient::batchReportDownloads(
    const BatchReportDownloadsRequest &request, std::optional<CancellationToken> token) const
{
    // Nothing is remembered about reports already handed over, so avoiding duplicates is not done
    // at this level.
    return connect::unary<BatchReportDownloadsResponse>(*m_transport,
                                                        "/qavi.music.v1.ReportingService/BatchReportDownloads",
                                                        request, std::move(token));
}

Task<BatchReportClientLogsResponse> ReportingServiceClient::batchReportClientLogs(
    const BatchReportClientLogsRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<BatchReportClientLogsResponse>(*m_transport,
                                                         "/qavi.music.v1.ReportingService/BatchReportClientLogs",
                                                         request, std::move(token));
}

Task<UploadDiagnosticsBundleResponse> ReportingServiceClient::uploadDiagnosticsBundle(
    const UploadDiagnosticsBundleRequest &request, std::optional<CancellationToken> token) const
{
    // The bundle travels inside the request message as one unary call, not as a stream of pieces.
    return connect::unary<UploadDiagnosticsBundleResponse>(
        *m_transport, "/qavi.music.v1.ReportingService/UploadDiagnosticsBundle", request, std::move(token));
}

} // namespace qavi::music::v1
