/*
 * Builds and serialises the records that describe a playback host and the players it runs.
 * Constructors push ids and display values through the small helpers in their initialiser lists,
 * then check rules that span several members in the body, so an object whose constructor returned
 * has passed them all. The smaller records are built first and handed over by value, which leaves
 * the manifest and descriptor constructors to check only how the parts fit together. Serialising
 * follows the same nesting, with each outer toJson calling those of its parts.
 */
#include "features/playback_host/domain/host_records.h"

#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"

#include <QSet>

#include <limits>

namespace qavi {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// An absent value becomes an explicit JSON null instead of a missing member, so the set of keys a
// record writes is the same whether or not the optional is filled.
Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(utf8(*text)) : Json(nullptr);
}

// Takes the text by value and returns it, so that a check can sit inside a member initialiser: the
// argument is moved in, tested and moved on into the member. A refused id throws before the member
// exists. jsonName is used only for the error.
QString opaque(QString text, const char *jsonName)
{
    host::requireOpaqueId(text, QString::fromLatin1(jsonName));
    return text;
}

// Absence is allowed and passes through unchecked, but a present value must meet the same rule as
// a required id; a present empty string is not treated as absent.
std::optional<QString> optionalOpaque(std::optional<QString> text, const char *jsonName)
{
    if (text)
        host::requireOpaqueId(*text, QString::fromLatin1(jsonName));
    return text;
}

// Refuses instead of trimming, so the stored text is exactly what the caller gave. "Bar" and "Main
// Bar" pass; " Bar", "Bar " and a text of blanks alone do not, since trimming would change them.
QString displayValue(QString text, const char *name)
{
    if (text.isEmpty() || text.trimmed() != text)
        throw ArgumentError(QString::fromLatin1(name), QStringLiteral("must be a non-empty trimmed value"));
    return text;
}

template<typename Record>
Json listJson(const std::vector<Record> &records)
{
    // Starting from an array, not a default Json, makes an empty vector come out as [] and not as
    // null.
    Json list = Json::array();
    for (const Record &record : records)
        list.push_back(record.toJson());
    return list;
}

} // namespace

QString usageModeText(UsageMode mode)
{
    return mode == UsageMode::single ? QStringLiteral("single") : QStringLiteral("multi");
}

// Matching is exact and case-sensitive: "Single" or an empty text gives nullopt, and the caller
// decides how to refuse it.
std::optional<UsageMode> usageModeFromText(QStringView text)
{
    if (text == u"single")
        return UsageMode::single;
    if (text == u"multi")
        return UsageMode::multi;
    return std::nullopt;
}

QString deviceRuntimeStatusText(DeviceRuntimeStatus status)
{
    switch (status) {
    case DeviceRuntimeStatus::active:
        return QStringLiteral("active");
    case DeviceRuntimeStatus::revoked:
        return QStringLiteral("revoked");
    case DeviceRuntimeStatus::legacyIdentityUnverified:
        // Leaves the switch to reach the shared return below, which also gives the function a
        // result on every path. With no default label, a compiler can still warn when a new status
        // is not handled.
        break;
    }
    return QStringLiteral("legacy_identity_unverified");
}

std::optional<DeviceRuntimeStatus> deviceRuntimeStatusFromText(QStringView text)
{
    // Searches by comparing with deviceRuntimeStatusText, so the two directions cannot drift
    // apart. A new status must also be added to this list, or its text will be written but not
    // read back.
    for (const auto status :
         {DeviceRuntimeStatus::active, DeviceRuntimeStatus::revoked, DeviceRuntimeStatus::legacyIdentityUnverified}) {
        if (text == deviceRuntimeStatusText(status))
            return status;
    }
    return std::nullopt;
}

// ---- VerifiedCustomerContext ----

