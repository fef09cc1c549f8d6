#include "core/platform/audio_sink_monitor.h"

#include "core/platform/sound_server_sentinel.h"

#include <QThreadPool>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace qavi {

namespace {

// How long a start waits for the server's first listing of its outputs. A server that stalls
// longer is still followed, and its outputs are known once it answers.
constexpr std::chrono::seconds kFirstListingBound{3};

// The server connection a running monitor was started on: an appearance of the server that the
// sentinel counted (1, 2, …), or one of these.
// - Started just as the sentinel starts, before its first try has ended: the server that try
//   finds is the one the monitor runs on.
constexpr std::uint64_t kAdoptNextServer = std::numeric_limits<std::uint64_t>::max();
// - Started while no sentinel watched: whether it runs on a server is not known, so once one
//   watches, the monitor is started again on the server it finds.
constexpr std::uint64_t kUnwatchedServer = kAdoptNextServer - 1;
// - Started while the sentinel knew no server (one that came back before its news did): it is
//   started again on the server the next news finds.
constexpr std::uint64_t kNoServer = 0;

// What the sentinel told last. Written on its thread; one lock, so a reader sees one piece of news.
struct ServerNews {
    // Which sentinel is heard: news of one that is ending are dropped.
    std::uint64_t sentinel = 0;
    bool told = false;
    bool present = false;
    // A count of the server's appearances.
    std::uint64_t epoch = 0;
    // When it was last found gone.
    MonotonicTime goneAt{};
};

// Process-wide: one connection watches the outputs for every lease.
struct SharedMonitor {
    // Guards starting and stopping: the watch, its leases, the sentinel. Never held while a
    // listener runs, nor by the sentinel's thread.
    std::mutex lifeMutex;
    // The running watch. Replaced only with lifeMutex held; read under listMutex alone, so that a
    // reader never waits for a start.
    std::shared_ptr<PulseSinkList> list;
    mutable std::mutex listMutex;
    std::atomic<bool> started{false};
    int leases = 0;
    int followers = 0;
    // While any lease follows the server.
    std::unique_ptr<SoundServerSentinel> sentinel;
    // The server connection the monitor runs on (ServerNews::epoch when it started),
    // kAdoptNextServer or kNoServer. Read without the lock by running().
    std::atomic<std::uint64_t> monitorEpoch{kNoServer};
    // Whether the server was present at the last reconciliation, so that its coming and going are
    // told even when the monitor did not change (it never started without it).
    std::optional<bool> reconciledPresence;

    // Taken alone, or inside lifeMutex; never around anything else.
    mutable std::mutex newsMutex;
    ServerNews news;

    ServerNews currentNews() const
    {
        std::lock_guard lock(newsMutex);
        return news;
    }

