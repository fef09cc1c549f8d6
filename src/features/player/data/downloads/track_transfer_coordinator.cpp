/*
 * Arbitrates transfers so that each track has at most one running at a time. A claim becomes the
 * owner of an idle track, joins a running transfer with a compatible spec, or waits in a queue
 * ordered by urgency; a waiting claim that outranks the owner and its joiners asks the owner to
 * cancel. The owner ends its transfer through a commit or a release, which publishes the outcome
 * to the joiners and hands the track to the next waiter. Methods change state first and queue
 * their promise completions, which run when the outermost public call ends, so claimants resume
 * against settled state.
 */
#include "features/player/data/downloads/track_transfer_coordinator.h"

#include "core/utils/argument_error.h"

#include <algorithm>

namespace qavi {

// The running transfer of one track: its owner, the claimants that joined it and its outcome.
struct ActiveTransfer {
    // Kept here so that release() and reevaluatePreemption() can find the map entry again and
    // check that this transfer is still the active one there.
    QString trackId;
    std::shared_ptr<TransferOwnership> owner;
    std::vector<std::shared_ptr<TransferJoin>> joiners;
    Promise<TransferOutcome> outcome;
    // Completed after the outcome and after the successor has been chosen. The drain waits for
    // this one, not for the outcome.
    Promise<void> finished;

