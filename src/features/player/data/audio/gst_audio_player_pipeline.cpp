#include "features/player/data/audio/gst_audio_player_impl.h"

#include "core/async/errors.h"
#include "features/player/data/audio/gst_app_source_feed.h"

#include <gst/app/gstappsrc.h>

#include <QMetaObject>

// Building and ending the player's pipeline, and what GStreamer's threads hand to the event loop.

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

// The output element's settings from the player's options (the sound server's outputs have their own).
void configureOutput(GstElement *output, const GstAudioPlayer::Options &options)
{
    if (options.sinkFactory == u"fakesink")
        g_object_set(output, "sync", options.fakeSinkSync ? TRUE : FALSE, nullptr);
    GObjectClass *klass = G_OBJECT_GET_CLASS(output);
    if (!options.outputDevice.isEmpty() && g_object_class_find_property(klass, "device")) {
        const QByteArray device = options.outputDevice.toUtf8();
        g_object_set(output, "device", device.constData(), nullptr);
    }
}

bool elementExists(const char *factory)
{
    GstElementFactory *found = gst_element_factory_find(factory);
    if (!found)
        return false;
    gst_object_unref(found);
    return true;
}

} // namespace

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
    // The pipeline itself waits for the first source: a player of the playback host is given its
    // route first, and would otherwise open a stream on the default output it never plays on.
    checkElements();
}

GstAudioPlayer::Impl::~Impl()
{
    disposeNow();
    dropPipeline();
}

bool GstAudioPlayer::Impl::playsOnSoundServer() const
{
    return options.sinkFactory == GstAudioPlayer::kSoundServerOutput;
}

void GstAudioPlayer::Impl::checkElements() const
{
    if (!elementExists("playbin"))
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the playbin element is not available"));
    const QByteArray sinkName = options.sinkFactory.toUtf8();
    if (!elementExists("volume") || (!playsOnSoundServer() && !elementExists(sinkName.constData())))
        throw AudioPlayerError(AudioPlayerError::Kind::output,
                               u"the audio output element \"" + options.sinkFactory + u"\" is not available");
}

void GstAudioPlayer::Impl::dropPipeline()
{
    if (!pipeline)
        return;
    {
        std::lock_guard lock(bridge->mutex);
        bridge->target = nullptr;
    }
    GstElement *old = std::exchange(pipeline, nullptr);
    volumeElement = nullptr;
    sink = nullptr;
    // The player's outputs never wait on the sound server beyond what a state change interrupts,
    // so the pipeline ends here.
    gst_element_set_state(old, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(old);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(old);
}

void GstAudioPlayer::Impl::buildPipeline()
{
    GstElement *playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the playbin element is not available"));
    gst_object_ref_sink(playbin);
    g_object_set(playbin, "flags", kPlayFlagAudio, nullptr);

    GstElement *output = nullptr;
    if (routed) {
        output = routed->createElement();
    } else if (playsOnSoundServer()) {
        if (!followed) {
            followed = std::make_unique<PulseFollowedOutput>(options.outputDevice, options.mediaRole,
                                                             options.outputOpenBound);
            if (streamGroup)
                followed->setGroup(streamGroup);
            QObject::connect(followed.get(), &PulseFollowedOutput::failed, &q,
                             [this](const QString &message) { onOutputFailed(message); });
        }
        output = followed->createElement();
    } else {
        const QByteArray sinkName = options.sinkFactory.toUtf8();
        output = gst_element_factory_make(sinkName.constData(), nullptr);
    }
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
    if (!routed && !playsOnSoundServer())
        configureOutput(output, options);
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

    gst_element_set_state(playbin, GST_STATE_READY);
    pipeline = playbin;
    volumeElement = volume;
    sink = output;
    bridge = std::move(shared);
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
