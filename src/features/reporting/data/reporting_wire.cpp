/*
 * Turns stored outbox entries into the protobuf batches that the send functions upload. Small
 * typed readers fetch one JSON member each, give a default for a missing or null one and throw
 * UnmappableOutboxEntry for a wrong type. The entry mappers build a message from these readers,
 * and batchOf() collects the messages in the order of the entries up to the batch limit. An entry
 * that cannot be mapped therefore ends the whole batch by exception, before a request exists. The
 * functions share no state.
 */
#include "features/reporting/data/reporting_wire.h"

#include "core/platform/platform_identity.h"
#include "core/time/iso8601.h"
#include "features/reporting/data/log_uploader.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qavi {

namespace {

namespace v1 = music::v1;

// Carries the entry's seq, so whoever catches it can tell which entry of the batch failed.
[[noreturn]] void unmappable(const QueuedLog &entry, const QString &reason)
{
    throw UnmappableOutboxEntry(entry.seq, reason);
}

// Null stands for both a missing member and a JSON null, so the readers treat them alike. The
// pointer refers into entry.payload and is valid only while the entry lives unchanged.
const Json *member(const QueuedLog &entry, const char *key)
{
    const auto it = entry.payload.find(key);
    if (it == entry.payload.end() || it->is_null())
        return nullptr;
    return &*it;
}

// An absent member gives an empty string; a number or boolean is not converted but throws.
std::string text(const QueuedLog &entry, const char *key)
{
    const Json *value = member(entry, key);
    if (!value)
        return {};
    if (!value->is_string())
        unmappable(entry, QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    return value->get<std::string>();
}

// Accepts each JSON number form and saturates instead of wrapping; a string such as "12" throws.
std::int64_t integer(const QueuedLog &entry, const char *key)
{
    const Json *value = member(entry, key);
    if (!value)
        return 0;
    // Tested first because is_number_integer() is true for unsigned values as well. A value above
    // the signed maximum, such as 2^63, becomes 9223372036854775807 instead of turning negative.
    if (value->is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (value->is_number_float()) {
        // Cuts toward zero: 1234.9 gives 1234 and -3.7 gives -3. The bounds lie just inside the
        // 64-bit range, since converting a double outside it is undefined.
        const double truncated = std::trunc(value->get<double>());
        return static_cast<std::int64_t>(std::clamp(truncated, -9.2e18, 9.2e18));
    }
    unmappable(entry, QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key)));
}

// Clamps rather than cuts off bits: 3000000000 becomes 2147483647, not a negative number.
std::int32_t integer32(const QueuedLog &entry, const char *key)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(integer(entry, key), std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

bool flag(const QueuedLog &entry, const char *key)
{
    const Json *value = member(entry, key);
    if (!value)
        return false;
    if (!value->is_boolean())
        unmappable(entry, QStringLiteral("\"%1\" is not a boolean").arg(QLatin1String(key)));
    return value->get<bool>();
}

// The only reader without a default: a missing time throws like a malformed one, so no report goes
// out with an invented time.
google::protobuf::Timestamp timestampOf(const QueuedLog &entry, const char *key)
{
    const Json *value = member(entry, key);
    if (!value || !value->is_string())
        unmappable(entry, QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key)));
    const auto instant = parseIsoInstant(toQString(value->get<std::string>()));
    if (!instant)
        unmappable(entry, QStringLiteral("\"%1\" is not a time").arg(QLatin1String(key)));
    return v1::toTimestamp(*instant);
}

// Takes the first entries and ignores the rest: of 1200 entries, 500 are mapped. An empty list
// gives an empty batch.
template<typename Batch, typename Add>
Batch batchOf(const std::vector<QueuedLog> &entries, Add add)
{
    Batch batch;
    const auto count = std::min(entries.size(), kReportBatchLimit);
    for (std::size_t i = 0; i < count; ++i)
        add(batch, entries[i]);
    return batch;
}

} // namespace

v1::PlayLog toPlayLog(const QueuedLog &entry)
{
    v1::PlayLog log;
    // The service acknowledges by this number, so it must be the entry's own seq and not its place
    // in the batch.
    log.set_client_seq(entry.seq);
    log.set_track_id(text(entry, "trackId"));
    log.set_channel_id(text(entry, "channelId"));
    log.set_session_id(text(entry, "sessionId"));
    *log.mutable_played_at() = timestampOf(entry, "playedAtIso");
    log.set_played_ms(integer32(entry, "playedMs"));
    log.set_was_offline(flag(entry, "wasOffline"));
    log.set_station_id(text(entry, "stationId"));
    log.set_station_block_id(text(entry, "stationBlockId"));
    return log;
}

v1::DownloadLog toDownloadLog(const QueuedLog &entry)
{
    v1::DownloadLog log;
    log.set_client_seq(entry.seq);
    log.set_track_id(text(entry, "trackId"));
    // A missing "downloaded" reads as false and so becomes the deleted event.
    log.set_event(flag(entry, "downloaded") ? v1::DOWNLOAD_EVENT_DOWNLOADED : v1::DOWNLOAD_EVENT_DELETED);
    log.set_bytes(integer(entry, "bytes"));
    *log.mutable_at() = timestampOf(entry, "atIso");
    return log;
}

// Matches the exact lower-case names, so "WARN" gives the unspecified level. It does not throw,
// unlike the other readers: an odd level does not stop the batch.
v1::LogLevel wireLogLevel(const Json &level)
{
    if (!level.is_string())
        return v1::LOG_LEVEL_UNSPECIFIED;
    const auto &name = level.get_ref<const std::string &>();
    if (name == "debug")
        return v1::LOG_LEVEL_DEBUG;
    if (name == "info")
        return v1::LOG_LEVEL_INFO;
    if (name == "warn")
        return v1::LOG_LEVEL_WARN;
    if (name == "error")
        return v1::LOG_LEVEL_ERROR;
    return v1::LOG_LEVEL_UNSPECIFIED;
}

v1::ClientLog toClientLog(const QueuedLog &entry)
{
    v1::ClientLog log;
    log.set_client_seq(entry.seq);
    const Json *level = member(entry, "level");
    log.set_level(level ? wireLogLevel(*level) : v1::LOG_LEVEL_UNSPECIFIED);
    log.set_tag(text(entry, "tag"));
    log.set_message(text(entry, "message"));
    *log.mutable_at() = timestampOf(entry, "atIso");
    // Filled in at mapping time and not stored in the entry, so a log queued before an app update
    // carries the version that uploads it.
    log.set_platform(platform::kPlatformId);
    log.set_app_version(platform::kAppVersion);
    return log;
}

v1::BatchReportPlaysRequest playsBatch(const std::vector<QueuedLog> &entries)
{
    return batchOf<v1::BatchReportPlaysRequest>(
        entries, [](auto &batch, const QueuedLog &entry) { *batch.add_plays() = toPlayLog(entry); });
}

v1::BatchReportDownloadsRequest downloadsBatch(const std::vector<QueuedLog> &entries)
{
    return batchOf<v1::BatchReportDownloadsRequest>(
        entries, [](auto &batch, const QueuedLog &entry) { *batch.add_downloads() = toDownloadLog(entry); });
}

v1::BatchReportClientLogsRequest clientLogsBatch(const std::vector<QueuedLog> &entries)
{
    return batchOf<v1::BatchReportClientLogsRequest>(
        entries, [](auto &batch, const QueuedLog &entry) { *batch.add_logs() = toClientLog(entry); });
}

} // namespace qavi
