#include "features/player/data/audio/pulse_playback_stream.h"

#include "core/platform/pulse_client_library.h"
#include "core/platform/pulse_sink_list.h"

#include <algorithm>
#include <utility>

namespace qavi {

namespace {

constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, PulsePlaybackStream::kRate, PulsePlaybackStream::kChannels};
// What the server keeps queued: enough that a busy machine does not starve the sink, short
// enough that a fade of the volume element in front is heard soon. The single player's following
// stream keeps what its output always kept (GStreamer's default buffer); the playback host's
// pinned streams, several at once on one machine, keep less.
constexpr pa_usec_t kPinnedTargetLatency = 150 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kFollowingTargetLatency = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRequestSize = 20 * PA_USEC_PER_MSEC;

// Whether `stream` plays on the sound server's placeholder sink, which is heard nowhere.
bool onPlaceholderSink(pa_stream *stream)
{
    const char *device = pulseClient().pa_stream_get_device_name(stream);
    return device && isSoundServerPlaceholderSink(QString::fromUtf8(device));
}

QString serverError(pa_context *context)
{
    const int error = context ? pulseClient().pa_context_errno(context) : PA_ERR_UNKNOWN;
    return QString::fromUtf8(pulseClient().pa_strerror(error));
}

void unrefOperation(pa_operation *operation)
{
    if (operation)
        pulseClient().pa_operation_unref(operation);
}

class Locker {
public:
    explicit Locker(pa_threaded_mainloop *mainloop) : m_mainloop(mainloop)
    {
        pulseClient().pa_threaded_mainloop_lock(m_mainloop);
    }
    ~Locker() { pulseClient().pa_threaded_mainloop_unlock(m_mainloop); }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;

private:
    pa_threaded_mainloop *m_mainloop;
};

} // namespace

PulseStreamGroup::Member *PulseStreamGroup::memberLocked(const PulsePlaybackStream *stream)
{
    const auto found = std::find_if(m_members.begin(), m_members.end(),
                                    [stream](const Member &member) { return member.stream == stream; });
    return found == m_members.end() ? nullptr : &*found;
}

void PulseStreamGroup::join(const PulsePlaybackStream *stream, std::weak_ptr<PulsePlaybackStream> handle)
{
    std::lock_guard lock(m_mutex);
    if (Member *member = memberLocked(stream))
        member->handle = std::move(handle);
    else
        m_members.push_back(Member{stream, std::move(handle)});
}

void PulseStreamGroup::place(const PulsePlaybackStream *stream, quint32 index, quint32 sink)
{
    std::lock_guard lock(m_mutex);
    if (Member *member = memberLocked(stream)) {
        member->index = index;
        member->sink = sink;
    }
}

std::vector<quint32> PulseStreamGroup::moved(const PulsePlaybackStream *stream, quint32 sink)
{
    std::lock_guard lock(m_mutex);
    std::vector<quint32> along;
    Member *self = memberLocked(stream);
    if (!self)
        return along;
    const std::optional<quint32> before = std::exchange(self->sink, sink);
    // Not yet placed, or moved where the group had already put it (its own move as it started).
    if (!before || *before == sink)
        return along;
    for (Member &member : m_members) {
        if (&member == self || !member.index || member.sink != before)
            continue;
        // Taken as done: its own report of the move changes nothing more, and a start meanwhile
        // finds it with the music.
        member.sink = sink;
        along.push_back(*member.index);
    }
    return along;
}

PulseStreamGroup::Start PulseStreamGroup::start(const PulsePlaybackStream *stream, quint32 sink)
{
    std::lock_guard lock(m_mutex);
    Start start;
    Member *self = memberLocked(stream);
    if (!self)
        return start;
    // Where the music is: a member that plays (the latest to start), else the member that played
    // last, if it started after this one did.
    const Member *lead = nullptr;
    for (const Member &member : m_members) {
        if (&member == self || !member.sink || member.startedAt == 0)
            continue;
        if (!member.playing && member.startedAt < self->startedAt)
            continue;
        if (!lead || (member.playing && !lead->playing)
            || (member.playing == lead->playing && member.startedAt > lead->startedAt))
            lead = &member;
    }
    self->playing = true;
    self->startedAt = ++m_starts;
    self->sink = sink;
    if (lead && *lead->sink != sink) {
        self->sink = lead->sink;
        start.moveTo = lead->sink;
    }
    for (const Member &member : m_members) {
        if (&member == self)
            continue;
        if (!member.handle.expired())
            start.waiting.push_back(member.handle);
    }
    return start;
}

