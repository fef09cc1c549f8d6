// The output-routing binding files: a whole file, and (so that the fuzzer gets past the digest) the
// same input read as a payload. Whatever is accepted is written back to the same text.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/routing/output_routing_binding_file.h"

using namespace qavi;

// The bindings are passed with dev-b ahead of dev-a. The file with a line break added must be
// refused: were it accepted, the writer's text would lack that last byte and the comparison with
// the input would fail. The bare payload is there for the second half of the target.
std::vector<QByteArray> qaviFuzzSeeds()
{
    const OutputRoutingSnapshot snapshot(
        7, {{PlaybackHostDeviceId::parse(QStringLiteral("dev-b")), EndpointId::parse(QStringLiteral("alsa_output.usb-2"))},
            {PlaybackHostDeviceId::parse(QStringLiteral("dev-a")), EndpointId::parse(QStringLiteral("Speakers \u00e9"))}});
    const QByteArray file = encodeOutputRoutingBindingFile(snapshot);
    const QByteArray empty = encodeOutputRoutingBindingFile(OutputRoutingSnapshot(0, {}));
    return {file, empty, file + "\n", toCompactJson(host::verifyChecksumEnvelope(file).payload),
            QByteArray(R"({"schema_version":2,"anything":true})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    try {
        const auto snapshot = decodeOutputRoutingBindingFile(bytes);
        // Compared with the input bytes themselves, so a file has just one accepted spelling.
        fuzz::check(encodeOutputRoutingBindingFile(snapshot) == bytes, "accepted file is not the writer's text");
    } catch (const RecordFormatError &) {
    } catch (const OutputRoutingNewerSchema &) {
    }
    // Reached whether the whole file was accepted or refused; input that is not JSON has no
    // payload to try.
    const auto payload = parseJson(bytes);
    if (!payload)
        return 0;
    try {
        const auto snapshot = decodeOutputRoutingPayload(*payload);
        const QByteArray written = encodeOutputRoutingBindingFile(snapshot);
        // Snapshots are compared here, not texts, since a payload may be spelled differently from
        // the writer's. The snapshot's own generation is passed to the decoder along with the
        // file.
        fuzz::check(decodeOutputRoutingBindingFile(written, snapshot.generation()) == snapshot,
                    "written snapshot reads back differently");
    } catch (const RecordFormatError &) {
    } catch (const OutputRoutingNewerSchema &) {
    }
    return 0;
}
