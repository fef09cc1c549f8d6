/*
 * Wraps a payload object together with the SHA-256 of its canonical text, and unwraps it again
 * only if the text is exactly what wrapping would give. Writing and verifying both build the
 * envelope through envelopeOf and canonicalJson, so a change to either affects which existing
 * files are still accepted.
 */
#include "features/playback_host/domain/checksum_envelope.h"

#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_json.h"

#include <QCryptographicHash>

namespace qavi::host {

QString canonicalSha256(const Json &value)
{
    return QString::fromLatin1(QCryptographicHash::hash(canonicalJson(value), QCryptographicHash::Sha256).toHex());
}

bool isLowerCaseSha256(QStringView text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        // Upper-case digits are refused because toHex() in canonicalSha256 writes lower case.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

namespace {

Json envelopeOf(const Json &payload, const QString &sha256)
{
    Json envelope = Json::object();
    envelope["payload"] = payload;
    envelope["sha256"] = sha256.toStdString();
    return envelope;
}

} // namespace

QByteArray checksumEnvelopeText(const Json &payload)
{
    // The reader demands an object as payload, so anything else is stopped here before it becomes
    // an unreadable file.
    if (!payload.is_object())
        throw ArgumentError(QStringLiteral("payload"), QStringLiteral("must be an object"));
    return canonicalJson(envelopeOf(payload, canonicalSha256(payload)));
}

VerifiedGenerationEnvelope verifyChecksumEnvelope(QByteArrayView text)
{
    const auto decoded = parseJson(text);
    if (!decoded)
        throw RecordFormatError(QStringLiteral("Checksum envelope is not valid JSON"));
    const QString context = QStringLiteral("checksum_envelope");
    const Json &envelope = requireJsonObject(*decoded, context);
    requireExactKeys(envelope, {"payload", "sha256"}, context);
    const Json &payload = requireJsonObject(envelope.at("payload"), QStringLiteral("checksum_envelope.payload"));
    const QString sha256 = requireNonEmptyString(envelope, "sha256", context);

    // The three checks below share one message; the shape errors above keep their own.
    const auto refused = [] {
        return RecordFormatError(QStringLiteral("Checksum envelope failed canonical digest verification"));
    };
    if (!isLowerCaseSha256(sha256))
        throw refused();
    // Any difference from the writer's bytes (white space, member order, escaping, a final line
    // break) is refused, so a file is never accepted after an edit that leaves the values equal.
    if (canonicalJson(envelopeOf(payload, sha256)) != text)
        throw refused();
    // The comparison above rebuilt the envelope with the stored digest, so it passes even for a
    // wrong one. This step ties the digest to the payload.
    if (canonicalSha256(payload) != sha256)
        throw refused();
    return {payload, sha256};
}

} // namespace qavi::host
