#pragma once

#include <QString>

#include <stdexcept>

namespace qavi {

// Whether the machine has a sound output; `unsupported` when the platform does not answer at all.
enum class AudioOutputStatus { available, unavailable, unknown, unsupported };

// Why an output check runs; the monitor's log texts end with the reason's name.
enum class AudioOutputCheckReason { startup, preflight, earlyPlaybackEnd, userRetry, recheck };

// "available", "unavailable", …
QString audioOutputStatusName(AudioOutputStatus status);
// "startup", "preflight", …
QString audioOutputCheckReasonName(AudioOutputCheckReason reason);

// A load stops with this when the output monitor still finds no output.
class AudioOutputUnavailable : public std::runtime_error {
public:
    AudioOutputUnavailable() : std::runtime_error("no active audio output device") {}
};

// Where staff read how to choose a sound output on this system.
inline constexpr const char *kAudioOutputTroubleshootingUrl = "https://help.ubuntu.com/stable/ubuntu-help/sound-usespeakers.html";

// The player's side of a host-managed output route: whether it failed, whether playback is to
// resume once it is rebound, and how often the player asked for recovery.
struct OutputRouteRecoveryState {
    bool lost = false;
    // The player's wish to play as staff, the schedule, the service or support last set it, kept
    // up to date both ways whether or not the route is lost; a failure that paused the player
    // leaves it as it was.
    bool resumeWanted = false;
    int requests = 0;
    // How often the player reported its wish, a report that repeats the last one included: a
    // pause of a player that already shows paused still tells the host that it holds.
    int wishReports = 0;

    bool operator==(const OutputRouteRecoveryState &) const = default;
};

} // namespace qavi
