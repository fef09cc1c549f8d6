#pragma once

// Outbox entries as the service's batch messages. Include only where a batch is built: the
// generated message headers are large.

#include "features/reporting/data/log_queue.h"
#include "qavi/music/v1/analytics.pb.h"

#include <vector>

namespace qavi {

// The most entries one batch carries; the rest waits for the next pass.
inline constexpr std::size_t kReportBatchLimit = 500;

// Each maps one entry; missing or null members take their defaults, the time member is required.
// A malformed time or a member of the wrong type throws UnmappableOutboxEntry.
music::v1::PlayLog toPlayLog(const QueuedLog &entry);
music::v1::DownloadLog toDownloadLog(const QueuedLog &entry);
// Platform and version are this build's.
music::v1::ClientLog toClientLog(const QueuedLog &entry);

// "debug", "info", "warn", "error" as the wire level; anything else is unspecified.
music::v1::LogLevel wireLogLevel(const Json &level);

// Batches of at most kReportBatchLimit entries, the oldest first.
music::v1::BatchReportPlaysRequest playsBatch(const std::vector<QueuedLog> &entries);
music::v1::BatchReportDownloadsRequest downloadsBatch(const std::vector<QueuedLog> &entries);
music::v1::BatchReportClientLogsRequest clientLogsBatch(const std::vector<QueuedLog> &entries);

} // namespace qavi