bool PulseStreamGroup::leads(const PulsePlaybackStream *stream)
{
    std::lock_guard lock(m_mutex);
    const Member *member = memberLocked(stream);
    return member && member->playing && member->startedAt == m_starts;
}

void PulseStreamGroup::stopped(const PulsePlaybackStream *stream)
{
    std::lock_guard lock(m_mutex);
    if (Member *member = memberLocked(stream))
        member->playing = false;
}

void PulseStreamGroup::leave(const PulsePlaybackStream *stream)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_members, [stream](const Member &member) { return member.stream == stream; });
}

PulsePlaybackStream::PulsePlaybackStream(QString sinkName, QString mediaRole, Listener listener, Placement placement,
                                         std::chrono::milliseconds openBound)
    : m_sinkName(std::move(sinkName)), m_placement(placement), m_sinkUtf8(m_sinkName.toUtf8()),
      m_mediaRole(mediaRole.toUtf8()), m_listener(std::move(listener))
{
    if (!pulseClientLibrary().api) {
        failBeforeClient(u"the sound server's client library cannot be loaded: " + pulseClientLibrary().error);
        return;
    }
    m_mainloop = pulseClient().pa_threaded_mainloop_new();
    if (!m_mainloop) {
        failBeforeClient(QStringLiteral("the sound server's client could not start"));
        return;
    }
    pa_mainloop_api *api = pulseClient().pa_threaded_mainloop_get_api(m_mainloop);
    pa_proplist *properties = pulseClient().pa_proplist_new();
    pulseClient().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Qavi BGM");
    pulseClient().pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "qavi-bgm");
    m_context = pulseClient().pa_context_new_with_proplist(api, "Qavi BGM", properties);
    pulseClient().pa_proplist_free(properties);
    if (!m_context) {
        failLocked(QStringLiteral("the sound server's client could not start"));
        return;
    }
    pulseClient().pa_context_set_state_callback(m_context, &PulsePlaybackStream::onContextState, this);
    if (pulseClient().pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failLocked(u"the sound server cannot be reached: " + serverError(m_context));
        return;
    }
    {
        // On the client's own loop, which runs whatever the event loop or a streaming thread
        // waits on: a server that stalls, or that ended the stream while it was being created,
        // never answers, and past the bound the stream counts as refused.
        timeval at{};
        pulseClient().pa_gettimeofday(&at);
        pulseClient().pa_timeval_add(&at, pa_usec_t(std::max<qint64>(openBound.count(), 0)) * PA_USEC_PER_MSEC);
        m_deadline = api->time_new(
            api, &at,
            [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *data) {
                auto *self = static_cast<PulsePlaybackStream *>(data);
                loopApi->time_free(event);
                self->m_deadline = nullptr;
                if (self->m_phase != Phase::opening)
                    return;
                if (self->m_stream)
                    pulseClient().pa_stream_disconnect(self->m_stream);
                self->failLocked(u"the sound server did not open a stream on " + self->where() + u" in time");
            },
            this);
    }
    if (pulseClient().pa_threaded_mainloop_start(m_mainloop) < 0) {
        failLocked(QStringLiteral("the sound server's client thread could not start"));
        return;
    }
    m_threadRunning = true;
}

void PulsePlaybackStream::failBeforeClient(const QString &detail)
{
    m_phase = Phase::failed;
    m_failure = detail;
    if (m_listener)
        m_listener(Event::failedBeforeReady, m_failure);
}

PulsePlaybackStream::~PulsePlaybackStream()
{
    shutdown();
    if (m_stream)
        pulseClient().pa_stream_unref(m_stream);
    if (m_context)
        pulseClient().pa_context_unref(m_context);
    if (m_mainloop)
        pulseClient().pa_threaded_mainloop_free(m_mainloop);
}

