#include "features/player/data/audio/gst_audio_player.h"

#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/gst_app_source_feed.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qavi {

namespace {

// playbin's "flags": audio only (no video, no subtitles, no soft volume of its own).
constexpr guint kPlayFlagAudio = 1u << 1;
// The volume element's range.
constexpr double kLargestVolume = 10.0;
// A first play later than this after the preroll starts from a fresh preroll.
constexpr qint64 kStalePrerollMs = 100;

Duration fromNanoseconds(gint64 ns)
{
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

gint64 toNanoseconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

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

bool isWithin(GstObject *object, GstElement *container)
{
    for (GstObject *o = object; o; o = GST_OBJECT_PARENT(o)) {
        if (o == GST_OBJECT(container))
            return true;
    }
    return false;
}

} // namespace

// State shared with GStreamer's threads (bus posts, source set-up). Everything here is guarded
// by the mutex except the epoch, which is atomic.
struct GstPlayerBridge {
    std::mutex mutex;
    // The player to hand messages to; cleared (under the mutex) before the player goes away, so
    // no thread posts to it afterwards.
    GstAudioPlayer *target = nullptr;
    // The feed and trust for the next source element playbin creates.
    std::shared_ptr<AppSourceFeed> nextFeed;
    std::optional<QString> caCertificatesFile;
    // Raised by the event loop each time the pipeline is reset; messages posted before are stale.
    std::atomic<quint64> epoch{0};
};

namespace {

void destroyBridgeHolder(gpointer data)
{
    delete static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
}

} // namespace

class GstAudioPlayer::Impl {
public:
    Impl(GstAudioPlayer &owner, Options options);
    ~Impl();

    void onBusMessage(GstMessage *message, quint64 epoch);
    static GstBusSyncReply syncBusHandler(GstBus *bus, GstMessage *message, gpointer data);
    static void onSourceSetup(GstElement *playbin, GstElement *source, gpointer data);

    void resetPipeline(GstState target);
    void setProcessing(AudioProcessingState state);
    void setPlaying(bool playing);
    void setPosition(Duration position);
    void setDuration(std::optional<Duration> duration);
    void refreshDuration();
    void refreshPosition();
    void startPositionTimer();
    void stopPositionTimer();
    void goPlaying();
    void startRefresh();
    void continueRefresh();

    void finishLoad();
    void handleError(GstMessage *message);
    void handleEos();
    void handleBuffering(int percent);
    void fail(const AudioPlayerError &error);
    void checkStartFailure(quint64 epoch);

    void cancelLoad(const char *why);
    void endSeek();
    void endPlaySession();
    void disposeNow();

    GstAudioPlayer &q;
    Options options;
    Scheduler &scheduler;
    // Shared with the bus handler and playbin's source-setup closure.
    std::shared_ptr<GstPlayerBridge> bridge;

    GstElement *pipeline = nullptr;
    GstElement *volumeElement = nullptr;
    GstElement *sink = nullptr;

    quint64 epoch = 0;
    std::shared_ptr<AppSourceFeed> feed;
    bool hasSource = false;
    AudioProcessingState processing = AudioProcessingState::idle;
    bool isPlaying = false;
    bool buffering = false;
    Duration currentPosition{0};
    std::optional<Duration> currentDuration;
    double currentVolume = 1.0;
    std::optional<Duration> pendingSeek;
    bool disposed = false;

    // A source that sat prerolled for a while before its first play is prerolled afresh: the
    // output's clock of a stream that never ran reports the time it waited, and the position
    // would stand still for that long after the start.
    enum class Refresh { none, prerolling, seeking };
    Refresh refresh = Refresh::none;
    Duration refreshTarget{0};
    Duration refreshSeekIssued{0};
    bool playedSinceLoad = false;
    QElapsedTimer prerolledFor;

