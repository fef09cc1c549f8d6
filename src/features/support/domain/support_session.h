#pragma once

// The records every part of support sessions shares: the session, the state the controller
// publishes, the lease remote commands are checked against, the command result sent back, and the
// estimate of the service's clock by which every session time on the device is judged.

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/value_notifier.h"

#include <QList>
#include <QString>

#include <optional>

namespace qavi {

enum class SupportSessionPhase { pending, approved, active, restoring, ended };
enum class SupportSessionScope { playbackControl, diagnostics, liveLogs };
enum class SupportSessionReasonCategory { connectivity, playback, diagnostics, other };
enum class SupportSessionEndReason {
    normal,
    localOverride,
    consentWithdrawn,
    deviceUnpaired,
    expired,
    processChanged,
    processMissing,
    ownershipChanged
};
enum class SupportSessionTerminalState { declined, expired, ended };

// A set of scopes that remembers the order in which the service sent them (screens show them so).
// Equality ignores the order.
class SupportScopes {
public:
    SupportScopes() = default;
    SupportScopes(std::initializer_list<SupportSessionScope> scopes);

    // Adds a scope once; a repeated one is ignored.
    void insert(SupportSessionScope scope);
    bool contains(SupportSessionScope scope) const { return m_scopes.contains(scope); }
    bool isEmpty() const { return m_scopes.isEmpty(); }
    const QList<SupportSessionScope> &inOrder() const { return m_scopes; }

    bool operator==(const SupportScopes &other) const;

private:
    QList<SupportSessionScope> m_scopes;
};

struct SupportSession {
    QString id;
    QString deviceId;
    SupportSessionPhase phase = SupportSessionPhase::pending;
    SupportScopes requestedScopes;
    SupportScopes approvedScopes;
    UtcTime requestedAt{};
    UtcTime expiresAt{};
    QString requesterDisplayName;
    SupportSessionReasonCategory reasonCategory = SupportSessionReasonCategory::other;
    QString note;
    std::chrono::seconds requestedDuration{0};
    std::optional<UtcTime> approvedAt;
    std::optional<UtcTime> endedAt;
    std::optional<SupportSessionEndReason> endReason;
    std::optional<SupportSessionTerminalState> terminalState;

    // Replaces the phase and, when given, the end time and reason; keeps every other field.
    SupportSession copyWith(SupportSessionPhase newPhase, std::optional<UtcTime> newEndedAt = std::nullopt,
                            std::optional<SupportSessionEndReason> newEndReason = std::nullopt) const;
    bool grants(SupportSessionScope scope) const { return approvedScopes.contains(scope); }

    bool operator==(const SupportSession &) const = default;
};

// Permission of support, valid in the process instance that activated the session.
struct SupportSessionLease {
    SupportSession session;
    QString clientInstanceId;

    // True exactly when `clientInstanceId` is the lease's, the session is active, `now` (the
    // server-time estimate) exists and lies before the expiry, and the scope was approved.
    bool permits(SupportSessionScope scope, const QString &clientInstanceId, std::optional<UtcTime> now) const;

    bool operator==(const SupportSessionLease &) const = default;
};

struct SupportSessionState {
    SupportSessionPhase phase = SupportSessionPhase::ended;
    std::optional<SupportSession> session;
    std::optional<SupportSessionLease> lease;

    bool operator==(const SupportSessionState &) const = default;
};

enum class SupportCommandResultStatus { applied, rejected, expired, duplicate, failed };
enum class SupportCommandResultReason {
    none,
    unsupportedCommand,
    sessionMissing,
    sessionExpired,
    scopeMismatch,
    processMismatch,
    localOverride,
    applicationFailed,
    stationUnavailable,
    restoreFailed,
    restorePartial
};
enum class SupportActionOutcome { applied, unavailable, failed };

struct SupportCommandResult {
    // Empty for the acknowledgement of an activation.
    QString commandId;
    SupportCommandResultStatus status = SupportCommandResultStatus::applied;
    SupportCommandResultReason reason = SupportCommandResultReason::none;
    UtcTime appliedAt{};
    QString supportSessionId;
    QString clientInstanceId;

    SupportCommandResult asDuplicate() const
    {
        auto copy = *this;
        copy.status = SupportCommandResultStatus::duplicate;
        return copy;
    }
    bool operator==(const SupportCommandResult &) const = default;
};

// The service's answer to the start-up reconciliation.
struct SupportSessionReconciliation {
    UtcTime serverTime{};
    UtcTime receivedAt{};
    std::optional<SupportSession> session;
};

// The estimate of the service's clock: one accepted observation, usable for a limited time.
class SupportServerClock {
public:
    static constexpr Duration kMaximumOffset = std::chrono::seconds(600);
    static constexpr Duration kValidity = std::chrono::seconds(2100);
    // How far a command's issue time may lie after the estimate. The estimate trails the service's
    // clock by the travel time of the answer it was taken from, so a command stamped as the service
    // sends it often reads as a little "from the future"; the reconciliation's own time limit bounds
    // that lag. Expiry times are compared without it.
    static constexpr Duration kIssueTolerance = std::chrono::seconds(5);

    // Borrows the clock and the scheduler, which outlive this object. Without a scheduler the
    // end of an estimate's validity is seen by serverNow() but not announced.
    explicit SupportServerClock(const Clock &clock, Scheduler *scheduler = nullptr)
        : m_clock(clock), m_scheduler(scheduler)
    {
    }
    SupportServerClock(const SupportServerClock &) = delete;
    SupportServerClock &operator=(const SupportServerClock &) = delete;

    const Clock &clock() const { return m_clock; }
    UtcTime localNow() const { return m_clock.utcNow(); }

    // Keeps the offset when it is at most the maximum in magnitude; otherwise forgets any estimate.
    bool observe(UtcTime receivedAt, UtcTime serverTime);
    // Local now plus the offset, while the observation is between 0 and the validity old.
    std::optional<UtcTime> serverNow() const;
    // The server time, or the local time without an estimate.
    UtcTime serverOrLocalNow() const { return serverNow().value_or(localNow()); }
    void invalidate();

    // Whether an estimate exists: changes when one is taken, when it is invalidated, and (with a
    // scheduler) when its validity runs out, so that whoever shows server times looks again.
    const ValueNotifier<bool> &estimate() const { return m_estimate; }

private:
    // Publishes whether an estimate exists now and arms the announcement of its lapse.
    void followEstimate();

    const Clock &m_clock;
    Scheduler *m_scheduler = nullptr;
    Scheduler::Timer m_lapse;
    ValueNotifier<bool> m_estimate{false};
    std::optional<Duration> m_offset;
    std::optional<UtcTime> m_observedAt;
};

} // namespace qavi
