/*
 * Converts one loudness measurement to and from its stored JSON, ranks two measurements against
 * each other and limits a gain to the playable range. Encoding and decoding share the same three
 * keys and leave the gain as measured; limiting it is a separate step, clampTrackGainDb().
 */
#include "features/player/domain/track_gain.h"

#include "core/json/stored_json.h"
#include "core/time/iso8601.h"

#include <algorithm>
#include <cmath>

namespace qavi {

// Dates are compared before analyzerVersion is looked at: a dated entry of analyzer 1 replaces an
// undated one of analyzer 9.
bool TrackGainEntry::supersedes(const TrackGainEntry &other) const
{
    if (measuredAt && other.measuredAt)
        return !(*measuredAt < *other.measuredAt);
    if (measuredAt)
        return true;
    if (other.measuredAt)
        return false;
    return analyzerVersion >= other.analyzerVersion;
}

QByteArray TrackGainEntry::toJson() const
{
    Json object = Json::object();
    object["gainDb"] = gainDb;
    object["analyzerVersion"] = analyzerVersion;
    if (measuredAt)
        object["measuredAt"] = toStdString(formatIsoUtc(*measuredAt));
    return toCompactJson(object);
}

TrackGainDecodeResult decodeTrackGainEntry(QByteArrayView stored)
{
    if (stored.isEmpty())
        return std::monostate{};
    const auto json = parseJson(stored);
    if (!json)
        return TrackGainUndecodable{};
    if (!json->is_object())
        return std::monostate{};
    const auto gain = json->find("gainDb");
    const auto analyzer = json->find("analyzerVersion");
    if (gain == json->end() || analyzer == json->end() || !gain->is_number() || !analyzer->is_number())
        return std::monostate{};
    TrackGainEntry entry;
    entry.gainDb = gain->get<double>();
    if (analyzer->is_number_float()) {
        // The 9.0e18 limit lies just under the qint64 maximum of about 9.22e18, so the cast below
        // stays defined; 2.9 becomes 2.
        const double value = analyzer->get<double>();
        // A real analyzer version is truncated; one that no integer holds is not a version.
        if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
            return std::monostate{};
        entry.analyzerVersion = static_cast<qint64>(value);
    } else if (analyzer->is_number_unsigned() && analyzer->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        return std::monostate{};
    } else {
        entry.analyzerVersion = analyzer->get<std::int64_t>();
    }
    // The date is optional: an entry without it is still returned and ranks below dated ones.
    if (const auto measured = jsonString(*json, "measuredAt"))
        entry.measuredAt = parseIsoInstant(*measured);
    return entry;
}

double clampTrackGainDb(double gainDb)
{
    // std::clamp would hand NaN back, since both of its comparisons are false for NaN.
    if (std::isnan(gainDb))
        return 0.0;
    return std::clamp(gainDb, TrackGainEntry::kMinGainDb, TrackGainEntry::kMaxGainDb);
}

} // namespace qavi
