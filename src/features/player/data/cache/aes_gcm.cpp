#include "features/player/data/cache/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace qavi {

namespace {

// Fetched once: an explicit fetch avoids the provider look-up that every implicit init would do.
// OpenSSL's EVP_CIPHER objects are immutable and may be shared between threads.
const EVP_CIPHER *aes256Gcm()
{
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw CipherError("AES-256-GCM is not available");
    return cipher;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

Context newContext()
{
    Context context(EVP_CIPHER_CTX_new());
    if (!context)
        throw CipherError("cannot allocate a cipher context");
    return context;
}

void requireShape(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != kAesGcmKeyLength)
        throw CipherError("AES-256-GCM needs a 32-byte key");
    if (nonce.size() != kAesGcmNonceLength)
        throw CipherError("AES-256-GCM needs a 12-byte nonce");
}

const unsigned char *bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

void requireIntSize(QByteArrayView view)
{
    if (view.size() > INT_MAX)
        throw CipherError("input too large for one AES-256-GCM call");
}

} // namespace

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView additionalData)
{
    requireShape(key, nonce);
    requireIntSize(plaintext);
    requireIntSize(additionalData);
    auto context = newContext();
    if (EVP_EncryptInit_ex2(context.get(), aes256Gcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CipherError("AES-256-GCM encrypt init failed");
    int length = 0;
    if (!additionalData.isEmpty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
        throw CipherError("AES-256-GCM additional data failed");

    QByteArray sealed(plaintext.size() + kAesGcmTagLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(context.get(), out, &length, bytes(plaintext), int(plaintext.size())) != 1)
            throw CipherError("AES-256-GCM encrypt failed");
        written = length;
    }
    if (EVP_EncryptFinal_ex(context.get(), out + written, &length) != 1)
        throw CipherError("AES-256-GCM encrypt final failed");
    written += length;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kAesGcmTagLength), out + written) != 1)
        throw CipherError("AES-256-GCM tag failed");
    return sealed;
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView additionalData)
{
    requireShape(key, nonce);
    requireIntSize(sealed);
    requireIntSize(additionalData);
    if (sealed.size() < kAesGcmTagLength)
        return std::nullopt;
    const QByteArrayView ciphertext = sealed.first(sealed.size() - kAesGcmTagLength);
    const QByteArrayView tag = sealed.last(kAesGcmTagLength);

    auto context = newContext();
    if (EVP_DecryptInit_ex2(context.get(), aes256Gcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CipherError("AES-256-GCM decrypt init failed");
    int length = 0;
    if (!additionalData.isEmpty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
        throw CipherError("AES-256-GCM additional data failed");

    QByteArray plaintext(ciphertext.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    int written = 0;
    if (!ciphertext.isEmpty()) {
        if (EVP_DecryptUpdate(context.get(), out, &length, bytes(ciphertext), int(ciphertext.size())) != 1)
            throw CipherError("AES-256-GCM decrypt failed");
        written = length;
    }
    // The tag is an input here; OpenSSL only reads it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kAesGcmTagLength),
                            const_cast<char *>(tag.data())) != 1)
        throw CipherError("AES-256-GCM set tag failed");
    if (EVP_DecryptFinal_ex(context.get(), out + written, &length) != 1)
        return std::nullopt;
    return plaintext;
}

QByteArray secureRandomBytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(count)) != 1)
        throw CipherError("the secure random source failed");
    return out;
}

} // namespace qavi
