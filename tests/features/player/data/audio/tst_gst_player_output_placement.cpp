// Where the sound server plays the GStreamer player's music, over a sound server of the test's own
// with two outputs: the player follows the system's default output while it plays, and two players
// that take turns on one music (the decks of a crossfade) start where the other one's music is, so
// an output chosen for the program in the desktop holds for every track, whichever of the two
// streams a desktop's mixer moved, while the server's own moves (an output unplugged and plugged
// back in) still take the music along. The mixer tells the two streams apart by their names.

#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/pulse_playback_stream.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/monitor_recorder.h"
#include "support/private_sound_server.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kDefault = QStringLiteral("qavi_place_default");
const QString kChosen = QStringLiteral("qavi_place_chosen");

// Louder than this in a recording: the tone is heard there; quieter than the other: it is not.
constexpr double kHeard = 0.1;
constexpr double kNotHeard = 0.02;

// The amplitude of `hz` in the last `seconds` of a recording.
double toneAtEnd(const std::vector<float> &samples, double hz, double seconds = 1.0)
{
    const auto count = qsizetype(seconds * MonitorRecorder::kSampleRate);
    if (qsizetype(samples.size()) < count)
        return 0.0;
    return signal::toneAmplitude(samples, qsizetype(samples.size()) - count, count, hz);
}

// The loudest `hz` is in any second of a recording.
double loudestTone(const std::vector<float> &samples, double hz)
{
    const auto second = qsizetype(MonitorRecorder::kSampleRate);
    const auto half = second / 2;
    double loudest = 0.0;
    for (qsizetype from = 0; from + second <= qsizetype(samples.size()); from += half)
        loudest = std::max(loudest, signal::toneAmplitude(samples, from, second, hz));
    return loudest;
}

// One playback stream as the server lists it.
struct Listed {
    int index = -1;
    QString sink;
    bool corked = false;
    QString name;
};

} // namespace

