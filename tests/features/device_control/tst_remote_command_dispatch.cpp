// Remote commands: the support/direct split, the direct table applied to the real now-playing
// controller over a scripted engine, and the refusals of commands meant for someone else.
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/storage/preferences_store.h"
#include "features/device_control/data/remote_command_dispatch.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

// QtTest stores table values by meta type, and the refusals table has a column of this type. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// Builds a queue in the order of the ids. Each track lasts 180 s and belongs to the given channel.
PlaybackContext context(const QString &channelId, const QStringList &ids)
{
    PlaybackContext c;
    c.channelId = channelId;
    for (const auto &id : ids) {
        PlayerTrack t;
        t.id = id;
        t.channelId = channelId;
        t.duration = 180s;
        c.tracks << t;
    }
    return c;
}

// With the default origin an ordinary command goes to the direct table; tests of the support path
// pass COMMAND_ORIGIN_QAVI_SUPPORT instead.
v1::DeviceCommand command(v1::CommandType type, v1::CommandOrigin origin = v1::COMMAND_ORIGIN_CUSTOMER_ADMIN)
{
    v1::DeviceCommand c;
    c.set_type(type);
    c.set_origin(origin);
    return c;
}

// The real now-playing controller over a scripted engine, playing "a" of channel "ch" (a, b, c),
// and a handler whose other targets record what reaches them.
struct Rig {
    Rig()
    {
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        // The controller gets the same volume object that the tests read, so a volume command can
        // be checked there.
        deps.volume = &volume;
        player = std::make_unique<NowPlayingController>(deps, log.logger.scoped(provenance));
        player->bindEngine(&engine);
        // Only "ch-2" is put into the repository. "ch" is handed to the player directly below,
        // which is why a channel change later shows "ch-2" as the sole repository call.
        repository.contexts.insert(QStringLiteral("ch-2"), context(QStringLiteral("ch-2"), {QStringLiteral("x")}));
        // Nothing awaits this task, but the tests expect "a" to be playing as soon as the
        // constructor returns. The engine must therefore be bound before this line.
        spawn(player->playContext(context(QStringLiteral("ch"), {QStringLiteral("a"), QStringLiteral("b"),
                                                                 QStringLiteral("c")})),
              QStringLiteral("test"));

        RemoteCommandHandler::Options options;
        // A plain pointer: the Rig owns the player and has to keep it alive for as long as the
        // handler.
        options.direct.player = player.get();
        options.direct.requestDiagnostics = [this] { calls << QStringLiteral("diagnostics"); };
        options.direct.applyLiveLog = [this](qint64 s) { calls << QStringLiteral("livelog:%1").arg(s); };
        options.direct.refreshSchedule = [this] { calls << QStringLiteral("schedule"); };
        options.direct.playStation = [this](QString id) -> Task<> {
            // Recorded before the gate, so a test can see that the command arrived while its task
            // is still unfinished. Without a gate the task ends at once.
            calls << u"station:" + id;
            if (stationGate) {
                auto gate = stationGate->future();
                co_await gate;
            }
        };
        options.direct.stationUpdated = [this](QString id, qint64 v) {
            calls << QStringLiteral("updated:%1@%2").arg(id).arg(v);
        };
        options.direct.takeover = [this](QString message) { takeover = message; };
        // Stands for the wait until the support state is known. The entry in calls is made first,
        // so the order of the steps can be checked even while the gate is closed.
        options.support.awaitReconciliation = [this]() -> Task<> {
            calls << QStringLiteral("await-reconciliation");
            if (reconciliationGate) {
                auto gate = reconciliationGate->future();
                co_await gate;
            }
        };
        options.support.reconciled = [this] { return reconciled; };
        // The command is taken by value: a coroutine copies its parameters into its frame, so they
        // outlive the caller's object.
        options.support.handleLifecycle = [this](v1::DeviceCommand c) -> Task<> {
            calls << u"lifecycle:" + QString::fromStdString(v1::CommandType_Name(c.type()));
            co_return;
        };
        options.support.closeAndDrainExecutor = [this]() -> Task<> {
            calls << QStringLiteral("drain-executor");
            co_return;
        };
        options.support.execute = [this](v1::DeviceCommand c) -> Task<> {
            // Recorded before the throw, so a failing execution still shows up in calls.
            calls << u"execute:" + QString::fromStdString(v1::CommandType_Name(c.type()));
            if (executeFails)
                throw std::runtime_error("executor failed");
            co_return;
        };
        // The id that a command's target is compared with; the refusals table uses "proc-1" as our
        // own instance.
        options.clientInstanceId = QStringLiteral("proc-1");
        // An empty value means that the server's time is unknown, which is the state a new Rig
        // starts in.
        options.serverNow = [this] { return serverNow; };
        options.publishCheck = [this] { ++publishChecks; };
        handler = std::make_unique<RemoteCommandHandler>(std::move(options), log.logger.scoped(provenance));
    }
    ~Rig()
    {
        // The handler goes first, as it holds the player's pointer. Both go before calls, takeover
        // and the gates, which are declared after them and would otherwise be destroyed earlier
        // while the lambdas still refer to them.
        handler.reset();
        player.reset();
    }