    std::optional<Promise<void>> load;
    std::optional<Promise<void>> seek;
    std::optional<Promise<void>> playSession;
    Scheduler::Timer positionTimer;
};

GstAudioPlayer::Impl::Impl(GstAudioPlayer &owner, Options opts)
    : q(owner), options(std::move(opts)), scheduler(options.scheduler ? *options.scheduler : Scheduler::system()),
      bridge(std::make_shared<GstPlayerBridge>())
{
    ensureRuntime();

    pipeline = gst_element_factory_make("playbin", nullptr);
    if (!pipeline)
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the playbin element is not available"));
    gst_object_ref_sink(pipeline);
    g_object_set(pipeline, "flags", kPlayFlagAudio, nullptr);

    const QByteArray sinkName = options.sinkFactory.toUtf8();
    sink = gst_element_factory_make(sinkName.constData(), nullptr);
    volumeElement = gst_element_factory_make("volume", nullptr);
    if (!sink || !volumeElement) {
        if (sink)
            gst_object_unref(sink);
        if (volumeElement)
            gst_object_unref(volumeElement);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        throw AudioPlayerError(AudioPlayerError::Kind::output,
                               u"the audio output element \"" + options.sinkFactory + u"\" is not available");
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "stream-properties") && !options.mediaRole.isEmpty()) {
        const QByteArray role = options.mediaRole.toUtf8();
        GstStructure *properties = gst_structure_new("props", "media.role", G_TYPE_STRING, role.constData(), nullptr);
        g_object_set(sink, "stream-properties", properties, nullptr);
        gst_structure_free(properties);
    }
    if (options.sinkFactory == u"fakesink")
        g_object_set(sink, "sync", options.fakeSinkSync ? TRUE : FALSE, nullptr);
    if (!options.outputDevice.isEmpty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "device")) {
        const QByteArray device = options.outputDevice.toUtf8();
        g_object_set(sink, "device", device.constData(), nullptr);
    }

    // The volume element sits right in front of the output, so a new gain is heard within the
    // output's own latency rather than after everything queued upstream.
    GstElement *sinkBin = gst_bin_new("qavi-audio-out");
    gst_bin_add_many(GST_BIN(sinkBin), volumeElement, sink, nullptr);
    gst_element_link(volumeElement, sink);
    GstPad *volumeSink = gst_element_get_static_pad(volumeElement, "sink");
    gst_element_add_pad(sinkBin, gst_ghost_pad_new("sink", volumeSink));
    gst_object_unref(volumeSink);
    g_object_set(pipeline, "audio-sink", sinkBin, nullptr);

    bridge->target = &q;
    g_signal_connect_data(pipeline, "source-setup", G_CALLBACK(&Impl::onSourceSetup),
                          new std::shared_ptr<GstPlayerBridge>(bridge),
                          reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure *) { destroyBridgeHolder(data); }),
                          GConnectFlags(0));
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, &Impl::syncBusHandler, new std::shared_ptr<GstPlayerBridge>(bridge), &destroyBridgeHolder);
    gst_object_unref(bus);

    gst_element_set_state(pipeline, GST_STATE_READY);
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

GstBusSyncReply GstAudioPlayer::Impl::syncBusHandler(GstBus *, GstMessage *message, gpointer data)
{
    if (!isForwarded(GST_MESSAGE_TYPE(message)))
        return GST_BUS_DROP;
    const auto &shared = *static_cast<std::shared_ptr<GstPlayerBridge> *>(data);
    const quint64 epoch = shared->epoch.load();
    std::lock_guard lock(shared->mutex);
    GstAudioPlayer *target = shared->target;
    if (!target)
        return GST_BUS_DROP;
    std::shared_ptr<GstMessage> held(gst_message_ref(message), &gst_message_unref);
    // Runs on the event loop; Qt drops it if the player is gone by then.
    QMetaObject::invokeMethod(
        target, [target, held, epoch] { target->d->onBusMessage(held.get(), epoch); }, Qt::QueuedConnection);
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
    if (caFile && g_object_class_find_property(klass, "ssl-ca-file")) {
        const QByteArray path = caFile->toUtf8();
        g_object_set(source, "ssl-ca-file", path.constData(), nullptr);
    }
    if (g_object_class_find_property(klass, "ssl-strict"))
        g_object_set(source, "ssl-strict", TRUE, nullptr);
}

