// The process's one watch of audio outputs against the test services' sound server: a watch
// keeps hearing outputs come and go however often the output check runs beside it, and the check
// alone leaves no connection to the sound server behind. Other tests load and unload sinks on the
// same server at the same time, so every count here is of this process's own connections and
// every change waited for is one this test makes.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/audio_sink_monitor.h"
#include "support/listed_sinks.h"
#include "support/monitor_recorder.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>

using namespace qavi;
using namespace qavi::test;

namespace {

// The output check as the player's pages run it: the channel's "queryStatus".
QString checkOutputs()
{
    AudioOutputChannelHandler handler;
    return await(handler.handle(MethodCall{AudioOutputChannelHandler::kQueryStatus.toString(), {}})).value().toString();
}

// The streams playing on the sound server that PULSE_SERVER names.
int playingStreams()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0)
        return -1;
    return int(pactl.readAllStandardOutput().count('\n'));
}

// How many connections this process holds to the sound server.
int ownSoundServerClients()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("clients")});
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0)
        return -1;
    const QString listing = QString::fromUtf8(pactl.readAllStandardOutput());
    const QRegularExpression ownProcess(
        QStringLiteral("application\\.process\\.id = \"%1\"").arg(QCoreApplication::applicationPid()));
    return int(listing.count(ownProcess));
}

} // namespace

class TestAudioSinkMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    // Each check shares the running watch: a check that stopped it would leave the watch deaf.
    void aWatchKeepsHearingOutputsWhateverTheCheckDid_data()
    {
        QTest::addColumn<int>("checks");
        QTest::newRow("no check") << 0;
        QTest::newRow("one check") << 1;
        QTest::newRow("three checks") << 3;
    }
    void aWatchKeepsHearingOutputsWhateverTheCheckDid()
    {
        QFETCH(int, checks);
        auto heard = std::make_shared<std::atomic<int>>(0);
        const auto watch = AudioSinkMonitorLease::acquire([heard] { ++*heard; });
        QVERIFY(watch);

        for (int i = 0; i < checks; ++i)
            QCOMPARE(checkOutputs(), QStringLiteral("available"));

        const int before = *heard;
        auto sink = std::make_unique<OwnNullSink>(QStringLiteral("qavi_sink_monitor_%1").arg(checks));
        QVERIFY(sink->isLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(*heard > before, 5000);
        const int whileLoaded = *heard;
        sink.reset();
        QTRY_VERIFY_WITH_TIMEOUT(*heard > whileLoaded, 5000);
    }

    void theCheckAloneLeavesNoConnectionBehind()
    {
        const int before = ownSoundServerClients();
        QVERIFY(before >= 0);
        QCOMPARE(checkOutputs(), QStringLiteral("available"));
        QTRY_COMPARE_WITH_TIMEOUT(ownSoundServerClients(), before, 5000);

        // Beside a watch, the check uses the watch's connection and leaves it open.
        {
            const auto watch = AudioSinkMonitorLease::acquire();
            QVERIFY(watch);
            const int watching = ownSoundServerClients();
            QVERIFY2(watching > before, qPrintable(QString::number(watching)));
            QCOMPARE(checkOutputs(), QStringLiteral("available"));
            QCOMPARE(ownSoundServerClients(), watching);
        }
        QTRY_COMPARE_WITH_TIMEOUT(ownSoundServerClients(), before, 5000);
    }

    // A stream that starts and stops changes its sink's state, not the outputs, and is not told:
    // whoever listens tries what the output refused again at each change, so a change told for
    // every track would never let a broken track be given up. On a server of the test's own, so
    // that no other test's sinks come and go meanwhile.
    //
    // The count is exact however late the watch's thread runs: the lease that starts the watch is
    // told of its first listing, which is waited for before counting, and the listener notes the
    // count at the change that first lists the output loaded after the stream, so that a change
    // still on its way when the test looks is neither missed nor taken for one of the stream's.
    void aStreamThatStartsAndStopsIsNoChange()
    {
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        // A sink of its own first: the server's automatic dummy output then goes for good.
        QVERIFY(!server.loadNullSink(QStringLiteral("before_the_stream")).isEmpty());
        const auto heard = std::make_shared<HeardChanges>(QStringLiteral("after_the_stream"));
        const auto watch = AudioSinkMonitorLease::acquire([heard] { heard->tell(); });
        QVERIFY(watch);
        heard->lease = watch.get();
        QTRY_VERIFY_WITH_TIMEOUT(listedSinkNames() == QStringList{QStringLiteral("before_the_stream")}, 5000);
        // This lease started the watch: its first listing is told to it once.
        QTRY_COMPARE_WITH_TIMEOUT(heard->count.load(), 1, 5000);
        const int before = heard->count;

        QProcess pacat;
        pacat.start(QStringLiteral("pacat"), {QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
        QVERIFY(pacat.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(playingStreams(), 1, 5000);
        pacat.kill();
        pacat.waitForFinished();
        QTRY_COMPARE_WITH_TIMEOUT(playingStreams(), 0, 5000);

        // The server tells events in order: whatever the stream caused was told before the output
        // loaded after it is first listed.
        QVERIFY(!server.loadNullSink(QStringLiteral("after_the_stream")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(heard->countWhenListed >= 0, 5000);
        heard->lease = nullptr;
        QCOMPARE(heard->countWhenListed.load(), before + 1);
    }

    // A server that stalls before the watch's first listing: the start gives up waiting after a
    // few seconds rather than for as long as the server stalls, the outputs are not known (not
    // "none"), and they are listed once the server answers again.
    void aServerStalledBeforeTheFirstListingIsNotKnownUntilItAnswers()
    {
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        QVERIFY(!server.loadNullSink(QStringLiteral("behind_the_stall")).isEmpty());
        QVERIFY(server.freeze());
        // Longer than the start waits for the first listing and the check that follows it, however
        // slow the machine; the thaw comes on time even while this thread waits in the start.
        const auto thaw = server.thawAfter(std::chrono::seconds(12));

        const auto lease = AudioSinkMonitorLease::acquire();
        QVERIFY(lease);
        QVERIFY(!lease->sinks());
        QCOMPARE(checkOutputs(), QStringLiteral("unknown"));

        QTRY_VERIFY_WITH_TIMEOUT(lease->sinks() && sinkNames(*lease->sinks()).contains(QStringLiteral("behind_the_stall")),
                                 20000);
        QCOMPARE(checkOutputs(), QStringLiteral("available"));
    }

    // Another output made the default (as a desktop's sound settings do) is told, and listed as
    // the default.
    void aNewDefaultOutputIsTold()
    {
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        QVERIFY(!server.loadNullSink(QStringLiteral("first_default")).isEmpty());
        QVERIFY(!server.loadNullSink(QStringLiteral("next_default")).isEmpty());
        auto heard = std::make_shared<std::atomic<int>>(0);
        const auto watch = AudioSinkMonitorLease::acquire([heard] { ++*heard; });
        QVERIFY(watch);
        QTRY_COMPARE_WITH_TIMEOUT(defaultOf(*watch), QStringLiteral("first_default"), 5000);
        // Its first listing, told to the lease that started the watch.
        QTRY_COMPARE_WITH_TIMEOUT(heard->load(), 1, 5000);

        QVERIFY(server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("next_default")}));
        QTRY_COMPARE_WITH_TIMEOUT(defaultOf(*watch), QStringLiteral("next_default"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(*heard > 1, 5000);
    }

private:
    // What a listener heard: how many changes, and how many it had heard by the change at which
    // the output `awaited` was first listed. The lease is read on the watch's thread while set.
    struct HeardChanges {
        explicit HeardChanges(QString awaitedName) : awaited(std::move(awaitedName)) {}
        const QString awaited;
        std::atomic<int> count{0};
        std::atomic<int> countWhenListed{-1};
        std::atomic<const AudioSinkMonitorLease *> lease{nullptr};

        void tell()
        {
            const int now = ++count;
            const AudioSinkMonitorLease *reader = lease;
            if (!reader || countWhenListed >= 0)
                return;
            const auto sinks = reader->sinks();
            if (sinks && sinkNames(*sinks).contains(awaited))
                countWhenListed = now;
        }
    };

    static QStringList sinkNames(const QList<SoundServerSink> &sinks)
    {
        QStringList names;
        for (const SoundServerSink &sink : sinks)
            names << sink.name;
        return names;
    }

    static QString defaultOf(const AudioSinkMonitorLease &lease)
    {
        for (const SoundServerSink &sink : lease.sinks().value_or(QList<SoundServerSink>{})) {
            if (sink.isDefault)
                return sink.name;
        }
        return {};
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioSinkMonitor)
#include "tst_audio_sink_monitor.moc"
