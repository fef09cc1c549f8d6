// The checksum envelope of the host's generation files: whatever the reader accepts is exactly the
// text the writer makes of the payload it returns.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/checksum_envelope.h"

using namespace qavi;

// Passes the raw input to the envelope reader and rebuilds the text from the payload it returns.
// The seeds hold a mixed payload with nested values and non-ASCII text, the same text with a
// newline added, an empty payload and a digest that is too short.
std::vector<QByteArray> qaviFuzzSeeds()
{
    Json payload = Json::object();
    payload["schema_version"] = 1;
    payload["generation"] = 3;
    payload["name"] = "Qu\xc3\xa1n \xf0\x9f\x8e\xb5 \"x\"";
    payload["list"] = Json::array({nullptr, true, -5, Json::object({{"b", 1}, {"a", 2}})});
    const QByteArray written = host::checksumEnvelopeText(payload);
    return {written, written + "\n", host::checksumEnvelopeText(Json::object()),
            QByteArray(R"({"payload":[],"sha256":"00"})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    host::VerifiedGenerationEnvelope envelope;
    try {
        envelope = host::verifyChecksumEnvelope(bytes);
    } catch (const RecordFormatError &) {
        return 0;
    }
    // Compared with the raw bytes, not with parsed JSON: if the reader took the seed with the
    // extra newline, this check would fail.
    fuzz::check(host::checksumEnvelopeText(envelope.payload) == bytes, "accepted envelope is not the writer's text");
    fuzz::check(host::canonicalSha256(envelope.payload) == envelope.sha256, "accepted digest is not the payload's");
    return 0;
}
