#pragma once

// The playback commands a remote support agent sends, and the outcome the player answers.

#include <QString>

#include <optional>
#include <variant>

namespace qavi {

struct SupportPlaybackSetChannel {
    QString channelId;
};
struct SupportPlaybackSetMode {
    bool loopAll = true;
    bool shuffle = false;
};
struct SupportPlaybackSetVolume {
    int percent = 0;
};
struct SupportPlaybackSkip {};
struct SupportPlaybackPause {};
struct SupportPlaybackPlay {};

using SupportPlaybackCommand = std::variant<SupportPlaybackSetChannel, SupportPlaybackSetMode, SupportPlaybackSetVolume,
                                            SupportPlaybackSkip, SupportPlaybackPause, SupportPlaybackPlay>;

enum class SupportPlaybackApplicationStatus { applied, rejected, failed };
enum class SupportPlaybackApplicationReason {
    unavailable,
    invalidArgument,
    sourceUnavailable,
    operationFailed,
    superseded,
    // A support start of a station that is not published or not open to the venue.
    stationUnavailable,
    // A support start of a station that stopped.
    stationStopped
};

struct SupportPlaybackApplicationOutcome {
    SupportPlaybackApplicationStatus status = SupportPlaybackApplicationStatus::applied;
    // None exactly when applied.
    std::optional<SupportPlaybackApplicationReason> reason;

    static SupportPlaybackApplicationOutcome applied() { return {}; }
    static SupportPlaybackApplicationOutcome rejected(SupportPlaybackApplicationReason reason)
    {
        return {SupportPlaybackApplicationStatus::rejected, reason};
    }
    static SupportPlaybackApplicationOutcome failed(SupportPlaybackApplicationReason reason)
    {
        return {SupportPlaybackApplicationStatus::failed, reason};
    }

    bool operator==(const SupportPlaybackApplicationOutcome &) const = default;
};

} // namespace qavi
