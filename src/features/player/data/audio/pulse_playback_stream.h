#pragma once

// One playback stream of the sound server (PulseAudio). A pinned stream plays on exactly one sink:
// it is opened with the flag that forbids the server to move it, so when its sink goes away the
// server ends the stream instead of carrying it on to another sink, and what is played here is
// heard on that sink or nowhere. A following stream goes where the server puts it (the default
// output, or the sink named as a preference) and is moved with the server's default. The stream
// outlives the sources played through it, so its sample format is fixed and the pipeline converts
// into it. Nothing here waits on the server for longer than the caller allows: a stalled server
// only holds writers, and every wait can be interrupted.
//
// The server's client library runs its own thread; the listener is called there, never after
// shutdown() returned. The output element calls the writing side from GStreamer's threads.

#include <QString>

#include <functional>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;

namespace qavi {

class PulsePlaybackStream {
public:
    // 32-bit float, two channels interleaved, 44.1 kHz.
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kFrameBytes = kChannels * 4;

    enum class Phase { opening, ready, failed };
    enum class Event {
        ready,             // the stream plays on its sink
        failedBeforeReady, // the server refused it (no such sink, no server, no answer in time)
        failedAfterReady,  // the server ended it (the sink was unloaded, the server went away)
    };
    using Listener = std::function<void(Event event, const QString &detail)>;

    enum class Placement {
        // On `sinkName` only, never moved; refused unless opened within its own deadline.
        pinned,
        // On `sinkName` when it is there (the default output when empty), moved by the server as
        // it likes; its owner bounds the opening (see failIfOpening).
        following,
    };

    // Starts opening at once; the outcome arrives through the listener.
    PulsePlaybackStream(QString sinkName, QString mediaRole, Listener listener,
                        Placement placement = Placement::pinned);
    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream &) = delete;
    PulsePlaybackStream &operator=(const PulsePlaybackStream &) = delete;

    const QString &sinkName() const { return m_sinkName; }

    // Ends the stream and the client thread; the listener is never called again. Afterwards the
    // writing side reports failure. Not from the listener.
    void shutdown();

    // --- for the output element (any thread but the client's) ---

    // Waits until the stream is ready or failed, or until `interrupted` says so (wake() makes it
    // look again); returns the phase then.
    Phase waitSettled(const std::function<bool()> &interrupted);
    // Wakes every waiter so that it checks its condition again.
    void wake();
    // Writes as much of `data` as the server takes now (whole frames), waiting for room while
    // `keepGoing` says so. Returns the bytes written, 0 when `keepGoing` stopped it, -1 when the
    // stream failed or was shut down.
    qint64 write(const void *data, qint64 length, const std::function<bool()> &keepGoing);
    // Stops playing what is queued (kept for later) / drops what is queued.
    void cork();
    void flush();
    // Frames written but not yet heard.
    quint32 delayFrames();
    // Why the stream failed; empty while it did not.
    QString failure();

    // Fails the stream with `detail` if it is still opening (its owner's bound passed).
    void failIfOpening(const QString &detail);

private:
    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);
    void openStream();
    // Fails a stream whose client never started (no callback can race it).
    void failBeforeClient(const QString &detail);
    // With the client lock held.
    void failLocked(const QString &detail);
    // "sink \"name\"", or the default output a following stream was opened on.
    QString where() const;

    QString m_sinkName;
    Placement m_placement;
    QByteArray m_sinkUtf8;
    QByteArray m_mediaRole;
    Listener m_listener;
    pa_threaded_mainloop *m_mainloop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_deadline = nullptr;
    // Guarded by the client lock.
    Phase m_phase = Phase::opening;
    QString m_failure;
    bool m_corked = true;
    bool m_shutDown = false;
    bool m_threadRunning = false;
};

} // namespace qavi
