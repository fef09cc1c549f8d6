/*
 * Converts the paired-device record to and from JSON. Reading forgives absent fields but not
 * wrongly typed ones: one helper tells the two apart, and a second turns absence into empty text.
 * Writing puts out each text even when it is empty.
 */
#include "core/storage/paired_device_info.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/time/iso8601.h"

namespace qavi {

namespace {

// The text under `key`: none when missing or null; a value of another type is a format error.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RecordFormatError(QStringLiteral("Paired device record: \"%1\" is not a string").arg(QLatin1String(key)));
    return toQString(it->get<std::string>());
}

QString text(const Json &object, const char *key)
{
    return optionalText(object, key).value_or(QString());
}

} // namespace

PairedDeviceInfo PairedDeviceInfo::copyWith(std::optional<UtcTime> newPairedAt) const
{
    // Passing none cannot erase a stored time, since only a given value is assigned.
    PairedDeviceInfo copy = *this;
    if (newPairedAt)
        copy.pairedAt = newPairedAt;
    return copy;
}

Json PairedDeviceInfo::toJson() const
{
    Json object = Json::object();
    object["deviceId"] = toStdString(deviceId);
    object["zoneId"] = toStdString(zoneId);
    object["zoneName"] = toStdString(zoneName);
    object["name"] = toStdString(name);
    object["platform"] = toStdString(platform);
    object["status"] = toStdString(status);
    if (pairedAt)
        object["pairedAt"] = toStdString(formatIsoUtc(*pairedAt));
    return object;
}

PairedDeviceInfo PairedDeviceInfo::fromJson(const Json &object)
{
    if (!object.is_object())
        throw RecordFormatError(QStringLiteral("Paired device record is not an object"));
    PairedDeviceInfo info;
    info.deviceId = text(object, "deviceId");
    // The fallback depends on absence, not emptiness: a null "zoneId" with "branchId" "b1" gives
    // "b1", but an empty "zoneId" stays empty.
    auto zoneId = optionalText(object, "zoneId");
    if (!zoneId)
        zoneId = optionalText(object, "branchId");
    info.zoneId = zoneId.value_or(QString());
    info.zoneName = text(object, "zoneName");
    info.name = text(object, "name");
    info.platform = text(object, "platform");
    info.status = text(object, "status");
    // Text that does not parse leaves the time absent instead of throwing, so readSeedPairedDevice
    // treats such a record as unstamped and gives it a new time.
    if (const auto pairedAt = optionalText(object, "pairedAt"))
        info.pairedAt = parseIsoInstant(*pairedAt);
    return info;
}

} // namespace qavi
