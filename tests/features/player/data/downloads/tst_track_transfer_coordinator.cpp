/*
 * Checks the rules by which claims for the same track share, queue for or take over a transfer. A
 * claim resolves to ownership, to a join on an owner with the same spec, or to a cancellation, and
 * until then it waits. Owners hold the track until they release it, and that release hands the
 * track to the next waiter, so tests usually claim, provoke a conflict, look at the cancellation
 * future and then release. The helpers at the top read futures that are already done, which lets
 * the tests check state synchronously between steps. Later tests cover commits, participant
 * invalidation, draining and disposal.
 */
#include "core/utils/argument_error.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// Both specs name track t1 and differ in quality alone. Two claims for kLow can therefore share a
// transfer, while kLow and kHigh compete for the same track.
const TransferSpec kLow{QStringLiteral("t1"), AudioQuality::mp3_128};
const TransferSpec kHigh{QStringLiteral("t1"), AudioQuality::mp3_320};

// Returns null both when the claim is still waiting and when it resolved to a join or a
// cancellation, so a null result does not tell these apart. It can be called repeatedly on the
// same request, since the future can be read again.
std::shared_ptr<TransferOwnership> ownershipOf(const std::shared_ptr<TransferClaimRequest> &request)
{
    // The done check comes first because awaiting a claim that is still queued could not finish:
    // what would resolve it is a later step of the same test.
    auto future = request->result();
    if (!future.isDone())
        return nullptr;
    // The future is passed as a parameter rather than captured. A coroutine copies its parameters
    // into its own frame, whereas captures stay in the lambda object, which here is a temporary.
    auto claim = await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(future));
    auto *owner = std::get_if<std::shared_ptr<TransferOwnership>>(&claim);
    return owner ? *owner : nullptr;
}

std::shared_ptr<TransferJoin> joinOf(const std::shared_ptr<TransferClaimRequest> &request)
{
    auto future = request->result();
    if (!future.isDone())
        return nullptr;
    auto claim = await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(future));
    auto *join = std::get_if<std::shared_ptr<TransferJoin>>(&claim);
    return join ? *join : nullptr;
}

// False also covers a claim that is still waiting, so a true result proves both that the claim was
// resolved and that it ended as a cancellation.
bool isCanceledClaim(const std::shared_ptr<TransferClaimRequest> &request)
{
    auto future = request->result();
    if (!future.isDone())
        return false;
    auto claim = await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(future));
    return std::holds_alternative<TransferClaimCanceled>(claim);
}

// Unlike the claim helpers this has no done check, so call it only on a future that is already
// resolved or that can resolve while being awaited.
template<typename T>
T valueOf(const Future<T> &future)
{
    return await([](Future<T> f) -> Task<T> { co_return co_await f; }(future));
}

// An empty result means the owner has not been asked to stop. A cancellation held back by a
// running commit does not show here, but in deferredCancel().
std::optional<TransferCancellation> requested(const std::shared_ptr<TransferOwnership> &owner)
{
    if (!owner->cancellation().isDone())
        return std::nullopt;
    return valueOf(owner->cancellation());
}

} // namespace

// Qt Test runs all slots on one object, so the fields carry over unless init() replaces them. The
// clock is not replaced and is shared by all tests. It is declared first and so destroyed after
// the coordinator.
class TstTrackTransferCoordinator : public QObject {
    Q_OBJECT

private:
    ManualTime time;
    std::shared_ptr<TrackTransferCoordinator> coordinator;
    std::shared_ptr<TransferParticipantPort> port;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no claim or closed
    // admission leaks from one test into the next.
    void init()
    {
        coordinator = TrackTransferCoordinator::create(time);
        port = singleDeviceTransferParticipantPort();
    }

