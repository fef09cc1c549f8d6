#pragma once

#include "core/platform/method_channel.h"

#include <QByteArray>

#include <memory>

namespace qavi {

class SecureStore;

// The Linux answer of "co.qavi.music/recovery_key": one RSA-3072 key pair per provisioning
// operation, whose private key lives only in a Secret Service item ("qavi.playback_host.recovery.
// key." + operation id, PKCS#8 DER in unpadded base64url) and never leaves this handler. Every
// call carries {"operationId": <canonical lower-case UUID text>}:
// - "create": a new key pair (replacing one the operation had); answers the SubjectPublicKeyInfo
//   DER of the public key (422 bytes);
// - "readPublicKey": the same bytes for the existing key, or error "key-not-found";
// - "decrypt" {"operationId", "receipt": compact JWE text}: unwraps the content key with
//   RSA-OAEP-256 (MGF1 with SHA-256), takes only a 32-byte key, opens the A256GCM ciphertext with
//   the first segment as additional data and answers the plaintext bytes; error "invalid-receipt"
//   for any failure of these, "key-not-found" without a key;
// - "delete": removes the key; succeeds when no key is left (also when there was none).
// Error "bad_args" for a missing or malformed argument, "keyring-unavailable" when the Secret
// Service cannot be used (provisioning is then refused), "crypto-failed" when the cipher library
// fails. Other methods are not implemented. Key bytes sit in buffers wiped before release.
class RecoveryKeyChannelHandler {
public:
    static constexpr QStringView kCreate = u"create";
    static constexpr QStringView kReadPublicKey = u"readPublicKey";
    static constexpr QStringView kDecrypt = u"decrypt";
    static constexpr QStringView kDelete = u"delete";
    static constexpr int kModulusBits = 3072;

    // The secure-storage key of an operation's private key.
    static QString privateKeyItem(const QString &operationId);

    // Over the desktop keyring (its own QtKeychainSecureStore).
    RecoveryKeyChannelHandler();
    // Borrows `store`, which outlives the handler.
    explicit RecoveryKeyChannelHandler(SecureStore &store);
    ~RecoveryKeyChannelHandler();
    RecoveryKeyChannelHandler(const RecoveryKeyChannelHandler &) = delete;
    RecoveryKeyChannelHandler &operator=(const RecoveryKeyChannelHandler &) = delete;

    Task<MethodResult> handle(MethodCall call);

private:
    Task<MethodResult> create(QString operationId);
    Task<MethodResult> readPublicKey(QString operationId);
    Task<MethodResult> decrypt(QString operationId, QString receipt);
    Task<MethodResult> remove(QString operationId);

    std::unique_ptr<SecureStore> m_ownedStore;
    SecureStore *m_store;
    // Tells a call that resumes after the handler was destroyed not to touch it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