    // Guards the listeners, which run on the sound server's threads. Never held while the
    // watch stops: stopping waits for its thread.
    std::mutex listenersMutex;
    std::map<std::uint64_t, AudioSinkMonitorLease::Listener> listeners;
    std::uint64_t nextListenerId = 1;
};

SharedMonitor &shared()
{
    static SharedMonitor *const instance = new SharedMonitor;
    return *instance;
}

void tellListeners()
{
    SharedMonitor &state = shared();
    std::lock_guard lock(state.listenersMutex);
    for (const auto &[id, listener] : state.listeners)
        listener();
}

// With lifeMutex held. Fails when the server cannot be reached (or refuses), saying why in `why`;
// with PulseSinkList::FirstTry::mayRetry only when its client library cannot be used.
bool startMonitor(SharedMonitor &state, QString *why = nullptr,
                  PulseSinkList::FirstTry firstTry = PulseSinkList::FirstTry::mustReach)
{
    // Read before the start: a server that appears meanwhile is news after it, and the
    // reconciliation that news brings restarts the watch on it.
    const ServerNews news = state.currentNews();
    std::shared_ptr<PulseSinkList> list = PulseSinkList::start(&tellListeners, kFirstListingBound, why, firstTry);
    if (!list)
        return false;
    {
        std::lock_guard lock(state.listMutex);
        state.list = std::move(list);
    }
    state.started = true;
    if (news.told)
        state.monitorEpoch = news.present ? news.epoch : kNoServer;
    else
        state.monitorEpoch = state.sentinel ? kAdoptNextServer : kUnwatchedServer;
    return true;
}

// With lifeMutex held.
void stopMonitor(SharedMonitor &state)
{
    if (!state.started)
        return;
    std::shared_ptr<PulseSinkList> list;
    {
        std::lock_guard lock(state.listMutex);
        list = std::move(state.list);
    }
    state.started = false;
    // Joins its thread here, unless a reader still holds it: then as that reader lets go.
    list.reset();
}

// On a worker, after the sentinel told of the server: brings the monitor in line with the server
// that runs now. Idempotent and reading only the latest news, so reconciliations may run in any
// order and several news may ride with one.
void reconcileWithServer()
{
    SharedMonitor &state = shared();
    bool changed = false;
    {
        std::lock_guard lock(state.lifeMutex);
        if (state.followers == 0)
            return;
        const ServerNews news = state.currentNews();
        if (!news.told)
            return;
        if (state.started && news.present && state.monitorEpoch == kAdoptNextServer)
            state.monitorEpoch = news.epoch;
        // Gone, gone and back since it started, or started without it: its providers hear no
        // server that runs now.
        if (state.started && (!news.present || state.monitorEpoch != news.epoch)) {
            stopMonitor(state);
            changed = true;
        }
        if (!state.started && news.present) {
            // The server is there: a first connection it refuses or leaves unanswered is tried
            // again by the watch itself. Only a client library that cannot be used leaves its
            // outputs not known until the server comes back again.
            QString why;
            if (!startMonitor(state, &why, PulseSinkList::FirstTry::mayRetry))
                warnOfSoundServerWatch(
                    QStringLiteral("the outputs of the sound server that came back cannot be watched"), why);
            changed = true;
        }
        if (state.reconciledPresence != news.present) {
            state.reconciledPresence = news.present;
            changed = true;
        }
    }
    // Outputs went or came all at once: whoever watches asks again.
    if (changed)
        tellListeners();
}

void onServerNews(std::uint64_t sentinel, bool present)
{
    SharedMonitor &state = shared();
    {
        std::lock_guard lock(state.newsMutex);
        if (state.news.sentinel != sentinel)
            return;
        state.news.told = true;
        if (present && !state.news.present)
            ++state.news.epoch;
        if (!present)
            state.news.goneAt = Clock::system().monotonicNow();
        state.news.present = present;
    }
    // Starting the watch asks the server and stopping it joins the watch's thread: not on the
    // sentinel's thread.
    QThreadPool::globalInstance()->start(&reconcileWithServer);
}

// The watch's connection, if it ended in the stall (a connection attempt the stalled server left
// unanswered until the client library gave up), is made again now rather than at its next try,
// and a listing it left waiting is asked now.
void tryWatchAgainNow()
{
    SharedMonitor &state = shared();
    std::shared_ptr<PulseSinkList> list;
    {
        std::lock_guard lock(state.listMutex);
        list = state.list;
    }
    if (list)
        list->tryAgainNow();
}

// The server answers again after a stall: its outputs did not change, but what it refused meanwhile
// may be asked of it again, so whoever watches is told as of a change.
void onServerAnswersAgain(std::uint64_t sentinel)
{
    SharedMonitor &state = shared();
    {
        std::lock_guard lock(state.newsMutex);
        if (state.news.sentinel != sentinel || !state.news.present)
            return;
    }
    // Not on the client library's thread: the listeners take a lock that a lease's end holds, and
    // the watch's own thread is not this one's to wait for.
    QThreadPool::globalInstance()->start([] {
        tryWatchAgainNow();
        tellListeners();
    });
}

} // namespace