    // Starts the command and returns a probe that tells whether it is done, succeeded or failed.
    // Tests that ignore the probe use commands that meet no closed gate, so their effects can be
    // checked right away.
    TaskProbe<> handle(const v1::DeviceCommand &c) { return TaskProbe<>(handler->handle(c)); }
    // Reads the player's settled state, which must exist; playback started in the constructor
    // provides it.
    NowPlaying now() const { return *player->settled(); }

    // Declared first because the volume, the registry and the constructor all take loggers from it
    // during initialisation.
    InstalledLogger log;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    ManualTime time;
    // Comes before the preferences, which build their path from it. Destruction runs the other
    // way, so the directory is removed after the store is gone.
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    VolumeController volume{preferences, QStringLiteral("device-1"), log.logger.scoped(provenance)};
    QueueProjectionConsumerRegistry registry{log.logger.scoped(provenance)};
    ScriptedEngine engine{time};
    ScriptedSlots slots;
    ScriptedOutput output;
    ScriptedOffline offline;
    RecordingRoute route;
    RecordingReports reports;
    ScriptedRepository repository{time};
    ScriptedStoredSelection stored;
    PendingPlayheadRestore restore;
    QueuePlaybackIntentSignal intentSignal;
    std::unique_ptr<NowPlayingController> player;
    std::unique_ptr<RemoteCommandHandler> handler;

    QStringList calls;
    std::optional<QString> takeover;
    // Both gates are null by default, which means no waiting. A test that wants to hold a step
    // sets the gate before it sends the command.
    std::shared_ptr<Promise<void>> reconciliationGate;
    std::shared_ptr<Promise<void>> stationGate;
    bool reconciled = true;
    bool executeFails = false;
    std::optional<UtcTime> serverNow;
    int publishChecks = 0;
};

} // namespace

// QtTest calls the slot with the _data suffix first and then runs the slot of the same name once
// for each row.
class TestRemoteCommandDispatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void supportGatewayCommands_data();
    void supportGatewayCommands();
    void pauseAndPlayReachThePlayer();
    void skipMovesToTheNextTrack();
    void setChannelIsAwaited();
    void setVolumeSetsThePercent();
    void takeoverPausesAndKeepsTheMessage();
    void setMode_data();
    void setMode();
    void otherTargets_data();
    void otherTargets();
    void setStationIsAwaited();
    void supportOriginNeverReachesThePlayer();
    void lifecycleCommandsWaitForTheReconciliation();
    void endDrainsTheExecutorFirst();
    void unreconciledRouting_data();
    void unreconciledRouting();
    void aFailedStepSkipsThePublication();
    void refusals_data();
    void refusals();
};