VerifiedCustomerContext::VerifiedCustomerContext(QString customerId, QString customerName,
                                                 std::int64_t verifiedAtUnixMilliseconds)
    : m_customerId(opaque(std::move(customerId), "customer_id")),
      m_customerName(displayValue(std::move(customerName), "customerName")), m_verifiedAt(verifiedAtUnixMilliseconds)
{
    // Zero is refused along with negative values, so a timestamp left at 0 cannot pass as a
    // verification time.
    if (m_verifiedAt <= 0)
        throw ArgumentError(QStringLiteral("verifiedAtUnixMilliseconds"), QStringLiteral("must be positive"));
}

Json VerifiedCustomerContext::toJson() const
{
    Json json = Json::object();
    json["customer_id"] = utf8(m_customerId);
    json["customer_name"] = utf8(m_customerName);
    json["verified_at_unix_milliseconds"] = m_verifiedAt;
    return json;
}

// ---- references ----

DeviceDescriptorReference::DeviceDescriptorReference(QString deviceId, std::int64_t generation, QString sha256)
    : m_deviceId(opaque(std::move(deviceId), "device_id")), m_generation(generation), m_sha256(std::move(sha256))
{
    // Runs after the device id check and before the generation check, so when both digest and
    // generation are bad the caller gets the RecordFormatError, not the ArgumentError.
    if (!host::isLowerCaseSha256(m_sha256))
        throw RecordFormatError(QStringLiteral("descriptor.sha256 must be a lower-case SHA-256 hex digest"));
    if (m_generation <= 0)
        throw ArgumentError(QStringLiteral("generation"), QStringLiteral("must be positive"));
}

Json DeviceDescriptorReference::toJson() const
{
    Json json = Json::object();
    json["device_id"] = utf8(m_deviceId);
    json["generation"] = m_generation;
    json["sha256"] = utf8(m_sha256);
    return json;
}

SetupOperationReference::SetupOperationReference(QString operationId)
    : m_operationId(opaque(std::move(operationId), "operation_id"))
{
}

Json SetupOperationReference::toJson() const
{
    return Json::object({{"operation_id", utf8(m_operationId)}});
}

// The "binding." prefix appears only in error texts, where it tells these ids from the manifest's
// own; toJson writes the keys without it.
HostBindingReference::HostBindingReference(QString deviceId, QString bindingId)
    : m_deviceId(opaque(std::move(deviceId), "binding.device_id")),
      m_bindingId(opaque(std::move(bindingId), "binding.binding_id"))
{
}

Json HostBindingReference::toJson() const
{
    Json json = Json::object();
    json["device_id"] = utf8(m_deviceId);
    json["binding_id"] = utf8(m_bindingId);
    return json;
}

// ---- HostManifest ----

