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

// One context per thread, initialised afresh for every call: saves an allocation per chunk.
EVP_CIPHER_CTX *threadContext()
{
    thread_local std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context)
        throw CipherError("cannot allocate a cipher context");
    return context.get();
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
    EVP_CIPHER_CTX *context = threadContext();
    if (EVP_EncryptInit_ex2(context, aes256Gcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CipherError("AES-256-GCM encrypt init failed");
    int length = 0;
    if (!additionalData.isEmpty() &&
        EVP_EncryptUpdate(context, nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
        throw CipherError("AES-256-GCM additional data failed");

    QByteArray sealed(plaintext.size() + kAesGcmTagLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(context, out, &length, bytes(plaintext), int(plaintext.size())) != 1)
            throw CipherError("AES-256-GCM encrypt failed");
        written = length;
    }
    if (EVP_EncryptFinal_ex(context, out + written, &length) != 1)
        throw CipherError("AES-256-GCM encrypt final failed");
    written += length;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, int(kAesGcmTagLength), out + written) != 1)
        throw CipherError("AES-256-GCM tag failed");
    return sealed;
}

namespace {

// Decrypts and checks the tag on a context that has its key and nonce.
bool openWith(EVP_CIPHER_CTX *context, QByteArrayView sealed, char *out, QByteArrayView additionalData)
{
    const QByteArrayView ciphertext = sealed.first(sealed.size() - kAesGcmTagLength);
    const QByteArrayView tag = sealed.last(kAesGcmTagLength);
    int length = 0;
    if (!additionalData.isEmpty() &&
        EVP_DecryptUpdate(context, nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
        throw CipherError("AES-256-GCM additional data failed");

    auto *plain = reinterpret_cast<unsigned char *>(out);
    int written = 0;
    if (!ciphertext.isEmpty()) {
        if (EVP_DecryptUpdate(context, plain, &length, bytes(ciphertext), int(ciphertext.size())) != 1)
            throw CipherError("AES-256-GCM decrypt failed");
        written = length;
    }
    // The tag is an input here; OpenSSL only reads it.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, int(kAesGcmTagLength), const_cast<char *>(tag.data())) != 1)
        throw CipherError("AES-256-GCM set tag failed");
    unsigned char finalBlock[16];
    return EVP_DecryptFinal_ex(context, written > 0 ? plain + written : finalBlock, &length) == 1;
}

} // namespace

bool aesGcmOpenInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, char *out,
                    QByteArrayView additionalData)
{
    requireShape(key, nonce);
    requireIntSize(sealed);
    requireIntSize(additionalData);
    if (sealed.size() < kAesGcmTagLength)
        return false;
    EVP_CIPHER_CTX *context = threadContext();
    if (EVP_DecryptInit_ex2(context, aes256Gcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CipherError("AES-256-GCM decrypt init failed");
    return openWith(context, sealed, out, additionalData);
}

AesGcmOpener::AesGcmOpener(QByteArrayView key)
{
    if (key.size() != kAesGcmKeyLength)
        throw CipherError("AES-256-GCM needs a 32-byte key");
    const EVP_CIPHER *cipher = aes256Gcm();
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throw CipherError("cannot allocate a cipher context");
    if (EVP_DecryptInit_ex2(m_context, cipher, bytes(key), nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(m_context);
        throw CipherError("AES-256-GCM decrypt init failed");
    }
}

AesGcmOpener::~AesGcmOpener()
{
    EVP_CIPHER_CTX_free(m_context);
}

bool AesGcmOpener::openInto(QByteArrayView nonce, QByteArrayView sealed, char *out)
{
    if (nonce.size() != kAesGcmNonceLength)
        throw CipherError("AES-256-GCM needs a 12-byte nonce");
    requireIntSize(sealed);
    if (sealed.size() < kAesGcmTagLength)
        return false;
    // A new nonce on the same context starts a new message under the key already set.
    if (EVP_DecryptInit_ex2(m_context, nullptr, nullptr, bytes(nonce), nullptr) != 1)
        throw CipherError("AES-256-GCM decrypt init failed");
    return openWith(m_context, sealed, out, {});
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView additionalData)
{
    if (sealed.size() < kAesGcmTagLength)
        return std::nullopt;
    QByteArray plaintext(sealed.size() - kAesGcmTagLength, Qt::Uninitialized);
    if (!aesGcmOpenInto(key, nonce, sealed, plaintext.data(), additionalData))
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
