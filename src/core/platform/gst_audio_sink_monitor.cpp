#include "core/platform/gst_audio_sink_monitor.h"

#include "core/platform/sound_server_sentinel.h"

#include <QThreadPool>

#include <gst/gst.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qavi {

namespace {

GstBusSyncReply onMonitorMessage(GstBus *, GstMessage *message, gpointer);

// The server connection a running monitor was started on: an appearance of the server that the
// sentinel counted (1, 2, …), or one of these.
// - Started just as the sentinel starts, before its first try has ended: the server that try
//   finds is the one the monitor runs on.
constexpr std::uint64_t kAdoptNextServer = std::numeric_limits<std::uint64_t>::max();
// - Started while no sentinel watched: whether it runs on a server is not known, so once one
//   watches, the monitor is started again on the server it finds.
constexpr std::uint64_t kUnwatchedServer = kAdoptNextServer - 1;
// - Started while the sentinel knew no server: it runs on other providers alone (an ALSA one
//   starts without any server), so it never follows a server that appears later.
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

// Process-wide, as GStreamer's device providers are.
struct SharedMonitor {
    // Guards starting and stopping: the monitor, its leases, the sentinel. Never held while a
    // listener runs, nor by the sentinel's thread.
    std::mutex lifeMutex;
    GstDeviceMonitor *monitor = nullptr;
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
    // monitor stops: stopping waits for those threads.
    std::mutex listenersMutex;
    std::map<std::uint64_t, GstAudioSinkMonitorLease::Listener> listeners;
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

// With lifeMutex held. False when GStreamer cannot start.
bool ensureMonitor(SharedMonitor &state)
{
    if (state.monitor)
        return true;
    GError *initError = nullptr;
    if (!gst_init_check(nullptr, nullptr, &initError)) {
        g_clear_error(&initError);
        return false;
    }
    state.monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(state.monitor, "Audio/Sink", nullptr);
    // Every provider's devices: the caller chooses which count (devices()).
    gst_device_monitor_set_show_all_devices(state.monitor, TRUE);
    GstBus *bus = gst_device_monitor_get_bus(state.monitor);
    gst_bus_set_sync_handler(bus, &onMonitorMessage, nullptr, nullptr);
    gst_object_unref(bus);
    return true;
}

// With lifeMutex held. Fails when no device provider could start (no sound server to ask, and no
// provider that starts without one).
bool startMonitor(SharedMonitor &state)
{
    // Read before the start: a server that appears meanwhile is news after it, and the
    // reconciliation that news brings restarts the monitor on it.
    const ServerNews news = state.currentNews();
    if (!gst_device_monitor_start(state.monitor))
        return false;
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
    gst_device_monitor_stop(state.monitor);
    state.started = false;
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
        if (state.followers == 0 || !state.monitor)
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
            // A server that came back but whose outputs cannot be watched: whoever watches them
            // asks anew and finds them, but hears of no change until the server comes back again.
            if (!startMonitor(state))
                warnOfSoundServerWatch(QStringLiteral("the outputs of the sound server that came back cannot be "
                                                      "watched: no device provider could start"));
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
    // Starting the monitor asks the server and stopping it waits for the provider's threads: not
    // on the client library's thread.
    QThreadPool::globalInstance()->start(&reconcileWithServer);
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
    // Not on the client library's thread: the listeners take a lock that a lease's end holds.
    QThreadPool::globalInstance()->start(&tellListeners);
}

GstBusSyncReply onMonitorMessage(GstBus *, GstMessage *message, gpointer)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED || type == GST_MESSAGE_DEVICE_CHANGED)
        tellListeners();
    return GST_BUS_DROP;
}

// The factory names of the providers that a provider of `monitor` hides.
std::set<std::string> hiddenProviderNames(GstDeviceMonitor *monitor)
{
    std::set<std::string> hidden;
    gchar **names = gst_device_monitor_get_providers(monitor);
    for (gchar **name = names; name && *name; ++name) {
        GstDeviceProvider *provider = gst_device_provider_factory_get_by_name(*name);
        if (!provider)
            continue;
        gchar **hides = gst_device_provider_get_hidden_providers(provider);
        for (gchar **hiddenName = hides; hiddenName && *hiddenName; ++hiddenName)
            hidden.insert(*hiddenName);
        g_strfreev(hides);
        gst_object_unref(provider);
    }
    g_strfreev(names);
    return hidden;
}

