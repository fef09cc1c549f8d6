#pragma once

// One start attempt of one device of the playback host: the device's own container of services,
// its identity and generation fence, and the handles through which it is started in stages and
// shut down in a fixed order. A runtime runs once: after its shutdown a retry builds a new one.

#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/value_notifier.h"
#include "features/playback_host/runtime/device_runtime_container.h"
#include "features/playback_host/runtime/device_runtime_failures.h"
#include "features/playback_host/runtime/device_runtime_handles.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/playback_host/runtime/device_runtime_state.h"
#include "features/playback_host/runtime/host_services.h"
#include "features/playback_host/runtime/runtime_generation_fence.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace qavi {

class TransferParticipantPort;

// What a runtime is built from; the runtime factory of the host assembles it.
struct DeviceRuntimeParts {
    std::unique_ptr<DeviceRuntimeContainer> container;
    DeviceRuntimeIdentity identity;
    DeviceRuntimeServiceHandles services;
    HostServices hostServices;
    // Shared with the device's transfer claims; invalidated at shutdown.
    std::shared_ptr<TransferParticipantPort> transferParticipantPort;
    std::vector<DeviceRuntimeEagerProvider> eagerProviders;
    // For the output rebind of this device; none where no rebind is possible.
    std::shared_ptr<DeviceRuntimeOutputRebindAdmission> outputRebindAdmission;
};

class DeviceRuntime : public std::enable_shared_from_this<DeviceRuntime> {
public:
    // How long the shutdown waits for the reporting drain before it goes on without it.
    static constexpr auto kReportingDrainLimit = std::chrono::seconds(3);

    // The scheduler times the reporting drain. A running start or shutdown keeps the runtime alive.
    // ArgumentError("parts") when the container or a handle is missing.
    static std::shared_ptr<DeviceRuntime> create(DeviceRuntimeParts parts, Scheduler &scheduler);
    ~DeviceRuntime();
    DeviceRuntime(const DeviceRuntime &) = delete;
    DeviceRuntime &operator=(const DeviceRuntime &) = delete;

    const DeviceRuntimeIdentity &identity() const { return m_identity; }
    const QString &deviceId() const { return m_identity.deviceId; }
    const HostServices &hostServices() const { return m_hostServices; }
    const std::shared_ptr<TransferParticipantPort> &transferParticipantPort() const { return m_transferParticipantPort; }
    const std::shared_ptr<DeviceRuntimeOutputRebindAdmission> &outputRebindAdmission() const
    {
        return m_outputRebindAdmission;
    }

    // The current state; changed() tells of every change.
    const ValueNotifier<DeviceRuntimeState> &state() const { return m_state; }
    const DeviceRuntimeState &currentState() const { return m_state.value(); }

    // Set when the device was revoked (its credential was refused); the host reads it once the
    // runtime has stopped, and stores the revocation then.
    bool isRevoked() const { return m_revoked; }
    // Marks the device revoked and shuts the runtime down on the next turn of the event loop (not
    // inside the call whose answer refused the credential): its playback stops at once, its
    // services close in the shutdown's order, and a later shutdown() joins that one. A revoked
    // player never plays on.
    void markRevoked();

    // The one start: the first call begins it, later calls share it. It completes normally also
    // when the start failed (the state then is DeviceRuntimeFailed). After a shutdown was asked
    // for it fails with StateError "Device runtime <id> cannot start after shutdown", and nothing
    // else happens.
    SharedTask<> start();
    // The one shutdown: the first call begins it, later calls share it. Every step runs; when any
    // failed it completes with a DeviceRuntimeShutdownException listing them.
    SharedTask<> shutdown();
    bool isShutdownRequested() const { return m_shutdown.isValid(); }

    // The container while the runtime is ready, else null.
    DeviceRuntimeContainer *containerIfReady() const;
    // `read(container)` while the runtime is ready and its container is a `Container`, else none.
    template<typename Container = DeviceRuntimeContainer, typename Read>
    auto readIfReady(Read &&read) const -> std::optional<std::invoke_result_t<Read, Container &>>
    {
        auto *container = dynamic_cast<Container *>(containerIfReady());
        if (!container)
            return std::nullopt;
        return std::forward<Read>(read)(*container);
    }

    // Created on first use from the identity's runtime generation (ArgumentError for 0 or less).
    RuntimeGenerationFence &generationFence();

    // The shutdown's steps, each also usable on its own.
    // Closes the fence, marks the runtime stopping, withdraws it from the host's transfers and
    // closes playback admission (the admissions handle is asked once, however often this runs).
    void closeAdmissions();
    void requestStopAndMute();
    Task<> persistReportRetryIntent();
    // Ends without failure when the drain takes longer than kReportingDrainLimit.
    Task<> drainReporting();
    Task<> releaseSlots();
    Task<> drainSources();
    Task<> releaseProtection();
    // Closes the device's streams and both transports together (the transports are let go of once
    // the whole shutdown has ended); throws a
    // DeviceRuntimeShutdownException of its own failures ("closeDeviceStreams",
    // "closeRpcTransport", "closeGatewayTransport").
    Task<> closeStreams();

private:
    DeviceRuntime(DeviceRuntimeParts parts, Scheduler &scheduler);

    static Task<> runStart(std::shared_ptr<DeviceRuntime> self);
    static Task<> runShutdown(std::shared_ptr<DeviceRuntime> self);
    Task<> startEagerServices();
    Task<> dispose(std::vector<DeviceRuntimeOperationFailure> &failures);
    void markStopping();
    void setState(DeviceRuntimeState state);

    std::unique_ptr<DeviceRuntimeContainer> m_container;
    DeviceRuntimeIdentity m_identity;
    DeviceRuntimeServiceHandles m_services;
    HostServices m_hostServices;
    std::shared_ptr<TransferParticipantPort> m_transferParticipantPort;
    std::shared_ptr<DeviceRuntimeOutputRebindAdmission> m_outputRebindAdmission;
    std::vector<DeviceRuntimeEagerProvider> m_eagerProviders;
    std::vector<DeviceRuntimeEagerSubscription> m_eagerSubscriptions;
    Scheduler &m_scheduler;
    ValueNotifier<DeviceRuntimeState> m_state;
    std::optional<RuntimeGenerationFence> m_fence;
    SharedTask<> m_start;
    SharedTask<> m_shutdown;
    bool m_revoked = false;
    // The shutdown a revocation asked for, until it begins.
    Scheduler::Timer m_revocationStop;
    bool m_admissionsClosed = false;
};

} // namespace qavi
