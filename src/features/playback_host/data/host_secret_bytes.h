#pragma once

// Byte helpers that the host's secure stores and the recovery key owner share: strict unpadded
// base64url, the secure random source, comparisons without early exit and wiping.

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace qavi {

using Json = nlohmann::ordered_json;

// RFC 4648 base64url without "=" padding (the intermediate buffer is wiped).
QString base64UrlUnpadded(QByteArrayView bytes);
// The same as ASCII bytes, for a caller that wipes them.
QByteArray base64UrlUnpaddedBytes(QByteArrayView bytes);

// The bytes of an unpadded base64url text, strictly: one or more of A-Z, a-z, 0-9, "_" and "-";
// length modulo 4 not 1; encoding the result again gives the same text (so no non-zero unused
// bits). Throws RecordFormatError otherwise.
QByteArray decodeBase64UrlStrict(QStringView text);

// `count` bytes from the cryptographically secure random source; throws std::runtime_error when
// the source fails.
QByteArray hostSecureRandomBytes(qsizetype count);

// True when both hold the same bytes; every byte is compared whatever the earlier ones held.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// Overwrites the bytes with zeros (in a way the compiler keeps); the size stays.
void wipeBytes(QByteArray &bytes);
// Overwrites the characters of a text with zeros.
void wipeText(QString &text);
// Overwrites every text value of a JSON document, at any depth, with zeros (their lengths stay).
void wipeJsonTexts(Json &value);

// Holds a secret buffer and wipes it when the scope ends, whatever the outcome.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray &bytes) : m_bytes(bytes) {}
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;
    ~WipeOnExit() { wipeBytes(m_bytes); }

private:
    QByteArray &m_bytes;
};

} // namespace qavi
