// CPU cost of playing 60 s of a 320 kbit/s MP3 from the encrypted cache container through our
// player, next to gst-play-1.0 and `gst-launch-1.0 playbin` playing the plain file through the
// same output. Every side is a whole process (ours is this program started again in its player
// mode), so start-up, threads and the event loop all count. Goals: at most 1.1 times the CPU
// seconds of gst-launch-1.0 playbin, and at most one wake-up of our main thread per second while
// it plays with nothing shown. The same run counts the chunks the reader decrypted per chunk of
// the file (1.0 when no chunk is decrypted twice).
//
// BM_ReadContainer10MB reads a 10 MB container through the player's reader in the pieces the
// stream asks for, next to OpenSSL decrypting the same bytes in memory (AES-256-GCM, 64 KiB at a
// time, as `openssl speed -evp aes-256-gcm -bytes 65536`). Goal: at least 0.8 of OpenSSL's rate.
// ratio_openssl compares wall-clock totals; ratio_openssl_cpu compares the median thread CPU time
// of one pass each, which other work on the machine disturbs much less.
//
// Run inside the test services to play to the null sink in real time:
//   scripts/with-test-services build/bench/bench_audio_player
// QAVI_BENCH_SINK=fakesink decodes as fast as possible instead (no sound server needed).

#include "features/player/data/audio/encrypted_file_audio_source.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "sealed_container.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <spawn.h>
#include <unistd.h>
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

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The MP3 under test: a 60 s sweep at 320 kbit/s, made with sox and lame.
QString makeMp3(const QTemporaryDir &dir)
{
    const QString wav = dir.filePath(QStringLiteral("bench.wav"));
    const QString mp3 = dir.filePath(QStringLiteral("bench.mp3"));
    if (!run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                                     QStringLiteral("2"), QStringLiteral("-b"), QStringLiteral("16"), wav,
                                     QStringLiteral("synth"), QStringLiteral("60"), QStringLiteral("sine"),
                                     QStringLiteral("300-3000"), QStringLiteral("vol"), QStringLiteral("0.5")}))
        return {};
    if (!run(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("320"), wav, mp3}))
        return {};
    return mp3;
}

const QByteArray kContentKey(32, 'k');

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

// Voluntary and involuntary context switches of the calling thread so far: each time it slept
// and was woken, or was put aside.
long threadWakeups()
{
    QFile status(QStringLiteral("/proc/thread-self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    long total = 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            total += line.mid(line.indexOf(':') + 1).trimmed().toLong();
    }
    return total;
}

// Player mode (in the child process): plays the container to its end with nothing shown and
// prints the main thread's wake-ups per second of playback. Exit status 0 when it played through.
int playContainer(const QString &container, const QString &sink)
{
    QFile file(container);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const ChunkContainerHeader header = EncryptedChunkCodec::parseHeader(file.read(ChunkContainerHeader::kLength));
    auto binding = std::make_shared<AudioSourceBinding>(QStringLiteral("bench"), 1, PlaybackSourceType::cacheHit);
    auto source = std::make_shared<EncryptedFileAudioSource>(container, kContentKey, QStringLiteral("audio/mpeg"), header,
                                                              binding);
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
    auto loading = player.setSource(AudioSource::fromByteRange(source));
    auto playing = player.play();
    QElapsedTimer clock;
    clock.start();
    const long before = threadWakeups();
    loop.exec();
    const long wakeups = threadWakeups() - before;
    const double seconds = std::max(clock.elapsed() / 1000.0, 0.001);
    std::printf("%.3f %lld %lld\n", double(wakeups) / seconds, static_cast<long long>(source->chunksDecrypted()),
                static_cast<long long>(header.chunkCount()));
    std::fflush(stdout);
    return failed ? 1 : 0;
}

// Runs a program to its end; its CPU seconds (children included), or -1. With `output`, its
// standard output is kept there.
double spawnAndMeasure(std::vector<QByteArray> arguments, QByteArray *output = nullptr)
{
    std::vector<char *> argv;
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe(pipeFds) != 0)
            return -1.0;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[256];
            ssize_t n = 0;
            while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                output->append(buffer, n);
        }
        close(pipeFds[0]);
    }
    if (spawned != 0)
        return -1.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return cpuSeconds(usage);
}

