#include "core/platform/gst_audio_sink_monitor.h"

#include <gst/gst.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qavi {

namespace {

// Process-wide, as GStreamer's device providers are.
struct SharedMonitor {
    // Guards starting and stopping: the monitor, its leases. Never held while a listener runs.
    std::mutex lifeMutex;
    GstDeviceMonitor *monitor = nullptr;
    int leases = 0;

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

GstBusSyncReply onMonitorMessage(GstBus *, GstMessage *message, gpointer)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED || type == GST_MESSAGE_DEVICE_CHANGED) {
        SharedMonitor &state = shared();
        std::lock_guard lock(state.listenersMutex);
        for (const auto &[id, listener] : state.listeners)
            listener();
    }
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
        if (state.leases == 0) {
            GError *initError = nullptr;
            if (!gst_init_check(nullptr, nullptr, &initError)) {
                g_clear_error(&initError);
                return nullptr;
            }
            if (!state.monitor) {
                state.monitor = gst_device_monitor_new();
                gst_device_monitor_add_filter(state.monitor, "Audio/Sink", nullptr);
                // Every provider's devices: the caller chooses which count (devices()).
                gst_device_monitor_set_show_all_devices(state.monitor, TRUE);
                GstBus *bus = gst_device_monitor_get_bus(state.monitor);
                gst_bus_set_sync_handler(bus, &onMonitorMessage, nullptr, nullptr);
                gst_object_unref(bus);
            }
            // Fails when no device provider could start (no sound server to ask).
            if (!gst_device_monitor_start(state.monitor))
                return nullptr;
        }
        ++state.leases;
    }
    std::uint64_t listenerId = 0;
    if (listener) {
        std::lock_guard lock(state.listenersMutex);
        listenerId = state.nextListenerId++;
        state.listeners.emplace(listenerId, std::move(listener));
    }
    return std::shared_ptr<GstAudioSinkMonitorLease>(new GstAudioSinkMonitorLease(listenerId));
}

GstAudioSinkMonitorLease::GstAudioSinkMonitorLease(std::uint64_t listenerId) : m_listenerId(listenerId) {}

GstAudioSinkMonitorLease::~GstAudioSinkMonitorLease()
{
    SharedMonitor &state = shared();
    if (m_listenerId) {
        std::lock_guard lock(state.listenersMutex);
        state.listeners.erase(m_listenerId);
    }
    std::lock_guard lock(state.lifeMutex);
    if (--state.leases == 0)
        gst_device_monitor_stop(state.monitor);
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
