#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/data/audio/crossfade_transition_due.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/playback_incident.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/engine_records.h"
#include "features/player/domain/player_track.h"

#include <optional>

namespace qavi {

// What the playback session drives: one engine per device. The session applies the intent first,
// then subscribes to the streams, then issues calls. Every stream is broadcast: a subscription
// receives only what arrives after it subscribed.
class PlaybackEngine {
public:
    virtual ~PlaybackEngine() = default;

    virtual void applyIntent(PlaybackIntent intent) = 0;
    virtual Task<> load(PlayerTrack track, qint64 selectionEpoch) = 0;
    virtual Task<> play() = 0;
    virtual Task<> pause() = 0;
    virtual Task<> seek(Duration position) = 0;
    virtual Task<> setVolume(double volume) = 0;
    virtual double volume() const = 0;
    virtual Task<bool> crossfadeToSelection(PlayerTrack track, qint64 queueGeneration, qint64 selectionEpoch) = 0;
    virtual Task<bool> commitCrossfadeTransition(CrossfadeTransitionDue due, qint64 selectionEpoch,
                                                 PlayerTrack next) = 0;
    virtual Task<std::optional<PlaybackIncidentOutcome>> recover(EngineTrackFailure failure) = 0;
    virtual Task<AudioEngineReleaseSnapshot> stopAndReleaseAudio() = 0;
    virtual void reopenAudioAdmission() = 0;
    virtual Task<> applyCrossfadeEnabled(bool enabled) = 0;
    // Everything released; the same result on every call.
    virtual Task<> dispose() = 0;

    virtual EventStream<CrossfadeTransitionDue> transitionDueStream() const = 0;
    virtual EventStream<Duration> positionStream() const = 0;
    virtual EventStream<std::optional<Duration>> durationStream() const = 0;
    virtual EventStream<EnginePlaybackSnapshot> snapshotStream() const = 0;
    virtual EventStream<EngineTrackCompletion> completionStream() const = 0;
    virtual EventStream<EngineTrackFailure> failureStream() const = 0;
    virtual EventStream<PlayerMediaAction> mediaActionStream() const = 0;
    virtual EventStream<PlaybackIncidentOutcome> incidentOutcomeStream() const = 0;
};

} // namespace qavi