void TestRemoteCommandDispatch::supportGatewayCommands_data()
{
    // The enums travel as int and are cast back in the test, so they need no meta type of their
    // own.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("origin");
    QTest::addColumn<bool>("support");
    QTest::newRow("admin play") << int(v1::COMMAND_TYPE_PLAY) << int(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN) << false;
    QTest::newRow("schedule channel") << int(v1::COMMAND_TYPE_SET_CHANNEL) << int(v1::COMMAND_ORIGIN_SCHEDULE) << false;
    // A command takes the support path for one of two reasons: its origin, as with this PLAY, or
    // its type, as with the session commands below, which come from other origins.
    QTest::newRow("support play") << int(v1::COMMAND_TYPE_PLAY) << int(v1::COMMAND_ORIGIN_QAVI_SUPPORT) << true;
    QTest::newRow("request, any origin") << int(v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION)
                                         << int(v1::COMMAND_ORIGIN_UNSPECIFIED) << true;
    QTest::newRow("activated") << int(v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED)
                               << int(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN) << true;
    QTest::newRow("end") << int(v1::COMMAND_TYPE_END_SUPPORT_SESSION) << int(v1::COMMAND_ORIGIN_SCHEDULE) << true;
}

void TestRemoteCommandDispatch::supportGatewayCommands()
{
    QFETCH(int, type);
    QFETCH(int, origin);
    QFETCH(bool, support);
    QCOMPARE(isSupportGatewayCommand(command(v1::CommandType(type), v1::CommandOrigin(origin))), support);
}

void TestRemoteCommandDispatch::pauseAndPlayReachThePlayer()
{
    Rig rig;
    QCOMPARE(rig.now().intent, PlaybackIntent::playing);
    auto paused = rig.handle(command(v1::COMMAND_TYPE_PAUSE));
    QVERIFY(paused.succeeded());
    QCOMPARE(rig.now().intent, PlaybackIntent::paused);
    // The controller's intent alone could change without any effect on playback, so the engine's
    // side is checked too.
    QCOMPARE(rig.engine.appliedIntent, PlaybackIntent::paused);
    auto played = rig.handle(command(v1::COMMAND_TYPE_PLAY));
    QVERIFY(played.succeeded());
    QCOMPARE(rig.now().intent, PlaybackIntent::playing);
    // One check for the pause and one for the play.
    QCOMPARE(rig.publishChecks, 2);
}

void TestRemoteCommandDispatch::skipMovesToTheNextTrack()
{
    Rig rig;
    QCOMPARE(rig.now().track.id, QStringLiteral("a"));
    rig.handle(command(v1::COMMAND_TYPE_SKIP));
    QCOMPARE(rig.now().track.id, QStringLiteral("b"));
    // Exactly one load: the skip must neither miss the engine nor load the track twice.
    QCOMPARE(rig.engine.count(QStringLiteral("load:b")), 1);
}

void TestRemoteCommandDispatch::setChannelIsAwaited()
{
    Rig rig;
    rig.repository.gate = std::make_shared<Promise<void>>();
    // A second owner keeps the promise valid for setValue() below, whatever the repository does
    // with its own pointer.
    auto held = rig.repository.gate;
    auto c = command(v1::COMMAND_TYPE_SET_CHANNEL);
    c.set_channel_id("ch-2");
    auto probe = rig.handle(c);
    QVERIFY(!probe.done());
    // The publication check has to wait for the channel; made now, it would still see the old
    // queue. It is counted once the gate opens.
    QCOMPARE(rig.publishChecks, 0);
    held->setValue();
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.repository.calls, QStringList{QStringLiteral("ch-2")});
    QCOMPARE(rig.player->currentChannelId(), QStringLiteral("ch-2"));
    QCOMPARE(rig.now().track.id, QStringLiteral("x"));
    QCOMPARE(rig.publishChecks, 1);
}

void TestRemoteCommandDispatch::setVolumeSetsThePercent()
{
    Rig rig;
    auto c = command(v1::COMMAND_TYPE_SET_VOLUME);
    c.set_volume(40);
    rig.handle(c);
    // The command carries a percentage and the controller a fraction: 40 / 100 = 0.4.
    QCOMPARE(rig.volume.value().level, 0.4);
}

