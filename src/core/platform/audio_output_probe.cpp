#include "core/platform/audio_output_channel_handler.h"
#include "core/async/scheduler.h"
#include "core/platform/audio_sink_monitor.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <mutex>
#include <optional>

namespace qavi {

namespace {

AudioOutputProbeResult listOutputs()
{
    // The process's one watch of outputs, which a watcher may hold already. Nothing is left
    // running once the probe has answered, unless something else holds the watch.
    const std::shared_ptr<AudioSinkMonitorLease> lease = AudioSinkMonitorLease::acquire();
    if (!lease)
        return AudioOutputProbeResult::unknown;
    // Not listed yet (a server that stalls): nothing is known either way.
    const std::optional<QList<SoundServerSink>> sinks = lease->sinks();
    if (!sinks)
        return AudioOutputProbeResult::unknown;
    for (const SoundServerSink &sink : *sinks) {
        if (!isAutomaticDummyOutput(sink.name, sink.description))
            return AudioOutputProbeResult::available;
    }
    return AudioOutputProbeResult::unavailable;
}

AudioOutputProbeResult probeBlocking()
{
    return judgeAudioOutputs(AudioSinkMonitorLease::soundServer(), Clock::system().monotonicNow(), listOutputs);
}

// While the sound server is away and the grace has not passed yet: how much of it is left.
std::optional<Duration> absenceGraceLeft()
{
    const SoundServerPresence server = AudioSinkMonitorLease::soundServer();
    if (server.state != SoundServerPresence::State::absent)
        return std::nullopt;
    const Duration left = server.since + kSoundServerAbsenceGrace - Clock::system().monotonicNow();
    if (left <= Duration::zero())
        return std::nullopt;
    return left;
}

} // namespace

// Shared with the sound server's threads, which call the listener, and the worker that starts it.
struct AudioOutputWatch::State {
    std::mutex mutex;
    // Null once the watch has ended: nothing is told from then on.
    QObject *receiver = nullptr;
    std::function<void()> changed;
    std::shared_ptr<AudioSinkMonitorLease> lease;
    std::atomic<bool> queued{false};
    // On the event loop: the end of the sound server's grace while it is away, when the query's
    // answer turns from unknown to unavailable.
    Scheduler::Timer graceEnd;

    // On the event loop, after each change told: waits for the grace's end while the server is
    // away, and tells it as a change.
    void followAbsence(const std::weak_ptr<State> &weak)
    {
        const auto left = absenceGraceLeft();
        if (!left) {
            graceEnd.cancel();
            return;
        }
        graceEnd = Scheduler::system().singleShot(*left, [weak] {
            const std::shared_ptr<State> state = weak.lock();
            if (!state)
                return;
            // Told only once the grace has passed; a server back by now was told as a change.
            if (absenceGraceLeft())
                state->followAbsence(weak);
            else if (AudioSinkMonitorLease::soundServer().state == SoundServerPresence::State::absent &&
                     state->changed)
                state->changed();
        });
    }
};

AudioOutputWatch::AudioOutputWatch(std::function<void()> changed) : m_state(std::make_shared<State>())
{
    m_state->changed = std::move(changed);
    // The watch's own receiver on this (the event loop's) thread, so that what was posted to it
    // dies with it.
    m_state->receiver = new QObject;
    const std::weak_ptr<State> weak = m_state;
    const auto listener = [weak] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->queued.exchange(true))
            return;
        std::lock_guard lock(state->mutex);
        if (!state->receiver)
            return;
        QMetaObject::invokeMethod(
            state->receiver,
            [weak] {
                const std::shared_ptr<State> current = weak.lock();
                if (!current)
                    return;
                current->queued = false;
                if (current->changed)
                    current->changed();
                current->followAbsence(weak);
            },
            Qt::QueuedConnection);
    };
    // Starting the monitor asks the sound server, which may take a moment. The lease follows the
    // server: one that starts after this watch, or restarts, is heard again.
    (void)QtConcurrent::run([weak, listener] {
        std::shared_ptr<AudioSinkMonitorLease> lease = AudioSinkMonitorLease::follow(listener);
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        if (state->receiver)
            state->lease = std::move(lease);
    });
}

AudioOutputWatch::~AudioOutputWatch()
{
    std::shared_ptr<AudioSinkMonitorLease> lease;
    QObject *receiver = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        receiver = std::exchange(m_state->receiver, nullptr);
        m_state->graceEnd.cancel();
        lease = std::move(m_state->lease);
        m_state->changed = nullptr;
    }
    // The lease stops its listener first; a change posted before that goes with the receiver.
    lease.reset();
    delete receiver;
}

Task<AudioOutputProbeResult> probeAudioOutputs()
{
    // Asking the sound server can take a moment; the window stays responsive meanwhile.
    auto probing = QtConcurrent::run(probeBlocking);
    co_return co_await probing;
}

} // namespace qavi