void PulsePlaybackStream::shutdown()
{
    if (!m_mainloop)
        return;
    pulseClient().pa_threaded_mainloop_lock(m_mainloop);
    if (!m_shutDown) {
        m_shutDown = true;
        m_listener = nullptr;
        if (m_deadline) {
            pulseClient().pa_threaded_mainloop_get_api(m_mainloop)->time_free(m_deadline);
            m_deadline = nullptr;
        }
        if (m_group) {
            m_group->leave(this);
            m_group.reset();
        }
        if (m_stream) {
            pulseClient().pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pulseClient().pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pulseClient().pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
            pulseClient().pa_stream_disconnect(m_stream);
        }
        if (m_context) {
            pulseClient().pa_context_set_state_callback(m_context, nullptr, nullptr);
            pulseClient().pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pulseClient().pa_context_disconnect(m_context);
        }
        pulseClient().pa_threaded_mainloop_signal(m_mainloop, 0);
    }
    pulseClient().pa_threaded_mainloop_unlock(m_mainloop);
    if (m_threadRunning) {
        // Joins the client thread: no callback runs after this.
        pulseClient().pa_threaded_mainloop_stop(m_mainloop);
        m_threadRunning = false;
    }
}

void PulsePlaybackStream::onContextState(pa_context *context, void *data)
{
    auto *self = static_cast<PulsePlaybackStream *>(data);
    switch (pulseClient().pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        if (!self->m_stream && self->m_phase == Phase::opening) {
            // PipeWire's session manager carries a following stream whose output went to the
            // placeholder without telling the stream it moved: only the stream's own changes, as
            // the server announces them, show where it went.
            if (self->m_placement == Placement::following) {
                pulseClient().pa_context_set_subscribe_callback(
                    context,
                    [](pa_context *, pa_subscription_event_type_t type, uint32_t index, void *data) {
                        auto *self = static_cast<PulsePlaybackStream *>(data);
                        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT
                            && (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE
                            && !self->m_shutDown && self->m_phase == Phase::ready
                            && index == pulseClient().pa_stream_get_index(self->m_stream))
                            self->checkWhereItPlaysLocked();
                    },
                    self);
                unrefOperation(pulseClient().pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr,
                                                                  nullptr));
            }
            self->openStream();
        }
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->failLocked((self->m_phase == Phase::ready ? QStringLiteral("the connection to the sound server ended: ")
                                                        : QStringLiteral("the sound server cannot be reached: "))
                         + serverError(context));
        break;
    default:
        break;
    }
}

void PulsePlaybackStream::openStream()
{
    pa_proplist *properties = pulseClient().pa_proplist_new();
    if (!m_mediaRole.isEmpty())
        pulseClient().pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, m_mediaRole.constData());
    // A following stream opens corked, waiting for its first track.
    const char *name = m_placement == Placement::pinned ? kRoutedName : kWaitingName;
    m_stream = pulseClient().pa_stream_new_with_proplist(m_context, name, &kSpec, nullptr, properties);
    pulseClient().pa_proplist_free(properties);
    if (!m_stream) {
        failLocked(u"the sound server refused a stream on " + where() + u": " + serverError(m_context));
        return;
    }
    pulseClient().pa_stream_set_state_callback(m_stream, &PulsePlaybackStream::onStreamState, this);
    pulseClient().pa_stream_set_write_callback(m_stream, &PulsePlaybackStream::onWritable, this);
    pulseClient().pa_stream_set_moved_callback(m_stream, &PulsePlaybackStream::onMoved, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    const pa_usec_t target = m_placement == Placement::pinned ? kPinnedTargetLatency : kFollowingTargetLatency;
    attributes.tlength = uint32_t(pulseClient().pa_usec_to_bytes(target, &kSpec));
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(pulseClient().pa_usec_to_bytes(kRequestSize, &kSpec));
    attributes.fragsize = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                   | PA_STREAM_AUTO_TIMING_UPDATE);
    // A pinned stream is never moved: when its sink goes away, the server ends it instead of
    // playing it on.
    if (m_placement == Placement::pinned)
        flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    const char *sink = m_sinkUtf8.isEmpty() ? nullptr : m_sinkUtf8.constData();
    if (pulseClient().pa_stream_connect_playback(m_stream, sink, &attributes, flags, nullptr, nullptr) < 0)
        failLocked(u"the sound server refused a stream on " + where() + u": " + serverError(m_context));
}

