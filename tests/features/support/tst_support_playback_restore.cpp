// Putting the venue's playback back after support: the restorer's steps, retries and epochs, and
// the lifecycle's capture, discard and recovery after a restart, over the real snapshot store.

#include "core/storage/preferences_store.h"
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_session_controller.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"
#include "support_fakes.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

const QString kDevice = QStringLiteral("dev-1");
// Instance id that stored() uses by default. A snapshot with this id counts as left over from the
// process before the restart, which is what recovery looks for.
const QString kOldInstance = QStringLiteral("cid-before-restart");
// Instance id of the running process. Captures made through the lifecycle carry it, and recovery
// leaves a snapshot with this id alone.
const QString kInstance = QStringLiteral("cid-now");

// Everything a restore needs, wired together: real store, clock, runtime, restorer and lifecycle
// over fake ports and manual time. The order of the members matters, because later ones are built
// from pointers and references to earlier ones and are destroyed before them. Each Rig has its own
// temporary directory, so two rigs in one test don't see each other's snapshots.
struct Rig {
    QTemporaryDir dir;
    test::ManualTime time;
    test::InstalledLogger logs;
    SupportServerClock clock{time};
    PreferencesStore preferences{dir.filePath(u"prefs.ini"_qs)};
    SharedPreferencesSupportPlaybackSnapshotStore store{preferences, logs.logger.scoped(logs.logger.defaultProvenance())};
    test::FakeSupportPlayer player;
    test::FakeSupportStation station;
    test::FakeSupportSchedule schedule;
    SupportPlaybackRuntime runtime{{&player, &station, &schedule, &clock, [] { return kDevice; }}};
    SupportPlaybackRestorer restorer{store, runtime, time, logs.logger.scoped(logs.logger.defaultProvenance())};
    // Log of the schedule hold callbacks; its last entry tells whether the lifecycle last asked to
    // hold or to release.
    QStringList holds;
    // The callbacks capture `this`, so a Rig has to stay at the address where it was built.
    SupportPlaybackLifecycle lifecycle{{&restorer, &runtime, [] { return kDevice; }, [] { return kInstance; },
                                        {[this] { holds << u"hold"_qs; }, [this] { holds << u"release"_qs; }}}};

    Rig()
    {
        clock.observe(time.utcNow(), time.utcNow() + 30s);
        // Monday to Sunday, the whole day, on ch-sched (in the service's zone).
        schedule.schedule = DeviceSchedule{false, 3, u"Asia/Ho_Chi_Minh"_qs, {ScheduleEntry{127, 0, 0, u"ch-sched"_qs, {}}}};
        // Differs from stored() in both loop and shuffle. That is why restores show two mode
        // steps: from loop off and shuffle on, "mode:1:1" changes the loop first, then "mode:1:0"
        // turns shuffle off.
        player.reading.options = {VenueLoopMode::off, true};
    }

    // Writes a snapshot straight to the store, without going through the lifecycle's capture, so a
    // test can choose a session and an instance that the running process would not produce. The
    // mode and the volume are fixed: loop all, no shuffle, 35 percent.
    SupportPlaybackSnapshot stored(SupportPlaybackSource source, bool playing, const QString &session = u"ss-1"_qs,
                                   const QString &instance = kOldInstance)
    {
        SupportPlaybackCaptureInput in;
        in.pairingId = kDevice;
        in.supportSessionId = session;
        in.clientInstanceId = instance;
        in.capturedAt = time.utcNow();
        in.source = source;
        // The id has to fit the source: channel and schedule snapshots name a channel, a station
        // snapshot names a station, and `none` carries neither.
        if (source == SupportPlaybackSource::channel || source == SupportPlaybackSource::schedule)
            in.channelId = QStringLiteral("ch-own");
        if (source == SupportPlaybackSource::station)
            in.stationId = QStringLiteral("st-own");
        in.volumePercent = 35;
        in.loopAll = true;
        in.shuffleEnabled = false;
        in.intendedPlaying = playing;
        auto snapshot = SupportPlaybackSnapshot::capture(in);
        store.save(snapshot);
        return snapshot;
    }

