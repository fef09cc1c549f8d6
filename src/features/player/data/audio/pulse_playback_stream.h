#pragma once

// One playback stream of the sound server (PulseAudio). A pinned stream plays on exactly one sink:
// it is opened with the flag that forbids the server to move it, so when its sink goes away the
// server ends the stream instead of carrying it on to another sink, and what is played here is
// heard on that sink or nowhere. A following stream goes where the server puts it (the default
// output, or the sink named as a preference) and is moved with the server's default; streams of
// one group (the decks of one player, which take turns) also go where the group's music is as
// they start to play. A following stream never plays on the server's placeholder sink, which a
// server with no output offers and moves streams to: opened there it counts as refused, moved
// there as ended, as on a server that has no sink at all. The stream outlives the sources played
// through it, so its sample format is fixed and the pipeline converts into it. Nothing here waits on the server for longer than the
// caller allows: the opening is bounded on the client's own thread, which runs whatever the
// event loop does; a stalled server only holds writers, and every wait can be interrupted.
//
// The server's client library runs its own thread; the listener is called there, never after
// shutdown() returned. The output element calls the writing side from GStreamer's threads.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;

namespace qavi {

class PulsePlaybackStream;

// Following streams that take turns on one player's music (the two decks of a crossfade). A
// desktop's choice of output for the player moves the stream that plays only; each stream of the
// group, as it starts to play, is moved to the sink where the group's music is now (the stream
// that plays, else the one that played last if it did after this one), before anything of it is
// heard there. Streams that already share a sink are left as the server placed them, so the
// server's own moves (a new default output, a chosen output that went away and came back) still
// take them along. Members report from their client threads; nothing here waits on the server.
class PulseStreamGroup {
public:
    PulseStreamGroup() = default;
    PulseStreamGroup(const PulseStreamGroup &) = delete;
    PulseStreamGroup &operator=(const PulseStreamGroup &) = delete;

private:
    friend class PulsePlaybackStream;
    struct Member {
        const PulsePlaybackStream *stream;
        std::optional<quint32> sink;
        bool playing = false;
        // When it last started to play, in starts of the group; 0 for never.
        quint64 startedAt = 0;
    };
    Member &memberLocked(const PulsePlaybackStream *stream);
    // The stream plays on `sink` now (it opened there, or the server moved it).
    void place(const PulsePlaybackStream *stream, quint32 sink);
    // The stream starts to play on `sink`; answers the sink it should move to first, if another.
    std::optional<quint32> start(const PulsePlaybackStream *stream, quint32 sink);
    void stopped(const PulsePlaybackStream *stream);
    void leave(const PulsePlaybackStream *stream);

    std::mutex m_mutex;
    std::vector<Member> m_members;
    quint64 m_starts = 0;
};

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
        // On `sinkName` only, never moved.
        pinned,
        // On `sinkName` when it is there (the default output when empty), moved by the server as
        // it likes, and by its group as it starts to play.
        following,
    };

    // How long the server may take to open a stream before it counts as refused, unless told.
    static constexpr std::chrono::milliseconds kOpenBound{5000};

    // Starts opening at once; the outcome arrives through the listener. Refused unless opened
    // within `openBound`, counted on the client's own thread.
    PulsePlaybackStream(QString sinkName, QString mediaRole, Listener listener,
                        Placement placement = Placement::pinned,
                        std::chrono::milliseconds openBound = kOpenBound);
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

    // Joins `group` (none: leaves its group); a following stream only.
    void setGroup(std::shared_ptr<PulseStreamGroup> group);

private:
    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);
    static void onMoved(pa_stream *stream, void *self);
    // With the client lock held, before the first write after a cork: joins the group's music.
    void startPlayingLocked();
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
    std::shared_ptr<PulseStreamGroup> m_group;
    Phase m_phase = Phase::opening;
    QString m_failure;
    bool m_corked = true;
    bool m_shutDown = false;
    bool m_threadRunning = false;
};

} // namespace qavi
