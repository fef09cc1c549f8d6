// Real audio end to end on loopback: an encrypted stream from the local content network plays to
// the null sink while it is written into the cache, and plays again from the cache once the
// network is gone.

#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"

#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/downloading_audio_source.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTimer>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// This test's own sink, so it runs beside the other tests that play real audio.
const QString kSink = QStringLiteral("qavi_download_through_playback");

// Turns a time into a sample index. Duration counts microseconds, so 2500ms is 2,500,000 / 1e6 =
// 2.5 times the sample rate.
qsizetype at(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

PlayerTrack trackNamed(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    return track;
}

// Plays `source` to the null sink to its end; the recording of what was heard.
std::optional<std::vector<float>> playToTheEnd(const AudioSource &source)
{
    GstAudioPlayer::Options options;
    options.outputDevice = kSink;
    GstAudioPlayer player(std::move(options));
    TaskProbe<> loading(player.setSource(source));
    // Loading is finished before the recorder starts, so a failed load is reported by itself and
    // not as silence.
    if (!loading.waitDone(10s) || !loading.succeeded()) {
        qWarning() << "load failed:" << loading.errorText();
        return std::nullopt;
    }
    // Listens on the sink's monitor and starts before play(), so the beginning of the tone is not
    // missed.
    MonitorRecorder recorder(kSink + u".monitor");
    if (!recorder.start())
        return std::nullopt;
    TaskProbe<> playing(player.play());
    // Waiting here also runs the event loop, which lets the caller's timers go on feeding the
    // download during playback.
    const bool completed =
        QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::completed; }, 15000);
    // Gives the last samples time to pass through the sink before the recording stops.
    QTest::qWait(300);
    auto samples = recorder.stop();
    test::await(player.dispose());
    // Checked only now, so the recorder is stopped and the player disposed even when the end was
    // not reached in 15 s.
    if (!completed)
        return std::nullopt;
    return samples;
}

bool heardTone(const std::vector<float> &samples, double frequencyHz)
{
    const qsizetype start = signal::onset(samples, 0.1);
    // A negative onset means nothing was heard. The last window below starts at 2000 ms and lasts
    // 300 ms, so 2500 ms of sound after the onset keep every window inside the recording.
    if (start < 0 || start + at(2500ms) > qsizetype(samples.size()))
        return false;
    // Steady at the level it was made with, also well after the first chunks.
    for (const Duration t : {Duration(300ms), Duration(1200ms), Duration(2000ms)}) {
        const double amplitude = signal::toneAmplitude(samples, start + at(t), at(300ms), frequencyHz);
        // The tone is made at amplitude 0.5 and may be off by 0.15 either way. Silence falls below
        // the range, so a gap in a window fails too.
        if (amplitude < 0.35 || amplitude > 0.65) {
            qWarning() << "amplitude at" << t.count() << "us:" << amplitude;
            return false;
        }
    }
    return true;
}

} // namespace

class TstDownloadThroughPlayback : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        // Created once and kept for the whole run. A skip here skips the tests of this class as
        // well, since none can play without the sink.
        m_sink = std::make_unique<OwnNullSink>(kSink);
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void playsWhileDownloadingThenFromTheCache()
    {
        CacheFixture cacheFx{100 * 1000 * 1000};
        FetchFixture fetch;
        auto transfers = TrackTransferCoordinator::create(fetch.time);
        auto port = std::make_shared<TransferParticipantPort>(
            TransferParticipant(QStringLiteral("h"), QStringLiteral("d"), 1, 1));

        // 3 s of 16-bit stereo WAV: about nine chunks.
        const QByteArray audio = toneWav(440, 3s, 0.5);
        fetch.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            for (qint64 offset = 0; offset < audio.size(); offset += EncryptedChunkCodec::kChunkSize)
                reply.pieces << audio.mid(offset, EncryptedChunkCodec::kChunkSize);
            // Two pieces go out at once. The others wait for the timer below, so playback has to
            // begin on an unfinished file.
            reply.holdAfter = 2;
            return reply;
        };
        fetch.authorizations.answers = {authorizationFor(u"t1"_qs, fetch.network.url(u"/t1.wav?sig=secret"_qs))};

        DownloadThroughContext context;
        context.cache = cacheFx.cache;
        context.transfers = transfers;
        context.participantPort = port;
        // Borrowed pointers: `fetch` is declared before the resolver and so outlives it.
        context.fetchPolicy = fetch.policy.get();
        context.authorizations = &fetch.authorizations;
        AudioSourceResolver::Dependencies deps;
        deps.cache = cacheFx.cache;
        deps.vault = cacheFx.vault;
        deps.fetchPolicy = fetch.policy.get();
        deps.participantPort = port;
        deps.streamQuality = [] { return AudioQuality::lossless; };
        deps.encryptedSourceBuilder = downloadThroughSourceBuilder(context);
        AudioSourceResolver resolver(std::move(deps));

        auto lease = await(resolver.prepare(trackNamed(u"t1"_qs), {}, PreparedSourcePurpose::active, MediaItem{}, false));
        QCOMPARE(lease->binding()->sourceType(), PlaybackSourceType::downloadThrough);
        QVERIFY(!cacheFx.cache->has(u"t1"_qs));

        // The rest of the body trickles in while the player is already playing.
        QTimer trickle;
        // About seven pieces are left after the first two, and 7 x 150 ms is roughly one second,
        // so the download ends well within the 3 s tone.
        trickle.setInterval(150);
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            // A false result means that no piece is left, and the timer has done its work.
            if (!fetch.network.pushNext())
                trickle.stop();
        });
        trickle.start();
        const auto firstPlay = playToTheEnd(lease->source());
        QVERIFY(firstPlay);
        QVERIFY(heardTone(*firstPlay, 440));
        // Installing the container is a step of its own after the last byte, so the entry gets a
        // little time to appear.
        QVERIFY(QTest::qWaitFor([&] { return cacheFx.cache->has(u"t1"_qs); }, 5000));
        QVERIFY(!lease->binding()->evidence());
        await(lease->dispose());
        // The player's own reads must not cause further requests. The one download feeds both the
        // sound and the cache.
        QCOMPARE(fetch.network.requests().size(), 1);

        // No network any more: the cached container plays.
        fetch.network.close();
        fetch.network.closeAll();
        auto cached = await(resolver.prepare(trackNamed(u"t1"_qs), {}, PreparedSourcePurpose::active, MediaItem{}, false));
        QCOMPARE(cached->binding()->sourceType(), PlaybackSourceType::cacheHit);
        const auto secondPlay = playToTheEnd(cached->source());
        QVERIFY(secondPlay);
        QVERIFY(heardTone(*secondPlay, 440));
        QVERIFY(!cached->binding()->evidence());
        await(cached->dispose());
        // Counted after both leases are disposed, the download's and the cache hit's.
        QCOMPARE(await(cacheFx.cache->snapshot()).leases, 0);
        transfers->dispose();
    }
};

QAVI_TEST_MAIN(TstDownloadThroughPlayback)
#include "tst_download_through_playback.moc"
