#pragma once

// The content of one output-routing binding file: the canonical text of a checksum envelope whose
// payload is {"schema_version": 1, "generation": n, "bindings": [{"device_id", "endpoint_id"}…]}.

#include "core/json/stored_json.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QByteArray>

#include <optional>
#include <stdexcept>

namespace qavi {

// A file written by a newer version of the program: not damage, but nothing this one may read or
// overwrite.
class OutputRoutingNewerSchema : public std::runtime_error {
public:
    OutputRoutingNewerSchema() : std::runtime_error("output routing schema version is newer") {}
};

// The file text of a snapshot.
QByteArray encodeOutputRoutingBindingFile(const OutputRoutingSnapshot &snapshot);

// Reads a file's whole text; with `expectedGeneration`, the payload must hold that generation.
// Throws OutputRoutingNewerSchema for "schema_version" above 1, RecordFormatError for anything else
// that is not exactly what the writer writes: "output routing checksum is invalid", "output routing
// schema version is invalid" / "… is unsupported", "output routing payload is invalid", "output
// routing binding fields are invalid", "output routing bindings are not exclusive", the strict-reader
// texts of "output_routing_envelope", "output_routing_payload" and "output_routing_binding", and the
// identifier texts of PlaybackHostDeviceId and EndpointId.
OutputRoutingSnapshot decodeOutputRoutingBindingFile(QByteArrayView text,
                                                     std::optional<std::int64_t> expectedGeneration = std::nullopt);
// The payload part of the same reading (from the schema version on).
OutputRoutingSnapshot decodeOutputRoutingPayload(const Json &payload,
                                                 std::optional<std::int64_t> expectedGeneration = std::nullopt);

} // namespace qavi
