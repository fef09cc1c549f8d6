#pragma once

#include <QString>

#include <optional>

namespace qavi {

// Why playback is silent or at risk, in words staff can act on. The order is fixed: the banner
// picks its icon by position.
enum class PlaybackIssueCategory {
    offlinePlayingFromCache,
    offlineSilent,
    networkBlocked,
    networkSlow,
    storageUnavailable,
    audioOutputMissing,
    serviceSideError,
};

// "offline_playing_from_cache", "offline_silent", … : the category's name in log lines and notes.
QString playbackIssueCategoryKey(PlaybackIssueCategory category);

// silent: no music is heard; atRisk: music still plays, but may stop.
enum class PlaybackImpact { silent, atRisk };

// One playback issue. Only offlinePlayingFromCache carries a field (whether the next track is
// already in the cache); every other kind is its category alone, and equality follows that.
class PlaybackHealthIssue {
public:
    static PlaybackHealthIssue of(PlaybackIssueCategory category) { return PlaybackHealthIssue(category, false); }
    static PlaybackHealthIssue offlinePlayingFromCache(bool nextTrackCached)
    {
        return PlaybackHealthIssue(PlaybackIssueCategory::offlinePlayingFromCache, nextTrackCached);
    }

    PlaybackIssueCategory category() const { return m_category; }
    PlaybackImpact impact() const
    {
        return m_category == PlaybackIssueCategory::offlinePlayingFromCache ? PlaybackImpact::atRisk
                                                                            : PlaybackImpact::silent;
    }
    // Meaningful for offlinePlayingFromCache only (false for the others).
    bool nextTrackCached() const { return m_nextTrackCached; }

    bool operator==(const PlaybackHealthIssue &other) const
    {
        return m_category == other.m_category && m_nextTrackCached == other.m_nextTrackCached;
    }

private:
    PlaybackHealthIssue(PlaybackIssueCategory category, bool nextTrackCached)
        : m_category(category),
          m_nextTrackCached(category == PlaybackIssueCategory::offlinePlayingFromCache && nextTrackCached)
    {
    }

    PlaybackIssueCategory m_category;
    bool m_nextTrackCached;
};

// How an issue is confirmed before it is shown: by lasting its category's window, by failing on
// two different tracks, or not at all when its cause was reported rather than inferred from the
// silence (the output route saying its output is gone).
enum class PlaybackIssueConfirmation { elapsedTime, distinctFailingTracks, observed };

// The classifier's verdict. Without an issue it means: music should be playing, is silent, and
// no cause is established.
struct PlaybackIssueAssessment {
    std::optional<PlaybackHealthIssue> issue;
    PlaybackIssueConfirmation confirmation = PlaybackIssueConfirmation::elapsedTime;
    std::optional<QString> failingTrackId;

    bool operator==(const PlaybackIssueAssessment &) const = default;
};

// A quieter status than an issue: silence that is expected.
enum class PlaybackStatusNote { outsideScheduledHours, channelHasNoTracks };

} // namespace qavi
