/*
 * Gives each issue category its snake_case key, so the text does not depend on the enumerator's
 * position.
 */
#include "features/player/domain/playback_health_issue.h"

namespace qavi {

QString playbackIssueCategoryKey(PlaybackIssueCategory category)
{
    switch (category) {
    case PlaybackIssueCategory::offlinePlayingFromCache:
        return QStringLiteral("offline_playing_from_cache");
    case PlaybackIssueCategory::offlineSilent:
        return QStringLiteral("offline_silent");
    case PlaybackIssueCategory::networkBlocked:
        return QStringLiteral("network_blocked");
    case PlaybackIssueCategory::networkSlow:
        return QStringLiteral("network_slow");
    case PlaybackIssueCategory::storageUnavailable:
        return QStringLiteral("storage_unavailable");
    case PlaybackIssueCategory::audioOutputMissing:
        return QStringLiteral("audio_output_missing");
    case PlaybackIssueCategory::serviceSideError:
        return QStringLiteral("service_side_error");
    }
    // Reached only by a value outside the enumerators, such as a cast integer; it then yields a
    // null string instead of running off the end of the function.
    return {};
}

} // namespace qavi
