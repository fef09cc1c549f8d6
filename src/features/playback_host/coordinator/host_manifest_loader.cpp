/*
 * Reads manifest generations from disk and decides what a host starts with. Start-up tries the
 * highest generation and nothing older, and asks for recovery when that one does not read. The
 * rebuild then walks down from the newest to the first that reads completely and commits its
 * contents under a new highest number. Both go through the same reader, so a generation that
 * start-up accepts is one the rebuild accepts.
 */
#include "features/playback_host/coordinator/host_manifest_loader.h"

#include "core/utils/argument_error.h"
#include "features/playback_host/storage/host_generation_files.h"
#include "features/playback_host/storage/host_manifest_store.h"

#include <limits>

namespace qavi {

std::optional<HostManifestLoaded> readHostManifestGeneration(const HostGenerationFiles &files,
                                                             std::int64_t generation)
{
    try {
        HostManifest manifest = hostManifestFromJson(files.readEnvelope(files.manifestFile(generation)).payload);
        // The number inside must match the file's name: a file for generation 7 whose manifest
        // says 6 is not used.
        if (manifest.generation() != generation)
            return std::nullopt;
        std::vector<DeviceRuntimeDescriptor> descriptors;
        descriptors.reserve(manifest.descriptorReferences().size());
        for (const DeviceDescriptorReference &reference : manifest.descriptorReferences()) {
            DeviceRuntimeDescriptor descriptor = deviceRuntimeDescriptorFromJson(
                files.readEnvelope(files.descriptorFile(reference.deviceId(), reference.generation())).payload);
            // Id and generation catch a descriptor stored under the wrong name; the digest catches
            // one that reads well but is not the one this manifest was committed with.
            if (descriptor.deviceId() != reference.deviceId() || descriptor.generation() != reference.generation()
                || HostManifestStore::descriptorDigest(descriptor) != reference.sha256())
                return std::nullopt;
            descriptors.push_back(std::move(descriptor));
        }
        return HostManifestLoaded{std::move(manifest), std::move(descriptors)};
    } catch (const std::exception &) {
        // Damaged, missing or unreadable: this generation cannot be used.
        return std::nullopt;
    }
}

HostStartupOutcome loadHostStartupOutcome(const HostGenerationFiles &files)
{
    const std::int64_t highest = HostGenerationFiles::highestManifestGeneration(files.listArtifacts());
    // Zero stands for no manifest file at all, which is different from one that is there but does
    // not read.
    if (highest == 0)
        return HostStartupUnconfigured{};
    if (auto loaded = readHostManifestGeneration(files, highest))
        return HostStartupReady{std::move(*loaded)};
    return HostStartupManifestRecovery{highest};
}

Task<HostManifestRebuild> rebuildHostManifest(HostManifestStore &store)
{
    const HostGenerationFiles &files = store.files();
    const std::vector<HostArtifact> artifacts = files.listArtifacts();
    const std::int64_t highest = HostGenerationFiles::highestManifestGeneration(artifacts);
    // Only the generations that are there: a stray file with a large number costs one read.
    for (const std::int64_t generation : HostGenerationFiles::manifestGenerationsNewestFirst(artifacts)) {
        auto loaded = readHostManifestGeneration(files, generation);
        if (!loaded)
            continue;
        // The newest generation reads after all, so it is returned as it is and nothing is
        // written.
        if (generation == highest)
            co_return HostRebuildRebuilt{std::move(*loaded)};
        // Checked before adding 1, because signed overflow is undefined behaviour.
        if (highest == std::numeric_limits<std::int64_t>::max())
            throw StateError(QStringLiteral("No Host manifest generation can be written above the highest one"));
        const HostManifest &old = loaded->manifest;
        // Only the manifest's generation changes. If 9 and 8 are damaged and 7 reads, the contents
        // of 7 are written as 10, above the damaged files; the descriptor references keep their
        // own generations.
        HostManifest rebuilt(old.schemaVersion(), highest + 1, old.hostId(), old.customerContext(), old.usageMode(),
                             old.selectedDeviceId(), old.descriptorReferences(), old.setupOperationReferences(),
                             old.bindingReferences(), old.pendingRemovalDeviceId());
        auto commit = store.commit(loaded->descriptors, rebuilt);
        co_await std::move(commit);
        // The descriptors are moved out only now, after the commit that was given them has
        // finished.
        co_return HostRebuildRebuilt{HostManifestLoaded{std::move(rebuilt), std::move(loaded->descriptors)}};
    }
    co_return HostRebuildSignedOut{highest};
}

} // namespace qavi
