// Playing behind a slow download, with real GStreamer players: 60 s of MP3 and of FLAC arrive from
// the local content network in 64 KiB pieces every 500 ms. Audio starts after the first pieces (not
// when the download completes); seeks into bytes that are not there yet, and a play after a long
// preroll, never hold up the event loop; the finished download is the cache entry.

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

#include <QElapsedTimer>
#include <QTimer>

#include <map>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kPiece = 64 * 1024;
constexpr int kPieceIntervalMs = 500;
constexpr double kToneHz = 440;

PlayerTrack trackNamed(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    return track;
}

// 60 s of a steady tone, encoded once per format for the whole test.
const QByteArray &sixtySeconds(AudioFormat format)
{
    static QTemporaryDir dir;
    static std::map<AudioFormat, QByteArray> encoded;
    auto &bytes = encoded[format];
    if (bytes.isEmpty())
        bytes = encodeWithGStreamer(dir.path(), format == AudioFormat::mp3 ? u"tone-mp3"_qs : u"tone-flac"_qs,
                                    toneWav(kToneHz, 60s, 0.5), format, 320);
    return bytes;
}

// A download-through source whose body goes out one 64 KiB piece at a time, when the test says.
struct SlowDownload {
    CacheFixture cacheFx{100 * 1000 * 1000};
    FetchFixture fetch;
    std::shared_ptr<TrackTransferCoordinator> transfers = TrackTransferCoordinator::create(fetch.time);
    std::shared_ptr<TransferParticipantPort> port = std::make_shared<TransferParticipantPort>(
        TransferParticipant(QStringLiteral("h"), QStringLiteral("d"), 1, 1));
    std::unique_ptr<AudioSourceResolver> resolver;
    QByteArray audio;
    int piecesSent = 0;
    int pieceCount = 0;

    explicit SlowDownload(AudioFormat format) : audio(sixtySeconds(format))
    {
        pieceCount = int((audio.size() + kPiece - 1) / kPiece);
        fetch.network.handler = [this](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            for (qint64 offset = 0; offset < audio.size(); offset += kPiece)
                reply.pieces << audio.mid(offset, kPiece);
            reply.holdAfter = 0;
            return reply;
        };
        fetch.authorizations.answers = {authorizationFor(u"t1"_qs, fetch.network.url(u"/t1?sig=secret"_qs))};

        DownloadThroughContext context;
        context.cache = cacheFx.cache;
        context.transfers = transfers;
        context.participantPort = port;
        context.fetchPolicy = fetch.policy.get();
        context.authorizations = &fetch.authorizations;
        AudioSourceResolver::Dependencies deps;
        deps.cache = cacheFx.cache;
        deps.vault = cacheFx.vault;
        deps.fetchPolicy = fetch.policy.get();
        deps.participantPort = port;
        deps.streamQuality = [] { return AudioQuality::lossless; };
        deps.encryptedSourceBuilder = downloadThroughSourceBuilder(context);
        resolver = std::make_unique<AudioSourceResolver>(std::move(deps));
    }

    ~SlowDownload()
    {
        resolver.reset();
        transfers->dispose();
    }

    std::unique_ptr<PreparedSourceLease> prepare()
    {
        return await(resolver->prepare(trackNamed(u"t1"_qs), {}, PreparedSourcePurpose::active, MediaItem{}, false));
    }

    bool sendPiece()
    {
        if (!fetch.network.pushNext())
            return false;
        ++piecesSent;
        return true;
    }

    void sendPieces(int count)
    {
        for (int i = 0; i < count; ++i)
            QVERIFY(sendPiece());
    }

    void sendTheRest()
    {
        while (sendPiece()) {
        }
    }

    // Bytes of the file that `pieces` pieces hold, as a share of the whole.
    double shareOf(int pieces) const { return double(std::min<qint64>(pieces * kPiece, audio.size())) / audio.size(); }
};

// Counts the turns of the event loop's timers while a test waits.
// How long a loop that is not held may take for 15 of LoopWatch's ticks on a busy machine.
constexpr int kTicksWithin = 2000;

struct LoopWatch {
    QTimer timer;
    int ticks = 0;
    LoopWatch()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start();
    }
};

