#pragma once

// The pure rules of the Connect protocol (version 1, binary Protocol Buffers codec) that the
// unary and the streaming call share: content types, the error mapping of a failed answer, and
// the 5-byte envelopes of a stream with their end-of-stream frame.

#include "core/network/connect_error.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <deque>
#include <optional>

namespace qavi::connect {

inline constexpr char kUnaryContentType[] = "application/proto";
inline constexpr char kStreamContentType[] = "application/connect+proto";

// The code that an HTTP status maps to when the answer carries no usable Connect error:
// 400 internal, 401 unauthenticated, 403 permission_denied, 404 unimplemented,
// 429 and 502 to 504 unavailable, anything else unknown.
ConnectCode codeForHttpStatus(int httpStatus);

// The error of an answer with a status other than 200. A JSON object body whose "code" names a
// code of the protocol gives that code and its "message"; any other body gives the status's code
// and the message "HTTP <status>".
ConnectError errorForHttpStatus(int httpStatus, QByteArrayView body, ConnectError::Metadata metadata);

// Checks the content type of a 200 answer; none when it is the expected one. A type that is not
// the protocol's at all fails as unknown, one of the protocol's other types as internal, both with
// the message "unsupported content type <content type>".
std::optional<ConnectError> checkContentType(const QByteArray &contentType, bool stream,
                                             const ConnectError::Metadata &metadata);

// One frame of a streamed body.
struct Envelope {
    static constexpr std::uint8_t kCompressed = 0x01;
    static constexpr std::uint8_t kEndStream = 0x02;

    std::uint8_t flags = 0;
    QByteArray payload;

    bool isEndStream() const { return (flags & kEndStream) != 0; }
    bool isCompressed() const { return (flags & kCompressed) != 0; }
};

// Frames a payload: the flags byte, the payload length as a big-endian 32-bit number, the payload.
QByteArray encodeEnvelope(QByteArrayView payload, std::uint8_t flags = 0);

// Cuts a body that arrives in pieces into envelopes. Pieces may end anywhere: an envelope may span
// several pieces and one piece may hold several envelopes.
class EnvelopeReader {
public:
    void append(QByteArrayView bytes);
    // The next complete envelope, in arrival order; none while the next one is still incomplete.
    std::optional<Envelope> next();
    // Bytes received that do not yet form a complete envelope.
    qsizetype pendingBytes() const { return m_buffer.size() - m_offset; }

private:
    QByteArray m_buffer;
    qsizetype m_offset = 0;
};

// The outcome of an end-of-stream frame: the error it carries (none for a normal end). A frame
// whose JSON is malformed yields the error unknown "invalid end stream". The error's metadata is
// the answer's headers followed by the frame's own metadata.
std::optional<ConnectError> endOfStreamError(QByteArrayView json, ConnectError::Metadata metadata);

} // namespace qavi::connect