// Whether `device` is an output of the sound server, which is what the program plays on (the
// single player's output element and the host's streams are its clients). Other providers, an
// ALSA one above all, list the hardware the server itself holds. By type, as devices that a
// provider lists without running (asking anew) have no provider as their parent.
bool isSoundServerDevice(GstDevice *device)
{
    const char *type = G_OBJECT_TYPE_NAME(device);
    return g_strcmp0(type, "GstPulseDevice") == 0 || g_strcmp0(type, "GstPipeWireDevice") == 0;
}

bool isFromHiddenProvider(GstDevice *device, const std::set<std::string> &hidden)
{
    if (hidden.empty())
        return false;
    GstObject *parent = gst_object_get_parent(GST_OBJECT(device));
    if (!parent)
        return false;
    bool isHidden = false;
    if (GST_IS_DEVICE_PROVIDER(parent)) {
        GstDeviceProviderFactory *factory = gst_device_provider_get_factory(GST_DEVICE_PROVIDER(parent));
        isHidden = factory && hidden.contains(GST_OBJECT_NAME(factory));
    }
    gst_object_unref(parent);
    return isHidden;
}

} // namespace

std::shared_ptr<GstAudioSinkMonitorLease> GstAudioSinkMonitorLease::acquire(Listener listener)
{
    SharedMonitor &state = shared();
    {
        std::lock_guard lock(state.lifeMutex);
        if (!ensureMonitor(state))
            return nullptr;
        // Also when other leases hold it while the server is away: this lease needs it now.
        if (!state.started && !startMonitor(state))
            return nullptr;
        ++state.leases;
    }
    std::uint64_t listenerId = 0;
    if (listener) {
        std::lock_guard lock(state.listenersMutex);
        listenerId = state.nextListenerId++;
        state.listeners.emplace(listenerId, std::move(listener));
    }
    return std::shared_ptr<GstAudioSinkMonitorLease>(new GstAudioSinkMonitorLease(listenerId, false));
}

std::shared_ptr<GstAudioSinkMonitorLease> GstAudioSinkMonitorLease::follow(Listener listener)
{
    SharedMonitor &state = shared();
    std::uint64_t listenerId = 0;
    {
        std::lock_guard lock(state.lifeMutex);
        if (!ensureMonitor(state))
            return nullptr;
        // Heard from before the monitor starts: a start tells each output as added, so a server
        // that appeared while this lease was being taken is not missed.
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
    return std::shared_ptr<GstAudioSinkMonitorLease>(new GstAudioSinkMonitorLease(listenerId, true));
}

GstAudioSinkMonitorLease::GstAudioSinkMonitorLease(std::uint64_t listenerId, bool follows)
    : m_listenerId(listenerId), m_follows(follows)
{
}

GstAudioSinkMonitorLease::~GstAudioSinkMonitorLease()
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

bool GstAudioSinkMonitorLease::running() const
{
    const SharedMonitor &state = shared();
    return state.started && state.monitorEpoch != kNoServer;
}

SoundServerPresence GstAudioSinkMonitorLease::soundServer()
{
    const ServerNews news = shared().currentNews();
    if (!news.told)
        return {};
    if (news.present)
        return {SoundServerPresence::State::present, {}};
    return {SoundServerPresence::State::absent, news.goneAt};
}

GList *GstAudioSinkMonitorLease::devices(bool includeHidden) const
{
    GstDeviceMonitor *monitor = shared().monitor;
    GList *devices = gst_device_monitor_get_devices(monitor);
    const std::set<std::string> hidden = includeHidden ? std::set<std::string>{} : hiddenProviderNames(monitor);
    for (GList *item = devices; item;) {
        GList *next = item->next;
        GstDevice *device = GST_DEVICE(item->data);
        if (!isSoundServerDevice(device) || isFromHiddenProvider(device, hidden)) {
            gst_object_unref(item->data);
            devices = g_list_delete_link(devices, item);
        }
        item = next;
    }
    return devices;
}

} // namespace qavi
