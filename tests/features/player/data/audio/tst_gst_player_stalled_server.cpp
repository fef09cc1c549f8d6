// The GStreamer player over a sound server of the test's own that stops answering without going
// away (SIGSTOP: a stalled daemon, a server blocked on a device below it). Whatever staff ask of
// the decks during the stall (a load, pause, play, stop, a new source, a seek, the stall
// watchdog's pause) returns at once and never holds the event loop, however long the stall; once
// the server answers again, what was asked holds: paused stays paused, stopped stays stopped, and
// what was meant to play plays. The same for a deck whose stream is still being opened when the
// server stalls (its first source, or the first after its stream was ended): the opening is given
// up at its bound, and the next source opens another stream.
// The rows wait in real time for the stall; CTest runs them in parallel as the parts listed in
// tst_gst_player_stalled_server.ctest_parts, which must name every test function here.

#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/loop_gap_meter.h"
#include "support/private_sound_server.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <pulse/pulseaudio.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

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

// How long the player lets the server take to open its stream (GstAudioPlayer::Options).
constexpr Duration kOpenBound = 5s;

bool isOutputFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioPlayerError &failure) {
        return failure.kind() == AudioPlayerError::Kind::output;
    } catch (...) {
        return false;
    }
}

// What is asked of a deck whose stream opens while the server stands still.
enum class Ask { next, stop, dispose };

