/*
 * Encodes, decodes, compares and wipes byte buffers that may hold secrets. The strict decoder
 * checks the alphabet and length, decodes a padded copy and then encodes the result again to prove
 * that the text was the only spelling of those bytes. WipeOnExit and the decoder's failure paths
 * rely on wipeBytes, which treats shared and unshared buffers differently.
 */
#include "features/playback_host/data/host_secret_bytes.h"

#include "core/crypto/secure_random.h"
#include "core/storage/record_format_error.h"
#include "core/json/stored_json.h"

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

QByteArray base64UrlUnpaddedBytes(QByteArrayView bytes)
{
    // Wraps the caller's bytes without copying them, so no further copy of a secret arises before
    // encoding.
    return QByteArray::fromRawData(bytes.data(), bytes.size())
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString base64UrlUnpadded(QByteArrayView bytes)
{
    QByteArray encoded = base64UrlUnpaddedBytes(bytes);
    WipeOnExit wipeEncoded(encoded);
    return QString::fromLatin1(encoded);
}

QByteArray decodeBase64UrlStrict(QStringView text)
{
    if (text.isEmpty())
        throw RecordFormatError(QStringLiteral("base64url text is empty"));
    for (const QChar c : text) {
        if (!isBase64UrlCharacter(c))
            throw RecordFormatError(QStringLiteral("base64url text holds a foreign character"));
    }
    // One character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        throw RecordFormatError(QStringLiteral("base64url text has an impossible length"));
    // The text may be a secret: every buffer made from it here is wiped before it is freed.
    QByteArray padded(text.size() + 3, '=');
    WipeOnExit wipePadded(padded);
    // The alphabet check above makes this narrowing to char lossless.
    for (qsizetype i = 0; i < text.size(); ++i)
        padded[i] = char(text[i].unicode());
    // The buffer began with three spare "=" and only shrinks, so it never reallocates. 43
    // characters become 44, 42 become 44, and 44 stay 44.
    padded.truncate(text.size() + (4 - text.size() % 4) % 4);
    auto decoded = QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding
                                                              | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        wipeBytes(decoded.decoded);
        throw RecordFormatError(QStringLiteral("base64url text does not decode"));
    }
    // "AB" decodes to one zero byte with unused bits 0001; encoding that byte gives "AA", so "AB"
    // is refused.
    QByteArray again = base64UrlUnpaddedBytes(decoded.decoded);
    const bool canonical = QLatin1StringView(again) == text;
    wipeBytes(again);
    if (!canonical) {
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
    // Starting at 1 for unequal sizes keeps {1} and {1, 0} different, although the shorter one is
    // read as if padded with zeros.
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

void wipeJsonTexts(Json &value)
{
    if (value.is_string()) {
        // Taken by reference, since a copy would leave the original characters in the document.
        // Object keys are not wiped.
        std::string &text = value.get_ref<std::string &>();
        if (!text.empty())
            secureZero(text.data(), qsizetype(text.size()));
        return;
    }
    if (value.is_object() || value.is_array()) {
        for (Json &member : value)
            wipeJsonTexts(member);
    }
}

void wipeText(QString &text)
{
    // A shared text is only released, and its characters stay with the other holder. Unlike
    // wipeBytes, this leaves the text null.
    if (!text.isEmpty() && text.isDetached())
        secureZero(text.data(), text.size() * qsizetype(sizeof(QChar)));
    text = QString();
}

} // namespace qavi
