// A player whose output route failed, over the coordinator rig: the rebuild made due for it is never
// dropped (staff moving or retrying the player meanwhile, a listing that fails or is overtaken), a
// pause holds through every rebuild, and a move to another output ends the fault. All of it on the
// manual clock; listings and moves are held where the test says.

#include "host_outputs_fixtures.h"

#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
using test::HostRig;
using namespace qavi::test::host_outputs;

namespace {

const QString kHall = QStringLiteral("pulse/alsa_output.hall");

bool startedToPlay(const test::ScriptedRuntime &runtime)
{
    return runtime.script->journal.contains(QStringLiteral("startWhenEngineReady"));
}

// The error text of the only record with this message; "<n records>" otherwise.
QString errorOfOnly(const test::RecordingSink &sink, const QString &message)
{
    std::vector<LogRecord> found;
    for (const LogRecord &record : sink.records)
        if (record.message == message)
            found.push_back(record);
    if (found.size() != 1)
        return QStringLiteral("<%1 records>").arg(found.size());
    return found.front().error.value_or(QStringLiteral("<no error>"));
}

} // namespace

class TestHostRouteFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Staff move the faulted player to an output another player holds; the rebuild comes due while
    // the move runs and the move then fails: the player still waits, and is rebuilt at the next
    // delay and resumed.
    void aRebuildDueDuringAMoveThatFailsIsMadeDueAgain()
    {
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());

        const auto moving = rebinds.holdNextMove();
        test::TaskProbe<> move(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sân"))));
        rig.time.advance(2s);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        moving->setValue();
        test::drainEvents();
        QCOMPARE(move.errorText(), kOutputUnavailable);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);

        rig.time.advance(4s - 1ms);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        rig.time.advance(1ms);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
        QVERIFY(running(coordinator, kDeviceA));
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kDesk);
    }

    // The listing of a due rebuild fails (no sound server answers while it restarts): the rebuild
    // is made due again at the next delay, and then brings the player back.
    void aDueListingThatFailsIsTriedAgain()
    {
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        rig.inventory.failingRefreshes = 1;

        rig.time.advance(2s);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QCOMPARE(errorOfOnly(log.sink, QStringLiteral("Device device-a could not be rebuilt on its output: the outputs "
                                                      "could not be listed")),
                 QStringLiteral("no sound server answers"));
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);

        rig.time.advance(4s);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(startedToPlay(currentRuntime(rig, kDeviceA)));
        QVERIFY(running(coordinator, kDeviceA));
    }

    // Staff start a move while the due rebuild's listing runs: the player is not rebuilt on its
    // old output beside the move; the move takes it to the new output, where it plays. A move that
    // fails (the output another player holds) leaves the player waiting, and it is rebuilt on its
    // own output at the next delay.
    void aMoveStartedWhileTheDueListingRunsIsNotRebuiltBesideIt_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("moves");
        QTest::newRow("the move succeeds") << QStringLiteral("Loa sảnh") << true;
        QTest::newRow("the move fails") << QStringLiteral("Loa sân") << false;
    }
    void aMoveStartedWhileTheDueListingRunsIsNotRebuiltBesideIt()
    {
        QFETCH(QString, target);
        QFETCH(bool, moves);
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        rig.inventory.outputs.push_back({kHall, QStringLiteral("Loa sảnh"), false});
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime faulted = currentRuntime(rig, kDeviceA);
        faultWhileListed(faulted, true);
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());

        const auto listing = rig.inventory.holdNextRefresh();
        rig.time.advance(2s);
        test::drainEvents();
        const auto moving = rebinds.holdNextMove();
        test::TaskProbe<> move(coordinator.rebind(kDeviceA, tokenFor(listed, target)));
        test::drainEvents();
        listing->setValue();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);

        moving->setValue();
        test::drainEvents();
        if (!moves) {
            QCOMPARE(move.errorText(), kOutputUnavailable);
            QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
            rig.time.advance(4s);
            test::drainEvents();
            QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
            QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
            QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kDesk);
            return;
        }
        QVERIFY(move.succeeded());
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kHall);
        QVERIFY(faulted.script->playing);
        rig.time.advance(2min);
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kHall);
    }

    // The player waits for its output to return when staff move it; the output returns while the
    // move runs. No recovery starts beside the move: the move decides. Here it fails (the player's
    // route, unverified since its output went, cannot be moved), and the player is then rebuilt on
    // its returned output at once, as the return would have done, once.
    void aReturningOutputStartsNoRecoveryBesideAMove()
    {
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        rig.inventory.outputs.push_back({kHall, QStringLiteral("Loa sảnh"), false});
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        unplug(rig, kDesk);
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);

        const auto moving = rebinds.holdNextMove();
        test::TaskProbe<> move(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sảnh"))));
        test::drainEvents();
        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));

        moving->setValue();
        test::drainEvents();
        QCOMPARE(move.errorText(), kOutputUnavailable);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kDesk);
        QVERIFY(running(coordinator, kDeviceA));
        rig.time.advance(2min);
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
    }

    // A listing of an earlier round ends after the wait it served was settled and the player
    // faulted anew: it does nothing, and the new fault's own rebuild comes after its delay.
    void aListingOfAnEarlierRoundDoesNotActForALaterFault()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        const auto listing = rig.inventory.holdNextRefresh();
        rig.time.advance(2s);
        test::drainEvents();

        // Staff bring it back meanwhile; its new runtime's route fails again at once.
        test::await(coordinator.retryBoundOutput(kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        listing->setValue();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);

        rig.time.advance(2s);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
        QVERIFY(startedToPlay(currentRuntime(rig, kDeviceA)));
    }

    // A recovery rebuilds the player on a route that fails before it could play: it is not
    // started there, and waits with its wish for the rebuild made due for that failure.
    void aRuntimeRecoveredOntoALostRouteWaitsForItsRebuild()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        int lostAtBuild = 1;
        rig.process->runtimes.whenBuilt = [&lostAtBuild](const test::ScriptedRuntime &runtime) {
            if (lostAtBuild-- > 0)
                runtime.container->routeRecovery.markLost();
        };
        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!startedToPlay(currentRuntime(rig, kDeviceA)));
        QVERIFY(coordinator.outputRecovery().isResumeWanted(kDeviceA));

        // Failed again right after its rebuild: the next delay is twice the first.
        rig.time.advance(4s - 1ms);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        rig.time.advance(1ms);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
        QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
        QVERIFY(running(coordinator, kDeviceA));
    }

    // An output that keeps coming and going (a flapping Bluetooth or USB output), each player
    // rebuilt on it failing again at once: its returns rebuild the player no more often than the
    // rebuilds' own delays allow, not at each return. Once it stays, the player is rebuilt there
    // and plays.
    void anOutputThatFlapsRebuildsThePlayerNoMoreOftenThanItsDelays()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        bool failing = true;
        rig.process->runtimes.whenBuilt = [&failing](const test::ScriptedRuntime &runtime) {
            if (failing)
                runtime.container->routeRecovery.markLost();
        };
        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        // Away for half a second and back for half a second, for two minutes.
        for (int step = 1; step <= 240; ++step) {
            rig.time.advance(500ms);
            test::drainEvents();
            if (step % 2 == 1) {
                unplug(rig, kDesk);
                test::await(coordinator.list());
                coordinator.noteInventoryChanged();
                test::drainEvents();
            } else {
                plugDeskBack(rig, coordinator);
            }
        }
        const int rebuilds = runtimesBuilt(rig, kDeviceA) - 1;
        QVERIFY2(rebuilds <= 15, qPrintable(QStringLiteral("%1 rebuilds in 120 s").arg(rebuilds)));

        failing = false;
        rig.time.advance(20s);
        test::drainEvents();
        QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
        QVERIFY(running(coordinator, kDeviceA));
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kDesk);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
    }

    // The player is forgotten while the recovery's resume waits for its engine: nothing starts it.
    void aForgetDuringTheResumeStartsNothing()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        std::shared_ptr<Promise<void>> engineReady;
        rig.process->runtimes.whenBuilt = [&engineReady](const test::ScriptedRuntime &runtime) {
            engineReady = runtime.script->gate(QStringLiteral("startWhenEngineReady"));
        };
        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(startedToPlay(currentRuntime(rig, kDeviceA)));

        coordinator.outputRecovery().forget(kDeviceA);
        engineReady->setValue();
        test::drainEvents();
        QVERIFY(!currentRuntime(rig, kDeviceA).script->playing);
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
    }

    // Staff retry the faulted player; its rebuild comes due while the retry lists the outputs, and
    // the retry finds the output away: the output's return brings the player back and plays it.
    void aRetryThatFindsTheOutputAwayLeavesThePlayerToItsReturn()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        const auto listing = rig.inventory.holdNextRefresh();
        test::TaskProbe<> retry(coordinator.retryBoundOutput(kDeviceA));
        unplug(rig, kDesk);
        coordinator.noteInventoryChanged();
        rig.time.advance(2s);
        test::drainEvents();
        listing->setValue();
        test::drainEvents();
        QCOMPARE(retry.errorText(), kOutputUnavailable);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);

        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(currentRuntime(rig, kDeviceA).script->playing);
        QVERIFY(running(coordinator, kDeviceA));
    }

    // A player rebuilt while its output went away again shows paused (its own player never
    // played); the schedule's closing gap, or staff, pause it all the same, and the output's return
    // brings it back paused. Without a report of its own it keeps the wish of the one before it.
    void aPauseOfARebuiltPlayerWaitingForItsOutputHolds_data()
    {
        QTest::addColumn<QList<bool>>("wishes");
        QTest::addColumn<bool>("resumed");
        QTest::newRow("paused by the schedule's closing gap") << QList<bool>{false} << false;
        QTest::newRow("paused twice, by the schedule and from the media controls") << QList<bool>{false, false}
                                                                                    << false;
        QTest::newRow("paused, then played by staff") << QList<bool>{false, true} << true;
        QTest::newRow("no report of its own") << QList<bool>{} << true;
    }
    void aPauseOfARebuiltPlayerWaitingForItsOutputHolds()
    {
        QFETCH(QList<bool>, wishes);
        QFETCH(bool, resumed);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        const auto stopping = playing.script->gate(QStringLiteral("releaseSlots"));
        loseRoute(playing, true);
        test::drainEvents();
        // Gone while the old runtime shuts down: rebuilt, and waiting for the output.
        unplug(rig, kDesk);
        test::await(coordinator.list());
        stopping->setValue();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(coordinator.outputRecovery().awaitsOutput(kDeviceA));
        const test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QVERIFY(!rebuilt.container->routeRecovery.value().resumeWanted);

        for (const bool wish : wishes) {
            rebuilt.container->routeRecovery.setResumeWanted(wish);
            test::drainEvents();
        }
        QCOMPARE(coordinator.outputRecovery().isResumeWanted(kDeviceA), resumed);

        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
        QCOMPARE(startedToPlay(currentRuntime(rig, kDeviceA)), resumed);
        QVERIFY(running(coordinator, kDeviceA));
    }

    // A rebuilt player reports a pause before the host watches it: as it was built (the schedule's
    // closing gap), or together with the loss of its new route, which the host takes when it
    // adopts that loss. Either way the pause holds: the recovery starts nothing, and neither does
    // the rebuild that follows the new route's loss.
    void aPauseReportedBeforeTheHostWatchedARebuiltPlayerHolds_data()
    {
        QTest::addColumn<bool>("routeLostAtBuild");
        QTest::newRow("paused as it was built") << false;
        QTest::newRow("paused as its new route failed") << true;
    }
    void aPauseReportedBeforeTheHostWatchedARebuiltPlayerHolds()
    {
        QFETCH(bool, routeLostAtBuild);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        int pausedAtBuild = 1;
        rig.process->runtimes.whenBuilt = [&pausedAtBuild, routeLostAtBuild](const test::ScriptedRuntime &runtime) {
            if (pausedAtBuild-- <= 0)
                return;
            runtime.container->routeRecovery.setResumeWanted(false);
            if (routeLostAtBuild)
                runtime.container->routeRecovery.markLost();
        };
        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!startedToPlay(currentRuntime(rig, kDeviceA)));
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));

        rig.time.advance(1min);
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), routeLostAtBuild ? 3 : 2);
        QVERIFY(!startedToPlay(currentRuntime(rig, kDeviceA)));
        QVERIFY(running(coordinator, kDeviceA));
    }

    // The route failed while its output stays listed; staff move the player to a free output
    // before the rebuild comes due: the fault is over, and the player plays on its new output.
    void aPlayerMovedAfterARouteFaultPlaysOnItsNewOutput()
    {
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        rig.inventory.outputs.push_back({kHall, QStringLiteral("Loa sảnh"), false});
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime player = currentRuntime(rig, kDeviceA);
        // Playing, as its player reported; the sound server ends its stream, and the player pauses.
        player.container->routeRecovery.setResumeWanted(true);
        player.container->routeRecovery.markLost();
        test::drainEvents();
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);

        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());
        test::await(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sảnh"))));
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kHall);
        QVERIFY(!player.container->routeRecovery.value().lost);
        QVERIFY(player.script->playing);
        test::drainEvents();
        QVERIFY(coordinator.snapshot().device(kDeviceA)->status() != HostDeviceStatus::outputMissing);

        // Nothing rebuilds it on its old output afterwards.
        rig.time.advance(2min);
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QVERIFY(player.script->playing);
    }

    // A move or a retry that fails writes one log line that says why; the row only shows that the
    // output could not be used.
    void aFailedMoveOrRetryIsLoggedWithWhy_data()
    {
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("why");
        const QString move = QStringLiteral("Device device-a could not be bound to the chosen output");
        QTest::newRow("a move to an output another player holds")
            << "move" << move
            << "HostPresentationFailure(outputUnavailable): the move ended recovered at reserve (Linux endpoint is "
               "already reserved)";
        QTest::newRow("a move with a token of an earlier listing")
            << "stale move" << move
            << "HostPresentationFailure(outputUnavailable): the chosen output is no longer offered";
        QTest::newRow("a retry while the output is away")
            << "retry" << "Device device-a could not be started again on its bound output"
            << "HostPresentationFailure(outputUnavailable): its bound output is not listed";
    }
    void aFailedMoveOrRetryIsLoggedWithWhy()
    {
        QFETCH(QString, pressed);
        QFETCH(QString, message);
        QFETCH(QString, why);
        test::InstalledLogger log;
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());
        if (pressed == u"move") {
            QCOMPARE(test::failureOf(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sân")))),
                     kOutputUnavailable);
        } else if (pressed == u"stale move") {
            test::await(coordinator.list());
            QCOMPARE(test::failureOf(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sân")))),
                     kOutputUnavailable);
        } else {
            unplug(rig, kDesk);
            QCOMPARE(test::failureOf(coordinator.retryBoundOutput(kDeviceA)), kOutputUnavailable);
        }
        QCOMPARE(errorOfOnly(log.sink, message), why);
    }

    void cleanupTestCase() { test::drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestHostRouteFaults)
#include "tst_host_route_faults.moc"
