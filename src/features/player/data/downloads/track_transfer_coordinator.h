#pragma once

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/player/data/downloads/transfer_types.h"

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace qavi {

class TrackTransferCoordinator;
struct ActiveTransfer;

// The claim of the one claimant that does the work of a transfer and ends it with exactly one of
// commit, releaseFailed or releaseCanceled (later releases do nothing).
class TransferOwnership : public std::enable_shared_from_this<TransferOwnership> {
public:
    const TransferSpec &spec() const { return m_spec; }
    TransferPurpose purpose() const { return m_purpose; }
    const TransferParticipant &participant() const { return m_participant; }

    // Completes when the coordinator asks the owner to give up.
    Future<TransferCancellation> cancellation() const { return m_cancellation.future(); }
    const std::optional<TransferCancellation> &cancelRequest() const { return m_cancelRequest; }
    bool isReleased() const { return m_released; }
    bool isCommitting() const { return m_committing; }
    const std::optional<TransferCancellation> &deferredCancel() const { return m_deferredCancel; }

    bool canCommit() const;
    // Makes the result visible: runs `action` (the installation) and, when it succeeds, releases
    // the transfer as committed. Refused with TransferSupersededException when the owner may not
    // commit, with StateError "commit already in progress for <spec>" during another commit.
    // Cancellations that arrive meanwhile wait; they are dropped on success and applied on failure.
    Task<> commit(std::function<Task<>()> action);
    // TransferCanceled when a cancellation was requested, else TransferFailed with `error`.
    void releaseFailed(std::exception_ptr error);
    // TransferCanceled with the requested cancellation, or ownerAbandoned.
    void releaseCanceled();

private:
    friend class TrackTransferCoordinator;
    TransferOwnership(std::weak_ptr<TrackTransferCoordinator> coordinator, TransferSpec spec, TransferPurpose purpose,
                      std::shared_ptr<TransferParticipantPort> port)
        : m_coordinator(std::move(coordinator)), m_spec(std::move(spec)), m_purpose(purpose),
          m_participant(port->participant()), m_port(std::move(port))
    {
    }

    std::weak_ptr<TrackTransferCoordinator> m_coordinator;
    TransferSpec m_spec;
    TransferPurpose m_purpose;
    TransferParticipant m_participant;
    std::shared_ptr<TransferParticipantPort> m_port;
    std::weak_ptr<ActiveTransfer> m_transfer;
    Promise<TransferCancellation> m_cancellation;
    std::optional<TransferCancellation> m_cancelRequest;
    std::optional<TransferCancellation> m_deferredCancel;
    bool m_committing = false;
    bool m_released = false;
};

// The claim of a claimant that waits for another compatible transfer's outcome.
class TransferJoin {
public:
    const TransferSpec &spec() const { return m_spec; }
    TransferPurpose purpose() const { return m_purpose; }
    const TransferParticipant &participant() const { return m_participant; }
    Future<TransferOutcome> outcome() const { return m_outcome; }
    bool hasLeft() const { return m_left; }
    // Once: stops counting towards the transfer's purpose; the transfer goes on.
    void leave();

private:
    friend class TrackTransferCoordinator;
    TransferJoin(std::weak_ptr<TrackTransferCoordinator> coordinator, std::weak_ptr<ActiveTransfer> transfer,
                 TransferSpec spec, TransferPurpose purpose, TransferParticipant participant,
                 Future<TransferOutcome> outcome)
        : m_coordinator(std::move(coordinator)), m_transfer(std::move(transfer)), m_spec(std::move(spec)),
          m_purpose(purpose), m_participant(std::move(participant)), m_outcome(std::move(outcome))
    {
    }

    std::weak_ptr<TrackTransferCoordinator> m_coordinator;
    std::weak_ptr<ActiveTransfer> m_transfer;
    TransferSpec m_spec;
    TransferPurpose m_purpose;
    TransferParticipant m_participant;
    Future<TransferOutcome> m_outcome;
    bool m_left = false;
};

// A claim that was withdrawn, invalidated or shut out: give up or claim again.
struct TransferClaimCanceled {
    TransferSpec spec;
    TransferPurpose purpose;
    TransferParticipant participant;
};

// Ownership and join objects are shared between the claimant and the coordinator's bookkeeping.
using TransferClaim =
    std::variant<std::shared_ptr<TransferOwnership>, std::shared_ptr<TransferJoin>, TransferClaimCanceled>;

// What claim() returns at once; its result may come later (a waiting claim).
class TransferClaimRequest {
public:
    const TransferSpec &spec() const { return m_spec; }
    TransferPurpose purpose() const { return m_purpose; }
    const TransferParticipant &participant() const { return m_participant; }
    Future<TransferClaim> result() const { return m_result.future(); }
    bool isResolved() const { return m_resolved.has_value(); }
    // Once: withdraws a waiting request, abandons an ownership, leaves a join.
    void cancel();

private:
    friend class TrackTransferCoordinator;
    TransferClaimRequest(std::weak_ptr<TrackTransferCoordinator> coordinator, TransferSpec spec,
                         TransferPurpose purpose, std::shared_ptr<TransferParticipantPort> port)
        : m_coordinator(std::move(coordinator)), m_spec(std::move(spec)), m_purpose(purpose),
          m_participant(port->participant()), m_port(std::move(port))
    {
    }

    std::weak_ptr<TrackTransferCoordinator> m_coordinator;
    TransferSpec m_spec;
    TransferPurpose m_purpose;
    TransferParticipant m_participant;
    std::shared_ptr<TransferParticipantPort> m_port;
    Promise<TransferClaim> m_result;
    std::optional<TransferClaim> m_resolved;
    bool m_canceled = false;
};

struct TransferCoordinatorSnapshot {
    bool admissionOpen = true;
    int activeTransfers = 0;
    int waitingClaims = 0;
    bool operator==(const TransferCoordinatorSnapshot &) const = default;
};

// One transfer per track in the whole process: a claim owns the track's transfer, joins a
// compatible running one, or waits in the track's queue ordered by purpose, asking a less urgent
// owner to give up. Moves no bytes itself.
//
// All of it runs on the event loop. Results (claims, cancellations, outcomes) are handed out only
// after the bookkeeping of the call that produced them is complete, so a claimant resumed by one
// of them may call straight back in.
class TrackTransferCoordinator : public std::enable_shared_from_this<TrackTransferCoordinator> {
public:
    // The scheduler runs the coalesced activity notification.
    static std::shared_ptr<TrackTransferCoordinator> create(Scheduler &scheduler);
    ~TrackTransferCoordinator();

    // Throws TransferCoordinatorDisposedException, TransferCoordinatorAdmissionClosedException or
    // TransferParticipantInactiveException, checked in that order.
    // Requests are shared with the coordinator's queue until resolved.
    std::shared_ptr<TransferClaimRequest> claim(const TransferSpec &spec,
                                                const std::shared_ptr<TransferParticipantPort> &port,
                                                TransferPurpose purpose);

    bool isTransferActive(const QString &trackId) const;
    std::optional<TransferPurpose> effectivePurposeOf(const QString &trackId) const;
    TransferCoordinatorSnapshot snapshot() const;

    // Called (coalesced, once per turn) after claims, withdrawals and releases. The result removes it.
    std::function<void()> addActivityListener(std::function<void()> listener);

    // Withdraws, leaves and cancels everything of `participant`; others are untouched.
    void cancelParticipant(const TransferParticipant &participant);
    // Closes admission, cancels every owner and waiter and completes once every running transfer
    // was released. Concurrent callers share one drain.
    Task<> closeAdmissionAndDrain();
    // StateError "cannot reopen transfer admission while draining" during a drain; nothing after
    // disposal.
    void reopenAdmission();
    // Stops waiting for a drain that does not end (an owner that never releases), so that
    // admission can be reopened. Those still waiting for the drain fail with OperationCancelled;
    // the transfers end on their own and change nothing when they do.
    void abandonDrain();
    bool isAdmissionOpen() const { return m_admissionOpen && !m_disposed; }

    void dispose();
    bool isDisposed() const { return m_disposed; }

private:
    friend class TransferOwnership;
    friend class TransferJoin;
    friend class TransferClaimRequest;
    struct TrackState;

    explicit TrackTransferCoordinator(Scheduler &scheduler);

    void grantOwnership(TrackState &state, const std::shared_ptr<TransferClaimRequest> &request);
    void resolve(const std::shared_ptr<TransferClaimRequest> &request, TransferClaim claim);
    void resolveCanceled(const std::shared_ptr<TransferClaimRequest> &request);
    void withdraw(const std::shared_ptr<TransferClaimRequest> &request);
    void requestCancel(TransferOwnership &owner, TransferCancellation cancellation);
    void reevaluatePreemption(const std::shared_ptr<ActiveTransfer> &transfer);
    void leaveJoin(TransferJoin &join);
    void release(TransferOwnership &owner, TransferOutcome outcome);
    void grantNext(TrackState &state);
    void dropIfEmpty(const QString &trackId);
    void notifyActivity();
    Task<> runDrain();
    // Hands out the results queued by the bookkeeping that just ended.
    void deliver();
    void later(std::function<void()> completion) { m_pending.push_back(std::move(completion)); }

    Scheduler &m_scheduler;
    std::map<QString, std::unique_ptr<TrackState>> m_states;
    bool m_disposed = false;
    bool m_admissionOpen = true;
    quint64 m_drainGeneration = 0;
    std::vector<std::pair<quint64, std::function<void()>>> m_activityListeners;
    quint64 m_nextListenerId = 0;
    bool m_activityScheduled = false;
    Scheduler::Timer m_activityTimer;
    std::optional<SharedTask<>> m_drain;
    // Ends the running drain's wait early (abandonDrain()).
    std::shared_ptr<Promise<void>> m_drainWake;
    std::vector<std::function<void()>> m_pending;
    bool m_delivering = false;
};

} // namespace qavi