// How long creating a task took on the event loop (the call itself, not its completion).
template<typename T>
qint64 msToStart(TaskProbe<T> &probe, Task<T> task)
{
    QElapsedTimer clock;
    clock.start();
    probe = TaskProbe<T>(std::move(task));
    return clock.elapsed();
}

} // namespace

class TstDownloadThroughStreaming : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        try {
            sixtySeconds(AudioFormat::mp3);
            sixtySeconds(AudioFormat::flac);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
    }

    void playsBehindTheDownload_data()
    {
        QTest::addColumn<bool>("flac");
        QTest::newRow("mp3") << false;
        QTest::newRow("flac") << true;
    }

    void playsBehindTheDownload()
    {
        QFETCH(bool, flac);
        const AudioFormat format = flac ? AudioFormat::flac : AudioFormat::mp3;
        OwnNullSink sink(u"qavi_streaming_"_qs + QString::fromLatin1(QTest::currentDataTag()));
        if (!sink.isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");

        SlowDownload download(format);
        auto lease = download.prepare();
        QCOMPARE(lease->binding()->sourceType(), PlaybackSourceType::downloadThrough);

        GstAudioPlayer::Options options;
        options.outputDevice = sink.name();
        GstAudioPlayer player(std::move(options));
        std::vector<QString> errors;
        connect(&player, &AudioPlayer::errorOccurred, this, [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                errors.push_back(QString::fromUtf8(e.what()));
            }
        });

        MonitorRecorder recorder(sink.monitor());
        QVERIFY(recorder.start());
        QElapsedTimer sinceStart;
        sinceStart.start();
        std::vector<qint64> sentAt;
        // The third piece waits until the monitor has heard the first audio: what is proved is that
        // two pieces are enough to start, however slowly this machine gets the pipeline going.
        bool heard = false;
        auto send = [&] {
            if (download.piecesSent == 2 && !heard) {
                heard = signal::onset(recorder.samplesSoFar(), 0.1) >= 0;
                if (!heard)
                    return;
            }
            if (download.sendPiece())
                sentAt.push_back(sinceStart.elapsed());
        };
        QTimer pace;
        pace.setInterval(kPieceIntervalMs);
        connect(&pace, &QTimer::timeout, this, send);
        send();
        pace.start();

        TaskProbe<> loading(player.setSource(lease->source()));
        QVERIFY(loading.waitDone(10s));
        QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));
        TaskProbe<> playing(player.play());
        QVERIFY2(QTest::qWaitFor([&] { return heard; }, 20000), "no audio with two pieces of the file");

        // Until the whole body arrived and was installed, and a little longer.
        QVERIFY(QTest::qWaitFor([&] { return download.cacheFx.cache->has(u"t1"_qs); },
                                (download.pieceCount + 10) * kPieceIntervalMs));
        QTest::qWait(1000);
        const auto samples = recorder.stop();
        const Duration position = player.position();
        QVERIFY2(errors.empty(), qPrintable(errors.empty() ? QString() : errors.front()));
        QVERIFY(!playing.done());
        QCOMPARE(download.piecesSent, download.pieceCount);
        QVERIFY(sentAt.size() >= 3);

        // First audio before the third piece went out.
        const qsizetype onset = signal::onset(samples, 0.1);
        QVERIFY(onset >= 0);
        const qint64 onsetMs = qint64(onset * 1000.0 / MonitorRecorder::kSampleRate);
        QVERIFY2(onsetMs < sentAt[2], qPrintable(QStringLiteral("first audio at %1 ms, third piece at %2 ms")
                                                      .arg(onsetMs)
                                                      .arg(sentAt[2])));
        // Then it kept playing as the pieces came: the tone throughout, a short underrun at most.
        const auto rms = signal::windowRms(
            std::vector<float>(samples.begin() + onset, samples.end() - std::min<qsizetype>(samples.size() - onset, 4410)),
            100ms);
        const auto quiet = std::count_if(rms.begin(), rms.end(), [](double level) { return level < 0.2; });
        QVERIFY2(quiet <= 5, qPrintable(QStringLiteral("%1 of %2 windows silent").arg(quiet).arg(rms.size())));
        // Heard for as long as it played: stalls add up to a second at most.
        const qint64 playedMs = sinceStart.elapsed() - onsetMs;
        QVERIFY2(position > std::chrono::milliseconds(playedMs - 1500),
                 qPrintable(QStringLiteral("position %1 ms after %2 ms").arg(position.count() / 1000).arg(playedMs)));
        // The length is known (estimated from the size while the bytes still arrive).
        QVERIFY(player.duration());
        QVERIFY2(*player.duration() > 55s && *player.duration() < 65s,
                 qPrintable(QString::number(player.duration()->count())));

        await(player.dispose());
        await(lease->dispose());
        QCOMPARE(download.fetch.network.requests().size(), 1);
        QVERIFY(download.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(!lease->binding()->evidence());
        QCOMPARE(await(download.cacheFx.cache->snapshot()).leases, 0);
    }

    // No sound server needed: the player renders at real-time pace to a fake output.
    void seeksIntoMissingBytesNeverHoldTheEventLoop_data()
    {
        QTest::addColumn<bool>("flac");
        QTest::newRow("mp3") << false;
        QTest::newRow("flac") << true;
    }

    void seeksIntoMissingBytesNeverHoldTheEventLoop()
    {
        QFETCH(bool, flac);
        const AudioFormat format = flac ? AudioFormat::flac : AudioFormat::mp3;
        SlowDownload download(format);
        auto lease = download.prepare();
        download.sendPieces(3);

        GstAudioPlayer::Options options;
        options.sinkFactory = QStringLiteral("fakesink");
        GstAudioPlayer player(std::move(options));
        std::vector<QString> errors;
        connect(&player, &AudioPlayer::errorOccurred, this, [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                errors.push_back(QString::fromUtf8(e.what()));
            }
        });
        TaskProbe<> loading(player.setSource(lease->source()));
        QVERIFY(loading.waitDone(10s));
        QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));

        // A play long after the preroll starts from a fresh preroll; the old streaming thread
        // is stopped while it waits for bytes that are not there.
        QTest::qWait(300);
        LoopWatch loop;
        TaskProbe<> playing;
        QVERIFY(msToStart(playing, player.play()) < 250);
        QVERIFY(QTest::qWaitFor([&] { return player.position() > 200ms; }, 5000));

        // A seek far beyond what arrived, and a second one while the first waits.
        TaskProbe<> firstSeek;
        QVERIFY(msToStart(firstSeek, player.seek(40s)) < 250);
        // The loop goes on ticking while the seek waits for bytes that only come later; a busy
        // machine may take longer than the 150 ms that 15 ticks take, a held loop never gets there.
        const int ticksBefore = loop.ticks;
        QTRY_VERIFY_WITH_TIMEOUT(loop.ticks - ticksBefore >= 15, kTicksWithin);
        QVERIFY(!firstSeek.done());
        TaskProbe<> secondSeek;
        QVERIFY(msToStart(secondSeek, player.seek(52s)) < 250);
        QVERIFY(firstSeek.done()); // replaced by the second
        const int ticksAfter = loop.ticks;
        QTRY_VERIFY_WITH_TIMEOUT(loop.ticks - ticksAfter >= 15, kTicksWithin);
        QVERIFY(!secondSeek.done());
        QVERIFY(errors.empty());

        // The bytes arrive: playback goes on from the second seek's target.
        QElapsedTimer clock;
        clock.start();
        download.sendTheRest();
        QVERIFY(secondSeek.waitDone(10s));
        QVERIFY(secondSeek.succeeded());
        const bool advanced = QTest::qWaitFor([&] { return player.position() > 52500ms; }, 5000);
        QVERIFY2(advanced, qPrintable(QStringLiteral("position %1 state %2 playing %3 done %4")
                                          .arg(player.position().count())
                                          .arg(int(player.processingState()))
                                          .arg(player.playing())
                                          .arg(playing.done())));
        QVERIFY2(player.position() < 57s, qPrintable(QString::number(player.position().count())));
        QVERIFY2(errors.empty(), qPrintable(errors.empty() ? QString() : errors.front()));
        QVERIFY(QTest::qWaitFor([&] { return download.cacheFx.cache->has(u"t1"_qs); }, 5000));

        await(player.dispose());
        await(lease->dispose());
        QCOMPARE(download.fetch.network.requests().size(), 1);
    }
};

QAVI_TEST_MAIN(TstDownloadThroughStreaming)
#include "tst_download_through_streaming.moc"
