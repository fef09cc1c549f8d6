#include "features/playback_host/routing/gst_audio_endpoint_source.h"

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/gst_audio_sink_monitor.h"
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

// On the sound server's threads: one change notification at a time rides to the event loop.
void notifyChange(const std::shared_ptr<ChangeBridge> &bridge)
{
    if (bridge->pending.exchange(true))
        return;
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
    // The lease on the process's monitor of outputs, taken on a worker thread; null until then,
    // and when GStreamer could not start. It follows the sound server: one that was not running
    // yet, or that went and came back, is listed again, and its coming and going are changes.
    QFuture<std::shared_ptr<GstAudioSinkMonitorLease>> start;
    std::shared_ptr<GstAudioSinkMonitorLease> lease;

    ~Monitor()
    {
        // A start still running ends before its lease (the last, perhaps) is released.
        if (start.isStarted() && !start.isFinished())
            start.waitForFinished();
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
    // Shared with a start still running after this source went away; the last holder releases
    // the lease.
    const std::shared_ptr<Monitor> state = m_monitor;
    if (!state->lease) {
        if (!state->start.isStarted() || state->start.isFinished()) {
            state->start = QtConcurrent::run([bridge = state->bridge] {
                return GstAudioSinkMonitorLease::follow([bridge] { notifyChange(bridge); });
            });
        }
        QFuture<std::shared_ptr<GstAudioSinkMonitorLease>> starting = state->start;
        std::shared_ptr<GstAudioSinkMonitorLease> lease = co_await starting;
        if (!state->lease)
            state->lease = std::move(lease);
    }
    // No server now: a listing would only find nothing; its return is reported as a change.
    if (!state->lease || !state->lease->running())
        throw std::runtime_error("the sound server's audio outputs cannot be listed");

    std::vector<AudioRenderEndpoint> endpoints;
    // Every provider's outputs: another provider may hide PulseAudio's, which are the ones that count.
    GList *devices = state->lease->devices(true);
    for (GList *item = devices; item; item = item->next) {
        if (auto endpoint = endpointOf(GST_DEVICE(item->data)))
            endpoints.push_back(std::move(*endpoint));
    }
    g_list_free_full(devices, gst_object_unref);
    co_return endpoints;
}

} // namespace qavi
