#pragma once

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/value_notifier.h"
#include "features/player/domain/audio_output_status.h"

#include <optional>

namespace qavi {

class AudioOutputPlatform;

// Publishes whether the machine has a sound output, and asks again every 15 s for as long as it
// finds none (a query that fails meanwhile included). Concurrent checks share one query. Log
// records go through the process-wide facade: the output's going and coming is told at once, and
// while it keeps going and coming, once per step (1, 2, 4, 8, then 15 s; 1 s again after a quiet
// minute) with its counts, so that an output that flaps all day neither floods the log nor pushes
// the rest of it out.
class AudioOutputMonitor : public ValueNotifier<AudioOutputStatus> {
public:
    static constexpr Duration kRecheckInterval = std::chrono::seconds(15);
    static constexpr Duration kFirstChangeStep = std::chrono::seconds(1);
    static constexpr Duration kLastChangeStep = std::chrono::seconds(15);
    static constexpr Duration kQuietBeforeFirstStep = std::chrono::seconds(60);

    // Borrows the platform and the scheduler, which outlive the monitor. Follows the platform's
    // reports of changed outputs, so that an output unplugged or plugged back in is seen at once.
    AudioOutputMonitor(AudioOutputPlatform &platform, Scheduler &scheduler,
                       Duration recheckInterval = kRecheckInterval, QObject *parent = nullptr);
    // Stops the recheck; a query in flight then finishes without publishing.
    ~AudioOutputMonitor() override;

    // The status found; while a query runs, that query's answer (the later reason is not used).
    // A platform failure other than the two it maps passes to the caller.
    Task<AudioOutputStatus> check(AudioOutputCheckReason reason);

    bool recheckPending() const { return m_recheckTimer.isActive(); }

private:
    Task<> query(AudioOutputCheckReason reason, Promise<AudioOutputStatus> answer);
    // The platform reported that its outputs changed: asks again (after a query already running,
    // whose answer may predate the change).
    void onOutputsChanged();
    void publish(AudioOutputStatus status, AudioOutputCheckReason reason);
    void scheduleRecheck();
    void stopRecheck();
    // Tells the output's going (`status` unavailable) or coming back, or counts it while a step of
    // changes is open.
    void tellChange(AudioOutputStatus status, const QString &suffix);
    // Opens a step of changes counted rather than told, each longer than the last.
    void openChangeStep();
    // Tells what the step counted and opens the next; after a step without changes the next change
    // is told at once.
    void closeChangeStep();

    AudioOutputPlatform &m_platform;
    Scheduler &m_scheduler;
    Duration m_recheckInterval;
    std::optional<Future<AudioOutputStatus>> m_inFlight;
    Scheduler::Timer m_recheckTimer;
    bool m_askAgain = false;
    std::function<void()> m_unwatch;
    Scheduler::Timer m_changeStepTimer;
    Scheduler::Timer m_quietTimer;
    // The open step's length, and the next one's.
    Duration m_openStep = kFirstChangeStep;
    Duration m_changeStep = kFirstChangeStep;
    int m_wentAway = 0;
    int m_cameBack = 0;
};

// The player's record of a failed host-managed output route, for the playback host to rebind
// and resume. Once lost it stays lost until the player plays on another route (a move to another
// output); its request and report counts only grow; the wish to play follows the player both ways,
// and every report counts, so that a pause while the route is lost holds.
class OutputRouteRecoveryController : public ValueNotifier<OutputRouteRecoveryState> {
public:
    using ValueNotifier<OutputRouteRecoveryState>::ValueNotifier;

    void markLost();
    void markRestored();
    void setResumeWanted(bool wanted);
    void requestRecovery();
};

} // namespace qavi
