#pragma once

// The host's two kinds of configuration record: the host manifest (which players the host runs)
// and the device runtime descriptor (what the host needs to start one player). Both are immutable
// values whose constructors enforce every rule, so a record read from a file obeys the same rules
// as a new one. `toJson` gives the members in their fixed order; writers sort them canonically.
//
// Refusals: an opaque id that is not safe is a RecordFormatError "<json name> must be a safe opaque
// identifier"; every other rule is an ArgumentError with the texts below.

#include "core/json/stored_json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qavi {

enum class UsageMode { single, multi };
QString usageModeText(UsageMode mode);
std::optional<UsageMode> usageModeFromText(QStringView text);

enum class DeviceRuntimeStatus { active, revoked, legacyIdentityUnverified };
QString deviceRuntimeStatusText(DeviceRuntimeStatus status);
std::optional<DeviceRuntimeStatus> deviceRuntimeStatusFromText(QStringView text);

// The customer whose account verified the host or a player.
class VerifiedCustomerContext {
public:
    // "customer_id" opaque; ArgumentError("customerName", "must be a non-empty trimmed value");
    // ArgumentError("verifiedAtUnixMilliseconds", "must be positive").
    VerifiedCustomerContext(QString customerId, QString customerName, std::int64_t verifiedAtUnixMilliseconds);

    const QString &customerId() const { return m_customerId; }
    const QString &customerName() const { return m_customerName; }
    std::int64_t verifiedAtUnixMilliseconds() const { return m_verifiedAt; }
    Json toJson() const;
    bool operator==(const VerifiedCustomerContext &) const = default;

private:
    QString m_customerId;
    QString m_customerName;
    std::int64_t m_verifiedAt;
};

// One player of the manifest: an exact descriptor generation and the digest of its JSON object.
class DeviceDescriptorReference {
public:
    // "device_id" opaque; RecordFormatError "descriptor.sha256 must be a lower-case SHA-256 hex
    // digest"; ArgumentError("generation", "must be positive").
    DeviceDescriptorReference(QString deviceId, std::int64_t generation, QString sha256);

    const QString &deviceId() const { return m_deviceId; }
    std::int64_t generation() const { return m_generation; }
    const QString &sha256() const { return m_sha256; }
    Json toJson() const;
    bool operator==(const DeviceDescriptorReference &) const = default;

private:
    QString m_deviceId;
    std::int64_t m_generation;
    QString m_sha256;
};

// A setup operation whose player the host has committed.
class SetupOperationReference {
public:
    explicit SetupOperationReference(QString operationId); // "operation_id" opaque

    const QString &operationId() const { return m_operationId; }
    Json toJson() const;
    bool operator==(const SetupOperationReference &) const = default;

private:
    QString m_operationId;
};

// The output binding of one player in the routing binding files.
class HostBindingReference {
public:
    HostBindingReference(QString deviceId, QString bindingId); // "binding.device_id", "binding.binding_id"

    const QString &deviceId() const { return m_deviceId; }
    const QString &bindingId() const { return m_bindingId; }
    Json toJson() const;
    bool operator==(const HostBindingReference &) const = default;

private:
    QString m_deviceId;
    QString m_bindingId;
};

class HostManifest {
public:
    // In this order: "host_id", "selected_device_id" and "pending_removal_device_id" opaque;
    // "Unsupported manifest schema or generation" unless schema 1 and generation above 0;
    // "Descriptor references must have an exact selection and pending removal";
    // "Binding references must belong to configured devices".
    HostManifest(std::int64_t schemaVersion, std::int64_t generation, QString hostId,
                 VerifiedCustomerContext customerContext, UsageMode usageMode, std::optional<QString> selectedDeviceId,
                 std::vector<DeviceDescriptorReference> descriptorReferences,
                 std::vector<SetupOperationReference> setupOperationReferences,
                 std::vector<HostBindingReference> bindingReferences,
                 std::optional<QString> pendingRemovalDeviceId = std::nullopt);

    std::int64_t schemaVersion() const { return m_schemaVersion; }
    std::int64_t generation() const { return m_generation; }
    const QString &hostId() const { return m_hostId; }
    const VerifiedCustomerContext &customerContext() const { return m_customerContext; }
    UsageMode usageMode() const { return m_usageMode; }
    const std::optional<QString> &selectedDeviceId() const { return m_selectedDeviceId; }
    const std::optional<QString> &pendingRemovalDeviceId() const { return m_pendingRemovalDeviceId; }
    const std::vector<DeviceDescriptorReference> &descriptorReferences() const { return m_descriptorReferences; }
    const std::vector<SetupOperationReference> &setupOperationReferences() const { return m_setupOperationReferences; }
    const std::vector<HostBindingReference> &bindingReferences() const { return m_bindingReferences; }

