// What the service hands the host during provisioning. The first byte picks the parser:
//  0: the compact receipt (for a fixed operation id);
//  1: the protected header's grammar;
//  2: strict unpadded base64url;
//  3: the device-token form;
// no parser throws anything but its own refusal, and what it accepts keeps its promises: receipt
// parts of the fixed sizes, base64url that encodes back to the same text.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/data/recovery_receipt.h"

using namespace qavi;

namespace {

const QString kOperation = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

QByteArray b64(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    const QByteArray header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","kid":")" + kOperation.toLatin1() + "\"}";
    const QByteArray receipt = b64(header) + '.' + b64(QByteArray(384, '\x11')) + '.' + b64(QByteArray(12, '\x22')) + '.'
        + b64(QByteArray(47, '\x33')) + '.' + b64(QByteArray(16, '\x44'));
    return {QByteArray(1, '\0') + receipt,
            QByteArray(1, '\1') + header,
            QByteArray(1, '\1') + QByteArray(" {\"a\" : \"b\" ,\n\"c\":\"d\"} "),
            QByteArray(1, '\2') + b64(QByteArray(32, '\x5a')),
            QByteArray(1, '\3') + "qdv_" + b64(QByteArray(32, '\x5a'))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        try {
            const auto jwe = CompactRecoveryJwe::parse(QString::fromUtf8(input), RecoveryOperationId::parse(kOperation));
            fuzz::check(jwe.encryptedKey.size() == 384 && jwe.iv.size() == 12 && jwe.tag.size() == 16
                            && !jwe.ciphertext.isEmpty() && jwe.ciphertext.size() <= 8192,
                        "an accepted receipt has parts of the wrong size");
            fuzz::check(!jwe.additionalData.isEmpty(), "an accepted receipt has no header");
        } catch (const RecoveryReceiptException &) {
        }
        break;
    }
    case 1: {
        try {
            const auto members = StrictStringObject::parse(input);
            fuzz::check(!members.isEmpty(), "an accepted header has no member");
        } catch (const RecordFormatError &) {
        }
        break;
    }
    case 2: {
        const QString text = QString::fromLatin1(input);
        try {
            const QByteArray bytes = decodeBase64UrlStrict(text);
            fuzz::check(base64UrlUnpadded(bytes) == text, "accepted base64url does not encode back");
        } catch (const RecordFormatError &) {
        }
        break;
    }
    default: {
        const QString token = QString::fromUtf8(input);
        if (isServerMintedDeviceToken(token))
            fuzz::check(token.size() == 47 && token.startsWith(deviceTokenPrefix()), "an accepted token has another form");
        break;
    }
    }
    return 0;
}
