#include "features/player/data/cache/aes_gcm.h"

#include <gcrypt.h>

#include <mutex>
#include <string>

namespace qavi {

namespace {

[[noreturn]] void fail(const char *what, gcry_error_t error)
{
    throw CipherError(std::string(what) + ": " + gcry_strerror(error));
}

// The library needs its version check once per process before any other call. The keyring's
// client library uses it for its sessions too and finishes the initialisation itself, installing
// its secure-memory handlers on the way; those can only be installed before the initialisation is
// finished. So this only checks the version, and never finishes the initialisation nor touches
// secure memory: the cipher handles here live in ordinary memory.
void ensureLibraryReady()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) && !gcry_check_version(GCRYPT_VERSION))
            throw CipherError("the cipher library is older than the one this program was built with");
    });
}

gcry_cipher_hd_t openHandle()
{
    ensureLibraryReady();
    gcry_cipher_hd_t handle = nullptr;
    if (const gcry_error_t error = gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0))
        fail("cannot open an AES-256-GCM handle", error);
    return handle;
}

// One handle per thread, given a key and nonce afresh for every call: saves an allocation per
// chunk. Closed when its thread ends.
class ThreadHandle {
public:
    ThreadHandle() : m_handle(openHandle()) {}
    ~ThreadHandle() { gcry_cipher_close(m_handle); }
    ThreadHandle(const ThreadHandle &) = delete;
    ThreadHandle &operator=(const ThreadHandle &) = delete;
    gcry_cipher_hd_t get() const { return m_handle; }

private:
    gcry_cipher_hd_t m_handle;
};

gcry_cipher_hd_t threadHandle()
{
    thread_local ThreadHandle handle;
    return handle.get();
}

void requireShape(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != kAesGcmKeyLength)
        throw CipherError("AES-256-GCM needs a 32-byte key");
    if (nonce.size() != kAesGcmNonceLength)
        throw CipherError("AES-256-GCM needs a 12-byte nonce");
}

void setKey(gcry_cipher_hd_t handle, QByteArrayView key)
{
    if (const gcry_error_t error = gcry_cipher_setkey(handle, key.data(), size_t(key.size())))
        fail("AES-256-GCM key setup failed", error);
}

// A new nonce starts a new message under the key already set: the running hash, the lengths and
// the tag of the previous message are cleared.
void setNonce(gcry_cipher_hd_t handle, QByteArrayView nonce)
{
    if (const gcry_error_t error = gcry_cipher_setiv(handle, nonce.data(), size_t(nonce.size())))
        fail("AES-256-GCM nonce setup failed", error);
}

void authenticate(gcry_cipher_hd_t handle, QByteArrayView additionalData)
{
    if (additionalData.isEmpty())
        return;
    if (const gcry_error_t error =
            gcry_cipher_authenticate(handle, additionalData.data(), size_t(additionalData.size())))
        fail("AES-256-GCM additional data failed", error);
}

// Decrypts and checks the tag on a handle that has its key and nonce. One decrypt call covers the
// whole message, so no final-block marking is needed.
bool openWith(gcry_cipher_hd_t handle, QByteArrayView sealed, char *out, QByteArrayView additionalData)
{
    const QByteArrayView ciphertext = sealed.first(sealed.size() - kAesGcmTagLength);
    const QByteArrayView tag = sealed.last(kAesGcmTagLength);
    authenticate(handle, additionalData);
    if (!ciphertext.isEmpty()) {
        if (const gcry_error_t error = gcry_cipher_decrypt(handle, out, size_t(ciphertext.size()), ciphertext.data(),
                                                           size_t(ciphertext.size())))
            fail("AES-256-GCM decrypt failed", error);
    }
    const gcry_error_t error = gcry_cipher_checktag(handle, tag.data(), size_t(tag.size()));
    if (!error)
        return true;
    if (gcry_err_code(error) == GPG_ERR_CHECKSUM)
        return false;
    fail("AES-256-GCM tag check failed", error);
}

} // namespace

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView additionalData)
{
    requireShape(key, nonce);
    gcry_cipher_hd_t handle = threadHandle();
    setKey(handle, key);
    setNonce(handle, nonce);
    authenticate(handle, additionalData);

    QByteArray sealed(plaintext.size() + kAesGcmTagLength, Qt::Uninitialized);
    char *out = sealed.data();
    if (!plaintext.isEmpty()) {
        if (const gcry_error_t error =
                gcry_cipher_encrypt(handle, out, size_t(plaintext.size()), plaintext.data(), size_t(plaintext.size())))
            fail("AES-256-GCM encrypt failed", error);
    }
    if (const gcry_error_t error = gcry_cipher_gettag(handle, out + plaintext.size(), size_t(kAesGcmTagLength)))
        fail("AES-256-GCM tag failed", error);
    return sealed;
}

bool aesGcmOpenInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, char *out,
                    QByteArrayView additionalData)
{
    requireShape(key, nonce);
    if (sealed.size() < kAesGcmTagLength)
        return false;
    gcry_cipher_hd_t handle = threadHandle();
    setKey(handle, key);
    setNonce(handle, nonce);
    return openWith(handle, sealed, out, additionalData);
}

AesGcmOpener::AesGcmOpener(QByteArrayView key)
{
    if (key.size() != kAesGcmKeyLength)
        throw CipherError("AES-256-GCM needs a 32-byte key");
    m_handle = openHandle();
    try {
        setKey(m_handle, key);
    } catch (...) {
        gcry_cipher_close(m_handle);
        throw;
    }
}

AesGcmOpener::~AesGcmOpener()
{
    gcry_cipher_close(m_handle);
}

bool AesGcmOpener::openInto(QByteArrayView nonce, QByteArrayView sealed, char *out)
{
    if (nonce.size() != kAesGcmNonceLength)
        throw CipherError("AES-256-GCM needs a 12-byte nonce");
    if (sealed.size() < kAesGcmTagLength)
        return false;
    setNonce(m_handle, nonce);
    return openWith(m_handle, sealed, out, {});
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

} // namespace qavi
