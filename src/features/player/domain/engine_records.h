#pragma once

// The records that the audio engine produces for the playback session.

#include "core/async/clock.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

namespace qavi {

// What the system's media controls ask for; the session decides what to do with it.
enum class PlayerMediaAction { next, previous, play, pause };

// The engine's processing state as the session sees it; the engine produces only the first four.
enum class PlaybackProcessingState { idle, loading, buffering, ready, failed };

struct EnginePlaybackSnapshot {
    QString trackId;
    std::int64_t selectionEpoch = 0;
    PlaybackProcessingState processingState = PlaybackProcessingState::idle;
    bool audible = false;
    std::optional<std::int64_t> sourceGeneration;

    bool operator==(const EnginePlaybackSnapshot &) const = default;
};

struct EngineTrackCompletion {
    QString trackId;
    std::int64_t selectionEpoch = 0;
    std::optional<std::int64_t> sourceGeneration;

    bool operator==(const EngineTrackCompletion &) const = default;
};

// What a full release of the engine's audio found; the session requires the first and the last.
struct AudioEngineReleaseSnapshot {
    bool noLoadInFlight = true;
    bool noPreparationInFlight = true;
    bool installChainIdle = true;
    bool decksStopped = true;
    bool noLeaseHeld = true;

    bool fullyReleased() const { return noLoadInFlight && noLeaseHeld; }
    bool operator==(const AudioEngineReleaseSnapshot &) const = default;
};

} // namespace qavi
