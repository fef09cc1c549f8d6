// A host player whose route is rebuilt again and again, as a venue's flapping output, a sound
// server that drops streams or restarts, staff moving it, a revoke, a removal or a new roster make
// it over weeks: the program's own roster, runtime and rebind factories build each new runtime or
// engine (the real device scope with its own RPC and gateway transports) against the fake service
// on 127.0.0.1, playing real audio on a sound server of this test's own. After the last rebuild
// the process holds as many threads and open files as after the first, give or take a few, and its
// memory has not grown with the count.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_rebind_factory.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "core/network/device_runtime_transport.h"
#include "core/async/spawn.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/session/now_playing_controller.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/private_sound_server.h"
#include "support/process_usage.h"
#include "support/sound_server_streams.h"
#include "support/test_main.h"
#include "support/tone_channel.h"

#include <QElapsedTimer>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSinkA = QStringLiteral("qavi_rebuild_a");
const QString kSinkB = QStringLiteral("qavi_rebuild_b");
const QString kDevice = QStringLiteral("dev-a");
// A second device in the roster, never started: a removal leaves the roster one.
const QString kOther = QStringLiteral("dev-b");
constexpr auto kTrackLength = 60s;
// Each rebuild once held on to 2 threads, 4 open files and about 1.2 MB: after 50 of them that is
// far past the slack the counts are given.
constexpr int kRebuilds = 50;

enum class Path { endedStream, unpluggedOutput, serverRestart, move, revoke, removal, newRoster };

EndpointId endpointOf(const QString &sink)
{
    return EndpointId::parse(pulseEndpointIdOfSink(sink));
}

bool playsAudibly(const NowPlayingController &controller)
{
    const auto &state = controller.settled();
    return state && state->track.id == u"a1" && state->isAudible && state->intent == PlaybackIntent::playing;
}