void PulsePlaybackStream::onStreamState(pa_stream *stream, void *data)
{
    auto *self = static_cast<PulsePlaybackStream *>(data);
    switch (pulseClient().pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
        if (self->m_phase != Phase::opening)
            break;
        const char *device = pulseClient().pa_stream_get_device_name(stream);
        if (self->m_placement == Placement::pinned
            && (!device || QByteArrayView(device) != QByteArrayView(self->m_sinkUtf8))) {
            pulseClient().pa_stream_disconnect(stream);
            self->failLocked(u"the sound server opened the stream on sink \"" + QString::fromUtf8(device ? device : "")
                             + u"\" instead of \"" + self->m_sinkName + u"\"");
            break;
        }
        // A server with no output opens it on its placeholder: refused, as by a server that has
        // no sink to open it on, so the music waits for an output rather than play unheard.
        if (self->m_placement == Placement::following && onPlaceholderSink(stream)) {
            pulseClient().pa_stream_disconnect(stream);
            self->failLocked(QStringLiteral("the sound server has no output (only its placeholder sink)"));
            break;
        }
        if (self->m_deadline) {
            pulseClient().pa_threaded_mainloop_get_api(self->m_mainloop)->time_free(self->m_deadline);
            self->m_deadline = nullptr;
        }
        self->m_phase = Phase::ready;
        if (self->m_group)
            self->m_group->place(self, pulseClient().pa_stream_get_index(stream),
                                 pulseClient().pa_stream_get_device_index(stream));
        pulseClient().pa_threaded_mainloop_signal(self->m_mainloop, 0);
        if (self->m_listener)
            self->m_listener(Event::ready, QString());
        break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (self->m_phase == Phase::ready)
            self->failLocked(u"the stream on " + self->where() + u" was ended by the sound server: "
                             + serverError(self->m_context));
        else
            self->failLocked(u"the sound server refused a stream on " + self->where() + u": "
                             + serverError(self->m_context));
        break;
    default:
        break;
    }
}

void PulsePlaybackStream::onWritable(pa_stream *, size_t, void *data)
{
    auto *self = static_cast<PulsePlaybackStream *>(data);
    pulseClient().pa_threaded_mainloop_signal(self->m_mainloop, 0);
}

void PulsePlaybackStream::onMoved(pa_stream *stream, void *data)
{
    auto *self = static_cast<PulsePlaybackStream *>(data);
    if (self->m_shutDown || self->m_phase != Phase::ready)
        return;
    if (onPlaceholderSink(stream)) {
        self->endOnPlaceholderLocked();
        return;
    }
    if (!self->m_group)
        return;
    const uint32_t sink = pulseClient().pa_stream_get_device_index(stream);
    if (sink == PA_INVALID_INDEX)
        return;
    // A desktop's move of any of the player's streams is the player's choice: the fellows that
    // were with it go along, whichever of them plays. Through this client, which may move any
    // stream, so that no other stream's lock is taken here. Not waited for; a move the server
    // refuses leaves that stream to join the music as it starts.
    for (const quint32 fellow : self->m_group->moved(self, sink))
        unrefOperation(pulseClient().pa_context_move_sink_input_by_index(self->m_context, fellow, sink, nullptr,
                                                                         nullptr));
}

void PulsePlaybackStream::checkWhereItPlaysLocked()
{
    // Where it plays now, then that sink's name. Answered on this client's thread, or not at all
    // once the connection ends (shutdown() ends it before this object goes).
    unrefOperation(pulseClient().pa_context_get_sink_input_info(
        m_context, pulseClient().pa_stream_get_index(m_stream),
        [](pa_context *context, const pa_sink_input_info *input, int end, void *data) {
            auto *self = static_cast<PulsePlaybackStream *>(data);
            // Not yet linked (the session manager links it a moment later), or not ours to judge.
            if (end || !input || input->sink == PA_INVALID_INDEX || self->m_shutDown || self->m_phase != Phase::ready)
                return;
            unrefOperation(pulseClient().pa_context_get_sink_info_by_index(
                context, input->sink,
                [](pa_context *, const pa_sink_info *sink, int end, void *data) {
                    auto *self = static_cast<PulsePlaybackStream *>(data);
                    if (end || !sink || !sink->name || self->m_shutDown || self->m_phase != Phase::ready)
                        return;
                    if (isSoundServerPlaceholderSink(QString::fromUtf8(sink->name)))
                        self->endOnPlaceholderLocked();
                },
                self));
        },
        this));
}

