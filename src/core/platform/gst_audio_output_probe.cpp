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
    const auto result = devices ? AudioOutputProbeResult::available : AudioOutputProbeResult::unavailable;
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
