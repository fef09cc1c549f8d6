#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/domain/support_playback_command.h"
#include "features/station/domain/station_playback_state.h"
#include "features/station/domain/station_runtime_outcome.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AppMinuteTick;
class StationPlayAttributionLog;
class StationPlaybackCache;
class StationPlaybackPrefetchController;
class StationPlayerPort;
class StationQueueRuntime;
class StationStopPolicy;
struct PlayerTransitionEvent;

// Everything the controller borrows; all of it outlives the controller.
struct StationPlaybackControllerDependencies {
    const Clock *clock = nullptr;
    Scheduler *scheduler = nullptr;
    StationQueueRuntime *runtime = nullptr;
    StationStopPolicy *stopPolicy = nullptr;
    StationPlayAttributionLog *attribution = nullptr;
    StationPlaybackPrefetchController *prefetch = nullptr;
    StationPlaybackCache *cache = nullptr;
    StationPlayerPort *player = nullptr;
    // The app-wide minute tick; without one, onMinuteTick() is called by the owner.
    AppMinuteTick *minuteTick = nullptr;
    // A fresh delay in whole milliseconds, 0 to 120,000, for each station-updated notice; empty: a
    // uniform random draw.
    std::function<qint64()> updateJitterMs;
    bool stationsEnabled = true;
};

// A fresh random delay for a station-updated refresh: uniform over the whole milliseconds 0 to
// 120,000 inclusive, so that the players of a station spread their refetches over two minutes.
qint64 drawStationUpdateJitterMs();

// The device's single owner of station playback. Runs every runtime step through one lock so that
// steps never overlap; an admission flag and epoch let an audio-data clear shut station work out
// and make queued work void. Publishes the station state for the station screens, the stopped
// banner, the device state report and support sessions.
class StationPlaybackController final : public StationAudioMaintenancePort {
public:
    static constexpr qint64 kMaxUpdateJitterMs = 120000;

    StationPlaybackController(StationPlaybackControllerDependencies dependencies, ScopedAppLogger logger);
    ~StationPlaybackController() override;
    StationPlaybackController(const StationPlaybackController &) = delete;
    StationPlaybackController &operator=(const StationPlaybackController &) = delete;

    // Listens to the minute tick and the player, and restores the stored chain on the next turn of
    // the event loop.
    void start();
    // Stops all station work for good.
    void dispose();

    const ValueNotifier<StationPlaybackState> &state() const { return m_state; }
    bool isActive() const { return m_state.value().isActive(); }
    bool admissionOpen() const { return m_admissionOpen; }

    // Starts or restarts a station. Fails with StationAudioAdmissionClosedException while admission
    // is closed, with StationUnavailableException on a switch to an unpublished station, or with
    // the fetch failure when nothing is stored.
    Task<> play(QString stationId);
    Task<SupportPlaybackApplicationOutcome> playForSupport(QString stationId);
    void onStationUpdated(const QString &stationId, qint64 version);
    void reconcileOnReconnect();
    void onConnectivityRestored();
    void dismissStop();
    void clearStation();
    void onMinuteTick();

    Task<StationAudioMaintenanceSnapshot> closeAndDrainForAudioClear() override;
    void reopenAdmissionAfterAudioClear() override;

    // Completes once every queued station step has ended.
    Task<> whenIdle() const { return m_lock.whenIdle(); }

private:
    bool admits(qint64 epoch) const { return !m_disposed && m_admissionOpen && m_admissionEpoch == epoch; }
    void apply(const StationRuntimeOutcome &outcome);
    void queueRefresh();
    Task<> queuedRefresh(qint64 epoch);
    void drainPending();

    Task<> playStep(qint64 epoch, QString stationId);
    Task<> tickStep(qint64 epoch);
    Task<> refreshStep(qint64 epoch);
    Task<> transitionStep(qint64 epoch, PlayerTransitionEvent event);
    Task<> drainStep(qint64 epoch);
    Task<> restoreStep(qint64 epoch);
    Task<> closeResetStep(qint64 epoch);
    Task<> applyStop();
    Task<> awaitFreshen(Future<std::optional<StationStopReason>> freshen, qint64 epoch);
    Task<> runDrain(qint64 epoch, Promise<StationAudioMaintenanceSnapshot> promise);

    void onPlayerOptions();
    void releaseCheck();
    void stampOccurrence();
    void onTransition(const PlayerTransitionEvent &event);
    qint64 drawJitterMs();

    StationPlaybackControllerDependencies m_deps;
    ScopedAppLogger m_logger;
    ValueNotifier<StationPlaybackState> m_state;
    SerialChain m_lock;
    bool m_disposed = false;
    bool m_started = false;
    bool m_admissionOpen = true;
    qint64 m_admissionEpoch = 0;
    std::optional<Future<StationAudioMaintenanceSnapshot>> m_drain;
    StreamSubscription m_transitions;
    StreamSubscription m_stateRelease;
    StreamSubscription m_stateOccurrence;
    StreamSubscription m_options;
    QMetaObject::Connection m_tickConnection;
    Scheduler::Timer m_restoreTimer;
    // Lets suspended steps see that the controller is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qavi
