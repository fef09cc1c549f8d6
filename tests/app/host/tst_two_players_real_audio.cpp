// Two players of the playback host side by side in one process, with real audio: two device
// runtimes from the roster over one routing store and one cache manager, each with its own token
// on the fake service and its own null sink (loaded by the test), play at once. Each sink hears
// only its own device's tone; the service sees each device's requests under that device's token
// only; a rejected token revokes one runtime while the other plays on; shutting one down leaves the
// other playing and the shared cache intact.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/routing/pulse_route_adapter.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/playback_host_controller.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/playback_host/host_records_fixtures.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/test_main.h"

#include <QFileInfo>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kSinkA = QStringLiteral("qavi_two_players_a");
const QString kSinkB = QStringLiteral("qavi_two_players_b");
constexpr auto kTrackLength = 60s;
constexpr double kAmplitude = 0.5;
constexpr double kToneA = 440;
constexpr double kToneB = 660;

qsizetype samplesOf(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

// The service: device A's token gets channel "ch-a" of track "a1" (440 Hz), B's "ch-b" of "b1"
// (660 Hz); a token in `rejected` is answered "unauthenticated".
void answerTwoDevices(RuntimeHost &host, std::shared_ptr<QStringList> rejected)
{
    host.content.files.insert("/a1.wav", toneWav(kToneA, kTrackLength, kAmplitude));
    host.content.files.insert("/b1.wav", toneWav(kToneB, kTrackLength, kAmplitude));
    host.service.setResponder(kGetChannel, [rejected](const RecordedRequest &request) {
        if (rejected->contains(deviceTokenOf(request)))
            return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device revoked"));
        v1::GetChannelRequest asked;
        asked.ParseFromString(request.message().toStdString());
        v1::GetChannelResponse answer;
        answer.mutable_channel()->set_id(asked.channel_id());
        answer.mutable_channel()->set_name("Lobby");
        auto *track = answer.add_tracks();
        track->set_id(asked.channel_id().substr(3) + "1");
        track->set_title("Song " + track->id());
        track->set_duration_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(kTrackLength).count()));
        return FakeReply::message(answer);
    });
    v1::AcquirePlaybackSlotResponse slot;
    slot.set_session_id("session-1");
    host.service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"),
                            FakeReply::message(slot));
    host.service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot"),
                            FakeReply::message(v1::ReleasePlaybackSlotResponse()));
    const auto handle = [&host](const RecordedRequest &request) {
        v1::GetStreamHandleRequest asked;
        asked.ParseFromString(request.message().toStdString());
        v1::GetStreamHandleResponse answer;
        auto *handle = answer.mutable_handle();
        handle->set_track_id(asked.track_id());
        handle->set_url(host.content.url(u'/' + QString::fromStdString(asked.track_id()) + u".wav")
                            .toString()
                            .toStdString());
        handle->set_content_type("audio/wav");
        handle->set_content_key(std::string(32, 'k'));
        handle->set_key_scheme("AES-256-GCM");
        return FakeReply::message(answer);
    };
    host.service.setResponder(kStreamHandle, handle);
    host.service.setResponder(kDownloadHandle, handle);
}

bool playsAudibly(const NowPlayingController &controller, const QString &trackId)
{
    const auto &state = controller.settled();
    return state && state->track.id == trackId && state->isAudible && state->intent == PlaybackIntent::playing;
}

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

// What a monitor heard over `length`: the amplitude of each of the two tones.
struct Heard {
    double a = 0;
    double b = 0;
};

Heard heardOn(const std::vector<float> &samples)
{
    // Past the recorder's start-up, half a second of the tones.
    const qsizetype from = samplesOf(300ms);
    const qsizetype count = samplesOf(500ms);
    if (qsizetype(samples.size()) < from + count)
        return {};
    return {signal::toneAmplitude(samples, from, count, kToneA), signal::toneAmplitude(samples, from, count, kToneB)};
}

} // namespace