// Our player as a program of its own: this benchmark started again in player mode.
double playWithOurPlayer(const QString &container, const QString &sink, double *wakeupsPerSecond,
                         double *decryptionsPerChunk)
{
    QByteArray output;
    const double spent = spawnAndMeasure({QCoreApplication::applicationFilePath().toUtf8(), "--qavi-play-container",
                                          container.toUtf8(), sink.toUtf8()},
                                         &output);
    const QList<QByteArray> fields = output.trimmed().split(' ');
    *wakeupsPerSecond = fields.value(0).toDouble();
    const double chunks = fields.value(2).toDouble();
    *decryptionsPerChunk = chunks > 0 ? fields.value(1).toDouble() / chunks : -1.0;
    return spent;
}

QByteArray gstSink(const QString &sink)
{
    return (sink == u"fakesink" ? QStringLiteral("fakesink sync=false") : sink).toUtf8();
}

double playWithGstLaunch(const QString &path, const QString &sink)
{
    return spawnAndMeasure({"gst-launch-1.0", "-q", "playbin", "uri=" + QUrl::fromLocalFile(path).toEncoded(),
                            "audio-sink=" + gstSink(sink), "flags=2"});
}

// Plays the file with gst-play-1.0 through the same output; the child's CPU seconds, or -1.
double playWithGstPlay(const QString &path, const QString &sink)
{
    return spawnAndMeasure({"gst-play-1.0", "--no-interactive", "-q", "--audiosink=" + gstSink(sink), path.toUtf8()});
}

void BM_Play60sMp3(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString mp3 = makeMp3(dir);
    if (mp3.isEmpty()) {
        state.SkipWithError("sox or lame is missing");
        return;
    }
    const QString container = bench::sealContainer(mp3, dir.filePath(QStringLiteral("bench.enc")), kContentKey);
    if (container.isEmpty()) {
        state.SkipWithError("the container could not be written");
        return;
    }
    const QString sink = sinkName();
    double ours = 0, gstPlay = 0, gstLaunch = 0, wakeups = 0, decryptions = 0;
    for (auto _ : state) {
        gstLaunch = playWithGstLaunch(mp3, sink);
        gstPlay = playWithGstPlay(mp3, sink);
        ours = playWithOurPlayer(container, sink, &wakeups, &decryptions);
    }
    if (ours < 0 || gstPlay < 0 || gstLaunch < 0) {
        state.SkipWithError("playback failed (are gst-play-1.0 and gst-launch-1.0 installed?)");
        return;
    }
    state.counters["ours_cpu_s"] = ours;
    state.counters["gst_launch_cpu_s"] = gstLaunch;
    state.counters["gst_play_cpu_s"] = gstPlay;
    state.counters["ratio_launch"] = ours / gstLaunch;
    state.counters["ratio_play"] = ours / gstPlay;
    state.counters["main_wakeups_per_s"] = wakeups;
    state.counters["decryptions_per_chunk"] = decryptions;
    state.SetLabel(QString(u"sink " + sink + u", goals: ratio_launch <= 1.1, main_wakeups_per_s <= 1").toStdString());
}

// A 10 MB container of random bytes (the cipher does not care what it seals).
struct TenMegabyteContainer {
    static constexpr qint64 kLength = 10'000'000;
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("ten.enc"));
    QByteArray plain = QByteArray(kLength, Qt::Uninitialized);
    ChunkContainerHeader header;

    TenMegabyteContainer()
    {
        for (qsizetype i = 0; i < plain.size(); ++i)
            plain[i] = char((i * 2654435761u) >> 13);
        EncryptedChunkCodec codec;
        header = codec.buildHeader(kLength);
        QByteArray sealed = EncryptedChunkCodec::serializeHeader(header);
        for (qint64 i = 0; i < header.chunkCount(); ++i)
            sealed += codec.encryptChunk(quint32(i), kContentKey, header.noncePrefix,
                                         QByteArrayView(plain).sliced(i * header.chunkSize,
                                                                      std::min(header.chunkSize, kLength - i * header.chunkSize)));
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(sealed);
    }
};

