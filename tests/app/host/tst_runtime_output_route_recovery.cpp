// What the host coordinator sees of a real device runtime's player through the runtime's watch
// handle while the runtime runs: the player's record of a failed output route, and what the
// device's row shows (the title, playing, the volume). All of it is gone once the runtime stopped.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "core/async/spawn.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "runtime_scope_rig.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

// The service answers channel "ch-a" with tracks "Morning Light" and "Harbour"; the track bodies
// never come, so the first track stays loading while the player means to play it.
void answerOneChannel(RuntimeHost &host)
{
    host.service.setResponder(kGetChannel, [](const RecordedRequest &request) {
        v1::GetChannelRequest asked;
        asked.ParseFromString(request.message().toStdString());
        v1::GetChannelResponse answer;
        answer.mutable_channel()->set_id(asked.channel_id());
        answer.mutable_channel()->set_name("Lobby");
        for (const auto &[id, title] : {std::pair{"a1", "Morning Light"}, std::pair{"a2", "Harbour"}}) {
            auto *track = answer.add_tracks();
            track->set_id(id);
            track->set_title(title);
            track->set_duration_ms(180000);
        }
        return FakeReply::message(answer);
    });
    answerPendingTracks(host);
}

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

// Runs the shutdown on virtual time: the clock moves on in steps while it runs.
bool shutDown(RuntimeHost &host, const std::shared_ptr<DeviceRuntime> &runtime)
{
    bool done = false;
    spawn(
        [](std::shared_ptr<DeviceRuntime> runtime, bool *done) -> Task<> {
            try {
                co_await runtime->shutdown();
            } catch (...) {
            }
            *done = true;
        }(runtime, &done),
        u"test"_qs);
    for (int i = 0; i < 60 && !done; ++i) {
        (void)QTest::qWaitFor([&] { return done; }, 50);
        host.time->advance(500ms);
    }
    return done;
}

} // namespace

class TestRuntimeOutputRouteRecovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theHostFollowsThePlayersRecordWhileTheRuntimeRuns()
    {
        RuntimeHost host;
        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, nullptr, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        auto factory = std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        auto runtime = factory->build(sampleDescriptor(u"dev-a"_qs),
                                      HostServices{DeviceRuntimeStartReason::outputRecovery,
                                                   HostTransferCoordinatorHandle(host.process->player().transfers())});
        // The handle exists before the runtime runs, as the roster makes it.
        DeviceRuntimeWatchHandle handle(runtime);
        QSignalSpy reports(&handle, &HostDeviceRuntimeHandle::outputRouteRecoveryChanged);
        QCOMPARE(handle.outputRouteRecovery(), std::nullopt);

        awaitShared(runtime->start());
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(runtime->currentState()));
        QCOMPARE(handle.outputRouteRecovery(), OutputRouteRecoveryState{});

        // The player's session marks its route lost on a route fault and asks for recovery.
        OutputRouteRecoveryController &record = scopeOf(runtime)->player().routeRecovery();
        record.setResumeWanted(true);
        record.markLost();
        record.requestRecovery();
        QCOMPARE(reports.count(), 3);
        QCOMPARE(handle.outputRouteRecovery(), (OutputRouteRecoveryState{true, true, 1, 1}));

        QVERIFY(shutDown(host, runtime));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
        QCOMPARE(handle.outputRouteRecovery(), std::nullopt);
        // A stopped runtime resumes nothing.
        QCOMPARE(await(handle.startWhenEngineReady(CancellationToken())), false);
    }

    // The handle answers the row's questions from the runtime's real player and tells of each
    // change: playing a channel, a pause, a volume change and a mute.
    void theHandleShowsWhatThePlayerPlays()
    {
        RuntimeHost host;
        answerOneChannel(host);
        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, nullptr, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        auto factory = std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        auto runtime = factory->build(sampleDescriptor(u"dev-a"_qs),
                                      HostServices{DeviceRuntimeStartReason::coldStart,
                                                   HostTransferCoordinatorHandle(host.process->player().transfers())});
        DeviceRuntimeWatchHandle handle(runtime);
        QSignalSpy changes(&handle, &HostDeviceRuntimeHandle::presentationChanged);
        QCOMPARE(handle.volumeLevel(), std::nullopt);

        awaitShared(runtime->start());
        QVERIFY(changes.count() >= 1);
        QCOMPARE(handle.nowPlayingTitle(), std::nullopt);
        QVERIFY(!handle.isPlaying());
        QCOMPARE(handle.volumeLevel(), std::optional<double>(1.0));
        QVERIFY(!handle.isMuted());

        DevicePlayer &player = scopeOf(runtime)->player();
        spawn(player.nowPlaying().applyRemoteChannel(u"ch-a"_qs), u"test"_qs);
        QTRY_COMPARE_WITH_TIMEOUT(handle.nowPlayingTitle(), std::optional<QString>(u"Morning Light"_qs), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(handle.isPlaying(), 10000);

        int before = int(changes.count());
        handle.togglePlay();
        QTRY_VERIFY_WITH_TIMEOUT(!handle.isPlaying(), 10000);
        QVERIFY(changes.count() > before);
        QCOMPARE(handle.nowPlayingTitle(), std::optional<QString>(u"Morning Light"_qs));

        before = int(changes.count());
        player.volume().setLevel(0.3);
        QCOMPARE(changes.count(), before + 1);
        QCOMPARE(handle.volumeLevel(), std::optional<double>(0.3));
        player.volume().toggleMute();
        QCOMPARE(changes.count(), before + 2);
        QVERIFY(handle.isMuted());
        QCOMPARE(handle.volumeLevel(), std::optional<double>(0.3));

        QVERIFY(shutDown(host, runtime));
        QCOMPARE(handle.nowPlayingTitle(), std::nullopt);
        QCOMPARE(handle.volumeLevel(), std::nullopt);
        QVERIFY(!handle.isMuted());
        QVERIFY(!handle.isPlaying());
    }

    // The host abandons the resume of a recovered player (the device was forgotten meanwhile): the
    // token reaches the real player through the runtime's container, and a paused player is not
    // started. The same resume without the token plays it.
    void anAbandonedResumeStartsNothing_data()
    {
        QTest::addColumn<bool>("abandoned");
        QTest::newRow("abandoned") << true;
        QTest::newRow("not abandoned") << false;
    }
    void anAbandonedResumeStartsNothing()
    {
        QFETCH(bool, abandoned);
        RuntimeHost host;
        answerOneChannel(host);
        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, nullptr, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        auto factory = std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        auto runtime = factory->build(sampleDescriptor(u"dev-a"_qs),
                                      HostServices{DeviceRuntimeStartReason::outputRecovery,
                                                   HostTransferCoordinatorHandle(host.process->player().transfers())});
        DeviceRuntimeWatchHandle handle(runtime);
        awaitShared(runtime->start());
        DevicePlayer &player = scopeOf(runtime)->player();
        spawn(player.nowPlaying().applyRemoteChannel(u"ch-a"_qs), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(handle.isPlaying(), 10000);
        handle.togglePlay();
        QTRY_VERIFY_WITH_TIMEOUT(!handle.isPlaying(), 10000);

        CancellationToken token;
        if (abandoned)
            token.cancel();
        QCOMPARE(await(handle.startWhenEngineReady(token)), !abandoned);
        drainEvents();
        QCOMPARE(handle.isPlaying(), !abandoned);

        QVERIFY(shutDown(host, runtime));
    }

    void cleanupTestCase() { drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestRuntimeOutputRouteRecovery)
#include "tst_runtime_output_route_recovery.moc"
