#pragma once

// The host coordinator's outputs over the coordinator rig: players committed, bound and running,
// the outputs going and coming back as the sound server's monitor sees them, the player's reports
// of a failed route, and the staged move of a running player over a scripted engine.

#include "host_coordinator_rig.h"

#include "core/async/promise.h"
#include "features/playback_host/coordinator/host_output_recovery.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/runtime/device_runtime_handles.h"
#include "features/player/data/audio/output_route_adapter.h"

namespace qavi::test::host_outputs {


inline const QString kDesk = QStringLiteral("pulse/alsa_output.desk");
inline const QString kPatio = QStringLiteral("pulse/alsa_output.patio");
inline const QString kDeviceA = QStringLiteral("device-a");
inline const QString kDeviceB = QStringLiteral("device-b");
inline const QString kOutputUnavailable = QStringLiteral("HostPresentationFailure(outputUnavailable)");
inline const QString kWaiting = QStringLiteral("Output recovery for Device device-a is waiting for its output to return");

inline HostManifestChange change(std::vector<DeviceRuntimeDescriptor> descriptors, UsageMode mode, std::optional<QString> selected)
{
    HostManifestChange change;
    change.descriptors = std::move(descriptors);
    change.usageMode = mode;
    change.selectedDeviceId = std::move(selected);
    return change;
}

// A host whose players are committed and bound ({device id, output}; an empty output leaves the
// player unbound), restarted as the bootstrap starts it: every player that can play runs.
inline HostCoordinator &runningHost(HostRig &rig, const std::vector<std::pair<QString, QString>> &players,
                             UsageMode mode = UsageMode::multi, std::optional<QString> selected = std::nullopt)
{
    HostCoordinator &first = rig.startProcess();
    const QString hostId = rig.hostId();
    std::vector<DeviceRuntimeDescriptor> descriptors;
    for (const auto &[deviceId, output] : players)
        descriptors.push_back(HostRig::descriptor(hostId, deviceId, 1, !output.isEmpty()));
    test::await(first.commitManifest(change(descriptors, mode, selected)));
    for (const auto &[deviceId, output] : players)
        if (!output.isEmpty())
            rig.bind(deviceId, output);
    return rig.startProcess();
}

// The runtime last built for a device (a copy: the rig's list grows with every start).
inline test::ScriptedRuntime currentRuntime(HostRig &rig, const QString &deviceId)
{
    const auto &built = rig.process->runtimes.runtimes;
    for (auto it = built.rbegin(); it != built.rend(); ++it)
        if (it->runtime->deviceId() == deviceId)
            return *it;
    qFatal("no runtime was built for the device");
}

inline int runtimesBuilt(HostRig &rig, const QString &deviceId)
{
    const auto &built = rig.process->runtimes.built;
    return int(std::count(built.begin(), built.end(), deviceId));
}

inline std::optional<OutputRouteState> routeOf(HostRig &rig, const QString &deviceId)
{
    return rig.process->routing.stateFor(PlaybackHostDeviceId::parse(deviceId));
}

inline bool retryFailed(const HostCoordinator &coordinator, const QString &deviceId)
{
    const HostDeviceView *row = coordinator.snapshot().device(deviceId);
    return row && row->outputRetryFailed;
}

inline bool running(const HostCoordinator &coordinator, const QString &deviceId)
{
    const HostDeviceView *row = coordinator.snapshot().device(deviceId);
    return row && std::holds_alternative<DeviceRuntimeRunningView>(row->runtime);
}

inline int logged(const test::RecordingSink &sink, const QString &text)
{
    return int(std::count_if(sink.records.begin(), sink.records.end(),
                             [&](const LogRecord &record) { return record.message == text; }));
}

// The cause a HostPresentationFailure carries, as text; empty without one.
inline QString causeOf(Task<> &&task)
{
    try {
        test::await(std::move(task));
    } catch (const HostPresentationFailure &failure) {
        return failure.cause() ? describeException(failure.cause()) : QString();
    }
    return QStringLiteral("<no failure>");
}

// The output goes away as the sound server's monitor sees it: the next refresh no longer lists it.
inline void unplug(HostRig &rig, const QString &endpointId)
{
    auto &outputs = rig.inventory.outputs;
    outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                 [&](const HostEndpointOption &option) { return option.endpointId == endpointId; }),
                  outputs.end());
}

// The desk's output comes back as the sound server's monitor sees it: listed again, and the change
// reported to the host.
inline void plugDeskBack(HostRig &rig, HostCoordinator &coordinator)
{
    rig.inventory.outputs.insert(rig.inventory.outputs.begin(), {kDesk, QStringLiteral("Loa quầy"), true});
    test::await(coordinator.list());
    coordinator.noteInventoryChanged();
    test::drainEvents();
}

// The player of a runtime reports its route lost (as its session does on a route fault) and asks
// for recovery once more.
inline void loseRoute(const test::ScriptedRuntime &runtime, bool wantsResume)
{
    OutputRouteRecoveryState state = runtime.container->routeRecovery.value();
    state.lost = true;
    state.resumeWanted = state.resumeWanted || wantsResume;
    runtime.container->routeRecovery.set(state);
    ++state.requests;
    runtime.container->routeRecovery.set(state);
}

