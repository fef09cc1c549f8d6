#pragma once

// AES-256-GCM with 12-byte nonces and 16-byte tags. Stateless and safe to call from any thread
// (the audio streaming threads decrypt too). The secure random source that picks keys and nonces
// lives in core/crypto/secure_random.h.

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <stdexcept>

// The cipher library's handle, kept out of this header.
struct gcry_cipher_handle;

namespace qavi {

inline constexpr qsizetype kAesGcmKeyLength = 32;
inline constexpr qsizetype kAesGcmNonceLength = 12;
inline constexpr qsizetype kAesGcmTagLength = 16;

// The cipher library itself failed (not an authentication failure): out of memory, a library
// too old, a key or nonce of the wrong length.
class CipherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `plaintext` sealed: ciphertext (same length) followed by the 16-byte tag.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView additionalData = {});

// Opens ciphertext followed by its tag. None when the tag does not verify (wrong key, damaged
// bytes) or the input is shorter than a tag.
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView additionalData = {});

// The same, writing the plaintext (sealed.size() - 16 bytes) to `out`; false when the tag does not
// verify (`out` then holds no usable bytes).
bool aesGcmOpenInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, char *out,
                    QByteArrayView additionalData = {});

// Opens many sealed pieces under one key: the key's schedule is computed once, not per piece.
// Owned by one reader at a time (not safe to share between threads).
class AesGcmOpener {
public:
    // Throws CipherError for a key that is not 32 bytes or when the cipher library fails.
    explicit AesGcmOpener(QByteArrayView key);
    ~AesGcmOpener();
    AesGcmOpener(const AesGcmOpener &) = delete;
    AesGcmOpener &operator=(const AesGcmOpener &) = delete;

    // As aesGcmOpenInto under this opener's key, without additional data.
    bool openInto(QByteArrayView nonce, QByteArrayView sealed, char *out);

private:
    ::gcry_cipher_handle *m_handle = nullptr;
};

} // namespace qavi