void GstAudioPlayer::Impl::onBusMessage(GstMessage *message, quint64 messageEpoch)
{
    if (disposed || messageEpoch != epoch)
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        handleError(message);
        break;
    case GST_MESSAGE_EOS:
        handleEos();
        break;
    case GST_MESSAGE_ASYNC_DONE:
        if (refresh != Refresh::none) {
            continueRefresh();
        } else if (processing == AudioProcessingState::loading) {
            finishLoad();
        } else if (seek) {
            refreshPosition();
            endSeek();
        }
        break;
    case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(message, &percent);
        handleBuffering(percent);
        break;
    }
    case GST_MESSAGE_DURATION_CHANGED:
        refreshDuration();
        break;
    case GST_MESSAGE_CLOCK_LOST:
        if (isPlaying && processing == AudioProcessingState::ready) {
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
        }
        break;
    case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(pipeline));
        break;
    default:
        break;
    }
}

void GstAudioPlayer::Impl::resetPipeline(GstState target)
{
    // A read blocked in our source would hold the streaming thread that the state change joins.
    if (feed)
        feed->close();
    feed.reset();
    {
        std::lock_guard lock(bridge->mutex);
        bridge->nextFeed.reset();
    }
    stopPositionTimer();
    gst_element_set_state(pipeline, target);
    // Whatever the old streaming threads posted on their way out is stale from here on.
    ++epoch;
    bridge->epoch.store(epoch);
    buffering = false;
    pendingSeek.reset();
    refresh = Refresh::none;
    playedSinceLoad = false;
}

void GstAudioPlayer::Impl::setProcessing(AudioProcessingState state)
{
    if (processing == state)
        return;
    processing = state;
    Q_EMIT q.processingStateChanged(state);
}

void GstAudioPlayer::Impl::setPlaying(bool playing)
{
    if (isPlaying == playing)
        return;
    isPlaying = playing;
    Q_EMIT q.playingChanged(playing);
}

void GstAudioPlayer::Impl::setPosition(Duration position)
{
    if (currentPosition == position)
        return;
    currentPosition = position;
    Q_EMIT q.positionChanged(position);
}

void GstAudioPlayer::Impl::setDuration(std::optional<Duration> duration)
{
    if (currentDuration == duration)
        return;
    currentDuration = duration;
    Q_EMIT q.durationChanged(duration);
}

void GstAudioPlayer::Impl::refreshDuration()
{
    gint64 ns = -1;
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &ns) && ns > 0)
        setDuration(fromNanoseconds(ns));
}

void GstAudioPlayer::Impl::refreshPosition()
{
    gint64 ns = -1;
    if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
        setPosition(fromNanoseconds(ns));
}

void GstAudioPlayer::Impl::startPositionTimer()
{
    if (positionTimer.isActive())
        return;
    positionTimer = scheduler.periodic(options.positionInterval, [this] { refreshPosition(); });
}

void GstAudioPlayer::Impl::stopPositionTimer()
{
    positionTimer.cancel();
}

void GstAudioPlayer::Impl::goPlaying()
{
    if (refresh != Refresh::none)
        return;
    if (!playedSinceLoad && prerolledFor.isValid() && prerolledFor.elapsed() > kStalePrerollMs) {
        startRefresh();
        return;
    }
    playedSinceLoad = true;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        const quint64 at = epoch;
        QMetaObject::invokeMethod(&q, [this, at] { checkStartFailure(at); }, Qt::QueuedConnection);
    }
    startPositionTimer();
}

void GstAudioPlayer::Impl::startRefresh()
{
    refresh = Refresh::prerolling;
    refreshTarget = currentPosition;
    stopPositionTimer();
    // The feed stays open: the new source element playbin makes is served by the same reader.
    gst_element_set_state(pipeline, GST_STATE_READY);
    ++epoch;
    bridge->epoch.store(epoch);
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        const quint64 at = epoch;
        QMetaObject::invokeMethod(&q, [this, at] { checkStartFailure(at); }, Qt::QueuedConnection);
    }
}