    Json toJson() const;
    bool operator==(const HostManifest &) const = default;

private:
    std::int64_t m_schemaVersion;
    std::int64_t m_generation;
    QString m_hostId;
    VerifiedCustomerContext m_customerContext;
    UsageMode m_usageMode;
    std::optional<QString> m_selectedDeviceId;
    std::optional<QString> m_pendingRemovalDeviceId;
    std::vector<DeviceDescriptorReference> m_descriptorReferences;
    std::vector<SetupOperationReference> m_setupOperationReferences;
    std::vector<HostBindingReference> m_bindingReferences;
};

// The ids of a player's per-device stores, each opaque under its JSON name.
struct DeviceNamespaceReferences {
    DeviceNamespaceReferences(QString credentialKeyId, QString scheduleStoreId, QString downloadRegistryId,
                              QString reportingQueueId, QString supportStoreId, QString consentStoreId);

    QString credentialKeyId;
    QString scheduleStoreId;
    QString downloadRegistryId;
    QString reportingQueueId;
    QString supportStoreId;
    QString consentStoreId;

    Json toJson() const;
    bool operator==(const DeviceNamespaceReferences &) const = default;
};

class DeviceRuntimeDescriptor {
public:
    // In this order: the ids and display values of the members (display values: ArgumentError named
    // after the member, "must be a non-empty trimmed value"); "Unsupported descriptor schema or
    // generation"; "Legacy identity must not claim verified customer context"; "Verified customer
    // context is required for this status".
    DeviceRuntimeDescriptor(std::int64_t schemaVersion, std::int64_t generation, QString hostId, QString deviceId,
                            QString zoneId, QString deviceName, QString zoneName, QString branchId, QString branchName,
                            QString platform, std::optional<VerifiedCustomerContext> customerContext,
                            DeviceNamespaceReferences namespaceReferences, std::optional<QString> outputBindingReference,
                            DeviceRuntimeStatus status);

    std::int64_t schemaVersion() const { return m_schemaVersion; }
    std::int64_t generation() const { return m_generation; }
    const QString &hostId() const { return m_hostId; }
    const QString &deviceId() const { return m_deviceId; }
    const QString &zoneId() const { return m_zoneId; }
    const QString &deviceName() const { return m_deviceName; }
    const QString &zoneName() const { return m_zoneName; }
    const QString &branchId() const { return m_branchId; }
    const QString &branchName() const { return m_branchName; }
    const QString &platform() const { return m_platform; }
    const std::optional<VerifiedCustomerContext> &customerContext() const { return m_customerContext; }
    const DeviceNamespaceReferences &namespaceReferences() const { return m_namespaceReferences; }
    const std::optional<QString> &outputBindingReference() const { return m_outputBindingReference; }
    DeviceRuntimeStatus status() const { return m_status; }

    // The same descriptor one generation later with status revoked.
    DeviceRuntimeDescriptor asRevoked() const;

    Json toJson() const;
    bool operator==(const DeviceRuntimeDescriptor &) const = default;

private:
    std::int64_t m_schemaVersion;
    std::int64_t m_generation;
    QString m_hostId;
    QString m_deviceId;
    QString m_zoneId;
    QString m_deviceName;
    QString m_zoneName;
    QString m_branchId;
    QString m_branchName;
    QString m_platform;
    std::optional<VerifiedCustomerContext> m_customerContext;
    DeviceNamespaceReferences m_namespaceReferences;
    std::optional<QString> m_outputBindingReference;
    DeviceRuntimeStatus m_status;
};

// Reading the records back from an artifact's payload: exactly the members above, "usage_mode" and
// "status" only from their texts, then the constructors. RecordFormatError for a payload of another
// shape ("host_manifest has unexpected or missing fields", "<context>.<member> must be …"), the
// constructors' errors for a record that breaks a rule.
HostManifest hostManifestFromJson(const Json &payload);
DeviceRuntimeDescriptor deviceRuntimeDescriptorFromJson(const Json &payload);

} // namespace qavi