class TestGstPlayerOutputPlacement : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PrivateSoundServer> m_server;
    QString m_defaultModule;
    QString m_chosenModule;
    std::vector<TaskProbe<>> m_running;

    AudioSource tone(int hz)
    {
        const QString path = writeAudioFile(m_dir.path(), u"tone" + QString::number(hz), toneWav(hz, 20s, 0.3),
                                            AudioFormat::flac);
        return AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path));
    }

    bool plays(GstAudioPlayer &player, int hz)
    {
        TaskProbe<> loading(player.setSource(tone(hz)));
        if (!loading.waitDone(10s) || !loading.succeeded())
            return false;
        m_running.emplace_back(player.play());
        return QTest::qWaitFor([&] { return player.position() > Duration(300ms); }, 5000);
    }

    // The server's streams: index and the sink's index, one pair per stream.
    QList<std::pair<QString, QString>> streams()
    {
        QProcess list;
        list.start(QStringLiteral("pactl"), {QStringLiteral("-s"), m_server->socketPath(), QStringLiteral("list"),
                                             QStringLiteral("short"), QStringLiteral("sink-inputs")});
        QList<std::pair<QString, QString>> found;
        if (!list.waitForFinished(10000))
            return found;
        for (const QString &line : QString::fromUtf8(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
            found.append({line.section(u'\t', 0, 0).trimmed(), line.section(u'\t', 1, 1).trimmed()});
        return found;
    }

    // The server's streams in the order they were made, with their names, as a desktop's mixer
    // reads them.
    QList<Listed> listed()
    {
        QProcess list;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        list.setProcessEnvironment(environment);
        list.start(QStringLiteral("pactl"),
                   {QStringLiteral("-s"), m_server->socketPath(), QStringLiteral("list"), QStringLiteral("sink-inputs")});
        QList<Listed> found;
        if (!list.waitForFinished(10000))
            return found;
        const QStringList blocks = QString::fromUtf8(list.readAllStandardOutput()).split(QStringLiteral("Sink Input #"));
        for (qsizetype i = 1; i < blocks.size(); ++i) {
            Listed stream;
            stream.index = blocks[i].section(u'\n', 0, 0).trimmed().toInt();
            for (const QString &raw : blocks[i].split(u'\n')) {
                const QString line = raw.trimmed();
                if (line.startsWith(u"Sink:"))
                    stream.sink = line.section(u':', 1).trimmed();
                else if (line.startsWith(u"Corked:"))
                    stream.corked = line.section(u':', 1).trimmed() == u"yes";
                else if (line.startsWith(u"media.name = "))
                    stream.name = line.section(u'=', 1).trimmed().remove(u'"');
            }
            found.append(stream);
        }
        std::sort(found.begin(), found.end(), [](const Listed &a, const Listed &b) { return a.index < b.index; });
        return found;
    }

    // The names of the server's streams, in the order they were made.
    QStringList names()
    {
        QStringList found;
        for (const Listed &stream : listed())
            found.append(stream.name);
        return found;
    }

    bool loads(GstAudioPlayer &player, int hz)
    {
        TaskProbe<> loading(player.setSource(tone(hz)));
        return loading.waitDone(10s) && loading.succeeded();
    }

    bool stops(GstAudioPlayer &player)
    {
        TaskProbe<> stopping(player.stop());
        return stopping.waitDone(2s);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
    }

    void init()
    {
        m_defaultModule = m_server->loadNullSink(kDefault);
        QVERIFY(!m_defaultModule.isEmpty());
        m_chosenModule = m_server->loadNullSink(kChosen);
        QVERIFY(!m_chosenModule.isEmpty());
        QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), kDefault}));
    }

    void cleanup()
    {
        m_running.clear();
        for (const QString &module : {m_chosenModule, m_defaultModule}) {
            if (!module.isEmpty())
                m_server->pactl({QStringLiteral("unload-module"), module});
        }
    }

    void cleanupTestCase() { m_server.reset(); }

    // Whether `error` is the player's output failing.
    static bool isOutputFailure(const std::exception_ptr &error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const AudioPlayerError &failure) {
            return failure.kind() == AudioPlayerError::Kind::output;
        } catch (...) {
            return false;
        }
    }

    // Every output unplugged while the music plays: the server (its always-sink module, as
    // PipeWire's PulseAudio service does by itself) carries the stream to its placeholder sink,
    // where it would play on unheard. The player's output fails instead, as on a server that ends
    // the stream, a new start is refused while only the placeholder is there, and once an output
    // is back the music plays on it.
    void theServersPlaceholderIsNoOutput()
    {
        const HangWatchdog watchdog(60s, "the placeholder sink");
        GstAudioPlayer player;
        std::vector<std::exception_ptr> errors;
        connect(&player, &AudioPlayer::errorOccurred, this, [&](std::exception_ptr e) { errors.push_back(e); });
        QVERIFY(plays(player, 440));
        QVERIFY(m_server->pactl({QStringLiteral("unload-module"), std::exchange(m_chosenModule, QString())}));
        QVERIFY(m_server->pactl({QStringLiteral("unload-module"), std::exchange(m_defaultModule, QString())}));
        QVERIFY2(QTest::qWaitFor([&] { return !errors.empty(); }, 5000), "the music plays on into the placeholder");
        QVERIFY(isOutputFailure(errors.front()));
        QVERIFY2(QTest::qWaitFor([&] { return streams().isEmpty(); }, 3000), "a stream is left on the placeholder");

        TaskProbe<> refused(player.setSource(tone(550)));
        QVERIFY(refused.waitDone(10s));
        QVERIFY2(!refused.succeeded(), "a start on the placeholder succeeded");
        QVERIFY2(isOutputFailure(refused.error()), qPrintable(refused.errorText()));
        QVERIFY(streams().isEmpty());

        m_defaultModule = m_server->loadNullSink(kDefault);
        QVERIFY(!m_defaultModule.isEmpty());
        QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), kDefault}));
        MonitorRecorder back(kDefault + u".monitor");
        QVERIFY(back.start());
        QVERIFY(plays(player, 660));
        QTest::qWait(1000);
        const auto heard = back.stop();
        QVERIFY2(toneAtEnd(heard, 660) > kHeard, "the music is not on the output plugged back in");
        TaskProbe<> disposing(player.dispose());
        QVERIFY(disposing.waitDone(2s));
    }

    // The music moves along with a new default output while it plays.
    void followsTheDefaultOutputWhilePlaying()
    {
        const HangWatchdog watchdog(60s, "the default output changed");
        GstAudioPlayer player;
        QVERIFY(plays(player, 440));
        MonitorRecorder chosen(kChosen + u".monitor");
        QVERIFY(chosen.start());
        QTest::qWait(500);
        QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), kChosen}));
        QTest::qWait(2000);
        const auto heard = chosen.stop();
        const double amplitude = toneAtEnd(heard, 440);
        QVERIFY2(amplitude > kHeard,
                 qPrintable(u"not heard on the new default output: " + QString::number(amplitude)));
        TaskProbe<> disposing(player.dispose());
        QVERIFY(disposing.waitDone(2s));
    }

    // The stream that plays is moved to another output, as a desktop's choice for the program does;
    // the other player, as it takes over, starts there, and the first one after it too.
    void aPlayerStartsWhereTheOtherOnesMusicIs()
    {
        const HangWatchdog watchdog(90s, "two players take turns");
        GstAudioPlayer first;
        GstAudioPlayer second;
        second.shareOutputWith(first);
        QVERIFY(plays(first, 440));
        const auto before = streams();
        QCOMPARE(before.size(), 1);
        QVERIFY(m_server->pactl({QStringLiteral("move-sink-input"), before.first().first, kChosen}));
        QTest::qWait(300);

        MonitorRecorder onDefault(kDefault + u".monitor");
        MonitorRecorder onChosen(kChosen + u".monitor");
        QVERIFY(onDefault.start());
        QVERIFY(onChosen.start());
        // Each takes over while the other still plays, as in a crossfade.
        QVERIFY(plays(second, 660));
        QTest::qWait(700);
        TaskProbe<> stoppingFirst(first.stop());
        QVERIFY(stoppingFirst.waitDone(2s));
        QTest::qWait(800);
        QVERIFY(plays(first, 550));
        QTest::qWait(700);
        TaskProbe<> stoppingSecond(second.stop());
        QVERIFY(stoppingSecond.waitDone(2s));
        QTest::qWait(1000);
        const auto chosenHeard = onChosen.stop();
        const auto defaultHeard = onDefault.stop();
        for (const int hz : {660, 550}) {
            const double there = loudestTone(chosenHeard, hz);
            const double elsewhere = loudestTone(defaultHeard, hz);
            QVERIFY2(there > kHeard, qPrintable(QString::number(hz) + u" Hz not heard on the chosen output: "
                                                + QString::number(there)));
            QVERIFY2(elsewhere < kNotHeard, qPrintable(QString::number(hz) + u" Hz heard on the default output: "
                                                       + QString::number(elsewhere)));
        }

        // The chosen output unplugged: the server carries the music to the default one; plugged
        // back in: the server brings it back, and the players start there again.
        MonitorRecorder whileAway(kDefault + u".monitor");
        QVERIFY(whileAway.start());
        QVERIFY(m_server->pactl({QStringLiteral("unload-module"), std::exchange(m_chosenModule, QString())}));
        QTest::qWait(1500);
        const auto awayHeard = whileAway.stop();
        QVERIFY2(toneAtEnd(awayHeard, 550) > kHeard, "the music is not where the server put it");
        m_chosenModule = m_server->loadNullSink(kChosen);
        QVERIFY(!m_chosenModule.isEmpty());
        QTest::qWait(500);
        MonitorRecorder returned(kChosen + u".monitor");
        MonitorRecorder stayed(kDefault + u".monitor");
        QVERIFY(returned.start());
        QVERIFY(stayed.start());
        QVERIFY(plays(second, 660));
        QTest::qWait(1500);
        const auto returnedHeard = returned.stop();
        const auto stayedHeard = stayed.stop();
        QVERIFY2(toneAtEnd(returnedHeard, 660) > kHeard, "the music is not on the output plugged back in");
        QVERIFY2(loudestTone(stayedHeard, 660) < kNotHeard, "the next player starts on the default output");
    }

    // A desktop's mixer moves the stream that does not play: the one waiting for the next track, or
    // the one fading out while the next track fades in. That is the program's choice of output all
    // the same: the music goes there at once, and the tracks after it play there, one player after
    // the other, with nothing on the output it left.
    void aChoiceMadeOnEitherStreamHolds_data()
    {
        QTest::addColumn<bool>("fading");
        QTest::newRow("the stream waiting for the next track") << false;
        QTest::newRow("the stream fading out") << true;
    }
    void aChoiceMadeOnEitherStreamHolds()
    {
        QFETCH(bool, fading);
        const HangWatchdog watchdog(120s, "a choice made on the stream that does not play");
        GstAudioPlayer first;
        GstAudioPlayer second;
        second.shareOutputWith(first);
        QVERIFY(plays(first, 440));
        // The next track, on the other player: loaded and waiting, or already fading in.
        QVERIFY(fading ? plays(second, 660) : loads(second, 660));
        const auto before = listed();
        QCOMPARE(before.size(), 2);
        // The first player's stream was made first.
        const Listed moved = fading ? before.first() : before.last();
        QCOMPARE(moved.corked, !fading);
        QVERIFY(m_server->pactl({QStringLiteral("move-sink-input"), QString::number(moved.index), kChosen}));
        // What the server had queued on the default output plays out.
        QTest::qWait(800);

        MonitorRecorder onDefault(kDefault + u".monitor");
        MonitorRecorder onChosen(kChosen + u".monitor");
        QVERIFY(onDefault.start());
        QVERIFY(onChosen.start());
        QTest::qWait(1000);
        // The crossfade ends, or the next track fades in; then three more, each faded in.
        if (fading) {
            QVERIFY(stops(first));
        } else {
            QVERIFY(plays(second, 660));
            QTest::qWait(700);
            QVERIFY(stops(first));
        }
        QTest::qWait(800);
        const std::pair<GstAudioPlayer *, int> tracks[] = {{&first, 550}, {&second, 770}, {&first, 880}};
        GstAudioPlayer *playing = &second;
        for (const auto &[player, hz] : tracks) {
            QVERIFY(plays(*player, hz));
            QTest::qWait(700);
            QVERIFY(stops(*playing));
            playing = player;
            QTest::qWait(800);
        }
        QTest::qWait(500);
        const auto chosenHeard = onChosen.stop();
        const auto defaultHeard = onDefault.stop();
        // The track that played as the choice was made (fading out, or waiting for the next one to
        // fade in) went along at once too.
        for (const int hz : {440, 660, 550, 770, 880}) {
            const double there = loudestTone(chosenHeard, hz);
            const double elsewhere = loudestTone(defaultHeard, hz);
            QVERIFY2(there > kHeard, qPrintable(QString::number(hz) + u" Hz not heard on the chosen output: "
                                                + QString::number(there)));
            QVERIFY2(elsewhere < kNotHeard, qPrintable(QString::number(hz) + u" Hz heard on the output left: "
                                                       + QString::number(elsewhere)));
        }
    }

    // The player's two streams say which one plays, and swap their names as they take turns.
    void theStreamsSayWhichOnePlays()
    {
        const HangWatchdog watchdog(60s, "the streams' names");
        const QString playing = QString::fromLatin1(PulsePlaybackStream::kPlayingName);
        const QString waiting = QString::fromLatin1(PulsePlaybackStream::kWaitingName);
        GstAudioPlayer first;
        GstAudioPlayer second;
        second.shareOutputWith(first);
        QVERIFY(plays(first, 440));
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList({playing}), 2000);
        QVERIFY(loads(second, 660));
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList({playing, waiting}), 2000);
        QVERIFY(plays(second, 660));
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList({waiting, playing}), 2000);
        QVERIFY(stops(first));
        QVERIFY(plays(first, 550));
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList({playing, waiting}), 2000);
        // Paused, the player's stream is still the one that plays its music.
        QVERIFY(stops(second));
        TaskProbe<> pausing(first.pause());
        QVERIFY(pausing.waitDone(2s));
        QTest::qWait(300);
        QCOMPARE(names(), QStringList({playing, waiting}));
    }
};

QAVI_TEST_MAIN(TestGstPlayerOutputPlacement)
#include "tst_gst_player_output_placement.moc"
