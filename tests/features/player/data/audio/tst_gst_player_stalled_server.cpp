// The GStreamer player over a sound server of the test's own that stops answering without going
// away (SIGSTOP: a stalled daemon, a server blocked on a device below it). Whatever staff ask of
// the decks during the stall (a load, pause, play, stop, a new source, a seek, the stall
// watchdog's pause) returns at once and never holds the event loop, however long the stall; once
// the server answers again, what was asked holds: paused stays paused, stopped stays stopped, and
// what was meant to play plays.

#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/loop_gap_meter.h"
#include "support/private_sound_server.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_stalled_server");

enum class Expected { plays, paused, stopped };

// One deck and what is asked of it: `before` runs while the server answers, `during` just after the
// server stalled (or halfway through the stall, for the watchdog's pause).
struct Scenario {
    const char *name;
    std::function<void(GstAudioPlayer &)> before;
    std::function<void(GstAudioPlayer &)> during;
    bool halfwayThrough = false;
    Expected expected;
    // The lowest position the deck may report once it plays again.
    Duration from{0};
};

qint64 ms(Duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

class TestGstPlayerStalledServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PrivateSoundServer> m_server;
    QString m_first;
    QString m_second;
    // Calls whose tasks run on past the call (a play session, a load) are kept until the row ends.
    std::vector<TaskProbe<>> m_running;

    AudioSource source(const QString &path) const
    {
        return AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path));
    }

    // Starts `task` and keeps it running until the row ends.
    void keep(Task<> task) { m_running.emplace_back(std::move(task)); }

    bool loadNow(GstAudioPlayer &player, const QString &path)
    {
        TaskProbe<> loading(player.setSource(source(path)));
        return loading.waitDone(10s) && loading.succeeded();
    }

    bool playNow(GstAudioPlayer &player)
    {
        keep(player.play());
        return QTest::qWaitFor([&] { return player.position() > Duration(200ms); }, 5000);
    }

    std::vector<Scenario> scenarios()
    {
        const auto loadFirst = [this](GstAudioPlayer &p) { QVERIFY(loadNow(p, m_first)); };
        const auto playFirst = [this](GstAudioPlayer &p) {
            QVERIFY(loadNow(p, m_first));
            QVERIFY(playNow(p));
        };
        const auto loadSecondAndPlay = [this](GstAudioPlayer &p) {
            keep(p.setSource(source(m_second)));
            keep(p.play());
        };
        const auto pause = [this](GstAudioPlayer &p) { keep(p.pause()); };
        return {
            {"a load on a prerolled deck", loadFirst, loadSecondAndPlay, false, Expected::plays},
            {"a load on a deck stopped before",
             [this](GstAudioPlayer &p) {
                 QVERIFY(loadNow(p, m_first));
                 QVERIFY(playNow(p));
                 TaskProbe<> stopping(p.stop());
                 QVERIFY(stopping.waitDone(2s));
             },
             loadSecondAndPlay, false, Expected::plays},
            {"pause", playFirst, pause, false, Expected::paused},
            {"play",
             [this](GstAudioPlayer &p) {
                 QVERIFY(loadNow(p, m_first));
                 QVERIFY(playNow(p));
                 TaskProbe<> pausing(p.pause());
                 QVERIFY(pausing.waitDone(2s));
             },
             [this](GstAudioPlayer &p) { keep(p.play()); }, false, Expected::plays, 200ms},
            {"stop", playFirst, [this](GstAudioPlayer &p) { keep(p.stop()); }, false, Expected::stopped},
            {"a new source", playFirst, loadSecondAndPlay, false, Expected::plays},
            {"a seek", playFirst, [this](GstAudioPlayer &p) { keep(p.seek(10s)); }, false, Expected::plays, 10s},
            {"the stall watchdog's pause", playFirst, pause, true, Expected::paused},
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
        QVERIFY(!m_server->loadNullSink(kSink).isEmpty());
        // Long enough that no deck reaches its end while the server stands still.
        m_first = writeAudioFile(m_dir.path(), QStringLiteral("first"), toneWav(440, 30s, 0.3), AudioFormat::flac);
        m_second = writeAudioFile(m_dir.path(), QStringLiteral("second"), toneWav(660, 30s, 0.3), AudioFormat::flac);
    }

    void cleanupTestCase() { m_server.reset(); }

    void cleanup()
    {
        if (m_server)
            m_server->thaw();
        m_running.clear();
    }

    void whatIsAskedDuringAStallNeverHoldsTheLoopAndHoldsAfterIt_data()
    {
        QTest::addColumn<int>("stallSeconds");
        QTest::newRow("no stall") << 0;
        QTest::newRow("3 s") << 3;
        QTest::newRow("12 s") << 12;
        // Past the client library's own 30 s wait for an answer.
        QTest::newRow("45 s") << 45;
    }

    void whatIsAskedDuringAStallNeverHoldsTheLoopAndHoldsAfterIt()
    {
        QFETCH(int, stallSeconds);
        const Duration stall = std::chrono::seconds(stallSeconds);
        const HangWatchdog watchdog(std::chrono::seconds(stallSeconds) + 120s, QTest::currentDataTag());
        auto cases = scenarios();
        std::vector<std::unique_ptr<GstAudioPlayer>> players;
        for (const Scenario &scenario : cases) {
            GstAudioPlayer::Options options;
            options.outputDevice = kSink;
            players.push_back(std::make_unique<GstAudioPlayer>(std::move(options)));
            scenario.before(*players.back());
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(u"setting up: " + QLatin1StringView(scenario.name)));
        }

        LoopGapMeter gaps;
        // The stall ends on time whatever the event loop does.
        std::unique_ptr<PrivateSoundServer::TimedThaw> thaw;
        if (stall > Duration::zero()) {
            QVERIFY(m_server->freeze());
            thaw = m_server->thawAfter(std::chrono::duration_cast<std::chrono::milliseconds>(stall));
        }
        QTest::qWait(30);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].halfwayThrough)
                cases[i].during(*players[i]);
        }
        QTest::qWait(int(ms(stall) / 2));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].halfwayThrough)
                cases[i].during(*players[i]);
        }
        QTest::qWait(int(ms(stall) - ms(stall) / 2));
        const qint64 longestDuringStall = gaps.longestMs();
        thaw.reset();
        QVERIFY2(longestDuringStall < 1000,
                 qPrintable(u"the event loop stood still for " + QString::number(longestDuringStall) + u" ms"));

        // Once the server answers, every deck comes to what was asked of it.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Scenario &scenario = cases[i];
            GstAudioPlayer &player = *players[i];
            const QString name = QLatin1StringView(scenario.name);
            switch (scenario.expected) {
            case Expected::plays: {
                QVERIFY2(QTest::qWaitFor([&] { return player.playing() && player.position() > scenario.from + 300ms; },
                                         10000),
                         qPrintable(name + u": does not play again; at " + QString::number(ms(player.position()))
                                    + u" ms, playing " + QString::number(player.playing())));
                const Duration then = player.position();
                QTest::qWait(500);
                QVERIFY2(player.position() > then + 200ms, qPrintable(name + u": the position stands still"));
                break;
            }
            case Expected::paused: {
                QTest::qWait(500);
                const Duration then = player.position();
                QTest::qWait(500);
                QVERIFY2(!player.playing(), qPrintable(name + u": plays though paused"));
                QVERIFY2(player.position() == then, qPrintable(name + u": the position runs though paused"));
                QCOMPARE(player.processingState(), AudioProcessingState::ready);
                break;
            }
            case Expected::stopped:
                QVERIFY2(QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::idle; }, 5000),
                         qPrintable(name + u": not stopped"));
                QVERIFY(!player.playing());
                break;
            }
        }
        QVERIFY2(gaps.longestMs() < 1000,
                 qPrintable(u"the event loop stood still for " + QString::number(gaps.longestMs()) + u" ms"));

        for (auto &player : players) {
            TaskProbe<> disposing(player->dispose());
            QVERIFY(disposing.waitDone(2s));
        }
    }
};

QAVI_TEST_MAIN(TestGstPlayerStalledServer)
#include "tst_gst_player_stalled_server.moc"
