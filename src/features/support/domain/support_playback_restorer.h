#pragma once

#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/logging/app_logger.h"
#include "features/support/domain/support_playback_runtime.h"
#include "features/support/domain/support_playback_snapshot_store.h"

#include <functional>
#include <memory>

namespace qavi {

enum class SupportPlaybackRestoreStatus {
    restored,
    partial,
    noSnapshot,
    staleSnapshot,
    superseded,
    failed,
    // After a restart: the session is still active here, so its snapshot waits for the session's end.
    keptForActiveSession
};

struct SupportPlaybackRestoreResult {
    SupportPlaybackRestoreStatus status = SupportPlaybackRestoreStatus::failed;
    bool operator==(const SupportPlaybackRestoreResult &) const = default;
};

// Runs capture, restore and discard strictly one after another. Every restore and every close
// raises the admission epoch, so a restore that a newer one or a local override overtook stops at
// its next check as superseded and leaves the snapshot stored. Borrows the store, the port and the
// scheduler; all outlive it.
class SupportPlaybackRestorer {
public:
    static constexpr int kAttempts = 3;
    static constexpr Duration kRetryDelay = std::chrono::milliseconds(250);

    SupportPlaybackRestorer(SupportPlaybackSnapshotStore &store, SupportPlaybackRestorationPort &port,
                            Scheduler &scheduler, ScopedAppLogger logger);
    SupportPlaybackRestorer(const SupportPlaybackRestorer &) = delete;
    SupportPlaybackRestorer &operator=(const SupportPlaybackRestorer &) = delete;
    ~SupportPlaybackRestorer();

    Task<bool> capture(SupportPlaybackSnapshot snapshot);
    Task<SupportPlaybackRestoreResult> restore(QString pairingId, QString sessionId);
    Task<> closeAdmissionAndDiscard(QString pairingId, QString sessionId);
    Task<bool> closeAdmissionAndDiscardForPairing(QString pairingId);
    Task<> reopenAdmissionAfterDrain();
    void reopenAdmission() { m_admissionOpen = true; }

    bool admissionOpen() const { return m_admissionOpen; }
    qint64 admissionEpoch() const { return m_epoch; }
    std::optional<SupportPlaybackSnapshot> storedSnapshot(const QString &pairingId) { return m_store.read(pairingId); }

private:
    using Life = std::weak_ptr<int>;
    class Superseded;

    void checkEpoch(qint64 epoch) const;
    Task<bool> captureNow(SupportPlaybackSnapshot snapshot, qint64 epoch);
    Task<SupportPlaybackRestoreResult> restoreNow(QString pairingId, QString sessionId, qint64 epoch);
    // `step` lives in the caller's frame while the retries run.
    Task<> retried(const std::function<Task<>()> &step, qint64 epoch);
    Task<> discardNow(QString pairingId, std::optional<QString> sessionId);

    SupportPlaybackSnapshotStore &m_store;
    SupportPlaybackRestorationPort &m_port;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    SerialChain m_chain;
    qint64 m_epoch = 0;
    bool m_admissionOpen = true;
};

} // namespace qavi
