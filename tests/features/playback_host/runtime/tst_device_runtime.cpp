/*
 * Drives a DeviceRuntime through start, failure, shutdown, abandonment and revocation, and checks
 * what it did against the journal of its scripted handles. A typical case builds a runtime over a
 * RuntimeScript, scripts gates or failures by operation name, wraps the start or shutdown in a
 * probe, and then compares journal, state and error text. Time comes from a ManualTime that the
 * case advances itself, so a timeout takes no real waiting. Gates and failures have to be in the
 * script before the runtime reaches the operation, because a step looks them up as it runs. The
 * small helpers at the top turn states and exceptions into strings that QCOMPARE can print.
 */
#include "features/playback_host/runtime/scripted_device_runtime.h"

#include "core/utils/argument_error.h"
#include "core/network/device_runtime_transport.h"
#include "features/playback_host/runtime/device_runtime_ports.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Turns a SharedTask, which several callers may await, into the plain Task that a TaskProbe
// watches.
TaskProbe<> probe(SharedTask<> task)
{
    // The shared task is passed as a parameter and not captured: a coroutine frame keeps its
    // parameters, while captures would die with the temporary lambda before the coroutine resumes.
    return TaskProbe<>([](SharedTask<> shared) -> Task<> { co_await shared; }(std::move(task)));
}

// Names the state by its index in the variant, so a mismatch prints a word and not a number.
QString stateName(const DeviceRuntimeState &state)
{
    // One name for each alternative, in the variant's order; index 2 gives "ready". A change to
    // the order or number of the alternatives must be made here too.
    static const char *names[] = {"idle", "starting", "ready", "failed", "stopping", "stopped"};
    return QString::fromLatin1(names[state.index()]);
}

// Gives an empty text for a state other than failed, so comparing with a non-empty message checks
// the state and its error at once.
QString failedText(const DeviceRuntimeState &state)
{
    const auto *failed = std::get_if<DeviceRuntimeFailed>(&state);
    return failed ? describeException(failed->error) : QString();
}

// Keeps the order of the failures, so a comparison also checks the order in which the shutdown
// reports them.
QStringList labelsOf(const std::vector<DeviceRuntimeOperationFailure> &failures)
{
    QStringList labels;
    for (const auto &failure : failures)
        labels.push_back(failure.label);
    return labels;
}

// The failures of a shutdown that failed with a DeviceRuntimeShutdownException.
std::vector<DeviceRuntimeOperationFailure> failuresOf(const TaskProbe<> &shutdown)
{
    // A shutdown that succeeded or is still running yields an empty list, which then fails the
    // label comparison of the caller.
    if (!shutdown.failed())
        return {};
    // An exception_ptr can be examined only by throwing it again; the nested failures are copied
    // out before the exception goes.
    try {
        std::rethrow_exception(shutdown.error());
    } catch (const DeviceRuntimeShutdownException &error) {
        return error.failures();
    } catch (...) {
        // A different exception type gives an empty list as well, so the test fails on its labels
        // and not on an escaping exception.
        return {};
    }
}

// What a start leaves in the journal: the eager provider is subscribed before the eager service
// starts. Tests that look at the shutdown alone clear these two entries first.
QStringList started()
{
    return {QStringLiteral("eagerProvider"), QStringLiteral("eagerStart")};
}

} // namespace

