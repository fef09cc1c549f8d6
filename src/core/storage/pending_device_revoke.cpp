/*
 * Converts one pending revoke to and from JSON and makes the copy that counts another failed send.
 * Decoding is strict: a record comes back complete or a RecordFormatError is thrown.
 */
#include "core/storage/pending_device_revoke.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/time/iso8601.h"

namespace qavi {

namespace {
const QString kMalformed = QStringLiteral("Malformed pending device revoke record");
} // namespace

PendingDeviceRevoke PendingDeviceRevoke::withAttempt() const
{
    // The original keeps its count, so 2 becomes 3 only in the copy; the stored record changes
    // once that copy is put in the queue.
    PendingDeviceRevoke copy = *this;
    ++copy.attempts;
    return copy;
}

QString PendingDeviceRevoke::toString() const
{
    return QStringLiteral("PendingDeviceRevoke(deviceId: %1, attempts: %2)").arg(deviceId).arg(attempts);
}

Json PendingDeviceRevoke::toJson() const
{
    Json object = Json::object();
    object["deviceId"] = toStdString(deviceId);
    object["token"] = toStdString(token);
    object["signedOutAt"] = toStdString(formatIsoUtc(signedOutAt));
    object["attempts"] = attempts;
    return object;
}

PendingDeviceRevoke PendingDeviceRevoke::fromJson(const Json &object)
{
    const auto deviceId = jsonString(object, "deviceId");
    const auto token = jsonString(object, "token");
    const auto signedOutAt = jsonString(object, "signedOutAt");
    const auto attempts = jsonInt64(object, "attempts");
    // The test on attempts is for presence, not value, so a count of 0 is accepted.
    if (!deviceId || deviceId->isEmpty() || !token || token->isEmpty() || !signedOutAt || !attempts)
        throw RecordFormatError(kMalformed);
    const auto instant = parseIsoInstant(*signedOutAt);
    if (!instant)
        throw RecordFormatError(QStringLiteral("Invalid date format"));
    // Values are matched to fields by position; swapping the id and the token would still compile.
    return PendingDeviceRevoke{*deviceId, *token, *instant, *attempts};
}

} // namespace qavi
