/*
 * Applies the Connect protocol's rules to bytes and values already in memory; no networking
 * happens here. Failed answers go from HTTP status and JSON body to a ConnectError, and the
 * content type of a good answer is checked for the unary or the stream form. Stream bytes pass
 * through an EnvelopeReader, whose append() and next() share a buffer and a read offset; the
 * payload of the end-of-stream frame is then what endOfStreamError() judges. Malformed service
 * input comes back as an error or an empty optional.
 */
#include "gen/connect/connect_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace qavi::connect {

namespace {

// A Connect error object {"code": …, "message": …}; none unless it names a code of the protocol
// and its message, when present, is a string.
std::optional<ConnectError> errorFromJson(const QJsonValue &value, const ConnectError::Metadata &metadata)
{
    // Each empty return sends errorForHttpStatus() to its fallback, which builds the error from
    // the HTTP status instead.
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue code = object.value(QLatin1String("code"));
    if (!code.isString())
        return std::nullopt;
    const auto known = connectCodeFromName(code.toString());
    if (!known)
        return std::nullopt;
    const QJsonValue message = object.value(QLatin1String("message"));
    if (!message.isUndefined() && !message.isNull() && !message.isString())
        return std::nullopt;
    // An absent or null message reads as an empty string here, so the code alone is enough for a
    // usable error.
    return ConnectError(*known, message.toString(), metadata);
}

} // namespace

ConnectCode codeForHttpStatus(int httpStatus)
{
    switch (httpStatus) {
    case 400:
        return ConnectCode::internal;
    case 401:
        return ConnectCode::unauthenticated;
    case 403:
        return ConnectCode::permissionDenied;
    case 404:
        return ConnectCode::unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
        return ConnectCode::unavailable;
    // Statuses such as 500 have no case of their own and end here as unknown, not as unavailable.
    default:
        return ConnectCode::unknown;
    }
}

ConnectError errorForHttpStatus(int httpStatus, QByteArrayView body, ConnectError::Metadata metadata)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        // The metadata goes in by const reference because the fallback below still needs it when
        // the body is rejected.
        if (auto error = errorFromJson(document.object(), metadata))
            return *error;
    }
    return ConnectError(codeForHttpStatus(httpStatus), QStringLiteral("HTTP %1").arg(httpStatus), std::move(metadata));
}

std::optional<ConnectError> checkContentType(const QByteArray &contentType, bool stream,
                                             const ConnectError::Metadata &metadata)
{
    // The protocol's content types: application/[connect+](proto|json[; charset=utf-8]).
    static const QRegularExpression protocolType(
        QStringLiteral("^application/(connect\\+)?(?:(json)(?:; ?charset=utf-?8)?|(proto))$"),
        QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromLatin1(contentType);
    const auto match = protocolType.match(text);
    // Group 3 is set only for proto, since json lands in group 2, and group 1 marks the stream
    // form. With stream true, "application/connect+proto" passes, "application/proto" and
    // "application/connect+json" give internal, and "text/html" gives unknown.
    if (match.hasMatch() && match.hasCaptured(3) && match.hasCaptured(1) == stream)
        return std::nullopt;
    const auto code = match.hasMatch() ? ConnectCode::internal : ConnectCode::unknown;
    return ConnectError(code, QStringLiteral("unsupported content type ") + text, metadata);
}

QByteArray encodeEnvelope(QByteArrayView payload, std::uint8_t flags)
{
    // The length field has 32 bits, so a payload must stay below 4 GiB. A payload of 300 bytes
    // (0x012C) gets the length bytes 00 00 01 2C and an envelope of 305 bytes.
    const auto size = static_cast<std::uint32_t>(payload.size());
    QByteArray envelope;
    envelope.reserve(5 + payload.size());
    envelope.append(static_cast<char>(flags));
    envelope.append(static_cast<char>((size >> 24) & 0xFF));
    envelope.append(static_cast<char>((size >> 16) & 0xFF));
    envelope.append(static_cast<char>((size >> 8) & 0xFF));
    envelope.append(static_cast<char>(size & 0xFF));
    envelope.append(payload);
    return envelope;
}

void EnvelopeReader::append(QByteArrayView bytes)
{
    // Drop what was consumed before growing, so a long-lived stream keeps a small buffer.
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

std::optional<Envelope> EnvelopeReader::next()
{
    // Five bytes are the flags and the length; with fewer, the size cannot be read yet.
    if (pendingBytes() < 5)
        return std::nullopt;
    const auto *header = reinterpret_cast<const unsigned char *>(m_buffer.constData() + m_offset);
    const std::uint32_t size = (std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16)
        | (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]);
    // The offset has not moved yet, so a later call reads the same header again. With 12 bytes
    // pending and a size of 10, only 7 payload bytes are there and the envelope waits for 3 more.
    if (static_cast<std::uint64_t>(pendingBytes() - 5) < size)
        return std::nullopt;
    Envelope envelope;
    envelope.flags = header[0];
    // The payload is a byte array of its own, so it stays valid when append() later removes the
    // consumed bytes.
    envelope.payload = m_buffer.mid(m_offset + 5, qsizetype(size));
    m_offset += 5 + qsizetype(size);
    return envelope;
}

std::optional<ConnectError> endOfStreamError(QByteArrayView json, ConnectError::Metadata metadata)
{
    // Captures the metadata by reference, so an error raised midway through the loop below also
    // carries the entries added up to then.
    const auto invalid = [&metadata] {
        return ConnectError(ConnectCode::unknown, QStringLiteral("invalid end stream"), metadata);
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalid();
    const QJsonObject object = document.object();

    const QJsonValue trailers = object.value(QLatin1String("metadata"));
    // Metadata may be absent, but a null one is invalid, whereas a null error further down counts
    // as a normal end.
    if (!trailers.isUndefined()) {
        if (!trailers.isObject())
            return invalid();
        const QJsonObject map = trailers.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it.value().isArray())
                return invalid();
            for (const QJsonValue &value : it.value().toArray()) {
                if (!value.isString())
                    return invalid();
                // One entry per value, under a lower-case key: {"X-Id": ["1", "2"]} adds x-id
                // twice.
                metadata.append({it.key().toLower().toLatin1(), value.toString().toUtf8()});
            }
        }
    }

    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isUndefined() || error.isNull())
        return std::nullopt;
    if (!error.isObject())
        return invalid();
    const QJsonObject errorObject = error.toObject();
    const QJsonValue message = errorObject.value(QLatin1String("message"));
    if (!message.isUndefined() && !message.isNull() && !message.isString())
        return invalid();
    // A code the protocol does not know reads as unknown, keeping the service's message.
    const QJsonValue code = errorObject.value(QLatin1String("code"));
    // Unlike in errorFromJson(), an unusable code does not reject the object; a missing or
    // non-string code also becomes unknown.
    const auto known = code.isString() ? connectCodeFromName(code.toString()) : std::nullopt;
    return ConnectError(known.value_or(ConnectCode::unknown), message.toString(), std::move(metadata));
}

} // namespace qavi::connect
