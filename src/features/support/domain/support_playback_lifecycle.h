#pragma once

#include "features/support/domain/support_playback_restorer.h"
#include "features/support/domain/support_session_controller.h"

#include <functional>

namespace qavi {

// Serves the session controller's capture and restore ports, recovers a snapshot after a restart,
// drops the snapshot when the venue takes over, and holds the local schedule evaluator while
// support holds playback so that the schedule does not fight support. Borrows the restorer and
// the runtime; both outlive it.
class SupportPlaybackLifecycle {
public:
    struct Dependencies {
        SupportPlaybackRestorer *restorer = nullptr;
        SupportPlaybackRestorationPort *runtime = nullptr;
        std::function<QString()> pairingId;
        std::function<QString()> clientInstanceId;
        SupportScheduleHold scheduleHold;
    };
    using SessionFetch = std::function<Task<std::optional<SupportSession>>(QString sessionId)>;

    explicit SupportPlaybackLifecycle(Dependencies dependencies);
    SupportPlaybackLifecycle(const SupportPlaybackLifecycle &) = delete;
    SupportPlaybackLifecycle &operator=(const SupportPlaybackLifecycle &) = delete;
    ~SupportPlaybackLifecycle();

    Task<bool> captureBeforeActivation(SupportSession session);
    Task<SupportSessionRestorationOutcome> restore(SupportLifecycleCommand command, SupportSession session);
    Task<SupportPlaybackRestoreResult> recoverAfterProcessRestart(QString clientInstanceId, SessionFetch fetch);
    void synchronizeSessionPhase(SupportSessionPhase phase, const std::optional<SupportSession> &session);
    Task<> discardForLocalOverride(SupportSession session);
    Task<bool> closeAndDrainForLocalOverride();
    void reopenForFutureSessions();

    // The controller's two ports, bound to this lifecycle.
    SupportSessionActivation activationPort();
    SupportSessionRestoration restorationPort();

    bool holdsSchedule() const { return m_holding; }
    bool admissionOpen() const { return m_admissionOpen; }

private:
    using Life = std::weak_ptr<int>;

    QString pairingId() const { return m_deps.pairingId ? m_deps.pairingId() : QString(); }
    void hold();
    void release();
    Task<SupportPlaybackRestoreResult> restoreHeld(QString pairingId, QString sessionId);
    Task<> discard(QString pairingId, QString sessionId);

    Dependencies m_deps;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    bool m_holding = false;
    bool m_discardInProgress = false;
    bool m_admissionOpen = true;
};

} // namespace qavi
