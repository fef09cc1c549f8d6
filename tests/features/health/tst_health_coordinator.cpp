/*
 * Checks how the health coordinator admits a request, runs it or parks it in a single pending
 * slot, and hands the result to an upload or a diagnostics bundle. A request first yields an
 * admission status; the run itself is followed through the admission's completion, which may end
 * without a run. CoordinatorRig supplies fake counters, transport, correlation and a manual clock,
 * and an optional gate holds probes open so that tests can act in the middle of a run. Counters
 * are seeded before the first request, since that is when they are loaded.
 */
#include "features/health/health_fakes.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::test;
using Status = HealthRunAdmissionStatus;
using Trigger = HealthDiagnosticTrigger;

namespace {

// Waits for the admission but drops the completion, so an accepted run may still hold the running
// slot when this returns.
Status statusOf(HealthDiagnosticsCoordinator &coordinator, Trigger trigger)
{
    return await(coordinator.request(trigger)).status;
}

} // namespace

class TestHealthCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first three columns are the stored history, and an empty string leaves that field unset.
    // The last two are the verdict and the stored count afterwards, which rises only when the run
    // is accepted.
    void automaticLimits_data()
    {
        QTest::addColumn<QString>("lastAutomatic");
        QTest::addColumn<QString>("day");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("now");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("runsAfter");
        // 10:14:59 is 899 s after 10:00:00, one second short of the 15 minute cooldown, so the
        // count stays at 1. The next row is exactly 900 s and passes, which makes the limit
        // inclusive.
        QTest::newRow("899 s") << "2026-01-01T10:00:00Z" << "2026-01-01T00:00:00Z" << 1 << "2026-01-01T10:14:59Z"
                               << int(Status::cooldown) << 1;
        QTest::newRow("900 s") << "2026-01-01T10:00:00Z" << "2026-01-01T00:00:00Z" << 1 << "2026-01-01T10:15:00Z"
                               << int(Status::accepted) << 2;
        // A last run that lies ahead of the clock, as after the clock was set back, counts as
        // still cooling down and not as long past.
        QTest::newRow("future last") << "2026-01-02T10:00:00Z" << "2026-01-02T00:00:00Z" << 1 << "2026-01-01T10:15:00Z"
                                     << int(Status::cooldown) << 1;
        // Almost 14 hours have passed, so the cooldown is over and the three runs already counted
        // for the day decide.
        QTest::newRow("daily cap") << "2026-01-01T10:00:00Z" << "2026-01-01T00:00:00Z" << 3 << "2026-01-01T23:59:59Z"
                                   << int(Status::dailyCap) << 3;
        // 23:50 to 00:05 is exactly 15 minutes, and the new UTC day drops the old count of 3, so
        // this run makes it 1.
        QTest::newRow("after midnight") << "2026-01-01T23:50:00Z" << "2026-01-01T00:00:00Z" << 3
                                        << "2026-01-02T00:05:00Z" << int(Status::accepted) << 1;
        QTest::newRow("no history") << "" << "" << 0 << "2026-01-01T00:00:00Z" << int(Status::accepted) << 1;
    }
    void automaticLimits()
    {
        QFETCH(QString, lastAutomatic);
        QFETCH(QString, day);
        QFETCH(int, runs);
        QFETCH(QString, now);
        QFETCH(int, expected);
        QFETCH(int, runsAfter);
        CoordinatorRig rig;
        if (!lastAutomatic.isEmpty())
            rig.counters.counters.lastAutomaticAt = parseIsoInstant(lastAutomatic);
        if (!day.isEmpty())
            rig.counters.counters.automaticDay = parseIsoInstant(day);
        rig.counters.counters.automaticRuns = runs;
        // The rig's clock has to be set before the request, because both the cooldown and the day
        // are judged against it.
        rig.time.setUtcNow(*parseIsoInstant(now));
        QCOMPARE(int(statusOf(*rig.coordinator, Trigger::periodic)), expected);
        QCOMPARE(rig.counters.counters.automaticRuns, runsAfter);
        // Explicit requests are not limited.
        QVERIFY(statusOf(*rig.coordinator, Trigger::userRequest) != Status::cooldown);
    }

    // Admissions fall at 20:00, 20:15 and 20:30, so each just satisfies the cooldown and all
    // belong to one UTC day.
    void threeAutomaticRunsPerDay()
    {
        CoordinatorRig rig;
        rig.time.setUtcNow(at("2026-03-01T20:00:00Z"));
        for (int i = 0; i < 3; ++i) {
            const auto admission = await(rig.coordinator->request(Trigger::startup));
            QCOMPARE(admission.status, Status::accepted);
            QVERIFY(admission.runId.has_value());
            // The run must finish before the next request, which would otherwise be coalesced
            // instead of accepted.
            CompletionWatch watch(admission.completion);
            QTRY_VERIFY(watch.done());
            QCOMPARE(watch.state->value->delivery, HealthRunDelivery::delivered);
            QCOMPARE(watch.state->value->run.probeResults.size(), std::size_t(5));
            rig.time.setUtcNow(rig.time.utcNow() + std::chrono::minutes(15));
        }
        // It is now 20:45, again 15 minutes after the last run, so the cap refuses this and not
        // the cooldown. The request has a different trigger from the three before, which shows
        // that automatic triggers share one count.
        QCOMPARE(statusOf(*rig.coordinator, Trigger::playbackFailure), Status::dailyCap);
        // The first instant of the next UTC day is enough to start a new count.
        rig.time.setUtcNow(at("2026-03-02T00:00:00Z"));
        QCOMPARE(statusOf(*rig.coordinator, Trigger::periodic), Status::accepted);
        QCOMPARE(rig.counters.counters.automaticRuns, 1);
        // Three uploads from the first day and one from the run accepted after midnight; the
        // refused request sent nothing.
        QCOMPARE(rig.transport.uploads.size(), 4);
    }

    void consentAndPairing()
    {
        CoordinatorRig unpaired(HealthDiagnosticsCoordinator::kUnpaired);
        // Without a device, automatic, user and support requests are all denied alike.
        for (const auto trigger : {Trigger::startup, Trigger::userRequest, Trigger::temporarySupport})
            QCOMPARE(statusOf(*unpaired.coordinator, trigger), Status::denied);
        // Starting an unpaired coordinator must arm no timer, since any run it triggered would be
        // denied.
        unpaired.coordinator->start();
        QVERIFY(!unpaired.coordinator->hasStartupTimer());
        QCOMPARE(unpaired.time.pendingTimerCount(), 0);

        CoordinatorRig rig;
        rig.standing = false;
        QCOMPARE(statusOf(*rig.coordinator, Trigger::periodic), Status::denied);
        // The denial comes before anything is stored, so it uses up none of the day's runs.
        QCOMPARE(rig.counters.saves, 0);
        // Two denials: a missing session id with an hour left, then a session id whose expiry
        // equals the current time. An expiry has to lie in the future.
        QCOMPARE(await(rig.coordinator->requestTemporarySupport({}, rig.time.utcNow() + std::chrono::hours(1))).status,
                 Status::denied);
        QCOMPARE(await(rig.coordinator->requestTemporarySupport(QStringLiteral("s"), rig.time.utcNow())).status,
                 Status::denied);
        // None of the denied requests got as far as a bundle.
        QVERIFY(rig.correlation.submitted.empty());
    }

    // One run is active and at most one more waits. A newcomer takes the waiting slot only with
    // strictly higher priority; the loser's completion ends at once without a run, so no caller is
    // left hanging.
    void pendingSlotByPriority()
    {
        auto gate = std::make_shared<Promise<void>>();
        // The probes wait on the gate, which keeps the first run active until the test opens it.
        CoordinatorRig rig(QStringLiteral("device-1"), gate);
        const auto running = await(rig.coordinator->request(Trigger::remoteRequest));
        QCOMPARE(running.status, Status::accepted);
        CompletionWatch runningWatch(running.completion);

        const auto periodic = await(rig.coordinator->request(Trigger::periodic));
        QCOMPARE(periodic.status, Status::coalesced);
        // A coalesced request has no run id because no run exists for it yet, but its completion
        // is already valid and settles later.
        QVERIFY(!periodic.runId);
        CompletionWatch periodicWatch(periodic.completion);
        QVERIFY(!periodicWatch.done());
        // A user request replaces the periodic one, whose caller gets nothing.
        const auto user = await(rig.coordinator->request(Trigger::userRequest));
        QCOMPARE(user.status, Status::coalesced);
        CompletionWatch userWatch(user.completion);
        QVERIFY(periodicWatch.done() && !periodicWatch.hasRun());
        // Equal or lower priority keeps the earlier pending request.
        for (const auto trigger : {Trigger::userRequest, Trigger::remoteRequest}) {
            const auto later = await(rig.coordinator->request(trigger));
            QCOMPARE(later.status, Status::coalesced);
            CompletionWatch laterWatch(later.completion);
            QVERIFY(laterWatch.done() && !laterWatch.hasRun());
        }
        // A running run is never displaced; when it ends, the pending one starts by itself.
        gate->setValue();
        QTRY_VERIFY(runningWatch.hasRun());
        QTRY_VERIFY(userWatch.hasRun());
        QCOMPARE(userWatch.state->value->run.trigger, Trigger::userRequest);
        // Five requests led to two bundles: the displaced periodic request and the two late ones
        // left no trace.
        QCOMPARE(rig.correlation.submitted.size(), std::size_t(2));
        QCOMPARE(rig.correlation.submitted[0].trigger, DiagnosticsTrigger::remote);
        QCOMPARE(rig.correlation.submitted[1].trigger, DiagnosticsTrigger::user);
        QCOMPARE(rig.correlation.submitted[1].run.consentBasis, HealthConsentBasis::oneShotDiagnostics);
        // The manual clock has not moved since the submission, so the expiry can be compared
        // exactly. No expiry was given, hence the default.
        QCOMPARE(*rig.correlation.submitted[1].expiresAt, rig.time.utcNow() + HealthDiagnosticsCoordinator::kDefaultExpiry);
    }

    // A support request keeps its own consent basis on the run, while the bundle is labelled
    // remote and carries the caller's session id.
    void temporarySupportBundleGoesAsRemote()
    {
        CoordinatorRig rig;
        const auto expires = rig.time.utcNow() + std::chrono::hours(2);
        const auto admission = await(rig.coordinator->requestTemporarySupport(QStringLiteral("sess-1"), expires));
        QCOMPARE(admission.status, Status::accepted);
        CompletionWatch watch(admission.completion);
        QTRY_VERIFY(watch.hasRun());
        QCOMPARE(rig.correlation.submitted.size(), std::size_t(1));
        QCOMPARE(rig.correlation.submitted[0].trigger, DiagnosticsTrigger::remote);
        QCOMPARE(*rig.correlation.submitted[0].sessionId, QStringLiteral("sess-1"));
        // The caller's two hour expiry is passed on unchanged and not replaced by the default.
        QCOMPARE(*rig.correlation.submitted[0].expiresAt, expires);
        QCOMPARE(watch.state->value->run.consentBasis, HealthConsentBasis::temporarySupportSession);
    }

    // The flags say what became of the health part when the bundle was dropped. A delivery of -1
    // means the completion carries no run.
    void bundleDroppedForLocalReasonKeepsHealthDelivery_data()
    {
        QTest::addColumn<bool>("healthUploaded");
        QTest::addColumn<bool>("healthTerminal");
        QTest::addColumn<int>("delivery");
        QTest::newRow("health sent") << true << false << int(HealthRunDelivery::delivered);
        QTest::newRow("health queued") << false << false << int(HealthRunDelivery::queuedForRetry);
        QTest::newRow("health abandoned") << false << true << -1;
    }
    // A dropped bundle with a reason attached does not by itself lose the health run: the caller
    // still learns whether that part was sent or queued. Once the health part is terminal and was
    // not sent, there is nothing to report.
    void bundleDroppedForLocalReasonKeepsHealthDelivery()
    {
        QFETCH(bool, healthUploaded);
        QFETCH(bool, healthTerminal);
        QFETCH(int, delivery);
        InstalledLogger installed;
        CoordinatorRig rig;
        // The reason text is what sets this answer apart from the plain rejection further down,
        // which has the same dropped status.
        rig.correlation.answer = {HealthBundleCorrelationStatus::dropped, QStringLiteral("no local logs to send"),
                                  healthUploaded, healthTerminal};
        const auto admission = await(rig.coordinator->requestUser(QStringLiteral("music stopped")));
        CompletionWatch watch(admission.completion);
        QTRY_VERIFY(watch.done());
        if (delivery < 0) {
            QVERIFY(!watch.hasRun());
        } else {
            QVERIFY(watch.hasRun());
            QCOMPARE(int(watch.state->value->delivery), delivery);
        }
        // A plain rejection completes with nothing.
        rig.correlation.answer = {HealthBundleCorrelationStatus::dropped, std::nullopt};
        // The first run is complete, so the slot is free and the same rig can take this request
        // with the new answer.
        CompletionWatch rejected(await(rig.coordinator->requestUser(std::nullopt)).completion);
        QTRY_VERIFY(rejected.done());
        QVERIFY(!rejected.hasRun());
    }

    // An automatic run is counted in the store before it starts. If that save fails the run must
    // not go ahead, and the slot reserved for it has to be released.
    void unsavedAcceptanceGivesUpItsSlot()
    {
        CoordinatorRig rig;
        rig.counters.failSave = true;
        QCOMPARE(failureOf(rig.coordinator->request(Trigger::startup)), QStringLiteral("store unwritable"));
        // No probe context was built, so the failure came before the run began.
        QCOMPARE(rig.contexts, 0);
        // Nothing is wedged: an explicit request runs, and drains still finish.
        rig.counters.failSave = false;
        const auto admission = await(rig.coordinator->request(Trigger::userRequest));
        QCOMPARE(admission.status, Status::accepted);
        CompletionWatch watch(admission.completion);
        QTRY_VERIFY(watch.hasRun());
        // A slot still held by the failed request would keep the drain waiting.
        QCOMPARE(await(rig.coordinator->suspendAndDrain()), HealthSuspensionResult::drained);

        // At promotion: the pending automatic run ends with nothing and the next one is not stuck.
        auto gate = std::make_shared<Promise<void>>();
        CoordinatorRig held(QStringLiteral("device-1"), gate);
        const auto running = await(held.coordinator->request(Trigger::userRequest));
        // A pending automatic request saves its counters only when it is promoted, so the store
        // may still work at this point.
        const auto pending = await(held.coordinator->request(Trigger::periodic));
        QCOMPARE(pending.status, Status::coalesced);
        CompletionWatch pendingWatch(pending.completion);
        // Has to be set before the gate opens, because the end of the first run triggers the
        // promotion and its save.
        held.counters.failSave = true;
        gate->setValue();
        QTRY_VERIFY(pendingWatch.done());
        QVERIFY(!pendingWatch.hasRun());
        held.counters.failSave = false;
        // Accepted and not coalesced: neither the finished run nor the failed promotion still
        // holds the slot.
        QCOMPARE(statusOf(*held.coordinator, Trigger::userRequest), Status::accepted);
    }

    // The counters are loaded once and the outcome is kept, failure included. The second request
    // therefore fails with the same error although the store could be read by then.
    void failedCounterLoadIsShared()
    {
        CoordinatorRig rig;
        rig.counters.failLoad = true;
        QCOMPARE(failureOf(rig.coordinator->request(Trigger::periodic)), QStringLiteral("store unreadable"));
        rig.counters.failLoad = false;
        QCOMPARE(failureOf(rig.coordinator->request(Trigger::startup)), QStringLiteral("store unreadable"));
    }

    // Covers four ways to stop work: suspending, closing the fence, clearing the pairing and
    // disposing. A suspension can be undone with reopenAdmission(), but not after a dispose.
    void suspensionAndRelease()
    {
        auto gate = std::make_shared<Promise<void>>();
        CoordinatorRig rig(QStringLiteral("device-1"), gate);
        const auto running = await(rig.coordinator->request(Trigger::userRequest));
        CompletionWatch runningWatch(running.completion);
        const auto pending = await(rig.coordinator->request(Trigger::remoteRequest));
        CompletionWatch pendingWatch(pending.completion);
        // Held in a probe and not awaited, because it cannot finish until the gate opens further
        // down.
        TaskProbe<HealthSuspensionResult> suspension(rig.coordinator->suspendAndDrain());
        // The waiting request is dropped as soon as the suspension starts, without waiting for the
        // active run.
        QVERIFY(pendingWatch.done() && !pendingWatch.hasRun());
        // Requests get busy while the drain is under way and superseded once it has finished.
        QCOMPARE(statusOf(*rig.coordinator, Trigger::userRequest), Status::busy);
        // The cancelled run ends within the drain bound and hands nothing off; the suspension also
        // waits for the abandoned probe to wind down.
        rig.time.advance(HealthDiagnosticsRunner::kDrainBound);
        QTRY_VERIFY(runningWatch.done());
        // The caller's completion is already settled here, but the suspension still waits for the
        // probe held by the gate.
        QVERIFY(!suspension.done());
        gate->setValue();
        QTRY_VERIFY(suspension.done());
        QCOMPARE(*suspension.value(), HealthSuspensionResult::drained);
        QVERIFY(runningWatch.done() && !runningWatch.hasRun());
        QVERIFY(rig.correlation.submitted.empty());
        QCOMPARE(statusOf(*rig.coordinator, Trigger::userRequest), Status::superseded);
        // A repeated suspension returns at once and leaves admission closed.
        QCOMPARE(await(rig.coordinator->suspendAndDrain()), HealthSuspensionResult::alreadySuspended);
        rig.coordinator->reopenAdmission();
        QCOMPARE(statusOf(*rig.coordinator, Trigger::userRequest), Status::accepted);

        // With the fence closed, a finished automatic run is not handed off.
        CoordinatorRig fenced;
        // The request is still accepted and runs to its end; the closed fence stops the result
        // from being uploaded or queued.
        fenced.uploader.fence()->close();
        CompletionWatch fencedWatch(await(fenced.coordinator->request(Trigger::periodic)).completion);
        QTRY_VERIFY(fencedWatch.done());
        QVERIFY(!fencedWatch.hasRun());
        QVERIFY(fenced.queue.entries().empty());

        // Releasing purges the runs this coordinator handed off and every queued run.
        CoordinatorRig released;
        // A timeout counts as a failure worth retrying, so the run lands in the queue and gives
        // the purge below something to remove.
        released.transport.failure = std::make_exception_ptr(TimeoutError());
        CompletionWatch queuedWatch(await(released.coordinator->request(Trigger::periodic)).completion);
        QTRY_VERIFY(queuedWatch.hasRun());
        QCOMPARE(queuedWatch.state->value->delivery, HealthRunDelivery::queuedForRetry);
        QCOMPARE(released.queue.entries().size(), std::size_t(1));
        // Clearing empties the queue, closes the fence against late uploads, clears the counters
        // and refuses new requests, so nothing from the old pairing can still go out.
        await(released.coordinator->clearPairing());
        QVERIFY(released.queue.entries().empty());
        QVERIFY(released.uploader.fence()->isClosed());
        QCOMPARE(released.counters.clears, 1);
        QCOMPARE(statusOf(*released.coordinator, Trigger::userRequest), Status::superseded);
        await(released.coordinator->dispose());
        released.coordinator->reopenAdmission();
        QVERIFY(!released.coordinator->isAdmissionOpen());
    }

    // The periodic timer follows a flag in the gateway snapshot, while the start-up timer comes
    // from start(). The two are armed separately.
    void timersAndGateway()
    {
        CoordinatorRig rig;
        ManualGatewayFeed feed;
        rig.coordinator->bindGateway(&feed);
        // Binding alone arms nothing; the feed's first snapshot does not have periodic runs
        // enabled.
        QVERIFY(!rig.coordinator->hasPeriodicTimer());
        feed.publish(feed.snapshot.copyWith({.periodicHealthEnabled = true}));
        QVERIFY(rig.coordinator->hasPeriodicTimer());
        rig.coordinator->start();
        QVERIFY(rig.coordinator->hasStartupTimer());
        // The start-up run waits for the gateway (at most 15 s) before it runs.
        rig.time.advance(std::chrono::seconds(15));
        QCOMPARE(rig.contexts, 0);
        // A connected state with a fresh frame is what releases the waiting start-up run.
        feed.publish(feed.snapshot.copyWith({.state = GatewayConnectionState::connected, .lastFrameAt = rig.time.utcNow()}));
        QTRY_COMPARE(rig.contexts, 1);
        // The periodic run: 6 h ± 15 %.
        rig.time.advance(std::chrono::hours(6) - std::chrono::seconds(15));
        QTRY_COMPARE(rig.contexts, 2);
        // The timer arms itself again after a run, until the flag is turned off.
        QVERIFY(rig.coordinator->hasPeriodicTimer());
        feed.publish(feed.snapshot.copyWith({.periodicHealthEnabled = false}));
        QVERIFY(!rig.coordinator->hasPeriodicTimer());
        QVERIFY(rig.correlation.bundleFlushes >= 1);
    }

    // Three exhausted failures on different tracks, trk-0 to trk-2, lead to one automatic run and
    // one upload, not one for each failure.
    void playbackFailuresTriggerARun()
    {
        CoordinatorRig rig;
        Broadcast<PlaybackIncidentOutcome> outcomes;
        Broadcast<Duration> positions;
        rig.coordinator->bindPlayback(outcomes.stream(), positions.stream());
        for (int i = 0; i < 3; ++i) {
            PlaybackIncidentOutcome outcome;
            outcome.failure.trackId = QStringLiteral("trk-%1").arg(i);
            // Marks the incident as exhausted, the outcome this test feeds in three times in a row
            // without moving the clock.
            outcome.disposition = PlaybackIncidentDisposition::exhausted;
            outcomes.add(outcome);
        }
        QTRY_COMPARE(rig.contexts, 1);
        QCOMPARE(rig.transport.uploads.size(), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthCoordinator)
#include "tst_health_coordinator.moc"