// The player of a runtime reports its route lost, as its session does when its output refuses the
// audio, and asks for nothing.
inline void faultWhileListed(const test::ScriptedRuntime &runtime, bool wantsResume)
{
    OutputRouteRecoveryState state = runtime.container->routeRecovery.value();
    state.lost = true;
    state.resumeWanted = state.resumeWanted || wantsResume;
    runtime.container->routeRecovery.set(state);
    test::drainEvents();
}

// ---- the staged move of a running player, over a scripted engine ----

class ScriptedRouteAdapter final : public OutputRouteAdapter {
public:
    Task<> setSource(AudioPlayer &, AudioSource, RouteRole) override { co_return; }
    bool crossfadeQualified() const override { return true; }
    void forgetPlayer(const AudioPlayer &) override {}
    EventStream<OutputRouteFault> faults() const override { return m_faults.stream(); }
    EventStream<bool> qualificationChanges() const override { return m_qualification.stream(); }
    Task<> dispose() override { co_return; }

private:
    Broadcast<OutputRouteFault> m_faults;
    Broadcast<bool> m_qualification;
};

class ScriptedAdmission final : public DeviceRuntimeOutputRebindAdmission {
public:
    explicit ScriptedAdmission(QStringList &journal) : m_journal(journal) {}
    Task<> closeAndDrainForOutputRebind() override
    {
        m_journal << QStringLiteral("close admission");
        co_return;
    }
    void reopenAfterOutputRebind() override { m_journal << QStringLiteral("reopen admission"); }

private:
    QStringList &m_journal;
};

// The engine facade of a running player: every step journalled, every step succeeds.
class ScriptedRebindEngine final : public DeviceOutputRebindEngine {
public:
    explicit ScriptedRebindEngine(QStringList &journal) : m_journal(journal) {}
    class Engine final : public PausedEngine {
    public:
        Task<> qualifyRoutedOutput() override { co_return; }
        Task<> dispose() override { co_return; }
    };
    Task<> disposeCurrentAfterAdmissionClosed() override
    {
        m_journal << QStringLiteral("dispose current");
        co_return;
    }
    Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter>) override
    {
        m_journal << QStringLiteral("build");
        co_return std::make_unique<Engine>();
    }
    void promotePausedEngine(std::unique_ptr<PausedEngine>) override { m_journal << QStringLiteral("promote"); }
    void faultOutputRebind(const PlaybackHostDeviceId &deviceId) override { m_journal << u"fault " + deviceId.text(); }

private:
    QStringList &m_journal;
};

// The host's rebind factory over the rig's routing and binding files: one move coordinator per
// runtime, as the host hands them out.
struct Rebinds {
    QStringList journal;
    AppLogger logger{singleDeviceProcessProvenance()};
    std::unique_ptr<OutputRoutingBindingPersistence> persistence;
    std::map<const DeviceRuntime *, std::shared_ptr<DeviceOutputRebindCoordinator>> made;

    // Holds the next move where it asks for its coordinator, until the test sets the promise.
    std::shared_ptr<Promise<void>> holdNextMove()
    {
        held = std::make_shared<Promise<void>>();
        return held;
    }
    std::shared_ptr<Promise<void>> held;

    DeviceOutputRebindFactory factoryFor(HostRig &rig)
    {
        return [this, &rig](std::shared_ptr<DeviceRuntime> runtime) -> Task<std::shared_ptr<DeviceOutputRebindCoordinator>> {
            if (!runtime)
                throw ArgumentError(QStringLiteral("runtime"), QStringLiteral("missing"));
            if (const std::shared_ptr<Promise<void>> holding = std::exchange(held, nullptr))
                co_await holding->future();
            journal << u"coordinator for " + runtime->deviceId();
            auto &coordinator = made[runtime.get()];
            if (!coordinator) {
                persistence = std::make_unique<OutputRoutingBindingPersistence>(rig.process->bindings);
                coordinator = std::make_shared<DeviceOutputRebindCoordinator>(
                    rig.process->routing,
                    [](const PlaybackHostDeviceId &, const std::optional<ActivationRequest> &) {
                        return std::make_shared<ScriptedRouteAdapter>();
                    },
                    std::make_shared<ScriptedAdmission>(journal), std::make_unique<ScriptedRebindEngine>(journal),
                    *persistence, logger.scoped(singleDeviceLogProvenance(std::nullopt)));
            }
            std::shared_ptr<DeviceOutputRebindCoordinator> handed = coordinator;
            co_return handed;
        };
    }
};

// The binding the next start reads from the binding files.
inline QString persistedEndpointOf(HostRig &rig, const QString &deviceId)
{
    OutputRoutingBindingRepository fresh(rig.routingRoot(), rig.time);
    const auto loaded = test::await(fresh.load());
    const auto *snapshot = std::get_if<OutputRoutingBindingsLoaded>(&loaded);
    if (!snapshot)
        return QStringLiteral("<unreadable>");
    for (const OutputBinding &binding : snapshot->snapshot.bindings())
        if (binding.deviceId.text() == deviceId)
            return binding.endpointId.text();
    return QStringLiteral("<none>");
}

inline QString tokenFor(const QList<HostAudioEndpoint> &listed, const QString &label)
{
    for (const HostAudioEndpoint &endpoint : listed)
        if (endpoint.label == label)
            return endpoint.selectionToken;
    return QStringLiteral("<not listed>");
}

} // namespace qavi::test::host_outputs
