/*
 * Turns what the host knows of a roster entry into the values its row displays. hostRuntimeView,
 * hostOutputFact, hostOutputLabel and hostVolumeLevel each reduce one aspect, and hostRosterRow
 * puts such results together with the descriptor's names. The functions keep no state, so a row is
 * only as current as the arguments passed in.
 */
#include "features/playback_host/application/host_roster_rows.h"

#include <cmath>

namespace qavi {

DeviceRuntimeView hostRuntimeView(const HostRuntimeViewInputs &inputs)
{
    // The three flags outrank the runtime's own state: an entry marked for removal shows that
    // reason even while its runtime is still ready.
    if (inputs.pendingRemoval)
        return DeviceRuntimeNotStartedView{DeviceStartupSkipReason::pendingRemoval};
    if (inputs.descriptorRevoked)
        return DeviceRuntimeRevokedView{};
    if (inputs.starting)
        return DeviceRuntimeStartingView{};
    const DeviceRuntimeState &state = inputs.state;
    if (std::holds_alternative<DeviceRuntimeReady>(state) && inputs.watched)
        return DeviceRuntimeRunningView{inputs.container};
    if (std::holds_alternative<DeviceRuntimeStopped>(state))
        return DeviceRuntimeStoppedView{};
    if (std::holds_alternative<DeviceRuntimeStopping>(state))
        return DeviceRuntimeStoppingView{};
    if (std::holds_alternative<DeviceRuntimeFailed>(state))
        return DeviceRuntimeFailedView{};
    if (std::holds_alternative<DeviceRuntimeReady>(state))
        return DeviceRuntimeNotStartedView{std::nullopt};
    if (std::holds_alternative<DeviceRuntimeStarting>(state))
        return DeviceRuntimeStartingView{};
    // Only here does the recorded skip reason count, so one left from an earlier start cannot show
    // through once the runtime has another state.
    return DeviceRuntimeNotStartedView{inputs.skipReason};
}

HostDeviceOutput hostOutputFact(const std::optional<OutputRouteState> &route)
{
    if (!route)
        return HostDeviceOutput::unbound;
    if (!route->availability.isPresent())
        return HostDeviceOutput::missing;
    // A verification counts only for the endpoint bound now: one made on endpoint A says nothing
    // after the route is bound to B, and the output reads as returned.
    const bool verified = route->verification && route->verification->endpointId == route->binding.endpointId;
    return verified ? HostDeviceOutput::present : HostDeviceOutput::returned;
}

std::optional<QString> hostOutputLabel(const std::optional<OutputRouteState> &route,
                                       const std::function<std::optional<QString>(const EndpointId &)> &listedLabel)
{
    if (!route)
        return std::nullopt;
    return listedLabel(route->binding.endpointId);
}

std::optional<double> hostVolumeLevel(std::optional<double> level, bool muted)
{
    // Tested before the mute flag, so a muted entry without a volume stays none. hostRosterRow
    // shows that as 100 percent, a muted level of 0.4 as 0, and an unmuted 0.125 as 13.
    if (!level)
        return std::nullopt;
    return muted ? 0.0 : *level;
}

HostDeviceView hostRosterRow(const DeviceRuntimeDescriptor &descriptor, std::optional<double> volumeLevel,
                             std::optional<QString> nowPlayingTitle, HostDeviceOutput output,
                             std::optional<QString> outputLabel, bool pendingRemoval, bool playing, bool retryFailed,
                             DeviceRuntimeView runtime)
{
    HostDeviceView row;
    row.deviceId = descriptor.deviceId();
    row.deviceName = descriptor.deviceName();
    row.branchName = descriptor.branchName();
    row.zoneName = descriptor.zoneName();
    row.outputLabel = std::move(outputLabel);
    row.runtime = std::move(runtime);
    row.output = output;
    row.nowPlayingTitle = std::move(nowPlayingTitle);
    // std::round rounds halves away from zero.
    row.volumePercent = int(std::round(volumeLevel.value_or(1.0) * 100.0));
    row.pendingRemoval = pendingRemoval;
    row.playing = playing;
    row.outputRetryFailed = retryFailed;
    return row;
}

} // namespace qavi