    // The most urgent purpose among owner and joiners. An urgent claimant that joins a less urgent
    // owner thereby shields the transfer from waiters that outrank the owner alone, until it
    // leaves.
    TransferPurpose effectivePurpose() const
    {
        TransferPurpose purpose = owner->purpose();
        for (const auto &join : joiners) {
            if (isMoreUrgent(join->purpose(), purpose))
                purpose = join->purpose();
        }
        return purpose;
    }
};

// Between public calls, claims wait only while a transfer is active: claim() queues behind an
// active one, and release() either grants a waiter or cancels them all. An entry with neither is
// dropped from the map.
struct TrackTransferCoordinator::TrackState {
    std::shared_ptr<ActiveTransfer> active;
    // Sorted from most to least urgent, in arrival order among equals. grantNext() and
    // reevaluatePreemption() rely on the front being the most urgent.
    std::vector<std::shared_ptr<TransferClaimRequest>> waiting;
    bool isEmpty() const { return !active && waiting.empty(); }
};

namespace {

// Runs the coordinator's pending deliveries when the public call that queued them ends.
class DeliverOnExit {
public:
    explicit DeliverOnExit(std::function<void()> deliver) : m_deliver(std::move(deliver)) {}
    ~DeliverOnExit() { m_deliver(); }

private:
    std::function<void()> m_deliver;
};

} // namespace

std::shared_ptr<TrackTransferCoordinator> TrackTransferCoordinator::create(Scheduler &scheduler)
{
    // The instance must be owned by a shared_ptr: handles, timers and listener removers reach it
    // through weak_from_this(), which would be empty otherwise.
    return std::shared_ptr<TrackTransferCoordinator>(new TrackTransferCoordinator(scheduler));
}

TrackTransferCoordinator::TrackTransferCoordinator(Scheduler &scheduler) : m_scheduler(scheduler) {}

// Defined here because m_states owns TrackState through unique_ptr, whose destruction needs the
// complete type.
TrackTransferCoordinator::~TrackTransferCoordinator() = default;

std::shared_ptr<TransferClaimRequest> TrackTransferCoordinator::claim(
    const TransferSpec &spec, const std::shared_ptr<TransferParticipantPort> &port, TransferPurpose purpose)
{
    if (m_disposed)
        throw TransferCoordinatorDisposedException();
    if (!m_admissionOpen)
        throw TransferCoordinatorAdmissionClosedException();
    if (!port->isCurrent(port->participant()))
        throw TransferParticipantInactiveException(port->participant());

    // Created after the checks, so a refused claim leaves no trace. Its destructor runs on every
    // return below, once the state is final.
    DeliverOnExit deliverOnExit([this] { deliver(); });
    auto request = std::shared_ptr<TransferClaimRequest>(
        new TransferClaimRequest(weak_from_this(), spec, purpose, port));
    notifyActivity();

    auto &slot = m_states[spec.trackId];
    if (!slot)
        slot = std::make_unique<TrackState>();
    TrackState &state = *slot;

    if (!state.active) {
        grantOwnership(state, request);
        return request;
    }
    const auto &active = state.active;
    // A transfer already asked to cancel takes no new joiners, since they would only inherit its
    // cancellation; such a claim waits for the track instead.
    if (!active->owner->cancelRequest() && active->owner->spec().isCompatibleWith(spec)) {
        // The join carries the owner's spec, not the claimant's: the two may differ while still
        // being compatible.
        auto join = std::shared_ptr<TransferJoin>(new TransferJoin(weak_from_this(), active, active->owner->spec(),
                                                                   purpose, request->participant(),
                                                                   active->outcome.future()));
        active->joiners.push_back(join);
        resolve(request, join);
        return request;
    }
    // Finds the first waiter that is less urgent than the new claim. Equals are passed over, so
    // with urgencies high, low, low a new high claim lands at index 1 and a new low one at the
    // end.
    const auto position = std::find_if(state.waiting.begin(), state.waiting.end(), [purpose](const auto &waiting) {
        return isMoreUrgent(purpose, waiting->purpose());
    });
    state.waiting.insert(position, request);
    // Preemption is a request: the claim stays queued until the owner releases. Being more urgent
    // than the owner is not enough when a joiner is as urgent as the claim.
    if (isMoreUrgent(purpose, active->effectivePurpose()))
        requestCancel(*active->owner, {TransferCancelReason::supersededByHigherPriority, purpose});
    return request;
}

void TrackTransferCoordinator::grantOwnership(TrackState &state, const std::shared_ptr<TransferClaimRequest> &request)
{
    auto owner = std::shared_ptr<TransferOwnership>(
        new TransferOwnership(weak_from_this(), request->spec(), request->purpose(), request->m_port));
    auto transfer = std::make_shared<ActiveTransfer>();
    transfer->trackId = request->spec().trackId;
    transfer->owner = owner;
    // The handle refers back weakly, as the transfer holds its owner strongly; a strong link here
    // would keep both alive forever.
    owner->m_transfer = transfer;
    state.active = transfer;
    resolve(request, owner);
}

void TrackTransferCoordinator::resolve(const std::shared_ptr<TransferClaimRequest> &request, TransferClaim claim)
{
    // The first resolution wins, so a claim canceled after being granted keeps its grant.
    if (request->m_resolved)
        return;
    // Recorded at once, while the promise is completed later. This lets cancel() see what the
    // claim was given even before the claimant has been resumed.
    request->m_resolved = claim;
    later([request, claim = std::move(claim)]() mutable { request->m_result.setValue(std::move(claim)); });
}

void TrackTransferCoordinator::resolveCanceled(const std::shared_ptr<TransferClaimRequest> &request)
{
    resolve(request, TransferClaimCanceled{request->spec(), request->purpose(), request->participant()});
}

void TrackTransferCoordinator::withdraw(const std::shared_ptr<TransferClaimRequest> &request)
{
    resolveCanceled(request);
    const QString trackId = request->spec().trackId;
    const auto it = m_states.find(trackId);
    if (it != m_states.end()) {
        std::erase(it->second->waiting, request);
        dropIfEmpty(trackId);
    }
    notifyActivity();
}

// Records the first cancellation and signals it; later ones are ignored. The transfer stays active
// and keeps its track until the owner releases it.
void TrackTransferCoordinator::requestCancel(TransferOwnership &owner, TransferCancellation cancellation)
{
    if (owner.m_released || owner.m_cancelRequest)
        return;
    // A commit in progress is not interrupted. The first request is parked: it is dropped if the
    // commit succeeds and applied if it fails.
    if (owner.m_committing) {
        if (!owner.m_deferredCancel)
            owner.m_deferredCancel = cancellation;
        return;
    }
    owner.m_cancelRequest = cancellation;
    // The queued completion keeps the owner alive until its cancellation promise has been set.
    auto self = owner.shared_from_this();
    later([self, cancellation] { self->m_cancellation.setValue(cancellation); });
}

// Needed when a joiner leaves, as that can lower the effective purpose. With a low owner, a high
// joiner and a medium waiter, the waiter has no claim to preempt until the joiner goes; then
// medium outranks low and the owner is asked to cancel.
void TrackTransferCoordinator::reevaluatePreemption(const std::shared_ptr<ActiveTransfer> &transfer)
{
    const auto it = m_states.find(transfer->trackId);
    if (it == m_states.end() || it->second->active != transfer || transfer->owner->cancelRequest()
        || it->second->waiting.empty())
        return;
    const TransferPurpose first = it->second->waiting.front()->purpose();
    if (isMoreUrgent(first, transfer->effectivePurpose()))
        requestCancel(*transfer->owner, {TransferCancelReason::supersededByHigherPriority, first});
}

void TrackTransferCoordinator::leaveJoin(TransferJoin &join)
{
    if (join.m_left)
        return;
    join.m_left = true;
    auto transfer = join.m_transfer.lock();
    if (!transfer)
        return;
    std::erase_if(transfer->joiners, [&join](const auto &other) { return other.get() == &join; });
    reevaluatePreemption(transfer);
}

void TrackTransferCoordinator::release(TransferOwnership &owner, TransferOutcome outcome)
{
    if (owner.m_released)
        return;
    // Set before anything else so that a second release, or a cancel request arriving from here
    // on, has no effect.
    owner.m_released = true;
    auto transfer = owner.m_transfer.lock();
    if (!transfer)
        return;
    const QString trackId = transfer->trackId;
    const auto it = m_states.find(trackId);
    if (it == m_states.end() || it->second->active != transfer)
        return;
    TrackState &state = *it->second;

    notifyActivity();
    // Must precede grantNext(), which takes a set active transfer as proof that a successor was
    // granted.
    state.active.reset();
    // Queue order is delivery order: joiners learn the outcome, then the next claims are resolved,
    // then the transfer counts as finished.
    later([transfer, outcome = std::move(outcome)]() mutable { transfer->outcome.setValue(std::move(outcome)); });
    if (!m_admissionOpen || m_disposed) {
        for (const auto &request : std::exchange(state.waiting, {}))
            resolveCanceled(request);
    } else {
        grantNext(state);
    }
    later([transfer] { transfer->finished.setValue(); });
    dropIfEmpty(trackId);
}

void TrackTransferCoordinator::grantNext(TrackState &state)
{
    // Claims whose participant is no longer current are canceled on the way; the first current one
    // becomes owner. If none is left, the track stays idle and release() drops its entry.
    while (!state.waiting.empty()) {
        auto request = state.waiting.front();
        state.waiting.erase(state.waiting.begin());
        if (!request->m_port->isCurrent(request->participant())) {
            resolveCanceled(request);
            continue;
        }
        grantOwnership(state, request);
        break;
    }
    if (!state.active)
        return;
    const auto transfer = state.active;
    std::vector<std::shared_ptr<TransferClaimRequest>> remaining;
    // Waiters wanting exactly the new owner's spec join it at once. From a queue of A, B and C,
    // where A and C share a spec, A owns, C joins and B stays queued. The test is equality here,
    // whereas claim() asks for compatibility.
    for (const auto &request : std::exchange(state.waiting, {})) {
        if (request->spec() == transfer->owner->spec() && request->m_port->isCurrent(request->participant())) {
            auto join = std::shared_ptr<TransferJoin>(
                new TransferJoin(weak_from_this(), transfer, transfer->owner->spec(), request->purpose(),
                                 request->participant(), transfer->outcome.future()));
            transfer->joiners.push_back(join);
            resolve(request, join);
        } else {
            remaining.push_back(request);
        }
    }
    // The relative order is kept, so the queue stays sorted. No preemption check is needed,
    // because the new owner came from the front and no remaining claim is more urgent.
    state.waiting = std::move(remaining);
}

void TrackTransferCoordinator::dropIfEmpty(const QString &trackId)
{
    const auto it = m_states.find(trackId);
    if (it != m_states.end() && it->second->isEmpty())
        m_states.erase(it);
}

void TrackTransferCoordinator::notifyActivity()
{
    // Bursts collapse into one round: further activity before the timer fires adds nothing.
    if (m_activityListeners.empty() || m_activityScheduled)
        return;
    m_activityScheduled = true;
    std::weak_ptr<TrackTransferCoordinator> weak = weak_from_this();
    m_activityTimer = m_scheduler.singleShot(Duration::zero(), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Cleared before the calls, so that activity caused by a listener schedules another round.
        self->m_activityScheduled = false;
        // Iterates over a copy because a listener may add or remove listeners. One removed during
        // the round is still called in it.
        const auto listeners = self->m_activityListeners;
        for (const auto &[id, listener] : listeners)
            listener();
    });
}

