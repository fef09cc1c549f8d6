/*
 * Runs a GStreamer pipeline for the player: tasks such as setSource, play and seek change the
 * state fields and the pipeline, and bus messages bring back what became of it. Awaited work sits
 * in three promise slots (load, seek, play session); a slot is emptied before signals go out and
 * its promise settled afterwards, because listeners and woken waiters can call back in. Field
 * changes reach listeners through publish(), which emits only differences. The epoch is raised
 * whenever the pipeline is reset or prerolled afresh, so messages and queued checks from an
 * earlier run are dropped. Between loading and sound, a preroll that has grown old is first
 * replaced by a new one.
 */
#include "features/player/data/audio/gst_audio_player_impl.h"

#include "core/async/errors.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/gst_app_source_feed.h"
#include "features/player/data/audio/pulse_playback_stream.h"

#include <QMetaObject>

#include <algorithm>

namespace qavi {

namespace {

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

// Climbs the parent chain starting at the object itself, so the container counts as within itself.
// A null object gives false.
bool isWithin(GstObject *object, GstElement *container)
{
    for (GstObject *o = object; o; o = GST_OBJECT_PARENT(o)) {
        if (o == GST_OBJECT(container))
            return true;
    }
    return false;
}

// Moving out of an optional leaves it engaged with a moved-from promise, hence the reset. Once
// emptied, the slot can take a new promise while the caller still holds the old one to settle.
std::optional<Promise<void>> take(std::optional<Promise<void>> &slot)
{
    auto taken = std::move(slot);
    slot.reset();
    return taken;
}

// An empty slot is fine here and in reject(), so callers settle whatever take() gave them without
// checking.
void resolve(std::optional<Promise<void>> &promise)
{
    if (promise)
        promise->setValue();
}

void reject(std::optional<Promise<void>> &promise, const std::exception_ptr &error)
{
    if (promise)
        promise->setException(error);
}

} // namespace

// Only messages of the current epoch count. If setSource moved the epoch from 4 to 5, an error
// still queued from run 4 is ignored and cannot fail the new load.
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
        // The same message ends a preroll and a flushing seek, so the state decides what it means.
        // The refresh is tested first because processing stays `ready` throughout it, and its
        // steps belong to no caller's promise.
        if (refresh != Refresh::none) {
            continueRefresh();
        } else if (processing == AudioProcessingState::loading) {
            finishLoad();
        } else if (seek) {
            // Taken before refreshPosition() publishes: a listener may start another seek there,
            // and this message must not resolve that one.
            auto done = take(seek);
            refreshPosition();
            resolve(done);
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
        positionTimer.setDuration(currentDuration);
        publish();
        break;
    case GST_MESSAGE_CLOCK_LOST:
        // Going through PAUSED makes the pipeline choose a new clock on its way back to PLAYING. A
        // paused pipeline chooses one when it next plays.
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

// Brings the pipeline down to `target` and forgets what belonged to the old run. The promises,
// isPlaying, processing and position are left to the caller, which takes the promises before or
// after this call but settles them only once its own fields are set.
void GstAudioPlayer::Impl::resetPipeline(GstState target)
{
    // A read blocked in our source would hold the streaming thread that the state change joins.
    if (feed)
        feed->close();
    feed.reset();
    // Until the first source there is no pipeline, nor a bridge to it.
    if (bridge) {
        // The closed feed must not be handed to a source element made later; setSource puts the
        // next one here.
        std::lock_guard lock(bridge->mutex);
        bridge->nextFeed.reset();
    }
    stopPositionTimer();
    if (pipeline)
        gst_element_set_state(pipeline, target);
    // Whatever the old streaming threads posted on their way out is stale from here on.
    ++epoch;
    if (bridge)
        bridge->epoch.store(epoch);
    buffering = false;
    // A seek asked for while the old source was loading must not move the next one.
    pendingSeek.reset();
    refresh = Refresh::none;
    playedSinceLoad = false;
}

// Each announced value is stored before its signal goes out, so a listener that calls back into
// the player and publishes again does not repeat the signal. The later comparisons then read
// whatever that nested call left behind.
void GstAudioPlayer::Impl::publish()
{
    if (announcedPlaying != isPlaying) {
        announcedPlaying = isPlaying;
        Q_EMIT q.playingChanged(isPlaying);
    }
    if (announcedDuration != currentDuration) {
        announcedDuration = currentDuration;
        Q_EMIT q.durationChanged(currentDuration);
    }
    // The position before the state: a clip shorter than one position report still shows that
    // it played before it shows that it ended.
    if (announcedPosition != currentPosition) {
        announcedPosition = currentPosition;
        Q_EMIT q.positionChanged(currentPosition);
    }
    if (announcedProcessing != processing) {
        announcedProcessing = processing;
        Q_EMIT q.processingStateChanged(processing);
    }
}

// A failed query or a length of zero keeps the value already known. setSource clears it first, so
// the previous track's length is not carried over.
void GstAudioPlayer::Impl::refreshDuration()
{
    gint64 ns = -1;
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &ns) && ns > 0)
        currentDuration = fromNanoseconds(ns);
}

