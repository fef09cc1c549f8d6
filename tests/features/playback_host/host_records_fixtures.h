/*
 * Builds device descriptors and the manifest that refers to them, all under one host id so that
 * they fit together. A descriptor takes its namespaces from its device id; a manifest then derives
 * its references, bindings and selection from the finished descriptors. Each reference holds a
 * digest of its descriptor, so change a descriptor first and build the manifest afterwards.
 */
#pragma once

// Valid host records to start from; tests change one thing at a time.

#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/storage/host_manifest_store.h"

namespace qavi::test {

inline VerifiedCustomerContext sampleCustomer(std::int64_t verifiedAt = 1767225600000)
{
    return VerifiedCustomerContext(QStringLiteral("cust-1"), QStringLiteral("Qu\u00e1n C\u00e0 Ph\u00ea"), verifiedAt);
}

// Distinct device ids give distinct namespaces: "player-1" yields "player-1.credential",
// "player-1.schedule" and so on.
inline DeviceNamespaceReferences namespacesOf(const QString &deviceId)
{
    return DeviceNamespaceReferences(deviceId + u".credential", deviceId + u".schedule", deviceId + u".downloads",
                                     deviceId + u".reports", deviceId + u".support", deviceId + u".consent");
}

// Pass std::nullopt as the customer for a descriptor without one; leaving it out gives the sample
// customer.
inline DeviceRuntimeDescriptor sampleDescriptor(const QString &deviceId, std::int64_t generation = 1,
                                                std::optional<QString> binding = std::nullopt,
                                                std::optional<VerifiedCustomerContext> customer = sampleCustomer(),
                                                DeviceRuntimeStatus status = DeviceRuntimeStatus::active)
{
    return DeviceRuntimeDescriptor(1, generation, QStringLiteral("host-1"), deviceId, QStringLiteral("zone-1"),
                                   QStringLiteral("Bar"), QStringLiteral("Main floor"), QStringLiteral("branch-1"),
                                   QStringLiteral("District 1"), QStringLiteral("linux"), std::move(customer),
                                   namespacesOf(deviceId), std::move(binding), status);
}

inline DeviceDescriptorReference referenceTo(const DeviceRuntimeDescriptor &descriptor)
{
    return DeviceDescriptorReference(descriptor.deviceId(), descriptor.generation(),
                                     HostManifestStore::descriptorDigest(descriptor));
}

// A manifest of the descriptors, the first one selected, with a binding reference for every
// descriptor that names an output binding.
inline HostManifest manifestOf(std::int64_t generation, const std::vector<DeviceRuntimeDescriptor> &descriptors,
                               VerifiedCustomerContext customer = sampleCustomer())
{
    std::vector<DeviceDescriptorReference> references;
    std::vector<HostBindingReference> bindings;
    for (const auto &descriptor : descriptors) {
        references.push_back(referenceTo(descriptor));
        // Descriptors a (no binding) and b (bound to "out-b") give two references but one binding,
        // b with "out-b".
        if (descriptor.outputBindingReference())
            bindings.emplace_back(descriptor.deviceId(), *descriptor.outputBindingReference());
    }
    std::optional<QString> selected;
    // An empty list leaves the selection unset, as front() on an empty vector is undefined.
    if (!descriptors.empty())
        selected = descriptors.front().deviceId();
    // The customer comes from the argument, not from the descriptors, so a test using another
    // customer must pass it to both.
    return HostManifest(1, generation, QStringLiteral("host-1"), std::move(customer), UsageMode::multi, selected,
                        std::move(references), {SetupOperationReference(QStringLiteral("op-1"))}, std::move(bindings));
}

} // namespace qavi::test
