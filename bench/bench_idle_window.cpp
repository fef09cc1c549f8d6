// What the player costs while it waits on its sign-in screen with nobody at the machine: the
// main thread's wake-ups per second and the resident memory, next to a bare Qt window (a QWidget
// shown and nothing else) measured in the same run on the same display. Each side is a process of
// its own: ours is the program qavi-bgm started with fresh data folders (so it opens on the
// sign-in screen, its e-mail field focused), the anchor is this benchmark started again as the bare
// window. Both start together, settle, then are sampled over the same span. The bare window has
// the program's window size: a window's backing store grows with its area (about 3 MiB at the
// program's size), and a smaller anchor would charge that to the program.
// Goals: at most one main-thread wake-up per second, and an RSS at most 2.0 times the bare window's.
//
// Run inside the test services (the program needs the session bus and its keyring):
//   scripts/with-test-services build/bench/bench_idle_window
// The offscreen platform is always measured, an Xvfb display too when Xvfb is installed.
// QAVI_BENCH_SETTLE_SECONDS (default 15) and QAVI_BENCH_IDLE_SECONDS (default 20) set the spans;
// QAVI_BENCH_PROGRAM names another build of the program to measure.

#include "app/startup/presentation/main_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string_view>


namespace {

using namespace std::chrono_literals;

int secondsSetting(const char *name, int fallback)
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue(name, &ok);
    return ok && seconds > 0 ? seconds : fallback;
}

QString programPath()
{
    const QString chosen = qEnvironmentVariable("QAVI_BENCH_PROGRAM");
    return chosen.isEmpty() ? QStringLiteral(QAVI_BENCH_PROGRAM) : chosen;
}

// One field of /proc/<pid>/status (or of a thread's status), as a number; -1 when unreadable.
long statusField(const QString &path, const QByteArray &name)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Times the main thread of `pid` slept and was woken, or was put aside, so far.
long mainThreadWakeups(qint64 pid)
{
    const QString path = QStringLiteral("/proc/%1/task/%1/status").arg(pid);
    const long voluntary = statusField(path, "voluntary_ctxt_switches");
    const long involuntary = statusField(path, "nonvoluntary_ctxt_switches");
    return voluntary < 0 || involuntary < 0 ? -1 : voluntary + involuntary;
}

double rssMib(qint64 pid)
{
    const long kib = statusField(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS");
    return kib < 0 ? -1.0 : double(kib) / 1024.0;
}

// An Xvfb server of this run's own; its DISPLAY, or none when it is missing or did not start.
class Xvfb {
public:
    ~Xvfb()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    std::optional<QString> start()
    {
        const int first = 200 + int(QCoreApplication::applicationPid() % 500);
        for (int number = first; number < first + 20; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) || QFile::exists(socket))
                continue;
            m_process.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                                                     QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                                     QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                     QStringLiteral("-auth"), QStringLiteral("/dev/null")});
            if (!m_process.waitForStarted(5000))
                return std::nullopt;
            for (int i = 0; i < 100 && m_process.state() == QProcess::Running; ++i) {
                if (QFile::exists(socket))
                    return QStringLiteral(":%1").arg(number);
                QThread::msleep(50);
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

private:
    QProcess m_process;
};

struct Side {
    double wakeupsPerSecond = -1;
    double rssMib = -1;
};

// A process measured while it idles; ended with SIGTERM (the program's ordered quit) afterwards.
class IdleProcess {
public:
    IdleProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(program, arguments);
        m_process.waitForStarted(10000);
    }
    ~IdleProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

QProcessEnvironment environmentFor(const QString &platform, const QString &display, const QTemporaryDir &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    // Fresh data folders: the program has no device yet and opens on its sign-in screen.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    return environment;
}

// Starts ours and the bare window together on one display, lets both settle, then samples both
// over the same span.
bool measurePair(const QString &platform, const QString &display, Side *ours, Side *bare)
{
    QTemporaryDir oursHome;
    QTemporaryDir bareHome;
    IdleProcess program(programPath(), {QStringLiteral("--no-update-check")},
                        environmentFor(platform, display, oursHome));
    IdleProcess window(QCoreApplication::applicationFilePath(), {QStringLiteral("--qavi-bare-window")},
                       environmentFor(platform, display, bareHome));
    QThread::sleep(static_cast<unsigned long>(secondsSetting("QAVI_BENCH_SETTLE_SECONDS", 15)));
    if (!program.running() || !window.running())
        return false;
    const long oursBefore = mainThreadWakeups(program.pid());
    const long bareBefore = mainThreadWakeups(window.pid());
    const auto started = std::chrono::steady_clock::now();
    QThread::sleep(static_cast<unsigned long>(secondsSetting("QAVI_BENCH_IDLE_SECONDS", 20)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long oursAfter = mainThreadWakeups(program.pid());
    const long bareAfter = mainThreadWakeups(window.pid());
    if (oursBefore < 0 || bareBefore < 0 || oursAfter < 0 || bareAfter < 0)
        return false;
    ours->wakeupsPerSecond = double(oursAfter - oursBefore) / seconds;
    bare->wakeupsPerSecond = double(bareAfter - bareBefore) / seconds;
    ours->rssMib = rssMib(program.pid());
    bare->rssMib = rssMib(window.pid());
    return ours->rssMib > 0 && bare->rssMib > 0;
}

void report(benchmark::State &state, const Side &ours, const Side &bare)
{
    state.counters["ours_wakeups_per_s"] = ours.wakeupsPerSecond;
    state.counters["bare_wakeups_per_s"] = bare.wakeupsPerSecond;
    state.counters["ours_rss_mib"] = ours.rssMib;
    state.counters["bare_rss_mib"] = bare.rssMib;
    state.counters["rss_ratio"] = ours.rssMib / bare.rssMib;
    state.SetLabel("goals: ours_wakeups_per_s <= 1, rss_ratio <= 2.0");
}

void BM_IdleSignInOffscreen(benchmark::State &state)
{
    Side ours, bare;
    bool measured = false;
    for (auto _ : state)
        measured = measurePair(QStringLiteral("offscreen"), {}, &ours, &bare);
    if (!measured) {
        state.SkipWithError("a side did not start or ended early (run inside scripts/with-test-services)");
        return;
    }
    report(state, ours, bare);
}

void BM_IdleSignInXvfb(benchmark::State &state)
{
    Xvfb server;
    const auto display = server.start();
    if (!display) {
        state.SkipWithError("Xvfb is missing or did not start");
        return;
    }
    Side ours, bare;
    bool measured = false;
    for (auto _ : state)
        measured = measurePair(QStringLiteral("xcb"), *display, &ours, &bare);
    if (!measured) {
        state.SkipWithError("a side did not start or ended early (run inside scripts/with-test-services)");
        return;
    }
    report(state, ours, bare);
}

BENCHMARK(BM_IdleSignInOffscreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleSignInXvfb)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The anchor: a bare window, shown until it is told to end.
int bareWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(qavi::MainWindow::kDefaultSize);
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--qavi-bare-window")
        return bareWindow(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
