/*
 * Turns a device schedule into compact JSON bytes and back, working on nothing but its arguments.
 * Encoding writes one object holding an array of entries; decoding checks the same shape and gives
 * up at the first entry it cannot read, so a caller gets a whole schedule or a reason why there is
 * none. Both directions spell the member names as separate literals, so renaming a required one on
 * a single side makes freshly written records decode as corrupt.
 */
#include "features/schedule/data/own_schedule_record.h"

#include "core/json/stored_json.h"

#include <limits>

namespace qavi::OwnScheduleRecord {

namespace {

Json encodeEntry(const ScheduleEntry &entry)
{
    Json object = Json::object();
    object["dowMask"] = std::int64_t(entry.dowMask);
    object["startMinute"] = std::int64_t(entry.startMinute);
    object["endMinute"] = std::int64_t(entry.endMinute);
    object["channelId"] = toStdString(entry.channelId);
    // The decoder turns an absent name back into an empty string, so leaving it out loses nothing.
    if (!entry.sourceScheduleName.isEmpty())
        object["sourceScheduleName"] = toStdString(entry.sourceScheduleName);
    return object;
}

// An integer member that fits an int; none otherwise (values beyond it cannot have been written
// by this device and are as foreign as a string).
std::optional<int> intMember(const Json &object, std::string_view key)
{
    const auto value = jsonInt64(object, key);
    // Checked while still 64 bits wide, because the cast below would change a larger value
    // silently: with a 32-bit int, 4294967297 would become 1.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*value);
}

std::optional<ScheduleEntry> decodeEntry(const Json &element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto dowMask = intMember(element, "dowMask");
    const auto startMinute = intMember(element, "startMinute");
    const auto endMinute = intMember(element, "endMinute");
    const auto channelId = jsonString(element, "channelId");
    // Tests presence, not value, so a start minute of 0 is accepted.
    if (!dowMask || !startMinute || !endMinute || !channelId)
        return std::nullopt;
    ScheduleEntry entry;
    entry.dowMask = *dowMask;
    entry.startMinute = *startMinute;
    entry.endMinute = *endMinute;
    entry.channelId = *channelId;
    // The one optional member: when no string can be read, the name becomes empty and the entry
    // still counts.
    entry.sourceScheduleName = jsonString(element, "sourceScheduleName").value_or(QString());
    return entry;
}

} // namespace

QByteArray encode(const DeviceSchedule &schedule)
{
    Json object = Json::object();
    object["schemaVersion"] = std::int64_t(kSchemaVersion);
    object["enabled"] = schedule.enabled;
    object["version"] = std::int64_t(schedule.version);
    object["timezone"] = toStdString(schedule.timezone);
    Json entries = Json::array();
    for (const auto &entry : schedule.entries)
        entries.push_back(encodeEntry(entry));
    object["entries"] = std::move(entries);
    return toCompactJson(object);
}

DecodeResult decode(QByteArrayView stored)
{
    if (stored.isEmpty())
        return Absent{};
    QString parseError;
    const auto json = parseJson(stored, &parseError);
    if (!json)
        return Unparseable{parseError};
    // An absent version yields an empty optional, which is unequal to 1 and therefore just as
    // corrupt as a 2.
    if (!json->is_object() || jsonInt64(*json, "schemaVersion") != std::optional<std::int64_t>(kSchemaVersion))
        return Corrupt{};
    const auto enabled = jsonBool(*json, "enabled");
    const auto version = jsonInt64(*json, "version");
    const auto timezone = jsonString(*json, "timezone");
    const auto entries = json->find("entries");
    if (!enabled || !version || !timezone || entries == json->end() || !entries->is_array())
        return Corrupt{};
    DeviceSchedule schedule;
    schedule.enabled = *enabled;
    schedule.version = *version;
    schedule.timezone = *timezone;
    schedule.entries.reserve(qsizetype(entries->size()));
    for (const auto &element : *entries) {
        auto entry = decodeEntry(element);
        if (!entry)
            return Corrupt{};
        schedule.entries.push_back(std::move(*entry));
    }
    return schedule;
}

} // namespace qavi::OwnScheduleRecord
