#pragma once

// The refusals of a roster asked to adopt a committed manifest generation, checked on their own
// so that a commit can be refused before anything is written.

#include "features/playback_host/coordinator/host_coordinator_ports.h"

#include <vector>

namespace qavi {

// Throws, changing nothing:
// - StateError "Host manifest is not a later generation for this Host" unless the new manifest has
//   the current host id and customer id and a higher generation;
// - ArgumentError("descriptors", "Descriptors must exactly match the Host manifest roster") unless
//   the descriptors and the references name the same devices;
// - ArgumentError("descriptors", "Descriptor <id> belongs to another Host" / "… another customer");
// - StateError "A running Device descriptor cannot be replaced in place" when a device whose runtime
//   has not stopped would get another descriptor generation.
void checkHostManifestAdoption(const HostManifest &current, const std::vector<HostRosterEntry> &roster,
                               const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &next);

// The descriptor checks alone, as a roster built from a manifest makes them.
void checkHostManifestDescriptors(const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &manifest);

} // namespace qavi
