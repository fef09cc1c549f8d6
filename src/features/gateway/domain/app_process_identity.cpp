/*
 * Turns 16 random bytes into version-4 UUID text and keeps one such value for the process.
 */
#include "features/gateway/domain/app_process_identity.h"

#include "core/crypto/secure_random.h"
#include "core/utils/argument_error.h"

namespace qavi {

QString createAppProcessIdentity(const QByteArray &randomBytes)
{
    if (randomBytes.size() != 16)
        throw ArgumentError(QStringLiteral("randomBytes"), QStringLiteral("must hold 16 bytes"));
    QByteArray bytes = randomBytes;
    // 0xAB becomes 0x4B here, and in byte 8 below 0xFF becomes 0xBF.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QByteArray hex = bytes.toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4)
                               + '-' + hex.mid(20, 12));
}

const QString &appProcessIdentity()
{
    // Initialised once even under concurrent first calls; a throw leaves it unset for the next
    // call.
    static const QString identity = createAppProcessIdentity(secureRandomBytes(16));
    return identity;
}

} // namespace qavi
