#pragma once

#include "features/gateway/domain/gateway_connection_snapshot.h"
#include "features/player/domain/audio_output_status.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/engine_records.h"
#include "features/player/domain/now_playing.h"
#include "features/player/domain/playback_health_issue.h"

#include <exception>
#include <optional>

namespace qavi {

// Every fact that decides whether playback has an issue, gathered from the player, the gateway,
// the audio output, the cache and the device's own schedule. Equality over all fields keeps an
// unchanged value from reaching the display rules (errors compare by identity).
struct PlaybackHealthInputs {
    PlaybackIntent intent = PlaybackIntent::paused;
    PlaybackProcessingState processing = PlaybackProcessingState::idle;
    bool isAudible = false;
    // The failure that the player's published state carries (its load or first selection failed).
    std::exception_ptr buildError;
    std::optional<PlaybackImpairment> impairment;
    GatewayConnectionState gatewayState = GatewayConnectionState::connected;
    GatewayDisconnectCategory disconnectCategory = GatewayDisconnectCategory::none;
    AudioOutputStatus outputStatus = AudioOutputStatus::unknown;
    bool nextTrackCached = false;
    bool inScheduleGap = false;
    // The player's state is loading and has neither a value nor an error.
    bool isLoading = false;

    bool operator==(const PlaybackHealthInputs &) const = default;

    PlaybackHealthInputs withBuildError(std::exception_ptr error) const
    {
        PlaybackHealthInputs copy = *this;
        copy.buildError = std::move(error);
        return copy;
    }
};

// At most one playback issue and the rule that confirms it; none when there is nothing to report.
// Pure: keeps no state.
std::optional<PlaybackIssueAssessment> assessPlaybackHealth(const PlaybackHealthInputs &inputs);

// Silence that is no issue: outside the scheduled hours, or a channel without tracks.
std::optional<PlaybackStatusNote> classifyPlaybackStatus(const PlaybackHealthInputs &inputs);

} // namespace qavi
