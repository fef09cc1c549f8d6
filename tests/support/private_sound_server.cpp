/*
 * Runs a PulseAudio daemon as a child process on a socket in a temporary folder and points
 * PULSE_SERVER of this process at it. The constructor changes the environment before the daemon
 * starts, and the destructor restores it before stopping the daemon. start() only launches the
 * process, so callers use waitReady() before they rely on it. Commands go through pactl with the
 * socket named explicitly, while killClient() uses pacmd, which needs an extra module in the
 * daemon. Freezing and thawing are plain signals to the daemon's process.
 */
#include "support/private_sound_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qavi::test {

PrivateSoundServer::PrivateSoundServer(bool startNow, Clients clients)
    : m_clients(clients)
{
    m_socket = m_dir.filePath(QStringLiteral("native"));
    QDir(m_dir.path()).mkdir(QStringLiteral("run"));
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_previous = qgetenv("PULSE_SERVER");
    // An unset variable and an empty one both read as empty bytes; the flag tells the destructor
    // whether to put the value back or unset it.
    m_hadPrevious = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray("unix:" + m_socket.toUtf8()));
    if (startNow)
        start();
}

PrivateSoundServer::~PrivateSoundServer()
{
    if (m_hadPrevious)
        qputenv("PULSE_SERVER", m_previous);
    else
        qunsetenv("PULSE_SERVER");
    stop();
}

bool PrivateSoundServer::installed()
{
    return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty();
}

void PrivateSoundServer::start()
{
    if (m_daemon.state() != QProcess::NotRunning)
        return;
    // A fresh daemon has not loaded the command-line module, so killClient() must load it again
    // after a restart.
    m_commandLine = false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without the session bus: the shared test daemon already owns PulseAudio's bus name.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // The copied environment already holds the PULSE_SERVER value set by the constructor, which is
    // meant for clients and not for the daemon.
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), m_dir.path());
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Ends with the test program, also when that dies of a fault: a daemon left behind would keep
    // the test's output open, and CTest would wait out its timeout rather than report the fault.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. If the test program died before prctl took effect,
    // no signal would come; the parent check catches that case. Linux ties this signal to the
    // thread that started the child, so start() belongs on a thread that lives as long as the
    // daemon is needed.
    m_daemon.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
    });
    // Staying in the foreground keeps the daemon the direct child that QProcess watches and
    // signals. With -n the default startup script is skipped, so only the modules listed here
    // load, and the idle time of -1 keeps it running without clients.
    QStringList arguments{QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("-n"), QStringLiteral("--log-level=error"),
                          QStringLiteral("--load=module-always-sink")};
    if (m_clients == Clients::bytesOnly)
        arguments << QStringLiteral("--disable-shm=yes")
                  << u"--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket;
    else
        arguments << u"--load=module-native-protocol-unix socket=" + m_socket;
    m_daemon.start(QStringLiteral("pulseaudio"), arguments);
}

bool PrivateSoundServer::freeze()
{
    const qint64 pid = m_daemon.processId();
    // processId() is 0 when nothing runs, and kill() with 0 would signal the test's whole process
    // group.
    return pid > 0 && ::kill(pid_t(pid), SIGSTOP) == 0;
}

bool PrivateSoundServer::thaw()
{
    const qint64 pid = m_daemon.processId();
    return pid > 0 && ::kill(pid_t(pid), SIGCONT) == 0;
}

// The thread holds only copies of the pid and the delay, so it never touches the server object.
PrivateSoundServer::TimedThaw::TimedThaw(qint64 pid, std::chrono::milliseconds after)
    : m_thread([pid, after] {
          std::this_thread::sleep_for(after);
          if (pid > 0)
              ::kill(pid_t(pid), SIGCONT);
      })
{
}

PrivateSoundServer::TimedThaw::~TimedThaw()
{
    // Blocks for whatever is left of the delay: dropping a 500 ms thaw at once waits about 500 ms.
    m_thread.join();
}

std::unique_ptr<PrivateSoundServer::TimedThaw> PrivateSoundServer::thawAfter(std::chrono::milliseconds after)
{
    return std::make_unique<TimedThaw>(m_daemon.processId(), after);
}

bool PrivateSoundServer::stop()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return true;
    // A frozen daemon would never see the request to end.
    thaw();
    m_daemon.terminate();
    // Allows 5 s for an orderly exit, then kills the daemon and waits up to 2 s more.
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(2000);
    }
    // A daemon that did not remove its socket leaves one that refuses every client.
    QFile::remove(m_socket);
    return m_daemon.state() == QProcess::NotRunning;
}

bool PrivateSoundServer::waitReady()
{
    // Looks for the socket file first, so no pactl process is spawned before there is something to
    // connect to. The file alone is not enough, as the daemon must also answer.
    return QTest::qWaitFor([this] { return QFileInfo::exists(m_socket) && pactl({QStringLiteral("info")}); }, 10000);
}

bool PrivateSoundServer::pactl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), m_socket} + arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString PrivateSoundServer::loadNullSink(const QString &name)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), {QStringLiteral("-s"), m_socket, QStringLiteral("load-module"),
                                            QStringLiteral("module-null-sink"), u"sink_name=" + name,
                                            QStringLiteral("norewinds=1")});
    // A pactl that can't start, hangs, crashes or reports an error gives an empty string, so an
    // empty index means no sink was loaded.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace qavi::test

namespace qavi::test {

// Loads the command-line module on first use and remembers it for this run of the daemon; a failed
// load is tried again on the next call.
bool PrivateSoundServer::killClient(int index)
{
    // pacmd speaks to the daemon's command-line socket, which it finds, like the daemon's pid
    // file, under the daemon's runtime folder.
    if (!m_commandLine)
        m_commandLine = pactl({QStringLiteral("load-module"), QStringLiteral("module-cli-protocol-unix")});
    if (!m_commandLine)
        return false;
    QProcess pacmd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PULSE_SERVER"));
    // Must be the same runtime folder and HOME that start() gives the daemon, or pacmd would look
    // for another one.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), m_dir.path());
    pacmd.setProcessEnvironment(env);
    pacmd.start(QStringLiteral("pacmd"), {QStringLiteral("kill-client"), QString::number(index)});
    // pacmd says what failed on its output and still ends with 0.
    return pacmd.waitForFinished(10000) && pacmd.exitStatus() == QProcess::NormalExit && pacmd.exitCode() == 0 &&
           pacmd.readAllStandardOutput().trimmed().isEmpty();
}

} // namespace qavi::test
