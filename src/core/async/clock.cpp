/*
 * Implements the real clock on the standard system and steady clocks, cutting finer ticks to whole
 * microseconds.
 */
#include "core/async/clock.h"

namespace qavi {

namespace {

class SystemClock final : public Clock {
public:
    UtcTime utcNow() const override
    {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    MonotonicTime monotonicNow() const override
    {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::steady_clock::now());
    }
};

} // namespace

const Clock &Clock::system()
{
    // Built on the first call, then shared for the rest of the run.
    static const SystemClock clock;
    return clock;
}

} // namespace qavi