HostManifest::HostManifest(std::int64_t schemaVersion, std::int64_t generation, QString hostId,
                           VerifiedCustomerContext customerContext, UsageMode usageMode,
                           std::optional<QString> selectedDeviceId,
                           std::vector<DeviceDescriptorReference> descriptorReferences,
                           std::vector<SetupOperationReference> setupOperationReferences,
                           std::vector<HostBindingReference> bindingReferences,
                           std::optional<QString> pendingRemovalDeviceId)
    : m_schemaVersion(schemaVersion), m_generation(generation), m_hostId(opaque(std::move(hostId), "host_id")),
      m_customerContext(std::move(customerContext)), m_usageMode(usageMode),
      m_selectedDeviceId(optionalOpaque(std::move(selectedDeviceId), "selected_device_id")),
      m_pendingRemovalDeviceId(optionalOpaque(std::move(pendingRemovalDeviceId), "pending_removal_device_id")),
      m_descriptorReferences(std::move(descriptorReferences)),
      m_setupOperationReferences(std::move(setupOperationReferences)), m_bindingReferences(std::move(bindingReferences))
{
    // By now the ids have been checked in the initialiser list, so a bad id is reported ahead of a
    // bad schema or generation. Generations start at 1.
    if (m_schemaVersion != 1 || m_generation <= 0)
        throw ArgumentError(QStringLiteral("manifest"), QStringLiteral("Unsupported manifest schema or generation"));

    QSet<QString> devices;
    // Three separate rules feed this flag, and a breach of any of them ends in the one error
    // thrown below: unique device ids, a fitting selection and a known pending removal.
    bool exact = true;
    for (const auto &reference : m_descriptorReferences) {
        if (devices.contains(reference.deviceId()))
            exact = false;
        devices.insert(reference.deviceId());
    }
    // A selection exists exactly when there are devices. With references A and B, selecting A
    // passes, while selecting C or nothing fails; with no references, any selection fails. The
    // presence test must come before the dereference.
    if (devices.isEmpty())
        exact = exact && !m_selectedDeviceId;
    else
        exact = exact && m_selectedDeviceId && devices.contains(*m_selectedDeviceId);
    // A pending removal must still be listed among the references, so dropping a device's
    // reference means clearing its pending removal in the same new manifest. It may name the
    // selected device; the two are not compared.
    if (m_pendingRemovalDeviceId && !devices.contains(*m_pendingRemovalDeviceId))
        exact = false;
    if (!exact)
        throw ArgumentError(QStringLiteral("descriptorReferences"),
                            QStringLiteral("Descriptor references must have an exact selection and pending removal"));

    // Each device has at most one binding, and a device without one is accepted. With devices A
    // and B, a single binding for A passes; two for A, or one for C, throw. This relies on the
    // device set built above.
    QSet<QString> bound;
    for (const auto &binding : m_bindingReferences) {
        if (bound.contains(binding.deviceId()) || !devices.contains(binding.deviceId()))
            throw ArgumentError(QStringLiteral("bindingReferences"),
                                QStringLiteral("Binding references must belong to configured devices"));
        bound.insert(binding.deviceId());
    }
}

Json HostManifest::toJson() const
{
    Json json = Json::object();
    json["schema_version"] = m_schemaVersion;
    json["generation"] = m_generation;
    json["host_id"] = utf8(m_hostId);
    json["customer_context"] = m_customerContext.toJson();
    json["usage_mode"] = utf8(usageModeText(m_usageMode));
    json["selected_device_id"] = textOrNull(m_selectedDeviceId);
    json["pending_removal_device_id"] = textOrNull(m_pendingRemovalDeviceId);
    json["descriptor_references"] = listJson(m_descriptorReferences);
    json["setup_operation_references"] = listJson(m_setupOperationReferences);
    json["binding_references"] = listJson(m_bindingReferences);
    return json;
}

// ---- DeviceRuntimeDescriptor ----

DeviceNamespaceReferences::DeviceNamespaceReferences(QString credentialKeyId, QString scheduleStoreId,
                                                     QString downloadRegistryId, QString reportingQueueId,
                                                     QString supportStoreId, QString consentStoreId)
    : credentialKeyId(opaque(std::move(credentialKeyId), "credential_key_id")),
      scheduleStoreId(opaque(std::move(scheduleStoreId), "schedule_store_id")),
      downloadRegistryId(opaque(std::move(downloadRegistryId), "download_registry_id")),
      reportingQueueId(opaque(std::move(reportingQueueId), "reporting_queue_id")),
      supportStoreId(opaque(std::move(supportStoreId), "support_store_id")),
      consentStoreId(opaque(std::move(consentStoreId), "consent_store_id"))
{
}

Json DeviceNamespaceReferences::toJson() const
{
    Json json = Json::object();
    json["credential_key_id"] = utf8(credentialKeyId);
    json["schedule_store_id"] = utf8(scheduleStoreId);
    json["download_registry_id"] = utf8(downloadRegistryId);
    json["reporting_queue_id"] = utf8(reportingQueueId);
    json["support_store_id"] = utf8(supportStoreId);
    json["consent_store_id"] = utf8(consentStoreId);
    return json;
}

