#pragma once

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "core/scope/device_token_source.h"

#include <QObject>

#include <functional>
#include <optional>

namespace qavi {

// What sign-out needs of the device's playback. Both steps are absent when the device has no
// now-playing controller.
struct SignOutPlaybackSteps {
    // Intent paused, engine paused, and the slot's release started without waiting.
    std::function<void()> haltPlayer;
    // Gives the playback slot back; on the slot session's one chain, so it also covers the release
    // that the halt started. Completes when the service answered or the release gave up.
    std::function<Task<>()> endSlot;
};

// Halts playback and gives the playback slot back, waiting at most kSlotReleaseWait, before
// sign-out revokes the device. Never fails: a slow or failed release is logged as a warning
// ("device.logout") and left to finish under its own limit.
Task<> haltPlaybackAndReleaseSlot(SignOutPlaybackSteps steps, Scheduler &scheduler, ScopedAppLogger logger);

inline constexpr Duration kSlotReleaseWait = std::chrono::seconds(3);

// What the unpair watcher does with the device's playback session. Each step is absent when the
// part it serves does not exist; the watcher starts them and never waits for them.
struct DevicePlaybackSessionSteps {
    // The station controller clears its station.
    std::function<void()> clearStation;
    // The playback options become loop all with shuffle off.
    std::function<void()> resetPlaybackOptions;
    // The now-playing controller halts, drains, and forgets its selection, resume point and queue.
    std::function<Task<>()> releasePairingSelection;
    // The playback issue display forgets its evidence (not its dismissals).
    std::function<void()> resetIssueDisplay;
    // The now-playing controller loads its selection again.
    std::function<Task<>()> reloadSelection;
};

// Tears the device's playback session down when the device token goes away, and rebuilds it when a
// token is stored again after a settled absence. A token replaced by another, the first load that
// finds a token, and a token that is loading or could not be read change nothing: only read states
// count, each compared with the last read state.
class UnpairPlaybackWatcher : public QObject {
    Q_OBJECT
public:
    // Borrows the token source, which outlives the watcher. `steps` gives the steps of the device
    // session of the moment (none when there is no device session).
    using StepsSource = std::function<std::optional<DevicePlaybackSessionSteps>()>;

    UnpairPlaybackWatcher(DeviceTokenSource &tokens, StepsSource steps, QObject *parent = nullptr);

    int releases() const { return m_releases; }
    int rebuilds() const { return m_rebuilds; }

private:
    void onTokenChanged();
    void releaseDeviceSession();
    void rebuildDeviceSession();

    DeviceTokenSource &m_tokens;
    StepsSource m_steps;
    // The last read state: none before the first read.
    std::optional<DeviceTokenState> m_lastRead;
    int m_releases = 0;
    int m_rebuilds = 0;
};

} // namespace qavi