std::function<void()> TrackTransferCoordinator::addActivityListener(std::function<void()> listener)
{
    const quint64 id = ++m_nextListenerId;
    m_activityListeners.emplace_back(id, std::move(listener));
    std::weak_ptr<TrackTransferCoordinator> weak = weak_from_this();
    return [weak, id] {
        if (auto self = weak.lock())
            std::erase_if(self->m_activityListeners, [id](const auto &entry) { return entry.first == id; });
    };
}

bool TrackTransferCoordinator::isTransferActive(const QString &trackId) const
{
    const auto it = m_states.find(trackId);
    return it != m_states.end() && it->second->active;
}

std::optional<TransferPurpose> TrackTransferCoordinator::effectivePurposeOf(const QString &trackId) const
{
    const auto it = m_states.find(trackId);
    if (it == m_states.end() || !it->second->active)
        return std::nullopt;
    return it->second->active->effectivePurpose();
}

TransferCoordinatorSnapshot TrackTransferCoordinator::snapshot() const
{
    TransferCoordinatorSnapshot result;
    result.admissionOpen = isAdmissionOpen();
    for (const auto &[id, state] : m_states) {
        if (state->active)
            ++result.activeTransfers;
        result.waitingClaims += static_cast<int>(state->waiting.size());
    }
    return result;
}