void GstAudioPlayer::Impl::continueRefresh()
{
    // Back to where the old preroll stood (a seek while refreshing moves the target along).
    const Duration reached = refresh == Refresh::seeking ? refreshSeekIssued : Duration::zero();
    if (refreshTarget != reached) {
        refresh = Refresh::seeking;
        refreshSeekIssued = refreshTarget;
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                toNanoseconds(refreshTarget));
        return;
    }
    refresh = Refresh::none;
    prerolledFor.restart();
    if (isPlaying)
        goPlaying();
}

void GstAudioPlayer::Impl::finishLoad()
{
    refreshDuration();
    setPosition(Duration::zero());
    prerolledFor.restart();
    setProcessing(AudioProcessingState::ready);
    if (load) {
        auto done = std::move(*load);
        load.reset();
        done.setValue();
    }
    if (disposed || processing != AudioProcessingState::ready)
        return;
    if (pendingSeek) {
        const Duration target = *std::exchange(pendingSeek, std::nullopt);
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                toNanoseconds(target));
        setPosition(target);
    }
    if (isPlaying)
        goPlaying();
}

void GstAudioPlayer::Impl::handleError(GstMessage *message)
{
    GError *gerror = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &gerror, &debug);
    const QString text = gerror ? QString::fromUtf8(gerror->message) : QStringLiteral("unknown playback error");

    using Kind = AudioPlayerError::Kind;
    std::optional<AudioPlayerError> error;
    // A failed read of our own source explains whatever the elements behind it complain about.
    if (feed) {
        if (const auto readError = feed->readError())
            error.emplace(Kind::source, readError->message, readError->offset, readError->cause);
    }
    if (!error) {
        Kind kind = Kind::other;
        if (isWithin(GST_MESSAGE_SRC(message), sink)) {
            kind = Kind::output;
        } else if (gerror && gerror->domain == GST_RESOURCE_ERROR) {
            kind = hasSource && !feed ? Kind::network : Kind::source;
        } else if (gerror && gerror->domain == GST_STREAM_ERROR) {
            kind = Kind::format;
        } else if (gerror && gerror->domain == GST_CORE_ERROR && gerror->code == GST_CORE_ERROR_MISSING_PLUGIN) {
            kind = Kind::format;
        }
        error.emplace(kind, text);
    }
    if (gerror)
        g_error_free(gerror);
    g_free(debug);
    fail(*error);
}

void GstAudioPlayer::Impl::fail(const AudioPlayerError &error)
{
    const auto failure = std::make_exception_ptr(error);
    // Announced first: whoever waits for audio learns the cause before the state changes.
    Q_EMIT q.errorOccurred(failure);
    if (disposed)
        return;
    resetPipeline(GST_STATE_READY);
    hasSource = false;
    if (load) {
        auto failed = std::move(*load);
        load.reset();
        failed.setException(failure);
    }
    endSeek();
    if (playSession) {
        auto failed = std::move(*playSession);
        playSession.reset();
        failed.setException(failure);
    }
    setPlaying(false);
    setProcessing(AudioProcessingState::idle);
}

void GstAudioPlayer::Impl::checkStartFailure(quint64 at)
{
    // The state change failed without an error on the bus (those arrive before this call).
    if (disposed || at != epoch || processing == AudioProcessingState::idle)
        return;
    fail(AudioPlayerError(AudioPlayerError::Kind::output, QStringLiteral("the audio pipeline could not start")));
}

void GstAudioPlayer::Impl::handleEos()
{
    if (processing == AudioProcessingState::loading)
        finishLoad();
    stopPositionTimer();
    if (currentDuration)
        setPosition(*currentDuration);
    else
        refreshPosition();
    setProcessing(AudioProcessingState::completed);
    endPlaySession();
}

