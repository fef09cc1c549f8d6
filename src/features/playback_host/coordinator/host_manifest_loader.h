#pragma once

// How a playback host finds its committed manifest at start-up, and how it rebuilds a manifest
// whose newest generation no longer reads: only records that verify completely (checksum
// envelopes, every referenced descriptor with its digest) are ever used.

#include "core/async/task.h"
#include "features/playback_host/coordinator/host_startup_outcome.h"

#include <cstdint>
#include <optional>

namespace qavi {

class HostGenerationFiles;
class HostManifestStore;

// The manifest of generation `generation` with the descriptors it references, or none when any
// of them is missing, damaged or disagrees with its reference.
std::optional<HostManifestLoaded> readHostManifestGeneration(const HostGenerationFiles &files,
                                                             std::int64_t generation);

// No manifest: unconfigured. The highest generation read with its descriptors: ready. Anything
// else: the manifest needs recovery.
HostStartupOutcome loadHostStartupOutcome(const HostGenerationFiles &files);

// Rebuilds a manifest whose newest generation does not read: of the generation files present,
// the newest that reads completely is written again as the highest + 1 (so the next start reads
// it); with none, the host counts as signed out. A write that fails passes its error; so does
// StateError when the highest generation is the largest number a generation can have.
Task<HostManifestRebuild> rebuildHostManifest(HostManifestStore &store);

} // namespace qavi
