// The GStreamer player against real audio: generated tones played to the PulseAudio null sink,
// checked by recording the sink's monitor.

#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(qavi::test::AudioFormat)

namespace {

qint64 ms(Duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Samples of a recording between two instants measured from its start.
qsizetype at(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

// This test's own sinks, so it runs beside the other tests that play real audio.
const QString kSink = QStringLiteral("qavi_gst_player");
const QString kSecondSink = QStringLiteral("qavi_gst_player_second");

} // namespace

class TestGstAudioPlayer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    InstalledLogger m_logger;
    std::unique_ptr<OwnNullSink> m_sink;
    std::unique_ptr<OwnNullSink> m_secondSink;

    ScopedAppLogger logger() { return m_logger.logger.scoped(singleDeviceLogProvenance(std::nullopt)); }

    static std::unique_ptr<GstAudioPlayer> makePlayer()
    {
        GstAudioPlayer::Options options;
        options.outputDevice = kSink;
        return std::make_unique<GstAudioPlayer>(std::move(options));
    }

    static bool load(AudioPlayer &player, AudioSource source)
    {
        TaskProbe<> loading(player.setSource(std::move(source)));
        if (!loading.waitDone(10s))
            return false;
        if (loading.failed())
            qWarning() << "load failed:" << loading.errorText();
        return loading.succeeded();
    }

    // Plays the loaded source (a tone of at least 700 ms) to its end and checks that the tone of
    // `frequency` was heard on `monitor`.
    static void playsTheToneHeard(AudioPlayer &player, const QString &monitor, double frequency, const char *when)
    {
        MonitorRecorder recorder(monitor);
        QVERIFY(recorder.start());
        TaskProbe<> playing(player.play());
        QVERIFY(QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::completed; }, 4000));
        QVERIFY(playing.waitDone(1s));
        QVERIFY(playing.succeeded());
        QTest::qWait(300);
        const auto samples = recorder.stop();
        const qsizetype start = signal::onset(samples, 0.1);
        QVERIFY2(start >= 0, qPrintable(QStringLiteral("nothing was heard ") + QLatin1StringView(when)));
        const double amplitude = signal::toneAmplitude(samples, start + at(200ms), at(500ms), frequency);
        QVERIFY2(amplitude > 0.4, qPrintable(QString::number(amplitude)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_sink = std::make_unique<OwnNullSink>(kSink);
        m_secondSink = std::make_unique<OwnNullSink>(kSecondSink);
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
        QVERIFY(m_secondSink->isLoaded());
        QVERIFY(m_dir.isValid());
    }

    void playsEachFormatFromAByteRangeSource_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::newRow("wav") << AudioFormat::wav;
        QTest::newRow("mp3") << AudioFormat::mp3;
        QTest::newRow("flac") << AudioFormat::flac;
    }

    void playsEachFormatFromAByteRangeSource()
    {
        QFETCH(AudioFormat, format);
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("tone_%1").arg(int(format)),
                                            toneWav(440, 1500ms, 0.5), format);
        auto source = std::make_shared<FileByteRangeSource>(path);
        auto player = makePlayer();
        std::vector<Duration> positions;
        connect(player.get(), &AudioPlayer::positionChanged, this, [&](Duration p) { positions.push_back(p); });

        QVERIFY(load(*player, AudioSource::fromByteRange(source)));
        QCOMPARE(player->processingState(), AudioProcessingState::ready);
        QVERIFY(player->duration().has_value());
        // MP3 carries the encoder's padding; the duration is still about that of the tone.
        QVERIFY2(std::abs(ms(*player->duration()) - 1500) < 120, qPrintable(QString::number(ms(*player->duration()))));

        MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        TaskProbe<> playing(player->play());
        QVERIFY(player->playing());
        QVERIFY(QTest::qWaitFor([&] { return player->processingState() == AudioProcessingState::completed; }, 6000));
        QVERIFY(playing.waitDone(1s));
        QVERIFY(playing.succeeded());
        QTest::qWait(300);
        const auto samples = recorder.stop();

        QVERIFY(source->counters->reads > 0);
        QVERIFY(positions.size() >= 2);
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
        QCOMPARE(player->position(), *player->duration());

