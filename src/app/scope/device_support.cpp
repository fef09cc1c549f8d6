/*
 * Assembles support playback for one device and runs its end. The constructor wraps the player,
 * station controller and own schedule in adapters, puts the runtime over them, then the restorer,
 * the lifecycle and finally the session controller, so each part is handed only parts that already
 * exist. Control runs the other way: the session controller acts through the lifecycle's
 * activation and restoration ports, and the lifecycle uses the restorer, the runtime and the
 * schedule hold. endForSignOut() ends a session that holds the player, while shutdown() and the
 * destructor dispose the controller.
 */
#include "app/scope/device_support.h"

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/process_scope.h"
#include "core/storage/paired_device_store.h"
#include "features/gateway/data/gateway_client.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/station/data/station_playback_controller.h"
#include "features/support/data/gateway_support_session_gateway.h"
#include "features/support/data/now_playing_support_player.h"
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_playback_restorer.h"
#include "features/support/domain/support_playback_runtime.h"
#include "features/support/domain/support_session_controller.h"

namespace qavi {

namespace {

// The device's station controller as support playback reads and drives it.
class StationControllerSupportPort final : public SupportStationPort {
public:
    explicit StationControllerSupportPort(StationPlaybackController &stations) : m_stations(stations) {}

    SupportStationReading read() const override
    {
        const StationPlaybackState &state = m_stations.state().value();
        SupportStationReading reading;
        reading.stationId = state.stationId;
        reading.stopped = state.stopReason.has_value();
        // The version is copied only together with a station id; without a station the reading
        // keeps its default version.
        if (state.stationId)
            reading.stationVersion = state.stationVersion;
        reading.stationBlockId = state.blockId;
        return reading;
    }
    Task<SupportPlaybackApplicationOutcome> playForSupport(QString stationId) override
    {
        return m_stations.playForSupport(std::move(stationId));
    }
    // Completes when the controller reports itself idle, so support can wait for station work
    // already started.
    Task<> drainOperations() override { return m_stations.whenIdle(); }

private:
    StationPlaybackController &m_stations;
};

} // namespace

DeviceSupport::DeviceSupport(Inputs in)
    : m_clientInstanceId(in.gateway.clientInstanceId()), m_logger(in.runtime.logger())
{
    ProcessScope &process = in.process;
    // A runtime without a storage namespace is the single player, whose pairing can change while
    // the process runs.
    const bool singleDevice = !in.runtime.storageNamespace();
    PairedDeviceController *paired = &process.pairedDevices();
    const DeviceRuntimeScope *runtime = &in.runtime;
    // Asked anew on each call, so a single player that is paired again reports its new id, and an
    // empty string while nothing is paired. It captures pointers to the long-lived objects and not
    // `in`, which is gone once the constructor returns.
    const std::function<QString()> pairingId = [paired, runtime, singleDevice]() -> QString {
        if (!singleDevice)
            return runtime->identity().deviceId;
        const auto device = paired->current();
        return device ? device->deviceId : QString();
    };

    m_serverClock = std::make_unique<SupportServerClock>(process.clock(), &process.scheduler());
    m_gateway = std::make_unique<GatewaySupportSessionGateway>(in.gateway);
    m_snapshots = std::make_unique<SharedPreferencesSupportPlaybackSnapshotStore>(process.preferences(), m_logger);
    m_player = std::make_unique<NowPlayingSupportPlayer>(in.player.nowPlaying(), in.player.volume());
    m_station = std::make_unique<StationControllerSupportPort>(in.programme.stations());
    m_schedule = std::make_unique<OwnScheduleSupportSource>(in.programme.ownSchedule());

    // The dependencies are borrowed raw pointers into this object's members. The members are
    // declared in the order they are built here, so destruction takes the users before what they
    // use; keep both orders in step.
    SupportPlaybackRuntime::Dependencies runtimeDeps;
    runtimeDeps.player = m_player.get();
    runtimeDeps.station = m_station.get();
    runtimeDeps.schedule = m_schedule.get();
    runtimeDeps.clock = m_serverClock.get();
    runtimeDeps.pairingId = pairingId;
    m_runtime = std::make_unique<SupportPlaybackRuntime>(std::move(runtimeDeps));
    m_restorer = std::make_unique<SupportPlaybackRestorer>(*m_snapshots, *m_runtime, process.scheduler(), m_logger);

    LocalScheduleEvaluator *evaluator = &in.programme.scheduleEvaluator();
    SupportPlaybackLifecycle::Dependencies lifecycleDeps;
    lifecycleDeps.restorer = m_restorer.get();
    lifecycleDeps.runtime = m_runtime.get();
    lifecycleDeps.pairingId = pairingId;
    lifecycleDeps.clientInstanceId = [id = m_clientInstanceId] { return id; };
    // Hold and release act on the same evaluator, which belongs to the programme and has to
    // outlive the lifecycle.
    lifecycleDeps.scheduleHold.hold = [evaluator] { evaluator->holdForSupport(); };
    lifecycleDeps.scheduleHold.release = [evaluator] { evaluator->releaseSupportHold(); };
    m_lifecycle = std::make_unique<SupportPlaybackLifecycle>(std::move(lifecycleDeps));

    SupportSessionController::Dependencies sessionDeps;
    sessionDeps.gateway = m_gateway.get();
    sessionDeps.clock = m_serverClock.get();
    sessionDeps.scheduler = &process.scheduler();
    sessionDeps.clientInstanceId = m_clientInstanceId;
    sessionDeps.pairingId = pairingId;
    // Both ports come from the lifecycle, so it must be built before the controller and destroyed
    // after it.
    sessionDeps.activation = m_lifecycle->activationPort();
    sessionDeps.restoration = m_lifecycle->restorationPort();
    m_sessions = std::make_unique<SupportSessionController>(std::move(sessionDeps), m_logger);
}

DeviceSupport::~DeviceSupport()
{
    if (m_sessions)
        m_sessions->dispose();
}

bool DeviceSupport::holdsPlayer() const
{
    // Restoring counts as well: the session is over by then, but the venue's playback is still
    // being put back.
    const SupportSessionPhase phase = m_sessions->state().phase;
    return phase == SupportSessionPhase::active || phase == SupportSessionPhase::restoring;
}

Task<> DeviceSupport::endForSignOut()
{
    const SupportSessionState state = m_sessions->state();
    if (!holdsPlayer() || !state.session)
        co_return;
    // A copy in the coroutine's frame: ending the session below changes the controller's state,
    // and the discard still needs the session.
    const SupportSession session = *state.session;
    // Ended here at once, the service told in parallel with the drop of the snapshot: the player
    // stays as the sign-out left it (halted), nothing is put back.
    auto telling = m_sessions->endAndTellService(SupportSessionEndReason::deviceUnpaired);
    // The failure is kept instead of thrown at once, because the call to the service must be
    // awaited first, and C++ allows no co_await inside a catch block.
    std::exception_ptr failure;
    try {
        auto discarding = m_lifecycle->discardForLocalOverride(session);
        co_await std::move(discarding);
    } catch (...) {
        failure = std::current_exception();
    }
    // The call's own frame: safe to await whether or not this object is still there.
    co_await std::move(telling);
    // Reached only when the service call succeeded; if that call throws, its own exception reaches
    // the caller. Only locals are used here, since the object may be gone.
    if (failure)
        std::rethrow_exception(failure);
}

void DeviceSupport::shutdown()
{
    if (m_shutDown)
        return;
    // Set before the dispose, so a call that comes back in from there returns at once.
    m_shutDown = true;
    m_sessions->dispose();
}

} // namespace qavi