void TrackTransferCoordinator::cancelParticipant(const TransferParticipant &participant)
{
    DeliverOnExit deliverOnExit([this] { deliver(); });
    // Works from a copy of the ids, since withdraw() and dropIfEmpty() erase map entries.
    QStringList trackIds;
    for (const auto &[id, state] : m_states)
        trackIds << id;
    for (const QString &trackId : trackIds) {
        auto it = m_states.find(trackId);
        if (it == m_states.end())
            continue;
        // The participant's waiting claims go first; otherwise the departure of its own joins
        // could let one of them preempt the owner.
        for (const auto &request : std::vector(it->second->waiting)) {
            if (request->participant() == participant)
                withdraw(request);
        }
        // Looked up again because withdrawing the last waiter may have erased the entry.
        it = m_states.find(trackId);
        if (it == m_states.end())
            continue;
        if (auto transfer = it->second->active) {
            // The copy keeps each join alive while leaveJoin() removes it from the list being
            // walked.
            for (const auto &join : std::vector(transfer->joiners)) {
                if (join->participant() == participant)
                    leaveJoin(*join);
            }
            if (transfer->owner->participant() == participant)
                requestCancel(*transfer->owner, {TransferCancelReason::participantInvalidated, std::nullopt});
        }
        dropIfEmpty(trackId);
    }
}

Task<> TrackTransferCoordinator::closeAdmissionAndDrain()
{
    if (!m_drain) {
        m_admissionOpen = false;
        m_drain = SharedTask<>(runDrain());
        if (m_drain->isDone()) {
            // Nothing to wait for: the drain ended before it was recorded.
            const auto finished = *std::exchange(m_drain, std::nullopt);
            co_await finished;
            co_return;
        }
    }
    // Awaits a copy, as runDrain() resets the member before its waiters resume.
    const auto drain = *m_drain;
    co_await drain;
}

namespace {

// Counts one transfer's end (released or vanished) towards the drain's wake-up.
Task<> countEnd(Future<void> ended, std::shared_ptr<Promise<void>> wake, std::shared_ptr<std::size_t> left)
{
    try {
        co_await ended;
    } catch (...) {
        // A transfer that vanished without releasing counts as ended.
    }
    if (--*left == 0)
        wake->setValue();
}

} // namespace