struct OpeningCase {
    const char *name;
    // The deck played before, and the server ended its stream: its next source opens another.
    bool replaced;
    Ask ask;
};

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

    // Ends every stream on the server from its side, as a server that drops its clients' streams
    // (pactl cannot); how many it ended.
    static int endAllStreams()
    {
        pa_mainloop *loop = pa_mainloop_new();
        pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "stream ender");
        QElapsedTimer since;
        since.start();
        // Each turn waits at most 100 ms for the server; all of it at most 10 s.
        const auto runUntil = [&](const std::function<bool()> &done) {
            while (!done() && since.elapsed() < 10000) {
                if (pa_mainloop_prepare(loop, 100000) < 0 || pa_mainloop_poll(loop) < 0
                    || pa_mainloop_dispatch(loop) < 0)
                    break;
            }
            return done();
        };
        std::vector<uint32_t> indices;
        int ended = 0;
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0
            && runUntil([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))
                                     || pa_context_get_state(context) == PA_CONTEXT_READY; })
            && pa_context_get_state(context) == PA_CONTEXT_READY) {
            const auto finish = [&](pa_operation *operation) {
                runUntil([&] { return !operation || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
                if (operation)
                    pa_operation_unref(operation);
            };
            finish(pa_context_get_sink_input_info_list(
                context,
                [](pa_context *, const pa_sink_input_info *info, int eol, void *data) {
                    if (!eol && info)
                        static_cast<std::vector<uint32_t> *>(data)->push_back(info->index);
                },
                &indices));
            for (const uint32_t index : indices) {
                finish(pa_context_kill_sink_input(context, index, nullptr, nullptr));
                ++ended;
            }
        }
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_mainloop_free(loop);
        return ended;
    }

    // Plays `path` from the start and checks that it is heard moving on.
    bool playsAgain(GstAudioPlayer &player, const QString &path, const QString &name)
    {
        if (!loadNow(player, path)) {
            qWarning("%s: the load after the stall failed", qPrintable(name));
            return false;
        }
        keep(player.play());
        if (!QTest::qWaitFor([&] { return player.playing() && player.position() > 300ms; }, 5000)) {
            qWarning("%s: does not play after the stall", qPrintable(name));
            return false;
        }
        const Duration then = player.position();
        QTest::qWait(500);
        return player.position() > then + 200ms;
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

    void whatIsAskedOfADeckWhoseStreamOpensDuringAStallAnswersAtOnce_data()
    {
        QTest::addColumn<int>("stallSeconds");
        QTest::newRow("3 s") << 3;
        QTest::newRow("12 s") << 12;
        QTest::newRow("45 s") << 45;
    }

    void whatIsAskedOfADeckWhoseStreamOpensDuringAStallAnswersAtOnce()
    {
        QFETCH(int, stallSeconds);
        const Duration stall = std::chrono::seconds(stallSeconds);
        const HangWatchdog watchdog(std::chrono::seconds(stallSeconds) + 120s, QTest::currentDataTag());
        const std::vector<OpeningCase> cases{
            {"a fresh deck, next", false, Ask::next},          {"a fresh deck, stop", false, Ask::stop},
            {"a fresh deck, dispose", false, Ask::dispose},    {"a replaced stream, next", true, Ask::next},
            {"a replaced stream, stop", true, Ask::stop},      {"a replaced stream, dispose", true, Ask::dispose},
        };
        std::vector<std::unique_ptr<GstAudioPlayer>> players;
        for (const OpeningCase &opening : cases) {
            GstAudioPlayer::Options options;
            options.outputDevice = kSink;
            players.push_back(std::make_unique<GstAudioPlayer>(std::move(options)));
            if (opening.replaced) {
                QVERIFY(loadNow(*players.back(), m_first));
                QVERIFY(playNow(*players.back()));
            }
        }
        QVERIFY(endAllStreams() > 0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].replaced)
                QVERIFY2(QTest::qWaitFor([&] { return players[i]->processingState() == AudioProcessingState::idle; },
                                         5000),
                         "the ended stream was not noticed");
        }

        LoopGapMeter gaps;
        QVERIFY(m_server->freeze());
        auto thaw = m_server->thawAfter(std::chrono::duration_cast<std::chrono::milliseconds>(stall));
        QTest::qWait(30);
        // Each deck opens a stream now, which the server does not answer.
        std::vector<qint64> openingTook;
        for (auto &player : players) {
            QElapsedTimer took;
            took.start();
            keep(player->setSource(source(m_first)));
            keep(player->play());
            openingTook.push_back(took.elapsed());
        }
        QTest::qWait(1000);
        std::vector<qint64> askTook;
        std::vector<std::optional<TaskProbe<>>> nextLoads(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            GstAudioPlayer &player = *players[i];
            QElapsedTimer took;
            took.start();
            switch (cases[i].ask) {
            case Ask::next:
                nextLoads[i].emplace(player.setSource(source(m_second)));
                keep(player.play());
                break;
            case Ask::stop:
                keep(player.stop());
                break;
            case Ask::dispose:
                keep(player.dispose());
                break;
            }
            askTook.push_back(took.elapsed());
        }
        QTest::qWait(int(ms(stall)) - 1030);
        const qint64 longestDuringStall = gaps.longestMs();
        thaw.reset();
        for (std::size_t i = 0; i < cases.size(); ++i)
            qInfo("%s: the opening load returned after %lld ms, what was asked after %lld ms", cases[i].name,
                  openingTook[i], askTook[i]);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const QString name = QLatin1StringView(cases[i].name);
            QVERIFY2(openingTook[i] < 1000,
                     qPrintable(name + u": the load returned after " + QString::number(openingTook[i]) + u" ms"));
            QVERIFY2(askTook[i] < 1000,
                     qPrintable(name + u": what was asked returned after " + QString::number(askTook[i]) + u" ms"));
        }
        QVERIFY2(longestDuringStall < 1000,
                 qPrintable(u"the event loop stood still for " + QString::number(longestDuringStall) + u" ms"));

        // Once the server answers: a stall shorter than the bound delays the load; a longer one
        // fails it as the output's, and the next load opens another stream.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const QString name = QLatin1StringView(cases[i].name);
            GstAudioPlayer &player = *players[i];
            switch (cases[i].ask) {
            case Ask::next: {
                TaskProbe<> &load = *nextLoads[i];
                QVERIFY2(load.waitDone(10s), qPrintable(name + u": the load never ended"));
                if (stall < kOpenBound) {
                    QVERIFY2(load.succeeded(), qPrintable(name + u": " + load.errorText()));
                    QVERIFY2(QTest::qWaitFor([&] { return player.playing() && player.position() > 300ms; }, 5000),
                             qPrintable(name + u": does not play after the stall"));
                } else {
                    QVERIFY2(load.failed() && isOutputFailure(load.error()),
                             qPrintable(name + u": the load outlived the output's bound: "
                                        + (load.failed() ? load.errorText() : u"it loaded"_qs)));
                    QVERIFY2(playsAgain(player, m_second, name), qPrintable(name + u": does not play again"));
                }
                break;
            }
            case Ask::stop:
                QVERIFY2(QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::idle; }, 5000),
                         qPrintable(name + u": not stopped"));
                QVERIFY2(!player.playing(), qPrintable(name + u": plays though stopped"));
                QVERIFY2(playsAgain(player, m_first, name), qPrintable(name + u": does not play again"));
                break;
            case Ask::dispose: {
                // Disposed for good, whatever the stream did after.
                TaskProbe<> refused(player.setSource(source(m_first)));
                QVERIFY2(refused.waitDone(1s) && refused.failed(), qPrintable(name + u": takes a source when disposed"));
                break;
            }
            }
        }
        QVERIFY2(gaps.longestMs() < 1000,
                 qPrintable(u"the event loop stood still for " + QString::number(gaps.longestMs()) + u" ms"));
        for (auto &player : players) {
            TaskProbe<> disposing(player->dispose());
            QVERIFY(disposing.waitDone(2s));
        }
    }

    // A stream the server never answers is given up at the output's bound, counted whatever the
    // event loop does, and the next source opens another that plays.
    void aStreamLeftOpeningFailsAtTheBound()
    {
        const HangWatchdog watchdog(60s, "a stream left opening");
        GstAudioPlayer::Options options;
        options.outputDevice = kSink;
        options.outputOpenBound = 1500ms;
        GstAudioPlayer player(std::move(options));
        QVERIFY(m_server->freeze());
        auto thaw = m_server->thawAfter(4s);
        QElapsedTimer since;
        since.start();
        TaskProbe<> loading(player.setSource(source(m_first)));
        QVERIFY2(loading.waitDone(3s), "the load outlived the output's bound");
        const qint64 failedAfter = since.elapsed();
        QVERIFY2(loading.failed() && isOutputFailure(loading.error()),
                 qPrintable(loading.failed() ? loading.errorText() : u"it loaded"_qs));
        QVERIFY2(failedAfter >= 1400, qPrintable(u"failed after " + QString::number(failedAfter) + u" ms"));
        thaw.reset();
        QVERIFY(playsAgain(player, m_first, QStringLiteral("after the bound")));
    }
};

QAVI_TEST_MAIN(TestGstPlayerStalledServer)
#include "tst_gst_player_stalled_server.moc"
