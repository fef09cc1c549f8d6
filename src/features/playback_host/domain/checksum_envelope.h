#pragma once

// The checksum envelope of a playback-host file: {"payload": <object>, "sha256": <digest>}, where
// the digest is the SHA-256 of the payload's canonical text and the whole file is the envelope's
// canonical text. Reading accepts a file only when every byte is exactly what writing it produces.

#include "core/json/stored_json.h"

#include <QString>

namespace qavi::host {

struct VerifiedGenerationEnvelope {
    Json payload;
    QString sha256;
};

// 64 lower-case hexadecimal digits: SHA-256 over the canonical UTF-8 text of the value.
QString canonicalSha256(const Json &value);
// True when the text is 64 characters of 0-9 and a-f.
bool isLowerCaseSha256(QStringView text);

// The envelope's canonical text for a payload object (ArgumentError "payload" otherwise).
QByteArray checksumEnvelopeText(const Json &payload);

// Verifies an envelope file's whole text. Throws RecordFormatError: "Checksum envelope is not valid
// JSON"; "checksum_envelope must be an object"; "checksum_envelope has unexpected or missing fields";
// "checksum_envelope.payload must be an object"; "checksum_envelope.sha256 must be a non-empty
// string"; "Checksum envelope failed canonical digest verification" (digest not lower-case hex, text
// not canonical, or digest not the payload's).
VerifiedGenerationEnvelope verifyChecksumEnvelope(QByteArrayView text);

} // namespace qavi::host