void PulsePlaybackStream::endOnPlaceholderLocked()
{
    // Heard nowhere: ended, as by a server that has nowhere to carry it, so the music waits for
    // an output rather than play on unheard.
    pulseClient().pa_stream_disconnect(m_stream);
    failLocked(QStringLiteral("the stream was moved to the sound server's placeholder sink: no output is left"));
}

PulsePlaybackStream::Fellows PulsePlaybackStream::startPlayingLocked()
{
    nameLocked(true);
    if (!m_group)
        return {};
    const uint32_t own = pulseClient().pa_stream_get_device_index(m_stream);
    if (own == PA_INVALID_INDEX)
        return {};
    PulseStreamGroup::Start start = m_group->start(this, own);
    if (!start.moveTo)
        return std::move(start.waiting);
    // Still corked: the move is the server's next command from this client, before the uncork
    // that follows it, so nothing of this stream is heard where the music no longer is. Not
    // waited for; a move the server refuses (the sink just went) leaves the stream where it was.
    unrefOperation(pulseClient().pa_context_move_sink_input_by_index(
        m_context, pulseClient().pa_stream_get_index(m_stream), *start.moveTo,
        [](pa_context *, int success, void *data) {
            auto *self = static_cast<PulsePlaybackStream *>(data);
            if (!success && self->m_group && !self->m_shutDown && self->m_phase == Phase::ready)
                self->m_group->place(self, pulseClient().pa_stream_get_index(self->m_stream),
                                     pulseClient().pa_stream_get_device_index(self->m_stream));
        },
        this));
    return std::move(start.waiting);
}

void PulsePlaybackStream::nameLocked(bool playing)
{
    if (m_placement != Placement::following || m_shutDown || m_phase != Phase::ready || m_namedPlaying == playing)
        return;
    m_namedPlaying = playing;
    pa_proplist *properties = pulseClient().pa_proplist_new();
    pulseClient().pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, playing ? kPlayingName : kWaitingName);
    unrefOperation(pulseClient().pa_stream_proplist_update(m_stream, PA_UPDATE_REPLACE, properties, nullptr, nullptr));
    pulseClient().pa_proplist_free(properties);
}

void PulsePlaybackStream::nameAsWaiting()
{
    if (!m_mainloop)
        return;
    Locker lock(m_mainloop);
    // Started again meanwhile: it plays, and says so.
    if (m_group && m_group->leads(this))
        return;
    nameLocked(false);
}

void PulsePlaybackStream::failLocked(const QString &detail)
{
    if (m_phase == Phase::failed)
        return;
    const Event event = m_phase == Phase::ready ? Event::failedAfterReady : Event::failedBeforeReady;
    m_phase = Phase::failed;
    m_failure = detail;
    if (m_group)
        m_group->leave(this);
    if (m_mainloop) {
        if (m_deadline) {
            pulseClient().pa_threaded_mainloop_get_api(m_mainloop)->time_free(m_deadline);
            m_deadline = nullptr;
        }
        pulseClient().pa_threaded_mainloop_signal(m_mainloop, 0);
    }
    if (m_listener)
        m_listener(event, detail);
}

PulsePlaybackStream::Phase PulsePlaybackStream::waitSettled(const std::function<bool()> &interrupted)
{
    if (!m_mainloop)
        return Phase::failed;
    Locker lock(m_mainloop);
    while (m_phase == Phase::opening && !m_shutDown && !interrupted())
        pulseClient().pa_threaded_mainloop_wait(m_mainloop);
    return m_shutDown ? Phase::failed : m_phase;
}

void PulsePlaybackStream::wake()
{
    if (!m_mainloop)
        return;
    Locker lock(m_mainloop);
    pulseClient().pa_threaded_mainloop_signal(m_mainloop, 0);
}

