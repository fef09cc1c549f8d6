/*
 * Builds the values exchanged while a device is provisioned and refuses malformed ones in their
 * constructors. Byte strings are copied first and checked afterwards, so a constructor that throws
 * must clear its own secret copies. The two classes that hold secrets have no wiping destructor,
 * which leaves the call to wipe() to their owner. The metadata class normalises its ids on entry,
 * and sameAs relies on that.
 */
#include "features/playback_host/domain/device_provisioning_values.h"

#include "core/crypto/secure_random.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"

namespace qavi {

namespace {

QByteArray ownCopy(QByteArrayView bytes)
{
    return QByteArray(bytes.data(), bytes.size());
}

// A buffer held by this array alone is overwritten in place. For a shared one, fill() detaches
// first, so this array gets zeros while the other holders keep their bytes. The length stays the
// same in both cases.
void zero(QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (bytes.isDetached())
        secureZero(bytes.data(), bytes.size());
    else
        bytes.fill('\0');
}

QString canonicalUuid(const QString &text)
{
    try {
        return uuidText(uuidBytes(text));
    } catch (const RecordFormatError &) {
        throw ArgumentError(QStringLiteral("customerId"), QStringLiteral("must be a canonical UUID"));
    }
}

} // namespace

DeviceProvisioningProtocolException::DeviceProvisioningProtocolException()
    : std::runtime_error("Invalid device provisioning response.")
{
}

ModernProvisioningInput::ModernProvisioningInput(RecoveryOperationId operationId, QByteArrayView recoveryPublicKey,
                                                 QByteArrayView recoverySecret, QByteArrayView hostId,
                                                 QString hostName, QByteArrayView installationSecret)
    : m_operationId(std::move(operationId)), m_recoveryPublicKey(ownCopy(recoveryPublicKey)),
      m_recoverySecret(ownCopy(recoverySecret)), m_hostId(ownCopy(hostId)), m_hostName(std::move(hostName)),
      m_installationSecret(ownCopy(installationSecret))
{
    // The checks read the members, since hostName has been moved from by now. The public key's
    // length is not checked here.
    if (m_recoverySecret.size() != 32 || m_hostId.size() != 16 || m_installationSecret.size() != 32
        || m_hostName.isEmpty()) {
        // The destructor does not run for an object whose constructor throws, so the copied
        // secrets are cleared before leaving.
        wipe();
        throw ArgumentError(QStringLiteral("input"), QStringLiteral("invalid modern provisioning input"));
    }
}

// Both arrays keep their 32 bytes, now zero, so a size check cannot tell a wiped input from a
// usable one.
void ModernProvisioningInput::wipe()
{
    zero(m_recoverySecret);
    zero(m_installationSecret);
}

ModernPairingSession::ModernPairingSession(QString pairingSessionId, QString code, int expiresInSeconds,
                                           QByteArrayView sessionSecret, ProvisioningStatus status)
    : m_pairingSessionId(std::move(pairingSessionId)), m_code(std::move(code)), m_expiresInSeconds(expiresInSeconds),
      m_sessionSecret(ownCopy(sessionSecret)), m_status(std::move(status))
{
    if (m_sessionSecret.size() != 32) {
        zero(m_sessionSecret);
        throw ArgumentError(QStringLiteral("sessionSecret"), QStringLiteral("must contain 32 bytes"));
    }
}

void ModernPairingSession::wipe()
{
    zero(m_sessionSecret);
}

// The two UUIDs are converted in the initialiser list, so a bad id throws before the names and the
// device limit are looked at.
DeviceProvisioningMetadata::DeviceProvisioningMetadata(QString deviceId, QString zoneId, QString zoneName,
                                                       QString branchId, QString branchName, QString name,
                                                       QString platform, QString status, QString customerId,
                                                       QString customerName, int maxDevices)
    : m_deviceId(std::move(deviceId)), m_zoneId(std::move(zoneId)), m_zoneName(std::move(zoneName)),
      m_branchId(canonicalUuid(branchId)), m_branchName(std::move(branchName)), m_name(std::move(name)),
      m_platform(std::move(platform)), m_status(std::move(status)), m_customerId(canonicalUuid(customerId)),
      m_customerName(std::move(customerName)), m_maxDevices(maxDevices)
{
    if (m_customerName.isEmpty() || m_zoneName.isEmpty() || m_branchName.isEmpty() || m_maxDevices <= 0)
        throw ArgumentError(QStringLiteral("metadata"), QStringLiteral("invalid verified customer context"));
}

// A new field must be added here too, or two values that differ only in it would count as the
// same. DeviceScopedCredential::sameAs builds on this result.
bool DeviceProvisioningMetadata::sameAs(const DeviceProvisioningMetadata &other) const
{
    return m_deviceId == other.m_deviceId && m_zoneId == other.m_zoneId && m_zoneName == other.m_zoneName
        && m_branchId == other.m_branchId && m_branchName == other.m_branchName && m_name == other.m_name
        && m_platform == other.m_platform && m_status == other.m_status && m_customerId == other.m_customerId
        && m_customerName == other.m_customerName && m_maxDevices == other.m_maxDevices;
}

} // namespace qavi
