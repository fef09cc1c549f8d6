#pragma once

// The inside of GstAudioPlayer, shared by its two source files: gst_audio_player.cpp (the player's
// states and commands) and gst_audio_player_pipeline.cpp (building a pipeline, GStreamer's threads,
// and letting a pipeline go). Included by nothing else.

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/position_report_timer.h"
#include "features/player/data/audio/pulse_routed_output.h"

#include <gst/gst.h>

#include <QElapsedTimer>

#include <atomic>
#include <mutex>
#include <optional>

namespace qavi {

class AppSourceFeed;

// State shared with GStreamer's threads (bus posts, source set-up, the output's pad). Each pipeline
// has its own. Everything here is guarded by the mutex except the atomics.
struct GstPlayerBridge {
    std::mutex mutex;
    // The player to hand messages to; cleared (under the mutex) before the player goes away or
    // lets this pipeline go, so no thread posts to it afterwards.
    GstAudioPlayer *target = nullptr;
    // The feed and trust for the next source element playbin creates.
    std::shared_ptr<AppSourceFeed> nextFeed;
    std::optional<QString> caCertificatesFile;
    // Raised by the event loop each time the pipeline is reset; messages posted before are stale.
    std::atomic<quint64> epoch{0};
    // Raised when a new format reaches the output, which then opens its stream on the sound
    // server; lowered once the output has taken the format. While raised, the streaming thread is
    // inside the output, which may wait there for ever for a stream the server already ended.
    std::atomic<bool> outputOpening{false};
};

class GstAudioPlayer::Impl {
public:
    Impl(GstAudioPlayer &owner, Options options);
    ~Impl();

    void onBusMessage(GstMessage *message, quint64 epoch);
    static GstBusSyncReply syncBusHandler(GstBus *bus, GstMessage *message, gpointer data);
    static void onSourceSetup(GstElement *playbin, GstElement *source, gpointer data);
    // On the streaming thread, in front of the output: a format that the output does not hold yet
    // makes it open a new stream on the sound server before anything else passes.
    static GstPadProbeReturn watchOutputFormat(GstPad *pad, GstPadProbeInfo *info, gpointer data);

    // Builds a pipeline in READY with a bridge of its own; throws AudioPlayerError when an
    // element is missing.
    void buildPipeline();
    // Keeps the sound server thread that every output of the process shares alive from the first
    // output on (tried again on each build and load while the sound server is away).
    void holdSharedOutputThread() const;
    // Whether a state change of the pipeline could wait on its streaming thread for ever: while
    // the output opens its stream (a load, a fresh preroll, a new format) that thread may be
    // waiting on a sound server that will never answer, holding a lock every state change takes.
    // The routed output never waits unbounded, so its pipeline is never suspected.
    bool mayBeStuck() const;
    // Lets the pipeline go without touching its state here: it is ended on a thread of its own
    // (where a hang reaches nothing) and, unless `replace` is false, a fresh one takes its place.
    void abandonPipeline(bool replace);
    // The output's stream did not open within its bound after a new format reached it.
    void onOutputOpening(quint64 epoch);
    void checkOutputOpened(quint64 epoch);

    void resetPipeline(GstState target);
    // Announces every field that changed since it was last announced, with its current value.
    // State is set first and announced after, and waiters are woken last, so a listener that
    // calls back into the player always finds it consistent.
    void publish();
    void refreshDuration();
    void refreshPosition();
    void startPositionTimer();
    void stopPositionTimer();
    // The playing position now (the last known one when the pipeline cannot say).
    Duration readPosition() const;
    void goPlaying();
    void startRefresh();
    void continueRefresh();

    void finishLoad();
    void handleError(GstMessage *message);
    // The output offers no format at all: its sound server has no sink to play on.
    bool outputAcceptsNothing() const;
    // The element that links decoded audio to the output could not link it: by then the output has
    // fallen back to its template formats, but the link was refused for want of a sink to play on.
    bool linkingTheOutputFailed(GstMessage *message, const GError *gerror) const;
    void handleEos();
    void handleBuffering(int percent);
    void fail(const AudioPlayerError &error);
    void checkStartFailure(quint64 epoch);
    // Puts the routed output on `sinkName` in place of the output element.
    void openRoutedOutput(const QString &sinkName);

    void disposeNow();

    GstAudioPlayer &q;
    Options options;
    Scheduler &scheduler;
    // Shared with the bus handler, playbin's source-setup closure and the output's pad watch.
    std::shared_ptr<GstPlayerBridge> bridge;

    GstElement *pipeline = nullptr;
    GstElement *volumeElement = nullptr;
    GstElement *sink = nullptr;
    // Set once the first routed source came; never replaced.
    std::unique_ptr<PulseRoutedOutput> routed;
    // Runs while the output opens its stream (see onOutputOpening).
    Scheduler::Timer outputWatch;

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

    // What was last announced.
    AudioProcessingState announcedProcessing = AudioProcessingState::idle;
    bool announcedPlaying = false;
    Duration announcedPosition{0};
    std::optional<Duration> announcedDuration;

    std::optional<Promise<void>> load;
    std::optional<Promise<void>> seek;
    std::optional<Promise<void>> playSession;
    PositionReportTimer positionTimer;
};

} // namespace qavi