        // The tone was heard, at the level it was made with, for about its length.
        const qsizetype start = signal::onset(samples, 0.1);
        QVERIFY2(start >= 0, "nothing was heard");
        const double amplitude = signal::toneAmplitude(samples, start + at(300ms), at(800ms), 440);
        QVERIFY2(amplitude > 0.4 && amplitude < 0.6, qPrintable(QString::number(amplitude)));
        const auto rms = signal::windowRms(std::vector<float>(samples.begin() + start, samples.end()), 50ms);
        const auto loud = std::count_if(rms.begin(), rms.end(), [](double r) { return r > 0.1; });
        QVERIFY2(loud >= 28 && loud <= 32, qPrintable(QString::number(loud)));
    }

    // The output's stream keeps one format from track to track; a track of another rate and
    // channel count is converted into it, and heard on the same player right after one that played.
    void aTrackOfAnotherFormatAfterOneThatPlayedIsHeard()
    {
        const QString first = writeAudioFile(m_dir.path(), QStringLiteral("format_first"), toneWav(440, 1s, 0.5),
                                             AudioFormat::wav);
        const QString second = writeAudioFile(m_dir.path(), QStringLiteral("format_second"),
                                              toneWav(660, 1s, 0.5, 48000, 1), AudioFormat::flac);
        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(first))));
        playsTheToneHeard(*player, m_sink->monitor(), 440, "on the first track");
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(second))));
        playsTheToneHeard(*player, m_sink->monitor(), 660, "on a track of another format");
    }

    void aSourceLoadedLongBeforeItsFirstPlayStartsAtOnce()
    {
        // A standby deck waits prerolled for many seconds; its start must not wait that long again.
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("standby"), toneWav(440, 5s, 0.3), AudioFormat::wav);
        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        TaskProbe<> seeking(player->seek(1s));
        QVERIFY(seeking.waitDone(2s));
        QTest::qWait(1500);
        QElapsedTimer clock;
        clock.start();
        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->position() > Duration(1s); }, 1000));
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(500);
        QVERIFY2(player->position() > Duration(1300ms) && player->position() < Duration(1800ms),
                 qPrintable(QString::number(ms(player->position()))));
        test::await(player->stop());
        QVERIFY(playing.waitDone(1s));
    }

    void aSourceThatFailsAtAnOffsetIsAnErrorWithThatOffset_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("failsWhileLoading");
        QTest::newRow("mp3, fails while playing") << AudioFormat::mp3 << 8 << QStringLiteral("audio/mpeg") << false;
        // Within the first bytes, before the format can even be told: the load cannot have
        // finished. (Half-way into a short file is a race with the first decoded buffer, which
        // may reach the output and finish the load first.)
        QTest::newRow("mp3, fails while loading") << AudioFormat::mp3 << 2 << QStringLiteral("audio/mpeg") << true;
        QTest::newRow("wav, fails while loading") << AudioFormat::wav << 2 << QStringLiteral("audio/wav") << true;
    }

    void aSourceThatFailsAtAnOffsetIsAnErrorWithThatOffset()
    {
        QFETCH(AudioFormat, format);
        QFETCH(int, seconds);
        QFETCH(QString, contentType);
        QFETCH(bool, failsWhileLoading);
        const HangWatchdog watchdog(30s, QTest::currentDataTag());
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("failing_%1_%2").arg(int(format)).arg(seconds),
                                            toneWav(440, std::chrono::seconds(seconds), 0.5), format);
        const qint64 failAt = failsWhileLoading ? 16 : QFileInfo(path).size() / 2;
        auto source = std::make_shared<FileByteRangeSource>(path, failAt, contentType);
        auto player = makePlayer();
        std::vector<std::exception_ptr> errors;
        connect(player.get(), &AudioPlayer::errorOccurred, this, [&](std::exception_ptr e) { errors.push_back(e); });
        PlayerDeck deck(std::move(player), logger());
        std::vector<DeckState> states;
        auto stateSubscription = deck.stateStream().listen([&](const DeckState &s) { states.push_back(s); });
        std::vector<std::exception_ptr> failures;
        auto failureSubscription = deck.failureStream().listen([&](const std::exception_ptr &e) { failures.push_back(e); });

        TaskProbe<> loading(deck.setSource(AudioSource::fromByteRange(source)));
        QVERIFY(loading.waitDone(10s));
        if (failsWhileLoading) {
            QVERIFY(loading.failed());
        } else {
            QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));
            TaskProbe<> start(deck.play());
            QVERIFY(start.waitDone(5s));
            QVERIFY2(start.succeeded(), qPrintable(start.errorText()));
            QVERIFY(QTest::qWaitFor([&] { return !failures.empty(); }, 10000));
            QCOMPARE(failures.size(), size_t(1));
        }

        QCOMPARE(errors.size(), size_t(1));
        try {
            std::rethrow_exception(failsWhileLoading ? loading.error() : failures.front());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::source);
            QCOMPARE(error.byteOffset(), std::optional<qint64>(failAt));
            QVERIFY(error.cause());
            QVERIFY(QString::fromUtf8(error.what()).contains(QString::number(failAt)));
        }
        QVERIFY(source->counters->failures >= 1);
        // An error, never the end of the media.
        QVERIFY(std::none_of(states.begin(), states.end(),
                             [](const DeckState &s) { return s.phase == DeckProcessingPhase::completed; }));
        QCOMPARE(deck.state().phase, DeckProcessingPhase::idle);
    }

    void bytesThatAreNoAudioFailTheLoad()
    {
        QByteArray garbage(200 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
        const QString path = m_dir.filePath(QStringLiteral("garbage.mp3"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        file.close();

        auto player = makePlayer();
        std::vector<std::exception_ptr> errors;
        connect(player.get(), &AudioPlayer::errorOccurred, this, [&](std::exception_ptr e) { errors.push_back(e); });
        TaskProbe<> loading(player->setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        QVERIFY(loading.waitDone(10s));
        QVERIFY(loading.failed());
        try {
            std::rethrow_exception(loading.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::format);
            QVERIFY(!error.byteOffset());
        }
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(player->processingState(), AudioProcessingState::idle);
    }

    // The output unplugged: the sound server has no sink for the player. Loading a track then
    // fails as the output's, whatever its format, so the track is not blamed. Plugged back in,
    // the same player loads the track and it is heard.
    void aLoadWithNoSinkToPlayOnBlamesTheOutput_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::newRow("mp3") << AudioFormat::mp3;
        QTest::newRow("wav") << AudioFormat::wav;
        QTest::newRow("flac") << AudioFormat::flac;
    }
    void aLoadWithNoSinkToPlayOnBlamesTheOutput()
    {
        QFETCH(AudioFormat, format);
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("unplugged_%1").arg(int(format)),
                                            toneWav(500, 1s, 0.5), format);
        const QString name = QStringLiteral("qavi_gst_player_unplugged");
        GstAudioPlayer::Options options;
        options.outputDevice = name;
        GstAudioPlayer player(std::move(options));

        TaskProbe<> loading(player.setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        QVERIFY(loading.waitDone(10s));
        QVERIFY(loading.failed());
        try {
            std::rethrow_exception(loading.error());
        } catch (const AudioPlayerError &error) {
            QVERIFY2(error.kind() == AudioPlayerError::Kind::output,
                     qPrintable(AudioPlayerError::kindName(error.kind()) + u": " + error.message()));
            QVERIFY2(error.message().contains(name), qPrintable(error.message()));
        }
        QCOMPARE(player.processingState(), AudioProcessingState::idle);

        OwnNullSink returned(name);
        QVERIFY(returned.isLoaded());
        QVERIFY(load(player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        playsTheToneHeard(player, returned.monitor(), 500, "once the sink was back");
    }

    // A WAV of 3 or 12 channels without speaker positions cannot be converted for any output; the
    // format agreement fails before the output is asked. That is the track's failure, not the
    // output's: the same player on the same healthy output plays a stereo track at once.
    void aTrackWhoseChannelsCannotBeAgreedOnIsTheTracksFailure_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("3 channels") << 3;
        QTest::newRow("12 channels") << 12;
    }
    void aTrackWhoseChannelsCannotBeAgreedOnIsTheTracksFailure()
    {
        QFETCH(int, channels);
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("channels_%1").arg(channels),
                                            toneWav(500, 1s, 0.5, 44100, channels), AudioFormat::wav);
        auto player = makePlayer();
        TaskProbe<> loading(player->setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        QVERIFY(loading.waitDone(10s));
        QVERIFY(loading.failed());
        try {
            std::rethrow_exception(loading.error());
        } catch (const AudioPlayerError &error) {
            QVERIFY2(error.kind() == AudioPlayerError::Kind::format,
                     qPrintable(AudioPlayerError::kindName(error.kind()) + u": " + error.message()));
        }
        QVERIFY(!isOutputRefusal(loading.error()));
        QCOMPARE(player->processingState(), AudioProcessingState::idle);

        const QString stereo = writeAudioFile(m_dir.path(), QStringLiteral("after_channels_%1").arg(channels),
                                              toneWav(500, 1s, 0.5), AudioFormat::wav);
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(stereo))));
        playsTheToneHeard(*player, m_sink->monitor(), 500, "after the track that failed");
    }

    void seekingPlaysFromTheNewPosition()
    {
        const QString path = writeAudioFile(
            m_dir.path(), QStringLiteral("steps"),
            stepsWav({{300, 1s}, {400, 1s}, {500, 1s}, {600, 1s}, {700, 1s}, {800, 1s}}, 0.5), AudioFormat::flac);
        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        TaskProbe<> seeking(player->seek(4s));
        QVERIFY(seeking.waitDone(5s));
        QVERIFY(seeking.succeeded());
        QCOMPARE(player->position(), Duration(4s));

        MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        TaskProbe<> playing(player->play());
        QTest::qWait(900);
        TaskProbe<> pausing(player->pause());
        QVERIFY(pausing.waitDone(2s));
        QVERIFY(playing.waitDone(1s));
        const auto samples = recorder.stop();
        QVERIFY(player->position() >= Duration(4500ms));
        QVERIFY(player->position() < Duration(5200ms));

        const qsizetype start = signal::onset(samples, 0.1);
        QVERIFY(start >= 0);
        const double step700 = signal::toneAmplitude(samples, start + at(100ms), at(400ms), 700);
        const double step300 = signal::toneAmplitude(samples, start + at(100ms), at(400ms), 300);
        QVERIFY2(step700 > 0.35 && step300 < 0.05, qPrintable(QStringLiteral("%1 %2").arg(step700).arg(step300)));
    }

    void theOutputDeviceChoosesTheSink()
    {
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("device"), toneWav(550, 1s, 0.5), AudioFormat::wav);
        auto player = makePlayer();
        TaskProbe<> switching(player->setOutputDevice(kSecondSink));
        QVERIFY(switching.waitDone(1s));
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));

        MonitorRecorder second(m_secondSink->monitor());
        MonitorRecorder first(m_sink->monitor());
        QVERIFY(second.start());
        QVERIFY(first.start());
        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->processingState() == AudioProcessingState::completed; }, 4000));
        QTest::qWait(300);
        const auto onSecond = second.stop();
        const auto onFirst = first.stop();
        const auto loudest = [](const std::vector<float> &samples) {
            const auto rms = signal::windowRms(samples, 50ms);
            return rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
        };
        QVERIFY2(loudest(onSecond) > 0.2, qPrintable(QString::number(loudest(onSecond))));
        QVERIFY2(loudest(onFirst) < 0.01, qPrintable(QString::number(loudest(onFirst))));
    }

    void urlSourcesPlayOverHttpAndReportNetworkErrors()
    {
        const QByteArray wav = toneWav(440, 1s, 0.5);
        QHttpServer server;
        server.route(QStringLiteral("/tone.wav"), [wav] { return QHttpServerResponse("audio/wav", wav); });
        const quint16 port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);

        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/tone.wav").arg(port)))));
        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->processingState() == AudioProcessingState::completed; }, 5000));
        QVERIFY(player->position() >= Duration(900ms));

        TaskProbe<> missing(player->setSource(AudioSource::fromUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/missing.wav").arg(port)))));
        QVERIFY(missing.waitDone(10s));
        QVERIFY(missing.failed());
        try {
            std::rethrow_exception(missing.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::network);
        }
    }

    // A redirect is never followed: it could lead to plain http or an address with a user name
    // and password that nobody checked.
    void urlSourcesRefuseRedirects()
    {
        const QByteArray wav = toneWav(440, 1s, 0.5);
        QHttpServer server;
        int targetHits = 0;
        quint16 port = 0;
        server.route(QStringLiteral("/tone.wav"), [&] {
            ++targetHits;
            return QHttpServerResponse("audio/wav", wav);
        });
        server.route(QStringLiteral("/moved"), [&] {
            QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
            response.setHeader("Location", "http://user:secret@127.0.0.1:" + QByteArray::number(port) + "/tone.wav");
            return response;
        });
        port = server.listen(QHostAddress::LocalHost);
        QVERIFY(port != 0);

        auto player = makePlayer();
        TaskProbe<> loading(player->setSource(AudioSource::fromUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/moved").arg(port)))));
        QVERIFY(loading.waitDone(10s));
        QVERIFY(loading.failed());
        try {
            std::rethrow_exception(loading.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::network);
        }
        QCOMPARE(targetHits, 0);
        QCOMPARE(player->processingState(), AudioProcessingState::idle);
    }

    // Nothing shows the position: once it moved after the start it is reported rarely (each
    // report wakes the event loop), yet read exactly on demand; a screen asks for frequent reports.
    void positionIsReportedOftenOnlyWhenWanted()
    {
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("long"), toneWav(440, 60s, 0.3), AudioFormat::wav);
        GstAudioPlayer::Options options;
        options.sinkFactory = QStringLiteral("fakesink");
        GstAudioPlayer player(std::move(options));
        int reports = 0;
        connect(&player, &AudioPlayer::positionChanged, this, [&](Duration) { ++reports; });
        QVERIFY(load(player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path, std::nullopt, u"audio/wav"_qs))));
        TaskProbe<> playing(player.play());
        QTest::qWait(2500);
        // Often only until the audio moved (the output's start-up), then not again for seconds.
        QVERIFY2(reports >= 1 && reports <= 6, qPrintable(QString::number(reports)));

        reports = 0;
        QTest::qWait(2000);
        QVERIFY2(reports <= 1, qPrintable(QString::number(reports)));
        const Duration now = player.position();
        QVERIFY2(now > 4s && now < 5500ms, qPrintable(QString::number(now.count())));

        player.setFrequentPositionReports(true);
        reports = 0;
        QTest::qWait(1000);
        QVERIFY2(reports >= 6, qPrintable(QString::number(reports)));
        player.setFrequentPositionReports(false);
        await(player.dispose());
    }

    void volumeAboveOneAmplifies()
    {
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("gain"), toneWav(440, 1s, 0.2), AudioFormat::wav);
        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        TaskProbe<> volume(player->setVolume(2.0));
        QVERIFY(volume.waitDone(1s));
        QCOMPARE(player->volume(), 2.0);
        MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->processingState() == AudioProcessingState::completed; }, 4000));
        QTest::qWait(300);
        const auto samples = recorder.stop();
        const qsizetype start = signal::onset(samples, 0.05);
        QVERIFY(start >= 0);
        const double amplitude = signal::toneAmplitude(samples, start + at(200ms), at(500ms), 440);
        QVERIFY2(amplitude > 0.35 && amplitude < 0.45, qPrintable(QString::number(amplitude)));
    }

    void disposingEndsTheStreamsAndARunningPlay()
    {
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("dispose"), toneWav(440, 5s, 0.3), AudioFormat::wav);
        auto player = makePlayer();
        QVERIFY(load(*player, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        bool closed = false;
        connect(player.get(), &AudioPlayer::closed, this, [&] { closed = true; });
        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->position() > Duration(200ms); }, 3000));
        TaskProbe<> disposing(player->dispose());
        QVERIFY(disposing.waitDone(2s));
        QVERIFY(closed);
        QVERIFY(playing.waitDone(1s));
        QVERIFY(playing.succeeded());
        QVERIFY_THROWS_EXCEPTION(StateError, test::await(player->setSource(
                                                 AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path)))));
    }
};

QAVI_TEST_MAIN(TestGstAudioPlayer)
#include "tst_gst_audio_player.moc"
