#pragma once

// What the player plays, as published to the screens and the other parts of the device.

#include "core/async/clock.h"
#include "core/network/transport_failure.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/engine_records.h"
#include "features/player/domain/player_track.h"

#include <QList>
#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace qavi {

struct DecodedDuration {
    QString trackId;
    Duration duration{0};

    bool operator==(const DecodedDuration &) const = default;
};

// The published player state; channelId and isLive are fixed for the life of one selection.
struct NowPlaying {
    PlayerTrack track;
    std::optional<DecodedDuration> decodedDuration;
    QString channelId;
    bool isLive = false;
    Duration position{0};
    PlaybackIntent intent = PlaybackIntent::paused;
    PlaybackProcessingState processing = PlaybackProcessingState::idle;
    bool isAudible = false;
    QString deviceLabel;
    bool offlineAvailable = false;

    bool operator==(const NowPlaying &) const = default;

    // The catalog duration when known, else the decoded one of this track, else zero.
    Duration duration() const
    {
        if (track.duration > Duration::zero())
            return track.duration;
        if (decodedDuration && decodedDuration->trackId == track.id)
            return decodedDuration->duration;
        return Duration::zero();
    }
    // Not clamped; 0 below one millisecond of duration.
    double progress() const
    {
        const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(duration()).count();
        if (total < 1)
            return 0;
        return double(std::chrono::duration_cast<std::chrono::milliseconds>(position).count()) / double(total);
    }
};

enum class VenueLoopMode { off, all };

struct PlayerPlaybackOptions {
    VenueLoopMode loopMode = VenueLoopMode::all;
    bool shuffleEnabled = false;

    bool operator==(const PlayerPlaybackOptions &) const = default;
};

struct PlayerQueueView {
    QList<PlayerTrack> order;
    std::optional<QString> currentTrackId;

    bool operator==(const PlayerQueueView &) const = default;
};

enum class PlayerTransitionCause { explicitSkip, queueSelection, naturalCompletion, deadTrackRecovery };
QString playerTransitionCauseName(PlayerTransitionCause cause);

// Why the current track changed; sequence numbers start at 1 and grow by one per event.
struct PlayerTransitionEvent {
    PlayerTransitionCause cause = PlayerTransitionCause::explicitSkip;
    qint64 sequence = 0;
    QString fromTrackId;
    QString toTrackId;

    bool operator==(const PlayerTransitionEvent &) const = default;
    // "PlayerTransitionEvent(<cause>, #<sequence>, <from> -> <to>)".
    QString toString() const;
};

// The last problem of playback, read by the playback health classification.
struct SourceLoadImpairment {
    QString trackId;
    TransportFailureKind transportFailureKind = TransportFailureKind::other;
    bool retryable = false;
    std::exception_ptr error;

    bool operator==(const SourceLoadImpairment &) const = default;
};

enum class AudioOutputImpairmentReason { noOutputDevice, routeFault };

struct AudioOutputImpairment {
    QString trackId;
    AudioOutputImpairmentReason reason = AudioOutputImpairmentReason::noOutputDevice;

    bool operator==(const AudioOutputImpairment &) const = default;
};

using PlaybackImpairment = std::variant<SourceLoadImpairment, AudioOutputImpairment>;

} // namespace qavi
