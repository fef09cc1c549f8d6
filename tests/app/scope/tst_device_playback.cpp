// A paired device plays a channel end to end: the channel and stream handles from the fake
// service, encrypted bodies from the local content network, the real engine to a null sink of its
// own, the cache and the stored queue in a temporary data folder.

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "channel_playback_answers.h"
#include "support/audio_fixtures.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/monitor_recorder.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace qavi;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kSink = QStringLiteral("qavi_device_playback");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
constexpr auto kTrackLength = 7s;
constexpr double kAmplitude = 0.5;

qsizetype samplesOf(Duration t)
{
    return qsizetype(double(t.count()) * test::MonitorRecorder::kSampleRate / 1e6);
}

v1::Track wireTrack(const char *id)
{
    v1::Track track;
    track.set_id(id);
    track.set_title(std::string("Song ") + id);
    track.set_artist("The Test Band");
    track.set_duration_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(kTrackLength).count()));
    return track;
}

PairedDeviceInfo pairedDevice(UtcTime at)
{
    PairedDeviceInfo device;
    device.deviceId = QStringLiteral("dev-1");
    device.name = QStringLiteral("Front bar");
    device.status = QStringLiteral("active");
    device.pairedAt = at;
    return device;
}

// The player's data folder, keyring, service and content network, which outlive a restart of
// the player (the process scope) on them.
struct Venue {
    QTemporaryDir dir;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    test::LocalContentNetwork network;
    std::unique_ptr<ProcessScope> process;
    QList<QByteArray> failingBodyRequests;
    bool thirdBroken = false;

    Venue()
    {
        network.start();
        // Two tones, and a third track whose body stalls after about two seconds of audio; once
        // the test breaks it off, every later request for it fails as well.
        network.files.insert("/t1.wav", test::toneWav(440, kTrackLength, kAmplitude));
        network.files.insert("/t2.wav", test::toneWav(660, kTrackLength, kAmplitude));
        const QByteArray third = test::toneWav(880, kTrackLength, kAmplitude);
        network.handler = [this, third](const test::ContentRequest &request) -> std::optional<test::ContentReply> {
            if (!request.path.startsWith("/t3.wav"))
                return std::nullopt;
            failingBodyRequests << request.path;
            test::ContentReply reply;
            if (thirdBroken) {
                reply.status = 503;
                reply.pieces << "unavailable";
                return reply;
            }
            for (qint64 offset = 0; offset < third.size(); offset += EncryptedChunkCodec::kChunkSize)
                reply.pieces << third.mid(offset, EncryptedChunkCodec::kChunkSize);
            reply.holdAfter = 6;
            return reply;
        };

        test::answerChannelPlayback(service, network, {wireTrack("t1"), wireTrack("t2"), wireTrack("t3")});
    }

    ~Venue() { stop(); }

    // Starts the player on the folder; its device scope once the stored token is read.
    DeviceScope *start()
    {
        ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output.outputDevice = kSink;
        overrides.player.extraCaCertificates = {network.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        return process->deviceScopes().current();
    }

    // Starts the player on an empty folder and pairs it: its player once the engine is built; null
    // if it never comes.
    DevicePlayer *startPaired()
    {
        if (start() != nullptr)
            return nullptr;
        test::await(process->pairedDevices().save(pairedDevice(Clock::system().utcNow())));
        test::await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        if (!QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000))
            return nullptr;
        DevicePlayer *player = &process->deviceScopes().current()->player();
        return QTest::qWaitFor([player] { return player->audioEngine() != nullptr; }, 10000) ? player : nullptr;
    }

    // What the player logged, to tell why a check failed.
    void logRecent() const
    {
        for (const auto &record : process->logger().recent(singleDeviceLogProvenance(u"dev-1"_qs)))
            qWarning() << record.tag << record.message << record.error.value_or(QString());
        for (const auto &record : process->logger().recent(singleDeviceProcessProvenance()))
            qWarning() << record.tag << record.message << record.error.value_or(QString());
    }

    void stop()
    {
        if (!process)
            return;
        test::await(process->deviceScopes().shutdown());
        process.reset();
    }
};

QStringList ids(const QList<PlayerTrack> &tracks)
{
    QStringList out;
    for (const auto &track : tracks)
        out << track.id;
    return out;
}

bool playsAudibly(const NowPlayingController &controller, const QString &trackId)
{
    const auto &state = controller.settled();
    return state && state->track.id == trackId && state->isAudible && state->intent == PlaybackIntent::playing;
}

} // namespace

class TestDevicePlayback : public QObject {
    Q_OBJECT

