#pragma once

#include "core/async/clock.h"

#include <QString>

#include <array>
#include <optional>

namespace qavi {

// The back-off of a track that waits for the output: when it is loaded again after the output
// refused it, ended it soon after it started or went away under it, and which reports of the
// output are news that load it sooner. Whatever mix of reports and failures comes, at any pace,
// it costs at most one load per step of the back-off (1, 2, 4, 8, then 15 s): a load brought
// forward by news takes the place of the one due, it does not come on top of it.
//
// Plain bookkeeping on the times its caller gives; it arms no timer and loads nothing.
class OutputRetryPolicy {
public:
    // What the platform told of the output.
    enum class Report {
        // The outputs changed, or the sound server answers again after a stall.
        change,
        // An output is there again after none was.
        outputReturn,
        // The sound server is back after its outputs could not be told (a restart).
        serverReturn,
    };

    static constexpr Duration kFirstDelay = std::chrono::seconds(1);
    static constexpr Duration kLongestDelay = std::chrono::seconds(15);
    // Loads of the waiting track are never closer together than this, news or not, but for the
    // sound server's return: what refused them is gone for sure.
    static constexpr Duration kLoadSpacing = std::chrono::seconds(1);
    // A track that played this long before the output failed it again begins a new count; one that
    // failed sooner keeps counting, however often it starts.
    static constexpr Duration kSteadyAfter = std::chrono::seconds(60);
    // Reports of two kinds told within this of each other tell one event.
    static constexpr Duration kSameEventWithin = std::chrono::seconds(1);

    // The delay after the `failures`-th failure in a row: 1, 2, 4, 8, then 15 s.
    static Duration delayAfter(int failures);

    // A load of `trackId` begins. A load of the waiting track before its due time takes the due
    // load's place.
    void loadStarted(const QString &trackId, MonotonicTime now);
    // The load of `trackId` got as far as playing.
    void playing(const QString &trackId, MonotonicTime now);
    // The output failed `trackId` (refused its load, ended it soon after its start, or went away
    // under it). Answers when it is due to load again.
    MonotonicTime failed(const QString &trackId, MonotonicTime now);
    // The track is retried for a failure of its own, or no longer waits: nothing is due.
    void stopWaiting();
    // The output the track waited for is there again, news: what failed while it was away says
    // nothing of it, so the count starts again, once in the track's wait (an output that keeps
    // coming back could otherwise hold the track at its first delays).
    void restartOnce();
    // Forgets the track's count: it played to its end, another track is due, or the selection went.
    void forget();

    // Whether a report at `now` is news: none of its kind came within the delay of the step the
    // track is at (at least `window`), nor other news just before but for the sound server's
    // return; an output away longer than that is news when it returns. A report that follows the
    // last of its kind sooner says nothing new (outputs that flap, a starved sound server).
    // Remembers it as the last of its kind.
    bool takeReport(Report report, MonotonicTime now, Duration window = Duration::zero());
    // When a load for news told at `now` may begin: at once for the sound server's return, else
    // once loads may follow each other.
    MonotonicTime newsLoadAt(Report report, MonotonicTime now) const;
    // Whether news was told since the last load began: what refused that load may be gone.
    bool newsSinceLoad() const { return m_newsSinceLoad; }

    // How long until loads may follow each other again.
    Duration spacingLeft(MonotonicTime now) const;
    // The delay of the step the track is at: the one it waits out now, or the one the next failure
    // would bring while it plays.
    Duration stepDelay(MonotonicTime now) const;
    // When the waiting track is due to load (none: it does not wait for the output).
    std::optional<MonotonicTime> dueAt() const { return m_waiting ? m_dueAt : std::nullopt; }
    bool waiting() const { return m_waiting; }
    int failures() const { return m_failures; }
    const QString &trackId() const { return m_trackId; }

private:
    bool steady(MonotonicTime now) const;

    QString m_trackId;
    int m_failures = 0;
    bool m_restarted = false;
    bool m_waiting = false;
    std::optional<MonotonicTime> m_dueAt;
    // The due time a load brought forward took: the next step counts from there.
    std::optional<MonotonicTime> m_takenDue;
    std::optional<MonotonicTime> m_playingSince;
    std::optional<MonotonicTime> m_lastLoadAt;
    bool m_newsSinceLoad = false;
    std::array<std::optional<MonotonicTime>, 3> m_lastReportAt;
    std::optional<MonotonicTime> m_lastNewsAt;
};

} // namespace qavi
