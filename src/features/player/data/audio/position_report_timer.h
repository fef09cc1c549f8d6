#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace qavi {

// When a playing player reports its position. Each report wakes the event loop, so there is no
// polling: one timer is aimed at the next moment a report matters, and reading the position there
// aims the next one.
//
// The moments that matter: the first movement after a start or seek (it confirms that audio
// really advances; reported often until seen), each decision mark (a time before the end at which
// playback decisions fall), and otherwise a report at the longest every idle interval. While
// something shows the position, reports come often throughout.
//
// A timer that fires early (long timers are coarse) finds the mark not yet reached and is aimed at
// the rest, so a mark is reported once its moment has come, never before.
class PositionReportTimer {
public:
    struct Options {
        std::chrono::milliseconds frequentInterval{100};
        std::chrono::milliseconds idleInterval{5000};
        // Times before the end.
        std::vector<Duration> decisionMarks;
    };
    // `readPosition` returns the playing position now; `report` publishes it (called with what
    // `readPosition` returned, from the timer's callback).
    PositionReportTimer(Scheduler &scheduler, Options options, std::function<Duration()> readPosition,
                        std::function<void(Duration)> report);

    // Starts reporting (after a start or seek: the next movement is awaited); does nothing
    // while running unless `restart`.
    void start(Duration from, std::optional<Duration> duration);
    void restart(Duration from, std::optional<Duration> duration);
    void stop();
    bool isActive() const { return m_timer.isActive(); }
    void setDuration(std::optional<Duration> duration) { m_duration = duration; }
    // Reports often (something shows the position); takes effect at once.
    void setFrequent(bool frequent);

    // The wait before the next report, given the position just read.
    std::chrono::milliseconds nextDelay(Duration position) const;

private:
    void arm(std::chrono::milliseconds delay);
    void onTimer();

    Scheduler &m_scheduler;
    Options m_options;
    std::function<Duration()> m_readPosition;
    std::function<void(Duration)> m_report;
    Scheduler::Timer m_timer;
    std::optional<Duration> m_duration;
    Duration m_startedAt{0};
    bool m_moved = false;
    bool m_frequent = false;
};

} // namespace qavi
