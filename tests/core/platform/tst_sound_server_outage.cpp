// The watch of the sound server's outputs through an outage of a PulseAudio daemon of the test's
// own: whatever asked for the outputs during the outage, the server's return and the outputs after
// it are heard, and nothing is listed or counted while it is away.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/audio_sink_monitor.h"
#include "support/listed_sinks.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// A change is told on the event loop within about 2 s of the server making it.
constexpr int kChangeTold = 2000;
// The server's return is found within about 2 s of its socket answering; starting the daemon
// itself takes a moment more on a busy machine.
constexpr int kReturnTold = 6000;

struct Watching {
    int heard = 0;
    AudioOutputWatch watch{[this] { ++heard; }};
};

AudioOutputProbeResult check()
{
    return await(probeAudioOutputs());
}

QStringList listedOutputs()
{
    return test::listedSinkNames();
}

bool runsOnTheServer()
{
    const auto lease = AudioSinkMonitorLease::acquire();
    return lease && lease->running();
}

} // namespace

class TestSoundServerOutage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
    }

    // Something asks for the outputs while the server is away: the output check, or a listing
    // that takes a lease of its own. The server comes back: its return is heard, so is an output
    // loaded after it, and the server's outputs are listed and counted again.
    void theWatchFollowsTheServerWhateverAskedDuringTheOutage_data()
    {
        QTest::addColumn<bool>("byCheck");
        QTest::newRow("output check") << true;
        QTest::newRow("lease taken") << false;
    }
    void theWatchFollowsTheServerWhateverAskedDuringTheOutage()
    {
        QFETCH(bool, byCheck);
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);

        int before = w.heard;
        QVERIFY(server.stop());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        if (byCheck) {
            // Nothing is known while it may be restarting.
            QCOMPARE(check(), AudioOutputProbeResult::unknown);
        } else {
            const auto lease = AudioSinkMonitorLease::acquire();
            QVERIFY(!lease || !lease->sinks());
            QCOMPARE(listedOutputs(), QStringList{});
        }

        drainEvents();
        before = w.heard;
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kReturnTold);

        // Settled on the returned server: what its return told has been heard.
        QTRY_VERIFY_WITH_TIMEOUT(runsOnTheServer(), kReturnTold);
        drainEvents();
        before = w.heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("outage_after_return")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs().contains(QStringLiteral("outage_after_return")), kChangeTold);
        QCOMPARE(check(), AudioOutputProbeResult::available);
    }
};

QAVI_TEST_GUILESS_MAIN(TestSoundServerOutage)
#include "tst_sound_server_outage.moc"
