#include "features/playback_host/routing/sound_server_endpoint_source.h"

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/audio_sink_monitor.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_route.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace qavi {

namespace {

// What the watch's listener (on the sound server's threads) may reach: the source, until it goes.
struct ChangeBridge {
    std::mutex mutex;
    SoundServerEndpointSource *target = nullptr;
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

std::optional<AudioRenderEndpoint> endpointOf(const SoundServerSink &sink)
{
    if (sink.name.isEmpty() || isAutomaticDummyOutput(sink.name, sink.description))
        return std::nullopt;
    const QString id = pulseEndpointIdOfSink(sink.name);
    try {
        // An output that no activation could name cannot be bound, so it is not offered.
        pulseSinkNameOfEndpoint(id);
        return AudioRenderEndpoint{EndpointId::parse(id), sink.description, sink.isDefault};
    } catch (const ArgumentError &) {
    } catch (const RecordFormatError &) {
    }
    return std::nullopt;
}

} // namespace

struct SoundServerEndpointSource::Monitor {
    std::shared_ptr<ChangeBridge> bridge = std::make_shared<ChangeBridge>();
    // The lease on the process's monitor of outputs, taken on a worker thread; null until then,
    // and when GStreamer could not start. It follows the sound server: one that was not running
    // yet, or that went and came back, is listed again, and its coming and going are changes.
    QFuture<std::shared_ptr<AudioSinkMonitorLease>> start;
    std::shared_ptr<AudioSinkMonitorLease> lease;

    ~Monitor()
    {
        // A start still running ends before its lease (the last, perhaps) is released.
        if (start.isStarted() && !start.isFinished())
            start.waitForFinished();
    }
};

SoundServerEndpointSource::SoundServerEndpointSource(QObject *parent)
    : AudioEndpointSource(parent), m_monitor(std::make_shared<Monitor>())
{
    m_monitor->bridge->target = this;
}

SoundServerEndpointSource::~SoundServerEndpointSource()
{
    std::lock_guard lock(m_monitor->bridge->mutex);
    m_monitor->bridge->target = nullptr;
}

Task<std::vector<AudioRenderEndpoint>> SoundServerEndpointSource::listRenderEndpoints()
{
    // Shared with a start still running after this source went away; the last holder releases
    // the lease.
    const std::shared_ptr<Monitor> state = m_monitor;
    if (!state->lease) {
        if (!state->start.isStarted() || state->start.isFinished()) {
            state->start = QtConcurrent::run([bridge = state->bridge] {
                return AudioSinkMonitorLease::follow([bridge] { notifyChange(bridge); });
            });
        }
        QFuture<std::shared_ptr<AudioSinkMonitorLease>> starting = state->start;
        std::shared_ptr<AudioSinkMonitorLease> lease = co_await starting;
        if (!state->lease)
            state->lease = std::move(lease);
    }
    // No server now, or one that has not answered yet: a listing would only find nothing; its
    // return (or its answer) is reported as a change.
    const std::optional<QList<SoundServerSink>> sinks =
        state->lease && state->lease->running() ? state->lease->sinks() : std::nullopt;
    if (!sinks)
        throw std::runtime_error("the sound server's audio outputs cannot be listed");

    std::vector<AudioRenderEndpoint> endpoints;
    for (const SoundServerSink &sink : *sinks) {
        if (auto endpoint = endpointOf(sink))
            endpoints.push_back(std::move(*endpoint));
    }
    co_return endpoints;
}

} // namespace qavi
