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
    void aStreamThatStartsAndStopsIsNoChange()
    {
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        // A sink of its own first: the server's automatic dummy output then goes for good.
        QVERIFY(!server.loadNullSink(QStringLiteral("before_the_stream")).isEmpty());
        auto heard = std::make_shared<std::atomic<int>>(0);
        const auto watch = AudioSinkMonitorLease::acquire([heard] { ++*heard; });
        QVERIFY(watch);
        QTRY_VERIFY_WITH_TIMEOUT(listedSinkNames() == QStringList{QStringLiteral("before_the_stream")}, 5000);
        const int before = *heard;

        QProcess pacat;
        pacat.start(QStringLiteral("pacat"), {QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
        QVERIFY(pacat.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(playingStreams(), 1, 5000);
        pacat.kill();
        pacat.waitForFinished();
        QTRY_COMPARE_WITH_TIMEOUT(playingStreams(), 0, 5000);

        // The server tells events in order: once an output loaded after the stream is listed,
        // whatever the stream caused has been heard too.
        QVERIFY(!server.loadNullSink(QStringLiteral("after_the_stream")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listedSinkNames().contains(QStringLiteral("after_the_stream")), 5000);
        QCOMPARE(int(*heard), before + 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioSinkMonitor)
#include "tst_audio_sink_monitor.moc"