class TestTwoPlayersRealAudio : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sinkA;
    std::unique_ptr<OwnNullSink> m_sinkB;

    // Both monitors recorded at once for `length`.
    std::pair<Heard, Heard> record(Duration length = 1200ms)
    {
        MonitorRecorder a(m_sinkA->monitor());
        MonitorRecorder b(m_sinkB->monitor());
        if (!a.start() || !b.start())
            return {};
        QTest::qWait(int(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()));
        return {heardOn(a.stop()), heardOn(b.stop())};
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        if (!m_sinkA->isLoaded() || !m_sinkB->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void twoPlayersPlaySideBySide()
    {
        RuntimeHost host(RuntimeHost::Options{false, {QStringLiteral("soundserver"), QString()}});
        auto rejected = std::make_shared<QStringList>();
        answerTwoDevices(host, rejected);

        // The host's routing: A on its sink, B on the other, both verified.
        OutputRoutingStore routing(Clock::system());
        for (const auto &[device, sink] : {std::pair{u"dev-a"_qs, kSinkA}, std::pair{u"dev-b"_qs, kSinkB}}) {
            const auto id = PlaybackHostDeviceId::parse(device);
            const auto endpoint = EndpointId::parse(u"pulse/" + sink);
            routing.reserve({id, endpoint}, {endpoint, EndpointPresence::present});
            routing.verifyAndContinue(id, {endpoint});
        }

        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, &routing, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &descriptor) -> std::optional<QString> {
            return u"qdv_" + descriptor.deviceId().mid(4);
        };
        const std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(u"dev-a"_qs), sampleDescriptor(u"dev-b"_qs)};
        const HostManifest manifest = manifestOf(1, descriptors);
        inputs.selectedDevice = [manifest] { return manifest.selectedDeviceId(); };
        auto factory = std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        PlaybackHostController roster(manifest, descriptors,
                                      HostServices{DeviceRuntimeStartReason::coldStart,
                                                   HostTransferCoordinatorHandle(host.process->player().transfers())},
                                      DeviceScopeRuntimeFactory::forRoster(factory));
        auto entryA = await(roster.startDevice(u"dev-a"_qs));
        auto entryB = await(roster.startDevice(u"dev-b"_qs));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(entryA->state()));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(entryB->state()));
        const std::shared_ptr<DeviceRuntime> runtimeA = entryA->runtime();
        const std::shared_ptr<DeviceRuntime> runtimeB = entryB->runtime();
        QCOMPARE(runtimeA->identity().runtimeGeneration, 1);
        DeviceScope *a = scopeOf(runtimeA);
        DeviceScope *b = scopeOf(runtimeB);
        QVERIFY(a && b);
        QTRY_VERIFY_WITH_TIMEOUT(a->player().audioEngine() && b->player().audioEngine(), 10000);
        QCOMPARE(a->player().cache(), host.cache);
        QCOMPARE(b->player().cache(), host.cache);
        QVERIFY(a->player().currentRouteAdapter() && b->player().currentRouteAdapter());
        // Each engine holds its device's media-session binding; the selected device is the one the
        // system sees.
        QCOMPARE(host.media.selectedDeviceId(), std::optional<QString>(u"dev-a"_qs));
        QCOMPARE(failureText<StateError>([&] { (void)host.media.bind(u"dev-b"_qs); }),
                 QStringLiteral("A media session is already bound for Device dev-b"));

        // Each device's output qualifies on real traces: a new paused engine over a new adapter of
        // the device plays the check sound on both decks, and the output acknowledges both.
        for (DeviceScope *scope : {a, b}) {
            auto *engine = dynamic_cast<ReplaceableAudioEngine *>(scope->player().audioEngine());
            QVERIFY(engine);
            auto adapter = std::make_shared<PulseRouteAdapter>(
                PlaybackHostDeviceId::parse(scope->runtime().identity().deviceId), routing, scope->logger());
            std::unique_ptr<AudioEngine> candidate = await(engine->buildPausedEngine(adapter));
            const QString failure = failureOf(candidate->qualifyRoutedOutput());
            QVERIFY2(failure == u"<no failure>", qPrintable(failure));
            QVERIFY(adapter->crossfadeQualified());
            await(candidate->dispose());
        }

        // Both play at once; each sink holds only its own device's tone.
        NowPlayingController &playerA = a->player().nowPlaying();
        NowPlayingController &playerB = b->player().nowPlaying();
        await(playerA.applyRemoteChannel(u"ch-a"_qs));
        await(playerB.applyRemoteChannel(u"ch-b"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(playerA, u"a1"_qs), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(playerB, u"b1"_qs), 15000);
        const auto [onA, onB] = record();
        qInfo() << "sink a:" << onA.a << onA.b << "sink b:" << onB.a << onB.b;
        QVERIFY2(onA.a > 0.2 && onA.b < 0.02, qPrintable(QString::number(onA.a) + u" " + QString::number(onA.b)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(QString::number(onB.a) + u" " + QString::number(onB.b)));

        // The service saw A's requests under A's token only, B's under B's.
        int namedA = 0;
        int namedB = 0;
        for (const auto &request : host.service.requests()) {
            const QString token = deviceTokenOf(request);
            QVERIFY2(token == u"qdv_a" || token == u"qdv_b",
                     qPrintable(request.path + u" carried " + QString::fromUtf8(request.header("authorization"))));
            const QString device = deviceNamedBy(request);
            if (device.isEmpty())
                continue;
            QVERIFY2(token == u"qdv_" + device, qPrintable(request.path + u" of " + device + u" under " + token));
            (device == u"a" ? namedA : namedB)++;
        }
        QVERIFY(namedA >= 2 && namedB >= 2);

        // The service rejects A's token: A is marked revoked, B plays on.
        rejected->append(u"qdv_a"_qs);
        // A asks for another channel of its own.
        (void)failureOf(playerA.applyRemoteChannel(u"ch-a2"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(runtimeA->isRevoked(), 5000);
        QVERIFY(!runtimeB->isRevoked());
        // A revoked player ends its playback by itself: its runtime stops and its sink falls
        // silent, while B plays on.
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<DeviceRuntimeStopped>(runtimeA->currentState()), 5000);
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(runtimeB->currentState()));
        const auto [revokedA, revokedB] = record();
        qInfo() << "after A was revoked, sink a:" << revokedA.a << "sink b:" << revokedB.b;
        QVERIFY(revokedA.a < 0.02 && revokedA.b < 0.02);
        QVERIFY(revokedB.b > 0.2 && revokedB.a < 0.02);
        QVERIFY(playsAudibly(playerB, u"b1"_qs));
        const auto [afterRevokeA, afterRevokeB] = record();
        QVERIFY(afterRevokeB.b > 0.2);

        // A shuts down: B plays on, and the shared cache keeps both devices' tracks.
        QTRY_VERIFY_WITH_TIMEOUT(host.cache->has(u"a1"_qs) && host.cache->has(u"b1"_qs), 15000);
        const QString cacheFolder = host.cache->directory();
        await(roster.shutdownDevice(u"dev-a"_qs));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtimeA->currentState()));
        QVERIFY(scopeOf(runtimeA) == nullptr);
        QVERIFY(!host.cache->isDisposed());
        QVERIFY(host.cache->has(u"a1"_qs) && host.cache->has(u"b1"_qs));
        QVERIFY(QFileInfo(cacheFolder).isDir());
        QVERIFY(playsAudibly(playerB, u"b1"_qs));
        const auto [afterStopA, afterStopB] = record();
        qInfo() << "after A stopped, sink a:" << afterStopA.a << "sink b:" << afterStopB.b;
        QVERIFY(afterStopA.a < 0.02);
        QVERIFY(afterStopB.b > 0.2 && afterStopB.a < 0.02);

        await(roster.shutdownDevice(u"dev-b"_qs));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtimeB->currentState()));
        QVERIFY(!host.cache->isDisposed());
    }
};

QAVI_TEST_GUILESS_MAIN(TestTwoPlayersRealAudio)
#include "tst_two_players_real_audio.moc"
