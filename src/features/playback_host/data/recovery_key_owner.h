#pragma once

// The recovery key material of provisioning operations: per operation a key pair that the
// platform side keeps (the private key never reaches this code) and a 32-byte recovery secret in
// the secure store, which lets the host ask the service about an interrupted operation.

#include "core/async/task.h"
#include "features/playback_host/domain/provisioning_identifiers.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <stdexcept>

namespace qavi {

class MethodChannelRegistry;
class SecureStore;

// "<Platform> recovery-key provisioning is unsupported on this platform."
class RecoveryKeyUnsupportedException : public std::runtime_error {
public:
    RecoveryKeyUnsupportedException();
};
// "<Platform> recovery-key material is unavailable."
class RecoveryKeyUnavailableException : public std::runtime_error {
public:
    RecoveryKeyUnavailableException();
};
// "<Platform> recovery-key material is incomplete or invalid."
class RecoveryKeyStateException : public std::runtime_error {
public:
    RecoveryKeyStateException();
};

// One operation's public key and recovery secret, each a copy of its own.
class RecoveryKeyMaterial {
public:
    RecoveryKeyMaterial(RecoveryOperationId operationId, QByteArrayView publicKey, QByteArrayView secret);
    // Copies share their buffers until one of them wipes; each copy wipes its own at its end.
    RecoveryKeyMaterial(const RecoveryKeyMaterial &) = default;
    RecoveryKeyMaterial(RecoveryKeyMaterial &&) = default;
    RecoveryKeyMaterial &operator=(const RecoveryKeyMaterial &) = default;
    RecoveryKeyMaterial &operator=(RecoveryKeyMaterial &&) = default;
    ~RecoveryKeyMaterial();

    const RecoveryOperationId &operationId() const { return m_operationId; }
    const QByteArray &publicKey() const { return m_publicKey; }
    const QByteArray &secret() const { return m_secret; }
    // Overwrites the secret with zeros.
    void wipe();

private:
    RecoveryOperationId m_operationId;
    QByteArray m_publicKey;
    QByteArray m_secret;
};

// Creates, reads, uses and deletes the recovery key material of operations over the channel
// "co.qavi.music/recovery_key" and the secure store. Every operation first asks the platform test
// and fails with RecoveryKeyUnsupportedException where the host mode does not run.
class RecoveryKeyOwner {
public:
    static constexpr qsizetype kMinPublicKeyBytes = 350;
    static constexpr qsizetype kMaxPublicKeyBytes = 1024;
    static constexpr qsizetype kSecretBytes = 32;

    using PlatformTest = std::function<bool()>;

    // The secure-storage key of an operation's recovery secret.
    static QString secretItem(const RecoveryOperationId &operationId);

    // Borrows the registry and the store, which outlive the owner. Without a platform test the
    // host mode's platform (this build's) is assumed.
    RecoveryKeyOwner(MethodChannelRegistry &registry, SecureStore &store, PlatformTest isHostPlatform = {});

    // A new key pair and a new secret for the operation (replacing what it had).
    Task<RecoveryKeyMaterial> create(RecoveryOperationId operationId);
    // The operation's material, or none when it has neither key nor secret; a key without a
    // secret or a secret without a key is RecoveryKeyStateException.
    Task<std::optional<RecoveryKeyMaterial>> read(RecoveryOperationId operationId);
    // The device token sealed in `receipt` for the operation; RecoveryReceiptException for a
    // receipt that does not parse, does not open or does not hold a device token.
    Task<QString> decrypt(RecoveryOperationId operationId, QString receipt);
    // Removes the key pair and the secret; succeeds when they are already gone.
    Task<> remove(RecoveryOperationId operationId);

private:
    void requirePlatform() const;
    Task<QVariant> call(QString method, QVariantMap arguments);
    Task<QByteArray> createNativeKey(const RecoveryOperationId &operationId);
    Task<std::optional<QByteArray>> readPublicKey(const RecoveryOperationId &operationId);
    Task<> writeSecret(const RecoveryOperationId &operationId, const QByteArray &secret);
    Task<std::optional<QByteArray>> readSecret(const RecoveryOperationId &operationId);

    MethodChannelRegistry &m_registry;
    SecureStore &m_store;
    PlatformTest m_isHostPlatform;
};

} // namespace qavi
