// The output monitor over the real platform channel and the process's watch of outputs, against a
// private PulseAudio daemon: only the sound server's automatic dummy output means "unavailable",
// and the 15 s recheck finds a sink loaded afterwards.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/method_channel.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "support/manual_time.h"
#include "support/private_sound_server.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;


// Runs two checks. The data-driven slot tests the name rule for dummy outputs and needs no sound
// server. The other builds the whole chain, from a private daemon through channel handler,
// registry and platform up to the monitor, and skips where PulseAudio is absent. The recheck delay
// runs on a manual clock while the daemon answers in real time, so that test both advances the
// clock and waits.
class TestAudioOutputProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dummyOutputs_data()
    {
        QTest::addColumn<QString>("internalName");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("dummy");
        QTest::newRow("PulseAudio's stand-in") << QStringLiteral("auto_null") << QStringLiteral("Dummy Output") << true;
        // An empty internal name must still match, so the rule can't rest on the internal name
        // alone.
        QTest::newRow("PipeWire's stand-in") << QString() << QStringLiteral("Dummy Output") << true;
        // The internal name contains "null" just as "auto_null" does, so a plain substring match
        // would fail here.
        QTest::newRow("a null sink loaded on purpose") << QStringLiteral("qavi_null") << QStringLiteral("Qavi-Null") << false;
        QTest::newRow("hardware") << QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo") << QStringLiteral("Built-in Audio") << false;
    }
    void dummyOutputs()
    {
        QFETCH(QString, internalName);
        QFETCH(QString, displayName);
        QFETCH(bool, dummy);
        QCOMPARE(isAutomaticDummyOutput(internalName, displayName), dummy);
    }

    void onlyTheDummyOutputIsUnavailableUntilASinkAppears()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
        PrivateSoundServer server;
        QVERIFY(server.waitReady());

        InstalledLogger log;
        ManualTime time;
        MethodChannelRegistry registry;
        AudioOutputChannelHandler handler;
        // The lambda refers to the local handler, which must outlive any call made through the
        // registry.
        registry.setHandler(channels::kAudioOutput.toString(), [&handler](MethodCall call) { return handler.handle(std::move(call)); });
        MethodChannelAudioOutputPlatform platform(registry);
        AudioOutputMonitor monitor(platform, time);

        TaskProbe<AudioOutputStatus> startup(monitor.check(AudioOutputCheckReason::startup));
        QVERIFY(startup.waitDone(20s));
        QCOMPARE(*startup.value(), AudioOutputStatus::unavailable);
        QCOMPARE(log.sink.records.back().message, QStringLiteral("no active audio output device | reason: startup"));

        // Loaded only after the startup check has ended; earlier, that check could already find
        // this sink.
        QVERIFY(server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                              QStringLiteral("sink_name=qavi_null"), QStringLiteral("norewinds=1")}));
        // At 14 s the sink exists but the value must not move; one more second makes the 15 s at
        // which the recheck runs.
        time.advance(14s);
        QCOMPARE(monitor.value(), AudioOutputStatus::unavailable);
        time.advance(1s);
        QVERIFY(QTest::qWaitFor([&] { return monitor.value() == AudioOutputStatus::available; }, 20000));
        QCOMPARE(log.sink.records.back().message, QStringLiteral("audio output restored | reason: recheck"));
        QVERIFY(!monitor.recheckPending());
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioOutputProbe)
#include "tst_audio_output_probe.moc"