DeviceRuntimeDescriptor::DeviceRuntimeDescriptor(std::int64_t schemaVersion, std::int64_t generation, QString hostId,
                                                 QString deviceId, QString zoneId, QString deviceName, QString zoneName,
                                                 QString branchId, QString branchName, QString platform,
                                                 std::optional<VerifiedCustomerContext> customerContext,
                                                 DeviceNamespaceReferences namespaceReferences,
                                                 std::optional<QString> outputBindingReference,
                                                 DeviceRuntimeStatus status)
    : m_schemaVersion(schemaVersion), m_generation(generation), m_hostId(opaque(std::move(hostId), "host_id")),
      m_deviceId(opaque(std::move(deviceId), "device_id")), m_zoneId(opaque(std::move(zoneId), "zone_id")),
      m_deviceName(displayValue(std::move(deviceName), "device_name")),
      m_zoneName(displayValue(std::move(zoneName), "zone_name")), m_branchId(opaque(std::move(branchId), "branch_id")),
      m_branchName(displayValue(std::move(branchName), "branch_name")),
      m_platform(displayValue(std::move(platform), "platform")), m_customerContext(std::move(customerContext)),
      m_namespaceReferences(std::move(namespaceReferences)),
      m_outputBindingReference(optionalOpaque(std::move(outputBindingReference), "output_binding_reference")),
      m_status(status)
{
    // Reached only after the initialiser list has accepted the ids and display values, which fixes
    // the order in which errors are reported.
    if (m_schemaVersion != 1 || m_generation <= 0)
        throw ArgumentError(QStringLiteral("descriptor"), QStringLiteral("Unsupported descriptor schema or generation"));
    // Together with the next check this ties status to context in both directions:
    // legacyIdentityUnverified requires that no context is present, while active and revoked
    // require one. Changing the status alone can therefore make a record invalid.
    if (m_status == DeviceRuntimeStatus::legacyIdentityUnverified && m_customerContext)
        throw ArgumentError(QStringLiteral("customerContext"),
                            QStringLiteral("Legacy identity must not claim verified customer context"));
    if (m_status != DeviceRuntimeStatus::legacyIdentityUnverified && !m_customerContext)
        throw ArgumentError(QStringLiteral("customerContext"),
                            QStringLiteral("Verified customer context is required for this status"));
}

// Leaves this object untouched and builds a new one through the full constructor, so the result is
// checked again. A legacy descriptor has no customer context, which the revoked status requires,
// so calling this on one throws. Revoking an already revoked descriptor still advances the
// generation, for example from 7 to 8.
DeviceRuntimeDescriptor DeviceRuntimeDescriptor::asRevoked() const
{
    // Adding 1 to the largest int64 is undefined behaviour in C++, so the limit has to be tested
    // before the constructor call computes the next generation.
    if (m_generation == std::numeric_limits<std::int64_t>::max())
        throw ArgumentError(QStringLiteral("descriptor"), QStringLiteral("Unsupported descriptor schema or generation"));
    return DeviceRuntimeDescriptor(m_schemaVersion, m_generation + 1, m_hostId, m_deviceId, m_zoneId, m_deviceName,
                                   m_zoneName, m_branchId, m_branchName, m_platform, m_customerContext,
                                   m_namespaceReferences, m_outputBindingReference, DeviceRuntimeStatus::revoked);
}

Json DeviceRuntimeDescriptor::toJson() const
{
    Json json = Json::object();
    json["schema_version"] = m_schemaVersion;
    json["generation"] = m_generation;
    json["host_id"] = utf8(m_hostId);
    json["device_id"] = utf8(m_deviceId);
    json["zone_id"] = utf8(m_zoneId);
    json["device_name"] = utf8(m_deviceName);
    json["zone_name"] = utf8(m_zoneName);
    json["branch_id"] = utf8(m_branchId);
    json["branch_name"] = utf8(m_branchName);
    json["platform"] = utf8(m_platform);
    // The Json(nullptr) wrapper gives both branches of the conditional the same type, and keeps
    // the member present as null for a legacy descriptor.
    json["customer_context"] = m_customerContext ? m_customerContext->toJson() : Json(nullptr);
    json["namespace_references"] = m_namespaceReferences.toJson();
    json["output_binding_reference"] = textOrNull(m_outputBindingReference);
    json["status"] = utf8(deviceRuntimeStatusText(m_status));
    return json;
}

} // namespace qavi
