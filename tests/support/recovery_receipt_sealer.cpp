#include "support/recovery_receipt_sealer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace qavi::test {

namespace {

QByteArray random(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

QByteArray b64(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

QString sealRecoveryReceipt(const QByteArray &publicKeyDer, const QString &operationId, const QByteArray &plaintext,
                            const QByteArray &protectedHeader)
{
    const auto *in = reinterpret_cast<const unsigned char *>(publicKeyDer.constData());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &in, long(publicKeyDer.size())),
                                                             EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("the public key does not load");
    const QByteArray header = protectedHeader.isEmpty()
        ? QByteArray(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","kid":")") + operationId.toLatin1() + "\"}"
        : protectedHeader;
    const QByteArray aad = b64(header);
    const QByteArray contentKey = random(32);
    const QByteArray iv = random(12);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    size_t wrappedLength = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &wrappedLength,
                            reinterpret_cast<const unsigned char *>(contentKey.constData()), 32)
            != 1)
        throw std::runtime_error("cannot wrap");
    QByteArray wrapped(qsizetype(wrappedLength), '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(wrapped.data()), &wrappedLength,
                         reinterpret_cast<const unsigned char *>(contentKey.constData()), 32)
        != 1)
        throw std::runtime_error("cannot wrap");
    wrapped.truncate(qsizetype(wrappedLength));

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray ciphertext(plaintext.size(), '\0');
    QByteArray tag(16, '\0');
    int length = 0;
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr,
                              reinterpret_cast<const unsigned char *>(contentKey.constData()),
                              reinterpret_cast<const unsigned char *>(iv.constData()))
            != 1
        || EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
                             int(aad.size()))
            != 1
        || EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char *>(ciphertext.data()), &length,
                             reinterpret_cast<const unsigned char *>(plaintext.constData()), int(plaintext.size()))
            != 1
        || EVP_EncryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char *>(ciphertext.data()) + length, &length)
            != 1
        || EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
        throw std::runtime_error("cannot seal");
    const QByteArray compact = aad + '.' + b64(wrapped) + '.' + b64(iv) + '.' + b64(ciphertext) + '.' + b64(tag);
    return QString::fromLatin1(compact);
}

QByteArray generateRsaPublicKeyDer(int bits)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)),
                                                             EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("no key");
    const int length = i2d_PUBKEY(key.get(), nullptr);
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_PUBKEY(key.get(), &out);
    return der;
}

QString mintDeviceToken()
{
    return QStringLiteral(QAVI_DEVICE_TOKEN_PREFIX "_") + QString::fromLatin1(b64(random(32)));
}

} // namespace qavi::test
