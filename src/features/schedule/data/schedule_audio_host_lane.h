#pragma once

#include "core/async/clock.h"

#include <optional>

namespace qavi {

// Start spacing and failure back-off of schedule audio fetches, shared by every pre-downloader of
// the process, so that all devices together start at most one fetch every 20 s and back off
// together when the audio host fails. Monotonic instants.
class ScheduleAudioHostLane {
public:
    static constexpr Duration kStartSpacing = std::chrono::seconds(20);

    // How long a start must still wait: until 20 s after the last start and until the back-off
    // ends; nothing when both lie in the past.
    std::optional<Duration> waitBeforeStart(MonotonicTime now) const;
    void recordStart(MonotonicTime now) { m_lastStart = now; }
    // One more consecutive failure; answers the back-off it imposes (30 s, 60 s when rate-limited,
    // doubled per further failure, at most 600 s).
    Duration recordFailure(MonotonicTime now, bool rateLimited);
    // A success anywhere ends the back-off.
    void recordSuccess();

    int consecutiveFailures() const { return m_failures; }
    const std::optional<MonotonicTime> &backoffUntil() const { return m_backoffUntil; }

private:
    std::optional<MonotonicTime> m_lastStart;
    std::optional<MonotonicTime> m_backoffUntil;
    int m_failures = 0;
};

} // namespace qavi
