#include "features/player/data/audio/pulse_routed_sink.h"

#include "features/player/data/audio/pulse_playback_stream.h"

#include <gst/audio/gstaudiosink.h>
#include <gst/gst.h>

namespace {

using qavi::PulsePlaybackStream;

struct QaviPulseRoutedSink {
    GstAudioSink parent;
    // Set once, before the element is used; deleted with it.
    std::shared_ptr<PulsePlaybackStream> *stream;
    // Raised while GStreamer asks the element to return at once (flushing, leaving PAUSED).
    gint interrupted;
    // Raised from the moment the element is asked to leave PAUSED until it is asked to preroll
    // again: no source is prepared meanwhile.
    gint leaving;
    // Whether the failure of the stream was posted since the element was last prepared.
    gint failurePosted;
};

struct QaviPulseRoutedSinkClass {
    GstAudioSinkClass parent_class;
};

G_DEFINE_TYPE(QaviPulseRoutedSink, qavi_pulse_routed_sink, GST_TYPE_AUDIO_SINK)

QaviPulseRoutedSink *self(gpointer object)
{
    return reinterpret_cast<QaviPulseRoutedSink *>(object);
}

PulsePlaybackStream &streamOf(gpointer object)
{
    return **self(object)->stream;
}

void postFailure(QaviPulseRoutedSink *sink)
{
    if (!g_atomic_int_compare_and_exchange(&sink->failurePosted, 0, 1))
        return;
    QString failure = (*sink->stream)->failure();
    if (failure.isEmpty())
        failure = QStringLiteral("the routed output is closed");
    const QByteArray text = failure.toUtf8();
    GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("%s", text.constData()), (nullptr));
}

bool ringRunning(QaviPulseRoutedSink *sink)
{
    GstAudioRingBuffer *ring = GST_AUDIO_BASE_SINK(sink)->ringbuffer;
    return ring && g_atomic_int_get(&ring->state) == GST_AUDIO_RING_BUFFER_STATE_STARTED;
}

gboolean prepare(GstAudioSink *element, GstAudioRingBufferSpec *spec)
{
    auto *sink = self(element);
    g_atomic_int_set(&sink->failurePosted, 0);
    const GstAudioInfo &info = spec->info;
    if (GST_AUDIO_INFO_FORMAT(&info) != GST_AUDIO_FORMAT_F32LE || GST_AUDIO_INFO_RATE(&info) != PulsePlaybackStream::kRate
        || GST_AUDIO_INFO_CHANNELS(&info) != PulsePlaybackStream::kChannels) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT, ("the routed output takes only its own sample format"), (nullptr));
        return FALSE;
    }
    // The stream was opened when the route was set; the first source waits for its outcome.
    const auto phase = streamOf(element).waitSettled(
        [sink] { return g_atomic_int_get(&sink->interrupted) != 0 || g_atomic_int_get(&sink->leaving) != 0; });
    if (phase == PulsePlaybackStream::Phase::ready)
        return TRUE;
    if (phase == PulsePlaybackStream::Phase::failed)
        postFailure(sink);
    return FALSE;
}

gboolean unprepare(GstAudioSink *element)
{
    // Nothing of this source plays after it was let go.
    streamOf(element).cork();
    streamOf(element).flush();
    return TRUE;
}

gint write(GstAudioSink *element, gpointer data, guint length)
{
    auto *sink = self(element);
    const qint64 written = streamOf(element).write(data, length, [sink] { return ringRunning(sink); });
    if (written > 0)
        return gint(written);
    if (written == 0) {
        // Paused or stopping: the rest of this segment is skipped.
        return -1;
    }
    // The stream is gone: say so once, and take the audio at the pace it would have played,
    // so the pipeline neither spins nor stalls until the player stops it.
    postFailure(sink);
    if (!ringRunning(sink))
        return -1;
    g_usleep(gulong(quint64(length) * G_USEC_PER_SEC / (PulsePlaybackStream::kFrameBytes * PulsePlaybackStream::kRate)));
    return gint(length);
}