// CPU seconds of the calling thread: unlike the wall clock, they do not count the time the thread
// waited for a core, which on a shared machine is most of the noise.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Seconds to decrypt `plain`'s length as OpenSSL does in memory, 64 KiB at a time, on the wall
// clock and in CPU time.
std::pair<double, double> openSslDecryptSeconds(const TenMegabyteContainer &data)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    const unsigned char nonce[12] = {1};
    const auto *key = reinterpret_cast<const unsigned char *>(kContentKey.constData());
    std::vector<unsigned char> out(EncryptedChunkCodec::kChunkSize + 16);
    const auto *in = reinterpret_cast<const unsigned char *>(data.plain.constData());
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = threadCpuSeconds();
    for (qint64 offset = 0; offset < data.plain.size(); offset += EncryptedChunkCodec::kChunkSize) {
        const int n = int(std::min<qint64>(EncryptedChunkCodec::kChunkSize, data.plain.size() - offset));
        int length = 0;
        EVP_DecryptInit_ex2(context, cipher, key, nonce, nullptr);
        EVP_DecryptUpdate(context, out.data(), &length, in + offset, n);
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    return {seconds, cpu};
}

void BM_ReadContainer10MB(benchmark::State &state)
{
    const TenMegabyteContainer data;
    auto binding = std::make_shared<AudioSourceBinding>(QStringLiteral("bench"), 1, PlaybackSourceType::cacheHit);
    EncryptedFileAudioSource source(data.path, kContentKey, QStringLiteral("audio/mpeg"), data.header, binding);
    // The pieces a parser pulls while playing (the stream's default block), not aligned with chunks.
    const qint64 piece = state.range(0);
    double ours = 0, openssl = 0;
    std::vector<double> oursCpu, openSslCpu;
    for (auto _ : state) {
        const auto reader = source.openReader();
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuSeconds();
        for (qint64 offset = 0; offset < TenMegabyteContainer::kLength; offset += piece) {
            auto result = reader->read(offset, piece);
            if (!std::holds_alternative<QByteArray>(result)) {
                state.SkipWithError("the container could not be read");
                return;
            }
            benchmark::DoNotOptimize(std::get<QByteArray>(result).constData());
        }
        oursCpu.push_back(threadCpuSeconds() - cpuStart);
        ours += double(clock.nsecsElapsed()) / 1e9;
        const auto [wall, cpu] = openSslDecryptSeconds(data);
        openssl += wall;
        openSslCpu.push_back(cpu);
    }
    state.SetBytesProcessed(state.iterations() * TenMegabyteContainer::kLength);
    state.counters["ours_MB_per_s"] = double(state.iterations()) * TenMegabyteContainer::kLength / 1e6 / ours;
    state.counters["openssl_MB_per_s"] = double(state.iterations()) * TenMegabyteContainer::kLength / 1e6 / openssl;
    state.counters["ratio_openssl"] = openssl / ours;
    // The same ratio from the median CPU time of one pass each: the figure to trust while the
    // machine is busy.
    state.counters["ratio_openssl_cpu"] = median(openSslCpu) / median(oursCpu);
    state.counters["decryptions_per_chunk"] =
        double(source.chunksDecrypted()) / double(state.iterations() * data.header.chunkCount());
    state.SetLabel("goal: ratio_openssl >= 0.8 (ratio_openssl_cpu on a busy machine)");
}

BENCHMARK(BM_Play60sMp3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReadContainer10MB)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::string_view(argv[1]) == "--qavi-play-container")
        return playContainer(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
