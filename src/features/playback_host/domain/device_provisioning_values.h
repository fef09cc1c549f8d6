#pragma once

// The values of the service's provisioning protocol as the host uses them: requests it builds
// from its identifiers and secrets, and the checked answers. All immutable; byte strings are
// copies of their own, so a caller may wipe its buffers after a call.

#include "features/playback_host/domain/provisioning_identifiers.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

// "Invalid device provisioning response."
class DeviceProvisioningProtocolException : public std::runtime_error {
public:
    DeviceProvisioningProtocolException();
};

// The host's part of a registration or pairing start. Throws ArgumentError("input", "invalid
// modern provisioning input") unless the recovery secret and installation secret have 32 bytes,
// the host id 16 and the host name is not empty.
class ModernProvisioningInput {
public:
    ModernProvisioningInput(RecoveryOperationId operationId, QByteArrayView recoveryPublicKey,
                            QByteArrayView recoverySecret, QByteArrayView hostId, QString hostName,
                            QByteArrayView installationSecret);

    const RecoveryOperationId &operationId() const { return m_operationId; }
    const QByteArray &recoveryPublicKey() const { return m_recoveryPublicKey; }
    const QByteArray &recoverySecret() const { return m_recoverySecret; }
    const QByteArray &hostId() const { return m_hostId; }
    const QString &hostName() const { return m_hostName; }
    const QByteArray &installationSecret() const { return m_installationSecret; }
    // Overwrites both secrets with zeros.
    void wipe();

private:
    RecoveryOperationId m_operationId;
    QByteArray m_recoveryPublicKey;
    QByteArray m_recoverySecret;
    QByteArray m_hostId;
    QString m_hostName;
    QByteArray m_installationSecret;
};

struct ModernPairingStartRequest {
    QString platform;
    QString appVersion;
    ModernProvisioningInput input;
};

struct ModernRegistrationRequest {
    QString zoneId;
    QString deviceName;
    QString platform;
    QString appVersion;
    ModernProvisioningInput input;
};

enum class ProvisioningOperationState {
    pendingAuthorization,
    grantAuthorized,
    committedUnacknowledged,
    acknowledged,
    expired,
    cancelled,
    receiptExpired,
    revoked,
    unavailable, // no status in a recovery answer: exists only on this side
};

// What the customer approved.
struct ProvisioningAuthorizationMetadata {
    QString customerId;
    QString customerName;
    QString zoneId;
    QString zoneName;
    QString branchId;
    QString branchName;
    QString deviceName;
    int maxDevices = 0;

    bool operator==(const ProvisioningAuthorizationMetadata &) const = default;
};

struct ProvisioningStatus {
    RecoveryOperationId operationId;
    ProvisioningOperationState state;
    std::optional<ProvisioningAuthorizationMetadata> authorization;
};

// A pairing session. Throws ArgumentError("sessionSecret", "must contain 32 bytes") for a secret
// of another length.
class ModernPairingSession {
public:
    ModernPairingSession(QString pairingSessionId, QString code, int expiresInSeconds, QByteArrayView sessionSecret,
                         ProvisioningStatus status);

    const QString &pairingSessionId() const { return m_pairingSessionId; }
    const QString &code() const { return m_code; }
    int expiresInSeconds() const { return m_expiresInSeconds; }
    const QByteArray &sessionSecret() const { return m_sessionSecret; }
    const ProvisioningStatus &status() const { return m_status; }
    // Overwrites the session secret with zeros.
    void wipe();

private:
    QString m_pairingSessionId;
    QString m_code;
    int m_expiresInSeconds;
    QByteArray m_sessionSecret;
    ProvisioningStatus m_status;
};

// The verified device and its customer context. The constructor brings the customer and branch
// ids to canonical UUID text (ArgumentError("customerId", "must be a canonical UUID") when either
// does not parse) and requires non-empty customer, zone and branch names and maxDevices above 0
// (ArgumentError("metadata", "invalid verified customer context")).
class DeviceProvisioningMetadata {
public:
    DeviceProvisioningMetadata(QString deviceId, QString zoneId, QString zoneName, QString branchId, QString branchName,
                               QString name, QString platform, QString status, QString customerId,
                               QString customerName, int maxDevices);

    const QString &deviceId() const { return m_deviceId; }
    const QString &zoneId() const { return m_zoneId; }
    const QString &zoneName() const { return m_zoneName; }
    const QString &branchId() const { return m_branchId; }
    const QString &branchName() const { return m_branchName; }
    const QString &name() const { return m_name; }
    const QString &platform() const { return m_platform; }
    const QString &status() const { return m_status; } // "active", "revoked" or "unspecified"
    const QString &customerId() const { return m_customerId; }
    const QString &customerName() const { return m_customerName; }
    int maxDevices() const { return m_maxDevices; }

    // All eleven fields equal.
    bool sameAs(const DeviceProvisioningMetadata &other) const;

private:
    QString m_deviceId;
    QString m_zoneId;
    QString m_zoneName;
    QString m_branchId;
    QString m_branchName;
    QString m_name;
    QString m_platform;
    QString m_status;
    QString m_customerId;
    QString m_customerName;
    int m_maxDevices;
};

struct ProvisioningReceipt {
    ProvisioningStatus status;
    DeviceProvisioningMetadata metadata;
    QString encryptedDeviceToken; // passed on unchanged; the host decrypts it
};

struct RecoveryResult {
    ProvisioningStatus status;
    std::optional<ProvisioningReceipt> receipt;
};

// A player's device token in clear with its verified metadata.
struct DeviceScopedCredential {
    DeviceProvisioningMetadata metadata;
    QString token;

    // Equal tokens and metadata sameAs.
    bool sameAs(const DeviceScopedCredential &other) const
    {
        return token == other.token && metadata.sameAs(other.metadata);
    }
};

} // namespace qavi
