#pragma once

#include "features/player/data/audio/source_failure_evidence.h"

#include <QString>

#include <exception>
#include <optional>

namespace qavi {

enum class PlaybackIncidentDisposition { recovered, notEligible, superseded, exhausted };
QString playbackIncidentDispositionName(PlaybackIncidentDisposition disposition);

// The selected deck as it was when a failure arrived.
struct PlaybackFailureDeckSnapshot {
    // "idle", "loading", "buffering", "ready" or "completed".
    QString deckPhase;
    bool deckPlaying = false;
    qint64 playheadMilliseconds = 0;

    bool operator==(const PlaybackFailureDeckSnapshot &) const = default;
};

// The engine's report of a failed selected deck.
struct EngineTrackFailure {
    QString trackId;
    qint64 selectionEpoch = 0;
    // A PlaybackSourceFailure, or the deck's error itself when nothing explains it.
    std::exception_ptr error;
    std::optional<AudioSourceFailure> sourceFailure;
    PlaybackFailureDeckSnapshot deckSnapshot;
};

struct PlaybackIncidentOutcome {
    AudioSourceFailure failure;
    PlaybackIncidentDisposition disposition = PlaybackIncidentDisposition::exhausted;
    PlaybackFailureDeckSnapshot deckSnapshot;
};

// The one-line JSON telemetry record of an outcome, keys in a fixed order; optional keys only
// when present.
QString playbackFailureTelemetryJson(const PlaybackIncidentOutcome &outcome);

} // namespace qavi