// Each test slot builds its own runtime, script and clock, so no case depends on another. A slot
// with a "_data" partner runs once per row of that table.
class TestDeviceRuntime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The boundary lies between 0 and 1: zero and negative generations are refused, and 1 is the
    // smallest that passes.
    void fenceRefusesGenerations_data()
    {
        QTest::addColumn<qint64>("generation");
        QTest::addColumn<QString>("failure");
        QTest::newRow("zero") << qint64(0) << "Invalid argument (runtimeGeneration): Must be positive";
        QTest::newRow("negative") << qint64(-3) << "Invalid argument (runtimeGeneration): Must be positive";
        QTest::newRow("one") << qint64(1) << "<no failure>";
    }
    void fenceRefusesGenerations()
    {
        QFETCH(qint64, generation);
        QFETCH(QString, failure);
        // The fence is constructed inside the lambda because the constructor itself is what
        // throws; "<no failure>" is the text expected when it does not.
        QCOMPARE(failureText<ArgumentError>([&] { RuntimeGenerationFence fence(generation); }), failure);
    }

    // Invalidating is one-way and may be repeated: the second call neither fails nor opens the
    // fence again.
    void fenceClosesForGood()
    {
        RuntimeGenerationFence fence(4);
        QVERIFY(fence.isOpen());
        QCOMPARE(fence.runtimeGeneration(), qint64(4));
        fence.invalidate();
        fence.invalidate();
        QVERIFY(!fence.isOpen());
    }

    // Two callers arrive while the start is held and a third after it has ended; all three
    // succeed, yet the journal holds a single provider and a single service start.
    void startRunsOnceForEveryCaller()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        // Without this gate the scripted start would end inside the first call, and the second
        // caller would have no running start to join.
        built.script->gate(QStringLiteral("eagerStart"));
        QSignalSpy changes(&built.runtime->state(), &ValueNotifierBase::changed);

        auto first = probe(built.runtime->start());
        auto second = probe(built.runtime->start());
        QCOMPARE(stateName(built.runtime->currentState()), u"starting"_qs);
        QVERIFY(!first.done() && !second.done());
        // The container stays hidden while starting, although it has existed since the runtime was
        // built.
        QVERIFY(!built.runtime->containerIfReady());

        built.script->open(QStringLiteral("eagerStart"));
        QVERIFY(first.succeeded());
        QVERIFY(second.succeeded());
        auto third = probe(built.runtime->start());
        QVERIFY(third.succeeded());
        QCOMPARE(built.script->journal, started());
        QCOMPARE(stateName(built.runtime->currentState()), u"ready"_qs);
        // One change to starting and one to ready; the joined calls and the late third call add
        // none.
        QCOMPARE(changes.count(), 2);
    }

    // Listeners are told of a change while the start or shutdown that made it is still running;
    // calling back in joins that run.
    void listenersCallingBackJoinTheRunningStartAndShutdown()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        auto *runtime = built.runtime.get();
        // Collects the probes of the calls made from inside the notification, to be checked once
        // both runs are over.
        std::vector<TaskProbe<>> joined;
        // The runtime must have its running task in place before it announces the state. Otherwise
        // the call from the listener would begin a second run, which would show as doubled journal
        // entries.
        QObject::connect(&runtime->state(), &ValueNotifierBase::changed, [&] {
            if (std::holds_alternative<DeviceRuntimeStarting>(runtime->currentState()))
                joined.push_back(probe(runtime->start()));
            if (std::holds_alternative<DeviceRuntimeStopping>(runtime->currentState()))
                joined.push_back(probe(runtime->shutdown()));
        });
        QVERIFY(probe(runtime->start()).succeeded());
        QVERIFY(probe(runtime->shutdown()).succeeded());
        // One call made while starting and one while stopping; ready and stopped match neither
        // branch.
        QCOMPARE(joined.size(), size_t(2));
        QVERIFY(joined[0].succeeded() && joined[1].succeeded());
        QCOMPARE(built.script->journal, started() + fullShutdownJournal());
    }

    // The callback gets the container only between a finished start and the shutdown; before and
    // after, the result is nullopt and the callback's value is not produced.
    void readIfReadyOnlyWhileReady()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        const auto nameOf = [](ScriptedContainer &container) { return container.name; };
        QCOMPARE(built.runtime->readIfReady<ScriptedContainer>(nameOf), std::nullopt);
        // The probe can be dropped at once: with no gate scripted, the start has ended by the time
        // this statement does.
        probe(built.runtime->start());
        QCOMPARE(built.runtime->readIfReady<ScriptedContainer>(nameOf), std::optional<QString>(u"device services"_qs));
        probe(built.runtime->shutdown());
        QCOMPARE(built.runtime->readIfReady<ScriptedContainer>(nameOf), std::nullopt);
    }

    // A failing eager service does not make start() itself fail: the caller's task succeeds, and
    // the error goes to the failed state and, once, to the failure log.
    void startFailureShowsInStateOnly()
    {
        ManualTime time;
        auto script = std::make_shared<RuntimeScript>();
        script->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("station did not load"));
        auto built = scriptedRuntime(time, script);

        auto start = probe(built.runtime->start());
        QVERIFY(start.succeeded());
        QCOMPARE(failedText(built.runtime->currentState()), u"station did not load"_qs);
        QCOMPARE(built.handles->loggedErrors.size(), size_t(1));
        QCOMPARE(describeException(built.handles->loggedErrors.front()), u"station did not load"_qs);
        QVERIFY(!built.runtime->containerIfReady());
    }

    // Here the log fails too. The state then holds a startup logging exception carrying both
    // errors, so the original cause is not lost behind the logging failure.
    void failedLoggingOfAFailedStart()
    {
        ManualTime time;
        auto script = std::make_shared<RuntimeScript>();
        script->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("station did not load"));
        // The scripted log records the error and then throws this one, in the same call.
        script->failures.insert(QStringLiteral("runtimeFailed"), QStringLiteral("log sink gone"));
        auto built = scriptedRuntime(time, script);

        QVERIFY(probe(built.runtime->start()).succeeded());
        const auto *failed = std::get_if<DeviceRuntimeFailed>(&built.runtime->currentState());
        QVERIFY(failed);
        try {
            std::rethrow_exception(failed->error);
        } catch (const DeviceRuntimeStartupLoggingException &error) {
            QCOMPARE(describeException(error.startError()), u"station did not load"_qs);
            QCOMPARE(describeException(error.loggingError()), u"log sink gone"_qs);
        } catch (...) {
            // Reached when the state kept the plain start error, or any other type, in place of
            // the combined one.
            QFAIL("the start error should have been replaced");
        }
    }

    // The counterpart for shutdown: callers during and after the run share its result, and each
    // step is journaled once.
    void shutdownRunsOnceForEveryCaller()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        probe(built.runtime->start());
        // Drops the two start entries so that the journal can be compared with the shutdown list
        // alone.
        built.script->journal.clear();
        // Holds the run in the middle, so the second caller meets a shutdown in progress.
        built.script->gate(QStringLiteral("releaseSlots"));

        auto first = probe(built.runtime->shutdown());
        auto second = probe(built.runtime->shutdown());
        QCOMPARE(stateName(built.runtime->currentState()), u"stopping"_qs);
        QVERIFY(!first.done() && !second.done());
        built.script->open(QStringLiteral("releaseSlots"));
        QVERIFY(first.succeeded());
        QVERIFY(second.succeeded());
        QVERIFY(probe(built.runtime->shutdown()).succeeded());
        QCOMPARE(built.script->journal, fullShutdownJournal());
        QCOMPARE(stateName(built.runtime->currentState()), u"stopped"_qs);
        QVERIFY(built.script->containerDisposed);
    }

    // Each stage waits for all of its steps; the next stage begins only then.
    void stagesRunInOrderAndStepsOfAStageTogether()
    {
        // Steps are journaled before they wait at their gate, so the journal shows which steps
        // have begun, not which have ended. Three gates in different stages stop the run three
        // times.
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        probe(built.runtime->start());
        built.script->journal.clear();
        built.script->gate(QStringLiteral("persistRetryIntent"));
        built.script->gate(QStringLiteral("releaseSlots"));
        built.script->gate(QStringLiteral("releaseAll"));

        auto shutdown = probe(built.runtime->shutdown());
        // The first three entries end with persistRetryIntent, which has begun but is held;
        // neither the drain nor the slots may start yet.
        QCOMPARE(built.script->journal, fullShutdownJournal().mid(0, 3));
        built.script->open(QStringLiteral("persistRetryIntent"));
        // Stage 4: both steps began; the drain ended, the slots not yet.
        QCOMPARE(built.script->journal, fullShutdownJournal().mid(0, 5));
        built.script->open(QStringLiteral("releaseSlots"));
        // Ten entries reach from closeAdmissions to gatewayClose: releaseAll is waiting, but the
        // stream closes did not wait for it. The eager services and the container come after and
        // must not have begun.
        QCOMPARE(built.script->journal, fullShutdownJournal().mid(0, 10));
        QVERIFY(!built.script->containerDisposed);
        QCOMPARE(stateName(built.runtime->currentState()), u"stopping"_qs);
        built.script->open(QStringLiteral("releaseAll"));
        QVERIFY(shutdown.succeeded());
        QCOMPARE(built.script->journal, fullShutdownJournal());
    }

    // The rows differ in what the drain does once its token is cancelled: keep hanging, or end
    // with a cancellation error. The shutdown has to succeed in both.
    void hangingReportingDrainIsAbandonedAfterThreeSeconds_data()
    {
        QTest::addColumn<bool>("endsWhenAbandoned");
        QTest::newRow("drain goes on") << false;
        QTest::newRow("drain ends cancelled") << true;
    }
    void hangingReportingDrainIsAbandonedAfterThreeSeconds()
    {
        QFETCH(bool, endsWhenAbandoned);
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        // Makes the handle react to the token by scripting a cancellation failure and opening its
        // own gate. That late error must not count as a shutdown failure, unlike a drain that
        // fails within its time.
        built.handles->endDrainWhenAbandoned = endsWhenAbandoned;
        probe(built.runtime->start());
        built.script->journal.clear();
        built.script->gate(QStringLiteral("drain"));

        auto shutdown = probe(built.runtime->shutdown());
        // Checks both sides of the limit: at 2999 ms the shutdown still waits and the token is
        // untouched, and 1 ms later, at 3000 ms, it moves on.
        time.advance(2999ms);
        QVERIFY(!built.script->journal.contains(u"drainSources"_qs));
        QVERIFY(!built.script->drainAbandoned.isCancelled());
        time.advance(1ms);
        QVERIFY(shutdown.succeeded());
        QCOMPARE(built.script->journal, fullShutdownJournal());
        QCOMPARE(stateName(built.runtime->currentState()), u"stopped"_qs);
        QVERIFY(built.script->drainAbandoned.isCancelled());

        // The abandoned drain ends after the runtime is gone: it holds what it uses.
        auto script = built.script;
        // Drops the handles and the runtime while, in the first row, the drain is still suspended.
        // The script lives on through the local pointer and the copy in the coroutine.
        built = {};
        // Resumes the suspended drain in the first row; in the second the gate was already taken,
        // so this does nothing.
        script->open(QStringLiteral("drain"));
        // The drain's time limit must leave no timer behind after the runtime is gone.
        QCOMPARE(time.pendingTimerCount(), 0);
    }

    // The columns are the journal names that fail, the labels the shutdown reports for them, the
    // labels nested inside the first failure, and the text. Labels can differ from journal names:
    // "drain" is reported as "drainReporting" and "releaseAll" as "releaseProtection".
    void shutdownFailures_data()
    {
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("closeStreamsLabels");
        QTest::addColumn<QString>("text");
        QTest::newRow("stage 1 (unbound handles)")
            << QStringList{"closeAdmissions"} << QStringList{"closeAdmissions"} << QStringList{}
            << "DeviceRuntimeShutdownException(1 failures)";
        QTest::newRow("gateway transport close")
            << QStringList{"gatewayClose"} << QStringList{"closeStreams"} << QStringList{"closeGatewayTransport"}
            << "DeviceRuntimeShutdownException(1 failures)";
        // The three closes are gathered into one "closeStreams" failure, so the text counts 1 and
        // the three labels sit one level deeper.
        QTest::newRow("every stream close")
            << QStringList{"closeDeviceStreams", "rpcClose", "gatewayClose"} << QStringList{"closeStreams"}
            << QStringList{"closeDeviceStreams", "closeRpcTransport", "closeGatewayTransport"}
            << "DeviceRuntimeShutdownException(1 failures)";
        // The failures come from separate stages, so each counts by itself, and an early one does
        // not keep the later stages from running.
        QTest::newRow("three stages")
            << QStringList{"persistRetryIntent", "drainSources", "disposeContainer"}
            << QStringList{"persistReportRetryIntent", "drainSources", "disposeContainer"} << QStringList{}
            << "DeviceRuntimeShutdownException(3 failures)";
        QTest::newRow("drain failing within its time")
            << QStringList{"drain"} << QStringList{"drainReporting"} << QStringList{}
            << "DeviceRuntimeShutdownException(1 failures)";
        QTest::newRow("stop, slots, protection, eager service")
            << QStringList{"requestStopAndMute", "releaseSlots", "releaseAll", "eagerClose"}
            << QStringList{"requestStopAndMute", "releaseSlots", "releaseProtection", "closeEagerService"}
            << QStringList{} << "DeviceRuntimeShutdownException(4 failures)";
    }
    void shutdownFailures()
    {
        QFETCH(QStringList, failing);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, closeStreamsLabels);
        QFETCH(QString, text);
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        probe(built.runtime->start());
        built.script->journal.clear();
        // Scripted after the start, so the failures can hit only the shutdown.
        for (const auto &operation : failing)
            built.script->failures.insert(operation, operation + u" failed");

        auto shutdown = probe(built.runtime->shutdown());
        QVERIFY(shutdown.failed());
        QCOMPARE(shutdown.errorText(), text);
        const auto failures = failuresOf(shutdown);
        QCOMPARE(labelsOf(failures), labels);
        // These rows expect "closeStreams" as their single failure, so the first entry is the one
        // whose error holds the nested list.
        if (!closeStreamsLabels.isEmpty()) {
            try {
                std::rethrow_exception(failures.front().error);
            } catch (const DeviceRuntimeShutdownException &inner) {
                QCOMPARE(labelsOf(inner.failures()), closeStreamsLabels);
            }
        }
        // Every step ran, the container went and the runtime stopped.
        QCOMPARE(built.script->journal, fullShutdownJournal());
        // Failures change what the shutdown reports but not where it ends: the state is stopped,
        // not failed.
        QVERIFY(built.script->containerDisposed);
        QCOMPARE(stateName(built.runtime->currentState()), u"stopped"_qs);
    }

    // The shutdown comes first here, on a runtime that was not started. A later start must be
    // refused whether that shutdown has ended or is still held at a gate.
    void startAfterShutdownIsRefused_data()
    {
        QTest::addColumn<bool>("shutdownEnded");
        QTest::addColumn<QString>("state");
        QTest::newRow("shutdown ended") << true << "stopped";
        QTest::newRow("shutdown running") << false << "stopping";
    }
    void startAfterShutdownIsRefused()
    {
        QFETCH(bool, shutdownEnded);
        QFETCH(QString, state);
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>(), QStringLiteral("bar-1"));
        if (!shutdownEnded)
            built.script->gate(QStringLiteral("releaseSlots"));
        auto shutdown = probe(built.runtime->shutdown());
        QCOMPARE(shutdown.done(), shutdownEnded);
        // Created after the shutdown began, so it counts just the changes the refused start would
        // cause.
        QSignalSpy changes(&built.runtime->state(), &ValueNotifierBase::changed);

        auto start = probe(built.runtime->start());
        // Unlike a failure during startup, the refusal does fail the caller's task, and it leaves
        // the state alone.
        QVERIFY(start.failed());
        QCOMPARE(start.errorText(), u"Device runtime bar-1 cannot start after shutdown"_qs);
        QCOMPARE(stateName(built.runtime->currentState()), state);
        QCOMPARE(changes.count(), 0);
        QVERIFY(!built.script->journal.contains(u"eagerStart"_qs));
        // Lets the held shutdown end; in the row without a gate this finds nothing to open.
        built.script->open(QStringLiteral("releaseSlots"));
    }

    // The shutdown overtakes a start that is waiting. When the start resumes it does not become
    // ready: it ends as failed, with a logged error, and the shutdown then carries on to stopped.
    void shutdownDuringStartEndsTheStartFailed()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>(), QStringLiteral("bar-1"));
        built.script->gate(QStringLiteral("eagerStart"));
        // Keeps the shutdown from ending first, so that the failed state set by the start can be
        // seen in between.
        built.script->gate(QStringLiteral("releaseSlots"));
        auto start = probe(built.runtime->start());
        auto shutdown = probe(built.runtime->shutdown());
        QCOMPARE(stateName(built.runtime->currentState()), u"stopping"_qs);

        built.script->open(QStringLiteral("eagerStart"));
        // The caller's task succeeds even so; the interruption is found in the state and the log.
        QVERIFY(start.succeeded());
        QCOMPARE(failedText(built.runtime->currentState()), u"Device runtime bar-1 stopped during startup"_qs);
        QCOMPARE(built.handles->loggedErrors.size(), size_t(1));

        built.script->open(QStringLiteral("releaseSlots"));
        QVERIFY(shutdown.succeeded());
        QCOMPARE(stateName(built.runtime->currentState()), u"stopped"_qs);
    }

    // A start still waiting when the whole shutdown is over does not leave the final state.
    void startOutlastingTheShutdownLeavesItStopped()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        built.script->gate(QStringLiteral("eagerStart"));
        auto start = probe(built.runtime->start());
        // No gate holds the shutdown, so it runs to its end while the start is still suspended at
        // its own.
        QVERIFY(probe(built.runtime->shutdown()).succeeded());
        built.script->open(QStringLiteral("eagerStart"));
        QVERIFY(start.succeeded());
        // The resumed start would otherwise overwrite stopped with failed, as it does while the
        // shutdown is still running.
        QCOMPARE(stateName(built.runtime->currentState()), u"stopped"_qs);
    }

    // Closing admissions alone already moves the runtime to stopping and closes its fence. The
    // shutdown that follows takes this step as done and does not ask the handle again.
    void closeAdmissionsAsksTheHandleOnce()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        probe(built.runtime->start());
        built.runtime->closeAdmissions();
        QCOMPARE(stateName(built.runtime->currentState()), u"stopping"_qs);
        QVERIFY(!built.runtime->generationFence().isOpen());
        QVERIFY(probe(built.runtime->shutdown()).succeeded());
        QCOMPARE(built.script->journal.count(u"closeAdmissions"_qs), 1);
    }

    // The runtime and the claim share one participant port, so a shutdown that deactivates the
    // port also reaches a transfer granted through it.
    void shutdownWithdrawsTheRuntimeFromTransfers()
    {
        ManualTime time;
        auto coordinator = TrackTransferCoordinator::create(time);
        HostServices services;
        // The coordinator is passed in with the host services, which is how the runtime gets to
        // know it.
        services.transferCoordinator = HostTransferCoordinatorHandle(coordinator);
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>(), QStringLiteral("dev-1"), 1, services);
        probe(built.runtime->start());
        const auto request =
            coordinator->claim(TransferSpec{QStringLiteral("track-1")}, built.port, TransferPurpose::activePlayback);
        TaskProbe<TransferClaim> claim([](Future<TransferClaim> result) -> Task<TransferClaim> {
            co_return co_await result;
        }(request->result()));
        // The result of the claim is delivered by work due on the scheduler, so it has to run
        // before the probe is read.
        time.runDue();
        QVERIFY(claim.succeeded());
        // Expects the claim to have been granted; std::get throws if it holds another alternative.
        const auto ownership = std::get<std::shared_ptr<TransferOwnership>>(*claim.value());

        QVERIFY(probe(built.runtime->shutdown()).succeeded());
        QVERIFY(!built.port->isActive());
        QVERIFY(ownership->cancelRequest().has_value());
        // The reason tells the owner that its participant went away, as opposed to some other
        // cause of cancellation.
        QCOMPARE(ownership->cancelRequest()->reason, TransferCancelReason::participantInvalidated);
        ownership->releaseCanceled();
    }

    // Uses the real scoped log in place of the scripted one, and checks that a failed start writes
    // one error record.
    void failedStartIsLoggedWithTheDeviceProvenance()
    {
        ManualTime time;
        // The logger keeps a pointer to the sink, so the sink is declared first and outlives it.
        RecordingSink sink;
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        auto log = std::make_shared<ScopedDeviceRuntimeFailureLog>(
            logger.scoped(LogProvenance::device(QStringLiteral("host-1"), QStringLiteral("dev-1"))));
        auto script = std::make_shared<RuntimeScript>();
        script->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("station did not load"));
        auto built = scriptedRuntime(time, script, QStringLiteral("dev-1"), 1, {}, log);

        QVERIFY(probe(built.runtime->start()).succeeded());
        QCOMPARE(sink.records.size(), size_t(1));
        const auto &record = sink.records.front();
        QCOMPARE(record.level, LogLevel::error);
        QCOMPARE(record.tag, u"playback_host.runtime"_qs);
        QCOMPARE(record.message, u"Device runtime failed"_qs);
        QCOMPARE(record.error, std::optional<QString>(u"station did not load"_qs));
        // The record must carry the device scope given to the log, not the process provenance the
        // logger was made with.
        QCOMPARE(record.provenance, LogProvenance::device(QStringLiteral("host-1"), QStringLiteral("dev-1")));
        QCOMPARE(failedText(built.runtime->currentState()), u"station did not load"_qs);
    }

    // Closing twice succeeds both times, but the transport's signal is cancelled once, so its
    // listeners are not told again.
    void transportCloserClosesTheTransportOnce()
    {
        ManualTime time;
        auto transport = std::make_shared<DeviceRuntimeTransport>(QUrl(QStringLiteral("http://127.0.0.1:9")), time,
                                                                  [] { return std::optional<Credential>(); });
        int cancellations = 0;
        const auto registration = transport->signal().onCancel([&] { ++cancellations; });
        DeviceRuntimeTransportCloser closer(transport);
        QVERIFY(TaskProbe<>(closer.close()).succeeded());
        QVERIFY(TaskProbe<>(closer.close()).succeeded());
        QVERIFY(transport->isClosed());
        QCOMPARE(cancellations, 1);
    }

    // The flag can be read as soon as markRevoked() returns, even on a runtime that was not
    // started.
    void revokedFlag()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        QVERIFY(!built.runtime->isRevoked());
        built.runtime->markRevoked();
        QVERIFY(built.runtime->isRevoked());
    }

    void aRevokedRuntimeStopsOnTheNextTurn()
    {
        ManualTime time;
        auto built = scriptedRuntime(time, std::make_shared<RuntimeScript>());
        QVERIFY(probe(built.runtime->start()).succeeded());
        QCOMPARE(stateName(built.runtime->currentState()), QStringLiteral("ready"));

        // Not inside the call that learned of the revocation: the next turn stops the runtime.
        built.runtime->markRevoked();
        QCOMPARE(stateName(built.runtime->currentState()), QStringLiteral("ready"));
        QVERIFY(!built.runtime->isShutdownRequested());
        // Runs the scheduled turn that requests the shutdown; the state is checked after the event
        // loop has been drained.
        time.runDue();
        QVERIFY(built.runtime->isShutdownRequested());
        drainEvents();
        QCOMPARE(stateName(built.runtime->currentState()), QStringLiteral("stopped"));
        QCOMPARE(built.script->journal, started() + fullShutdownJournal());

        // Told again, or shut down by its host as well: the one shutdown, joined.
        built.runtime->markRevoked();
        QVERIFY(probe(built.runtime->shutdown()).succeeded());
        // Gives a second scheduled stop the chance to run. Without this turn, a repeated shutdown
        // would go unnoticed by the journal comparison below.
        time.runDue();
        QCOMPARE(built.script->journal, started() + fullShutdownJournal());
    }
};

// Supplies the main function for the test class. The moc output is included after it because the
// class with Q_OBJECT is declared in this source file and not in a header.
QAVI_TEST_GUILESS_MAIN(TestDeviceRuntime)
#include "tst_device_runtime.moc"
