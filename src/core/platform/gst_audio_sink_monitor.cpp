#include "core/platform/gst_audio_sink_monitor.h"

#include "core/platform/sound_server_sentinel.h"

#include <QThreadPool>

#include <gst/gst.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qavi {

namespace {

// The monitor was started by a lease, not on a server the sentinel has announced: the next server
// the sentinel finds is taken to be the one it runs on.
GstBusSyncReply onMonitorMessage(GstBus *, GstMessage *message, gpointer);

constexpr std::uint64_t kAdoptNextServer = std::numeric_limits<std::uint64_t>::max();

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
    // The server connection the monitor runs on (serverEpoch when it started), or kAdoptNextServer.
    std::uint64_t monitorEpoch = kAdoptNextServer;

    // Written by the sentinel's thread: whether a server runs, and a count of its appearances.
    std::atomic<bool> serverPresent{false};
    std::atomic<std::uint64_t> serverEpoch{0};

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

// With lifeMutex held. Fails when no device provider could start (no sound server to ask).
bool startMonitor(SharedMonitor &state, std::uint64_t epoch)
{
    if (!gst_device_monitor_start(state.monitor))
        return false;
    state.started = true;
    state.monitorEpoch = epoch;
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
        const bool present = state.serverPresent;
        const std::uint64_t epoch = state.serverEpoch;
        if (state.started && present && state.monitorEpoch == kAdoptNextServer)
            state.monitorEpoch = epoch;
        // Gone, or gone and back since it started: its provider hears a server that is no more.
        if (state.started && (!present || state.monitorEpoch != epoch)) {
            stopMonitor(state);
            changed = true;
        }
        if (!state.started && present) {
            startMonitor(state, epoch);
            changed = true;
        }
    }
    // Outputs went or came all at once: whoever watches asks again.
    if (changed)
        tellListeners();
}

void onServerNews(bool present)
{
    SharedMonitor &state = shared();
    if (present)
        ++state.serverEpoch;
    state.serverPresent = present;
    // Starting the monitor asks the server and stopping it waits for the provider's threads: not
    // on the client library's thread.
    QThreadPool::globalInstance()->start(&reconcileWithServer);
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

bool isFromHiddenProvider(GstDevice *device, const std::set<std::string> &hidden)
{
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
        if (!state.started && !startMonitor(state, kAdoptNextServer))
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
        // Without a server it starts later, when the sentinel finds one.
        if (!state.started)
            startMonitor(state, kAdoptNextServer);
        ++state.leases;
        if (++state.followers == 1 && !state.sentinel)
            state.sentinel = SoundServerSentinel::start(&onServerNews);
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
        if (m_follows && --state.followers == 0)
            sentinel = std::move(state.sentinel);
        if (--state.leases == 0)
            stopMonitor(state);
    }
    // Ends its thread, whose news only ever queue work: never waits on the monitor's lock.
    sentinel.reset();
}

bool GstAudioSinkMonitorLease::running() const
{
    return shared().started;
}

GList *GstAudioSinkMonitorLease::devices(bool includeHidden) const
{
    GstDeviceMonitor *monitor = shared().monitor;
    GList *devices = gst_device_monitor_get_devices(monitor);
    if (includeHidden)
        return devices;
    const std::set<std::string> hidden = hiddenProviderNames(monitor);
    for (GList *item = devices; item;) {
        GList *next = item->next;
        if (isFromHiddenProvider(GST_DEVICE(item->data), hidden)) {
            gst_object_unref(item->data);
            devices = g_list_delete_link(devices, item);
        }
        item = next;
    }
    return devices;
}

} // namespace qavi