Task<> TrackTransferCoordinator::runDrain()
{
    // Not owned: a drain that never ends must not keep the coordinator alive for good.
    const std::weak_ptr<TrackTransferCoordinator> alive = weak_from_this();
    // Compared after the wait: abandonDrain() raises the counter, which turns the wake-up into a
    // failure for those awaiting the drain.
    const quint64 generation = m_drainGeneration;
    std::vector<Future<void>> finished;
    {
        // The inner block makes the deliveries run before the wait begins, so owners hear of their
        // cancellation and can end.
        DeliverOnExit deliverOnExit([this] { deliver(); });
        for (auto &[trackId, state] : m_states) {
            auto transfer = state->active;
            for (const auto &request : std::exchange(state->waiting, {}))
                resolveCanceled(request);
            if (!transfer)
                continue;
            // Taken before any delivery, so a transfer released during the deliveries is still
            // counted.
            finished.push_back(transfer->finished.future());
            // Asked before the joins leave, so that the recorded reason is the closed admission.
            requestCancel(*transfer->owner, {TransferCancelReason::admissionClosed, std::nullopt});
            for (const auto &join : std::vector(transfer->joiners))
                leaveJoin(*join);
        }
    }
    // Woken when every transfer ended, or at once by abandonDrain().
    auto wake = std::make_shared<Promise<void>>();
    if (finished.empty()) {
        wake->setValue();
    } else {
        m_drainWake = wake;
        // Starts at the full count, because futures already complete count down inside the loop.
        // With two transfers, the first early end leaves 1 and does not wake the drain.
        auto left = std::make_shared<std::size_t>(finished.size());
        for (const auto &done : finished)
            countEnd(done, wake, left);
    }
    const auto woken = wake->future();
    co_await woken;
    const auto self = alive.lock();
    if (!self)
        co_return;
    if (generation != m_drainGeneration)
        throw OperationCancelled("Transfer drain abandoned");
    m_drainWake.reset();
    QStringList empty;
    for (const auto &[id, state] : m_states) {
        if (state->isEmpty())
            empty << id;
    }
    for (const QString &id : empty)
        m_states.erase(id);
    m_drain.reset();
}

// Admission stays closed; it takes reopenAdmission() to accept claims again, which is possible
// once the drain is forgotten here.
void TrackTransferCoordinator::abandonDrain()
{
    if (!m_drain)
        return;
    ++m_drainGeneration;
    m_drain.reset();
    // Ends the drain's wait; the transfers still running end on their own and change nothing.
    // Last: whoever the drain resumes may drop this coordinator.
    if (auto wake = std::exchange(m_drainWake, nullptr))
        wake->setValue();
}

void TrackTransferCoordinator::reopenAdmission()
{
    if (m_disposed)
        return;
    if (m_drain)
        throw StateError(QStringLiteral("cannot reopen transfer admission while draining"));
    m_admissionOpen = true;
}

void TrackTransferCoordinator::dispose()
{
    if (m_disposed)
        return;
    DeliverOnExit deliverOnExit([this] { deliver(); });
    m_disposed = true;
    m_admissionOpen = false;
    const TransferCancellation disposed{TransferCancelReason::coordinatorDisposed, std::nullopt};
    QStringList idle;
    // Entries with an active transfer stay, so that the owner's later release() still finds them;
    // the idle ones are collected and erased after the loop.
    for (auto &[trackId, state] : m_states) {
        if (auto transfer = state->active) {
            requestCancel(*transfer->owner, disposed);
            later([transfer, disposed] { transfer->outcome.setValue(TransferCanceled{disposed}); });
        }
        for (const auto &request : std::exchange(state->waiting, {}))
            resolveCanceled(request);
        if (!state->active)
            idle << trackId;
    }
    for (const QString &id : idle)
        m_states.erase(id);
}

void TrackTransferCoordinator::deliver()
{
    // Completions resume claimants synchronously; one that calls back in queues more, which
    // this same loop hands out.
    if (m_delivering)
        return;
    // A nested call returns without running its own completions; the outermost loop runs them
    // after those already in the batch.
    m_delivering = true;
    while (!m_pending.empty()) {
        // Swapped out first, since a completion may append to the pending list while the batch is
        // being walked.
        auto batch = std::exchange(m_pending, {});
        for (auto &completion : batch)
            completion();
    }
    m_delivering = false;
}

