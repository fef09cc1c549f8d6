// The single player over weeks of faults: its device scope built again and again (a sign-out and a
// new pairing), and its engine taking stream after stream that the sound server ends. The process
// scope and its device scope host are the program's own, against the fake service on 127.0.0.1,
// playing real audio on a sound server of this test's own. After the last round the process holds
// as many threads and open files as after the first, give or take a few, and its memory has not
// grown with the count.

#include "app/scope/single_player_on_sink.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/private_sound_server.h"
#include "support/process_usage.h"
#include "support/sound_server_streams.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_player_rebuild");
constexpr auto kTrackLength = 60s;
constexpr int kRounds = 50;

enum class Path { newPairing, endedStream };

// The single player of a process on virtual time, heard on this test's own sink.
struct SinglePlayer : SinglePlayerOnSink {
    int pairings = 0;

    SinglePlayer() : SinglePlayerOnSink(kSink, kTrackLength) {}

    // Waits for `done` while virtual time moves on, as the player's retries need it to.
    template<typename Done>
    bool waitAdvancing(Done done, std::chrono::milliseconds timeout)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (waited.elapsed() > timeout.count())
                return false;
            QTest::qWait(20);
            time.advance(250ms);
        }
        return true;
    }

    // A new pairing: its record and token stored, its scope built, its channel heard.
    bool pair()
    {
        const QString token = storePairing(++pairings);
        if (!waitAdvancing([this, &token] { return scope() && scope()->deviceToken() == token; }, 5000ms))
            return false;
        await(scope()->player().nowPlaying().applyRemoteChannel(u"ch-1"_qs));
        return waitAdvancing([this] { return playsAudibly(); }, 15000ms);
    }

    // The pairing ends (its token cleared) and its scope with it.
    bool signOut()
    {
        await(process->deviceTokenController().clear());
        return waitAdvancing([this] { return !scope(); }, 15000ms);
    }

    bool round(Path path)
    {
        switch (path) {
        case Path::newPairing:
            return signOut() && pair();
        case Path::endedStream:
            // The player recovers from it by itself; the output stays.
            if (endPlaybackStreams() < 1)
                return false;
            if (!waitAdvancing([this] { return !playsAudibly(); }, 5000ms))
                return false;
            return waitAdvancing([this] { return playsAudibly(); }, 30000ms);
        }
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Path)

class TestPlayerRebuildResources : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateSoundServer> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
        QVERIFY(!m_server->loadNullSink(kSink).isEmpty());
    }

    void cleanupTestCase()
    {
        drainEvents();
        m_server.reset();
    }

    void theSinglePlayerRebuiltOftenLeavesNothingBehind_data()
    {
        QTest::addColumn<Path>("path");
        QTest::newRow("a sign-out and a new pairing") << Path::newPairing;
        QTest::newRow("the engine over ended streams") << Path::endedStream;
    }

    void theSinglePlayerRebuiltOftenLeavesNothingBehind()
    {
        QFETCH(Path, path);
        const HangWatchdog watchdog(240s, QTest::currentDataTag());
        QElapsedTimer took;
        took.start();
        RebuildUsage usage;
        {
            SinglePlayer player;
            QVERIFY(player.pair());
            for (int round = 1; round <= kRounds; ++round) {
                QVERIFY2(player.round(path), qPrintable(u"round " + QString::number(round) + u" did not play"));
                drainEvents();
                usage.after(round);
            }
            const ProcessUsage last = processUsage();
            qInfo().noquote() << "after the first round:" << usage.first.text() << "| the tenth:" << usage.tenth.text()
                              << "| the last:" << last.text() << "|" << took.elapsed() / 1000 << "s";
            QVERIFY2(last.threads <= usage.first.threads + kRebuildThreadSlack,
                     qPrintable(last.text() + u" vs " + usage.first.text()));
            QVERIFY2(last.openFiles <= usage.first.openFiles + kRebuildFileSlack,
                     qPrintable(last.text() + u" vs " + usage.first.text()));
            QVERIFY2(last.memoryKiB - usage.tenth.memoryKiB <= kRebuildGrowthKiB,
                     qPrintable(last.text() + u" vs " + usage.tenth.text()));
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlayerRebuildResources)
#include "tst_player_rebuild_resources.moc"