// The host's side of one player as the coordinator drives it: the routing store and its binding
// files, the inventory of the sound server's outputs, the roster over the device-scope runtime
// factory, and the rebind factory for moves.
struct HostPlayer {
    PrivateSoundServer &server;
    std::map<QString, QString> &sinkModules;
    RuntimeHost host{RuntimeHost::Options{false, {QStringLiteral("soundserver"), QString()}}};
    QTemporaryDir files;
    OutputRoutingStore routing{Clock::system()};
    OutputRoutingBindingRepository bindings{files.filePath(QStringLiteral("routing"))};
    AudioEndpointInventory inventory{routing, std::make_unique<SoundServerEndpointSource>()};
    HostControllerFactory controllers;
    std::unique_ptr<HostRoster> roster;
    std::shared_ptr<DeviceScopeRebindFactory> rebinds;
    std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(kDevice), sampleDescriptor(kOther)};
    std::int64_t generation = 1;
    // Where the player is bound now.
    QString sink = kSinkA;

    HostPlayer(PrivateSoundServer &server, std::map<QString, QString> &sinkModules)
        : server(server), sinkModules(sinkModules)
    {
        // Channel "ch-a" of one long tone; channel "ch-r" is refused as for a device revoked at the dashboard.
        answerOneToneChannel(host.service, host.content, u"a1"_qs, 440, kTrackLength, u"ch-r"_qs);
        await(inventory.refresh());
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        routing.reserve({device, endpointOf(kSinkA)}, {endpointOf(kSinkA), EndpointPresence::present});
        routing.verifyAndContinue(device, {endpointOf(kSinkA)});
        await(bindings.save(routing.snapshot()));

        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, &routing, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        controllers = playbackHostControllerFactory(
            HostServices{DeviceRuntimeStartReason::coldStart,
                         HostTransferCoordinatorHandle(host.process->player().transfers())},
            DeviceScopeRuntimeFactory::forRoster(std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs))));
        roster = controllers(manifestOf(generation, descriptors), descriptors);
        rebinds = std::make_shared<DeviceScopeRebindFactory>(routing, bindings);
    }

    ~HostPlayer()
    {
        if (roster)
            (void)failureOf(roster->shutdownDevice(kDevice));
    }

    HostDeviceRuntimeHandle *handle() const
    {
        for (const HostRosterEntry &entry : roster->roster())
            if (entry.descriptor.deviceId() == kDevice)
                return entry.runtime;
        return nullptr;
    }

    DeviceScope *scope() const
    {
        HostDeviceRuntimeHandle *runtime = handle();
        return runtime ? runtime->container() : nullptr;
    }

    // Started (or rebuilt) and heard playing: the channel again, or the resume a recovered player
    // gets from the host.
    bool plays()
    {
        DeviceScope *device = scope();
        if (!device)
            return false;
        NowPlayingController &player = device->player().nowPlaying();
        await(player.applyRemoteChannel(u"ch-a"_qs));
        if (!player.settled() || player.settled()->intent != PlaybackIntent::playing)
            await(player.startWhenEngineReady(CancellationToken()));
        return QTest::qWaitFor([&player] { return playsAudibly(player); }, 15000);
    }

    bool start()
    {
        const HostRosterEntry entry = await(roster->startDevice(kDevice));
        return entry.runtime && std::holds_alternative<DeviceRuntimeReady>(entry.runtime->state()) && plays();
    }

    // What the coordinator does once the player's route was lost and its output is listed: the
    // listing again, the route verified on it, and a new runtime of the device on it.
    bool rebuildOnBoundOutput(DeviceRuntimeStartReason reason = DeviceRuntimeStartReason::outputRecovery)
    {
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        // The listing may show a sink loaded a moment ago only at a later look, and a server that
        // has just started again may not answer it yet; the coordinator looks again, as this does.
        const bool listed = QTest::qWaitFor(
            [&] {
                try {
                    await(inventory.refresh());
                } catch (const std::exception &) {
                    return false;
                }
                const std::optional<OutputRouteState> route = routing.stateFor(device);
                return route && route->availability.isPresent();
            },
            10000);
        if (!listed)
            return false;
        routing.verifyAndContinue(device, {endpointOf(sink)});
        await(bindings.save(routing.snapshot()));
        const HostRosterEntry entry = await(roster->retryRuntime(kDevice, reason));
        return entry.runtime && std::holds_alternative<DeviceRuntimeReady>(entry.runtime->state()) && plays();
    }

    bool routeLost() const
    {
        HostDeviceRuntimeHandle *runtime = handle();
        const std::optional<OutputRouteRecoveryState> record = runtime ? runtime->outputRouteRecovery() : std::nullopt;
        return record && record->lost;
    }

    bool rebuild(Path path)
    {
        switch (path) {
        case Path::endedStream:
            if (endPlaybackStreams() < 1 || !QTest::qWaitFor([this] { return routeLost(); }, 10000))
                return false;
            return rebuildOnBoundOutput();
        case Path::unpluggedOutput: {
            if (!server.pactl({QStringLiteral("unload-module"), sinkModules[sink]}))
                return false;
            if (!QTest::qWaitFor([this] { return routeLost(); }, 10000))
                return false;
            await(inventory.refresh());
            sinkModules[sink] = server.loadNullSink(sink);
            return !sinkModules[sink].isEmpty() && rebuildOnBoundOutput();
        }
        case Path::serverRestart:
            if (!server.stop() || !QTest::qWaitFor([this] { return routeLost(); }, 10000))
                return false;
            server.start();
            if (!server.waitReady())
                return false;
            for (const QString &name : {kSinkA, kSinkB})
                sinkModules[name] = server.loadNullSink(name);
            return rebuildOnBoundOutput();
        case Path::move: {
            HostDeviceRuntimeHandle *runtime = handle();
            const std::shared_ptr<DeviceOutputRebindCoordinator> coordinator =
                runtime ? await(DeviceScopeRebindFactory::forHost(rebinds)(runtime->deviceRuntime())) : nullptr;
            if (!coordinator)
                return false;
            const QString to = sink == kSinkA ? kSinkB : kSinkA;
            const auto device = PlaybackHostDeviceId::parse(kDevice);
            const DeviceOutputRebindResult moved =
                await(coordinator->rebind({endpointOf(to), EndpointPresence::present}, {endpointOf(to)}, device,
                                          routing.stateFor(device)->generation));
            if (moved.status != DeviceOutputRebindStatus::promoted)
                return false;
            sink = to;
            runtime->outputRouteRestored();
            return plays();
        }
        case Path::revoke: {
            // The service refuses the device's token: its runtime stops as revoked. A new pairing
            // of it then starts a new one.
            DeviceScope *device = scope();
            if (!device)
                return false;
            spawn(device->player().nowPlaying().applyRemoteChannel(u"ch-r"_qs), u"test"_qs);
            const bool stopped = QTest::qWaitFor(
                [this] {
                    HostDeviceRuntimeHandle *runtime = handle();
                    return runtime && runtime->isRevoked()
                           && std::holds_alternative<DeviceRuntimeStopped>(runtime->state());
                },
                10000);
            return stopped && rebuildOnBoundOutput(DeviceRuntimeStartReason::coldStart);
        }
        case Path::removal: {
            // Removed from the roster, then set up again.
            await(roster->shutdownDevice(kDevice));
            std::vector<DeviceRuntimeDescriptor> without{sampleDescriptor(kOther)};
            roster->applyCommittedManifest(without, manifestOf(++generation, without));
            descriptors = {sampleDescriptor(kDevice, generation), sampleDescriptor(kOther)};
            roster->applyCommittedManifest(descriptors, manifestOf(++generation, descriptors));
            return start();
        }
        case Path::newRoster:
            // The host's players end (a sign-out, the host's recovery) and a new roster starts them.
            await(roster->shutdownDevice(kDevice));
            roster.reset();
            roster = controllers(manifestOf(++generation, descriptors), descriptors);
            return start();
        }
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Path)

