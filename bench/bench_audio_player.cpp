// CPU cost of playing 60 s of MP3 through our player from a byte-range source, next to
// gst-play-1.0 playing the same file through the same output. Goal: at most 1.2 times
// gst-play-1.0's CPU seconds.
//
// Run inside the test services to play to the null sink in real time:
//   scripts/with-test-services build/bench/bench_audio_player
// QAVI_BENCH_SINK=fakesink decodes as fast as possible instead (no sound server needed).

#include "features/player/data/audio/gst_audio_player.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <mutex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

using namespace qavi;

namespace {

double cpuSeconds(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The MP3 under test: a 60 s tone, made with sox and lame.
QString makeMp3(const QTemporaryDir &dir)
{
    const QString wav = dir.filePath(QStringLiteral("bench.wav"));
    const QString mp3 = dir.filePath(QStringLiteral("bench.mp3"));
    if (!run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                                     QStringLiteral("2"), QStringLiteral("-b"), QStringLiteral("16"), wav,
                                     QStringLiteral("synth"), QStringLiteral("60"), QStringLiteral("sine"),
                                     QStringLiteral("300-3000"), QStringLiteral("vol"), QStringLiteral("0.5")}))
        return {};
    if (!run(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("192"), wav, mp3}))
        return {};
    return mp3;
}

class FileReader final : public ByteRangeReader {
public:
    explicit FileReader(const QString &path) : m_file(path) { m_file.open(QIODevice::ReadOnly); }
    ByteRangeReadResult read(qint64 offset, qint64 length) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_file.seek(offset))
            return ByteRangeReadError{offset, QStringLiteral("cannot seek"), nullptr};
        return m_file.read(length);
    }

private:
    std::mutex m_mutex;
    QFile m_file;
};

class FileSource final : public ByteRangeSource {
public:
    explicit FileSource(QString path) : m_path(std::move(path)) {}
    qint64 length() const override { return QFile(m_path).size(); }
    QString contentType() const override { return QStringLiteral("audio/mpeg"); }
    std::unique_ptr<ByteRangeReader> openReader() override { return std::make_unique<FileReader>(m_path); }

private:
    QString m_path;
};

QString sinkName()
{
    const QByteArray chosen = qgetenv("QAVI_BENCH_SINK");
    if (!chosen.isEmpty())
        return QString::fromUtf8(chosen);
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    const bool server = pactl.waitForFinished(5000) && pactl.exitCode() == 0;
    return server ? QStringLiteral("pulsesink") : QStringLiteral("fakesink");
}

// Plays the file to its end through our player; returns the CPU seconds it took, or -1.
double playWithOurPlayer(const QString &path, const QString &sink)
{
    GstAudioPlayer::Options options;
    options.sinkFactory = sink;
    options.fakeSinkSync = false;
    GstAudioPlayer player(options);
    QEventLoop loop;
    bool failed = false;
    QObject::connect(&player, &AudioPlayer::processingStateChanged, &loop, [&](AudioProcessingState state) {
        if (state == AudioProcessingState::completed)
            loop.quit();
    });
    QObject::connect(&player, &AudioPlayer::errorOccurred, &loop, [&](std::exception_ptr) {
        failed = true;
        loop.quit();
    });
    QTimer::singleShot(std::chrono::seconds(120), &loop, [&] {
        failed = true;
        loop.quit();
    });
    const double before = processCpuSeconds();
    auto loading = player.setSource(AudioSource::fromByteRange(std::make_shared<FileSource>(path)));
    auto playing = player.play();
    loop.exec();
    const double spent = processCpuSeconds() - before;
    return failed ? -1.0 : spent;
}

// Plays the file with gst-play-1.0 through the same output; the child's CPU seconds, or -1.
double playWithGstPlay(const QString &path, const QString &sink)
{
    const QByteArray audioSink = (u"--audiosink=" + (sink == u"fakesink" ? QStringLiteral("fakesink sync=false") : sink)).toUtf8();
    const QByteArray file = path.toUtf8();
    std::vector<char *> argv{const_cast<char *>("gst-play-1.0"), const_cast<char *>("--no-interactive"),
                             const_cast<char *>("-q"), const_cast<char *>(audioSink.constData()),
                             const_cast<char *>(file.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "gst-play-1.0", nullptr, nullptr, argv.data(), environ) != 0)
        return -1.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return cpuSeconds(usage);
}

void BM_Play60sMp3(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString mp3 = makeMp3(dir);
    if (mp3.isEmpty()) {
        state.SkipWithError("sox or lame is missing");
        return;
    }
    const QString sink = sinkName();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        reference = playWithGstPlay(mp3, sink);
        ours = playWithOurPlayer(mp3, sink);
    }
    if (ours < 0 || reference < 0) {
        state.SkipWithError("playback failed (is gst-play-1.0 installed?)");
        return;
    }
    state.counters["ours_cpu_s"] = ours;
    state.counters["gst_play_cpu_s"] = reference;
    state.counters["ratio"] = ours / reference;
    state.SetLabel(QString(u"sink " + sink + u", goal ratio <= 1.2").toStdString());
}

BENCHMARK(BM_Play60sMp3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