void TestRemoteCommandDispatch::takeoverPausesAndKeepsTheMessage()
{
    Rig rig;
    auto c = command(v1::COMMAND_TYPE_TAKEOVER);
    c.set_reason("Head office is playing an announcement");
    rig.handle(c);
    QCOMPARE(rig.now().intent, PlaybackIntent::paused);
    // The reason text arrives unchanged. The optional also tells an empty message from no takeover
    // at all.
    QCOMPARE(rig.takeover, std::optional(QStringLiteral("Head office is playing an announcement")));
}

void TestRemoteCommandDispatch::setMode_data()
{
    QTest::addColumn<bool>("withMode");
    QTest::addColumn<int>("loop");
    QTest::addColumn<bool>("shuffle");
    QTest::addColumn<int>("expectedLoop");
    // A command without a play mode is a reset, not a no-op: both loop and shuffle end up off.
    QTest::newRow("no play mode") << false << 0 << false << int(VenueLoopMode::off);
    QTest::newRow("loop all, shuffle") << true << int(v1::LOOP_MODE_ALL) << true << int(VenueLoopMode::all);
    QTest::newRow("loop off") << true << int(v1::LOOP_MODE_OFF) << false << int(VenueLoopMode::off);
    // An unspecified loop counts as off, while the shuffle value of the same message is still
    // applied.
    QTest::newRow("unspecified loop") << true << int(v1::LOOP_MODE_UNSPECIFIED) << true << int(VenueLoopMode::off);
}

void TestRemoteCommandDispatch::setMode()
{
    QFETCH(bool, withMode);
    QFETCH(int, loop);
    QFETCH(bool, shuffle);
    QFETCH(int, expectedLoop);
    Rig rig;
    // Starts from the opposite of the expected value. In the "loop off" row shuffle is on before
    // the command, so a handler that left it alone would fail.
    rig.player->setShuffle(!shuffle);
    auto c = command(v1::COMMAND_TYPE_SET_MODE);
    // Calling mutable_play_mode() is enough to make the field present in the message, so the row
    // without a mode must not touch it.
    if (withMode) {
        c.mutable_play_mode()->set_loop(v1::LoopMode(loop));
        c.mutable_play_mode()->set_shuffle(shuffle);
    }
    rig.handle(c);
    QCOMPARE(int(rig.player->options().loopMode), expectedLoop);
    QCOMPARE(rig.player->options().shuffleEnabled, shuffle);
}

void TestRemoteCommandDispatch::otherTargets_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("schedule updated") << int(v1::COMMAND_TYPE_SCHEDULE_UPDATED) << QStringList{"schedule"};
    QTest::newRow("diagnostics") << int(v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS) << QStringList{"diagnostics"};
    QTest::newRow("live log") << int(v1::COMMAND_TYPE_SET_LIVE_LOG) << QStringList{"livelog:120"};
    QTest::newRow("station updated") << int(v1::COMMAND_TYPE_STATION_UPDATED) << QStringList{"updated:st-1@9"};
    QTest::newRow("unspecified") << int(v1::COMMAND_TYPE_UNSPECIFIED) << QStringList{};
}

void TestRemoteCommandDispatch::otherTargets()
{
    QFETCH(int, type);
    QFETCH(QStringList, calls);
    Rig rig;
    auto c = command(v1::CommandType(type));
    // All three fields are filled in for every row, so a row also shows that its type reads the
    // right one: 120 turns up only for the live log, and st-1 with 9 only for the station update.
    c.set_live_log_seconds(120);
    c.set_station_id("st-1");
    c.set_station_version(9);
    // The Rig has already made engine calls to start "a", so the test compares with this copy and
    // not with an empty list.
    const auto before = rig.engine.calls;
    auto probe = rig.handle(c);
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.calls, calls);
    QCOMPARE(rig.engine.calls, before);
    QCOMPARE(rig.publishChecks, 1);   // every command is followed by a publication check
}

