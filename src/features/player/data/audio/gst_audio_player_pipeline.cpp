#include "features/player/data/audio/gst_audio_player_impl.h"

#include "core/async/errors.h"
#include "features/player/data/audio/gst_app_source_feed.h"

#include <gst/app/gstappsrc.h>

#include <QMetaObject>

#include <atomic>
#include <thread>

// Building the player's pipeline, what GStreamer's threads hand to the event loop, and letting a
// pipeline go where its hang cannot reach the program.

namespace qavi {

namespace {

// playbin's "flags": audio only (no video, no subtitles, no soft volume of its own).
constexpr guint kPlayFlagAudio = 1u << 1;

// What the bus tells the event loop about; everything else is dropped on the posting thread.
bool isForwarded(GstMessageType type)
{
    switch (type) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ASYNC_DONE:
    case GST_MESSAGE_BUFFERING:
    case GST_MESSAGE_DURATION_CHANGED:
    case GST_MESSAGE_CLOCK_LOST:
    case GST_MESSAGE_LATENCY:
        return true;
    default:
        return false;
    }
}

void destroyBridgeHolder(gpointer data)
{
    delete static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
}

void destroyBridgeClosure(gpointer data, GClosure *)
{
    destroyBridgeHolder(data);
}

// Runs `call` on the event loop with the player the bridge serves, unless it has let the bridge go.
template <typename Call>
void postToPlayer(GstPlayerBridge &shared, Call call)
{
    std::lock_guard lock(shared.mutex);
    GstAudioPlayer *target = shared.target;
    if (!target)
        return;
    // Qt drops the call if the player is gone by then.
    QMetaObject::invokeMethod(target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
}

// The output's pad holds a format only once the output took it (its stream opened).
void onOutputFormatTaken(GObject *, GParamSpec *, gpointer data)
{
    (*static_cast<std::shared_ptr<GstPlayerBridge> *>(data))->outputOpening.store(false);
}

// The output element's settings from the player's options (a routed output has its own).
void configureOutput(GstElement *output, const GstAudioPlayer::Options &options)
{
    GObjectClass *klass = G_OBJECT_GET_CLASS(output);
    if (g_object_class_find_property(klass, "stream-properties") && !options.mediaRole.isEmpty()) {
        const QByteArray role = options.mediaRole.toUtf8();
        GstStructure *properties = gst_structure_new("props", "media.role", G_TYPE_STRING, role.constData(), nullptr);
        g_object_set(output, "stream-properties", properties, nullptr);
        gst_structure_free(properties);
    }
    if (options.sinkFactory == u"fakesink")
        g_object_set(output, "sync", options.fakeSinkSync ? TRUE : FALSE, nullptr);
    if (!options.outputDevice.isEmpty() && g_object_class_find_property(klass, "device")) {
        const QByteArray device = options.outputDevice.toUtf8();
        g_object_set(output, "device", device.constData(), nullptr);
    }
}

// Every pulsesink in the process shares one libpulse thread: the first to leave NULL starts it and
// the last to go back to NULL frees it. A format query already inside a sink at that moment (a
// streaming thread of a pipeline going down, playbin letting go of an output it could not link, our
// own question whether the output accepts anything) then locks a freed thread, and libpulse aborts
// the process. A sink kept in READY for the rest of the process's life keeps that thread.
// Its client name is its own: sinks share their sound server connection by client name, and this
// one's connection, dead after the server restarts, must never be a player's.
void holdPulseThread()
{
    static std::atomic<bool> heldOrTrying{false};
    // Never read: it keeps the holder reachable, so leak checkers see it as owned.
    static std::atomic<GstElement *> held{nullptr};
    if (heldOrTrying.exchange(true))
        return;
    // READY waits for the sound server to answer, which it may never do: never on the event loop.
    std::thread([] {
        GstElement *holder = gst_element_factory_make("pulsesink", "qavi-output-thread-holder");
        if (!holder)
            return; // no such output here: nothing to hold
        gst_object_ref_sink(holder);
        gchar *client = nullptr;
        g_object_get(holder, "client-name", &client, nullptr);
        const QByteArray own = QByteArray(client ? client : "qavi-bgm") + " (idle)";
        g_free(client);
        g_object_set(holder, "client-name", own.constData(), nullptr);
        if (gst_element_set_state(holder, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
            held.store(holder);
            return;
        }
        gst_element_set_state(holder, GST_STATE_NULL);
        gst_object_unref(holder);
        // The sound server is away: the next pipeline or load tries again.
        heldOrTrying.store(false);
    }).detach();
}

} // namespace

GstPadProbeReturn GstAudioPlayer::Impl::watchOutputFormat(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstCaps *held = gst_pad_get_current_caps(pad);
    const bool same = held && caps && gst_caps_is_equal(held, caps);
    if (held)
        gst_caps_unref(held);
    if (same)
        return GST_PAD_PROBE_OK;
    auto &shared = **static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
    shared.outputOpening.store(true);
    const quint64 epoch = shared.epoch.load();
    postToPlayer(shared, [epoch](GstAudioPlayer &player) { player.d->onOutputOpening(epoch); });
    return GST_PAD_PROBE_OK;
}

GstAudioPlayer::Impl::Impl(GstAudioPlayer &owner, Options opts)
    : q(owner), options(std::move(opts)), scheduler(options.scheduler ? *options.scheduler : Scheduler::system()),
      positionTimer(scheduler,
                    PositionReportTimer::Options{options.positionInterval, options.idlePositionInterval,
                                                 options.decisionMarks},
                    [this] { return readPosition(); },
                    [this](Duration position) {
                        currentPosition = position;
                        publish();
                    })
{
    ensureRuntime();
    buildPipeline();
}

GstAudioPlayer::Impl::~Impl()
{
    disposeNow();
    if (pipeline) {
        GstBus *bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }
}

void GstAudioPlayer::Impl::buildPipeline()
{
    GstElement *playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the playbin element is not available"));
    gst_object_ref_sink(playbin);
    g_object_set(playbin, "flags", kPlayFlagAudio, nullptr);

    const QByteArray sinkName = options.sinkFactory.toUtf8();
    GstElement *output = routed ? routed->createElement() : gst_element_factory_make(sinkName.constData(), nullptr);
    GstElement *volume = gst_element_factory_make("volume", nullptr);
    if (!output || !volume) {
        if (output)
            gst_object_unref(output);
        if (volume)
            gst_object_unref(volume);
        gst_object_unref(playbin);
        throw AudioPlayerError(AudioPlayerError::Kind::output,
                               u"the audio output element \"" + options.sinkFactory + u"\" is not available");
    }
    if (!routed)
        configureOutput(output, options);
    holdSharedOutputThread();
    g_object_set(volume, "volume", currentVolume, nullptr);

    // The volume element sits right in front of the output, so a new gain is heard within the
    // output's own latency rather than after everything queued upstream.
    GstElement *sinkBin = gst_bin_new("qavi-audio-out");
    gst_bin_add_many(GST_BIN(sinkBin), volume, output, nullptr);
    gst_element_link(volume, output);
    GstPad *volumeSink = gst_element_get_static_pad(volume, "sink");
    gst_element_add_pad(sinkBin, gst_ghost_pad_new("sink", volumeSink));
    gst_object_unref(volumeSink);
    g_object_set(playbin, "audio-sink", sinkBin, nullptr);

    auto shared = std::make_shared<GstPlayerBridge>();
    shared->target = &q;
    shared->epoch.store(epoch);
    g_signal_connect_data(playbin, "source-setup", G_CALLBACK(&Impl::onSourceSetup),
                          new std::shared_ptr<GstPlayerBridge>(shared), &destroyBridgeClosure, GConnectFlags(0));
    GstBus *bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, &Impl::syncBusHandler, new std::shared_ptr<GstPlayerBridge>(shared),
                             &destroyBridgeHolder);
    gst_object_unref(bus);
    if (!routed) {
        GstPad *outputPad = gst_element_get_static_pad(output, "sink");
        gst_pad_add_probe(outputPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Impl::watchOutputFormat,
                          new std::shared_ptr<GstPlayerBridge>(shared), &destroyBridgeHolder);
        g_signal_connect_data(outputPad, "notify::caps", G_CALLBACK(&onOutputFormatTaken),
                              new std::shared_ptr<GstPlayerBridge>(shared), &destroyBridgeClosure, GConnectFlags(0));
        gst_object_unref(outputPad);
    }

    gst_element_set_state(playbin, GST_STATE_READY);
    pipeline = playbin;
    volumeElement = volume;
    sink = output;
    bridge = std::move(shared);
}

void GstAudioPlayer::Impl::holdSharedOutputThread() const
{
    if (!routed && options.sinkFactory == u"pulsesink")
        holdPulseThread();
}

bool GstAudioPlayer::Impl::mayBeStuck() const
{
    return !routed && pipeline
           && (processing == AudioProcessingState::loading || refresh == Refresh::prerolling
               || bridge->outputOpening.load());
}

void GstAudioPlayer::Impl::abandonPipeline(bool replace)
{
    {
        std::lock_guard lock(bridge->mutex);
        bridge->target = nullptr;
    }
    outputWatch.cancel();
    GstElement *old = std::exchange(pipeline, nullptr);
    volumeElement = nullptr;
    sink = nullptr;
    // Going to NULL joins the streaming threads, and one of them may wait on the sound server for
    // good: only this thread waits for it then. The process does not wait for this thread.
    std::thread([old] {
        gst_element_set_state(old, GST_STATE_NULL);
        gst_object_unref(old);
    }).detach();
    if (!replace)
        return;
    try {
        buildPipeline();
    } catch (const AudioPlayerError &) {
        // Left without a pipeline: the next source builds one, or says why it cannot.
    }
}

void GstAudioPlayer::Impl::onOutputOpening(quint64 at)
{
    if (disposed || at != epoch || outputWatch.isActive())
        return;
    outputWatch = scheduler.singleShot(options.outputOpenBound, [this, at] { checkOutputOpened(at); });
}

void GstAudioPlayer::Impl::checkOutputOpened(quint64 at)
{
    if (disposed || at != epoch || !bridge->outputOpening.load())
        return;
    fail(AudioPlayerError(AudioPlayerError::Kind::output,
                          QStringLiteral("the sound server did not open the output's stream in time")));
}

GstBusSyncReply GstAudioPlayer::Impl::syncBusHandler(GstBus *, GstMessage *message, gpointer data)
{
    // A handler that drops a message owns it: unreleased, every message would keep the element
    // that posted it alive, and each track's source and decoders would stay in memory for good.
    std::shared_ptr<GstMessage> held(message, &gst_message_unref);
    if (!isForwarded(GST_MESSAGE_TYPE(message)))
        return GST_BUS_DROP;
    auto &shared = **static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
    const quint64 epoch = shared.epoch.load();
    postToPlayer(shared, [held, epoch](GstAudioPlayer &player) { player.d->onBusMessage(held.get(), epoch); });
    return GST_BUS_DROP;
}

void GstAudioPlayer::Impl::onSourceSetup(GstElement *, GstElement *source, gpointer data)
{
    const auto &shared = *static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
    std::shared_ptr<AppSourceFeed> feedForSource;
    std::optional<QString> caFile;
    {
        std::lock_guard lock(shared->mutex);
        feedForSource = shared->nextFeed;
        caFile = shared->caCertificatesFile;
    }
    if (GST_IS_APP_SRC(source)) {
        if (feedForSource)
            feedForSource->attach(source);
        return;
    }
    GObjectClass *klass = G_OBJECT_GET_CLASS(source);
    // A redirect could lead the stream anywhere (plain http, an address carrying a user name and
    // password) and the HTTP source cannot have each hop checked, so none is followed: the
    // address handed to the player is the one that was checked. A source that cannot be told so
    // is not used for http at all.
    if (g_object_class_find_property(klass, "automatic-redirect")) {
        g_object_set(source, "automatic-redirect", FALSE, nullptr);
    } else if (GST_IS_URI_HANDLER(source)) {
        gchar *uri = gst_uri_handler_get_uri(GST_URI_HANDLER(source));
        const bool web = uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:"));
        g_free(uri);
        if (web) {
            GError *gerror = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
                                                 "the HTTP source cannot refuse redirects");
            gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), gerror, nullptr));
            g_error_free(gerror);
        }
    }
    if (caFile && g_object_class_find_property(klass, "ssl-ca-file")) {
        const QByteArray path = caFile->toUtf8();
        g_object_set(source, "ssl-ca-file", path.constData(), nullptr);
    }
    if (g_object_class_find_property(klass, "ssl-strict"))
        g_object_set(source, "ssl-strict", TRUE, nullptr);
}

} // namespace qavi
