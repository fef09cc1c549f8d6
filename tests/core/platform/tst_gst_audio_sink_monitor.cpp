// The process's one monitor of audio outputs against the test services' sound server: a watch
// keeps hearing outputs come and go however often the output check runs beside it, and the check
// alone leaves no connection to the sound server behind. Other tests load and unload sinks on the
// same server at the same time, so every count here is of this process's own connections and
// every change waited for is one this test makes.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/gst_audio_sink_monitor.h"
#include "support/monitor_recorder.h"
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

class TestGstAudioSinkMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    // Each check starts and stops device monitoring of its own unless it shares the watch's:
    // a stop of its own would silence the watch for good.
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
        const auto watch = GstAudioSinkMonitorLease::acquire([heard] { ++*heard; });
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
            const auto watch = GstAudioSinkMonitorLease::acquire();
            QVERIFY(watch);
            const int watching = ownSoundServerClients();
            QVERIFY2(watching > before, qPrintable(QString::number(watching)));
            QCOMPARE(checkOutputs(), QStringLiteral("available"));
            QCOMPARE(ownSoundServerClients(), watching);
        }
        QTRY_COMPARE_WITH_TIMEOUT(ownSoundServerClients(), before, 5000);
    }
};

QAVI_TEST_GUILESS_MAIN(TestGstAudioSinkMonitor)
#include "tst_gst_audio_sink_monitor.moc"