qint64 PulsePlaybackStream::write(const void *data, qint64 length, const std::function<bool()> &keepGoing)
{
    if (!m_mainloop)
        return -1;
    Fellows waiting;
    const qint64 written = writeLocked(data, length, keepGoing, waiting);
    // Each fellow's lock is taken with this one's let go: no two streams' locks are ever held at once.
    for (const auto &weak : waiting) {
        if (const auto fellow = weak.lock())
            fellow->nameAsWaiting();
    }
    return written;
}

qint64 PulsePlaybackStream::writeLocked(const void *data, qint64 length, const std::function<bool()> &keepGoing,
                                        Fellows &waiting)
{
    Locker lock(m_mainloop);
    qint64 room = 0;
    for (;;) {
        if (m_shutDown || m_phase == Phase::failed)
            return -1;
        if (!keepGoing())
            return 0;
        if (m_phase == Phase::ready) {
            if (m_corked) {
                // A corked stream never makes room; it plays again with the first write.
                waiting = startPlayingLocked();
                unrefOperation(pulseClient().pa_stream_cork(m_stream, 0, nullptr, nullptr));
                m_corked = false;
            }
            const size_t writable = pulseClient().pa_stream_writable_size(m_stream);
            if (writable == size_t(-1))
                return -1;
            room = qint64(writable) - qint64(writable) % kFrameBytes;
            if (room > 0)
                break;
        }
        pulseClient().pa_threaded_mainloop_wait(m_mainloop);
    }
    qint64 count = std::min(length, room);
    count -= count % kFrameBytes;
    if (count <= 0)
        return 0;
    if (pulseClient().pa_stream_write(m_stream, data, size_t(count), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return -1;
    return count;
}

void PulsePlaybackStream::cork()
{
    if (!m_mainloop)
        return;
    Locker lock(m_mainloop);
    if (!m_shutDown && m_phase == Phase::ready && !m_corked) {
        unrefOperation(pulseClient().pa_stream_cork(m_stream, 1, nullptr, nullptr));
        m_corked = true;
        if (m_group)
            m_group->stopped(this);
    }
    // A writer waiting for room looks again (and finds that it should stop).
    pulseClient().pa_threaded_mainloop_signal(m_mainloop, 0);
}

void PulsePlaybackStream::flush()
{
    if (!m_mainloop)
        return;
    Locker lock(m_mainloop);
    if (!m_shutDown && m_phase == Phase::ready)
        unrefOperation(pulseClient().pa_stream_flush(m_stream, nullptr, nullptr));
    pulseClient().pa_threaded_mainloop_signal(m_mainloop, 0);
}

quint32 PulsePlaybackStream::delayFrames()
{
    if (!m_mainloop)
        return 0;
    Locker lock(m_mainloop);
    if (m_shutDown || m_phase != Phase::ready)
        return 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pulseClient().pa_stream_get_latency(m_stream, &latency, &negative) < 0 || negative)
        return 0;
    return quint32(std::min<pa_usec_t>(latency * kRate / PA_USEC_PER_SEC, pa_usec_t(UINT32_MAX)));
}

QString PulsePlaybackStream::failure()
{
    if (!m_mainloop)
        return m_failure;
    Locker lock(m_mainloop);
    return m_failure;
}

void PulsePlaybackStream::setGroup(std::shared_ptr<PulseStreamGroup> group)
{
    if (!m_mainloop)
        return;
    Locker lock(m_mainloop);
    if (m_group)
        m_group->leave(this);
    m_group.reset();
    if (m_shutDown || m_phase == Phase::failed || m_placement != Placement::following)
        return;
    m_group = std::move(group);
    if (!m_group)
        return;
    m_group->join(this, weak_from_this());
    if (m_phase != Phase::ready)
        return;
    const uint32_t own = pulseClient().pa_stream_get_device_index(m_stream);
    if (own == PA_INVALID_INDEX)
        return;
    // Where it plays now is where the music is: it is not moved for joining.
    if (!m_corked)
        m_group->start(this, own);
    m_group->place(this, pulseClient().pa_stream_get_index(m_stream), own);
}

QString PulsePlaybackStream::where() const
{
    return m_sinkName.isEmpty() ? QStringLiteral("the default output") : u"sink \"" + m_sinkName + u'"';
}

} // namespace qavi
