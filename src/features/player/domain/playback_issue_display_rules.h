#pragma once

#include "core/async/clock.h"
#include "features/player/domain/playback_health_issue.h"

#include <QSet>
#include <QString>

#include <map>
#include <optional>

namespace qavi {

// How long an issue of the category must last before it is shown.
Duration playbackIssueConfirmationFor(PlaybackIssueCategory category);

// Turns a stream of assessments into a steady decision about which issue the banner shows: an
// issue is shown once it is confirmed, a silent spell keeps one start across changing causes, and
// a dismissed category stays hidden for 30 minutes. Instants are monotonic, so a change of the
// wall clock neither confirms nor expires anything.
class PlaybackIssueDisplayRules {
public:
    static constexpr Duration kDismissalLasts = std::chrono::minutes(30);

    std::optional<PlaybackHealthIssue> assessedIssue;
    PlaybackIssueConfirmation confirmation = PlaybackIssueConfirmation::elapsedTime;
    std::optional<MonotonicTime> silentSince;
    std::optional<MonotonicTime> offlineSince;
    QSet<QString> failingTrackIds;
    std::optional<PlaybackHealthIssue> displayed;
    std::map<PlaybackIssueCategory, MonotonicTime> dismissals;

    bool operator==(const PlaybackIssueDisplayRules &) const = default;

    // `assessment` none: nothing to report.
    PlaybackIssueDisplayRules evaluate(const std::optional<PlaybackIssueAssessment> &assessment,
                                       MonotonicTime now) const;
    // The next instant at which the outcome can change without a new input.
    std::optional<MonotonicTime> nextDeadline(MonotonicTime now) const;
    PlaybackIssueDisplayRules dismiss(PlaybackIssueCategory category, MonotonicTime now) const;
    // The initial value with the unexpired dismissals.
    PlaybackIssueDisplayRules clearEvidence(MonotonicTime now) const;

    bool isDismissed(PlaybackIssueCategory category, MonotonicTime now) const;

private:
    std::map<PlaybackIssueCategory, MonotonicTime> unexpired(MonotonicTime now) const;
    // When the present spell began: the silent start for a silent issue, else the offline start.
    std::optional<MonotonicTime> spellStart() const;
};

} // namespace qavi