void GstAudioPlayer::Impl::refreshPosition()
{
    gint64 ns = -1;
    if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
        currentPosition = fromNanoseconds(ns);
    publish();
}

// The timer counts on from currentPosition, so that field must be up to date before this call.
void GstAudioPlayer::Impl::startPositionTimer()
{
    positionTimer.start(currentPosition, currentDuration);
}

// Reads without storing or publishing, and falls back to the last known position when the pipeline
// cannot answer.
Duration GstAudioPlayer::Impl::readPosition() const
{
    gint64 ns = -1;
    if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
        return fromNanoseconds(ns);
    return currentPosition;
}

void GstAudioPlayer::Impl::stopPositionTimer()
{
    positionTimer.stop();
}

// Starts sound now, or first renews a stale preroll. While a refresh runs it does nothing, because
// continueRefresh() calls it again at the end if isPlaying is still set.
void GstAudioPlayer::Impl::goPlaying()
{
    if (refresh != Refresh::none)
        return;
    // With a play 400 ms after the load, 400 > 100 starts a refresh; that restarts prerolledFor
    // when it ends, so the second pass goes straight on. Once a track has played, resuming after a
    // pause skips this test.
    if (!playedSinceLoad && prerolledFor.isValid() && prerolledFor.elapsed() > kStalePrerollMs) {
        startRefresh();
        return;
    }
    playedSinceLoad = true;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // Queued, since failing here would run fail() inside a caller that still has its own state
        // to publish. The captured epoch voids the check if the pipeline is reset in the meantime.
        const quint64 at = epoch;
        QMetaObject::invokeMethod(&q, [this, at] { checkStartFailure(at); }, Qt::QueuedConnection);
    }
    startPositionTimer();
}

// Takes the pipeline to READY and back to PAUSED for a new preroll. That preroll begins at zero,
// so the position is kept in refreshTarget, and continueRefresh() returns to it on the following
// ASYNC_DONE.
void GstAudioPlayer::Impl::startRefresh()
{
    refresh = Refresh::prerolling;
    refreshTarget = currentPosition;
    stopPositionTimer();
    // The feed stays open: the new source element playbin makes is served by the same reader.
    gst_element_set_state(pipeline, GST_STATE_READY);
    // Raised between the two state changes: an ASYNC_DONE of the old preroll would otherwise pass
    // for the new one.
    ++epoch;
    bridge->epoch.store(epoch);
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        const quint64 at = epoch;
        QMetaObject::invokeMethod(&q, [this, at] { checkStartFailure(at); }, Qt::QueuedConnection);
    }
}