std::shared_ptr<AudioSinkMonitorLease> AudioSinkMonitorLease::acquire(Listener listener)
{
    SharedMonitor &state = shared();
    std::uint64_t listenerId = 0;
    std::lock_guard lock(state.lifeMutex);
    // Heard from before the watch starts, as a follower is: a lease that starts the watch is always
    // told of its first listing, never only sometimes as that telling races the lease's return.
    if (listener) {
        std::lock_guard listenersLock(state.listenersMutex);
        listenerId = state.nextListenerId++;
        state.listeners.emplace(listenerId, std::move(listener));
    }
    // Also when other leases hold it while the server is away: this lease needs it now.
    if (!state.started && !startMonitor(state)) {
        if (listenerId) {
            std::lock_guard listenersLock(state.listenersMutex);
            state.listeners.erase(listenerId);
        }
        return nullptr;
    }
    ++state.leases;
    return std::shared_ptr<AudioSinkMonitorLease>(new AudioSinkMonitorLease(listenerId, false));
}

std::shared_ptr<AudioSinkMonitorLease> AudioSinkMonitorLease::follow(Listener listener)
{
    SharedMonitor &state = shared();
    std::uint64_t listenerId = 0;
    {
        std::lock_guard lock(state.lifeMutex);
        // Heard from before the watch starts: its first listing is told, so a server that
        // appeared while this lease was being taken is not missed.
        if (listener) {
            std::lock_guard listenersLock(state.listenersMutex);
            listenerId = state.nextListenerId++;
            state.listeners.emplace(listenerId, std::move(listener));
        }
        ++state.leases;
        if (++state.followers == 1 && !state.sentinel) {
            std::uint64_t sentinel = 0;
            {
                std::lock_guard newsLock(state.newsMutex);
                sentinel = ++state.news.sentinel;
                state.news.told = false;
                state.news.present = false;
            }
            state.reconciledPresence.reset();
            state.sentinel = SoundServerSentinel::start([sentinel](bool present) { onServerNews(sentinel, present); },
                                                        [sentinel] { onServerAnswersAgain(sentinel); });
        }
        // Without a server it starts later, when the sentinel finds one. Started after the
        // sentinel, which tries on its own thread: the outcome of its first try describes the
        // server this start meets.
        if (!state.started)
            startMonitor(state);
    }
    return std::shared_ptr<AudioSinkMonitorLease>(new AudioSinkMonitorLease(listenerId, true));
}

AudioSinkMonitorLease::AudioSinkMonitorLease(std::uint64_t listenerId, bool follows)
    : m_listenerId(listenerId), m_follows(follows)
{
}

AudioSinkMonitorLease::~AudioSinkMonitorLease()
{
    SharedMonitor &state = shared();
    if (m_listenerId) {
        std::lock_guard lock(state.listenersMutex);
        state.listeners.erase(m_listenerId);
    }
    std::unique_ptr<SoundServerSentinel> sentinel;
    {
        std::lock_guard lock(state.lifeMutex);
        if (m_follows && --state.followers == 0) {
            sentinel = std::move(state.sentinel);
            // Its last news, perhaps still on their way, are old by the time anyone asks.
            std::lock_guard newsLock(state.newsMutex);
            ++state.news.sentinel;
            state.news.told = false;
        }
        if (--state.leases == 0)
            stopMonitor(state);
    }
    // Ends its thread, whose news only ever queue work: never waits on the monitor's lock.
    sentinel.reset();
}

bool AudioSinkMonitorLease::running() const
{
    const SharedMonitor &state = shared();
    return state.started && state.monitorEpoch != kNoServer;
}

SoundServerPresence AudioSinkMonitorLease::soundServer()
{
    const ServerNews news = shared().currentNews();
    if (!news.told)
        return {};
    if (news.present)
        return {SoundServerPresence::State::present, {}};
    return {SoundServerPresence::State::absent, news.goneAt};
}

std::optional<QList<SoundServerSink>> AudioSinkMonitorLease::sinks() const
{
    const SharedMonitor &state = shared();
    std::shared_ptr<PulseSinkList> list;
    {
        std::lock_guard lock(state.listMutex);
        list = state.list;
    }
    if (!list)
        return std::nullopt;
    return list->sinks();
}

} // namespace qavi
