// The built program, started as a user would: command line, one player per data folder, the media
// session's Raise and Quit, and what it says on standard error when the desktop lacks a service.

#include "program_session.h"
#include "support/test_main.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

using namespace qavi::test;

namespace {

// Start-up on a loaded machine may take a while; the checks below are about order, not speed.
constexpr int kStartupMs = 60000;
// How much slower a sanitizer build runs the program (ASan/UBSan and TSan both slow it several times).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kInstrumentedSlowdown = 5;
#else
constexpr int kInstrumentedSlowdown = 1;
#endif
const QString kRootRunning = QStringLiteral("root view running");
const QString kMprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.qavi_bgm");

// The MPRIS name that process `pid` holds on `bus` (another player may hold the plain one).
QString mprisNameOf(const QDBusConnection &bus, qint64 pid)
{
    const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
    for (const QString &name : names.value()) {
        if (!name.startsWith(kMprisPrefix))
            continue;
        const QDBusReply<uint> owner = bus.interface()->servicePid(name);
        if (owner.isValid() && qint64(owner.value()) == pid)
            return name;
    }
    return {};
}

QStringList errorLines(const QByteArray &stderrText)
{
    QStringList lines;
    static const QRegularExpression errorLine(QStringLiteral("^\\S+Z E "));
    for (const QString &line : QString::fromUtf8(stderrText).split(u'\n')) {
        if (errorLine.match(line).hasMatch())
            lines << line;
    }
    return lines;
}

// A session bus of its own without any service files: no Secret Service can appear on it.
class BareBus {
public:
    BareBus()
    {
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            qFatal("cannot write the bus configuration");
        config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n")
                         .arg(m_dir.path())
                         .toUtf8());
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~BareBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
    }
    QString address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY2(QFile::exists(programPath()), qPrintable(programPath())); }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "qavi-bgm 0.15.1\n" << QString();
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: qavi-bgm [options]" << QString();
        QTest::newRow("--bogus") << QStringList{"--bogus"} << 2 << QString() << "Unknown option 'bogus'";
        QTest::newRow("--help names --host-mode") << QStringList{"--help"} << 0 << "--host-mode" << QString();
        QTest::newRow("--host-mode with a stray argument") << QStringList{"--host-mode", "extra"} << 2 << QString()
                                                           << "unexpected argument 'extra'";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // No display at all: these answers must not need one.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(programPath(), arguments);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);
        const QString stdoutText = QString::fromUtf8(process.readAllStandardOutput());
        const QString stderrText = QString::fromUtf8(process.readAllStandardError());
        if (status == 0) {
            QVERIFY2(stdoutText.contains(out), qPrintable(stdoutText));
            QVERIFY2(stderrText.isEmpty(), qPrintable(stderrText));
        } else {
            QVERIFY(stdoutText.isEmpty());
            QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
            QVERIFY(stderrText.contains(QStringLiteral("Usage: qavi-bgm")));
        }
        if (arguments.first() == QStringLiteral("--version"))
            QCOMPARE(stdoutText, out);
    }

    void onePlayerPerDataFolder()
    {
        // What any start of this build costs up to the hand-over: a start whose data folder cannot be
        // made ends right after the application object. The hand-over is measured on top of this
        // rather than against a fixed figure; the slower of two such starts evens out a busy machine.
        qint64 bareStartMs = 0;
        {
            ProgramSession blocked;
            QDir().mkpath(QFileInfo(blocked.dataFolder()).path());
            QFile occupied(blocked.dataFolder());
            QVERIFY(occupied.open(QIODevice::WriteOnly));
            occupied.close();
            for (int i = 0; i < 2; ++i) {
                QElapsedTimer clock;
                clock.start();
                QProcess *bare = blocked.start();
                QVERIFY(bare->waitForFinished(30000));
                bareStartMs = std::max(bareStartMs, clock.elapsed());
                QCOMPARE(bare->exitCode(), 1);
                QVERIFY(bare->readAllStandardError().contains("cannot create the data folder"));
            }
        }

        ProgramSession session;
        QProcess *first = session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(kRootRunning) == 1, kStartupMs);

        QElapsedTimer clock;
        clock.start();
        QProcess *second = session.start();
        QVERIFY(second->waitForFinished(30000));
        // The hand-over itself (asking the first player and waiting for its answer) takes under 2 s;
        // both players run several times slower when instrumented.
        QVERIFY2(clock.elapsed() - bareStartMs < 2000 * kInstrumentedSlowdown,
                 qPrintable(QStringLiteral("%1 ms, a bare start %2 ms").arg(clock.elapsed()).arg(bareStartMs)));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(second->readAllStandardError().contains("already running"));
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(QStringLiteral("window shown on request (second start)")) == 1,
                                 10000);
        QCOMPARE(first->state(), QProcess::Running);
        // The second start never ran a player: no second "app started" in the log.
        QCOMPARE(session.logCount(QStringLiteral("app started")), 1);

        // A crash leaves the lock behind; the next start takes it over and runs.
        first->kill();
        QVERIFY(first->waitForFinished(10000));
        QVERIFY(QFile::exists(session.dataFolder() + QStringLiteral("/instance.lock")));
        QProcess *third = session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(kRootRunning) == 2, kStartupMs);
        QCOMPARE(third->state(), QProcess::Running);
    }

    void mediaSessionRaisesAndQuits()
    {
        ProgramSession session;
        QProcess *player = session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(kRootRunning) == 1, kStartupMs);
        auto bus = QDBusConnection::sessionBus();
        QString name;
        QTRY_VERIFY_WITH_TIMEOUT(!(name = mprisNameOf(bus, player->processId())).isEmpty(), 10000);

        // The system's media controller sees it.
        QProcess playerctl;
        playerctl.start(QStringLiteral("playerctl"), {QStringLiteral("--list-all")});
        QVERIFY(playerctl.waitForFinished(10000));
        const QString listed = QString::fromUtf8(playerctl.readAllStandardOutput());
        QVERIFY2(listed.contains(name.mid(QStringLiteral("org.mpris.MediaPlayer2.").size())), qPrintable(listed));

        QDBusInterface root(name, QStringLiteral("/org/mpris/MediaPlayer2"), QStringLiteral("org.mpris.MediaPlayer2"),
                            bus);
        QVERIFY(root.isValid());
        QCOMPARE(root.property("CanRaise").toBool(), true);
        QCOMPARE(root.property("CanQuit").toBool(), true);
        QCOMPARE(root.property("DesktopEntry").toString(), QStringLiteral("qavi-bgm"));

        QDBusMessage raised = root.call(QStringLiteral("Raise"));
        QCOMPARE(raised.type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(QStringLiteral("window shown on request (media session)")) == 1,
                                 10000);

        QDBusMessage quit = root.call(QStringLiteral("Quit"));
        QCOMPARE(quit.type(), QDBusMessage::ReplyMessage);
        QVERIFY(player->waitForFinished(30000));
        QCOMPARE(player->exitStatus(), QProcess::NormalExit);
        QCOMPARE(player->exitCode(), 0);
        const QByteArray log = session.logText();
        QVERIFY(log.contains("quit requested (media session)"));
        QVERIFY(log.contains("app stopping"));
        QVERIFY(mprisNameOf(bus, player->processId()).isEmpty());
    }

    // The playback host over a fresh data folder: it starts without the single player's steps,
    // keeps one program per data folder, and the media session's Quit (nobody playing: no
    // question) stops the host in order and ends the program.
    void hostModeStartsAndQuitsCleanly()
    {
        ProgramSession session;
        QProcess *host = session.start({QStringLiteral("--host-mode")});
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(kRootRunning) == 1, kStartupMs * kInstrumentedSlowdown);
        QCOMPARE(session.logCount(QStringLiteral("playback host running")), 1);
        QCOMPARE(session.logCount(QStringLiteral("media session bound")), 0);
        QCOMPARE(session.logCount(QStringLiteral("device token read")), 0);

        // A second start, in either mode, shows the running window and ends.
        QProcess *second = session.start();
        QVERIFY(second->waitForFinished(30000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(QString::fromUtf8(second->readAllStandardError()).contains(u"already running"));
        QCOMPARE(host->state(), QProcess::Running);

        auto bus = QDBusConnection::sessionBus();
        QString name;
        QTRY_VERIFY_WITH_TIMEOUT(!(name = mprisNameOf(bus, host->processId())).isEmpty(), 10000);
        QDBusInterface root(name, QStringLiteral("/org/mpris/MediaPlayer2"), QStringLiteral("org.mpris.MediaPlayer2"),
                            bus);
        QDBusMessage quit = root.call(QStringLiteral("Quit"));
        QCOMPARE(quit.type(), QDBusMessage::ReplyMessage);
        QVERIFY(host->waitForFinished(30000));
        QCOMPARE(host->exitStatus(), QProcess::NormalExit);
        QCOMPARE(host->exitCode(), 0);
        const QByteArray log = session.logText();
        QVERIFY(log.contains("host exit agreed (media session)"));
        QVERIFY(log.contains("app stopping"));
        QVERIFY2(errorLines(log).isEmpty(), qPrintable(errorLines(log).join(u'\n')));
        // The host keeps its files in its own folder of the data folder.
        QVERIFY(QFileInfo(session.dataFolder()).isDir());
    }

    void missingDesktopServiceIsOneClearError_data()
    {
        QTest::addColumn<bool>("withBus");
        QTest::addColumn<QString>("says");
        QTest::newRow("no Secret Service") << true << "No Secret Service (org.freedesktop.secrets)";
        QTest::newRow("no session bus") << false << "No D-Bus session bus";
    }

    void missingDesktopServiceIsOneClearError()
    {
        QFETCH(bool, withBus);
        QFETCH(QString, says);
        BareBus bus;
        ProgramSession session;
        if (withBus) {
            QVERIFY(!bus.address().isEmpty());
            session.environment().insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        } else {
            session.environment().insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                         QStringLiteral("unix:path=/nonexistent/qavi-no-bus"));
        }
        QProcess *player = session.start();
        // It starts anyway and shows its first page.
        QTRY_VERIFY_WITH_TIMEOUT(session.logCount(kRootRunning) == 1, kStartupMs);
        QCOMPARE(player->state(), QProcess::Running);
        // Logging out (SIGTERM) ends it through the ordered shutdown.
        player->terminate();
        QVERIFY(player->waitForFinished(30000));
        QCOMPARE(player->exitStatus(), QProcess::NormalExit);
        QCOMPARE(player->exitCode(), 0);
        QVERIFY(session.logText().contains("quit requested (signal 15)"));

        const QByteArray stderrText = player->readAllStandardError();
        const QStringList errors = errorLines(stderrText);
        QVERIFY2(errors.size() == 1, stderrText.constData());
        QVERIFY2(errors.first().contains(QStringLiteral(" E app.startup ") + says), stderrText.constData());
        QVERIFY(errors.first().contains(QStringLiteral("keyring")));
        // Nothing that looks like a credential.
        QVERIFY(!stderrText.contains(QAVI_DEVICE_TOKEN_PREFIX "_"));
        QVERIFY(!stderrText.contains("Bearer "));
    }
};

QAVI_TEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
