/*
 * Checks the form of a provisioning receipt and of a device token, without decrypting either.
 * CompactRecoveryJwe::parse splits the receipt, reads its header through StrictStringObject and
 * HeaderReader, compares it with the expected operation and only then decodes the other four
 * segments. A result therefore has the right shape but is not yet authenticated. Inside parse,
 * standard exceptions surface as RecoveryReceiptException, while the token test answers with a
 * bool.
 */
#include "features/playback_host/data/recovery_receipt.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/data/host_secret_bytes.h"

namespace qavi {

namespace {

[[noreturn]] void grammarError()
{
    throw RecordFormatError(QStringLiteral("invalid protected header"));
}

// The position only moves forward and is never reset, so one reader serves one object() call. The
// viewed text must outlive the reader.
class HeaderReader {
public:
    explicit HeaderReader(QByteArrayView text) : m_text(text) {}

    QMap<QString, QString> object()
    {
        QMap<QString, QString> members;
        skipBlanks();
        expect('{');
        // Each round starts with a key, so both {} and {"a":"b",} fail at the opening quote that
        // string() expects.
        for (;;) {
            skipBlanks();
            const QString key = string();
            skipBlanks();
            expect(':');
            skipBlanks();
            const QString value = string();
            // QMap::insert would silently replace the earlier value, so a repeated key has to be
            // caught before it.
            if (members.contains(key))
                grammarError();
            members.insert(key, value);
            skipBlanks();
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            expect('}');
            break;
        }
        skipBlanks();
        if (m_at != m_text.size())
            grammarError();
        return members;
    }

private:
    // The quint8 cast keeps bytes from 0x80 up positive, which leaves -1 to mean the end of the
    // text.
    int peek() const { return m_at < m_text.size() ? quint8(m_text[m_at]) : -1; }

    void expect(char c)
    {
        if (peek() != quint8(c))
            grammarError();
        ++m_at;
    }

    void skipBlanks()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
            ++m_at;
    }

    QString string()
    {
        expect('"');
        const qsizetype start = m_at;
        for (;;) {
            const int c = peek();
            if (c == '"')
                break;
            // The end of the text, -1, is also below 0x20, so a missing closing quote is an error
            // and not an endless loop.
            if (c < 0x20 || c > 0x7E || c == '\\')
                grammarError();
            ++m_at;
        }
        const QString text = QString::fromLatin1(m_text.sliced(start, m_at - start));
        ++m_at;
        return text;
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

QByteArray strictSegment(QStringView segment)
{
    return decodeBase64UrlStrict(segment);
}

} // namespace

RecoveryReceiptException::RecoveryReceiptException()
    : std::runtime_error("The provisioning receipt is invalid or cannot be decrypted.")
{
}

QMap<QString, QString> StrictStringObject::parse(QByteArrayView text)
{
    return HeaderReader(text).object();
}

CompactRecoveryJwe CompactRecoveryJwe::parse(const QString &receipt, const RecoveryOperationId &operationId)
{
    try {
        // Bounds the work before splitting. A ciphertext of 8192 bytes takes 10923 characters;
        // with 512, 16 and 22 for the other fixed parts and 4 dots, 523 remain for the header.
        if (receipt.size() > kMaxReceiptLength)
            throw RecoveryReceiptException();
        const QList<QStringView> segments = QStringView(receipt).split(QLatin1Char('.'));
        if (segments.size() != 5)
            throw RecoveryReceiptException();
        const QByteArray headerBytes = strictSegment(segments[0]);
        if (headerBytes.isEmpty() || headerBytes.size() > kMaxHeaderBytes)
            throw RecoveryReceiptException();
        // The grammar admits printable ASCII only, so the bytes are their own UTF-8 decoding.
        const QMap<QString, QString> header = StrictStringObject::parse(headerBytes);
        // The map holds distinct keys, so a size of 3 together with these three matches rules out
        // extra members.
        if (header.size() != 3 || header.value(QStringLiteral("alg")) != u"RSA-OAEP-256"
            || header.value(QStringLiteral("enc")) != u"A256GCM"
            || header.value(QStringLiteral("kid")) != operationId.text())
            throw RecoveryReceiptException();
        CompactRecoveryJwe jwe;
        // Kept as received, not encoded again from the decoded header, because GCM authenticates
        // exactly these bytes.
        jwe.additionalData = segments[0].toLatin1();
        jwe.encryptedKey = strictSegment(segments[1]);
        jwe.iv = strictSegment(segments[2]);
        jwe.ciphertext = strictSegment(segments[3]);
        jwe.tag = strictSegment(segments[4]);
        if (jwe.encryptedKey.size() != kEncryptedKeyBytes || jwe.iv.size() != kIvBytes || jwe.ciphertext.isEmpty()
            || jwe.ciphertext.size() > kMaxCiphertextBytes || jwe.tag.size() != kTagBytes)
            throw RecoveryReceiptException();
        return jwe;
    } catch (const RecoveryReceiptException &) {
        throw;
    } catch (const std::exception &) {
        throw RecoveryReceiptException();
    }
}

QString deviceTokenPrefix()
{
    return QStringLiteral(QAVI_DEVICE_TOKEN_PREFIX "_");
}

bool isServerMintedDeviceToken(const QString &text)
{
    const QString prefix = deviceTokenPrefix();
    if (!text.startsWith(prefix))
        return false;
    try {
        // 32 bytes are 43 unpadded characters after the prefix. The decoded copy is wiped before
        // returning, as it is token material.
        QByteArray bytes = decodeBase64UrlStrict(QStringView(text).sliced(prefix.size()));
        const bool ok = bytes.size() == 32;
        wipeBytes(bytes);
        return ok;
    } catch (const RecordFormatError &) {
        return false;
    }
}

} // namespace qavi
