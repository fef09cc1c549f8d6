/*
 * Turns a routing snapshot into checksummed JSON text and back. Encoding wraps a payload of schema
 * version, generation and bindings in an envelope with its SHA-256. Decoding first proves that the
 * text is exactly what the writer would produce, then passes the payload to
 * decodeOutputRoutingPayload(), which settles the schema version before it reads anything else.
 * Malformed content ends in RecordFormatError through invalid(), while a newer schema has its own
 * exception so that callers can tell the two apart.
 */
#include "features/playback_host/routing/output_routing_binding_file.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"

#include <set>

namespace qavi {

namespace {

// Being noreturn, it lets callers dereference an optional straight after a failed check has called
// it.
[[noreturn]] void invalid(const char *message)
{
    throw RecordFormatError(QString::fromLatin1(message));
}

} // namespace

QByteArray encodeOutputRoutingBindingFile(const OutputRoutingSnapshot &snapshot)
{
    // Created as an array so that a snapshot without bindings is written as [], which the
    // decoder's array check requires.
    Json bindings = Json::array();
    for (const auto &binding : snapshot.bindings()) {
        Json entry = Json::object();
        entry["device_id"] = binding.deviceId.text().toStdString();
        entry["endpoint_id"] = binding.endpointId.text().toStdString();
        bindings.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["schema_version"] = 1;
    payload["generation"] = snapshot.generation();
    payload["bindings"] = std::move(bindings);
    return host::checksumEnvelopeText(payload);
}

OutputRoutingSnapshot decodeOutputRoutingBindingFile(QByteArrayView text, std::optional<std::int64_t> expectedGeneration)
{
    const auto decoded = parseJson(text);
    if (!decoded)
        invalid("output routing checksum is invalid");
    const QString context = QStringLiteral("output_routing_envelope");
    const Json &envelope = host::requireJsonObject(*decoded, context);
    host::requireExactKeys(envelope, {"payload", "sha256"}, context);
    const Json &payload = host::requireJsonObject(envelope.at("payload"), QStringLiteral("output_routing_envelope.payload"));
    const Json &digest = envelope.at("sha256");
    // The type is checked first because get_ref() works only on a value that really is a string.
    if (!digest.is_string())
        invalid("output routing checksum is invalid");
    const QString sha256 = QString::fromStdString(digest.get_ref<const std::string &>());
    // Rebuilt from the parsed parts and serialised again for comparison with the input. One extra
    // space after a colon parses to the same values but gives different text, so it is refused.
    Json rebuilt = Json::object();
    rebuilt["payload"] = payload;
    rebuilt["sha256"] = digest;
    // The text must be exactly the writer's: any white space, reordering or escaping difference is
    // refused along with a wrong digest.
    if (!host::isLowerCaseSha256(sha256) || host::canonicalJson(rebuilt) != text
        || host::canonicalSha256(payload) != sha256)
        invalid("output routing checksum is invalid");
    return decodeOutputRoutingPayload(payload, expectedGeneration);
}

// Can be called without the envelope step, so it checks for itself that the payload is an object.
OutputRoutingSnapshot decodeOutputRoutingPayload(const Json &payload, std::optional<std::int64_t> expectedGeneration)
{
    host::requireJsonObject(payload, QStringLiteral("output_routing_envelope.payload"));
    // The contains() test comes first because at() throws its own exception for a missing key.
    const auto schema = payload.contains("schema_version") ? host::integerValue(payload.at("schema_version"))
                                                           : std::nullopt;
    if (!schema) {
        // A very large version number is still a version number: a newer writer's.
        const auto member = payload.find("schema_version");
        // Catches numbers too large for a signed 64-bit value, such as 9223372036854775808. A
        // missing member falls through to the invalid case.
        if (member != payload.end() && member->is_number_unsigned())
            throw OutputRoutingNewerSchema();
        invalid("output routing schema version is invalid");
    }
    // Tested before the exact key check: a version 2 payload with extra members is reported as
    // newer, not as malformed.
    if (*schema > 1)
        throw OutputRoutingNewerSchema();
    host::requireExactKeys(payload, {"schema_version", "generation", "bindings"}, QStringLiteral("output_routing_payload"));
    // What remains here is zero or a negative version.
    if (*schema != 1)
        invalid("output routing schema version is unsupported");

    const auto generation = host::integerValue(payload.at("generation"));
    // Without an expected generation, any value from 0 up is accepted; with one, it must match
    // exactly, so a payload of 7 is refused when 8 is expected.
    if (!generation || *generation < 0 || (expectedGeneration && *generation != *expectedGeneration)
        || !payload.at("bindings").is_array())
        invalid("output routing payload is invalid");

    std::vector<OutputBinding> bindings;
    std::set<QString> devices;
    std::set<QString> endpoints;
    for (const Json &entry : payload.at("bindings")) {
        const QString context = QStringLiteral("output_routing_binding");
        host::requireJsonObject(entry, context);
        host::requireExactKeys(entry, {"device_id", "endpoint_id"}, context);
        if (!entry.at("device_id").is_string() || !entry.at("endpoint_id").is_string())
            invalid("output routing binding fields are invalid");
        const auto deviceId =
            PlaybackHostDeviceId::parse(QString::fromStdString(entry.at("device_id").get_ref<const std::string &>()));
        const auto endpointId =
            EndpointId::parse(QString::fromStdString(entry.at("endpoint_id").get_ref<const std::string &>()));
        // Each device and each endpoint may appear once. Two devices bound to the same endpoint
        // fail at the second entry, even though the devices differ.
        if (!devices.insert(deviceId.text()).second || !endpoints.insert(endpointId.text()).second)
            invalid("output routing bindings are not exclusive");
        bindings.push_back({deviceId, endpointId});
    }
    return OutputRoutingSnapshot(*generation, std::move(bindings));
}

} // namespace qavi
