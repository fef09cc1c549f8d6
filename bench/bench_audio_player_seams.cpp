// Seams between tracks with crossfade off: a playlist of short MP3 tones sealed into cache
// containers, played by our player as the engine does without a standby deck (the end of a track,
// then the next load and play), recorded from a null sink of the bench's own. A seam is the run of
// 10 ms windows below -60 dBFS between two tracks; the bench prints the median and the worst seam,
// beside gst-play-1.0 playing the same MP3 files through the same output (it too goes to the next
// file only once one ended) and gst-play-1.0 --gapless (the next file queued before the end: the
// floor that no completion-then-load sequence reaches). Goal: our worst seam under 50 ms.
//
// Run inside the test services (a sound server with a null sink is needed):
//   scripts/with-test-services build/bench/bench_audio_player_seams

#include "features/player/data/audio/encrypted_file_audio_source.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "sealed_container.h"
#include "support/monitor_recorder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

using namespace qavi;

namespace {

constexpr int kTracks = 12;
constexpr double kTrackSeconds = 2.0;
const QString kSinkName = QStringLiteral("qavi_bench_seams");
const QByteArray kContentKey(32, 'k');
// -60 dBFS as the RMS of a 10 ms window (full scale is 1.0).
constexpr double kSilence = 0.001;

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Track i: a steady tone of its own pitch, 320 kbit/s as the service delivers.
QString makeMp3(const QTemporaryDir &dir, int i)
{
    const QString wav = dir.filePath(QStringLiteral("t%1.wav").arg(i));
    const QString mp3 = dir.filePath(QStringLiteral("t%1.mp3").arg(i));
    const QString pitch = QString::number(330 + 40 * i);
    if (!run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                     QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"),
                                     QStringLiteral("16"), wav, QStringLiteral("synth"),
                                     QString::number(kTrackSeconds), QStringLiteral("sine"), pitch,
                                     QStringLiteral("vol"), QStringLiteral("0.5")}))
        return {};
    if (!run(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("320"), wav, mp3}))
        return {};
    return mp3;
}

std::shared_ptr<ByteRangeSource> cachedTrack(const QString &container)
{
    QFile file(container);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const ChunkContainerHeader header = EncryptedChunkCodec::parseHeader(file.read(ChunkContainerHeader::kLength));
    auto binding = std::make_shared<AudioSourceBinding>(QStringLiteral("bench"), 1, PlaybackSourceType::cacheHit);
    return std::make_shared<EncryptedFileAudioSource>(container, kContentKey, QStringLiteral("audio/mpeg"), header,
                                                      binding);
}

// Player mode (in a child process): plays the containers one after the other, each next one
// loaded and played when the one before completed. Exit status 0 when all played through.
int playSeams(const QStringList &containers, const QString &device)
{
    GstAudioPlayer::Options options;
    options.outputDevice = device;
    GstAudioPlayer player(options);
    QEventLoop loop;
    bool failed = false;
    int next = 0;
    std::vector<Task<>> running;
    // Where the time of each seam goes, on standard error: from the end of one track to the next
    // one's preroll, and to its first position report that moved.
    QElapsedTimer sinceEnd;
    bool awaitingMovement = false;
    const auto startNext = [&] {
        if (next == containers.size()) {
            loop.quit();
            return;
        }
        running.push_back(player.setSource(AudioSource::fromByteRange(cachedTrack(containers[next++]))));
        running.push_back(player.play());
    };
    QObject::connect(&player, &AudioPlayer::processingStateChanged, &loop, [&](AudioProcessingState state) {
        if (state == AudioProcessingState::completed) {
            sinceEnd.start();
            startNext();
        } else if (state == AudioProcessingState::ready && sinceEnd.isValid()) {
            std::fprintf(stderr, "seam %d: prerolled %.1f ms after the end", next - 1, sinceEnd.nsecsElapsed() / 1e6);
            awaitingMovement = true;
        }
    });
    QObject::connect(&player, &AudioPlayer::positionChanged, &loop, [&](Duration position) {
        if (awaitingMovement && position > Duration::zero()) {
            awaitingMovement = false;
            std::fprintf(stderr, ", moving %.1f ms after the end\n", sinceEnd.nsecsElapsed() / 1e6);
        }
    });
    QObject::connect(&player, &AudioPlayer::errorOccurred, &loop, [&](std::exception_ptr) {
        failed = true;
        loop.quit();
    });
    QTimer::singleShot(std::chrono::seconds(120), &loop, [&] {
        failed = true;
        loop.quit();
    });
    startNext();
    loop.exec();
    return failed ? 1 : 0;
}

