#pragma once

// The host's roster over device-scope runtimes, as the host coordinator builds it at the first
// commit or at recovery: each start attempt of a device reads the credential record that its setup
// committed to the keyring and builds the device's runtime with that token.

#include "features/playback_host/coordinator/host_coordinator_ports.h"
#include "features/playback_host/runtime/playback_host_controller.h"

#include <memory>

namespace qavi {

class DeviceScopeRuntimeFactory;
class ProcessScope;
class SecureDeviceCredentialSink;

// A start attempt's runtime over the device's committed credential. StateError "Device <id> has
// no credential" when none is stored; a keyring failure passes unchanged. Both fail only that
// attempt (the roster records them). The credentials outlive the returned function.
DeviceRuntimeFactory credentialedRuntimeFactory(std::shared_ptr<DeviceScopeRuntimeFactory> runtimes,
                                                SecureDeviceCredentialSink &credentials);

// The coordinator's controller factory: a PlaybackHostController over the process's transfer
// coordinator and credentialed device-scope runtimes. The process and the credentials outlive the
// returned function and every roster it builds.
HostControllerFactory deviceScopeControllerFactory(ProcessScope &process,
                                                   std::shared_ptr<DeviceScopeRuntimeFactory> runtimes,
                                                   SecureDeviceCredentialSink &credentials);

} // namespace qavi
