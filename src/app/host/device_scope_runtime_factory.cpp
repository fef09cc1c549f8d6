/*
 * Assembles one playback runtime for each start attempt of a device. build() settles the token,
 * raises the device's generation, fills the scope's parts, makes the scope, puts it in a container
 * and hands that container to DeviceRuntime::create with the ports that lead into it. The order
 * matters: ports are read from the scope before it moves into the container, and the handles are
 * bound to the container before it moves into the runtime's parts. The one link that runs back,
 * from scope to runtime, goes through a shared weak slot filled last.
 */
#include "app/host/device_scope_runtime_factory.h"

#include "app/host/device_runtime_provider_handles.h"
#include "app/host/device_scope_container.h"
#include "app/host/host_shared_downloads.h"
#include "app/host/runtime_media_session.h"
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_records.h"
#include "features/player/data/audio/qavi_audio_handler.h"
#include "features/playback_host/routing/pulse_route_adapter.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_ports.h"

#include <QPointer>

namespace qavi {

DeviceScopeRuntimeFactory::DeviceScopeRuntimeFactory(Inputs inputs) : m_in(std::move(inputs)) {}

qint64 DeviceScopeRuntimeFactory::lastGeneration(const QString &deviceId) const
{
    // Looks up with find() rather than operator[], so asking about an unknown device adds no
    // entry.
    const auto it = m_generations.find(deviceId);
    return it == m_generations.end() ? 0 : it->second;
}

std::shared_ptr<DeviceRuntime> DeviceScopeRuntimeFactory::build(const DeviceRuntimeDescriptor &descriptor,
                                                                 const HostServices &services)
{
    // A missing token source and a source that returns nothing both become an empty string, so the
    // other overload raises the same credential error for either.
    const std::optional<QString> token = m_in.deviceToken ? m_in.deviceToken(descriptor) : std::nullopt;
    return build(descriptor, services, token.value_or(QString()));
}

std::shared_ptr<DeviceRuntime> DeviceScopeRuntimeFactory::build(const DeviceRuntimeDescriptor &descriptor,
                                                                 const HostServices &services, const QString &deviceToken)
{
    const QString deviceId = descriptor.deviceId();
    if (deviceToken.isEmpty())
        throw StateError(u"Device " + deviceId + u" has no credential");
    // Counted only after the token check, so an attempt without a credential uses up no number. A
    // new entry starts at 0, which makes the first attempt 1; a later failure in this function
    // still leaves its number spent.
    const qint64 generation = ++m_generations[deviceId];
    const DeviceRuntimeIdentity identity{descriptor.hostId(), deviceId, generation};
    ProcessScope &process = m_in.process;

    // The runtime is made after its scope; a rejection of the token reaches it once it exists.
    auto runtimeRef = std::make_shared<std::weak_ptr<DeviceRuntime>>();
    DeviceScopeRuntimeParts scopeParts;
    scopeParts.deviceToken = deviceToken;
    // The slot holds the runtime weakly because the runtime owns the container, and through it the
    // scope that is given this callback: a strong reference would form a cycle and keep them all
    // alive.
    scopeParts.onRevoked = [runtimeRef] {
        if (auto runtime = runtimeRef->lock())
            runtime->markRevoked();
    };
    scopeParts.device = PairedDeviceInfo{deviceId,
                                         descriptor.zoneId(),
                                         descriptor.zoneName(),
                                         descriptor.deviceName(),
                                         descriptor.platform(),
                                         deviceRuntimeStatusText(descriptor.status()),
                                         std::nullopt};
    scopeParts.cache = m_in.cache;
    scopeParts.trackNamedByAnotherPlayer = hostTrackNamedByAnotherPlayer(process.paths().appSupport, deviceId);
    if (m_in.media) {
        scopeParts.mediaSession = RuntimeMediaSessionBinding::factory(*m_in.media, deviceId);
        // A build for any other device leaves the handler's selection untouched.
        if (m_in.selectedDevice && m_in.selectedDevice() == deviceId)
            m_in.media->selectDevice(deviceId);
    }
    DeviceRuntimeScope runtimeScope = DeviceRuntimeScope::forDevice(process.logger(), identity, services.startReason);
    // Taken before runtimeScope is moved into the device scope; the route adapter callback and the
    // failure log below use it.
    const ScopedAppLogger logger = runtimeScope.logger();
    if (m_in.routing) {
        const PlaybackHostDeviceId routedId = PlaybackHostDeviceId::parse(deviceId);
        // The QPointer turns null when the store is destroyed, so an adapter requested after that
        // throws instead of using a dead store.
        QPointer<OutputRoutingStore> store(m_in.routing);
        scopeParts.routeAdapter = [routedId, store, logger]() -> std::shared_ptr<OutputRouteAdapter> {
            if (!store)
                throw StateError(QStringLiteral("The host's output routing is gone"));
            return std::make_shared<PulseRouteAdapter>(routedId, *store, logger);
        };
    }
    auto scope = std::make_unique<DeviceScope>(process, std::move(runtimeScope), std::move(scopeParts));

    // Both closers and the transfer participant must be fetched here, while the local scope
    // pointer still owns something.
    auto rpc = std::make_shared<DeviceRuntimeTransportCloser>(scope->runtimeRpcTransport());
    auto gateway = std::make_shared<DeviceRuntimeTransportCloser>(scope->runtimeGatewayTransport());
    std::shared_ptr<TransferParticipantPort> participant = scope->player().transferParticipantPort();
    auto container = std::make_unique<DeviceScopeContainer>(std::move(scope));
    auto handles = std::make_shared<DeviceRuntimeProviderHandles>();
    // Binding by reference survives the later move of the container: only the unique_ptr moves,
    // the object stays at its address.
    handles->bind(*container);
    auto rebind = std::make_shared<DeviceScopeOutputRebindAdmission>();
    rebind->bind(*container, handles);

    DeviceRuntimeParts parts;
    parts.container = std::move(container);
    parts.identity = identity;
    parts.services.admissions = handles;
    parts.services.playback = handles;
    parts.services.reporting = handles;
    parts.services.protection = handles;
    parts.services.streams = handles;
    parts.services.rpcTransport = std::move(rpc);
    parts.services.gatewayTransport = std::move(gateway);
    parts.services.failureLog = std::make_shared<ScopedDeviceRuntimeFailureLog>(logger);
    parts.hostServices = services;
    parts.transferParticipantPort = std::move(participant);
    parts.outputRebindAdmission = std::move(rebind);
    auto runtime = DeviceRuntime::create(std::move(parts), process.scheduler());
    *runtimeRef = runtime;
    return runtime;
}

DeviceRuntimeFactory DeviceScopeRuntimeFactory::forRoster(std::shared_ptr<DeviceScopeRuntimeFactory> factory)
{
    return [factory](DeviceRuntimeDescriptor descriptor,
                     HostServices services) -> Task<std::shared_ptr<DeviceRuntime>> {
        co_return factory->build(descriptor, services);
    };
}

} // namespace qavi