struct Seams {
    double medianMs = -1;
    double worstMs = -1;
    int silentRuns = 0;
};

// The silent runs between the first and the last sound; seams that left no silent window count 0.
Seams measureSeams(const std::vector<float> &samples)
{
    const auto rms = test::signal::windowRms(samples, std::chrono::milliseconds(10));
    const auto first = std::find_if(rms.begin(), rms.end(), [](double r) { return r > kSilence; });
    const auto last = std::find_if(rms.rbegin(), rms.rend(), [](double r) { return r > kSilence; });
    Seams seams;
    if (first == rms.end())
        return seams;
    std::vector<double> runs;
    int silent = 0;
    for (auto it = first; it != last.base(); ++it) {
        if (*it <= kSilence) {
            ++silent;
        } else if (silent > 0) {
            runs.push_back(silent * 10.0);
            silent = 0;
        }
    }
    seams.silentRuns = int(runs.size());
    while (runs.size() < std::size_t(kTracks - 1))
        runs.push_back(0.0);
    std::sort(runs.begin(), runs.end());
    seams.medianMs = runs[runs.size() / 2];
    seams.worstMs = runs.back();
    return seams;
}

// Runs `program` while the sink's monitor is recorded; the seams heard, or none on failure.
std::optional<Seams> recordWhile(const QString &program, const QStringList &arguments)
{
    test::MonitorRecorder recorder(kSinkName + u".monitor");
    if (!recorder.start())
        return std::nullopt;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(180000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    QThread::msleep(300);
    const auto samples = recorder.stop();
    if (!ok)
        return std::nullopt;
    return measureSeams(samples);
}

void BM_SeamsBetweenShortTracks(benchmark::State &state)
{
    test::OwnNullSink sink(kSinkName);
    if (!sink.isLoaded()) {
        state.SkipWithError("no sound server (run through scripts/with-test-services)");
        return;
    }
    QTemporaryDir dir;
    QStringList mp3s;
    QStringList containers;
    for (int i = 0; i < kTracks; ++i) {
        const QString mp3 = makeMp3(dir, i);
        const QString container = mp3.isEmpty() ? QString() : bench::sealContainer(mp3, mp3 + u".enc", kContentKey);
        if (container.isEmpty()) {
            state.SkipWithError("sox or lame is missing");
            return;
        }
        mp3s << mp3;
        containers << container;
    }
    const QString audioSink = u"pulsesink device=" + kSinkName;
    std::optional<Seams> ours, gstPlay, gapless;
    for (auto _ : state) {
        ours = recordWhile(QCoreApplication::applicationFilePath(),
                           QStringList{QStringLiteral("--qavi-play-seams"), kSinkName} + containers);
        gstPlay = recordWhile(QStringLiteral("gst-play-1.0"),
                              QStringList{QStringLiteral("--no-interactive"), QStringLiteral("-q"),
                                          u"--audiosink=" + audioSink} + mp3s);
        gapless = recordWhile(QStringLiteral("gst-play-1.0"),
                              QStringList{QStringLiteral("--no-interactive"), QStringLiteral("-q"),
                                          QStringLiteral("--gapless"), u"--audiosink=" + audioSink} + mp3s);
    }
    if (!ours || !gstPlay || !gapless) {
        state.SkipWithError("playback or recording failed (are gst-play-1.0 and parec installed?)");
        return;
    }
    state.counters["ours_median_ms"] = ours->medianMs;
    state.counters["ours_worst_ms"] = ours->worstMs;
    state.counters["gst_play_median_ms"] = gstPlay->medianMs;
    state.counters["gst_play_worst_ms"] = gstPlay->worstMs;
    state.counters["gapless_median_ms"] = gapless->medianMs;
    state.counters["gapless_worst_ms"] = gapless->worstMs;
    state.SetLabel(QStringLiteral("%1 seams of %2 s MP3 tracks, -60 dBFS in 10 ms windows; goal: ours_worst_ms < 50")
                       .arg(kTracks - 1)
                       .arg(kTrackSeconds)
                       .toStdString());
}

BENCHMARK(BM_SeamsBetweenShortTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::string_view(argv[1]) == "--qavi-play-seams") {
        QStringList containers;
        for (int i = 3; i < argc; ++i)
            containers << QString::fromLocal8Bit(argv[i]);
        return playSeams(containers, QString::fromLocal8Bit(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