void GstAudioPlayer::Impl::handleBuffering(int percent)
{
    if (processing == AudioProcessingState::loading)
        return;
    if (percent < 100 && processing == AudioProcessingState::ready) {
        buffering = true;
        if (isPlaying)
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
        setProcessing(AudioProcessingState::buffering);
    } else if (percent >= 100 && processing == AudioProcessingState::buffering) {
        buffering = false;
        setProcessing(AudioProcessingState::ready);
        if (isPlaying)
            goPlaying();
    }
}

void GstAudioPlayer::Impl::cancelLoad(const char *why)
{
    if (!load)
        return;
    auto cancelled = std::move(*load);
    load.reset();
    cancelled.setError(OperationCancelled(why));
}

void GstAudioPlayer::Impl::endSeek()
{
    if (!seek)
        return;
    auto done = std::move(*seek);
    seek.reset();
    done.setValue();
}

void GstAudioPlayer::Impl::endPlaySession()
{
    if (!playSession)
        return;
    auto done = std::move(*playSession);
    playSession.reset();
    done.setValue();
}

void GstAudioPlayer::Impl::disposeNow()
{
    if (disposed)
        return;
    disposed = true;
    {
        std::lock_guard lock(bridge->mutex);
        bridge->target = nullptr;
    }
    if (pipeline)
        resetPipeline(GST_STATE_NULL);
    cancelLoad("the audio player was disposed");
    endSeek();
    endPlaySession();
    Q_EMIT q.closed();
}

// ---------------------------------------------------------------------------------------------

GstAudioPlayer::GstAudioPlayer() : GstAudioPlayer(Options{}) {}

GstAudioPlayer::GstAudioPlayer(Options options, QObject *parent) : AudioPlayer(parent)
{
    d = std::make_unique<Impl>(*this, std::move(options));
}

GstAudioPlayer::~GstAudioPlayer()
{
    // Signals emitted while going away must not reach listeners through a half-destroyed object.
    blockSignals(true);
    d.reset();
}

void GstAudioPlayer::ensureRuntime()
{
    static std::once_flag once;
    static QString failure;
    std::call_once(once, [] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            failure = error ? QString::fromUtf8(error->message) : QStringLiteral("GStreamer could not be initialised");
            if (error)
                g_error_free(error);
        }
    });
    if (!failure.isEmpty())
        throw AudioPlayerError(AudioPlayerError::Kind::other, failure);
}

AudioProcessingState GstAudioPlayer::processingState() const
{
    return d->processing;
}

bool GstAudioPlayer::playing() const
{
    return d->isPlaying;
}

Duration GstAudioPlayer::position() const
{
    return d->currentPosition;
}

std::optional<Duration> GstAudioPlayer::duration() const
{
    return d->currentDuration;
}

Duration GstAudioPlayer::bufferedPosition() const
{
    if (d->feed && d->currentDuration)
        return *d->currentDuration;
    return d->currentPosition;
}

double GstAudioPlayer::volume() const
{
    return d->currentVolume;
}

Task<> GstAudioPlayer::setSource(AudioSource source)
{
    if (d->disposed)
        throw StateError(QStringLiteral("the audio player is disposed"));
    d->cancelLoad("a new source replaced the loading one");
    d->endSeek();
    d->endPlaySession();
    d->resetPipeline(GST_STATE_READY);
    d->setPlaying(false);
    d->setPosition(Duration::zero());
    d->setDuration(std::nullopt);

    QByteArray uri;
    std::shared_ptr<AppSourceFeed> newFeed;
    std::optional<QString> caFile;
    if (const auto *range = source.byteRange()) {
        if (!range->source)
            throw ArgumentError(QStringLiteral("source"), QStringLiteral("has no byte-range source"));
        newFeed = std::make_shared<AppSourceFeed>(range->source->openReader(), range->source->length());
        uri = "appsrc://";
    } else if (const auto *url = source.url()) {
        const QString scheme = url->url.scheme();
        if (!url->url.isValid() || scheme.isEmpty())
            throw ArgumentError(QStringLiteral("source"), QStringLiteral("is not a valid URL"));
        uri = url->url.toEncoded();
        caFile = url->caCertificatesFile;
    }
    {
        std::lock_guard lock(d->bridge->mutex);
        d->bridge->nextFeed = newFeed;
        d->bridge->caCertificatesFile = caFile;
    }
    d->feed = newFeed;
    d->hasSource = true;
    g_object_set(d->pipeline, "uri", uri.constData(), nullptr);

    d->setProcessing(AudioProcessingState::loading);
    d->load.emplace();
    const auto loaded = d->load->future();
    const auto change = gst_element_set_state(d->pipeline, GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_NO_PREROLL) {
        d->finishLoad();
    } else if (change == GST_STATE_CHANGE_FAILURE) {
        const quint64 at = d->epoch;
        QMetaObject::invokeMethod(this, [this, at] { d->checkStartFailure(at); }, Qt::QueuedConnection);
    }
    co_await loaded;
}

