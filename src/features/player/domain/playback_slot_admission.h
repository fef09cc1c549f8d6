#pragma once

#include <QString>

#include <exception>
#include <variant>

namespace qavi {

// The device holds the service's playback slot for the channel: start.
struct PlaybackSlotAcquired {
    QString sessionId;
    bool operator==(const PlaybackSlotAcquired &) const = default;
};

// The context has no channel, so no slot is needed: start.
struct PlaybackSlotChannelLess {
    bool operator==(const PlaybackSlotChannelLess &) const = default;
};

// The request failed in a way worth retrying (transport, time-out): start anyway, with a warning.
struct PlaybackSlotTransientFailure {
    std::exception_ptr error;
    bool operator==(const PlaybackSlotTransientFailure &) const = default;
};

// The service refused: do not start.
struct PlaybackSlotAuthoritativeDenied {
    std::exception_ptr error;
    bool operator==(const PlaybackSlotAuthoritativeDenied &) const = default;
};

// The outcome of one slot request; equal when of the same kind with the same carried field.
using PlaybackSlotAdmission = std::variant<PlaybackSlotAcquired, PlaybackSlotChannelLess,
                                           PlaybackSlotTransientFailure, PlaybackSlotAuthoritativeDenied>;

// Whether a starter goes ahead with this outcome (every outcome except a denial).
inline bool admitsStart(const PlaybackSlotAdmission &admission)
{
    return !std::holds_alternative<PlaybackSlotAuthoritativeDenied>(admission);
}

} // namespace qavi