// ---- handles ----

bool TransferOwnership::canCommit() const
{
    return !m_cancelRequest && !m_released && m_port->isCurrent(m_participant);
}

// Runs the action with cancellation held back, then releases as committed. Throws if the owner was
// canceled or released or its participant is no longer current. After a failed action ownership is
// kept, and the caller still has to release.
Task<> TransferOwnership::commit(std::function<Task<>()> action)
{
    if (!canCommit())
        throw TransferSupersededException(m_spec, m_cancelRequest);
    if (m_committing)
        throw StateError(u"commit already in progress for " + m_spec.toString());
    m_committing = true;
    try {
        co_await action();
    } catch (...) {
        m_committing = false;
        // The parked cancellation now takes effect, so a following releaseFailed() reports a
        // cancellation rather than the failure.
        if (!m_released && m_deferredCancel) {
            const auto deferred = *std::exchange(m_deferredCancel, std::nullopt);
            if (auto coordinator = m_coordinator.lock()) {
                // Declared after the locked pointer and so destroyed before it: the deliveries run
                // while the coordinator is still held.
                DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
                coordinator->requestCancel(*this, deferred);
            }
        }
        throw;
    }
    if (auto coordinator = m_coordinator.lock()) {
        DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
        coordinator->release(*this, TransferCommitted{});
    } else {
        m_released = true;
    }
    m_committing = false;
    m_deferredCancel.reset();
}

void TransferOwnership::releaseFailed(std::exception_ptr error)
{
    // A failure after a cancel request counts as its consequence, so joiners receive the
    // cancellation and its reason, not the error.
    TransferOutcome outcome = m_cancelRequest ? TransferOutcome(TransferCanceled{*m_cancelRequest})
                                              : TransferOutcome(TransferFailed{std::move(error)});
    if (auto coordinator = m_coordinator.lock()) {
        DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
        coordinator->release(*this, std::move(outcome));
    } else {
        m_released = true;
    }
}

void TransferOwnership::releaseCanceled()
{
    // Without a recorded request the owner gave up by itself, which is reported as ownerAbandoned.
    const TransferCancellation cancellation =
        m_cancelRequest.value_or(TransferCancellation{TransferCancelReason::ownerAbandoned, std::nullopt});
    if (auto coordinator = m_coordinator.lock()) {
        DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
        coordinator->release(*this, TransferCanceled{cancellation});
    } else {
        m_released = true;
    }
}

void TransferJoin::leave()
{
    if (m_left)
        return;
    if (auto coordinator = m_coordinator.lock()) {
        DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
        coordinator->leaveJoin(*this);
    }
    // Set after the call, because leaveJoin() does nothing once the flag is up; the joiner would
    // stay listed and keep raising the effective purpose.
    m_left = true;
}

void TransferClaimRequest::cancel()
{
    if (m_canceled)
        return;
    m_canceled = true;
    auto coordinator = m_coordinator.lock();
    if (!coordinator)
        return;
    DeliverOnExit deliverOnExit([&coordinator] { coordinator->deliver(); });
    if (!m_resolved) {
        // The coordinator's queue shares this request.
        for (const auto &[id, state] : coordinator->m_states) {
            for (const auto &waiting : state->waiting) {
                if (waiting.get() == this) {
                    coordinator->withdraw(waiting);
                    // Returns at once, as withdraw() may have erased the entry both loops are
                    // walking.
                    return;
                }
            }
        }
        return;
    }
    // A claim that was already granted is undone through its result: an owner is asked to cancel
    // and must still release, a joiner simply leaves.
    if (const auto *owner = std::get_if<std::shared_ptr<TransferOwnership>>(&*m_resolved))
        coordinator->requestCancel(**owner, {TransferCancelReason::ownerAbandoned, std::nullopt});
    else if (const auto *join = std::get_if<std::shared_ptr<TransferJoin>>(&*m_resolved))
        (*join)->leave();
}

} // namespace qavi
