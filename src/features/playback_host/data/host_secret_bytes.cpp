#include "features/playback_host/data/host_secret_bytes.h"

#include "core/crypto/secure_random.h"
#include "core/storage/record_format_error.h"

#include <algorithm>

namespace qavi {

namespace {

bool isBase64UrlCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'
        || u == u'-';
}

} // namespace

QString base64UrlUnpadded(QByteArrayView bytes)
{
    return QString::fromLatin1(QByteArray::fromRawData(bytes.data(), bytes.size())
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray decodeBase64UrlStrict(QStringView text)
{
    if (text.isEmpty())
        throw RecordFormatError(QStringLiteral("base64url text is empty"));
    for (const QChar c : text) {
        if (!isBase64UrlCharacter(c))
            throw RecordFormatError(QStringLiteral("base64url text holds a foreign character"));
    }
    if (text.size() % 4 == 1)
        throw RecordFormatError(QStringLiteral("base64url text has an impossible length"));
    QByteArray padded = text.toLatin1();
    while (padded.size() % 4 != 0)
        padded.append('=');
    auto decoded = QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding
                                                              | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        wipeBytes(decoded.decoded);
        throw RecordFormatError(QStringLiteral("base64url text does not decode"));
    }
    if (base64UrlUnpadded(decoded.decoded) != text) {
        wipeBytes(decoded.decoded);
        throw RecordFormatError(QStringLiteral("base64url text is not canonical"));
    }
    return std::move(decoded.decoded);
}

QByteArray hostSecureRandomBytes(qsizetype count)
{
    return secureRandomBytes(count);
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    const qsizetype length = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const auto x = i < a.size() ? quint8(a[i]) : quint8(0);
        const auto y = i < b.size() ? quint8(b[i]) : quint8(0);
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

void wipeBytes(QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (!bytes.isDetached()) {
        // Another holder shares the buffer and wipes its own copy: ours becomes zeros apart from it.
        bytes.fill('\0');
        return;
    }
    secureZero(bytes.data(), bytes.size());
}

void wipeText(QString &text)
{
    if (!text.isEmpty() && text.isDetached())
        secureZero(text.data(), text.size() * qsizetype(sizeof(QChar)));
    text = QString();
}

} // namespace qavi