void TestRemoteCommandDispatch::setStationIsAwaited()
{
    Rig rig;
    rig.stationGate = std::make_shared<Promise<void>>();
    auto c = command(v1::COMMAND_TYPE_SET_STATION);
    c.set_station_id("st-2");
    auto probe = rig.handle(c);
    QCOMPARE(rig.calls, QStringList{QStringLiteral("station:st-2")});
    // The station was requested but its task is still held, so the command must not be reported as
    // finished.
    QVERIFY(!probe.done());
    rig.stationGate->setValue();
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.publishChecks, 1);
}

void TestRemoteCommandDispatch::supportOriginNeverReachesThePlayer()
{
    Rig rig;
    // The Rig starts out playing. Without this pause, a support PLAY that got through to the
    // player would change nothing visible.
    rig.handle(command(v1::COMMAND_TYPE_PAUSE));
    // The initial playback has left its own entries, so the test checks that the count does not
    // grow.
    const int plays = rig.engine.count(QStringLiteral("play"));
    rig.handle(command(v1::COMMAND_TYPE_PLAY, v1::COMMAND_ORIGIN_QAVI_SUPPORT));
    QCOMPARE(rig.now().intent, PlaybackIntent::paused);
    QCOMPARE(rig.engine.count(QStringLiteral("play")), plays);
    QCOMPARE(rig.calls, (QStringList{"await-reconciliation", "execute:COMMAND_TYPE_PLAY"}));
    // The same type from the customer's admin does start the player: the origin alone decided the
    // route.
    rig.handle(command(v1::COMMAND_TYPE_PLAY, v1::COMMAND_ORIGIN_CUSTOMER_ADMIN));
    QCOMPARE(rig.now().intent, PlaybackIntent::playing);
}

void TestRemoteCommandDispatch::lifecycleCommandsWaitForTheReconciliation()
{
    Rig rig;
    rig.reconciliationGate = std::make_shared<Promise<void>>();
    auto probe = rig.handle(command(v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION, v1::COMMAND_ORIGIN_CUSTOMER_ADMIN));
    QVERIFY(!probe.done());
    // Only the wait has begun; the lifecycle step must not run on a support state that is not yet
    // known.
    QCOMPARE(rig.calls, QStringList{"await-reconciliation"});
    rig.reconciliationGate->setValue();
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.calls, (QStringList{"await-reconciliation", "lifecycle:COMMAND_TYPE_REQUEST_SUPPORT_SESSION"}));
    QCOMPARE(rig.publishChecks, 1);
}

void TestRemoteCommandDispatch::endDrainsTheExecutorFirst()
{
    Rig rig;
    rig.handle(command(v1::COMMAND_TYPE_END_SUPPORT_SESSION, v1::COMMAND_ORIGIN_QAVI_SUPPORT));
    // The executor is closed and drained before the lifecycle step ends the session, so no support
    // command is still running at that point.
    QCOMPARE(rig.calls, (QStringList{"await-reconciliation", "drain-executor",
                                     "lifecycle:COMMAND_TYPE_END_SUPPORT_SESSION"}));
}

void TestRemoteCommandDispatch::unreconciledRouting_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("origin");
    QTest::addColumn<QStringList>("calls");
    // When reconciliation did not succeed, the origin decides. Commands from support go to the
    // executor, even those of a session type, while a session command from the customer's admin
    // has nowhere to go and is dropped.
    QTest::newRow("support lifecycle: the executor answers")
        << int(v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED) << int(v1::COMMAND_ORIGIN_QAVI_SUPPORT)
        << QStringList{"await-reconciliation", "execute:COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED"};
    QTest::newRow("support command: the executor answers")
        << int(v1::COMMAND_TYPE_SET_VOLUME) << int(v1::COMMAND_ORIGIN_QAVI_SUPPORT)
        << QStringList{"await-reconciliation", "execute:COMMAND_TYPE_SET_VOLUME"};
    QTest::newRow("admin lifecycle: dropped")
        << int(v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION) << int(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN)
        << QStringList{"await-reconciliation"};
}

