/*
 * Builds the JSON payloads for plays, downloads and client log records, with times as UTC ISO
 * text. The functions keep no state; clientLogPayload() chains the helpers, joining message, error
 * and stack into one text before redacting and shortening it.
 */
#include "features/reporting/data/reporting_payloads.h"

#include "core/logging/log_redaction.h"
#include "core/time/iso8601.h"

namespace qavi {

Json playPayload(const PlayReport &report)
{
    Json payload = Json::object();
    payload["trackId"] = toStdString(report.trackId);
    payload["channelId"] = toStdString(report.channelId);
    payload["sessionId"] = toStdString(report.sessionId);
    payload["playedMs"] = report.playedMs;
    // Plays are recorded as they happen; the flag stays for the service's schema.
    payload["wasOffline"] = false;
    payload["playedAtIso"] = toStdString(formatIsoUtc(report.playedAt));
    payload["stationId"] = toStdString(report.stationId);
    payload["stationBlockId"] = toStdString(report.stationBlockId);
    return payload;
}

Json downloadPayload(const QString &trackId, bool downloaded, std::int64_t bytes, UtcTime at)
{
    Json payload = Json::object();
    payload["trackId"] = toStdString(trackId);
    payload["downloaded"] = downloaded;
    payload["bytes"] = bytes;
    payload["atIso"] = toStdString(formatIsoUtc(at));
    return payload;
}

QString logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return QStringLiteral("debug");
    case LogLevel::info:
        return QStringLiteral("info");
    case LogLevel::warn:
        return QStringLiteral("warn");
    case LogLevel::error:
        return QStringLiteral("error");
    }
    // A value outside the four enumerators, possible through a cast, ends here and is reported as
    // info.
    return QStringLiteral("info");
}

QString clientLogMessage(const LogRecord &record)
{
    QString message = record.message;
    if (record.error)
        message += QStringLiteral("\n  error: ") + *record.error;
    if (record.stackTrace) {
        QStringView stack(*record.stackTrace);
        // Only trailing whitespace goes, so the first frame keeps its indentation; a stack of
        // nothing but whitespace still adds the newline below.
        while (!stack.isEmpty() && stack.back().isSpace())
            stack.chop(1);
        message += u'\n';
        message += stack;
    }
    return message;
}

QString truncateClientLogText(const QString &text)
{
    if (text.size() <= kClientLogMessageLimit)
        return text;
    QString cut = text.left(kClientLogMessageLimit);
    // The limit counts UTF-16 units. A cut between the halves of a surrogate pair would leave a
    // lone high surrogate, which has no valid UTF-8 form, so the result is then one unit shorter
    // than the limit.
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

Json clientLogPayload(const LogRecord &record)
{
    Json payload = Json::object();
    payload["level"] = toStdString(logLevelName(record.level));
    payload["tag"] = toStdString(record.tag);
    // Redaction must see the whole text: a sensitive value cut in half might no longer be
    // recognised. The limit therefore applies to the redacted text.
    payload["message"] = toStdString(truncateClientLogText(redactLogText(clientLogMessage(record))));
    payload["atIso"] = toStdString(formatIsoUtc(record.time));
    return payload;
}

} // namespace qavi
