#pragma once

#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/support/domain/support_session.h"
#include "features/support/domain/support_session_gateway.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>

namespace qavi {

enum class SupportSessionRestorationOutcome { restored, partial, failed };

// Captures local playback before an activation (false stops it) and drops the capture again.
struct SupportSessionActivation {
    std::function<Task<bool>(SupportSession)> capture;
    std::function<Task<>(SupportSession)> rollback;
};

// Puts local playback back after the end of a session.
struct SupportSessionRestoration {
    std::function<Task<SupportSessionRestorationOutcome>(SupportSession, SupportLifecycleCommand)> restore;
};

enum class SupportStartupReconciliationStatus { clockUnavailable, noSession, active, ended };

struct SupportStartupReconciliation {
    SupportStartupReconciliationStatus status = SupportStartupReconciliationStatus::noSession;
    std::optional<SupportSession> session;
};

struct SupportLocalOverrideClose {
    qint64 epoch = 0;
    std::optional<SupportSession> session;
    bool admissionWasOpen = false;
};

// Owns the life of this device's support session: the lifecycle commands of the service (run
// strictly one after another), the venue's answer, an expiry timer on server time, the
// reconciliation with the service, the venue's local override and the "End support" button.
// Every continuation after a wait re-checks the admission (open flag, epoch, tombstones) and does
// nothing further when a local override overtook it. Keeps nothing on disk.
class SupportSessionController final {
public:
    struct Dependencies {
        SupportSessionGateway *gateway = nullptr;
        SupportServerClock *clock = nullptr;
        Scheduler *scheduler = nullptr;
        QString clientInstanceId;
        // The paired device's id; empty when none. A session for another device is never adopted.
        std::function<QString()> pairingId;
        SupportSessionActivation activation;
        SupportSessionRestoration restoration;
    };

    SupportSessionController(Dependencies dependencies, ScopedAppLogger logger);
    SupportSessionController(const SupportSessionController &) = delete;
    SupportSessionController &operator=(const SupportSessionController &) = delete;
    ~SupportSessionController();

    const SupportSessionState &state() const { return m_state.value(); }
    // Emits changed() synchronously while a new state is set.
    const ValueNotifier<SupportSessionState> &states() const { return m_state; }
    const QString &clientInstanceId() const { return m_deps.clientInstanceId; }
    const SupportServerClock &serverClock() const { return *m_deps.clock; }

    // A lifecycle command of the service; completes when its step has run, at once when it was
    // not admitted. A failed step fails the returned task; the chain goes on.
    Task<> handleGatewayCommand(SupportLifecycleCommand command);
    // The venue's answer in the approval dialog. Call failures reach the caller.
    Task<SupportSession> respond(bool approve, SupportScopes approvedScopes, QString sessionId);
    Task<SupportStartupReconciliation> reconcileOnStartup();
    void endImmediately(SupportSessionEndReason reason);
    // As endImmediately, but the session stays out (tombstoned until its expiry, so that no
    // reconciliation brings it back) and the caller may wait for the service: completes once it
    // answered the end (the answer changes nothing here) and fails with the call's failure.
    // Completes at once when there is nothing to end.
    Task<> endAndTellService(SupportSessionEndReason reason);
    SupportLocalOverrideClose closeAdmissionForLocalOverride();
    void reopenAdmissionForFreshSessions() { m_admissionOpen = true; }
    // Completes once every lifecycle step queued so far has ended.
    Task<> whenLifecycleIdle() const { return m_chain.whenIdle(); }
    void dispose();

    // Test hooks.
    bool admissionOpen() const { return m_admissionOpen; }
    qint64 admissionEpoch() const { return m_epoch; }
    bool expiryTimerActive() const { return m_expiryTimer.isActive(); }
    bool isTombstoned(const QString &sessionId);

private:
    using Life = std::weak_ptr<int>;

    bool isCurrent(qint64 epoch, const QString &sessionId);
    // Why the command is not a valid lifecycle command, or nothing when it is one.
    std::optional<QString> lifecycleCommandFault(const SupportLifecycleCommand &command) const;
    void logDropped(const SupportLifecycleCommand &command, const QString &reason) const;
    // The session is this device's and, when given, has the expected id.
    bool belongsHere(const SupportSession &session, const QString &expectedId = {}) const;
    void tombstone(const QString &sessionId, UtcTime until);
    void setState(SupportSessionState state);
    void endLocally(SupportSessionEndReason reason, std::optional<SupportSession> session = std::nullopt);
    void activate(const SupportSession &session, qint64 epoch);
    void armExpiry(const SupportSession &session, qint64 epoch);
    void sendEndInBackground(SupportSessionEndReason reason, const QString &sessionId);

    Task<> admitted(SupportLifecycleCommand command, qint64 epoch);
    Task<> runStep(SupportLifecycleCommand command, qint64 epoch);
    Task<> requestStep(SupportLifecycleCommand command, qint64 epoch);
    Task<> activationStep(SupportLifecycleCommand command, qint64 epoch);
    Task<> endStep(SupportLifecycleCommand command, qint64 epoch);
    Task<> endAfterActivationFailure(SupportSession session, qint64 epoch);
    Task<> rollback(SupportSession session);
    Task<> onExpiry(QString sessionId, qint64 epoch);

    Dependencies m_deps;
    ScopedAppLogger m_logger;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    ValueNotifier<SupportSessionState> m_state;
    Scheduler::Timer m_expiryTimer;
    QSet<QString> m_completedEndCommands;
    SerialChain m_chain;
    QHash<QString, int> m_inFlightCounts;
    QHash<QString, UtcTime> m_inFlightExpiries;
    QHash<QString, UtcTime> m_tombstones;
    bool m_admissionOpen = true;
    qint64 m_epoch = 0;
    bool m_disposed = false;
};

} // namespace qavi
