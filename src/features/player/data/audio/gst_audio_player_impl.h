#pragma once

// The inside of GstAudioPlayer, shared by its two source files: gst_audio_player.cpp (the player's
// states and commands) and gst_audio_player_pipeline.cpp (building a pipeline, GStreamer's threads,
// and letting a pipeline go). Included by nothing else.

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/position_report_timer.h"
#include "features/player/data/audio/pulse_followed_output.h"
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
};

class GstAudioPlayer::Impl {
public:
    Impl(GstAudioPlayer &owner, Options options);
    ~Impl();

    void onBusMessage(GstMessage *message, quint64 epoch);
    static GstBusSyncReply syncBusHandler(GstBus *bus, GstMessage *message, gpointer data);
    static void onSourceSetup(GstElement *playbin, GstElement *source, gpointer data);

    // Throws AudioPlayerError when playbin, the volume element or the output's element is missing.
    void checkElements() const;
    // Whether the output is the sound server (through the player's own stream) rather than a
    // GStreamer element named in the options.
    bool playsOnSoundServer() const;
    // Builds a pipeline in READY with a bridge of its own; throws AudioPlayerError when an
    // element is missing.
    void buildPipeline();
    // Ends the pipeline and lets it go; the next source builds another.
    void dropPipeline();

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
    void handleEos();
    void handleBuffering(int percent);
    void fail(const AudioPlayerError &error);
    void checkStartFailure(quint64 epoch);
    // Puts the routed output on `sinkName` in place of the output element.
    void openRoutedOutput(const QString &sinkName);
    // The output failed under whatever was loaded or playing.
    void onOutputFailed(const QString &message);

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
    // The player's own stream on the sound server, from the first pipeline on (unless routed).
    std::unique_ptr<PulseFollowedOutput> followed;
    // The players whose music this one's output joins as it starts (see shareOutputWith).
    std::shared_ptr<PulseStreamGroup> streamGroup;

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
