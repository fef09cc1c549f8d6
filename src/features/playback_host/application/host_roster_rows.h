#pragma once

// The row of one roster entry as the host screens see it, built afresh at every publish from the
// descriptor, the runtime and the entry's route.

#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/routing/output_routing_values.h"
#include "features/playback_host/runtime/device_runtime_state.h"

#include <functional>
#include <optional>

namespace qavi {

// What the host knows of one entry's runtime when it publishes.
struct HostRuntimeViewInputs {
    bool pendingRemoval = false; // the manifest marks the entry for removal
    bool descriptorRevoked = false;
    bool starting = false; // the entry is in the host's starting set
    DeviceRuntimeState state = DeviceRuntimeIdle{};
    bool watched = false; // the host listens to this runtime
    DeviceScope *container = nullptr;
    std::optional<DeviceStartupSkipReason> skipReason; // recorded when the host did not start it
};

// First match: pending removal (not started, reason pendingRemoval); revoked descriptor; in the starting set; ready and watched (running); stopped;
// stopping; failed; ready but not watched (not started, no reason); starting; idle (not started
// with the recorded skip reason, if any).
DeviceRuntimeView hostRuntimeView(const HostRuntimeViewInputs &inputs);

// No route: unbound; endpoint not present: missing; present but not verified on this endpoint:
// returned; present and verified: present.
HostDeviceOutput hostOutputFact(const std::optional<OutputRouteState> &route);

// None without a route; else the label the last output listing gave the route's endpoint, if any.
std::optional<QString> hostOutputLabel(const std::optional<OutputRouteState> &route,
                                       const std::function<std::optional<QString>(const EndpointId &)> &listedLabel);

// 0 when muted, else the level; none without a volume.
std::optional<double> hostVolumeLevel(std::optional<double> level, bool muted);

// Fills the row. The volume shows as the level (1.0 when none) × 100, rounded half away from zero.
HostDeviceView hostRosterRow(const DeviceRuntimeDescriptor &descriptor, std::optional<double> volumeLevel,
                             std::optional<QString> nowPlayingTitle, HostDeviceOutput output,
                             std::optional<QString> outputLabel, bool pendingRemoval, bool playing, bool retryFailed,
                             DeviceRuntimeView runtime);

} // namespace qavi