// Called on each ASYNC_DONE of a refresh until the place reached is the target. With a target of
// 30 s, the preroll has reached 0, so a seek to 30 s is issued; the next call finds 30 = 30 and
// finishes. If seek() moved the target to 45 s meanwhile, 45 differs from 30 and one more seek
// follows. A target of zero needs none.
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
    // Cleared before goPlaying(), which returns at once while a refresh is marked. If pause() came
    // in between, isPlaying is false and the pipeline stays paused.
    refresh = Refresh::none;
    prerolledFor.restart();
    if (isPlaying)
        goPlaying();
}

// Ends a load, whether it came through the preroll, an end of stream met while loading, or a
// source that does not preroll. A seek and a play asked for during loading are carried out here,
// in that order.
void GstAudioPlayer::Impl::finishLoad()
{
    refreshDuration();
    currentPosition = Duration::zero();
    prerolledFor.restart();
    processing = AudioProcessingState::ready;
    // The seek() that left this target has already returned, so there is no promise to settle, and
    // the target is shown as the position at once.
    if (pendingSeek) {
        const Duration target = *std::exchange(pendingSeek, std::nullopt);
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                toNanoseconds(target));
        currentPosition = target;
    }
    if (isPlaying)
        goPlaying();
    // Taken before publish(): a listener that sets another source there puts a new promise in this
    // slot, which this load must not resolve.
    auto done = take(load);
    publish();
    resolve(done);
}

// Turns a bus error into one AudioPlayerError and fails the player with it. The first cause that
// fits wins: our own failed read, then the output, then the error's domain.
void GstAudioPlayer::Impl::handleError(GstMessage *message)
{
    GError *gerror = nullptr;
    // The parsed error is a copy that must be freed, so its text is taken into a QString first.
    gst_message_parse_error(message, &gerror, nullptr);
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
        const QString &described = text;
        // The sound server's outputs take one fixed format whatever the sink, and the pipeline
        // converts into it: a format that could not be agreed on is the track's (a WAV of 3
        // channels without speaker positions, say), never the output's.
        if (isWithin(GST_MESSAGE_SRC(message), sink)) {
            kind = Kind::output;
        } else if (gerror && gerror->domain == GST_RESOURCE_ERROR) {
            // A URL source has no feed, so its resource errors count as network, whatever the
            // scheme; with a feed they count as source.
            kind = hasSource && !feed ? Kind::network : Kind::source;
        } else if (gerror && gerror->domain == GST_STREAM_ERROR) {
            kind = Kind::format;
        } else if (gerror && gerror->domain == GST_CORE_ERROR && gerror->code == GST_CORE_ERROR_MISSING_PLUGIN) {
            kind = Kind::format;
        }
        error.emplace(kind, described);
    }
    if (gerror)
        g_error_free(gerror);
    fail(*error);
}

// The one way into the failed state: pipeline at NULL, no source, processing idle. The position
// and duration keep their last values.
void GstAudioPlayer::Impl::fail(const AudioPlayerError &error)
{
    const auto failure = std::make_exception_ptr(error);
    if (disposed)
        return;
    // All the way down: a source group that failed stays armed inside playbin when it only goes
    // back to READY, and playbin would later start it beside the next load, on the same feed, as
    // the next track of a gapless run (two pipelines reading one file, the second one failing).
    resetPipeline(GST_STATE_NULL);
    hasSource = false;
    isPlaying = false;
    processing = AudioProcessingState::idle;
    // Emptied before errorOccurred: a listener may answer it by loading another source, whose
    // promises must not be rejected with this failure.
    auto failedLoad = take(load);
    auto failedSeek = take(seek);
    auto failedSession = take(playSession);
    // The error first: whoever waits for audio learns the cause before the state changes.
    Q_EMIT q.errorOccurred(failure);
    publish();
    reject(failedLoad, failure);
    // The failure is thrown to whoever awaits the load or the play session; an interrupted seek
    // merely ends.
    resolve(failedSeek);
    reject(failedSession, failure);
}

