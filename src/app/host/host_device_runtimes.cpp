/*
 * Connects the coordinator's roster to device runtimes that are built with a stored credential.
 * The controller factory wraps a runtime factory, and that one starts a coroutine per attempt
 * which reads the keyring and then builds. Because the token is read anew each time, a later
 * attempt uses whatever credential is stored by then.
 */
#include "app/host/host_device_runtimes.h"

#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/runtime/device_runtime.h"

namespace qavi {

namespace {

// Holds the factory for as long as the attempt runs.
Task<std::shared_ptr<DeviceRuntime>> buildWithCredential(std::shared_ptr<DeviceScopeRuntimeFactory> runtimes,
                                                         SecureDeviceCredentialSink *credentials,
                                                         DeviceRuntimeDescriptor descriptor, HostServices services)
{
    const QString deviceId = descriptor.deviceId();
    // The parameters are taken by value, so they live in the coroutine's frame and outlast this
    // suspension.
    const std::optional<DeviceScopedCredential> credential = co_await credentials->read(deviceId);
    // An absent record, an empty token and a record naming another device all end in the same
    // error, before any runtime is built.
    if (!credential || credential->token.isEmpty() || credential->metadata.deviceId() != deviceId)
        throw StateError(u"Device " + deviceId + u" has no credential");
    std::shared_ptr<DeviceRuntime> runtime = runtimes->build(descriptor, services, credential->token);
    co_return runtime;
}

} // namespace

DeviceRuntimeFactory credentialedRuntimeFactory(std::shared_ptr<DeviceScopeRuntimeFactory> runtimes,
                                                SecureDeviceCredentialSink &credentials)
{
    // Not a coroutine itself: a suspended attempt must not depend on the function object's captures.
    return [runtimes = std::move(runtimes), credentials = &credentials](DeviceRuntimeDescriptor descriptor,
                                                                       HostServices services) {
        // The factory pointer is copied, not moved, because the same function object serves every
        // later attempt.
        return buildWithCredential(runtimes, credentials, std::move(descriptor), std::move(services));
    };
}

HostControllerFactory deviceScopeControllerFactory(ProcessScope &process,
                                                   std::shared_ptr<DeviceScopeRuntimeFactory> runtimes,
                                                   SecureDeviceCredentialSink &credentials)
{
    // Built once, so each roster made by the returned factory gets the same start reason and
    // transfer coordinator.
    const HostServices services{DeviceRuntimeStartReason::coldStart,
                                HostTransferCoordinatorHandle(process.player().transfers())};
    return playbackHostControllerFactory(services, credentialedRuntimeFactory(std::move(runtimes), credentials));
}

} // namespace qavi
