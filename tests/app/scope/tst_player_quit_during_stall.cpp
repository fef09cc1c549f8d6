// The single player's ordered end (the program's quit) while its deck's stream is being opened on a
// sound server that stopped answering: the server stops taking questions, ends the playing stream,
// and the player's reload opens a stream the server never answers. The process scope and its
// device scope host are the program's own, against the fake service on 127.0.0.1, on a sound
// server of this test's own reached through a proxy; the scheduler's time follows real time, as in
// the program. The end must come at once, as what staff press does, not at the output's 5 s bound
// on the opening.
//
// The proxy swallows the player's questions while what the server sends still reaches it. A server
// stopped (SIGSTOP) just after it ended the stream would do as well, but it may stop before it
// has told the player of the end, and the player then never reloads.

#include "app/scope/single_player_on_sink.h"
#include "features/player/data/audio/playback_engine.h"
#include "support/hang_watchdog.h"
#include "support/private_sound_server.h"
#include "support/sound_server_proxy.h"
#include "support/sound_server_streams.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

#include <optional>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_quit_during_stall");

// The single player of a process, heard on this test's own sink, its scheduler's time moved on at
// the pace of real time.
struct SinglePlayer : SinglePlayerOnSink {
    QElapsedTimer real;
    qint64 followed = 0;

    SinglePlayer() : SinglePlayerOnSink(kSink, 60s) { real.start(); }

    // Waits for `done`, moving the scheduler's time on as much as real time passed; false after
    // `timeout`.
    template<typename Done>
    bool waitFor(Done done, std::chrono::milliseconds timeout)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (waited.elapsed() > timeout.count())
                return false;
            QTest::qWait(5);
            const qint64 now = real.elapsed();
            time.advance(std::chrono::milliseconds(now - followed));
            followed = now;
        }
        return true;
    }

    void pass(std::chrono::milliseconds span)
    {
        waitFor([] { return false; }, span);
    }

    bool pair()
    {
        storePairing(1);
        if (!waitFor([this] { return scope() != nullptr; }, 5000ms))
            return false;
        await(scope()->player().nowPlaying().applyRemoteChannel(u"ch-1"_qs));
        return waitFor([this] { return playsAudibly(); }, 15000ms);
    }
};

} // namespace

class TestPlayerQuitDuringStall : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateSoundServer> m_server;
    std::unique_ptr<SoundServerProxy> m_proxy;

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        m_server = std::make_unique<PrivateSoundServer>(true, PrivateSoundServer::Clients::bytesOnly);
        QVERIFY(m_server->waitReady());
        QVERIFY(!m_server->loadNullSink(kSink).isEmpty());
        m_proxy = std::make_unique<SoundServerProxy>(m_server->socketPath());
        QVERIFY(m_proxy->listening());
    }

    void cleanup()
    {
        if (m_proxy)
            m_proxy->releaseRequests();
    }

    void cleanupTestCase()
    {
        drainEvents();
        m_proxy.reset();
        m_server.reset();
    }

    void theOrderedEndDoesNotWaitForAStreamOpeningOnAStalledServer_data()
    {
        QTest::addColumn<int>("intoOpeningMs");
        QTest::newRow("0.1 s into the opening") << 100;
        QTest::newRow("1 s into the opening") << 1000;
    }

    void theOrderedEndDoesNotWaitForAStreamOpeningOnAStalledServer()
    {
        QFETCH(int, intoOpeningMs);
        const HangWatchdog watchdog(90s, QTest::currentDataTag());
        SinglePlayer player;
        QVERIFY(player.pair());
        PlaybackEngine *engine = player.scope()->player().audioEngine();
        QVERIFY(engine);
        std::optional<EnginePlaybackSnapshot> last;
        const auto watching = engine->snapshotStream().listen([&last](const EnginePlaybackSnapshot &now) { last = now; });

        m_proxy->holdRequests();
        QVERIFY(endPlaybackStreams(m_server->socketPath()) >= 1);
        // The player loads the track again at once; its new stream is never answered.
        QVERIFY2(player.waitFor([&] { return last && last->processingState == PlaybackProcessingState::loading; },
                                10000ms),
                 "the player did not load again after its stream ended");
        player.pass(std::chrono::milliseconds(intoOpeningMs));
        QVERIFY2(last->processingState == PlaybackProcessingState::loading, "the load ended before the quit");

        QElapsedTimer took;
        took.start();
        TaskProbe<> ending(player.process->deviceScopes().shutdown());
        QVERIFY2(player.waitFor([&] { return ending.done(); }, 20000ms), "the ordered end never ended");
        const qint64 endedAfter = took.elapsed();
        QVERIFY2(ending.succeeded(), qPrintable(ending.errorText()));
        QVERIFY2(endedAfter < 1000, qPrintable(u"the ordered end took " + QString::number(endedAfter) + u" ms"));
        QVERIFY(!player.scope());
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlayerQuitDuringStall)
#include "tst_player_quit_during_stall.moc"
