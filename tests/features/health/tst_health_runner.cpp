/*
 * Drives a health diagnostics run and a playback failure monitor on manual time, so deadlines and
 * counting windows are checked without real waiting. The run tests hand a list of scripted probes
 * to a runner, move the clock, and compare the resulting status and reason pairs in order.
 * Cancellation is tested first on the token alone, then on a whole run, because a run reports work
 * it did not do as skipped. The monitor test feeds outcomes and positions through broadcast
 * streams and reads back its counters. It is one long sequence in which each step starts from the
 * counts the previous one left.
 */
#include "features/health/health_fakes.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// Holds the clock and context one run needs. The context keeps the addresses of the clock and of
// the manual time, so a rig has to stay in place and outlive every run started from it.
struct RunnerRig {
    ManualTime time;
    ClockHealthClock clock{time};
    // Declared after time and clock because members are initialised in declaration order and this
    // lambda uses both.
    std::shared_ptr<HealthProbeContext> context = [this] {
        auto made = std::make_shared<HealthProbeContext>();
        made->clock = &clock;
        made->scheduler = &time;
        made->platform = QStringLiteral("Linux");
        return made;
    }();

    TaskProbe<HealthDiagnosticRun> run(HealthDiagnosticsRunner &runner, HealthCancellationToken token = {})
    {
        // Hands back a probe without waiting for the run, which lets a test move manual time and
        // check in between whether the run has ended.
        return TaskProbe<HealthDiagnosticRun>(runner.run(context, token, HealthConsentBasis::oneShotDiagnostics,
                                                         QStringLiteral("run-1"), HealthDiagnosticTrigger::userRequest));
    }
};

// Keeps only status and reason, in result order, so that an expected list can be compared in one
// step without timestamps or measurements.
QList<QPair<HealthProbeStatus, HealthReasonCode>> verdicts(const HealthDiagnosticRun &run)
{
    QList<QPair<HealthProbeStatus, HealthReasonCode>> out;
    for (const auto &result : run.probeResults)
        out.append({result.status, result.reason});
    return out;
}

} // namespace

class TestHealthRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tokenBasics()
    {
        // The counters use different step sizes, so the total tells which handler ran: 1 for the
        // kept one, 100 for the removed one, 10 for the late one.
        HealthCancellationToken token;
        int calls = 0;
        auto registration = token.registerCancellationHandler([&]() -> Task<> {
            ++calls;
            co_return;
        });
        auto removed = token.registerCancellationHandler([&]() -> Task<> {
            calls += 100;
            co_return;
        });
        // Disposing twice has to be harmless, and so does cancelling twice: calls ends at 1, where
        // a second run of the kept handler would give 2 and a surviving removed handler 101.
        removed.dispose();
        removed.dispose();
        token.cancel();
        token.cancel();
        QCOMPARE(calls, 1);
        QVERIFY(token.whenCancelled().isDone());
        // After cancellation a handler runs at once; disposing its registration does nothing.
        auto late = token.registerCancellationHandler([&]() -> Task<> {
            calls += 10;
            co_return;
        });
        // 1 from the first handler plus 10 from the late one, which ran during registration.
        QCOMPARE(calls, 11);
        late.dispose();

        // A tracked operation that fails does not fail the drain.
        HealthCancellationToken other;
        auto gate = std::make_shared<Promise<int>>();
        // The promise is passed as a parameter, not captured. Coroutine parameters are kept in the
        // coroutine frame, while captures live in the lambda object, which is gone at the end of
        // this statement, before the operation resumes.
        TaskProbe<int> tracked(other.track([](std::shared_ptr<Promise<int>> g) -> Task<int> { co_return co_await g->future(); }(gate)));
        TaskProbe<> drain(other.drain());
        QVERIFY(!drain.done());
        // One error settles both probes in different ways: the tracked task passes the failure on
        // to its caller, while the drain only waits for the operation to end and succeeds.
        gate->setError(std::runtime_error("broken"));
        QVERIFY(tracked.failed());
        QVERIFY(drain.succeeded());

        // The race ends on cancellation while the operation goes on.
        HealthCancellationToken racing;
        auto slow = std::make_shared<Promise<int>>();
        TaskProbe<int> raced(raceHealthCancellation(
            [](std::shared_ptr<Promise<int>> g) -> Task<int> { co_return co_await g->future(); }(slow), racing));
        racing.cancel();
        QVERIFY(raced.failed());
        // Rethrowing lets the helper match the error by its type. Any text other than the marker
        // passes, so the wording of the message is not fixed here.
        QVERIFY(failureText<HealthOperationCancelled>([&] { std::rethrow_exception(raced.error()); }) != QStringLiteral("<no failure>"));
        // Settles the operation the race left behind, so that its waiting coroutine can finish.
        slow->setValue(1);
    }

    void cancelledBeforeTheRun()
    {
        RunnerRig rig;
        auto probes = passingProbes();
        HealthDiagnosticsRunner runner(probes);
        HealthCancellationToken token;
        // Cancelled before the runner sees the token, so the run has to end at once, with no time
        // advanced.
        token.cancel();
        auto run = rig.run(runner, token);
        QVERIFY(run.done());
        for (const auto &verdict : verdicts(*run.value()))
            QCOMPARE(verdict, qMakePair(HealthProbeStatus::skipped, HealthReasonCode::cancelled));
        // The casts rely on passingProbes filling the list with ScriptedProbe objects. A count of
        // 0 shows that the probes were not even started, not merely that their results were
        // replaced.
        for (const auto &probe : probes)
            QCOMPARE(static_cast<ScriptedProbe &>(*probe).calls, 0);
        // The run still describes its environment when nothing was probed.
        QCOMPARE(run.value()->platform, QStringLiteral("Linux"));
        QCOMPARE(run.value()->appVersion, QStringLiteral(QAVI_APP_VERSION));
    }

    void hungProbeEndsAtTheDeadline()
    {
        RunnerRig rig;
        auto probes = passingProbes();
        auto never = std::make_shared<Promise<void>>();
        // Only the third probe hangs. The two before it finish normally, and the two after it
        // would pass if they were reached.
        probes[2] = std::make_shared<ScriptedProbe>(HealthProbeKind::signedAudioCdn, heldBody(never));
        HealthDiagnosticsRunner runner(probes);
        auto run = rig.run(runner);
        // Stops one millisecond short of the deadline to show that the run does not give up early.
        rig.time.advance(HealthDiagnosticsRunner::kDeadline - std::chrono::milliseconds(1));
        QVERIFY(!run.done());
        rig.time.advance(std::chrono::milliseconds(1));
        QVERIFY(!run.done()); // the drain of the abandoned probe, at most 250 ms
        // The held probe never reacts, so the drain uses its whole bound before the run can
        // complete.
        rig.time.advance(HealthDiagnosticsRunner::kDrainBound);
        QVERIFY(run.done());
        // Results from before the deadline are kept. The hung probe and the two behind it share
        // the reason timedOut, and their status is skipped, not fail.
        const auto expected = QList<QPair<HealthProbeStatus, HealthReasonCode>>{
            {HealthProbeStatus::pass, HealthReasonCode::ok},
            {HealthProbeStatus::pass, HealthReasonCode::ok},
            {HealthProbeStatus::skipped, HealthReasonCode::timedOut},
            {HealthProbeStatus::skipped, HealthReasonCode::timedOut},
            {HealthProbeStatus::skipped, HealthReasonCode::timedOut}};
        QCOMPARE(verdicts(*run.value()), expected);
        // The recorded duration includes the drain, not just the deadline.
        QCOMPARE(run.value()->completedAt - run.value()->startedAt,
                 HealthDiagnosticsRunner::kDeadline + HealthDiagnosticsRunner::kDrainBound);
        // Releases the held body only after the checks, since an earlier release would let the
        // probe finish by itself.
        never->setValue();
    }

    void probeFailures()
    {
        InstalledLogger installed;
        RunnerRig rig;
        auto probes = passingProbes();
        probes[0] = std::make_shared<ScriptedProbe>(HealthProbeKind::apiTls,
                                                    [](const HealthProbeContext &, HealthCancellationToken) -> Task<HealthProbeResult> {
                                                        throw std::runtime_error("boom at /home/venue/secret");
                                                        // Not reached, but it makes the lambda a coroutine,
                                                        // so the exception ends up in the task. Without a
                                                        // co_return this would be a plain function that
                                                        // throws at the call.
                                                        co_return HealthProbeResult{};
                                                    });
        probes[1] = std::make_shared<ScriptedProbe>(HealthProbeKind::gatewayStream,
                                                    [](const HealthProbeContext &, HealthCancellationToken) -> Task<HealthProbeResult> {
                                                        throw TimeoutError();
                                                        co_return HealthProbeResult{};
                                                    });
        probes.pop_back(); // no decoder probe
        HealthDiagnosticsRunner runner(probes, ScopedAppLogger(installed.logger, installed.logger.defaultProvenance()));
        auto run = rig.run(runner);
        QVERIFY(run.done());
        // An ordinary exception fails its own probe and the run goes on. A TimeoutError fails its
        // probe and also ends the run, so the rest are skipped as cancelled, including the decoder
        // that has no probe at all.
        const auto expected = QList<QPair<HealthProbeStatus, HealthReasonCode>>{
            {HealthProbeStatus::fail, HealthReasonCode::probeInternalError},
            {HealthProbeStatus::fail, HealthReasonCode::timedOut},
            {HealthProbeStatus::skipped, HealthReasonCode::cancelled},
            {HealthProbeStatus::skipped, HealthReasonCode::cancelled},
            {HealthProbeStatus::skipped, HealthReasonCode::cancelled}};
        QCOMPARE(verdicts(*run.value()), expected);
        QVERIFY(installed.sink.hasTag(QStringLiteral("reporting.health")));

        // Without cancellation, a missing probe is not applicable and a result of another kind is an error.
        auto second = passingProbes();
        second.pop_back();
        // Claims a pass for a kind other than its own. The runner must not file that result under
        // apiTls.
        second[0] = std::make_shared<ScriptedProbe>(HealthProbeKind::apiTls,
                                                    [](const HealthProbeContext &context, HealthCancellationToken) -> Task<HealthProbeResult> {
                                                        co_return probeResult(context, HealthProbeKind::cacheReadWrite,
                                                                              HealthReasonCode::ok, context.clock->now(),
                                                                              HealthProbeStatus::pass);
                                                    });
        HealthDiagnosticsRunner partial(second);
        auto partialRun = rig.run(partial);
        QCOMPARE(partialRun.value()->probeResults[0].reason, HealthReasonCode::probeInternalError);
        // The result list keeps a fixed place for each kind, so the absent decoder still appears
        // at index 4 under its own kind.
        QCOMPARE(partialRun.value()->probeResults[4].reason, HealthReasonCode::notApplicable);
        QCOMPARE(partialRun.value()->probeResults[4].kind, HealthProbeKind::localDecoder);
    }

    void monitor()
    {
        ManualTime time;
        int triggers = 0;
        Broadcast<PlaybackIncidentOutcome> outcomes;
        Broadcast<Duration> positions;
        PlaybackFailureHealthMonitor monitor([&] { ++triggers; }, outcomes.stream(), positions.stream(), time);
        monitor.start();
        // The calls below leave epoch and generation at 1, so the track alone tells one failure
        // from another.
        const auto exhausted = [&](const QString &track, qint64 epoch = 1, qint64 generation = 1) {
            PlaybackIncidentOutcome outcome;
            outcome.failure.trackId = track;
            outcome.failure.selectionEpoch = epoch;
            outcome.failure.sourceGeneration = generation;
            outcome.disposition = PlaybackIncidentDisposition::exhausted;
            outcomes.add(outcome);
        };
        // The same failure counts once.
        for (int i = 0; i < 3; ++i)
            exhausted(QStringLiteral("a"));
        QCOMPARE(triggers, 0);
        exhausted(QStringLiteral("b"));
        // Still inside the window: a and b at 0 s and c at 299 s make three distinct failures,
        // which fires the callback once.
        time.advance(std::chrono::seconds(299));
        exhausted(QStringLiteral("c"));
        QCOMPARE(triggers, 1);
        // The count starts again after a trigger, so d is the first of a new group, not a fourth
        // failure that fires at once.
        exhausted(QStringLiteral("d"));
        QCOMPARE(triggers, 1);
        // Outside the window the old ones no longer count.
        time.advance(std::chrono::seconds(301));
        // d is now 301 s old. If it still counted, d, e and f would make three and fire here;
        // instead g is needed.
        exhausted(QStringLiteral("e"));
        exhausted(QStringLiteral("f"));
        QCOMPARE(triggers, 1);
        exhausted(QStringLiteral("g"));
        QCOMPARE(triggers, 2);
        // Progress clears the count; a restart from zero is no progress.
        exhausted(QStringLiteral("h"));
        positions.add(std::chrono::seconds(10));
        QCOMPARE(monitor.countedFailures(), 0);
        exhausted(QStringLiteral("i"));
        // 10 s was already reached before, so dropping to 0 s and returning to 10 s leaves i
        // counted.
        positions.add(std::chrono::seconds(0));
        positions.add(std::chrono::seconds(10));
        QCOMPARE(monitor.countedFailures(), 1);
        PlaybackIncidentOutcome other;
        // A superseded outcome leaves the count as it is, whereas a recovered one clears both the
        // count and the remembered keys.
        other.disposition = PlaybackIncidentDisposition::superseded;
        outcomes.add(other);
        QCOMPARE(monitor.countedFailures(), 1);
        other.disposition = PlaybackIncidentDisposition::recovered;
        outcomes.add(other);
        QCOMPARE(monitor.countedFailures(), 0);
        QCOMPARE(monitor.keyCount(), 0);
        // At most 64 keys.
        for (int i = 0; i < 64; ++i) {
            exhausted(QStringLiteral("k%1").arg(i));
            // Gives each key its own age, so it is clear that k0 is the oldest. All 64 still fit
            // well within the window.
            time.advance(std::chrono::milliseconds(1));
        }
        QCOMPARE(monitor.keyCount(), 64);
        // The 65th evicts the oldest, which then counts as new again.
        exhausted(QStringLiteral("k64"));
        QCOMPARE(monitor.keyCount(), 64);
        // The count returns to 0 at every third new failure, so after 65 new keys it is 65 % 3 =
        // 2.
        const int before = monitor.countedFailures();
        exhausted(QStringLiteral("k1"));
        QCOMPARE(monitor.countedFailures(), before);
        // k0 was forgotten when k64 came in, so it counts again: (2 + 1) % 3 = 0. k1 was still
        // remembered and changed nothing.
        exhausted(QStringLiteral("k0"));
        QCOMPARE(monitor.countedFailures(), (before + 1) % 3);
        QCOMPARE(monitor.keyCount(), 64);
        monitor.dispose();
        exhausted(QStringLiteral("after"));
        QCOMPARE(monitor.keyCount(), 64);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthRunner)
#include "tst_health_runner.moc"
