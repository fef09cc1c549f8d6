// CPU and memory of a paired device's whole playback session playing cached tracks with
// crossfades (the device scope: now-playing controller, engine with two decks, cache, prefetchers,
// reporting), next to gst-play-1.0 playing the same plain files one after another for as long.
// Each side is a process of its own (ours is this program started again in its session mode,
// with the service faked in process), so start-up, threads and the event loop all count.
// Goals: at most 1.3 times the CPU seconds of gst-play-1.0, and a peak RSS of at most 80 MB.
//
// Run inside the test services to play to the null sink in real time:
//   scripts/with-test-services build/bench/bench_playback_session
// QAVI_BENCH_SESSION_SECONDS sets how long each side plays (default 30; 300 for the full run).
// QAVI_BENCH_SINK=fakesink plays at real-time pace without a sound server.

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/test_helpers.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

constexpr int kTrackSeconds = 20;
const QStringList kTrackIds{QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3")};
const QByteArray kContentKey(32, 'k');

struct Measured {
    double cpuSeconds = -1;
    double maxRssMb = -1;
};

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Three MP3 tracks of 20 s at 320 kbit/s, each a different sweep; their paths, or none.
QStringList makeTracks(const QTemporaryDir &dir)
{
    QStringList paths;
    int index = 0;
    for (const QString &id : kTrackIds) {
        const QString wav = dir.filePath(id + u".wav");
        const QString mp3 = dir.filePath(id + u".mp3");
        const QString sweep = QString::number(200 + 150 * index) + u'-' + QString::number(2000 + 500 * index);
        ++index;
        if (!run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                         QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"),
                                         QStringLiteral("16"), wav, QStringLiteral("synth"),
                                         QString::number(kTrackSeconds), QStringLiteral("sine"), sweep,
                                         QStringLiteral("vol"), QStringLiteral("0.5")}))
            return {};
        if (!run(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("320"), wav, mp3}))
            return {};
        paths << mp3;
    }
    return paths;
}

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

int sessionSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("QAVI_BENCH_SESSION_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 30;
}

// Seals a plain file into a staged cache container under kContentKey.
bool sealInto(const QString &plainPath, const QString &containerPath)
{
    QFile plain(plainPath);
    if (!plain.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = plain.readAll();
    EncryptedChunkCodec codec;
    const ChunkContainerHeader header = codec.buildHeader(bytes.size());
    QByteArray sealed = EncryptedChunkCodec::serializeHeader(header);
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        sealed += codec.encryptChunk(static_cast<quint32>(i), kContentKey, header.noncePrefix,
                                     bytes.mid(i * header.chunkSize, header.chunkSize));
    QFile out(containerPath);
    return out.open(QIODevice::WriteOnly) && out.write(sealed) == sealed.size();
}

// Session mode (in the child process): a device paired to a faked service, whose cache already
// holds the channel's tracks, plays the channel with crossfades for `seconds`. Exit status 0
// when it played all along.
int playSession(const QStringList &tracks, const QString &sink, int seconds)
{
    QTemporaryDir dir;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    AppLifecycle lifecycle;

    v1::GetChannelResponse channel;
    channel.mutable_channel()->set_id("bench");
    channel.mutable_channel()->set_name("Bench");
    for (const QString &id : kTrackIds) {
        auto *track = channel.add_tracks();
        track->set_id(id.toStdString());
        track->set_title(id.toStdString());
        track->set_duration_ms(kTrackSeconds * 1000);
    }
    service.setDefault(QStringLiteral("/qavi.music.v1.ChannelService/GetChannel"), test::FakeReply::message(channel));
    v1::AcquirePlaybackSlotResponse slot;
    slot.set_session_id("bench-session");
    service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"),
                       test::FakeReply::message(slot));

    const AppPaths paths = AppPaths::under(dir.path());
    {
        PreferencesStore preferences(paths.preferencesFile());
        preferences.setBoolean(QStringLiteral("qavi.crossfadeEnabled"), true);
    }
    ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
    overrides.secureStore = &secure;
    overrides.apiBaseUrl = service.baseUrl();
    overrides.player.output.sinkFactory = sink;
    ProcessScope process(paths, std::move(overrides));

    // The tracks are in the cache before the device starts.
    {
        auto cache = TrackCacheManager::create(paths.appSupport + u'/' + TrackCacheManager::kFolderName,
                                               process.player().vault(), 1LL << 30);
        test::await(cache->load());
        for (int i = 0; i < tracks.size(); ++i) {
            const QString staged = cache->directory() + u"/staged-" + kTrackIds[i];
            if (!sealInto(tracks[i], staged))
                return 2;
            test::await(cache->promote(kTrackIds[i], kContentKey, QStringLiteral("audio/mpeg"), staged));
        }
        test::await(cache->dispose());
    }

    PairedDeviceInfo device;
    device.deviceId = QStringLiteral("bench-device");
    device.name = QStringLiteral("Bench");
    device.status = QStringLiteral("active");
    test::await(process.pairedDevices().save(device));
    test::await(process.deviceTokenController().save(QStringLiteral("qdv_bench")));
    QEventLoop wait;
    QTimer::singleShot(10000, &wait, &QEventLoop::quit);
    QObject::connect(&process.deviceScopes(), &DeviceScopeHost::currentChanged, &wait, &QEventLoop::quit);
    if (!process.deviceScopes().current())
        wait.exec();
    DeviceScope *scope = process.deviceScopes().current();
    if (!scope)
        return 3;
    NowPlayingController &controller = scope->player().nowPlaying();
    test::await(controller.applyRemoteChannel(QStringLiteral("bench")));

    // Plays for the time asked, and checks once a second that it still plays.
    int quietSeconds = 0;
    QEventLoop playing;
    QTimer check;
    check.setInterval(1000);
    QObject::connect(&check, &QTimer::timeout, &playing, [&] {
        const auto &state = controller.settled();
        if (!state || !state->isAudible || state->intent != PlaybackIntent::playing)
            ++quietSeconds;
    });
    check.start();
    QTimer::singleShot(std::chrono::seconds(seconds), &playing, &QEventLoop::quit);
    playing.exec();
    test::await(process.deviceScopes().shutdown());
    std::printf("%d\n", quietSeconds);
    std::fflush(stdout);
    // The first seconds load the engine; more than that means playback stopped.
    return quietSeconds <= 3 ? 0 : 1;
}

