#pragma once

// One playback stream of the sound server (PulseAudio). A pinned stream plays on exactly one sink:
// it is opened with the flag that forbids the server to move it, so when its sink goes away the
// server ends the stream instead of carrying it on to another sink, and what is played here is
// heard on that sink or nowhere. A following stream goes where the server puts it (the default
// output, or the sink named as a preference) and is moved with the server's default; streams of
// one group (the decks of one player, which take turns) also go where the group's music is as
// they start to play, and along with a desktop's move of any one of them. A following stream never
// plays on the server's placeholder sink, which a server with no output offers and moves streams
// to: opened there it counts as refused, moved there as ended, as on a server that has no sink at
// all. The stream outlives the sources played through it, so its sample format is fixed and the
// pipeline converts into it. Nothing here waits on the server for longer than the caller allows:
// the opening is bounded on the client's own thread, which runs whatever the event loop does; a
// stalled server only holds writers, and every wait can be interrupted.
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

// Following streams that take turns on one player's music (the two decks of a crossfade). To a
// desktop they are one program's output, shown twice: a desktop's move of any of them is the
// player's choice of output, and the members that were on the same sink go along at once. Each
// stream, as it starts to play, is moved to the sink where the group's music is now (the stream
// that plays, else the one that played last if it did after this one), before anything of it is
// heard there. The server's own moves (a new default output, a chosen output that went away and
// came back) take every member on a sink alike, so going along asks nothing of the server that it
// has not done already; a member the server moves off a sink of its own (one that had not yet
// joined the music) takes no one along. Members report from their client threads; nothing here
// waits on the server.
class PulseStreamGroup {
public:
    PulseStreamGroup() = default;
    PulseStreamGroup(const PulseStreamGroup &) = delete;
    PulseStreamGroup &operator=(const PulseStreamGroup &) = delete;

private:
    friend class PulsePlaybackStream;
    struct Member {
        const PulsePlaybackStream *stream;
        // For naming it from another member's thread; empty when no shared owner holds it.
        std::weak_ptr<PulsePlaybackStream> handle;
        // The server's index of the stream, and of the sink it plays on; none until it opened.
        std::optional<quint32> index = std::nullopt;
        std::optional<quint32> sink = std::nullopt;
        bool playing = false;
        // When it last started to play, in starts of the group; 0 for never.
        quint64 startedAt = 0;
    };
    struct Start {
        // The sink to move to first, if another.
        std::optional<quint32> moveTo;
        // The other members, which now wait for a track of their own.
        std::vector<std::weak_ptr<PulsePlaybackStream>> waiting;
    };
    Member *memberLocked(const PulsePlaybackStream *stream);
    void join(const PulsePlaybackStream *stream, std::weak_ptr<PulsePlaybackStream> handle);
    // The stream (server index `index`) plays on `sink` now: it opened or joined there, or a move
    // of the group's own did not take.
    void place(const PulsePlaybackStream *stream, quint32 index, quint32 sink);
    // Something other than the group moved the stream to `sink`; answers the streams (by index)
    // that were on its sink before and now go along.
    std::vector<quint32> moved(const PulsePlaybackStream *stream, quint32 sink);
    // The stream starts to play on `sink`.
    Start start(const PulsePlaybackStream *stream, quint32 sink);
    // Whether the stream is the one that started last and plays.
    bool leads(const PulsePlaybackStream *stream);
    void stopped(const PulsePlaybackStream *stream);
    void leave(const PulsePlaybackStream *stream);

    std::mutex m_mutex;
    std::vector<Member> m_members;
    quint64 m_starts = 0;
};

// Owned through a shared pointer where it joins a group (its fellows name it from their threads).
class PulsePlaybackStream : public std::enable_shared_from_this<PulsePlaybackStream> {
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

    // What a desktop's mixer shows of a following stream (after the program's name): the one that
    // plays, or one that waits for the next track. A pinned stream is always kRoutedName.
    static constexpr const char *kRoutedName = "Routed output";
    static constexpr const char *kPlayingName = "Playing";
    static constexpr const char *kWaitingName = "Next track";

private:
    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);
    static void onMoved(pa_stream *stream, void *self);
    // Asks the server where the stream plays now, and ends it there if that is the placeholder;
    // with the client lock held.
    void checkWhereItPlaysLocked();
    // The last output went and the server carried the stream to its placeholder: ended, with the
    // client lock held.
    void endOnPlaceholderLocked();
    using Fellows = std::vector<std::weak_ptr<PulsePlaybackStream>>;
    // With the client lock held, before the first write after a cork: joins the group's music, and
    // answers the fellows that now wait, to be named so once the lock is let go.
    Fellows startPlayingLocked();
    qint64 writeLocked(const void *data, qint64 length, const std::function<bool()> &keepGoing, Fellows &waiting);
    // Names it as playing or waiting (a following stream only); with the client lock held.
    void nameLocked(bool playing);
    // Names it as waiting, unless it has started since; takes the client lock.
    void nameAsWaiting();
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
    // Whether the server was last told it plays (its name).
    bool m_namedPlaying = false;
    bool m_shutDown = false;
    bool m_threadRunning = false;
};

} // namespace qavi