    // By default a session with playback control, on this device and with the same id that
    // stored() uses, so the two match unless a test changes one of them. Requested and approved
    // scopes are set alike; tests that narrow the approval overwrite `approvedScopes` afterwards.
    SupportSession session(SupportSessionPhase phase, SupportScopes scopes = {SupportSessionScope::playbackControl})
    {
        SupportSession s;
        s.id = QStringLiteral("ss-1");
        s.deviceId = kDevice;
        s.phase = phase;
        s.requestedScopes = scopes;
        s.approvedScopes = scopes;
        s.expiresAt = *clock.serverNow() + 600s;
        return s;
    }

    // Holds just what the lifecycle's restore is given in these tests. A command that goes through
    // the controller also gets its origin, target instance and times, as the restart test shows.
    SupportLifecycleCommand endCommand(const QString &id = u"ss-1"_qs)
    {
        SupportLifecycleCommand c;
        c.type = SupportLifecycleCommand::Type::end;
        c.commandId = QStringLiteral("end-1");
        c.supportSessionId = id;
        return c;
    }

    // For restores that finish without a delay. Tests with retries or a held player keep a
    // TaskProbe instead, so that they can advance the time or release the hold while the restore
    // is still running.
    SupportPlaybackRestoreStatus restoreNow()
    {
        return test::await(restorer.restore(kDevice, u"ss-1"_qs)).status;
    }
    // Looks up by device and not by session, so it also finds a snapshot that belongs to another
    // session.
    bool hasSnapshot() { return store.read(kDevice).has_value(); }
};

using Status = SupportPlaybackRestoreStatus;

} // namespace

