// A player added through the host coordinator starts for real: the coordinator over real stores in
// a temporary folder, the test keyring and the fake service builds its roster with the host's
// controller factory over device-scope runtimes. The committed player's runtime comes up Ready on
// the output it was bound to (this test's own null sink, where its music is then heard) with the
// token its commit stored in the keyring, and the first call it makes to the service carries that
// token.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/host/host_device_runtimes.h"
#include "app/scope/device_player.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/session/now_playing_controller.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/test_main.h"
#include "support/tone_channel.h"

#include "features/playback_host/coordinator/host_coordinator_rig.h"

#include <QScopeGuard>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_committed_player");
const QString kDeviceName = QStringLiteral("Quầy bar");
constexpr auto kTrackLength = 60s;
constexpr double kTone = 523.25;

// The setup's own calls (sign-in, account, provisioning), as opposed to a player's.
bool isSetupCall(const QString &path)
{
    return FakeProvisioningService::handles(path) || path.startsWith(u"/qavi.music.v1.AuthService/")
        || path.startsWith(u"/qavi.music.v1.CustomerService/") || path.startsWith(u"/qavi.music.v1.BranchService/")
        || path.startsWith(u"/qavi.music.v1.ZoneService/") || path.startsWith(u"/qavi.music.v1.DeviceService/ListDevices");
}

std::shared_ptr<DeviceRuntime> runtimeOf(const HostRosterEntry &entry)
{
    auto *watched = dynamic_cast<DeviceRuntimeWatchHandle *>(entry.runtime);
    return watched ? watched->runtime() : nullptr;
}

} // namespace

class TestCommittedPlayerRealAudio : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
        m_sink = std::make_unique<OwnNullSink>(kSink);
        QVERIFY(m_sink->isLoaded());
    }

    void aCommittedPlayerStartsOnItsOutputWithItsStoredToken()
    {
        HostRig rig;
        // The process the players run in speaks to the same fake service as the setup.
        RuntimeHost host(RuntimeHost::Options{false, {QStringLiteral("soundserver"), QString()}, &rig.service});
        // Channel "ch-1" of one long tone "t1".
        answerOneToneChannel(rig.service, host.content, u"t1"_qs, kTone, kTrackLength);
        const QString endpoint = pulseEndpointIdOfSink(kSink);
        rig.inventory.outputs = {{endpoint, QStringLiteral("Loa quầy"), false}};

        // The host as its bootstrap builds it: the coordinator's controller factory makes the
        // roster over credentialed device-scope runtimes routed through the host's routing store.
        rig.process = std::make_unique<HostProcess>(rig.dir.path(), rig.time);
        // The players stop, and the host goes, before the process they run in.
        const auto stopThePlayers = qScopeGuard([&rig] {
            if (auto *roster = dynamic_cast<PlaybackHostControllerRoster *>(rig.process->coordinator
                                                                                ? rig.process->coordinator->controller()
                                                                                : nullptr))
                for (const auto &entry : roster->roster())
                    (void)failureOf(roster->controller().shutdownDevice(entry.descriptor.deviceId()));
            rig.process.reset();
        });
        HostCoordinatorServices services = rig.services(*rig.process);
        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, &rig.process->routing, {}};
        services.controllerFactory = deviceScopeControllerFactory(
            *host.process, std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs)), rig.credentials);
        rig.process->coordinator = std::make_unique<HostCoordinator>(std::move(services), HostStartupUnconfigured{});
        HostCoordinator &coordinator = *rig.process->coordinator;
        await(coordinator.start({}));

        const HostAuthorization authorization = rig.signIn();
        const QList<HostAudioEndpoint> endpoints = await(coordinator.list());
        QCOMPARE(endpoints.size(), 1);
        HostSetupCommitRequest request;
        request.authorizationId = authorization.authorizationId;
        request.usageMode = UsageMode::multi;
        request.location = authorization.locations.front();
        request.deviceName = kDeviceName;
        request.selectionToken = endpoints.front().selectionToken;
        request.listenTestAcknowledged = true;
        const size_t setupCalls = rig.service.requests().size();
        const HostSetupCompletion done = await(coordinator.commit(request));

        // The token the commit stored is the one the service minted for the player.
        const QString deviceId = done.deviceId;
        const std::optional<DeviceScopedCredential> stored = await(rig.credentials.read(deviceId));
        QVERIFY(stored);
        QCOMPARE(stored->token, rig.fake.operations.begin()->second.token);
        QVERIFY(!stored->token.isEmpty());

        // Its runtime is Ready, bound to the own sink through a verified route.
        const std::optional<HostRosterEntry> entry = coordinator.rosterEntry(deviceId);
        QVERIFY(entry);
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(entry->state));
        const std::shared_ptr<DeviceRuntime> runtime = runtimeOf(*entry);
        QVERIFY(runtime);
        const auto route = rig.process->routing.stateFor(PlaybackHostDeviceId::parse(deviceId));
        QVERIFY(route && route->activationRequest);
        QCOMPARE(route->binding.endpointId.text(), endpoint);
        DeviceScope *scope =
            runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); }).value_or(nullptr);
        QVERIFY(scope);
        QTRY_VERIFY_WITH_TIMEOUT(scope->player().currentRouteAdapter() != nullptr, 10000);

        // It plays there.
        NowPlayingController &player = scope->player().nowPlaying();
        await(player.applyRemoteChannel(u"ch-1"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(player.settled() && player.settled()->isAudible, 15000);
        MonitorRecorder onSink(m_sink->monitor());
        QVERIFY(onSink.start());
        QTest::qWait(1000);
        const auto heard = onSink.stop();
        const auto at = [](Duration t) { return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6); };
        QVERIFY(qsizetype(heard.size()) > at(800ms));
        const double tone = signal::toneAmplitude(heard, at(300ms), at(500ms), kTone);
        QVERIFY2(tone > 0.2, qPrintable(QString::number(tone)));

        // The player's first call to the service, and every later one, carried the stored token.
        std::vector<RecordedRequest> playerCalls;
        for (size_t i = setupCalls; i < rig.service.requests().size(); ++i)
            if (!isSetupCall(rig.service.requests().at(i).path))
                playerCalls.push_back(rig.service.requests().at(i));
        QVERIFY(playerCalls.size() >= 2);
        qInfo().noquote() << "the player's first call:" << playerCalls.front().path;
        QCOMPARE(deviceTokenOf(playerCalls.front()), stored->token);
        for (const RecordedRequest &call : playerCalls)
            QVERIFY2(deviceTokenOf(call) == stored->token,
                     qPrintable(call.path + u" carried " + QString::fromUtf8(call.header("authorization"))));
    }
};

QAVI_TEST_GUILESS_MAIN(TestCommittedPlayerRealAudio)
#include "tst_committed_player_real_audio.moc"
