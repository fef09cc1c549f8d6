#pragma once

#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/data/health/playback_health_classifier.h"

#include <QObject>

#include <memory>

namespace qavi {

class Clock;
class PlaybackIssueDisplayController;
class Scheduler;

// The paired player's playback issue banner for the whole run of the program: its display
// controller is never rebuilt, so a dismissal lasts its 30 minutes across unpairing, a new pairing
// and a token swap. The device scope of the moment feeds it that device's health inputs; without
// one the inputs are those of a player that plays nothing.
class ProgramPlaybackIssues {
public:
    // Borrows the clock and the scheduler, which outlive this object.
    ProgramPlaybackIssues(const Clock &clock, Scheduler &scheduler, ScopedAppLogger logger);
    ProgramPlaybackIssues(const ProgramPlaybackIssues &) = delete;
    ProgramPlaybackIssues &operator=(const ProgramPlaybackIssues &) = delete;
    ~ProgramPlaybackIssues();

    PlaybackIssueDisplayController &controller() const { return *m_controller; }

    // From now on the banner follows `inputs` (which stays alive until unfollow()).
    void follow(const ValueNotifier<PlaybackHealthInputs> &inputs);
    // Stops following `inputs`; nothing when another source is followed.
    void unfollow(const ValueNotifier<PlaybackHealthInputs> &inputs);

private:
    ValueNotifier<PlaybackHealthInputs> m_inputs;
    std::unique_ptr<PlaybackIssueDisplayController> m_controller;
    const ValueNotifier<PlaybackHealthInputs> *m_source = nullptr;
    // Scopes the connection to the source followed.
    std::unique_ptr<QObject> m_following;
};

} // namespace qavi