// `at` is the epoch of the failed start. A reset or refresh since then makes the check stale, and
// an error already handled has left the player idle.
void GstAudioPlayer::Impl::checkStartFailure(quint64 at)
{
    // The state change failed without an error on the bus (those arrive before this call).
    if (disposed || at != epoch || processing == AudioProcessingState::idle)
        return;
    fail(AudioPlayerError(AudioPlayerError::Kind::output, QStringLiteral("the audio pipeline could not start")));
}

void GstAudioPlayer::Impl::handleEos()
{
    // finishLoad() publishes and wakes waiters, which may dispose the player or load something
    // else. This end of stream then no longer concerns it, and the changed epoch shows that.
    const quint64 at = epoch;
    if (processing == AudioProcessingState::loading)
        finishLoad();
    if (disposed || at != epoch)
        return;
    stopPositionTimer();
    // The known duration is preferred so that a completed track shows its end exactly, rather than
    // wherever the last query stood.
    if (currentDuration) {
        currentPosition = *currentDuration;
    } else {
        gint64 ns = -1;
        if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
            currentPosition = fromNanoseconds(ns);
    }
    // isPlaying is left as it is, so playing() stays true after the end. seek() relies on that to
    // restart the position reports when it leaves `completed`.
    processing = AudioProcessingState::completed;
    auto session = take(playSession);
    publish();
    resolve(session);
}

// Holds the pipeline in PAUSED while the buffer refills, with isPlaying untouched so that playback
// resumes by itself. At 40 percent a ready player pauses and turns to `buffering`, 70 changes
// nothing, and 100 makes it ready again and calls goPlaying().
void GstAudioPlayer::Impl::handleBuffering(int percent)
{
    // During a load, finishLoad() decides when the player is ready.
    if (processing == AudioProcessingState::loading)
        return;
    if (percent < 100 && processing == AudioProcessingState::ready) {
        buffering = true;
        if (isPlaying)
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
        processing = AudioProcessingState::buffering;
    } else if (percent >= 100 && processing == AudioProcessingState::buffering) {
        buffering = false;
        processing = AudioProcessingState::ready;
        if (isPlaying)
            goPlaying();
    }
    publish();
}

void GstAudioPlayer::Impl::disposeNow()
{
    if (disposed)
        return;
    // Set before anything else: from here on bus messages, fail() and the tasks return early or
    // throw, including calls made by waiters woken below.
    disposed = true;
    if (bridge) {
        std::lock_guard lock(bridge->mutex);
        // Cleared under the bridge's lock, so whoever takes that lock afterwards no longer finds
        // the player.
        bridge->target = nullptr;
    }
    if (pipeline)
        resetPipeline(GST_STATE_NULL);
    if (routed)
        routed->shutdown();
    if (followed)
        followed->shutdown();
    auto cancelledLoad = take(load);
    auto endedSeek = take(seek);
    auto endedSession = take(playSession);
    Q_EMIT q.closed();
    // An unfinished load has to throw, since its caller expects a loaded source. A seek or a play
    // session just ends.
    reject(cancelledLoad, std::make_exception_ptr(OperationCancelled("the audio player was disposed")));
    resolve(endedSeek);
    resolve(endedSession);
}

// Swaps the output by rebuilding the pipeline. The caller stops the player first, and `routed`
// must be set before buildPipeline() so that the new pipeline is made with it.
void GstAudioPlayer::Impl::openRoutedOutput(const QString &sinkName)
{
    routed = std::make_unique<PulseRoutedOutput>(sinkName, options.mediaRole);
    QObject::connect(routed.get(), &PulseRoutedOutput::failed, &q,
                     [this](const QString &message) { onOutputFailed(message); });
    // The player is stopped; the next pipeline has the routed output in place from the start.
    dropPipeline();
    if (followed) {
        followed->shutdown();
        followed.reset();
    }
    buildPipeline();
}

