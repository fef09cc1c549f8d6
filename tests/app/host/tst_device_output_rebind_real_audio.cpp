// Moving a playing device to another output, with real audio: a device runtime from the roster
// plays on the test's own sink a; its rebind coordinator, made by the host's factory for the
// runtime, moves it to sink c, where it is then heard, and nowhere else. Unloading c while it
// plays faults the device's engine, the route is marked missing under a new generation, and the
// tone reaches neither a, b nor the default sink. Other tests play on the same sound server, so
// the sinks are this test's own and the default sink is only checked for this test's tone.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_rebind_factory.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "features/player/data/volume/volume_controller.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/playback_host_controller.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/test_main.h"
#include "support/tone_channel.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSinkA = QStringLiteral("qavi_rebind_a");
const QString kSinkB = QStringLiteral("qavi_rebind_b");
const QString kSinkC = QStringLiteral("qavi_rebind_c");
const QString kDefaultSink = QStringLiteral("qavi_null");
const QString kDevice = QStringLiteral("dev-a");
constexpr auto kTrackLength = 60s;
// A tone no other test plays, so that the shared default sink can be checked for it.
constexpr double kTone = 587.33;

EndpointId endpointOf(const QString &sink)
{
    return EndpointId::parse(pulseEndpointIdOfSink(sink));
}

bool playsAudibly(const NowPlayingController &controller)
{
    const auto &state = controller.settled();
    return state && state->track.id == u"a1" && state->isAudible && state->intent == PlaybackIntent::playing;
}

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

// The tone's amplitude in half a second of a recording, past the recorder's start-up.
double toneIn(const std::vector<float> &samples)
{
    const auto at = [](Duration t) { return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6); };
    if (qsizetype(samples.size()) < at(800ms))
        return -1;
    return signal::toneAmplitude(samples, at(300ms), at(500ms), kTone);
}

// The device of a host, started from the roster and verified on a, as the host runs it: the
// routing store, the binding files in a temporary folder and the inventory following the server.
struct PlayingDevice {
    RuntimeHost host{RuntimeHost::Options{false, {QStringLiteral("soundserver"), QString()}}};
    QTemporaryDir files;
    OutputRoutingStore routing{Clock::system()};
    OutputRoutingBindingRepository bindings{files.filePath(QStringLiteral("routing"))};
    AudioEndpointInventory inventory{routing, std::make_unique<SoundServerEndpointSource>()};
    std::unique_ptr<PlaybackHostController> roster;
    std::shared_ptr<DeviceRuntime> runtime;
    DeviceScope *scope = nullptr;

    PlayingDevice()
    {
        // Channel "ch-a" of one track "a1", a long tone.
        answerOneToneChannel(host.service, host.content, u"a1"_qs, kTone, kTrackLength);
        await(inventory.refresh());
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        routing.reserve({device, endpointOf(kSinkA)}, {endpointOf(kSinkA), EndpointPresence::present});
        routing.verifyAndContinue(device, {endpointOf(kSinkA)});
        await(bindings.save(routing.snapshot()));

        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, &routing, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        const std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(kDevice)};
        roster = std::make_unique<PlaybackHostController>(
            manifestOf(1, descriptors), descriptors,
            HostServices{DeviceRuntimeStartReason::coldStart,
                         HostTransferCoordinatorHandle(host.process->player().transfers())},
            DeviceScopeRuntimeFactory::forRoster(std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs))));
        const auto entry = await(roster->startDevice(kDevice));
        runtime = entry->runtime();
        if (runtime)
            scope = scopeOf(runtime);
    }

    ~PlayingDevice()
    {
        if (roster)
            (void)failureOf(roster->shutdownDevice(kDevice));
    }

    bool started() const { return runtime && std::holds_alternative<DeviceRuntimeReady>(runtime->currentState()) && scope; }
};

} // namespace

