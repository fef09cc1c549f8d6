/*
 * Converts a host setup draft to and from a JSON file text protected by a checksum. Writing goes
 * through toJson and wraps the payload in an envelope of payload and sha256. Reading runs the
 * other way: it parses the text, checks the envelope, compares the digest and the exact text, and
 * only then lets fromJson check the fields. Refusals raised directly here are RecordFormatError,
 * and no partly filled draft is returned.
 */
#include "features/playback_host/data/host_setup_draft.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"

namespace qavi {

namespace {

const QString kContext = QStringLiteral("host_setup_draft");
const QString kLocationContext = QStringLiteral("host_setup_draft.location");
const QString kEnvelopeContext = QStringLiteral("host_setup_draft_envelope");

// Marked noreturn because callers go on to dereference optionals right after the check that calls
// it.
[[noreturn]] void formatError(const char *text)
{
    throw RecordFormatError(QString::fromLatin1(text));
}

Json optionalText(const std::optional<QString> &text)
{
    // An absent text is written as null instead of being left out, so the set of keys is the same
    // for each draft.
    return text ? Json(text->toStdString()) : Json(nullptr);
}

QString textOf(const Json &value)
{
    // get throws the JSON library's own type error for a value that is not a string, so callers
    // test is_string first.
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

Json HostSetupDraft::toJson() const
{
    // Values are written as they are, without checks. A draft with an empty device name can be
    // turned into JSON here, but fromJson refuses it.
    Json locationJson = Json::object();
    locationJson["location_id"] = location.locationId.toStdString();
    locationJson["branch_id"] = location.branchId.toStdString();
    locationJson["branch_name"] = location.branchName.toStdString();
    locationJson["zone_id"] = location.zoneId.toStdString();
    locationJson["zone_name"] = location.zoneName.toStdString();
    locationJson["registered_count"] = location.registeredCount;
    locationJson["allowed_count"] = location.allowedCount;
    locationJson["suggested_device_name"] = optionalText(location.suggestedDeviceName);

    Json payload = Json::object();
    payload["customer_id"] = customerId.toStdString();
    payload["customer_name"] = customerName.toStdString();
    payload["usage_mode"] = usageModeText(usageMode).toStdString();
    // Moves the object into the payload, so locationJson must not be used after this.
    payload["location"] = std::move(locationJson);
    payload["device_name"] = deviceName.toStdString();
    payload["endpoint_id"] = endpointId.toStdString();
    payload["listen_test_acknowledged"] = listenTestAcknowledged;
    return payload;
}

HostSetupDraft HostSetupDraft::fromJson(const Json &payload)
{
    host::requireJsonObject(payload, kContext);
    // The key lists here and below mirror toJson. A field added there must be added to its list
    // and read back here, or newly written drafts no longer load. With the keys settled, the at()
    // calls below find their members.
    host::requireExactKeys(payload,
                           {"customer_id", "customer_name", "usage_mode", "location", "device_name", "endpoint_id",
                            "listen_test_acknowledged"},
                           kContext);
    const Json &location = host::requireJsonObject(payload.at("location"), kLocationContext);
    host::requireExactKeys(location,
                           {"location_id", "branch_id", "branch_name", "zone_id", "zone_name", "registered_count",
                            "allowed_count", "suggested_device_name"},
                           kLocationContext);

    const Json &suggested = location.at("suggested_device_name");
    const Json &acknowledged = payload.at("listen_test_acknowledged");
    // Both types are settled before use: textOf needs a string, and get<bool> throws the library's
    // error on any other type.
    if (!(suggested.is_null() || suggested.is_string()) || !acknowledged.is_boolean())
        formatError("host setup draft fields are invalid");

    HostSetupDraft draft;
    draft.customerId = host::requireNonEmptyString(payload, "customer_id", kContext);
    draft.customerName = host::requireNonEmptyString(payload, "customer_name", kContext);

    const Json &mode = payload.at("usage_mode");
    // A mode that is not a string ends in the same error as an unknown word, without reaching
    // textOf.
    const std::optional<UsageMode> usageMode = mode.is_string() ? usageModeFromText(textOf(mode)) : std::nullopt;
    if (!usageMode)
        formatError("usage_mode must be single or multi");
    draft.usageMode = *usageMode;

    draft.location.locationId = host::requireNonEmptyString(location, "location_id", kLocationContext);
    draft.location.branchId = host::requireNonEmptyString(location, "branch_id", kLocationContext);
    draft.location.branchName = host::requireNonEmptyString(location, "branch_name", kLocationContext);
    draft.location.zoneId = host::requireNonEmptyString(location, "zone_id", kLocationContext);
    draft.location.zoneName = host::requireNonEmptyString(location, "zone_name", kLocationContext);

    // Zero is allowed here, for a location with no device registered yet, while allowed_count must
    // be at least 1. Each count is checked by itself, not against the other.
    const std::optional<std::int64_t> registered = host::integerValue(location.at("registered_count"));
    if (!registered || *registered < 0)
        formatError("host_setup_draft.location.registered_count must be a non-negative integer");
    draft.location.registeredCount = *registered;
    draft.location.allowedCount = host::requirePositiveInt(location, "allowed_count", kLocationContext);
    // Null leaves the suggestion unset, while an empty string is kept as a present but empty text.
    if (suggested.is_string())
        draft.location.suggestedDeviceName = textOf(suggested);

    draft.deviceName = host::requireNonEmptyString(payload, "device_name", kContext);
    draft.endpointId = host::requireNonEmptyString(payload, "endpoint_id", kContext);
    draft.listenTestAcknowledged = acknowledged.get<bool>();
    return draft;
}

QByteArray hostSetupDraftFileText(const HostSetupDraft &draft)
{
    return host::checksumEnvelopeText(draft.toJson());
}

HostSetupDraft parseHostSetupDraftFileText(QByteArrayView text)
{
    // An empty optional means that the text did not parse; it is turned into the same exception
    // type as the other refusals.
    const std::optional<Json> envelope = parseJson(text);
    if (!envelope)
        formatError("host setup draft is not valid JSON");
    host::requireJsonObject(*envelope, kEnvelopeContext);
    host::requireExactKeys(*envelope, {"payload", "sha256"}, kEnvelopeContext);
    const Json &payload = host::requireJsonObject(envelope->at("payload"), kEnvelopeContext + u".payload");
    const QString digest = host::requireNonEmptyString(*envelope, "sha256", kEnvelopeContext);
    // The digest covers the payload only, so the whole text is also compared with a freshly built
    // envelope. An added space between two members leaves the parsed payload and its digest
    // unchanged, yet the text differs and is refused. The temporary envelope text lives until the
    // end of the condition, long enough for the view on it.
    if (digest != host::canonicalSha256(payload) || text != QByteArrayView(host::checksumEnvelopeText(payload)))
        formatError("host setup draft checksum is invalid");
    // Runs last, so a payload changed after writing is reported as a checksum error, and field
    // errors concern payloads whose checksum matches.
    return HostSetupDraft::fromJson(payload);
}

} // namespace qavi
