#pragma once

#include <chrono>

namespace qavi {

// Domain instants: UTC wall time with microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
// Monotonic instants for intervals, back-off and time-outs; unaffected by wall-clock changes.
using MonotonicTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;
using Duration = std::chrono::microseconds;

// Source of the current time. Injected everywhere so that tests run on a manual clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual UtcTime utcNow() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;

    // The real clocks of the machine.
    static const Clock &system();
};

} // namespace qavi
