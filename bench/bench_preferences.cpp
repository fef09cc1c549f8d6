// Preference writes as the player makes them, on a real file: how long the writing thread (the GUI
// thread in the program) is held by each write, its CPU time, how many writes per second reach the
// disk when every one is awaited, and how many file saves one playing event costs (the resume point,
// the playhead and the volume, written in one turn of the event loop).
//
// Built against a store whose writes are synchronous (no saved()), the same source measures the
// same figures: the anchor of a before/after comparison.

#include "core/async/task.h"
#include "core/storage/preferences_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <sys/inotify.h>
#include <unistd.h>

using namespace qavi;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until what was written so far is on disk (a synchronous store already has it there).
template<typename Store>
void settle(Store &store)
{
    if constexpr (requires { store.saved(); }) {
        QEventLoop loop;
        bool done = false;
        [](Task<> saved, bool &flag, QEventLoop &waiting) -> Task<> {
            try {
                co_await saved;
            } catch (...) {
            }
            flag = true;
            waiting.quit();
        }(store.saved(), done, loop);
        if (!done)
            loop.exec();
    }
}

// A preferences file of the size the program keeps: a queue, a station day, settings.
void fill(PreferencesStore &store)
{
    for (int i = 0; i < 100; ++i)
        store.setString(QStringLiteral("qavi.filler.%1").arg(i), QString(200, u'f'));
    settle(store);
}

// Counts the saves of a file: each one renames its own temporary "<name>.XXXXXX" over it. The
// temporaries' names differ, so the kernel never folds two of these events into one.
class Saves {
public:
    Saves(const QString &dir, const QString &name) : m_prefix(QFile::encodeName(name) + '.')
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_FROM);
    }
    ~Saves() { ::close(m_fd); }
    Saves(const Saves &) = delete;
    Saves &operator=(const Saves &) = delete;
    qint64 count()
    {
        alignas(inotify_event) char buffer[8192];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0 && QByteArray(event->name).startsWith(m_prefix))
                    ++m_count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    QByteArray m_prefix;
    int m_fd = -1;
    qint64 m_count = 0;
};

// One key written and awaited each time: the volume slider let go, a setting chosen.
void BM_AwaitedWrite(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("preferences.ini")));
    fill(store);
    Clock::duration held{};
    qint64 n = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        const auto start = Clock::now();
        store.setNumber(QStringLiteral("qavi.playerVolume"), double(++n % 100) / 100.0);
        held += Clock::now() - start;
        settle(store);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.counters["held_us_per_write"] =
        std::chrono::duration<double, std::micro>(held).count() / double(state.iterations());
    state.counters["durable_writes_per_s"] = double(state.iterations()) / seconds;
}
BENCHMARK(BM_AwaitedWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A playing event: the resume point (two keys in one save), the playhead and the volume, then one
// turn of the event loop. Nothing is awaited, as in the playback session.
void BM_PlayingEvent(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("preferences.ini")));
    fill(store);
    Saves saves(dir.path(), QStringLiteral("preferences.ini"));
    Clock::duration held{};
    qint64 n = 0;
    for (auto _ : state) {
        ++n;
        const auto start = Clock::now();
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("qavi.player.lastChannelId"), QStringLiteral("channel-%1").arg(n))
                       .setString(QStringLiteral("qavi.player.lastTrackId"), QStringLiteral("track-%1").arg(n)));
        store.setString(QStringLiteral("qavi.player.playhead"),
                        QStringLiteral("{\"trackId\":\"track-%1\",\"positionMs\":%2}").arg(n).arg(n * 5000));
        store.setNumber(QStringLiteral("qavi.playerVolume"), 0.5);
        held += Clock::now() - start;
        QCoreApplication::processEvents();
        saves.count(); // read as they come, so that the queue never overflows
    }
    settle(store);
    state.counters["held_us_per_event"] =
        std::chrono::duration<double, std::micro>(held).count() / double(state.iterations());
    state.counters["saves_per_event"] = double(saves.count()) / double(state.iterations());
}
BENCHMARK(BM_PlayingEvent)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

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