// Each test builds its own Rig, so no snapshot, hold or log passes from one to the next, and the
// tests don't depend on their order. The slots ending in `_data` supply the rows for the test of
// the same name.
class TestSupportPlaybackRestore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scheduleOverridesSnapshot()
    {
        Rig rig;
        // The rig's single entry covers every day from midnight on, so once the schedule is
        // enabled there is a scheduled channel at whatever time the test runs.
        rig.schedule.schedule->enabled = true;
        rig.stored(SupportPlaybackSource::channel, false);
        QCOMPARE(rig.restoreNow(), Status::restored);
        QCOMPARE(rig.schedule.refreshes, 1);
        // The schedule decides the source and the play state: ch-sched starts although the
        // snapshot says ch-own and paused. Loop, shuffle and volume still come from the snapshot.
        // The mark carries the entry's key, made of the days, the two times and the channel:
        // 127|0|0|ch-sched.
        QCOMPARE(rig.player.applied,
                 (std::vector<QString>{u"channel:ch-sched"_qs, u"mark:schedule:127|0|0|ch-sched"_qs, u"mode:1:1"_qs,
                                       u"mode:1:0"_qs, u"volume:35"_qs, u"play"_qs}));
        QVERIFY(!rig.hasSnapshot());
    }

    void snapshotSourceInOrder_data()
    {
        QTest::addColumn<SupportPlaybackSource>("source");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QStringList>("applied");
        // The snapshot was taken while a schedule was playing, but the rig's schedule is off. The
        // saved channel is used then, and it is marked as chosen manually, since no schedule entry
        // stands behind it any more.
        QTest::newRow("schedule source, schedule now off")
            << SupportPlaybackSource::schedule << true
            << QStringList{u"channel:ch-own"_qs, u"mark:manual"_qs, u"mode:1:1"_qs, u"mode:1:0"_qs, u"volume:35"_qs,
                           u"play"_qs};
        QTest::newRow("channel paused")
            << SupportPlaybackSource::channel << false
            << QStringList{u"channel:ch-own"_qs, u"mark:manual"_qs, u"mode:1:1"_qs, u"mode:1:0"_qs, u"volume:35"_qs,
                           u"pause"_qs};
        // The station is started through the station port, so the player's log has neither a
        // channel command nor a mark and begins with the mode.
        QTest::newRow("station") << SupportPlaybackSource::station << true
                                 << QStringList{u"mode:1:1"_qs, u"mode:1:0"_qs, u"volume:35"_qs, u"play"_qs};
        // No source is acceptable here because nothing has to play; with an intent to play, the
        // same snapshot fails, as the next test shows.
        QTest::newRow("none, paused") << SupportPlaybackSource::none << false
                                      << QStringList{u"mode:1:1"_qs, u"mode:1:0"_qs, u"volume:35"_qs, u"pause"_qs};
    }
    void snapshotSourceInOrder()
    {
        QFETCH(SupportPlaybackSource, source);
        QFETCH(bool, playing);
        QFETCH(QStringList, applied);
        Rig rig;
        rig.stored(source, playing);
        QCOMPARE(rig.restoreNow(), Status::restored);
        // Compares the whole sequence, so an extra, missing or swapped step fails the row. The
        // vector is turned into a QStringList to match the type of the data column.
        QCOMPARE(QStringList(rig.player.applied.begin(), rig.player.applied.end()), applied);
        QCOMPARE(rig.station.played, source == SupportPlaybackSource::station ? std::vector{u"st-own"_qs}
                                                                              : std::vector<QString>{});
        QVERIFY(!rig.hasSnapshot());
    }

    // The snapshot wants playback but names nothing to play. The restore gives up before it sends
    // any command, so the player keeps its mode and volume, and the snapshot is deleted all the
    // same.
    void playIntentWithoutSourceFails()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::none, true);
        QCOMPARE(rig.restoreNow(), Status::failed);
        QVERIFY(rig.player.applied.empty());
        QVERIFY(!rig.hasSnapshot());
    }

    void retriesThenSucceeds()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);
        // Two rejections for a step that gets three attempts: at 0 ms and 250 ms the volume is
        // refused, at 500 ms it is accepted.
        rig.player.failures[u"volume"_qs] = 2;
        test::TaskProbe<SupportPlaybackRestoreResult> probe(rig.restorer.restore(kDevice, u"ss-1"_qs));
        QVERIFY(!probe.done());
        // One millisecond short of the delay, to pin its length. The next millisecond starts the
        // second attempt, which fails too, so the restore is still not done at 250 ms.
        rig.time.advance(249ms);
        QVERIFY(!probe.done());
        rig.time.advance(1ms);
        QVERIFY(!probe.done());
        rig.time.advance(250ms);
        QVERIFY(probe.succeeded());
        QCOMPARE(probe.value()->status, Status::restored);
        // The player logs rejected commands as well, so two refusals and one success make three
        // entries.
        QCOMPARE(std::count(rig.player.applied.begin(), rig.player.applied.end(), u"volume:35"_qs), 3);
    }

    void threeFailuresAfterProgressArePartial()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);
        // Uses up all three attempts of the first mode step. The channel was already set by then,
        // and that progress makes the result `partial` and not `failed`.
        rig.player.failures[u"mode"_qs] = 3;
        test::TaskProbe<SupportPlaybackRestoreResult> probe(rig.restorer.restore(kDevice, u"ss-1"_qs));
        // Covers both delays of 250 ms between the three attempts.
        rig.time.advance(500ms);
        QVERIFY(probe.succeeded());
        QCOMPARE(probe.value()->status, Status::partial);
        // A restore that gave up still removes the snapshot, so it is not tried again later.
        QVERIFY(!rig.hasSnapshot());
        QVERIFY(rig.player.applied.back() == u"mode:1:1");   // nothing after the failed step

        // Same number of failures, but at the very first step: the station refuses three times,
        // nothing has been changed, and the result is `failed`.
        Rig noProgress;
        noProgress.stored(SupportPlaybackSource::station, true);
        noProgress.station.reject = true;
        test::TaskProbe<SupportPlaybackRestoreResult> failed(noProgress.restorer.restore(kDevice, u"ss-1"_qs));
        noProgress.time.advance(500ms);
        QCOMPARE(failed.value()->status, Status::failed);
        QCOMPARE(noProgress.station.played.size(), 3u);
    }

    void noOrStaleSnapshot()
    {
        Rig rig;
        QCOMPARE(rig.restoreNow(), Status::noSnapshot);
        // Saved for ss-0 while the restore asks for ss-1. A snapshot of another session is deleted
        // and not applied, so it can't bring back an outdated state later.
        rig.stored(SupportPlaybackSource::channel, true, u"ss-0"_qs);
        QCOMPARE(rig.restoreNow(), Status::staleSnapshot);
        QVERIFY(!rig.hasSnapshot());
    }

    void newerRestoreSupersedes()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);
        // Stops the first restore inside its first player command, so that the second one starts
        // while the first is still under way.
        rig.player.hold.emplace();
        test::TaskProbe<SupportPlaybackRestoreResult> first(rig.restorer.restore(kDevice, u"ss-1"_qs));
        test::TaskProbe<SupportPlaybackRestoreResult> second(rig.restorer.restore(kDevice, u"ss-1"_qs));
        QVERIFY(!first.done());
        // The hold is emptied before the promise is fulfilled, because setting the value resumes
        // the waiting work at once and its further commands should run through. Both probes are
        // done right after setValue.
        auto hold = std::move(*rig.player.hold);
        rig.player.hold.reset();
        hold.setValue();
        QVERIFY(first.done() && second.done());
        // The older restore notices after its command that a newer one has started and stops
        // there. The snapshot has to survive this, since the second restore still needs it.
        QCOMPARE(first.value()->status, Status::superseded);
        QCOMPARE(second.value()->status, Status::restored);
        QVERIFY(!rig.hasSnapshot());
    }

    void localOverrideSupersedesAndDiscards()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);
        rig.player.hold.emplace();
        test::TaskProbe<SupportPlaybackRestoreResult> restore(rig.restorer.restore(kDevice, u"ss-1"_qs));
        // Started while the restore is held in a player command. Admission closes right away, but
        // the discard has to wait its turn, so the snapshot is still there in the checks below.
        test::TaskProbe<bool> close(rig.lifecycle.closeAndDrainForLocalOverride());
        QVERIFY(!rig.lifecycle.admissionOpen());
        QVERIFY(rig.hasSnapshot());
        auto hold = std::move(*rig.player.hold);
        rig.player.hold.reset();
        hold.setValue();
        QCOMPARE(restore.value()->status, Status::superseded);
        QVERIFY(close.succeeded());
        QVERIFY(!rig.hasSnapshot());   // the override's queued discard deleted it
        QVERIFY(!rig.lifecycle.holdsSchedule());
        // The answer is `superseded` and not `noSnapshot`, although the snapshot is gone: closed
        // admission turns a restore away whatever the store holds. It stays closed until
        // reopenForFutureSessions.
        QCOMPARE(test::await(rig.restorer.restore(kDevice, u"ss-1"_qs)).status, Status::superseded);
        rig.lifecycle.reopenForFutureSessions();
        QVERIFY(rig.restorer.admissionOpen());
    }

    void captureBeforeActivation()
    {
        Rig rig;
        rig.player.reading.currentChannelId = QStringLiteral("ch-own");
        // The attribution names the same channel as the reading, so the capture records the source
        // as a channel chosen by the venue.
        rig.player.reading.attribution = {PlaybackSourceKind::manualChannel, u"ch-own"_qs, std::nullopt};
        rig.player.reading.settledPlaying = true;
        QVERIFY(test::await(rig.lifecycle.captureBeforeActivation(rig.session(SupportSessionPhase::active))));
        QVERIFY(rig.lifecycle.holdsSchedule());
        const auto snapshot = rig.store.read(kDevice);
        QVERIFY(snapshot);
        QCOMPARE(snapshot->source(), SupportPlaybackSource::channel);
        // The capture is stamped with the running process, which is how recovery later tells its
        // own snapshot from one left by an earlier process.
        QCOMPARE(snapshot->clientInstanceId(), kInstance);

        // A session for another device captures nothing and stops the activation.
        auto foreign = rig.session(SupportSessionPhase::active);
        foreign.deviceId = QStringLiteral("dev-2");
        QVERIFY(!test::await(rig.lifecycle.captureBeforeActivation(foreign)));

        // Without a server time the capture fails and the hold is released.
        Rig noClock;
        noClock.clock.invalidate();
        QVERIFY(!test::await(noClock.lifecycle.captureBeforeActivation(noClock.session(SupportSessionPhase::active))));
        QVERIFY(!noClock.lifecycle.holdsSchedule());
        QVERIFY(!noClock.hasSnapshot());
    }

    void diagnosticsOnlySessionTakesNothing()
    {
        Rig rig;
        // Without the playback scope support can't change what plays. Capture therefore agrees to
        // the activation without saving anything, and restore reports success without sending a
        // command.
        const auto session = rig.session(SupportSessionPhase::active, {SupportSessionScope::diagnostics,
                                                                        SupportSessionScope::liveLogs});
        QVERIFY(test::await(rig.lifecycle.captureBeforeActivation(session)));
        QVERIFY(!rig.hasSnapshot());
        QCOMPARE(test::await(rig.lifecycle.restore(rig.endCommand(), session)), SupportSessionRestorationOutcome::restored);
        QVERIFY(rig.player.applied.empty());
    }

    void restoreOutcomes()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);
        auto session = rig.session(SupportSessionPhase::restoring);
        // A command of another session fails at once.
        QCOMPARE(test::await(rig.lifecycle.restore(rig.endCommand(u"ss-2"_qs), session)),
                 SupportSessionRestorationOutcome::failed);
        // A command for the wrong session must not use up the snapshot, because the right command
        // still needs it in the next step.
        QVERIFY(rig.hasSnapshot());
        QCOMPARE(test::await(rig.lifecycle.restore(rig.endCommand(), session)), SupportSessionRestorationOutcome::restored);
        QVERIFY(!rig.hasSnapshot());
        QCOMPARE(rig.holds.back(), QStringLiteral("release"));
        // A session the venue overrode: the snapshot is dropped, not restored.
        rig.stored(SupportPlaybackSource::channel, true);
        // Clears the steps of the restore above, so that the comparison below sees only what the
        // override does.
        rig.player.applied.clear();
        session.endReason = SupportSessionEndReason::localOverride;
        QCOMPARE(test::await(rig.lifecycle.restore(rig.endCommand(), session)), SupportSessionRestorationOutcome::restored);
        // Drained but nothing played: after a local override the venue's own choice stands, and
        // the saved state must not replace it.
        QCOMPARE(rig.player.applied, std::vector<QString>{u"drain"_qs});
        QVERIFY(!rig.hasSnapshot());
        QVERIFY(!rig.restorer.admissionOpen());   // until the next capture or reopening
    }

    // The variant number selects a change in the switch below. The base case is a restoring
    // session that matches the snapshot's id and device and has playback approved; the rows then
    // differ from it in phase, end reason, device, id, scopes or the snapshot's instance.
    void recoveryAfterRestart_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<SupportPlaybackRestoreStatus>("status");
        QTest::addColumn<bool>("snapshotLeft");
        QTest::newRow("restoring") << 0 << Status::restored << false;
        QTest::newRow("ended normally") << 1 << Status::restored << false;
        QTest::newRow("still active: kept") << 2 << Status::keptForActiveSession << true;
        QTest::newRow("ended by local override") << 3 << Status::staleSnapshot << false;
        QTest::newRow("another device") << 4 << Status::staleSnapshot << false;
        QTest::newRow("unknown to the service") << 5 << Status::staleSnapshot << false;
        QTest::newRow("diagnostics only") << 6 << Status::staleSnapshot << false;
        // The status says there is nothing to recover, yet the snapshot stays: it belongs to a
        // session of the running process, which will restore it when that session ends.
        QTest::newRow("taken by this process") << 7 << Status::noSnapshot << true;
        // An active session is kept only when it is the snapshot's own, on this device, with playback.
        QTest::newRow("active on another device") << 8 << Status::staleSnapshot << false;
        QTest::newRow("active, diagnostics only") << 9 << Status::staleSnapshot << false;
        QTest::newRow("active under another id") << 10 << Status::staleSnapshot << false;
    }
    void recoveryAfterRestart()
    {
        QFETCH(int, variant);
        QFETCH(SupportPlaybackRestoreStatus, status);
        QFETCH(bool, snapshotLeft);
        Rig rig;
        // Variant 7 changes the snapshot and not the session, so it has no case in the switch and,
        // like variant 0, falls to the default.
        rig.stored(SupportPlaybackSource::channel, true, u"ss-1"_qs, variant == 7 ? kInstance : kOldInstance);
        std::optional<SupportSession> reported = rig.session(SupportSessionPhase::restoring);
        switch (variant) {
        case 1: reported->phase = SupportSessionPhase::ended; reported->endReason = SupportSessionEndReason::normal; break;
        case 2: reported->phase = SupportSessionPhase::active; break;
        case 3: reported->phase = SupportSessionPhase::ended; reported->endReason = SupportSessionEndReason::localOverride; break;
        case 4: reported->deviceId = QStringLiteral("dev-2"); break;
        case 5: reported.reset(); break;
        case 6: reported->approvedScopes = {SupportSessionScope::diagnostics}; break;
        case 8: reported->phase = SupportSessionPhase::active; reported->deviceId = QStringLiteral("dev-2"); break;
        case 9:
            reported->phase = SupportSessionPhase::active;
            reported->approvedScopes = {SupportSessionScope::diagnostics};
            break;
        case 10: reported->phase = SupportSessionPhase::active; reported->id = QStringLiteral("ss-2"); break;
        default: break;
        }
        // The outer lambda is not a coroutine; it passes the answer as a parameter to an inner
        // one. Parameters are copied into the coroutine's frame, while captures stay in the lambda
        // object, so the task keeps its answer even if the lambda is gone before it resumes.
        auto fetch = [reported](QString) -> Task<std::optional<SupportSession>> {
            return [](std::optional<SupportSession> answer) -> Task<std::optional<SupportSession>> {
                co_return answer;
            }(reported);
        };
        const auto result = test::await(rig.lifecycle.recoverAfterProcessRestart(kInstance, fetch));
        QCOMPARE(result.status, status);
        QCOMPARE(rig.hasSnapshot(), snapshotLeft);
        // A drain alone doesn't count as playing, since it changes nothing in the player.
        const bool played = std::any_of(rig.player.applied.begin(), rig.player.applied.end(),
                                        [](const QString &step) { return step != u"drain"; });
        // Ties the commands to the status: only `restored` may touch the player, while a kept,
        // stale or ignored snapshot leaves it as it was.
        QCOMPARE(played, status == Status::restored);
    }

    // Runs the real controller and lifecycle together through a restart: the session is found
    // still active, the old snapshot is kept, and the end command later restores from it. This
    // matters because the new process never captured anything itself and has only the old snapshot
    // to go back to.
    void restartInMiddleOfSessionThenEndRestoresVenuePlayback()
    {
        Rig rig;
        rig.stored(SupportPlaybackSource::channel, true);   // taken by the process before the restart
        test::FakeSupportGateway gateway;
        const auto active = rig.session(SupportSessionPhase::active);
        gateway.sessions[u"ss-1"_qs] = active;
        SupportSessionController::Dependencies deps;
        deps.gateway = &gateway;
        deps.clock = &rig.clock;
        deps.scheduler = &rig.time;
        deps.clientInstanceId = kInstance;
        deps.pairingId = [] { return kDevice; };
        // These two ports let the controller call the lifecycle's capture and restore; the
        // connection to the state changes below carries the phase the other way.
        deps.activation = rig.lifecycle.activationPort();
        deps.restoration = rig.lifecycle.restorationPort();
        SupportSessionController controller(std::move(deps), rig.logs.logger.scoped(rig.logs.logger.defaultProvenance()));
        // Connected before the startup reconciliation, so the lifecycle also hears of the phase
        // that the reconciliation brings. The handler captures locals by reference, which works
        // because the controller is declared last and destroyed first.
        QObject::connect(&controller.states(), &ValueNotifierBase::changed, [&] {
            rig.lifecycle.synchronizeSessionPhase(controller.state().phase, controller.state().session);
        });

        // The new process reconciles with the service, then recovers the old snapshot.
        gateway.reconciliation = {rig.time.utcNow() + 30s, rig.time.utcNow(), active};
        // Has to come before the recovery, in the order a starting process would use: the
        // controller takes on the active session first, and the recovery then decides about the
        // snapshot.
        QCOMPARE(test::await(controller.reconcileOnStartup()).status, SupportStartupReconciliationStatus::active);
        auto fetch = [&gateway](QString id) { return gateway.get(std::move(id)); };
        QCOMPARE(test::await(rig.lifecycle.recoverAfterProcessRestart(kInstance, fetch)).status,
                 Status::keptForActiveSession);
        QVERIFY(rig.hasSnapshot());
        QVERIFY(rig.lifecycle.holdsSchedule());
        // Keeping the snapshot must not disturb what support is playing, so not even a drain is
        // logged.
        QVERIFY(rig.player.applied.empty());

        // Support ends the session: the venue's own channel comes back, playing.
        auto restoring = active;
        restoring.phase = SupportSessionPhase::restoring;
        restoring.endReason = SupportSessionEndReason::normal;
        // From here on a get answers with the restoring session. The fake's map doesn't follow the
        // session by itself, so the test has to move it to the next phase.
        gateway.sessions[u"ss-1"_qs] = restoring;
        SupportLifecycleCommand end = rig.endCommand();
        // The end command is marked as sent by support, aimed at the running instance and valid
        // for 60 seconds of server time, not of the rig's local time.
        end.fromSupport = true;
        end.targetClientInstanceId = kInstance;
        end.issuedAt = *rig.clock.serverNow();
        end.expiresAt = *rig.clock.serverNow() + 60s;
        test::await(controller.handleGatewayCommand(end));
        QCOMPARE(controller.state().phase, SupportSessionPhase::ended);
        // Looks at the last published result, the one that reports the finished restore to the
        // service.
        QCOMPARE(gateway.published.back().status, SupportCommandResultStatus::applied);
        QCOMPARE(gateway.published.back().reason, SupportCommandResultReason::none);
        // The first and last steps are enough here: the venue's channel comes first and play comes
        // last. The steps between them are checked in snapshotSourceInOrder.
        QCOMPARE(rig.player.applied.front(), QStringLiteral("channel:ch-own"));
        QCOMPARE(rig.player.applied.back(), QStringLiteral("play"));
        QVERIFY(!rig.hasSnapshot());
        QVERIFY(!rig.lifecycle.holdsSchedule());
    }

    // Walks one lifecycle through several phases in a row, so each check also depends on the hold
    // left by the step before. Active with playback takes the hold, and pending gives it back.
    void phaseSynchronisationHolds()
    {
        Rig rig;
        const auto playback = rig.session(SupportSessionPhase::active);
        rig.lifecycle.synchronizeSessionPhase(SupportSessionPhase::active, playback);
        QVERIFY(rig.lifecycle.holdsSchedule());
        rig.lifecycle.synchronizeSessionPhase(SupportSessionPhase::pending, playback);
        QVERIFY(!rig.lifecycle.holdsSchedule());
        // Restoring takes the hold even when no session is passed along, so the schedule can't
        // start something in the middle of a restore.
        rig.lifecycle.synchronizeSessionPhase(SupportSessionPhase::restoring, std::nullopt);
        QVERIFY(rig.lifecycle.holdsSchedule());
        auto overridden = playback;
        overridden.endReason = SupportSessionEndReason::localOverride;
        rig.lifecycle.synchronizeSessionPhase(SupportSessionPhase::ended, overridden);
        QVERIFY(rig.lifecycle.holdsSchedule());   // left as it was while the override discards
        // An active session without playback control releases a hold that is still in place, so
        // the schedule isn't blocked by a session that only reads diagnostics.
        rig.lifecycle.synchronizeSessionPhase(SupportSessionPhase::active,
                                              rig.session(SupportSessionPhase::active, {SupportSessionScope::diagnostics}));
        QVERIFY(!rig.lifecycle.holdsSchedule());
    }
};

QAVI_TEST_GUILESS_MAIN(TestSupportPlaybackRestore)
#include "tst_support_playback_restore.moc"
