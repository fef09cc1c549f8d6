/*
 * Decides whether a new manifest and its descriptors may take the place of the current ones, and
 * reports a refusal by throwing. The adoption check first compares the two manifests, then runs
 * the descriptor check, and last looks at the runtimes on the roster. The descriptor check needs
 * no current roster, so it also serves on its own.
 */
#include "features/playback_host/coordinator/host_manifest_adoption.h"

#include "core/utils/argument_error.h"

#include <map>
#include <set>

namespace qavi {

void checkHostManifestDescriptors(const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &manifest)
{
    std::set<QString> referenced;
    for (const DeviceDescriptorReference &reference : manifest.descriptorReferences())
        referenced.insert(reference.deviceId());
    std::set<QString> given;
    for (const DeviceRuntimeDescriptor &descriptor : descriptors)
        given.insert(descriptor.deviceId());
    // Sets hide duplicates, so the sizes are compared as well: descriptors A, A, B against
    // references A, B give equal sets, but 2 is not 3.
    if (referenced != given || given.size() != descriptors.size())
        throw ArgumentError(QStringLiteral("descriptors"), QStringLiteral("Descriptors must exactly match the Host manifest roster"));
    for (const DeviceRuntimeDescriptor &descriptor : descriptors) {
        if (descriptor.hostId() != manifest.hostId())
            throw ArgumentError(QStringLiteral("descriptors"),
                                u"Descriptor " + descriptor.deviceId() + u" belongs to another Host");
        // A descriptor without a customer context passes; only one that names another customer is
        // refused.
        if (descriptor.customerContext()
            && descriptor.customerContext()->customerId() != manifest.customerContext().customerId())
            throw ArgumentError(QStringLiteral("descriptors"),
                                u"Descriptor " + descriptor.deviceId() + u" belongs to another customer");
    }
}

void checkHostManifestAdoption(const HostManifest &current, const std::vector<HostRosterEntry> &roster,
                               const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &next)
{
    // An equal generation is refused too: after 5, another 5 fails and 6 or 9 passes.
    if (next.hostId() != current.hostId()
        || next.customerContext().customerId() != current.customerContext().customerId()
        || next.generation() <= current.generation())
        throw StateError(QStringLiteral("Host manifest is not a later generation for this Host"));
    checkHostManifestDescriptors(descriptors, next);
    std::map<QString, std::int64_t> generations;
    for (const DeviceRuntimeDescriptor &descriptor : descriptors)
        generations.emplace(descriptor.deviceId(), descriptor.generation());
    for (const HostRosterEntry &entry : roster) {
        const auto kept = generations.find(entry.descriptor.deviceId());
        // A device that is leaving the roster, or keeps its descriptor generation, is not being
        // replaced, so its runtime may be in any state.
        if (kept == generations.end() || kept->second == entry.descriptor.generation())
            continue;
        // A device with no runtime counts as stopped.
        if (entry.runtime && !std::holds_alternative<DeviceRuntimeStopped>(entry.runtime->state()))
            throw StateError(QStringLiteral("A running Device descriptor cannot be replaced in place"));
    }
}

} // namespace qavi