void GstAudioPlayer::Impl::onOutputFailed(const QString &message)
{
    // Whatever was loaded or playing can no longer be heard.
    if (!disposed && processing != AudioProcessingState::idle)
        fail(AudioPlayerError(AudioPlayerError::Kind::output, message));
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
    // Disposed while `d` is still set: waiters woken here may still call in (and find it disposed).
    blockSignals(true);
    d->disposeNow();
    d.reset();
}

// Initialisation is tried once per process, and a failure is remembered and thrown again on each
// later call.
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
    // Thrown outside call_once: an exception leaving the lambda would keep the flag unset and run
    // the initialisation again.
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

// During a seek or a refresh the pipeline may still report a place other than the one asked for,
// so currentPosition, which already holds the target, is returned. The value read live is not
// stored, and no signal follows.
Duration GstAudioPlayer::position() const
{
    // Reports may be seconds apart while nothing shows them, so a playing position is read now.
    if (d->pipeline && d->isPlaying && d->processing == AudioProcessingState::ready && d->refresh == Impl::Refresh::none
        && !d->seek && d->positionTimer.isActive()) {
        gint64 ns = -1;
        if (gst_element_query_position(d->pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
            return fromNanoseconds(ns);
    }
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

// Replaces whatever is loaded and completes when the new source is ready. The arguments are
// checked before anything is touched, so a bad source leaves the current playback running.
Task<> GstAudioPlayer::setSource(AudioSource source)
{
    if (d->disposed)
        throw StateError(QStringLiteral("the audio player is disposed"));

    QByteArray uri;
    std::shared_ptr<AppSourceFeed> newFeed;
    std::optional<QString> caFile;
    if (const auto *range = source.byteRange()) {
        if (!range->source)
            throw ArgumentError(QStringLiteral("source"), QStringLiteral("has no byte-range source"));
        newFeed = std::make_shared<AppSourceFeed>(range->source->openReader(), range->source->length(),
                                                  range->source->contentType());
        // Makes playbin create an appsrc element, which the feed handed over through the bridge
        // then serves.
        uri = "appsrc://";
    } else if (const auto *url = source.url()) {
        if (!url->url.isValid() || url->url.scheme().isEmpty())
            throw ArgumentError(QStringLiteral("source"), QStringLiteral("is not a valid URL"));
        uri = url->url.toEncoded();
        caFile = url->caCertificatesFile;
    }

    auto replacedLoad = take(d->load);
    auto endedSeek = take(d->seek);
    auto endedSession = take(d->playSession);
    d->resetPipeline(GST_STATE_READY);
    // A stream the sound server ended (or one on a device no longer preferred) is replaced with
    // the pipeline's output.
    if (d->followed && d->followed->needsNewElement())
        d->dropPipeline();
    if (!d->pipeline)
        d->buildPipeline();
    {
        // Filled before the change to PAUSED below, since that is when the source element is made,
        // possibly on another thread. Both fields are written each time, so a URL source clears
        // the last feed and a byte-range source clears the last certificate file.
        std::lock_guard lock(d->bridge->mutex);
        d->bridge->nextFeed = newFeed;
        d->bridge->caCertificatesFile = caFile;
    }
    d->feed = newFeed;
    d->hasSource = true;
    d->isPlaying = false;
    d->currentPosition = Duration::zero();
    d->currentDuration.reset();
    d->processing = AudioProcessingState::loading;
    g_object_set(d->pipeline, "uri", uri.constData(), nullptr);
    d->load.emplace();
    // Held in a local because the slot may be emptied or refilled by a listener before the
    // co_await below.
    const auto loaded = d->load->future();
    const quint64 at = d->epoch;
    const auto change = gst_element_set_state(d->pipeline, GST_STATE_PAUSED);

    d->publish();
    reject(replacedLoad, std::make_exception_ptr(OperationCancelled("a new source replaced the loading one")));
    resolve(endedSeek);
    resolve(endedSession);
    // publish() and the settled promises may have run code that disposed the player or set another
    // source; the state change's result then no longer matters.
    if (!d->disposed && at == d->epoch && d->processing == AudioProcessingState::loading) {
        // A live source gives no data in PAUSED, so no ASYNC_DONE would come to finish the load.
        if (change == GST_STATE_CHANGE_NO_PREROLL)
            d->finishLoad();
        else if (change == GST_STATE_CHANGE_FAILURE)
            QMetaObject::invokeMethod(this, [this, at] { d->checkStartFailure(at); }, Qt::QueuedConnection);
    }
    co_await loaded;
}

Task<> GstAudioPlayer::setRoutedSource(AudioSource source, AudioActivation activation)
{
    validateAudioActivation(activation);
    if (d->disposed)
        throw StateError(QStringLiteral("the audio player is disposed"));
    const QString sinkName = pulseSinkNameOfEndpoint(activation.outputEndpointId);
    // A routed player is never re-routed: a new route needs a new player.
    if (d->routed && d->routed->sinkName() != sinkName)
        throw StateError(QStringLiteral("A routed native player already exists; do not replace its route."));
    // The first routed source fixes the sink for this player's lifetime; later ones with the same
    // sink name reuse the output and only activate their key.
    if (!d->routed) {
        // Whatever played through the old output ends before the output is replaced.
        co_await stop();
        d->openRoutedOutput(sinkName);
    }
    d->routed->activate(activation.key);
    co_await setSource(std::move(source));
}

// Completes when the session ends: at the end of the track, or by pause, stop, a new source or
// dispose; a playback failure is thrown. Called during a load or while buffering, it only records
// the wish, and finishLoad() or handleBuffering() starts the sound. A completed track has to be
// sought back first.
Task<> GstAudioPlayer::play()
{
    if (d->disposed || d->processing == AudioProcessingState::idle || d->processing == AudioProcessingState::completed
        || d->isPlaying)
        co_return;
    d->isPlaying = true;
    d->playSession.emplace();
    // Taken before goPlaying() and publish(), after which the slot may already belong to someone
    // else.
    const auto session = d->playSession->future();
    if (d->processing == AudioProcessingState::ready)
        d->goPlaying();
    d->publish();
    co_await session;
}

Task<> GstAudioPlayer::pause()
{
    if (d->disposed || !d->isPlaying)
        co_return;
    // Enough by itself while loading or prerolling afresh: finishLoad() and continueRefresh() read
    // this flag and leave the pipeline paused.
    d->isPlaying = false;
    // A fresh preroll already ends paused; its pipeline is left alone until it has.
    if ((d->processing == AudioProcessingState::ready || d->processing == AudioProcessingState::buffering
         || d->processing == AudioProcessingState::completed)
        && d->refresh != Impl::Refresh::prerolling) {
        gst_element_set_state(d->pipeline, GST_STATE_PAUSED);
        d->stopPositionTimer();
        gint64 ns = -1;
        if (gst_element_query_position(d->pipeline, GST_FORMAT_TIME, &ns) && ns >= 0)
            d->currentPosition = fromNanoseconds(ns);
    }
    auto session = take(d->playSession);
    d->publish();
    resolve(session);
}

// Keeps the pipeline at READY for the next source. The duration stays as it was until setSource
// clears it.
Task<> GstAudioPlayer::stop()
{
    if (d->disposed)
        co_return;
    auto cancelledLoad = take(d->load);
    auto endedSeek = take(d->seek);
    auto endedSession = take(d->playSession);
    d->resetPipeline(GST_STATE_READY);
    d->hasSource = false;
    d->isPlaying = false;
    d->currentPosition = Duration::zero();
    d->processing = AudioProcessingState::idle;
    d->publish();
    reject(cancelledLoad, std::make_exception_ptr(OperationCancelled("the audio player was stopped")));
    resolve(endedSeek);
    resolve(endedSession);
}

Task<> GstAudioPlayer::seek(Duration position)
{
    if (d->disposed || d->processing == AudioProcessingState::idle)
        co_return;
    // Only the lower end is clamped: -5 s becomes 0, while a target past the end goes to the
    // pipeline as it is.
    const Duration target = std::max(position, Duration::zero());
    if (d->processing == AudioProcessingState::loading) {
        // The last such seek wins. This call returns at once, and finishLoad() carries out the
        // seek.
        d->pendingSeek = target;
        co_return;
    }
    if (d->refresh != Impl::Refresh::none) {
        d->refreshTarget = target;
        d->currentPosition = target;
        d->publish();
        co_return;
    }
    // Issued before any field changes, so a refused seek leaves the position, the state and an
    // earlier pending seek as they were.
    if (!gst_element_seek_simple(d->pipeline, GST_FORMAT_TIME,
                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), toNanoseconds(target)))
        throw AudioPlayerError(AudioPlayerError::Kind::other, QStringLiteral("the source cannot seek"));
    // Of two quick seeks, the first one's caller is released when the second is issued, without
    // waiting for its own position to be reached.
    auto replacedSeek = take(d->seek);
    if (d->processing == AudioProcessingState::completed) {
        // The flushing seek takes the pipeline out of its ended state. If isPlaying survived the
        // end, the position reports, stopped by handleEos(), need starting again.
        d->processing = AudioProcessingState::ready;
        if (d->isPlaying)
            d->startPositionTimer();
    }
    d->currentPosition = target;
    if (d->isPlaying && d->positionTimer.isActive())
        d->positionTimer.restart(target, d->currentDuration);
    d->seek.emplace();
    const auto done = d->seek->future();
    d->publish();
    resolve(replacedSeek);
    co_await done;
}

Task<> GstAudioPlayer::setVolume(double volume)
{
    if (d->disposed)
        co_return;
    const double value = std::clamp(volume, 0.0, kLargestVolume);
    d->currentVolume = value;
    // Without an element the value is only remembered, and volume() still reports it. A request
    // for 12 is held to 10.
    if (d->volumeElement)
        g_object_set(d->volumeElement, "volume", value, nullptr);
    co_return;
}

Task<> GstAudioPlayer::setOutputDevice(QString deviceName)
{
    if (d->disposed)
        co_return;
    d->options.outputDevice = deviceName;
    // The sound server's output takes it with the next source.
    if (d->followed)
        d->followed->setDevice(deviceName);
    // Only a sink of another kind is switched on the spot, and only if it has the property, which
    // not every sink does. An empty name sets null instead of an empty string.
    if (d->sink && !d->playsOnSoundServer() && !d->routed
        && g_object_class_find_property(G_OBJECT_GET_CLASS(d->sink), "device")) {
        const QByteArray device = deviceName.toUtf8();
        g_object_set(d->sink, "device", deviceName.isEmpty() ? nullptr : device.constData(), nullptr);
    }
    co_return;
}

void GstAudioPlayer::shareOutputWith(AudioPlayer &other)
{
    auto *peer = qobject_cast<GstAudioPlayer *>(&other);
    if (!peer || peer == this)
        return;
    // This player's group wins over the peer's, and a new one is made only when neither has one.
    // If both had one, the peer moves over, while other players in its old group stay there.
    auto group = d->streamGroup ? d->streamGroup : peer->d->streamGroup;
    if (!group)
        group = std::make_shared<PulseStreamGroup>();
    for (Impl *impl : {d.get(), peer->d.get()}) {
        impl->streamGroup = group;
        if (impl->followed)
            impl->followed->setGroup(group);
    }
}

void GstAudioPlayer::setFrequentPositionReports(bool wanted)
{
    d->positionTimer.setFrequent(wanted);
}

Task<> GstAudioPlayer::dispose()
{
    d->disposeNow();
    co_return;
}

} // namespace qavi