    void ownsThenJoinsWhateverThePurpose()
    {
        auto first = coordinator->claim(kLow, port, TransferPurpose::prefetch);
        auto second = coordinator->claim(kLow, port, TransferPurpose::activePlayback);
        QVERIFY(ownershipOf(first));
        auto join = joinOf(second);
        QVERIFY(join);
        // The effective purpose is the most urgent one among the owner and its joiners: prefetch
        // plus activePlayback gives activePlayback. A track without a transfer has none.
        QCOMPARE(coordinator->effectivePurposeOf(kLow.trackId), TransferPurpose::activePlayback);
        QCOMPARE(coordinator->effectivePurposeOf(QStringLiteral("idle")), std::nullopt);
        // An urgent joiner makes the transfer urgent; nobody is pre-empted.
        QVERIFY(!requested(ownershipOf(first)));
    }

    void otherQualityWaitsThenOwnsAndCollectsItsJoiners()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::explicitDownload));
        auto waitingA = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        auto waitingB = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        QVERIFY(!waitingA->isResolved());
        // The values are admission open, active transfers and waiting claims: one owner, and two
        // kHigh claims queued behind it.
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 1, 2}));
        owner->releaseCanceled();
        // A single release settles both waiters. The first to arrive becomes owner, and the
        // second, having the same spec, joins it at once instead of waiting for another turn.
        // Joiners are not counted in the snapshot, hence 1 and 0 below.
        QVERIFY(ownershipOf(waitingA));
        QVERIFY(joinOf(waitingB));
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 1, 0}));
    }

    void preemptionByPurpose()
    {
        // Owner prefetch, active playback at another quality waits and pre-empts.
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto urgent = coordinator->claim(kHigh, port, TransferPurpose::activePlayback);
        QVERIFY(!urgent->isResolved());
        // The purpose recorded in the cancellation is that of the claim which displaced the owner,
        // not the owner's own prefetch.
        QCOMPARE(requested(owner), (TransferCancellation{TransferCancelReason::supersededByHigherPriority,
                                                         TransferPurpose::activePlayback}));
        QCOMPARE(requested(owner)->toString(),
                 QStringLiteral("TransferCancellation(supersededByHigherPriority, by activePlayback)"));
        // Once the owner is being cancelled, even a compatible claim waits.
        auto late = coordinator->claim(kLow, port, TransferPurpose::prefetch);
        QVERIFY(!late->isResolved());
        // The release passes the track to the urgent kHigh claim. The late kLow claim does not
        // match that spec, so it goes on waiting.
        owner->releaseCanceled();
        QVERIFY(ownershipOf(urgent));
        QVERIFY(!late->isResolved());
    }

    void samePurposeOrderAndLessUrgentClaimsDoNotPreempt()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::explicitDownload));
        // Same quality: joins without pre-empting anything.
        QVERIFY(joinOf(coordinator->claim(kLow, port, TransferPurpose::standbyPreparation)));
        // The joiner is more urgent than the owner, but it shares the transfer, so there is no
        // conflict to settle.
        QVERIFY(!requested(owner));
        // Another quality, less urgent than the effective purpose (standby): waits, no pre-emption.
        coordinator->claim(kHigh, port, TransferPurpose::explicitDownload);
        QVERIFY(!requested(owner));
    }

    void fullPreemptionOrder()
    {
        // activePlayback before standbyPreparation before explicitDownload before prefetch.
        const TransferPurpose order[] = {TransferPurpose::activePlayback, TransferPurpose::standbyPreparation,
                                         TransferPurpose::explicitDownload, TransferPurpose::prefetch};
        // A lower index is more urgent, and the comparison is strict. For an explicitDownload
        // owner (index 2), claims 0 and 1 pre-empt while 2 and 3 wait; equal purposes never
        // displace each other. Over the 16 pairs, 6 pre-empt.
        for (int ownerIndex = 0; ownerIndex < 4; ++ownerIndex) {
            for (int claimIndex = 0; claimIndex < 4; ++claimIndex) {
                // Each pair gets its own coordinator, because the owner is not released and would
                // otherwise still hold t1 in the next round.
                auto fresh = TrackTransferCoordinator::create(time);
                auto owner = ownershipOf(fresh->claim(kLow, port, order[ownerIndex]));
                fresh->claim(kHigh, port, order[claimIndex]);
                const bool preempted = owner->cancellation().isDone();
                QCOMPARE(preempted, claimIndex < ownerIndex);
            }
        }
    }

    void joinerLeavingLetsWaitingClaimPreempt()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto join = joinOf(coordinator->claim(kLow, port, TransferPurpose::activePlayback));
        // The activePlayback joiner shields the prefetch owner from this standby claim. The
        // returned request is discarded, yet the claim stays queued and takes effect further down.
        coordinator->claim(kHigh, port, TransferPurpose::standbyPreparation);
        QVERIFY(!requested(owner));
        // Leaving drops the effective purpose from activePlayback back to the owner's prefetch,
        // and the queue is weighed again at once, so the waiting standby claim now wins. The
        // second call must change nothing.
        join->leave();
        join->leave();
        QCOMPARE(requested(owner), (TransferCancellation{TransferCancelReason::supersededByHigherPriority,
                                                         TransferPurpose::standbyPreparation}));
    }

    void waitingOrderIsByPurposeThenArrival()
    {
        // An activePlayback owner cannot be outranked, so the four claims below simply queue up
        // and the release decides their order.
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::activePlayback));
        auto a = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        auto b = coordinator->claim(kHigh, port, TransferPurpose::explicitDownload);
        auto c = coordinator->claim({QStringLiteral("t1"), AudioQuality::lossless}, port, TransferPurpose::prefetch);
        auto d = coordinator->claim({QStringLiteral("t1"), AudioQuality::lossless}, port,
                                    TransferPurpose::standbyPreparation);
        owner->releaseCanceled();
        // The standby claim d wins although it arrived last. Claim c is only a prefetch but has
        // the same lossless spec, so it joins ahead of the more urgent b.
        auto next = ownershipOf(d);
        QVERIFY(next);
        QVERIFY(joinOf(c)); // same spec as the new owner
        // Next comes b, as explicitDownload outranks prefetch. Claim a arrived earlier but joins
        // as a follower because it shares the kHigh spec.
        next->releaseCanceled();
        auto third = ownershipOf(b);
        QVERIFY(third);
        QVERIFY(joinOf(a));
    }

    void commitDefersCancellation()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto join = joinOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        // The gate keeps the commit unfinished, so the test can act in the middle of it.
        Promise<void> gate;
        auto commit = owner->commit([f = gate.future()]() -> Task<> { co_await f; });
        // The first commit counts as running from the call on, before anyone awaits it. A second
        // one meanwhile is refused through its task, which is why the StateError appears on await.
        auto again = owner->commit([]() -> Task<> { co_return; });
        QVERIFY_THROWS_EXCEPTION(StateError, await(std::move(again)));
        coordinator->claim(kHigh, port, TransferPurpose::activePlayback);
        QVERIFY(!owner->cancellation().isDone());
        // The urgent claim would normally cancel the prefetch owner at once. During a commit the
        // request is only noted, so the owner's cancellation future stays open.
        QVERIFY(owner->deferredCancel());
        gate.setValue();
        await(std::move(commit));
        // A successful commit wins over the deferred request: the joiner sees a committed
        // transfer, and the owner is not asked to cancel afterwards.
        QVERIFY(std::holds_alternative<TransferCommitted>(valueOf(join->outcome())));
        QVERIFY(!owner->cancellation().isDone());
    }

    void failedCommitAppliesDeferredCancellation()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto join = joinOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        Promise<void> gate;
        auto commit = owner->commit([f = gate.future()]() -> Task<> { co_await f; });
        coordinator->claim(kHigh, port, TransferPurpose::activePlayback);
        gate.setException(std::make_exception_ptr(std::runtime_error("disk")));
        // The error from the commit work reaches the caller unchanged. With the commit over, the
        // request held back during it is now delivered to the owner.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(std::move(commit)));
        QVERIFY(owner->cancellation().isDone());
        owner->releaseFailed(std::make_exception_ptr(std::runtime_error("disk")));
        // A release after a cancellation request always reports a cancellation.
        auto outcome = valueOf(join->outcome());
        QVERIFY(std::holds_alternative<TransferCanceled>(outcome));
        // Once cancellation has been requested, a new commit is refused, even though the work
        // passed in would succeed.
        QVERIFY_THROWS_EXCEPTION(TransferSupersededException,
                                 await(owner->commit([]() -> Task<> { co_return; })));
    }

    void supersededCommitText()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        coordinator->claim(kHigh, port, TransferPurpose::activePlayback);
        try {
            // The kHigh claim has already superseded this owner, so the commit must throw. The
            // expected text combines the owner's spec with the full cancellation, including the
            // purpose that displaced it.
            await(owner->commit([]() -> Task<> { co_return; }));
            QFAIL("commit went through");
        } catch (const TransferSupersededException &error) {
            QCOMPARE(error.text(), QStringLiteral("TransferSupersededException: TransferSpec(t1, mp3_128) "
                                                  "(TransferCancellation(supersededByHigherPriority, by "
                                                  "activePlayback))"));
        }
    }

    void handlesAreIdempotent()
    {
        auto request = coordinator->claim(kLow, port, TransferPurpose::prefetch);
        auto owner = ownershipOf(request);
        auto waiting = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        // Cancelling a waiting claim resolves it at once and takes it out of the queue. Repeating
        // the call has no further effect.
        waiting->cancel();
        waiting->cancel();
        QVERIFY(isCanceledClaim(waiting));
        QCOMPARE(coordinator->snapshot().waitingClaims, 0);
        // This request has already turned into ownership, so cancelling it asks the owner to stop,
        // with reason ownerAbandoned. The transfer itself lasts until the owner releases it.
        request->cancel();
        QCOMPARE(requested(owner)->reason, TransferCancelReason::ownerAbandoned);
        owner->releaseCanceled();
        // The first release settles the transfer, so this second one is ignored, even with an
        // empty exception pointer.
        owner->releaseFailed({});
        QVERIFY(!coordinator->isTransferActive(kLow.trackId));
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 0, 0}));
    }

    void activityIsCoalesced()
    {
        int calls = 0;
        auto remove = coordinator->addActivityListener([&calls] { ++calls; });
        // Ten different track ids give ten separate transfers, so activity changes ten times
        // before the clock runs.
        for (int i = 0; i < 10; ++i)
            coordinator->claim({QString::number(i), AudioQuality::mp3_128}, port, TransferPurpose::prefetch);
        QCOMPARE(calls, 0);
        // Notifications are queued on the manual clock rather than sent from claim(). That gives 0
        // calls before this line and one call for all ten changes after it.
        time.runDue();
        QCOMPARE(calls, 1);
        // The function returned on registration removes the listener, so the claim that follows
        // leaves the count at 1.
        remove();
        coordinator->claim(kLow, port, TransferPurpose::prefetch);
        time.runDue();
        QCOMPARE(calls, 1);
    }

    void claimRefusals()
    {
        auto stale = singleDeviceTransferParticipantPort();
        // An invalidated port makes claim() throw directly instead of returning a request that
        // resolves to a cancellation. A port that goes stale while its claim is waiting is handled
        // differently, at handover.
        stale->invalidate();
        try {
            coordinator->claim(kLow, stale, TransferPurpose::prefetch);
            QFAIL("claim went through");
        } catch (const TransferParticipantInactiveException &error) {
            QCOMPARE(error.text(), QStringLiteral("TransferParticipantInactiveException: TransferParticipant("
                                                  "legacy-singleton/legacy-singleton, runtime=1, authorization=1)"));
        }
        auto dispose = TrackTransferCoordinator::create(time);
        dispose->dispose();
        // The port is stale too, but the disposed error is the one reported, so that state is
        // checked before the participant.
        QVERIFY_THROWS_EXCEPTION(TransferCoordinatorDisposedException, dispose->claim(kLow, stale, TransferPurpose::prefetch));
        // Participants with the same two names still differ when the third value does, 1 against 2
        // here.
        QVERIFY(TransferParticipant(u"a"_qs, u"b"_qs, 1, 1) != TransferParticipant(u"a"_qs, u"b"_qs, 2, 1));
    }

    void staleWaitersAreSkipped()
    {
        auto other = std::make_shared<TransferParticipantPort>(TransferParticipant(u"h"_qs, u"d"_qs, 1, 1));
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto staleWaiter = coordinator->claim(kHigh, other, TransferPurpose::prefetch);
        auto liveWaiter = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        // The stale claim is ahead by arrival and equal in purpose, so it would own next. On
        // release it is resolved as cancelled and the turn passes to the live claim behind it.
        other->invalidate();
        owner->releaseCanceled();
        QVERIFY(isCanceledClaim(staleWaiter));
        QVERIFY(ownershipOf(liveWaiter));
    }

    void cancelParticipant()
    {
        auto other = std::make_shared<TransferParticipantPort>(TransferParticipant(u"h"_qs, u"d"_qs, 1, 1));
        // Cancelling a participant without claims is harmless and leaves admission open.
        coordinator->cancelParticipant(other->participant());
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 0, 0}));

        // One participant owns the transfer while another joins it, so the cancellation below has
        // to tell them apart within a single transfer.
        auto owner = ownershipOf(coordinator->claim(kLow, other, TransferPurpose::prefetch));
        auto mine = joinOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto waiting = coordinator->claim(kHigh, other, TransferPurpose::prefetch);
        Promise<void> gate;
        auto commit = owner->commit([f = gate.future()]() -> Task<> { co_await f; });
        // The effect depends on what the participant holds: its waiting claim is cancelled at
        // once, its ownership is only marked because a commit is running, and the joiner of the
        // other participant stays.
        coordinator->cancelParticipant(other->participant());
        QVERIFY(isCanceledClaim(waiting));
        QVERIFY(!owner->cancellation().isDone());
        QCOMPARE(owner->deferredCancel()->reason, TransferCancelReason::participantInvalidated);
        QVERIFY(!mine->hasLeft());
        gate.setValue();
        await(std::move(commit));
        QVERIFY(std::holds_alternative<TransferCommitted>(valueOf(mine->outcome())));
    }

    // An owner that is not committing is asked to cancel at once; when it gives up, the next
    // live waiter owns the transfer; a waiter whose port went stale behind it never joins and is
    // dropped when its turn comes.
    void cancelParticipantWithAnIdleOwnerAndAStaleWaiter()
    {
        auto other = std::make_shared<TransferParticipantPort>(TransferParticipant(u"h"_qs, u"other"_qs, 1, 1));
        auto stalePort = std::make_shared<TransferParticipantPort>(TransferParticipant(u"h"_qs, u"stale"_qs, 1, 1));
        auto owner = ownershipOf(coordinator->claim(kLow, other, TransferPurpose::prefetch));
        QVERIFY(owner);
        auto mine = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        auto stale = coordinator->claim(kHigh, stalePort, TransferPurpose::prefetch);
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 1, 2}));
        // Invalidating the port does not take its claim out of the queue. It is still counted as
        // waiting after the next handover, in the 1 and 1 below.
        stalePort->invalidate();

        coordinator->cancelParticipant(other->participant());
        QVERIFY(!owner->isCommitting());
        QCOMPARE(requested(owner)->reason, TransferCancelReason::participantInvalidated);
        QVERIFY(!owner->deferredCancel());
        QVERIFY(!mine->result().isDone());

        owner->releaseCanceled();
        auto newOwner = ownershipOf(mine);
        QVERIFY(newOwner);
        QCOMPARE(newOwner->participant(), port->participant());
        QVERIFY(!newOwner->cancellation().isDone());
        QVERIFY(!stale->result().isDone()); // same spec, but no join for a stale port
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 1, 1}));

        // Cancelling a participant that holds nothing leaves the new owner alone.
        coordinator->cancelParticipant(other->participant());
        QVERIFY(!newOwner->cancellation().isDone());
        // Now the stale claim is first in line. It is cancelled rather than given ownership, which
        // leaves neither a transfer nor a waiter.
        newOwner->releaseCanceled();
        QVERIFY(isCanceledClaim(stale));
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{true, 0, 0}));
    }

    void drainCancelsEverythingAndSharesOneRun()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto join = joinOf(coordinator->claim(kLow, port, TransferPurpose::explicitDownload));
        auto waiting = coordinator->claim(kHigh, port, TransferPurpose::prefetch);
        // Closing takes effect during the call, before the task is awaited: waiters are cancelled,
        // the owner is asked to stop and joiners are detached. The second call waits for the same
        // drain.
        auto drainA = coordinator->closeAdmissionAndDrain();
        auto drainB = coordinator->closeAdmissionAndDrain();
        QVERIFY(isCanceledClaim(waiting));
        QCOMPARE(requested(owner)->reason, TransferCancelReason::admissionClosed);
        QVERIFY(join->hasLeft());
        QVERIFY_THROWS_EXCEPTION(TransferCoordinatorAdmissionClosedException,
                                 coordinator->claim(kLow, port, TransferPurpose::activePlayback));
        // Admission cannot be reopened while a drain is running, since new claims could keep it
        // from finishing.
        QVERIFY_THROWS_EXCEPTION(StateError, coordinator->reopenAdmission());
        QVERIFY(!coordinator->snapshot().admissionOpen);
        // The drain was waiting for this release, and it completes both tasks. Admission stays
        // closed afterwards until it is reopened explicitly.
        owner->releaseCanceled();
        await(std::move(drainA));
        await(std::move(drainB));
        QCOMPARE(coordinator->snapshot(), (TransferCoordinatorSnapshot{false, 0, 0}));
        coordinator->reopenAdmission();
        QVERIFY(ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch)));
    }

    void abandonedDrainEndsItsWait_data()
    {
        // The two rows end the wait in different ways: by an explicit abandonDrain(), or by
        // dropping the last reference to the coordinator.
        QTest::addColumn<bool>("abandon");
        QTest::newRow("abandoned") << true;
        QTest::newRow("coordinator dropped while draining") << false;
    }
    void abandonedDrainEndsItsWait()
    {
        // An owner that never releases: the drain cannot end by itself.
        QFETCH(bool, abandon);
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::explicitDownload));
        TaskProbe<> drain(coordinator->closeAdmissionAndDrain());
        QVERIFY(!drain.done());
        if (abandon) {
            // Abandoning ends the drain with OperationCancelled and permits reopening, although
            // the owner still holds its transfer.
            coordinator->abandonDrain();
            QVERIFY(drain.failed());
            QVERIFY_THROWS_EXCEPTION(OperationCancelled, std::rethrow_exception(drain.error()));
            coordinator->reopenAdmission();
            QVERIFY(coordinator->isAdmissionOpen());
        }
        // Neither a running nor an abandoned drain keeps the coordinator alive.
        const std::weak_ptr<TrackTransferCoordinator> weak = coordinator;
        // The owner handle and the drain probe are both still alive here, so the expired weak
        // pointer shows that neither holds a strong reference. The owner must then cope with
        // releasing after its coordinator is gone.
        coordinator.reset();
        QVERIFY(weak.expired());
        owner->releaseCanceled();
        owner.reset();
        QVERIFY(drain.done());
    }

    void disposeTellsJoinersAtOnce()
    {
        auto owner = ownershipOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        auto join = joinOf(coordinator->claim(kLow, port, TransferPurpose::prefetch));
        coordinator->dispose();
        // The joiner's outcome is read before the owner releases, so disposal itself must have
        // resolved it.
        auto outcome = valueOf(join->outcome());
        QCOMPARE(std::get<TransferCanceled>(outcome).cancellation.reason, TransferCancelReason::coordinatorDisposed);
        QCOMPARE(requested(owner)->reason, TransferCancelReason::coordinatorDisposed);
        owner->releaseCanceled();
        QVERIFY(!coordinator->isTransferActive(kLow.trackId));
        // After disposal this call does not throw, but it has no effect either: admission stays
        // closed for good.
        coordinator->reopenAdmission();
        QVERIFY(!coordinator->snapshot().admissionOpen);
    }
};

// The Q_OBJECT class is defined in this source file, so the moc output has to be included here,
// after the class definition, for its meta-object code to compile.
QAVI_TEST_GUILESS_MAIN(TstTrackTransferCoordinator)
#include "tst_track_transfer_coordinator.moc"