class TestDeviceOutputRebindRealAudio : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sinkA;
    std::unique_ptr<OwnNullSink> m_sinkB;
    std::unique_ptr<OwnNullSink> m_sinkC;

    // What each monitor heard of the tone, recorded at once for a little over a second: the own
    // sinks by name (absent once unloaded), and the default sink.
    std::map<QString, double> record()
    {
        std::map<QString, std::unique_ptr<MonitorRecorder>> recorders;
        for (const auto *sink : {&m_sinkA, &m_sinkB, &m_sinkC})
            if (*sink)
                recorders.emplace((*sink)->name(), std::make_unique<MonitorRecorder>((*sink)->monitor()));
        recorders.emplace(kDefaultSink, std::make_unique<MonitorRecorder>(kDefaultSink + u".monitor"));
        for (auto &[name, recorder] : recorders)
            if (!recorder->start())
                return {};
        QTest::qWait(1200);
        std::map<QString, double> heard;
        for (auto &[name, recorder] : recorders)
            heard[name] = toneIn(recorder->stop());
        QStringList shown;
        for (const auto &[name, amplitude] : heard)
            shown << name + u'=' + QString::number(amplitude);
        qInfo().noquote() << "heard:" << shown.join(u", ");
        return heard;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        m_sinkC = std::make_unique<OwnNullSink>(kSinkC);
        QVERIFY(m_sinkA->isLoaded() && m_sinkB->isLoaded() && m_sinkC->isLoaded());
    }

    // The chosen output is not there after all (the sound server refuses the candidate's stream):
    // the move fails during the candidate's qualification, before anything durable changed, so the
    // device goes back to a on a rebuilt, paused engine; the hold on the candidate is released.
    // Play is then heard on a.
    void aMoveThatFailsBeforePersistingGoesBackToTheOldOutput_data()
    {
        QTest::addColumn<bool>("wasPlaying");
        QTest::newRow("playing") << true;
        QTest::newRow("paused") << false;
    }
    void aMoveThatFailsBeforePersistingGoesBackToTheOldOutput()
    {
        QFETCH(bool, wasPlaying);
        PlayingDevice playing;
        QVERIFY(playing.started());
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        const EndpointId nowhere = endpointOf(QStringLiteral("qavi_rebind_nowhere"));
        NowPlayingController &player = playing.scope->player().nowPlaying();
        await(player.applyRemoteChannel(u"ch-a"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(player), 15000);
        if (!wasPlaying) {
            player.pause();
            QTRY_VERIFY_WITH_TIMEOUT(player.settled() && !player.settled()->isAudible, 5000);
        }
        const QStringList filesBefore = filesBelow(playing.files.path());

        const std::shared_ptr<DeviceOutputRebindCoordinator> coordinator = await(
            DeviceScopeRebindFactory::forHost(std::make_shared<DeviceScopeRebindFactory>(playing.routing, playing.bindings))(
                playing.runtime));
        const OutputRouteState before = *playing.routing.stateFor(device);
        const DeviceOutputRebindResult moved =
            await(coordinator->rebind({nowhere, EndpointPresence::present}, {nowhere}, device, before.generation));
        QCOMPARE(deviceOutputRebindStatusName(moved.status), u"recovered"_qs);
        QCOMPARE(moved.failedStage, std::optional(DeviceOutputRebindFailureStage::qualifyCandidate));

        // Nothing durable changed; the candidate's output is free again.
        QCOMPARE(playing.routing.stateFor(device)->binding.endpointId, endpointOf(kSinkA));
        QCOMPARE(filesBelow(playing.files.path()), filesBefore);
        playing.routing.releaseDiagnostic(playing.routing.reserveDiagnostic(nowhere));

        // Paused, whatever it did before the move, until Play is pressed.
        auto heard = record();
        QVERIFY(player.settled() && player.settled()->intent != PlaybackIntent::playing);
        QVERIFY2(heard[kSinkA] < 0.02, qPrintable(QString::number(heard[kSinkA])));
        player.togglePlay();
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(player), 15000);
        heard = record();
        QVERIFY2(heard[kSinkA] > 0.2, qPrintable(QString::number(heard[kSinkA])));
        QVERIFY2(heard[kSinkB] < 0.02, qPrintable(QString::number(heard[kSinkB])));
        QVERIFY2(heard[kDefaultSink] < 0.02, qPrintable(QString::number(heard[kDefaultSink])));
    }

    void aPlayingDeviceMovesToAnotherOutputAndFaultsWhenThatOutputGoes()
    {
        PlayingDevice playing;
        QVERIFY(playing.started());
        OutputRoutingStore &routing = playing.routing;
        OutputRoutingBindingRepository &bindings = playing.bindings;
        const std::shared_ptr<DeviceRuntime> &runtime = playing.runtime;
        DeviceScope *scope = playing.scope;
        const auto device = PlaybackHostDeviceId::parse(kDevice);

        // The host's rebind factory: one coordinator for the runtime while it is held.
        const DeviceOutputRebindFactory rebinds =
            DeviceScopeRebindFactory::forHost(std::make_shared<DeviceScopeRebindFactory>(routing, bindings));
        const std::shared_ptr<DeviceOutputRebindCoordinator> coordinator = await(rebinds(runtime));
        QVERIFY(coordinator);
        QCOMPARE(await(rebinds(runtime)).get(), coordinator.get());

        auto *engine = dynamic_cast<ReplaceableAudioEngine *>(scope->player().audioEngine());
        QVERIFY(engine);
        int faults = 0;
        const StreamSubscription faultWatch = engine->outputRouteFaultStream().listen([&faults](const OutputRouteFault &) { ++faults; });

        // It plays on a.
        NowPlayingController &player = scope->player().nowPlaying();
        await(player.applyRemoteChannel(u"ch-a"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(player), 15000);
        auto heard = record();
        QVERIFY2(heard[kSinkA] > 0.2, qPrintable(QString::number(heard[kSinkA])));
        QVERIFY(heard[kSinkC] < 0.02);

        // The player's level, which the engine built for c must keep.
        scope->player().volume().setLevel(0.4);
        const double levelBefore = engine->volume();
        QCOMPARE(levelBefore, 0.4);

        // The staged move to c.
        const RoutingGeneration before = routing.stateFor(device)->generation;
        const DeviceOutputRebindResult moved =
            await(coordinator->rebind({endpointOf(kSinkC), EndpointPresence::present}, {endpointOf(kSinkC)}, device, before));
        QVERIFY2(moved.status == DeviceOutputRebindStatus::promoted, qPrintable(deviceOutputRebindStatusName(moved.status)
                                                                                + u' ' + moved.error));
        QCOMPARE(routing.stateFor(device)->binding.endpointId, endpointOf(kSinkC));
        const OutputRoutingBindingLoad onDisk = await(OutputRoutingBindingRepository(bindings.directory()).load());
        const auto *loaded = std::get_if<OutputRoutingBindingsLoaded>(&onDisk);
        QVERIFY(loaded);
        QCOMPARE(loaded->snapshot.bindings().size(), size_t(1));
        QCOMPARE(loaded->snapshot.bindings().front().endpointId, endpointOf(kSinkC));
        QCOMPARE(faults, 0);
        QCOMPARE(engine->volume(), levelBefore);

        // Paused on c until Play is pressed, as the venue does; then heard on c only.
        QVERIFY(player.settled() && player.settled()->intent != PlaybackIntent::playing);
        scope->player().volume().setLevel(1.0);
        player.togglePlay();
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(player), 15000);
        heard = record();
        QVERIFY2(heard[kSinkC] > 0.2, qPrintable(QString::number(heard[kSinkC])));
        QVERIFY2(heard[kSinkA] < 0.02, qPrintable(QString::number(heard[kSinkA])));
        QVERIFY2(heard[kSinkB] < 0.02, qPrintable(QString::number(heard[kSinkB])));
        QVERIFY2(heard[kDefaultSink] < 0.02, qPrintable(QString::number(heard[kDefaultSink])));

        // c goes away while the device plays: one fault, the route missing under a new generation,
        // and the tone moves nowhere.
        const RoutingGeneration promoted = routing.stateFor(device)->generation;
        m_sinkC.reset();
        QTRY_COMPARE_WITH_TIMEOUT(faults, 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(routing.stateFor(device)->availability.presence, EndpointPresence::missing, 10000);
        QVERIFY(routing.stateFor(device)->generation.value > promoted.value);
        heard = record();
        QVERIFY(!heard.contains(kSinkC));
        QVERIFY2(heard[kSinkA] < 0.02, qPrintable(QString::number(heard[kSinkA])));
        QVERIFY2(heard[kSinkB] < 0.02, qPrintable(QString::number(heard[kSinkB])));
        QVERIFY2(heard[kDefaultSink] < 0.02, qPrintable(QString::number(heard[kDefaultSink])));
        QCOMPARE(faults, 1);

        // A stopped runtime has no coordinator to give.
        await(playing.roster->shutdownDevice(kDevice));
        QCOMPARE(refusalOf([&] { await(rebinds(runtime)); }),
                 QStringLiteral("state: Device runtime dev-a is not running"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceOutputRebindRealAudio)
#include "tst_device_output_rebind_real_audio.moc"
