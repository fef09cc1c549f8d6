// The watch of the sound server's outputs against a PulseAudio daemon of the test's own that the
// test starts, stops and starts again: it follows the server, so an output that comes or goes is
// heard whether the server ran before the watch, came after it or restarted under it, and a server
// that stays away is said without the wait for it costing anything.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/audio_sink_monitor.h"
#include "support/listed_sinks.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>
#include <QEventLoop>
#include <QTimer>
#include <QDir>
#include <QFile>

#include <gst/gst.h>

#include <time.h>

using namespace qavi;
using namespace qavi::test;

namespace {

// A change is told on the event loop within about 2 s of the server making it.
constexpr int kChangeTold = 2000;
// The server's return is found within about 2 s of its socket answering; starting the daemon
// itself takes a moment more on a busy machine. Also the first word of a watch, which starts
// GStreamer first.
constexpr int kReturnTold = 6000;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Watching {
    int heard = 0;
    AudioOutputWatch watch{[this] { ++heard; }};
};

} // namespace

class TestAudioOutputWatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
    }

    // Launched at login before the session's sound server: the watch hears that none runs, then
    // the server arrive, then each output change after it, one after the other.
    void aWatchStartedBeforeTheServerHearsEachChangeAfterIt()
    {
        PrivateSoundServer server(false);
        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);
        int before = w.heard;
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before && serverPresent(), kReturnTold);

        before = w.heard;
        const QString first = server.loadNullSink(QStringLiteral("watch_first"));
        QVERIFY(!first.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);

        before = w.heard;
        const QString second = server.loadNullSink(QStringLiteral("watch_second"));
        QVERIFY(!second.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);

        before = w.heard;
        QVERIFY(server.pactl({QStringLiteral("unload-module"), first}));
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
    }

    // The server restarts (an update, a crash): the watch hears it go and come back, and an
    // output unplugged afterwards is heard too.
    void aWatchHearsOutputsAfterTheServerRestarts()
    {
        PrivateSoundServer server(false);
        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);
        int before = w.heard;
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before && serverPresent(), kReturnTold);

        before = w.heard;
        QVERIFY(server.stop());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);

        before = w.heard;
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kReturnTold);

        const QString sink = server.loadNullSink(QStringLiteral("watch_after_restart"));
        QVERIFY(!sink.isEmpty());
        // Settled: the monitor lists the sink, and what its loading told has been heard.
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("watch_after_restart")), kChangeTold);
        drainEvents();
        before = w.heard;
        QVERIFY(server.pactl({QStringLiteral("unload-module"), sink}));
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
    }

    // While the server is away the output check does not answer from what the monitor knew: it
    // cannot ask, so it does not know.
    void theCheckDoesNotAnswerFromAGoneServer()
    {
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        QVERIFY(!server.loadNullSink(QStringLiteral("check_sink")).isEmpty());
        Watching w;
        QTRY_COMPARE_WITH_TIMEOUT(probe(), AudioOutputProbeResult::available, kChangeTold);

        const int before = w.heard;
        QVERIFY(server.stop());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        QCOMPARE(probe(), AudioOutputProbeResult::unknown);
    }

    // No server at all: the watch waits for one without spending the machine's time, tells once
    // more when the server has been away long enough, and the check then says there is no output.
    void aServerThatStaysAwayCostsNextToNothingAndIsSaid()
    {
        PrivateSoundServer server(false);
        Watching w;
        // Its first try told the absence.
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);
        QCOMPARE(AudioSinkMonitorLease::soundServer().state, SoundServerPresence::State::absent);
        QCOMPARE(probe(), AudioOutputProbeResult::unknown);
        const int toldAtFirst = w.heard;

        const double before = processCpuSeconds();
        // Waits in the event loop's poll, as the program does (QTest::qWait wakes every 10 ms).
        QEventLoop loop;
        QTimer::singleShot(4000, &loop, &QEventLoop::quit);
        loop.exec();
        const double spent = processCpuSeconds() - before;
        QVERIFY2(spent < 0.1, qPrintable(QStringLiteral("%1 s of CPU in 4 s without a server").arg(spent)));

        QVERIFY2(w.heard > toldAtFirst, "the end of the server's grace was not told");
        QCOMPARE(probe(), AudioOutputProbeResult::unavailable);
    }

private:
    static AudioOutputProbeResult probe() { return await(probeAudioOutputs()); }

    static bool serverPresent()
    {
        return AudioSinkMonitorLease::soundServer().state == SoundServerPresence::State::present;
    }

    // Whether the process's watch of outputs lists the sink `name` now.
    static bool listed(const QString &name)
    {
        return test::listedSinkNames().contains(name);
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioOutputWatch)
#include "tst_audio_output_watch.moc"