// Runs a program to its end, or stops it (SIGINT) after `limitSeconds`; its CPU seconds and peak
// RSS (children included), or -1.
Measured spawnAndMeasure(std::vector<QByteArray> arguments, int limitSeconds = 0)
{
    std::vector<char *> argv;
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (limitSeconds > 0) {
        for (int waited = 0; waited < limitSeconds * 10; ++waited) {
            if (wait4(pid, &status, WNOHANG, &usage) == pid)
                break;
            usleep(100000);
            if (waited + 1 == limitSeconds * 10)
                kill(pid, SIGINT);
        }
    }
    if (wait4(pid, &status, 0, &usage) != pid && !WIFEXITED(status) && !WIFSIGNALED(status))
        return {};
    Measured measured;
    measured.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    measured.maxRssMb = double(usage.ru_maxrss) / 1024.0;
    return measured;
}

void BM_SessionPlaysCachedTracks(benchmark::State &state)
{
    QTemporaryDir dir;
    const QStringList tracks = makeTracks(dir);
    if (tracks.isEmpty()) {
        state.SkipWithError("sox or lame is missing");
        return;
    }
    const QString sink = sinkName();
    const int seconds = sessionSeconds();
    Measured ours, startup, gstPlay;
    const auto sessionFor = [&](int playSeconds) {
        std::vector<QByteArray> session{QCoreApplication::applicationFilePath().toUtf8(), "--qavi-play-session",
                                        sink.toUtf8(), QByteArray::number(playSeconds)};
        for (const QString &track : tracks)
            session.push_back(track.toUtf8());
        return spawnAndMeasure(session);
    };
    for (auto _ : state) {
        // What starting and stopping costs: a session that plays for 2 s only.
        startup = sessionFor(2);
        ours = sessionFor(seconds);
        // The same files one after another, for as long.
        std::vector<QByteArray> play{"gst-play-1.0", "--no-interactive", "-q",
                                     "--audiosink=" + (sink == u"fakesink" ? QByteArray("fakesink sync=true")
                                                                           : sink.toUtf8())};
        for (int played = 0; played < seconds + kTrackSeconds; played += kTrackSeconds)
            play.push_back(tracks[(played / kTrackSeconds) % tracks.size()].toUtf8());
        gstPlay = spawnAndMeasure(play, seconds);
    }
    if (ours.cpuSeconds < 0 || gstPlay.cpuSeconds < 0) {
        state.SkipWithError("playback failed (is gst-play-1.0 installed?)");
        return;
    }
    state.counters["seconds"] = seconds;
    state.counters["ours_cpu_s"] = ours.cpuSeconds;
    state.counters["gst_play_cpu_s"] = gstPlay.cpuSeconds;
    state.counters["ratio_play"] = ours.cpuSeconds / gstPlay.cpuSeconds;
    state.counters["ours_startup_cpu_s"] = startup.cpuSeconds;
    state.counters["ours_rss_mb"] = ours.maxRssMb;
    state.counters["gst_play_rss_mb"] = gstPlay.maxRssMb;
    state.SetLabel(QString(u"sink " + sink + u", goals: ratio_play <= 1.3, ours_rss_mb <= 80").toStdString());
    std::printf("session %d s: ours %.2f CPU-s (%.2f of them starting and stopping), %.1f MB peak RSS; "
                "gst-play-1.0 %.2f CPU-s, %.1f MB (%.2fx)\n",
                seconds, ours.cpuSeconds, startup.cpuSeconds, ours.maxRssMb, gstPlay.cpuSeconds, gstPlay.maxRssMb,
                ours.cpuSeconds / gstPlay.cpuSeconds);
}

BENCHMARK(BM_SessionPlaysCachedTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 5 && std::string_view(argv[1]) == "--qavi-play-session") {
        QStringList tracks;
        for (int i = 4; i < argc; ++i)
            tracks << QString::fromLocal8Bit(argv[i]);
        return playSession(tracks, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]).toInt());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
