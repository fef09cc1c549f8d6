// Reading host manifests and device descriptors back from their artifacts' payloads.

#include "features/playback_host/domain/host_records.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/host_json.h"

namespace qavi {

namespace {

// Builds messages such as "host_manifest.generation must be an integer". Because it never returns,
// callers may use the checked value right after the test.
[[noreturn]] void refuse(const QString &context, std::string_view key, const char *what)
{
    throw RecordFormatError(context + u'.' + host::keyText(key) + u' ' + QString::fromLatin1(what));
}

// at() reports a missing key with the JSON library's own exception, not RecordFormatError, so
// requireExactKeys has to run on the object before this and the other member readers. Zero and
// negative numbers pass; a number written as 1.0 is refused.
std::int64_t integerMember(const Json &object, std::string_view key, const QString &context)
{
    const auto number = host::integerValue(object.at(key));
    if (!number)
        refuse(context, key, "must be an integer");
    return *number;
}

// An empty string passes, unlike in host::requireNonEmptyString.
QString textMember(const Json &object, std::string_view key, const QString &context)
{
    const Json &value = object.at(key);
    if (!value.is_string())
        refuse(context, key, "must be a string");
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// None is stored as an explicit null. Leaving the key out fails the earlier exact-key check, and
// an empty string counts as a present value.
std::optional<QString> optionalTextMember(const Json &object, std::string_view key, const QString &context)
{
    if (object.at(key).is_null())
        return std::nullopt;
    if (!object.at(key).is_string())
        refuse(context, key, "must be a string or null");
    return textMember(object, key, context);
}

// The list is returned by reference into the object, which must stay alive while it is walked.
const Json &listMember(const Json &object, std::string_view key, const QString &context)
{
    const Json &value = object.at(key);
    if (!value.is_array())
        refuse(context, key, "must be a list");
    return value;
}

// Used for both record kinds. The context passed in already ends in customer_context, so errors
// name the full path.
VerifiedCustomerContext customerContextFrom(const Json &value, const QString &context)
{
    const Json &object = host::requireJsonObject(value, context);
    host::requireExactKeys(object, {"customer_id", "customer_name", "verified_at_unix_milliseconds"}, context);
    return VerifiedCustomerContext(textMember(object, "customer_id", context),
                                   textMember(object, "customer_name", context),
                                   integerMember(object, "verified_at_unix_milliseconds", context));
}

// Turns a list member into records, keeping the file's order and any repeats; an empty list gives
// an empty vector. Each element is known to be an object when read is called, but its keys are not
// yet checked, so read must do that first.
template<typename Record, typename Read>
std::vector<Record> listFrom(const Json &object, std::string_view key, const QString &context, Read read)
{
    // All elements share this context without an index: a bad third entry reads
    // "host_manifest.descriptor_references.generation must be an integer", which does not say
    // which entry it was.
    const QString elementContext = context + u'.' + host::keyText(key);
    std::vector<Record> records;
    for (const Json &element : listMember(object, key, context)) {
        const Json &item = host::requireJsonObject(element, elementContext);
        records.push_back(read(item, elementContext));
    }
    return records;
}

} // namespace

// Checks the key set, then reads the usage mode and the three lists into locals, and builds the
// manifest last, so a failure at any step leaves no partial record. The schema version is only
// read as an integer here and handed on.
HostManifest hostManifestFromJson(const Json &payload)
{
    const QString context = QStringLiteral("host_manifest");
    const Json &object = host::requireJsonObject(payload, context);
    // A field added to the format must be added to this list as well as to the reads below, or
    // files that contain it are refused.
    host::requireExactKeys(object,
                           {"schema_version", "generation", "host_id", "customer_context", "usage_mode",
                            "selected_device_id", "pending_removal_device_id", "descriptor_references",
                            "setup_operation_references", "binding_references"},
                           context);
    const auto usageMode = usageModeFromText(textMember(object, "usage_mode", context));
    if (!usageMode)
        refuse(context, "usage_mode", "must be \"single\" or \"multi\"");

    auto descriptors = listFrom<DeviceDescriptorReference>(
        object, "descriptor_references", context, [](const Json &item, const QString &itemContext) {
            host::requireExactKeys(item, {"device_id", "generation", "sha256"}, itemContext);
            return DeviceDescriptorReference(textMember(item, "device_id", itemContext),
                                             integerMember(item, "generation", itemContext),
                                             textMember(item, "sha256", itemContext));
        });
    auto operations = listFrom<SetupOperationReference>(
        object, "setup_operation_references", context, [](const Json &item, const QString &itemContext) {
            host::requireExactKeys(item, {"operation_id"}, itemContext);
            return SetupOperationReference(textMember(item, "operation_id", itemContext));
        });
    auto bindings = listFrom<HostBindingReference>(
        object, "binding_references", context, [](const Json &item, const QString &itemContext) {
            host::requireExactKeys(item, {"device_id", "binding_id"}, itemContext);
            return HostBindingReference(textMember(item, "device_id", itemContext),
                                        textMember(item, "binding_id", itemContext));
        });
    // The arguments go by position and several share a type, so a swapped pair would still
    // compile. The pending removal comes last here although it stands earlier in the key list.
    // Their evaluation order is unspecified, so with two bad members either one may be reported.
    return HostManifest(integerMember(object, "schema_version", context), integerMember(object, "generation", context),
                        textMember(object, "host_id", context),
                        customerContextFrom(object.at("customer_context"), context + u".customer_context"), *usageMode,
                        optionalTextMember(object, "selected_device_id", context), std::move(descriptors),
                        std::move(operations), std::move(bindings),
                        optionalTextMember(object, "pending_removal_device_id", context));
}

// Follows the same steps as hostManifestFromJson, with one nested object of its own for the
// namespace references.
DeviceRuntimeDescriptor deviceRuntimeDescriptorFromJson(const Json &payload)
{
    const QString context = QStringLiteral("device_descriptor");
    const Json &object = host::requireJsonObject(payload, context);
    host::requireExactKeys(object,
                           {"schema_version", "generation", "host_id", "device_id", "zone_id", "device_name",
                            "zone_name", "branch_id", "branch_name", "platform", "customer_context",
                            "namespace_references", "output_binding_reference", "status"},
                           context);
    const auto status = deviceRuntimeStatusFromText(textMember(object, "status", context));
    if (!status)
        refuse(context, "status", "must be \"active\", \"revoked\" or \"legacy_identity_unverified\"");

    // Null is accepted here and gives a descriptor without a customer, whereas the manifest
    // requires the object. The key itself must be present in both.
    std::optional<VerifiedCustomerContext> customer;
    if (!object.at("customer_context").is_null())
        customer = customerContextFrom(object.at("customer_context"), context + u".customer_context");

    // The nested object gets its own exact-key check, since the outer one covers only the top
    // level. All six ids must be text; null is refused.
    const QString namespaceContext = context + u".namespace_references";
    const Json &namespaces = host::requireJsonObject(object.at("namespace_references"), namespaceContext);
    host::requireExactKeys(namespaces,
                           {"credential_key_id", "schedule_store_id", "download_registry_id", "reporting_queue_id",
                            "support_store_id", "consent_store_id"},
                           namespaceContext);
    // Six strings in a row go by position, so their order must follow the constructor's
    // parameters; the compiler would not notice an exchange.
    DeviceNamespaceReferences namespaceReferences(
        textMember(namespaces, "credential_key_id", namespaceContext),
        textMember(namespaces, "schedule_store_id", namespaceContext),
        textMember(namespaces, "download_registry_id", namespaceContext),
        textMember(namespaces, "reporting_queue_id", namespaceContext),
        textMember(namespaces, "support_store_id", namespaceContext),
        textMember(namespaces, "consent_store_id", namespaceContext));

    // Eight text members follow the two integers, again matched by position alone. The output
    // binding may be null, and status was checked above, so dereferencing it is valid.
    return DeviceRuntimeDescriptor(
        integerMember(object, "schema_version", context), integerMember(object, "generation", context),
        textMember(object, "host_id", context), textMember(object, "device_id", context),
        textMember(object, "zone_id", context), textMember(object, "device_name", context),
        textMember(object, "zone_name", context), textMember(object, "branch_id", context),
        textMember(object, "branch_name", context), textMember(object, "platform", context), std::move(customer),
        std::move(namespaceReferences), optionalTextMember(object, "output_binding_reference", context), *status);
}

} // namespace qavi
