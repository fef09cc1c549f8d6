#include "host_outputs_fixtures.h"

#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using test::HostRig;
using namespace qavi::test::host_outputs;

// Listing the outputs, the listen test, the restart of a player on its bound output and the
// recovery of a player whose output went away, over the coordinator's real stores and routing, the
// roster of scripted runtimes and the outputs the test sets.
class TestHostOutputs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aListingHandsOutFreshTokensAndForgetsTheEarlierOnes()
    {
        HostRig rig;
        std::vector<HostEndpointOption> heard;
        rig.listenTest = [&heard](HostEndpointOption option, std::optional<QString>) -> Task<> {
            heard.push_back(option);
            co_return;
        };
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}});
        // A route left on the patio by a player the host no longer lists owns nothing there.
        rig.bind(QStringLiteral("device-gone"), kPatio);

        const QList<HostAudioEndpoint> first = test::await(coordinator.list());
        QCOMPARE(first.size(), 2);
        QCOMPARE(first[0].selectionToken, QStringLiteral("output-selection-1"));
        QCOMPARE(first[0].label, QStringLiteral("Loa quầy"));
        QVERIFY(first[0].isSystemDefault);
        QCOMPARE(first[0].ownerDeviceId, kDeviceA);
        QCOMPARE(first[0].ownerDeviceName, QStringLiteral("Loa device-a"));
        QCOMPARE(first[1].selectionToken, QStringLiteral("output-selection-2"));
        QCOMPARE(first[1].label, QStringLiteral("Loa sân"));
        QVERIFY(!first[1].isSystemDefault);
        QCOMPARE(first[1].ownerDeviceId, std::nullopt);
        QCOMPARE(first[1].ownerDeviceName, std::nullopt);

        const QList<HostAudioEndpoint> second = test::await(coordinator.list());
        QCOMPARE(second[0].selectionToken, QStringLiteral("output-selection-3"));
        QCOMPARE(second[1].selectionToken, QStringLiteral("output-selection-4"));

        // The earlier tokens are refused, even though their outputs are still there.
        QCOMPARE(test::failureOf(coordinator.play(std::chrono::seconds(2), QStringLiteral("output-selection-1"))),
                 kOutputUnavailable);
        QCOMPARE(test::failureOf(coordinator.rebind(kDeviceA, QStringLiteral("output-selection-2"))), kOutputUnavailable);
        QVERIFY(heard.empty());
        test::await(coordinator.play(std::chrono::seconds(2), QStringLiteral("output-selection-4")));
        QCOMPARE(heard.size(), size_t(1));
        QCOMPARE(heard.front().endpointId, kPatio);
        // The roster rows read the labels of the listing from the next snapshot on.
        coordinator.publish();
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->outputLabel, QStringLiteral("Loa quầy"));
    }

    // A listen test fails as outputUnavailable when it cannot vouch for the output it names.
    void aListenTestThatCannotVouchForItsOutputFails_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("inventoryChanges");
        QTest::addColumn<QString>("testFailure");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("played");
        QTest::newRow("played") << "output-selection-2" << false << "" << "<no failure>" << "" << 1;
        QTest::newRow("the outputs changed while it played")
            << "output-selection-2" << true << "" << kOutputUnavailable << "endpoint inventory changed during listen test"
            << 1;
        QTest::newRow("the output is held") << "output-selection-1" << false << "Linux endpoint is already reserved"
                                            << kOutputUnavailable << "Linux endpoint is already reserved" << 1;
        QTest::newRow("a token never handed out") << "output-selection-9" << false << "" << kOutputUnavailable << ""
                                                   << 0;
    }
    void aListenTestThatCannotVouchForItsOutputFails()
    {
        QFETCH(QString, token);
        QFETCH(bool, inventoryChanges);
        QFETCH(QString, testFailure);
        QFETCH(QString, failure);
        QFETCH(QString, cause);
        QFETCH(int, played);
        HostRig rig;
        int plays = 0;
        auto sounding = std::make_shared<Promise<void>>();
        rig.listenTest = [&](HostEndpointOption, std::optional<QString>) -> Task<> {
            ++plays;
            co_await sounding->future();
            if (!testFailure.isEmpty())
                throw StateError(testFailure);
        };
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}});
        test::await(coordinator.list());

        test::TaskProbe<> playing(coordinator.play(std::chrono::seconds(2), token));
        if (inventoryChanges)
            coordinator.noteInventoryChanged(); // an output was plugged in meanwhile
        sounding->setValue();
        test::drainEvents();
        QVERIFY(playing.done());
        QCOMPARE(plays, played);
        QCOMPARE(playing.failed() ? playing.errorText() : QStringLiteral("<no failure>"), failure);
        if (playing.failed()) {
            try {
                std::rethrow_exception(playing.error());
            } catch (const HostPresentationFailure &error) {
                QCOMPARE(error.cause() ? describeException(error.cause()) : QString(), cause);
            }
        }
    }

    // Binding a player to an output: its first binding, a re-verification of the output it is bound
    // to, or a staged move of the running player.
    void bindingAPlayerToAnOutput_data()
    {
        QTest::addColumn<QString>("player");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("boundTo");
        QTest::addColumn<QStringList>("moves");
        const QStringList promoted{"coordinator for device-a", "close admission", "dispose current", "build",
                                   "promote", "reopen admission"};
        QTest::newRow("first binding of an unbound player")
            << "device-c" << "Loa sảnh" << "<no failure>" << "pulse/alsa_output.hall" << QStringList();
        QTest::newRow("first binding on an output another player holds")
            << "device-c" << "Loa quầy" << kOutputUnavailable << "<none>" << QStringList();
        QTest::newRow("re-verification of its own output")
            << "device-r" << "Loa USB" << "<no failure>" << "pulse/alsa_output.usb" << QStringList();
        QTest::newRow("re-verification names another output")
            << "device-r" << "Loa sảnh" << kOutputUnavailable << "pulse/alsa_output.usb" << QStringList();
        QTest::newRow("staged move to a free output")
            << "device-a" << "Loa sảnh" << "<no failure>" << "pulse/alsa_output.hall" << promoted;
        QTest::newRow("staged move to the output it already uses")
            << "device-a" << "Loa quầy" << kOutputUnavailable << "pulse/alsa_output.desk"
            << QStringList{"coordinator for device-a"};
        QTest::newRow("staged move to an output another player holds")
            << "device-a" << "Loa sân" << kOutputUnavailable << "pulse/alsa_output.desk"
            << QStringList{"coordinator for device-a"};
    }
    void bindingAPlayerToAnOutput()
    {
        QFETCH(QString, player);
        QFETCH(QString, chosen);
        QFETCH(QString, failure);
        QFETCH(QString, boundTo);
        QFETCH(QStringList, moves);
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        rig.inventory.outputs.push_back({QStringLiteral("pulse/alsa_output.hall"), QStringLiteral("Loa sảnh"), false});
        rig.inventory.outputs.push_back({QStringLiteral("pulse/alsa_output.usb"), QStringLiteral("Loa USB"), false});
        // device-r has a route but its descriptor names no binding (a setup stopped in between).
        HostCoordinator &coordinator = runningHost(
            rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}, {QStringLiteral("device-c"), QString()},
                  {QStringLiteral("device-r"), QString()}});
        rig.bind(QStringLiteral("device-r"), QStringLiteral("pulse/alsa_output.usb"));
        const int builtBefore = runtimesBuilt(rig, player);
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());

        QCOMPARE(test::failureOf(coordinator.rebind(player, tokenFor(listed, chosen))), failure);
        QCOMPARE(rebinds.journal, moves);
        QCOMPARE(persistedEndpointOf(rig, player), boundTo);
        const auto route = routeOf(rig, player);
        QCOMPARE(route ? route->binding.endpointId.text() : QStringLiteral("<none>"), boundTo);
        if (failure != QStringLiteral("<no failure>"))
            return;
        QVERIFY(route->verification);
        QCOMPARE(coordinator.rosterEntry(player)->descriptor.outputBindingReference(), player);
        QVERIFY(running(coordinator, player));
        // A first binding or re-verification starts the player; a move keeps its runtime.
        QCOMPARE(runtimesBuilt(rig, player), moves.isEmpty() ? builtBefore + 1 : builtBefore);
        // The other players keep their outputs.
        QCOMPARE(persistedEndpointOf(rig, kDeviceB), kPatio);
    }

    // Retrying a player on its bound output builds it a new runtime there; when that cannot be done
    // the player's row is marked until the next retry.
    void retryingABoundOutput_data()
    {
        QTest::addColumn<bool>("outputPresent");
        QTest::addColumn<int>("failingStarts");
        QTest::addColumn<QString>("failure");
        QTest::newRow("output present") << true << 0 << "<no failure>";
        QTest::newRow("output absent") << false << 0 << kOutputUnavailable;
        QTest::newRow("the new runtime fails to start") << true << 1 << "HostPresentationFailure(unknown)";
    }
    void retryingABoundOutput()
    {
        QFETCH(bool, outputPresent);
        QFETCH(int, failingStarts);
        QFETCH(QString, failure);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        test::ScriptedRuntime old = currentRuntime(rig, kDeviceA);
        if (!outputPresent)
            unplug(rig, kDesk);
        rig.process->runtimes.failingStarts = failingStarts;

        QCOMPARE(test::failureOf(coordinator.retryBoundOutput(kDeviceA)), failure);
        const bool succeeded = failure == QStringLiteral("<no failure>");
        QCOMPARE(retryFailed(coordinator, kDeviceA), !succeeded);
        // Without its output nothing was torn down; a failed start leaves the player stopped.
        QCOMPARE(running(coordinator, kDeviceA), failingStarts == 0);
        // The other player is untouched.
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
        QVERIFY(running(coordinator, kDeviceB));
        if (!outputPresent) {
            // Nothing was torn down for an output that is not there.
            QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
            QVERIFY(std::holds_alternative<DeviceRuntimeReady>(old.runtime->currentState()));
        } else {
            // The old runtime was shut down, a new one built on the verified route.
            QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
            QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(old.runtime->currentState()));
            const auto route = routeOf(rig, kDeviceA);
            QVERIFY(route->verification);
            QCOMPARE(route->activationRequest->generation, route->generation);
        }

        // The output back and the next retry good: the mark goes.
        if (!outputPresent)
            rig.inventory.outputs.insert(rig.inventory.outputs.begin(), {kDesk, QStringLiteral("Loa quầy"), true});
        test::await(coordinator.retryBoundOutput(kDeviceA));
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        QVERIFY(running(coordinator, kDeviceA));
    }

    // The selected player of a single-mode host that has never been bound takes the system default
    // output when it is retried; without a default it stays unbound.
    void aNeverBoundSingleModeSelectionAdoptsTheDefault_data()
    {
        QTest::addColumn<bool>("defaultOffered");
        QTest::newRow("a default is offered") << true;
        QTest::newRow("no default") << false;
    }
    void aNeverBoundSingleModeSelectionAdoptsTheDefault()
    {
        QFETCH(bool, defaultOffered);
        HostRig rig;
        // At start-up the system offers no default, so the player stays unstarted.
        for (HostEndpointOption &option : rig.inventory.outputs)
            option.isSystemDefault = false;
        HostCoordinator &coordinator =
            runningHost(rig, {{kDeviceA, QString()}, {kDeviceB, kPatio}}, UsageMode::single, kDeviceA);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 0);
        QCOMPARE(routeOf(rig, kDeviceA), std::nullopt);
        const std::int64_t generation = coordinator.controller()->manifest().generation();

        rig.inventory.outputs.front().isSystemDefault = defaultOffered;
        const QString failure = test::failureOf(coordinator.retryBoundOutput(kDeviceA));
        if (!defaultOffered) {
            QCOMPARE(failure, kOutputUnavailable);
            QVERIFY(retryFailed(coordinator, kDeviceA));
            QCOMPARE(routeOf(rig, kDeviceA), std::nullopt);
            QCOMPARE(coordinator.controller()->manifest().generation(), generation);
            return;
        }
        QCOMPARE(failure, QStringLiteral("<no failure>"));
        const auto route = routeOf(rig, kDeviceA);
        QCOMPARE(route->binding.endpointId.text(), kDesk);
        QVERIFY(route->verification);
        // Its descriptor names its binding from now on, on disk too.
        QCOMPARE(coordinator.controller()->manifest().generation(), generation + 1);
        QCOMPARE(coordinator.rosterEntry(kDeviceA)->descriptor.outputBindingReference(), kDeviceA);
        QCOMPARE(rig.descriptorFile(kDeviceA, 2).outputBindingReference(), kDeviceA);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!retryFailed(coordinator, kDeviceA));
    }

    // A player whose output went away asks for recovery: it waits while the output is absent, and
    // is rebuilt on it (and resumed when it was playing) once it is present.
    void aPlayerAsksForItsOutputBack_data()
    {
        QTest::addColumn<bool>("outputPresent");
        QTest::addColumn<bool>("wasPlaying");
        QTest::newRow("output absent") << false << true;
        QTest::newRow("output present, was playing") << true << true;
        QTest::newRow("output present, was paused") << true << false;
    }
    void aPlayerAsksForItsOutputBack()
    {
        QFETCH(bool, outputPresent);
        QFETCH(bool, wasPlaying);
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        if (!outputPresent) {
            unplug(rig, kDesk);
            test::await(coordinator.list());
        }

        loseRoute(currentRuntime(rig, kDeviceA), wasPlaying);
        test::drainEvents();

        QCOMPARE(logged(log.sink, kWaiting), outputPresent ? 0 : 1);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), outputPresent ? 2 : 1);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
        if (!outputPresent) {
            QVERIFY(coordinator.outputRecovery().isResumeWanted(kDeviceA));
            return;
        }
        test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QCOMPARE(rebuilt.runtime->hostServices().startReason, DeviceRuntimeStartReason::outputRecovery);
        QCOMPARE(rebuilt.script->journal.contains(QStringLiteral("startWhenEngineReady")), wasPlaying);
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        // The rebuilt player is watched: its own next loss is recovered again.
        loseRoute(rebuilt, false);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
    }

    // A player whose route was lost is not asked to press anything once its output is back: the
    // inventory's change brings it back there (resumed when it was playing); the other player and
    // a player already back are left alone.
    void aPlayerWhoseOutputReturnsIsRebuiltThere_data()
    {
        QTest::addColumn<bool>("wasPlaying");
        QTest::newRow("was playing") << true;
        QTest::newRow("was paused") << false;
    }
    void aPlayerWhoseOutputReturnsIsRebuiltThere()
    {
        QFETCH(bool, wasPlaying);
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);

        // The output goes: the player's route fault marks its route lost; it asks for nothing.
        unplug(rig, kDesk);
        test::await(coordinator.list());
        playing.container->routeRecovery.set(OutputRouteRecoveryState{true, wasPlaying, 0});
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QCOMPARE(logged(log.sink, kWaiting), 0);

        // It comes back.
        rig.inventory.outputs.insert(rig.inventory.outputs.begin(), {kDesk, QStringLiteral("Loa quầy"), true});
        test::await(coordinator.list());
        coordinator.noteInventoryChanged();
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        const test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QCOMPARE(rebuilt.runtime->hostServices().startReason, DeviceRuntimeStartReason::outputRecovery);
        QCOMPARE(rebuilt.script->journal.contains(QStringLiteral("startWhenEngineReady")), wasPlaying);
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);

        // Later changes of the outputs leave the players as they are.
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
    }

    // The sound server tells of a change of the output (its stream was killed) before it tells
    // that the output is gone: a lost player is not rebuilt on an output that has not been away,
    // or the output would be gone under its new runtime. Its return after it was seen away brings
    // the player back (resumed, nothing pressed), whichever the player or the system noticed first.
    void aLostPlayerWaitsForItsOutputToBeAwayAndBack_data()
    {
        QTest::addColumn<bool>("lostFirst");
        QTest::newRow("the player notices first") << true;
        QTest::newRow("the system notices first") << false;
    }
    void aLostPlayerWaitsForItsOutputToBeAwayAndBack()
    {
        QFETCH(bool, lostFirst);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        const auto away = [&] {
            unplug(rig, kDesk);
            test::await(coordinator.list());
            coordinator.noteInventoryChanged();
            test::drainEvents();
        };
        if (lostFirst) {
            playing.container->routeRecovery.set(OutputRouteRecoveryState{true, true, 0});
            // The output's change while it is still listed.
            coordinator.noteInventoryChanged();
            test::drainEvents();
            QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
            away();
        } else {
            away();
            playing.container->routeRecovery.set(OutputRouteRecoveryState{true, true, 0});
            test::drainEvents();
        }
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);

        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
        QVERIFY(running(coordinator, kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
    }

    // A player's route fails while its output stays listed (the sound server ended its stream, or
    // the output went and came back between two listings): nothing is pressed, and after a moment
    // the player is rebuilt there once and resumed; its row shows the fault meanwhile.
    void aRouteFaultWhoseOutputStaysListed_data()
    {
        QTest::addColumn<bool>("changesBetween");
        QTest::addColumn<bool>("markedMissing");
        QTest::newRow("its stream ended by the sound server") << false << false;
        QTest::newRow("its failed route marked the output missing") << false << true;
        QTest::newRow("away and back before any listing") << true << false;
    }
    void aRouteFaultWhoseOutputStaysListed()
    {
        QFETCH(bool, changesBetween);
        QFETCH(bool, markedMissing);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);

        // A route whose stream the sound server ended tells the routing store that its output is
        // missing, although the sound server still lists it.
        if (markedMissing)
            rig.process->routing.reportAvailability({EndpointId::parse(kDesk), EndpointPresence::missing});
        faultWhileListed(playing, true);
        if (changesBetween) {
            // The sound server reports changes of the output; every listing still has it.
            test::await(coordinator.list());
            coordinator.noteInventoryChanged();
            coordinator.noteInventoryChanged();
            test::drainEvents();
        }
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);

        rig.time.advance(std::chrono::seconds(2));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        const test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QCOMPARE(rebuilt.runtime->hostServices().startReason, DeviceRuntimeStartReason::outputRecovery);
        QVERIFY(rebuilt.script->journal.contains(QStringLiteral("startWhenEngineReady")));
        QVERIFY(running(coordinator, kDeviceA));
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->output, HostDeviceOutput::present);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);

        // Once: nothing more happens to the player that plays again.
        rig.time.advance(std::chrono::minutes(5));
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
    }

    // An output that refuses the audio again right after each rebuild is not tried in a tight
    // loop: each attempt waits twice as long as the one before, up to fifteen seconds, no longer
    // than a refused load waits; a player that played on for a while starts again from the
    // shortest wait.
    void anOutputThatKeepsRefusingIsTriedLessOften()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        int built = 1;
        for (const int waited : {2, 4, 8, 15, 15, 15}) {
            faultWhileListed(currentRuntime(rig, kDeviceA), true);
            rig.time.advance(std::chrono::seconds(waited) - std::chrono::milliseconds(1));
            test::drainEvents();
            QVERIFY2(runtimesBuilt(rig, kDeviceA) == built, qPrintable(QStringLiteral("rebuilt before %1 s").arg(waited)));
            QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);
            rig.time.advance(std::chrono::milliseconds(1));
            test::drainEvents();
            QCOMPARE(runtimesBuilt(rig, kDeviceA), ++built);
            // It fails again a second after its rebuild.
            rig.time.advance(std::chrono::seconds(1));
        }
        rig.time.advance(std::chrono::minutes(2));
        faultWhileListed(currentRuntime(rig, kDeviceA), true);
        rig.time.advance(std::chrono::seconds(2));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), ++built);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
    }

    // What a player waited for on its output is settled once the user brought it back: it plays
    // again as it was meant to, and a later change of the outputs neither rebuilds the healthy
    // player nor starts it again.
    void aWaitSettledByTheUserIsForgotten_data()
    {
        QTest::addColumn<bool>("outputWasAway");
        QTest::newRow("a rebuild was due on the listed output") << false;
        QTest::newRow("it waited for its output to return") << true;
    }
    void aWaitSettledByTheUserIsForgotten()
    {
        QFETCH(bool, outputWasAway);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        if (outputWasAway) {
            // It asked while its output was away: it waits, with its wish to resume.
            unplug(rig, kDesk);
            test::await(coordinator.list());
            loseRoute(currentRuntime(rig, kDeviceA), true);
            test::drainEvents();
            QVERIFY(coordinator.outputRecovery().awaitsOutput(kDeviceA));
            // Back; the user presses "Look for the bound output again" before the change is heard.
            rig.inventory.outputs.insert(rig.inventory.outputs.begin(), {kDesk, QStringLiteral("Loa quầy"), true});
        } else {
            faultWhileListed(currentRuntime(rig, kDeviceA), true);
        }
        test::await(coordinator.retryBoundOutput(kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(currentRuntime(rig, kDeviceA).script->journal.count(QStringLiteral("startWhenEngineReady")), 1);
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
        QVERIFY(!coordinator.outputRecovery().awaitsOutput(kDeviceA));

        rig.time.advance(std::chrono::seconds(5));
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(currentRuntime(rig, kDeviceA).script->journal.count(QStringLiteral("startWhenEngineReady")), 1);
        QVERIFY(running(coordinator, kDeviceA));
    }

    // A retry or a move that does not bring the player back keeps what it waited for: once its
    // output is back, the player is rebuilt there once and plays, with nothing more pressed.
    void aRetryOrMoveThatFailsKeepsTheWait_data()
    {
        QTest::addColumn<QString>("pressed");
        QTest::newRow("the user's retry while the output is away") << "retry";
        QTest::newRow("a move that fails while the output is away") << "move";
    }
    void aRetryOrMoveThatFailsKeepsTheWait()
    {
        QFETCH(QString, pressed);
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        // Unplugged while playing: the player's route fails and it asks; it waits for its output.
        unplug(rig, kDesk);
        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());
        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        QVERIFY(coordinator.outputRecovery().awaitsOutput(kDeviceA));

        if (pressed == u"retry")
            QCOMPARE(test::failureOf(coordinator.retryBoundOutput(kDeviceA)), kOutputUnavailable);
        else // the patio is another player's
            QCOMPARE(test::failureOf(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sân")))),
                     kOutputUnavailable);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QVERIFY(coordinator.outputRecovery().isResumeWanted(kDeviceA));

        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(currentRuntime(rig, kDeviceA).script->journal.count(QStringLiteral("startWhenEngineReady")), 1);
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), kDesk);
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        // Once: the due rebuild and later changes leave the player that plays again alone.
        rig.time.advance(std::chrono::minutes(2));
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
        QVERIFY(running(coordinator, kDeviceB));
    }

    // A pause while a player waits for its route (the schedule's closing, the service's PAUSE)
    // holds: the player is rebuilt but stays paused, whether its output came back or stayed
    // listed; a Play while it waits sets the wish again.
    void aPauseWhileWaitingHolds_data()
    {
        QTest::addColumn<bool>("outputAway");
        QTest::addColumn<QList<bool>>("wishes");
        QTest::addColumn<bool>("resumed");
        QTest::newRow("paused while its output is away") << true << QList<bool>{false} << false;
        QTest::newRow("paused while a rebuild is due") << false << QList<bool>{false} << false;
        QTest::newRow("paused, then played, while a rebuild is due") << false << QList<bool>{false, true} << true;
    }
    void aPauseWhileWaitingHolds()
    {
        QFETCH(bool, outputAway);
        QFETCH(QList<bool>, wishes);
        QFETCH(bool, resumed);
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        if (outputAway) {
            unplug(rig, kDesk);
            test::await(coordinator.list());
            coordinator.noteInventoryChanged();
        }
        faultWhileListed(playing, true);
        QVERIFY(coordinator.outputRecovery().isResumeWanted(kDeviceA));
        // The player already shows paused; its session reports each wish all the same.
        for (const bool wish : wishes) {
            OutputRouteRecoveryState state = playing.container->routeRecovery.value();
            state.resumeWanted = wish;
            playing.container->routeRecovery.set(state);
            test::drainEvents();
        }
        QCOMPARE(coordinator.outputRecovery().isResumeWanted(kDeviceA), resumed);

        if (outputAway)
            plugDeskBack(rig, coordinator);
        rig.time.advance(std::chrono::seconds(2));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")), resumed);
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
        // Nothing else starts it later.
        rig.time.advance(std::chrono::minutes(2));
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QCOMPARE(currentRuntime(rig, kDeviceA).script->journal.count(QStringLiteral("startWhenEngineReady")),
                 resumed ? 1 : 0);
    }

    // A player moved to another output while a rebuild was due no longer waits for its old
    // output: it plays there as it was meant to; staff pause it, and neither the rebuild that was
    // due nor a change of the outputs rebuilds or starts it again.
    void aPlayerMovedWhileWaitingIsLeftAsStaffSetIt()
    {
        HostRig rig;
        Rebinds rebinds;
        rig.rebindFactory = rebinds.factoryFor(rig);
        rig.inventory.outputs.push_back({QStringLiteral("pulse/alsa_output.hall"), QStringLiteral("Loa sảnh"), false});
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        playing.script->playing = true;
        faultWhileListed(playing, true);

        const QList<HostAudioEndpoint> listed = test::await(coordinator.list());
        test::await(coordinator.rebind(kDeviceA, tokenFor(listed, QStringLiteral("Loa sảnh"))));
        QCOMPARE(routeOf(rig, kDeviceA)->binding.endpointId.text(), QStringLiteral("pulse/alsa_output.hall"));
        QCOMPARE(playing.script->journal.count(QStringLiteral("startWhenEngineReady")), 1);
        // Staff pause it on its new output with the row's button.
        test::await(coordinator.togglePlayback(kDeviceA));
        QVERIFY(!playing.script->playing);

        rig.time.advance(std::chrono::minutes(2));
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QCOMPARE(playing.script->journal.count(QStringLiteral("startWhenEngineReady")), 1);
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
        QVERIFY(!playing.script->playing);
    }

    // Forgetting a player (brought back by the user, moved, removed or stopped) reaches a recovery
    // already running: when its output then goes and comes back, the healthy player is left alone.
    void aForgetReachesARunningAttempt()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        const auto stopping = playing.script->gate(QStringLiteral("releaseSlots"));
        loseRoute(playing, true);
        test::drainEvents();
        QVERIFY(coordinator.outputRecovery().isRecovering(kDeviceA));

        coordinator.outputRecovery().forget(kDeviceA);
        // The output goes while the old runtime shuts down.
        unplug(rig, kDesk);
        test::await(coordinator.list());
        stopping->setValue();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
        QVERIFY(!coordinator.outputRecovery().awaitsOutput(kDeviceA));
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));

        plugDeskBack(rig, coordinator);
        rig.time.advance(std::chrono::minutes(2));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
    }

    // A runtime whose route fails before the host watches it waits like any other: rebuilt after
    // the first delay, and resumed, as it was meant to play.
    void aRuntimeLostBeforeItIsWatched()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        int lostAtBuild = 1;
        rig.process->runtimes.whenBuilt = [&lostAtBuild](const test::ScriptedRuntime &runtime) {
            if (lostAtBuild-- > 0)
                runtime.container->routeRecovery.set(OutputRouteRecoveryState{true, true, 0});
        };
        test::await(coordinator.retryBoundOutput(kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
        test::drainEvents();
        QCOMPARE(coordinator.snapshot().device(kDeviceA)->status(), HostDeviceStatus::outputMissing);

        rig.time.advance(std::chrono::seconds(2) - std::chrono::milliseconds(1));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        rig.time.advance(std::chrono::milliseconds(1));
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
        QVERIFY(currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
        QVERIFY(running(coordinator, kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);
    }

    // A player rebuilt while its output went away again: its new runtime never lost a route, yet
    // it still waits, and once the output is back it is brought back there and resumed.
    void aPlayerRebuiltAsItsOutputWentIsBroughtBackWhenItReturns()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        const test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        const auto stopping = playing.script->gate(QStringLiteral("releaseSlots"));
        loseRoute(playing, true);
        test::drainEvents();
        QVERIFY(coordinator.outputRecovery().isRecovering(kDeviceA));

        // Gone while the old runtime shuts down.
        unplug(rig, kDesk);
        test::await(coordinator.list());
        stopping->setValue();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
        QVERIFY(coordinator.outputRecovery().isResumeWanted(kDeviceA));

        // Changes while it is away bring nothing.
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);

        // Back.
        plugDeskBack(rig, coordinator);
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
        QVERIFY(currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
        QVERIFY(running(coordinator, kDeviceA));
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
        QVERIFY(!coordinator.outputRecovery().awaitsOutput(kDeviceA));
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 1);

        // Brought back, it waits for nothing: later changes leave it as it is.
        coordinator.noteInventoryChanged();
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 3);
    }

    // The output vanishes again between the check and the rebuild: the player keeps waiting and
    // keeps its wish to resume. Any other failure drops the wish and marks the row.
    void aFailedRecovery_data()
    {
        QTest::addColumn<bool>("outputVanishes");
        QTest::addColumn<bool>("resumeKept");
        QTest::newRow("the output vanished again") << true << true;
        QTest::newRow("the new runtime fails to start") << false << false;
    }
    void aFailedRecovery()
    {
        QFETCH(bool, outputVanishes);
        QFETCH(bool, resumeKept);
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        test::ScriptedRuntime playing = currentRuntime(rig, kDeviceA);
        if (outputVanishes)
            unplug(rig, kDesk); // the routing store has not heard of it yet
        else
            rig.process->runtimes.failingStarts = 1;

        loseRoute(playing, true);
        test::drainEvents();
        QCOMPARE(logged(log.sink, QStringLiteral("Output recovery for Device device-a failed")), 1);
        // A player whose output vanished again waits for it, and says so.
        QCOMPARE(logged(log.sink, kWaiting), outputVanishes ? 1 : 0);
        QCOMPARE(coordinator.outputRecovery().isResumeWanted(kDeviceA), resumeKept);
        QCOMPARE(retryFailed(coordinator, kDeviceA), !resumeKept);

        // Once the player runs on its output again and asks, it resumes only if the wish was kept.
        if (outputVanishes) {
            // The output is back; the player, still watched, asks again.
            rig.inventory.outputs.insert(rig.inventory.outputs.begin(), {kDesk, QStringLiteral("Loa quầy"), true});
            test::await(coordinator.list());
            loseRoute(playing, false);
        } else {
            // The user retries the marked row; the new player then loses its route and asks.
            test::await(coordinator.retryBoundOutput(kDeviceA));
            QVERIFY(!currentRuntime(rig, kDeviceA).script->journal.contains(QStringLiteral("startWhenEngineReady")));
            loseRoute(currentRuntime(rig, kDeviceA), false);
        }
        test::drainEvents();
        test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(rebuilt.runtime->currentState()));
        QCOMPARE(rebuilt.runtime->hostServices().startReason, DeviceRuntimeStartReason::outputRecovery);
        QCOMPARE(rebuilt.script->journal.contains(QStringLiteral("startWhenEngineReady")), resumeKept);
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        QVERIFY(!coordinator.outputRecovery().isResumeWanted(kDeviceA));
    }

    // A player the user is retrying is not recovered by its own request meanwhile.
    void aPlayerBeingRetriedIsNotRecoveredMeanwhile()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}});
        test::ScriptedRuntime old = currentRuntime(rig, kDeviceA);
        const auto stopping = old.script->gate(QStringLiteral("releaseSlots"));
        test::TaskProbe<> retrying(coordinator.retryBoundOutput(kDeviceA));
        QVERIFY(!retrying.done());
        // The old runtime's player faults on its way down and asks; nobody listens any more.
        loseRoute(old, true);
        stopping->setValue();
        test::drainEvents();
        QVERIFY(retrying.succeeded());
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 2);
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
    }

    // A player being removed is not brought back by its own request.
    void aPlayerBeingRemovedIsNotRecovered()
    {
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}, {kDeviceB, kPatio}});
        HostManifestChange leaving;
        for (const HostRosterEntry &entry : coordinator.controller()->roster())
            leaving.descriptors.push_back(entry.descriptor);
        leaving.usageMode = UsageMode::multi;
        leaving.pendingRemovalDeviceId = kDeviceA;
        test::await(coordinator.commitManifest(leaving));

        loseRoute(currentRuntime(rig, kDeviceA), true);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceA), 1);
        QVERIFY(!coordinator.outputRecovery().isRecovering(kDeviceA));
        QCOMPARE(logged(log.sink, kWaiting), 0);
        QCOMPARE(logged(log.sink, QStringLiteral("Output recovery for Device device-a failed")), 0);
        QVERIFY(!retryFailed(coordinator, kDeviceA));
        // The other player still is.
        loseRoute(currentRuntime(rig, kDeviceB), false);
        test::drainEvents();
        QCOMPARE(runtimesBuilt(rig, kDeviceB), 2);
    }

    // At host shutdown the recovery is closed: a rebuild that ends afterwards is shut down again.
    void closingTheRecoveryShutsARebuiltPlayerDown()
    {
        HostRig rig;
        HostCoordinator &coordinator = runningHost(rig, {{kDeviceA, kDesk}});
        test::ScriptedRuntime old = currentRuntime(rig, kDeviceA);
        const auto stopping = old.script->gate(QStringLiteral("releaseSlots"));
        loseRoute(old, true);
        test::drainEvents();
        QVERIFY(coordinator.outputRecovery().isRecovering(kDeviceA));

        test::TaskProbe<> closing(coordinator.closeOutputRecovery());
        QVERIFY(!closing.done());
        stopping->setValue();
        test::drainEvents();
        QVERIFY(closing.succeeded());
        test::ScriptedRuntime rebuilt = currentRuntime(rig, kDeviceA);
        QVERIFY(rebuilt.runtime != old.runtime);
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(rebuilt.runtime->currentState()));
        QVERIFY(!rebuilt.script->journal.contains(QStringLiteral("startWhenEngineReady")));
    }

    void cleanupTestCase() { test::drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestHostOutputs)
#include "tst_host_outputs.moc"
