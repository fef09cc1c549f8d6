/*
 * Builds, stores and reads back the record of what was playing before support took over. A
 * snapshot comes into being by two ways, from live fields through capture or from stored bytes
 * through decode, and both pass the same invariant check before the private constructor runs.
 * Capture throws on broken fields, while decode reports a failure value, so a damaged document
 * does not raise the capture's exception. Writer and reader must agree on key names, source names
 * and schema version, because decode accepts just what these helpers recognise.
 */
#include "features/support/domain/support_playback_snapshot.h"

#include "core/json/stored_json.h"
#include "core/time/iso8601.h"
#include "core/utils/argument_error.h"

#include <cmath>

namespace qavi {

namespace {

// Decode finds a source by comparing names over this list. A new enumerator has to be added here
// and in supportPlaybackSourceName, or documents written with it cannot be read back as that
// source.
constexpr SupportPlaybackSource kSources[] = {SupportPlaybackSource::schedule, SupportPlaybackSource::channel,
                                              SupportPlaybackSource::station, SupportPlaybackSource::none};

std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

// Why the fields break the invariants; none when they hold.
std::optional<QString> invariantFailure(const SupportPlaybackCaptureInput &in)
{
    if (in.pairingId.isEmpty() || in.supportSessionId.isEmpty() || in.clientInstanceId.isEmpty())
        return QStringLiteral("ids must not be empty");
    if (in.volumePercent < 0 || in.volumePercent > 100)
        return QStringLiteral("volume must lie in 0..100");
    // Presence is not enough for a channel or station source: an id that is set but empty counts
    // as missing.
    const bool hasChannel = in.channelId && !in.channelId->isEmpty();
    const bool hasStation = in.stationId && !in.stationId->isEmpty();
    switch (in.source) {
    case SupportPlaybackSource::schedule:
    case SupportPlaybackSource::channel:
        if (!hasChannel)
            return QStringLiteral("a channel source needs a channel id");
        break;
    case SupportPlaybackSource::station:
        if (!hasStation)
            return QStringLiteral("a station source needs a station id");
        break;
    case SupportPlaybackSource::none:
        // Mere presence counts here, so even an empty text is refused. Capture runs this check
        // before it turns empty texts into absent ones, hence callers must leave both ids unset.
        if (in.channelId || in.stationId)
            return QStringLiteral("no source holds neither channel nor station");
        break;
    }
    if (in.stationVersion && *in.stationVersion < 0)
        return QStringLiteral("station version must not be negative");
    return std::nullopt;
}

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

// Missing or null: none; a non-empty string: its text; anything else breaks the document.
bool readOptionalText(const Json &object, const char *key, std::optional<QString> &out)
{
    // A missing key leaves the output as it was, so callers pass a field that is still unset.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string() || it->get_ref<const std::string &>().empty())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

std::optional<QString> requiredText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> requiredBool(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<qint64> requiredInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // Fractional numbers are refused even when their value is whole: 1 passes, 1.0 does not.
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // The parser keeps non-negative integers as unsigned 64-bit values, so the upper half of that
    // range must be ruled out before the cast. 9223372036854775807 passes; one more yields none
    // instead of wrapping to a negative number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(value);
    }
    return it->get<std::int64_t>();
}

std::optional<SupportScheduleProjection> readProjection(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    SupportScheduleProjection projection;
    const auto id = requiredText(value, "scheduleId");
    const auto version = requiredInteger(value, "version");
    const auto zone = requiredText(value, "timezone");
    const auto enabled = requiredBool(value, "enabled");
    // The entry key is not read with requiredText because an empty string is valid here: it stands
    // for a gap. The key must still be present and be a string.
    const auto key = value.find("activeEntryKey");
    if (!id || !version || *version < 0 || !zone || !enabled || key == value.end() || !key->is_string())
        return std::nullopt;
    projection.scheduleId = *id;
    projection.version = *version;
    projection.timezone = *zone;
    projection.activeEntryKey = QString::fromStdString(key->get<std::string>());
    projection.enabled = *enabled;
    return projection;
}

} // namespace

QString supportPlaybackSourceName(SupportPlaybackSource source)
{
    // These names go into the stored document, so changing one makes documents already written
    // with it unreadable.
    switch (source) {
    case SupportPlaybackSource::schedule:
        return QStringLiteral("schedule");
    case SupportPlaybackSource::channel:
        return QStringLiteral("channel");
    case SupportPlaybackSource::station:
        return QStringLiteral("station");
    case SupportPlaybackSource::none:
        break;
    }
    return QStringLiteral("none");
}

int supportVolumePercent(double level, bool muted)
{
    // Infinity and NaN are caught first, since lround has no defined result for them.
    if (muted || !std::isfinite(level))
        return 0;
    // For example 0.125 gives 12.5 and rounds to 13, while 1.3 gives 130 and is cut to 100.
    const long rounded = std::lround(level * 100.0);
    return static_cast<int>(std::clamp<long>(rounded, 0, 100));
}

SupportPlaybackSnapshot SupportPlaybackSnapshot::capture(SupportPlaybackCaptureInput input)
{
    // Checking comes before normalising, and the message of the first broken rule goes into the
    // exception.
    if (const auto failure = invariantFailure(input))
        throw ArgumentError(QStringLiteral("input"), *failure);
    input.channelId = nonEmpty(input.channelId);
    input.currentTrackId = nonEmpty(input.currentTrackId);
    input.stationId = nonEmpty(input.stationId);
    input.stationBlockId = nonEmpty(input.stationBlockId);
    return SupportPlaybackSnapshot(std::move(input));
}

QByteArray SupportPlaybackSnapshot::toJson() const
{
    const auto &f = m_fields;
    Json object = Json::object();
    object["schemaVersion"] = kSchemaVersion;
    object["pairingId"] = f.pairingId.toStdString();
    object["supportSessionId"] = f.supportSessionId.toStdString();
    object["clientInstanceId"] = f.clientInstanceId.toStdString();
    object["capturedAt"] = formatIsoUtc(f.capturedAt).toStdString();
    object["source"] = supportPlaybackSourceName(f.source).toStdString();
    object["channelId"] = optionalText(f.channelId);
    object["currentTrackId"] = optionalText(f.currentTrackId);
    object["stationId"] = optionalText(f.stationId);
    // Both arms are wrapped in Json so that the conditional has one type; an absent version is
    // written as null and not as 0, which is a valid version.
    object["stationVersion"] = f.stationVersion ? Json(*f.stationVersion) : Json(nullptr);
    object["stationBlockId"] = optionalText(f.stationBlockId);
    if (f.schedule) {
        Json schedule = Json::object();
        schedule["scheduleId"] = f.schedule->scheduleId.toStdString();
        schedule["version"] = f.schedule->version;
        schedule["timezone"] = f.schedule->timezone.toStdString();
        schedule["activeEntryKey"] = f.schedule->activeEntryKey.toStdString();
        schedule["enabled"] = f.schedule->enabled;
        object["schedule"] = std::move(schedule);
    } else {
        object["schedule"] = nullptr;
    }
    object["volumePercent"] = f.volumePercent;
    object["loopAll"] = f.loopAll;
    object["shuffleEnabled"] = f.shuffleEnabled;
    object["intendedPlaying"] = f.intendedPlaying;
    return toCompactJson(object);
}

SupportPlaybackSnapshot::Decoded SupportPlaybackSnapshot::decode(QByteArrayView utf8)
{
    const auto parsed = parseJson(utf8);
    if (!parsed)
        return {std::nullopt, DecodeFailure::unparsable};
    const Decoded invalid{std::nullopt, DecodeFailure::invalid};
    const Json &doc = *parsed;
    if (!doc.is_object())
        return invalid;
    // The version is tested before the other fields, as they can only be interpreted under a known
    // layout. Any other number, higher or lower, makes the document invalid.
    const auto schema = requiredInteger(doc, "schemaVersion");
    if (!schema || *schema != kSchemaVersion)
        return invalid;
    SupportPlaybackCaptureInput in;
    const auto pairingId = requiredText(doc, "pairingId");
    const auto sessionId = requiredText(doc, "supportSessionId");
    const auto instanceId = requiredText(doc, "clientInstanceId");
    if (!pairingId || !sessionId || !instanceId)
        return invalid;
    in.pairingId = *pairingId;
    in.supportSessionId = *sessionId;
    in.clientInstanceId = *instanceId;
    const auto capturedAt = doc.find("capturedAt");
    if (capturedAt == doc.end() || !capturedAt->is_string())
        return invalid;
    const auto instant = parseIsoInstant(QString::fromStdString(capturedAt->get<std::string>()));
    if (!instant)
        return invalid;
    in.capturedAt = *instant;
    const auto source = doc.find("source");
    if (source == doc.end() || !source->is_string())
        return invalid;
    const QString sourceName = QString::fromStdString(source->get<std::string>());
    bool known = false;
    // The names differ from each other, so at most one candidate matches and the loop needs no
    // early exit.
    for (const auto candidate : kSources) {
        if (supportPlaybackSourceName(candidate) == sourceName) {
            in.source = candidate;
            known = true;
        }
    }
    if (!known)
        return invalid;
    const auto volume = requiredInteger(doc, "volumePercent");
    const auto loopAll = requiredBool(doc, "loopAll");
    const auto shuffle = requiredBool(doc, "shuffleEnabled");
    const auto playing = requiredBool(doc, "intendedPlaying");
    // The range is tested on the 64-bit value, before the cast to int: 4294967346 could otherwise
    // shrink to 50 and pass as a proper volume.
    if (!volume || *volume < 0 || *volume > 100 || !loopAll || !shuffle || !playing)
        return invalid;
    in.volumePercent = static_cast<int>(*volume);
    in.loopAll = *loopAll;
    in.shuffleEnabled = *shuffle;
    in.intendedPlaying = *playing;
    if (!readOptionalText(doc, "channelId", in.channelId) || !readOptionalText(doc, "currentTrackId", in.currentTrackId)
        || !readOptionalText(doc, "stationId", in.stationId)
        || !readOptionalText(doc, "stationBlockId", in.stationBlockId))
        return invalid;
    // Missing and null both mean no version; any other value must be a non-negative integer, or
    // the whole document is refused.
    if (const auto it = doc.find("stationVersion"); it != doc.end() && !it->is_null()) {
        const auto version = requiredInteger(doc, "stationVersion");
        if (!version || *version < 0)
            return invalid;
        in.stationVersion = *version;
    }
    if (const auto it = doc.find("schedule"); it != doc.end() && !it->is_null()) {
        // A malformed projection rejects the entire document, since a null or missing schedule is
        // the accepted way to have none.
        in.schedule = readProjection(*it);
        if (!in.schedule)
            return invalid;
    }
    // Rules that span several fields are checked last, once all are filled in: a source of
    // "channel" with a null channelId passes the single reads and fails here. The reason text is
    // dropped, as decode reports only the failure kind.
    if (invariantFailure(in))
        return invalid;
    return {SupportPlaybackSnapshot(std::move(in)), std::nullopt};
}

} // namespace qavi