guint delay(GstAudioSink *element)
{
    return streamOf(element).delayFrames();
}

void pauseOutput(GstAudioSink *element)
{
    streamOf(element).cork();
}

void resumeOutput(GstAudioSink *)
{
    // The next write uncorks the stream.
}

void stopOutput(GstAudioSink *element)
{
    streamOf(element).cork();
    streamOf(element).flush();
}

void clearAll(GstAudioSink *element)
{
    // After a seek the old position's queued audio must not be heard.
    streamOf(element).flush();
}

gboolean unlock(GstBaseSink *element)
{
    g_atomic_int_set(&self(element)->interrupted, 1);
    streamOf(element).wake();
    auto *parent = GST_BASE_SINK_CLASS(qavi_pulse_routed_sink_parent_class);
    return parent->unlock ? parent->unlock(element) : TRUE;
}

gboolean unlockStop(GstBaseSink *element)
{
    g_atomic_int_set(&self(element)->interrupted, 0);
    auto *parent = GST_BASE_SINK_CLASS(qavi_pulse_routed_sink_parent_class);
    return parent->unlock_stop ? parent->unlock_stop(element) : TRUE;
}

GstStateChangeReturn changeState(GstElement *element, GstStateChange transition)
{
    auto *sink = self(element);
    switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        g_atomic_int_set(&sink->leaving, 0);
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        // The audio base class first takes the ring buffer's lock, which a source being prepared
        // holds while it waits for the stream to open; the base sink would interrupt that wait
        // only after. So the wait ends here, and the state change never waits on the server.
        g_atomic_int_set(&sink->leaving, 1);
        streamOf(element).wake();
        break;
    default:
        break;
    }
    return GST_ELEMENT_CLASS(qavi_pulse_routed_sink_parent_class)->change_state(element, transition);
}

void finalize(GObject *object)
{
    delete self(object)->stream;
    self(object)->stream = nullptr;
    G_OBJECT_CLASS(qavi_pulse_routed_sink_parent_class)->finalize(object);
}

void qavi_pulse_routed_sink_class_init(QaviPulseRoutedSinkClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = &finalize;
    auto *elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = &changeState;
    gst_element_class_set_static_metadata(elementClass, "Routed sound-server output", "Sink/Audio",
                                          "Plays on exactly one sound-server sink and never on another", "Qavi BGM");
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
        GST_STATIC_CAPS("audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)44100, "
                        "channels=(int)2, channel-mask=(bitmask)0x3"));
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    auto *baseSinkClass = GST_BASE_SINK_CLASS(klass);
    baseSinkClass->unlock = &unlock;
    baseSinkClass->unlock_stop = &unlockStop;
    auto *audioSinkClass = GST_AUDIO_SINK_CLASS(klass);
    audioSinkClass->prepare = &prepare;
    audioSinkClass->unprepare = &unprepare;
    audioSinkClass->write = &write;
    audioSinkClass->delay = &delay;
    audioSinkClass->pause = &pauseOutput;
    audioSinkClass->resume = &resumeOutput;
    audioSinkClass->stop = &stopOutput;
    audioSinkClass->extension->clear_all = &clearAll;
}

void qavi_pulse_routed_sink_init(QaviPulseRoutedSink *sink)
{
    sink->stream = nullptr;
    sink->interrupted = 0;
    sink->leaving = 0;
    sink->failurePosted = 0;
}

} // namespace

namespace qavi {

GstElement *makePulseRoutedSink(std::shared_ptr<PulsePlaybackStream> stream)
{
    auto *element = static_cast<GstElement *>(g_object_new(qavi_pulse_routed_sink_get_type(), nullptr));
    self(element)->stream = new std::shared_ptr<PulsePlaybackStream>(std::move(stream));
    return element;
}

} // namespace qavi