    std::unique_ptr<test::OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        m_sink = std::make_unique<test::OwnNullSink>(kSink);
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void playsAChannelThroughCrossfadesFailuresAndARestart()
    {
        Venue venue;
        {
            // The venue wants crossfades; the device is paired before the player starts.
            PreferencesStore preferences(AppPaths::under(venue.dir.path()).preferencesFile());
            preferences.setBoolean(QStringLiteral("qavi.crossfadeEnabled"), true);
        }
        DevicePlayer *player = venue.startPaired();
        QVERIFY(player);
        NowPlayingController *controller = &player->nowPlaying();

        QList<PlayerTransitionEvent> transitions;
        auto listening = controller->transitionEvents().listen([&](const auto &event) { transitions << event; });

        // The channel plays: track 1, then a crossfade into track 2 with no silence between.
        test::MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        test::await(controller->applyRemoteChannel(QStringLiteral("ch-1")));
        QCOMPARE(ids(controller->playOrder()), QStringList({u"t1"_qs, u"t2"_qs, u"t3"_qs}));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t2"_qs), 15000);
        QTest::qWait(2000);
        const auto samples = recorder.stop();

        const qsizetype start = test::signal::onset(samples, 0.1);
        QVERIFY(start >= 0);
        qsizetype firstB = -1;
        const qsizetype window = samplesOf(100ms);
        for (qsizetype at = start; at + window <= qsizetype(samples.size()); at += window) {
            if (test::signal::toneAmplitude(samples, at, window, 660) > 0.05) {
                firstB = at;
                break;
            }
        }
        QVERIFY2(firstB > start, "track 2 was never heard");
        // Track 1 was heard for most of its length before track 2 came in.
        QVERIFY2(firstB - start > samplesOf(3s), qPrintable(QString::number(double(firstB - start) / 44100)));
        // From the first sound to well into track 2 (as far as was recorded: on a slow machine the
        // recording may end less than 1.5 s after track 2 was first heard), no window of 100 ms is
        // silent.
        const qsizetype checkedUntil = std::min(firstB + samplesOf(1500ms), qsizetype(samples.size()));
        const auto rms = test::signal::windowRms(
            std::vector<float>(samples.begin() + start, samples.begin() + checkedUntil), 100ms);
        qInfo() << "track 2 heard" << double(firstB - start) / test::MonitorRecorder::kSampleRate << "s after track 1";
        for (std::size_t i = 0; i + 1 < rms.size(); ++i) {
            if (rms[i] > 0.1)
                continue;
            // What was heard and what the player said, to tell a starved output from a dry feed.
            QStringList levels;
            for (const double level : rms)
                levels << QString::number(level, 'f', 2);
            qWarning() << "level per 100 ms from the first sound:" << levels.join(u' ');
            venue.logRecent();
            QFAIL(qPrintable(u"silence at "_qs + QString::number(double(i) / 10) + u" s"));
        }
        bool crossfaded = false;
        for (const auto &event : transitions)
            crossfaded |= event.toTrackId == u"t2" && event.fromTrackId == u"t1" && event.cause == PlayerTransitionCause::naturalCompletion;
        QVERIFY(crossfaded);

        // Track 3's body breaks off while it plays: the track is given up and the queue goes on
        // around to track 1.
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t3"_qs), 15000);
        venue.thirdBroken = true;
        venue.network.closeAll();
        if (!QTest::qWaitFor([&] { return controller->settled()->track.id == u"t1"; }, 15000)) {
            venue.logRecent();
            QFAIL("no skip");
        }
        QVERIFY(!venue.failingBodyRequests.isEmpty());
        bool skipped = false;
        for (const auto &event : transitions)
            skipped |= event.fromTrackId == u"t3" && event.toTrackId == u"t1" && event.cause == PlayerTransitionCause::deadTrackRecovery;
        QVERIFY(skipped);

        // With the content server gone, the cached tracks keep playing.
        venue.network.close();
        venue.network.closeAll();
        const auto requestsBefore = venue.network.requests().size();
        QVERIFY(player->cache()->has(u"t1"_qs));
        QVERIFY(player->cache()->has(u"t2"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);
        controller->jumpToTrack(u"t2"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t2"_qs), 15000);
        test::MonitorRecorder offline(m_sink->monitor());
        QVERIFY(offline.start());
        // Track 2 is heard from the cache. The tone is awaited in the latest half second rather
        // than looked for at a fixed offset: on a loaded machine the sound server can deliver the
        // first moments of a recording late or short.
        const qsizetype half = samplesOf(500ms);
        const auto trackTwoHeard = [&] {
            const auto heard = offline.samplesSoFar();
            const auto size = qsizetype(heard.size());
            return size >= half && test::signal::toneAmplitude(heard, size - half, half, 660) > 0.2;
        };
        if (!QTest::qWaitFor(trackTwoHeard, 5000)) {
            const auto heard = offline.stop();
            QStringList levels;
            for (qsizetype at = 0; at + half / 5 <= qsizetype(heard.size()); at += half / 5)
                levels << QString::number(test::signal::toneAmplitude(heard, at, half / 5, 660), 'f', 2);
            qWarning() << "660 Hz per 100 ms:" << levels.join(u' ') << "now playing"
                       << controller->settled()->track.id;
            QFAIL("track 2 was not heard from the cache");
        }
        offline.stop();
        QVERIFY(controller->settled()->offlineAvailable);
        QCOMPARE(venue.network.requests().size(), requestsBefore);
        listening.cancel();

        // A restart on the same folder: the saved queue comes back at the saved track, while the
        // service cannot give the channel.
        venue.stop();
        venue.service.setDefault(kGetChannel, test::FakeReply::error(ConnectCode::unavailable, u"down"_qs));
        QVERIFY(venue.start() != nullptr);
        player = &venue.process->deviceScopes().current()->player();
        controller = &player->nowPlaying();
        QTRY_VERIFY_WITH_TIMEOUT(controller->settled().has_value(), 10000);
        QCOMPARE(controller->settled()->track.id, u"t2"_qs);
        QCOMPARE(controller->settled()->intent, PlaybackIntent::paused);
        QCOMPARE(ids(controller->playOrder()), QStringList({u"t1"_qs, u"t2"_qs, u"t3"_qs}));
        QVERIFY(test::await(controller->startWhenEngineReady()));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t2"_qs), 15000);
    }

    // The sound server ends the single player's stream while its output stays: the player starts
    // its source again on the output and plays on with nothing pressed; its controls keep acting
    // on the engine (it has no host that could rebuild it, so nothing is held back for one).
    void comesBackWhenTheSoundServerEndsItsStream()
    {
        Venue venue;
        DevicePlayer *player = venue.startPaired();
        QVERIFY(player);
        NowPlayingController *controller = &player->nowPlaying();
        test::await(controller->applyRemoteChannel(QStringLiteral("ch-1")));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);

        const qsizetype half = samplesOf(500ms);
        const auto toneNow = [&half](test::MonitorRecorder &recorder) {
            const auto heard = recorder.samplesSoFar();
            const auto size = qsizetype(heard.size());
            if (size < half)
                return false;
            return test::signal::toneAmplitude(heard, size - half, half, 440) > 0.2 ||
                   test::signal::toneAmplitude(heard, size - half, half, 660) > 0.2;
        };
        const auto silentNow = [&half](test::MonitorRecorder &recorder) {
            const auto heard = recorder.samplesSoFar();
            const auto size = qsizetype(heard.size());
            return size >= half &&
                   test::signal::windowRms(std::vector<float>(heard.end() - half, heard.end()), 500ms).front() < 0.01;
        };

        test::MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        QVERIFY(QTest::qWaitFor([&] { return toneNow(recorder); }, 5000));
        const std::size_t endedAt = recorder.samplesSoFar().size();
        QElapsedTimer since;
        since.start();
        QVERIFY(m_sink->endStreams() >= 1);
        // The music comes back: a tone after a gap, which shows that the ended stream was heard to end.
        const auto backAfterAGap = [&] {
            const auto heard = recorder.samplesSoFar();
            if (heard.size() <= endedAt)
                return false;
            const auto rms = test::signal::windowRms(std::vector<float>(heard.begin() + qsizetype(endedAt), heard.end()), 10ms);
            const auto gap = std::find_if(rms.begin(), rms.end(), [](double level) { return level < 0.01; });
            return gap != rms.end() && std::any_of(gap, rms.end(), [](double level) { return level > 0.1; }) && toneNow(recorder);
        };
        QVERIFY2(QTest::qWaitFor(backAfterAGap, 10000), "the music did not come back");
        recorder.stop();
        qInfo() << "the music came back" << since.elapsed() << "ms after its stream was ended";
        QCOMPARE(controller->settled()->intent, PlaybackIntent::playing);
        const auto heldBack = [&venue] {
            for (const auto &record : venue.process->logger().recent(singleDeviceProcessProvenance()))
                if (record.message.contains(u"ignored: the Device lost its audio output"))
                    return true;
            return false;
        };
        QVERIFY(!heldBack());

        // Its stream ends again just as staff pause it (the player hears of the end only once it
        // is paused): the next Play still acts at once.
        test::MonitorRecorder controls(m_sink->monitor());
        QVERIFY(controls.start());
        QVERIFY(m_sink->endStreams() >= 1);
        controller->togglePlay();
        QCOMPARE(controller->settled()->intent, PlaybackIntent::paused);
        QVERIFY2(QTest::qWaitFor([&] { return silentNow(controls); }, 5000), "Pause was not heard");
        QTest::qWait(1000);
        QVERIFY(silentNow(controls));
        since.restart();
        controller->togglePlay();
        QCOMPARE(controller->settled()->intent, PlaybackIntent::playing);
        QVERIFY2(QTest::qWaitFor([&] { return toneNow(controls); }, 5000), "Play was not heard");
        qInfo() << "Play was heard" << since.elapsed() << "ms after it was pressed";
        controls.stop();
        QVERIFY(!heldBack());
    }
};

QAVI_TEST_GUILESS_MAIN(TestDevicePlayback)
#include "tst_device_playback.moc"
