#include "features/playback_host/routing/gst_audio_endpoint_source.h"

#include "core/platform/audio_output_channel_handler.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_route.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace qavi {

namespace {

// What the bus handler (on the sound server's threads) may reach: the source, until it goes.
struct ChangeBridge {
    std::mutex mutex;
    GstAudioEndpointSource *target = nullptr;
    // A change notification is already on its way to the event loop; more changes ride with it.
    std::atomic<bool> pending{false};
};

void destroyBridgeHolder(gpointer data)
{
    delete static_cast<std::shared_ptr<ChangeBridge> *>(data);
}

GstBusSyncReply onMonitorMessage(GstBus *, GstMessage *message, gpointer data)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    const bool change = type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED
                        || type == GST_MESSAGE_DEVICE_CHANGED;
    gst_message_unref(message);
    if (!change)
        return GST_BUS_DROP;
    const auto &bridge = *static_cast<std::shared_ptr<ChangeBridge> *>(data);
    if (bridge->pending.exchange(true))
        return GST_BUS_DROP;
    std::lock_guard lock(bridge->mutex);
    if (auto *target = bridge->target) {
        std::weak_ptr<ChangeBridge> weak = bridge;
        // Qt drops the call when the source is gone by then.
        QMetaObject::invokeMethod(
            target,
            [target, weak] {
                if (const auto held = weak.lock())
                    held->pending = false;
                Q_EMIT target->endpointsChanged();
            },
            Qt::QueuedConnection);
    }
    return GST_BUS_DROP;
}

bool isPulseAudioDevice(GstDevice *device)
{
    return qstrcmp(G_OBJECT_TYPE_NAME(device), "GstPulseDevice") == 0;
}

// The sink name: the `device` property of the output element the device makes.
QString sinkNameOf(GstDevice *device)
{
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element)
        return {};
    gst_object_ref_sink(element);
    QString name;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
        gchar *value = nullptr;
        g_object_get(element, "device", &value, nullptr);
        name = QString::fromUtf8(value);
        g_free(value);
    }
    gst_object_unref(element);
    return name;
}

bool isDefaultDevice(GstDevice *device)
{
    gboolean isDefault = FALSE;
    if (GstStructure *properties = gst_device_get_properties(device)) {
        if (!gst_structure_get_boolean(properties, "is-default", &isDefault))
            isDefault = FALSE;
        gst_structure_free(properties);
    }
    return isDefault;
}

std::optional<AudioRenderEndpoint> endpointOf(GstDevice *device)
{
    if (!isPulseAudioDevice(device))
        return std::nullopt;
    const QString sinkName = sinkNameOf(device);
    gchar *displayName = gst_device_get_display_name(device);
    const QString label = QString::fromUtf8(displayName);
    g_free(displayName);
    if (sinkName.isEmpty() || isAutomaticDummyOutput(sinkName, label))
        return std::nullopt;
    const QString id = pulseEndpointIdOfSink(sinkName);
    try {
        // An output that no activation could name cannot be bound, so it is not offered.
        pulseSinkNameOfEndpoint(id);
        return AudioRenderEndpoint{EndpointId::parse(id), label, isDefaultDevice(device)};
    } catch (const ArgumentError &) {
    } catch (const RecordFormatError &) {
    }
    return std::nullopt;
}

} // namespace

struct GstAudioEndpointSource::Monitor {
    std::shared_ptr<ChangeBridge> bridge = std::make_shared<ChangeBridge>();
    GstDeviceMonitor *monitor = nullptr;
    // The start, on a worker thread; the monitor runs once it finished with true.
    QFuture<bool> start;

    bool isRunning() const { return start.isFinished() && start.resultCount() > 0 && start.result(); }

    ~Monitor()
    {
        if (!monitor)
            return;
        if (start.isStarted() && !start.isFinished())
            start.waitForFinished();
        if (isRunning())
            gst_device_monitor_stop(monitor);
        GstBus *bus = gst_device_monitor_get_bus(monitor);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(monitor);
    }
};

GstAudioEndpointSource::GstAudioEndpointSource(QObject *parent)
    : AudioEndpointSource(parent), m_monitor(std::make_shared<Monitor>())
{
    m_monitor->bridge->target = this;
}

GstAudioEndpointSource::~GstAudioEndpointSource()
{
    std::lock_guard lock(m_monitor->bridge->mutex);
    m_monitor->bridge->target = nullptr;
}

Task<std::vector<AudioRenderEndpoint>> GstAudioEndpointSource::listRenderEndpoints()
{
    // Shared with a start still running after this source went away; the last holder stops it.
    const std::shared_ptr<Monitor> state = m_monitor;
    if (!state->isRunning()) {
        if (!state->start.isStarted() || state->start.isFinished()) {
            if (!state->monitor) {
                GError *initError = nullptr;
                if (!gst_init_check(nullptr, nullptr, &initError)) {
                    g_clear_error(&initError);
                    throw std::runtime_error("GStreamer is not available to list the audio outputs");
                }
                state->monitor = gst_device_monitor_new();
                gst_device_monitor_add_filter(state->monitor, "Audio/Sink", nullptr);
                // Another provider may hide PulseAudio's devices, which are the ones that count.
                gst_device_monitor_set_show_all_devices(state->monitor, TRUE);
                GstBus *bus = gst_device_monitor_get_bus(state->monitor);
                gst_bus_set_sync_handler(bus, &onMonitorMessage, new std::shared_ptr<ChangeBridge>(state->bridge),
                                         &destroyBridgeHolder);
                gst_object_unref(bus);
            }
            GstDeviceMonitor *monitor = state->monitor;
            state->start = QtConcurrent::run([monitor] { return bool(gst_device_monitor_start(monitor)); });
        }
        QFuture<bool> starting = state->start;
        const bool started = co_await starting;
        // Starting fails when no device provider could start (no sound server to ask).
        if (!started)
            throw std::runtime_error("the sound server's audio outputs cannot be listed");
    }

    std::vector<AudioRenderEndpoint> endpoints;
    GList *devices = gst_device_monitor_get_devices(state->monitor);
    for (GList *item = devices; item; item = item->next) {
        if (auto endpoint = endpointOf(GST_DEVICE(item->data)))
            endpoints.push_back(std::move(*endpoint));
    }
    g_list_free_full(devices, gst_object_unref);
    co_return endpoints;
}

} // namespace qavi
