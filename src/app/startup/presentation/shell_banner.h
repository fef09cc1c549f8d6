#pragma once

#include "features/player/domain/playback_health_issue.h"
#include "features/support/domain/support_session.h"

#include <QString>

#include <optional>

namespace qavi {

// Which one of the shell's banners is on top.
enum class ShellBanner {
    none,
    supportSession,
    supportRestoring,
    takeover,
    silentPlaybackIssue,
    stationStopped,
    atRiskPlaybackIssue,
    update,
    statusNote,
};

// Everything the choice looks at.
struct ShellBannerInputs {
    // None while the support state has no value yet.
    std::optional<SupportSessionState> support;
    // Set (also to an empty text) while a takeover message waits to be read.
    std::optional<QString> takeoverMessage;
    std::optional<PlaybackHealthIssue> issue;
    bool stationStopped = false;
    bool updateAvailable = false;
    std::optional<PlaybackStatusNote> note;
};

// The first banner that applies, in a fixed order: a running support session, support putting
// playback back, a takeover message, a silent playback issue, a stopped station, a playback issue
// at risk, then, only when no issue is shown, the update and the status note.
ShellBanner chooseBanner(const ShellBannerInputs &inputs);

} // namespace qavi
