#pragma once

// The strict checks the host applies to what the service sends during provisioning: the compact
// JWE receipt that carries a player's device token sealed to the operation's recovery key, the
// receipt's protected header, and the form of a device token the service mints.

#include "features/playback_host/domain/provisioning_identifiers.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <stdexcept>

namespace qavi {

// "The provisioning receipt is invalid or cannot be decrypted."
class RecoveryReceiptException : public std::runtime_error {
public:
    RecoveryReceiptException();
};

// A parsed receipt: RSA-OAEP-256 key wrapping of an A256GCM content key, for one operation.
struct CompactRecoveryJwe {
    static constexpr qsizetype kMaxReceiptLength = 12000;
    static constexpr qsizetype kMaxHeaderBytes = 512;
    static constexpr qsizetype kEncryptedKeyBytes = 384; // a 3072-bit modulus
    static constexpr qsizetype kIvBytes = 12;
    static constexpr qsizetype kMaxCiphertextBytes = 8192;
    static constexpr qsizetype kTagBytes = 16;

    QByteArray additionalData; // the ASCII of the first segment, the encoded protected header
    QByteArray encryptedKey;
    QByteArray iv;
    QByteArray ciphertext;
    QByteArray tag;

    // The receipt for `operationId`: at most 12000 characters, five strict base64url segments, a
    // header of exactly {"alg":"RSA-OAEP-256","enc":"A256GCM","kid":<operation id>} and parts of
    // the sizes above. Throws RecoveryReceiptException for anything else.
    static CompactRecoveryJwe parse(const QString &receipt, const RecoveryOperationId &operationId);
};

// The protected header's grammar: one flat JSON object of one or more printable-ASCII string
// members without escapes and without repeated keys. Throws RecordFormatError otherwise.
struct StrictStringObject {
    static QMap<QString, QString> parse(QByteArrayView text);
};

// The four characters that start every device token the service mints.
QString deviceTokenPrefix();

// True when `text` is the device-token prefix followed by exactly 32 bytes in strict unpadded
// base64url.
bool isServerMintedDeviceToken(const QString &text);

} // namespace qavi