void TestRemoteCommandDispatch::unreconciledRouting()
{
    QFETCH(int, type);
    QFETCH(int, origin);
    QFETCH(QStringList, calls);
    Rig rig;
    // The wait itself still finishes here, as no gate is set; it is the outcome that is negative.
    rig.reconciled = false;
    auto probe = rig.handle(command(v1::CommandType(type), v1::CommandOrigin(origin)));
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.calls, calls);
    QCOMPARE(rig.publishChecks, 1);   // a dropped command still leads to a publication check
}

void TestRemoteCommandDispatch::aFailedStepSkipsThePublication()
{
    Rig rig;
    rig.executeFails = true;
    auto probe = rig.handle(command(v1::COMMAND_TYPE_SKIP, v1::COMMAND_ORIGIN_QAVI_SUPPORT));
    // The exception passes through the handler to the caller, and the publication check after the
    // step is skipped.
    QVERIFY(probe.failed());
    QCOMPARE(probe.errorText(), QStringLiteral("executor failed"));
    QCOMPARE(rig.publishChecks, 0);
    // Later commands are not affected.
    QVERIFY(rig.handle(command(v1::COMMAND_TYPE_PAUSE)).succeeded());
    // The count goes from 0 to 1, so this check belongs to the pause and the failed command added
    // none.
    QCOMPARE(rig.publishChecks, 1);
}

void TestRemoteCommandDispatch::refusals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<std::optional<int>>("expiresIn");   // seconds from the server's now; none: no expiry
    QTest::addColumn<bool>("serverTimeKnown");
    QTest::addColumn<bool>("applied");
    const std::optional<int> none;
    QTest::newRow("no target, no expiry") << QString() << none << true << true;
    QTest::newRow("our instance") << QStringLiteral("proc-1") << none << true << true;
    QTest::newRow("another instance") << QStringLiteral("proc-2") << none << true << false;
    QTest::newRow("expires later") << QString() << std::optional(30) << true << true;
    // The limit itself counts as expired: a command is applied only while its expiry lies after
    // the server's now.
    QTest::newRow("expires exactly now") << QString() << std::optional(0) << true << false;
    QTest::newRow("expired by server time") << QString() << std::optional(-1) << true << false;
    // Without the server's time the expiry cannot be judged, and the command is applied instead of
    // being measured against the local clock.
    QTest::newRow("expired, no server time") << QString() << std::optional(-1) << false << true;
}

void TestRemoteCommandDispatch::refusals()
{
    QFETCH(QString, target);
    QFETCH(std::optional<int>, expiresIn);
    QFETCH(bool, serverTimeKnown);
    QFETCH(bool, applied);
    Rig rig;
    // In the row with -1 the expiry is 2 h 59 min 59 s ahead of the local clock. A handler that
    // used local time would take the command for valid and pause the player.
    const UtcTime server = rig.time.utcNow() + 3h;   // the service's clock differs from ours
    if (serverTimeKnown)
        rig.serverNow = server;
    auto c = command(v1::COMMAND_TYPE_PAUSE);
    c.set_target_client_instance_id(target.toStdString());
    if (expiresIn)
        *c.mutable_expires_at() = v1::toTimestamp(server + std::chrono::seconds(*expiresIn));
    auto probe = rig.handle(c);
    // A refusal is not an error: the task succeeds, and the publication check below still happens
    // once.
    QVERIFY(probe.succeeded());
    QCOMPARE(rig.now().intent, applied ? PlaybackIntent::paused : PlaybackIntent::playing);
    // A record with this tag appears exactly when the command was refused, so a refusal leaves a
    // trace and an applied command adds none.
    QCOMPARE(rig.log.sink.hasTag(QStringLiteral("gateway.command")), !applied);
    QCOMPARE(rig.publishChecks, 1);
}

QAVI_TEST_GUILESS_MAIN(TestRemoteCommandDispatch)
#include "tst_remote_command_dispatch.moc"
