#pragma once

#include "core/async/clock.h"
#include "core/json/stored_json.h"
#include "core/logging/log_record.h"
#include "features/reporting/domain/play_reporter.h"

#include <QString>

#include <cstdint>

namespace qavi {

// The longest message a client log carries, in UTF-16 code units.
inline constexpr qsizetype kClientLogMessageLimit = 8192;

// {"trackId", "channelId", "sessionId", "playedMs", "wasOffline" (always false), "playedAtIso",
// "stationId", "stationBlockId"} in this order.
Json playPayload(const PlayReport &report);
// {"trackId", "downloaded", "bytes", "atIso"}.
Json downloadPayload(const QString &trackId, bool downloaded, std::int64_t bytes, UtcTime at);

// "debug", "info", "warn" or "error".
QString logLevelName(LogLevel level);
// The message; then "\n  error: <error>" with an error text; then "\n<stack>" (trailing white
// space removed) with a stack text.
QString clientLogMessage(const LogRecord &record);
// The first kClientLogMessageLimit code units (never half of a surrogate pair).
QString truncateClientLogText(const QString &text);
// {"level", "tag", "message", "atIso"}; the message passes the redactor once more, so a record
// that did not come through the logger cannot carry a secret out either.
Json clientLogPayload(const LogRecord &record);

} // namespace qavi