Task<> GstAudioPlayer::play()
{
    if (d->disposed || d->processing == AudioProcessingState::idle || d->processing == AudioProcessingState::completed
        || d->isPlaying)
        co_return;
    d->setPlaying(true);
    d->playSession.emplace();
    const auto session = d->playSession->future();
    if (d->processing == AudioProcessingState::ready)
        d->goPlaying();
    co_await session;
}

Task<> GstAudioPlayer::pause()
{
    if (d->disposed || !d->isPlaying)
        co_return;
    d->setPlaying(false);
    if (d->processing == AudioProcessingState::ready || d->processing == AudioProcessingState::buffering
        || d->processing == AudioProcessingState::completed) {
        gst_element_set_state(d->pipeline, GST_STATE_PAUSED);
        d->stopPositionTimer();
        d->refreshPosition();
    }
    d->endPlaySession();
}

Task<> GstAudioPlayer::stop()
{
    if (d->disposed)
        co_return;
    d->cancelLoad("the audio player was stopped");
    d->endSeek();
    d->resetPipeline(GST_STATE_READY);
    d->hasSource = false;
    d->setPlaying(false);
    d->setPosition(Duration::zero());
    d->setProcessing(AudioProcessingState::idle);
    d->endPlaySession();
}

Task<> GstAudioPlayer::seek(Duration position)
{
    if (d->disposed || d->processing == AudioProcessingState::idle)
        co_return;
    const Duration target = std::max(position, Duration::zero());
    if (d->processing == AudioProcessingState::loading) {
        d->pendingSeek = target;
        co_return;
    }
    if (d->refresh != Impl::Refresh::none) {
        d->refreshTarget = target;
        d->setPosition(target);
        co_return;
    }
    d->endSeek();
    if (!gst_element_seek_simple(d->pipeline, GST_FORMAT_TIME,
                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), toNanoseconds(target)))
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the source cannot seek"));
    if (d->processing == AudioProcessingState::completed) {
        d->setProcessing(AudioProcessingState::ready);
        if (d->isPlaying)
            d->startPositionTimer();
    }
    d->setPosition(target);
    d->seek.emplace();
    const auto done = d->seek->future();
    co_await done;
}

Task<> GstAudioPlayer::setVolume(double volume)
{
    if (d->disposed)
        co_return;
    const double value = std::clamp(volume, 0.0, kLargestVolume);
    d->currentVolume = value;
    g_object_set(d->volumeElement, "volume", value, nullptr);
    co_return;
}

Task<> GstAudioPlayer::setOutputDevice(QString deviceName)
{
    if (d->disposed)
        co_return;
    d->options.outputDevice = deviceName;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(d->sink), "device")) {
        const QByteArray device = deviceName.toUtf8();
        g_object_set(d->sink, "device", deviceName.isEmpty() ? nullptr : device.constData(), nullptr);
    }
    co_return;
}

Task<> GstAudioPlayer::dispose()
{
    d->disposeNow();
    co_return;
}

} // namespace qavi
