/*
 * Works as a chain of values: evaluate, dismiss and clearEvidence change nothing in place but
 * return the next state, which the caller has to keep, since the spell starts and failing tracks
 * that confirm an issue live in it. Each of them also drops the expired dismissals. nextDeadline
 * tells when an evaluation with unchanged input could come out differently.
 */
#include "features/player/domain/playback_issue_display_rules.h"

namespace qavi {

using namespace std::chrono_literals;

Duration playbackIssueConfirmationFor(PlaybackIssueCategory category)
{
    switch (category) {
    case PlaybackIssueCategory::audioOutputMissing:
    case PlaybackIssueCategory::offlineSilent:
    case PlaybackIssueCategory::networkBlocked:
    case PlaybackIssueCategory::networkSlow:
        return 12s;
    case PlaybackIssueCategory::serviceSideError:
    case PlaybackIssueCategory::storageUnavailable:
    case PlaybackIssueCategory::offlinePlayingFromCache:
        return 60s;
    }
    return 60s;
}

std::map<PlaybackIssueCategory, MonotonicTime> PlaybackIssueDisplayRules::unexpired(MonotonicTime now) const
{
    std::map<PlaybackIssueCategory, MonotonicTime> kept;
    for (const auto &[category, at] : dismissals) {
        // A dismissal exactly 30 minutes old has expired.
        if (now - at < kDismissalLasts)
            kept.emplace(category, at);
    }
    return kept;
}

// Checks the age itself, so an expired entry still in the map does not hide its category.
bool PlaybackIssueDisplayRules::isDismissed(PlaybackIssueCategory category, MonotonicTime now) const
{
    const auto found = dismissals.find(category);
    return found != dismissals.end() && now - found->second < kDismissalLasts;
}

std::optional<MonotonicTime> PlaybackIssueDisplayRules::spellStart() const
{
    if (!assessedIssue)
        return std::nullopt;
    return assessedIssue->impact() == PlaybackImpact::silent ? silentSince : offlineSince;
}

PlaybackIssueDisplayRules PlaybackIssueDisplayRules::clearEvidence(MonotonicTime now) const
{
    PlaybackIssueDisplayRules next;
    next.dismissals = unexpired(now);
    return next;
}

PlaybackIssueDisplayRules PlaybackIssueDisplayRules::evaluate(const std::optional<PlaybackIssueAssessment> &assessment,
                                                              MonotonicTime now) const
{
    // Nothing to report: every spell, failing track and shown issue ends.
    if (!assessment)
        return clearEvidence(now);

    // Starts from an empty state, so whatever is not carried over below ends here. A shown issue
    // therefore disappears unless this evaluation confirms it again.
    PlaybackIssueDisplayRules next;
    next.dismissals = unexpired(now);

    if (!assessment->issue) {
        // Silent without an established cause: the silent spell goes on.
        next.silentSince = silentSince.value_or(now);
        next.failingTrackIds = failingTrackIds;
        // A shown at-risk issue is dropped here, because it says music still plays, while this
        // assessment means silence.
        if (displayed && displayed->impact() == PlaybackImpact::silent && !next.isDismissed(displayed->category(), now))
            next.displayed = displayed;
        return next;
    }

    const PlaybackHealthIssue &issue = *assessment->issue;
    const bool silent = issue.impact() == PlaybackImpact::silent;
    next.assessedIssue = issue;
    next.confirmation = assessment->confirmation;
    // The start survives a change of cause: silent since 0 s as networkSlow, then offlineSilent
    // from 10 s, is confirmed by elapsed time at 12 s, not at 22 s.
    if (silent)
        next.silentSince = silentSince.value_or(now);
    // Only cached playback starts an offline spell; offlineSilent merely keeps a running one.
    // Cached playback from 0 s, silence at 50 s and cached playback again at 55 s is thus
    // confirmed at 60 s.
    if (issue.category() == PlaybackIssueCategory::offlinePlayingFromCache)
        next.offlineSince = offlineSince.value_or(now);
    else if (issue.category() == PlaybackIssueCategory::offlineSilent)
        next.offlineSince = offlineSince;
    if (silent) {
        // A set, so one track failing repeatedly counts once and the second distinct id confirms.
        // The ids last as long as the silence does.
        next.failingTrackIds = failingTrackIds;
        if (assessment->failingTrackId)
            next.failingTrackIds.insert(*assessment->failingTrackId);
    }

    bool confirmed = false;
    if (assessment->confirmation == PlaybackIssueConfirmation::observed) {
        confirmed = true;
    } else if (assessment->confirmation == PlaybackIssueConfirmation::distinctFailingTracks) {
        confirmed = next.failingTrackIds.size() >= 2;
    } else if (const auto start = next.spellStart()) {
        confirmed = now - *start >= playbackIssueConfirmationFor(issue.category());
    }
    if (confirmed && !next.isDismissed(issue.category(), now))
        next.displayed = issue;
    return next;
}

std::optional<MonotonicTime> PlaybackIssueDisplayRules::nextDeadline(MonotonicTime now) const
{
    if (!assessedIssue)
        return std::nullopt;
    std::optional<MonotonicTime> earliest;
    const auto consider = [&](MonotonicTime candidate) {
        // Strictly later than now, so a deadline already reached is not returned again: silent
        // since 100 s with a 12 s window gives 112 s when asked at 105 s, and nothing at 112 s.
        if (candidate > now && (!earliest || candidate < *earliest))
            earliest = candidate;
    };
    if (const auto start = spellStart(); start && confirmation == PlaybackIssueConfirmation::elapsedTime)
        consider(*start + playbackIssueConfirmationFor(assessedIssue->category()));
    for (const auto &[category, at] : dismissals)
        consider(at + kDismissalLasts);
    return earliest;
}

PlaybackIssueDisplayRules PlaybackIssueDisplayRules::dismiss(PlaybackIssueCategory category, MonotonicTime now) const
{
    PlaybackIssueDisplayRules next = *this;
    next.dismissals = unexpired(now);
    // Dismissing again restarts the 30 minutes. The evidence stays, so an issue that persists can
    // be shown by the first evaluation after the expiry.
    next.dismissals[category] = now;
    if (next.displayed && next.displayed->category() == category)
        next.displayed.reset();
    return next;
}

} // namespace qavi
