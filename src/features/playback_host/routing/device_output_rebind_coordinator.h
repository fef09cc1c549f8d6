#pragma once

// Moves a running device to another audio output. A routed player is never re-routed, so a move
// replaces the device's whole audio engine: the old engine is drained and released, a new paused
// engine is built on the new output and qualified there, the new binding is persisted and
// committed, and only then is the new engine promoted and playback admitted again.
//
// Persisting is the point of no return. Before it, the durable binding still names the old output
// and every failure returns the device to it, on a freshly built paused engine when the old one
// was already released ("recovered"). After it, the only way forward is to fault the device's
// engine and let the host's output recovery restart it ("faulted").

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qavi {

class DeviceRuntimeOutputRebindAdmission;
class OutputRouteAdapter;
class OutputRoutingBindingPersistence;
class OutputRoutingStore;
class ReplaceableAudioEngine;

enum class DeviceOutputRebindStatus {
    promoted,  // the device runs on the new output, its binding persisted and committed
    recovered, // nothing durable changed; the device keeps its old output
    rejected,  // nothing was attempted
    faulted,   // the device's engine was faulted; it has none until output recovery restarts it
};

// The stage a failed move had reached.
enum class DeviceOutputRebindFailureStage { reserve, verify, closeOld, buildCandidate, qualifyCandidate, persist, commit, promote };

QString deviceOutputRebindStatusName(DeviceOutputRebindStatus status);
QString deviceOutputRebindFailureStageName(DeviceOutputRebindFailureStage stage);

struct DeviceOutputRebindResult {
    DeviceOutputRebindStatus status;
    // For a failed move: where it failed and why (for the log; never shown as it is).
    std::optional<DeviceOutputRebindFailureStage> failedStage;
    QString error;
};

// What a move needs of the device's engine facade: replacing its inner engine.
class DeviceOutputRebindEngine {
public:
    // A newly built engine, paused and not yet current.
    class PausedEngine {
    public:
        virtual ~PausedEngine() = default;
        // Plays the check sound on both decks through their routes; fails unless both were
        // acknowledged on one route.
        virtual Task<> qualifyRoutedOutput() = 0;
        // Disposes the engine and its route adapter.
        virtual Task<> dispose() = 0;
    };

    virtual ~DeviceOutputRebindEngine() = default;
    // Detaches the current engine, requires it to release its audio fully, always disposes it.
    virtual Task<> disposeCurrentAfterAdmissionClosed() = 0;
    virtual Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter) = 0;
    // Makes the engine (one this port built) current.
    virtual void promotePausedEngine(std::unique_ptr<PausedEngine> engine) = 0;
    // Faults the facade for good for `deviceId`'s failed move and tears its engine down.
    virtual void faultOutputRebind(const PlaybackHostDeviceId &deviceId) = 0;
};

// The port over a device runtime's engine facade, which must outlive it.
std::unique_ptr<DeviceOutputRebindEngine> deviceOutputRebindEngineOver(ReplaceableAudioEngine &engine);

class DeviceOutputRebindCoordinator {
public:
    // A route adapter for `deviceId`: following its active route, or pinned to a verified
    // candidate's request.
    using RouteAdapterFactory = std::function<std::shared_ptr<OutputRouteAdapter>(
        const PlaybackHostDeviceId &deviceId, const std::optional<ActivationRequest> &pinnedRequest)>;

    // The store, the persistence and the admission outlive the coordinator.
    DeviceOutputRebindCoordinator(OutputRoutingStore &store, RouteAdapterFactory routeAdapters,
                                  std::shared_ptr<DeviceRuntimeOutputRebindAdmission> admission,
                                  std::unique_ptr<DeviceOutputRebindEngine> engine,
                                  OutputRoutingBindingPersistence &persistence, ScopedAppLogger logger);
    ~DeviceOutputRebindCoordinator();
    DeviceOutputRebindCoordinator(const DeviceOutputRebindCoordinator &) = delete;
    DeviceOutputRebindCoordinator &operator=(const DeviceOutputRebindCoordinator &) = delete;

    // The host's route adapters over `store` (the process's route registry), logging through `logger`.
    static RouteAdapterFactory pulseRouteAdapters(OutputRoutingStore &store, ScopedAppLogger logger);

    // Moves `deviceId` to the candidate output (`availability` present, `verification` the output
    // the user confirmed), provided its route still has `expectedGeneration`, is verified and its
    // output present. Never throws: every failure is a result. A second move of the same device
    // while one runs is rejected at once.
    Task<DeviceOutputRebindResult> rebind(EndpointAvailability availability, EndpointVerification verification,
                                          PlaybackHostDeviceId deviceId, RoutingGeneration expectedGeneration);

    bool isRebinding(const PlaybackHostDeviceId &deviceId) const { return m_inFlight.contains(deviceId.text()); }

private:
    struct Attempt;
    Task<DeviceOutputRebindResult> run(Attempt &attempt);
    Task<DeviceOutputRebindResult> cleanUpAfter(Attempt &attempt);
    Task<DeviceOutputRebindResult> rebuildOldEnginePaused(Attempt &attempt);
    DeviceOutputRebindResult fault(Attempt &attempt);

    OutputRoutingStore &m_store;
    RouteAdapterFactory m_routeAdapters;
    std::shared_ptr<DeviceRuntimeOutputRebindAdmission> m_admission;
    std::unique_ptr<DeviceOutputRebindEngine> m_engine;
    OutputRoutingBindingPersistence &m_persistence;
    ScopedAppLogger m_logger;
    // Device id text → the serial of its running move.
    std::map<QString, std::uint64_t> m_inFlight;
    std::uint64_t m_nextSerial = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