class TestRouteRebuildResources : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateSoundServer> m_server;
    std::map<QString, QString> m_sinkModules;

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
        for (const QString &name : {kSinkA, kSinkB}) {
            m_sinkModules[name] = m_server->loadNullSink(name);
            QVERIFY(!m_sinkModules[name].isEmpty());
        }
    }

    void cleanupTestCase()
    {
        drainEvents();
        m_server.reset();
    }

    void aRouteRebuiltOftenLeavesNothingBehind_data()
    {
        QTest::addColumn<Path>("path");
        QTest::newRow("a stream ended by the server") << Path::endedStream;
        QTest::newRow("an output unplugged and back") << Path::unpluggedOutput;
        QTest::newRow("a sound server restart") << Path::serverRestart;
        QTest::newRow("a move to another output") << Path::move;
        QTest::newRow("a revoke and a new pairing") << Path::revoke;
        QTest::newRow("a removal and a new setup") << Path::removal;
        QTest::newRow("a new roster") << Path::newRoster;
    }

    void aRouteRebuiltOftenLeavesNothingBehind()
    {
        QFETCH(Path, path);
        const HangWatchdog watchdog(240s, QTest::currentDataTag());
        QElapsedTimer took;
        took.start();
        RebuildUsage usage;
        {
            HostPlayer player(*m_server, m_sinkModules);
            QVERIFY(player.start());
            for (int round = 1; round <= kRebuilds; ++round) {
                QVERIFY2(player.rebuild(path), qPrintable(u"rebuild " + QString::number(round) + u" did not play"));
                drainEvents();
                usage.after(round);
            }
            const ProcessUsage last = processUsage();
            qInfo().noquote() << "after the first rebuild:" << usage.first.text() << "| the tenth:" << usage.tenth.text()
                              << "| the last:" << last.text() << "|" << took.elapsed() / 1000 << "s";
            QVERIFY2(last.threads <= usage.first.threads + kRebuildThreadSlack,
                     qPrintable(last.text() + u" vs " + usage.first.text()));
            QVERIFY2(last.openFiles <= usage.first.openFiles + kRebuildFileSlack,
                     qPrintable(last.text() + u" vs " + usage.first.text()));
            QVERIFY2(last.memoryKiB - usage.tenth.memoryKiB <= kRebuildGrowthKiB,
                     qPrintable(last.text() + u" vs " + usage.tenth.text()));
        }
    }

    // Once a new runtime has replaced it, or its device left the roster, an old runtime is gone,
    // with its device scope's last parts: nothing of the roster keeps it for the watch the host
    // had on it.
    void aReplacedRuntimeIsLetGo_data()
    {
        QTest::addColumn<Path>("path");
        QTest::newRow("a stream ended by the server") << Path::endedStream;
        QTest::newRow("a revoke and a new pairing") << Path::revoke;
        QTest::newRow("a removal and a new setup") << Path::removal;
    }

    void aReplacedRuntimeIsLetGo()
    {
        QFETCH(Path, path);
        HostPlayer player(*m_server, m_sinkModules);
        QVERIFY(player.start());
        const std::weak_ptr<DeviceRuntime> old = player.handle()->deviceRuntime();
        QVERIFY(!old.expired());
        QVERIFY(player.rebuild(path));
        QVERIFY(player.handle()->deviceRuntime());
        QTRY_VERIFY_WITH_TIMEOUT(old.expired(), 5000);
    }

    // A move whose coordinator is still held when the device is rebuilt (its runtime, scope and
    // engine gone): the move fails without reaching anything of the old runtime, and the new
    // runtime plays on where it was.
    void aMoveHeldPastItsRuntimeReachesNothingOfIt()
    {
        HostPlayer player(*m_server, m_sinkModules);
        QVERIFY(player.start());
        const std::shared_ptr<DeviceOutputRebindCoordinator> coordinator =
            await(DeviceScopeRebindFactory::forHost(player.rebinds)(player.handle()->deviceRuntime()));
        QVERIFY(coordinator);
        const std::weak_ptr<DeviceRuntime> old = player.handle()->deviceRuntime();
        QVERIFY(player.rebuild(Path::endedStream));
        QTRY_VERIFY_WITH_TIMEOUT(old.expired(), 5000);

        const auto device = PlaybackHostDeviceId::parse(kDevice);
        const DeviceOutputRebindResult moved =
            await(coordinator->rebind({endpointOf(kSinkB), EndpointPresence::present}, {endpointOf(kSinkB)}, device,
                                      player.routing.stateFor(device)->generation));
        QVERIFY2(moved.status != DeviceOutputRebindStatus::promoted, qPrintable(deviceOutputRebindStatusName(moved.status)));
        DeviceScope *scope = player.scope();
        QVERIFY(scope);
        QVERIFY(playsAudibly(scope->player().nowPlaying()));
    }

    // A runtime that stopped for good stays in its roster entry (a revoked device until it is
    // paired again, a device whose removal waits for the network, every device as the host
    // ends): it keeps neither of its transports, nor their connections and threads.
    void aStoppedRuntimeKeepsNoTransport_data()
    {
        QTest::addColumn<bool>("revoked");
        QTest::newRow("shut down") << false;
        QTest::newRow("revoked") << true;
    }

    void aStoppedRuntimeKeepsNoTransport()
    {
        QFETCH(bool, revoked);
        HostPlayer player(*m_server, m_sinkModules);
        QVERIFY(player.start());
        DeviceScope *scope = player.scope();
        QVERIFY(scope);
        const std::weak_ptr<DeviceRuntimeTransport> rpc = scope->runtimeRpcTransport();
        const std::weak_ptr<DeviceRuntimeTransport> gateway = scope->runtimeGatewayTransport();
        const std::shared_ptr<DeviceRuntime> runtime = player.handle()->deviceRuntime();
        QVERIFY(runtime && !rpc.expired() && !gateway.expired());

        if (revoked) {
            spawn(scope->player().nowPlaying().applyRemoteChannel(u"ch-r"_qs), u"test"_qs);
            QTRY_VERIFY_WITH_TIMEOUT(runtime->isRevoked(), 10000);
        } else {
            await(player.roster->shutdownDevice(kDevice));
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()), 10000);
        // Still the device's runtime, as its entry keeps it.
        QCOMPARE(player.handle()->deviceRuntime(), runtime);
        // A report still on its way holds the gateway's only until the closed transport ends it.
        QTRY_VERIFY_WITH_TIMEOUT(rpc.expired(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(gateway.expired(), 5000);
    }
};

QAVI_TEST_GUILESS_MAIN(TestRouteRebuildResources)
#include "tst_route_rebuild_resources.moc"
