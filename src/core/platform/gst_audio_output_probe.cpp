// The only file of the platform layer that includes GStreamer.
#include "core/platform/audio_output_channel_handler.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <gst/gst.h>

namespace qavi {

namespace {

AudioOutputProbeResult probeBlocking()
{
    GError *initError = nullptr;
    if (!gst_init_check(nullptr, nullptr, &initError)) {
        g_clear_error(&initError);
        return AudioOutputProbeResult::unknown;
    }
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    // Starting fails when no device provider could start (no sound server to ask).
    if (!gst_device_monitor_start(monitor)) {
        gst_object_unref(monitor);
        return AudioOutputProbeResult::unknown;
    }
    GList *devices = gst_device_monitor_get_devices(monitor);
    auto result = AudioOutputProbeResult::unavailable;
    for (GList *item = devices; item; item = item->next) {
        GstDevice *device = GST_DEVICE(item->data);
        gchar *displayName = gst_device_get_display_name(device);
        QString internalName;
        // PulseAudio's devices carry the sink's name; PipeWire's carry it as "node.name".
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
            gchar *name = nullptr;
            g_object_get(device, "internal-name", &name, nullptr);
            internalName = QString::fromUtf8(name);
            g_free(name);
        } else if (GstStructure *properties = gst_device_get_properties(device)) {
            internalName = QString::fromUtf8(gst_structure_get_string(properties, "node.name"));
            gst_structure_free(properties);
        }
        const bool dummy = isAutomaticDummyOutput(internalName, QString::fromUtf8(displayName));
        g_free(displayName);
        if (!dummy) {
            result = AudioOutputProbeResult::available;
            break;
        }
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    return result;
}

} // namespace

Task<AudioOutputProbeResult> probeAudioOutputs()
{
    // Asking the sound server can take a moment; the window stays responsive meanwhile.
    auto probing = QtConcurrent::run(probeBlocking);
    co_return co_await probing;
}

} // namespace qavi
