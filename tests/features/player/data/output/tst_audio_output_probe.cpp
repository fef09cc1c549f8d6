// The output monitor over the real platform channel and GStreamer's device monitor, against a
// private PulseAudio daemon: only the sound server's automatic dummy output means "unavailable",
// and the 15 s recheck finds a sink loaded afterwards.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/method_channel.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// A PulseAudio daemon of the test's own, with only the automatic dummy output, on a socket in a
// temporary folder; the process environment points libpulse at it while it lives.
class PrivateSoundServer {
public:
    PrivateSoundServer()
    {
        m_socket = m_dir.filePath(QStringLiteral("native"));
        QDir(m_dir.path()).mkdir(QStringLiteral("run"));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without the session bus: the shared test daemon already owns PulseAudio's bus name.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("PULSE_SERVER"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_daemon.setProcessEnvironment(env);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"),
                        QStringLiteral("--log-level=error"), QStringLiteral("--load=module-always-sink"),
                        u"--load=module-native-protocol-unix socket=" + m_socket});
        m_previous = qgetenv("PULSE_SERVER");
        m_hadPrevious = qEnvironmentVariableIsSet("PULSE_SERVER");
        qputenv("PULSE_SERVER", QByteArray("unix:" + m_socket.toUtf8()));
    }
    ~PrivateSoundServer()
    {
        if (m_hadPrevious)
            qputenv("PULSE_SERVER", m_previous);
        else
            qunsetenv("PULSE_SERVER");
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
        m_daemon.waitForFinished(2000);
    }

    bool waitReady() { return QTest::qWaitFor([this] { return QFileInfo::exists(m_socket); }, 10000); }

    // Runs pactl against this daemon; true when it succeeded.
    bool pactl(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), m_socket} + arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_daemon;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

} // namespace

class TestAudioOutputProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dummyOutputs_data()
    {
        QTest::addColumn<QString>("internalName");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("dummy");
        QTest::newRow("PulseAudio's stand-in") << QStringLiteral("auto_null") << QStringLiteral("Dummy Output") << true;
        QTest::newRow("PipeWire's stand-in") << QString() << QStringLiteral("Dummy Output") << true;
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
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
            QSKIP("PulseAudio is not installed");
        PrivateSoundServer server;
        QVERIFY(server.waitReady());

        InstalledLogger log;
        ManualTime time;
        MethodChannelRegistry registry;
        AudioOutputChannelHandler handler;
        registry.setHandler(channels::kAudioOutput.toString(), [&handler](MethodCall call) { return handler.handle(std::move(call)); });
        MethodChannelAudioOutputPlatform platform(registry);
        AudioOutputMonitor monitor(platform, time);

        TaskProbe<AudioOutputStatus> startup(monitor.check(AudioOutputCheckReason::startup));
        QVERIFY(startup.waitDone(20s));
        QCOMPARE(*startup.value(), AudioOutputStatus::unavailable);
        QCOMPARE(log.sink.records.back().message, QStringLiteral("no active audio output device | reason: startup"));

        QVERIFY(server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                              QStringLiteral("sink_name=qavi_null"), QStringLiteral("norewinds=1")}));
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
