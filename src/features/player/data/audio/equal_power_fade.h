#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"

#include <chrono>
#include <functional>
#include <utility>

namespace qavi {

// (incoming, outgoing) = (sin(a), cos(a)) with a = clamp(x, 0, 1) × π/2: the two gains of an
// equal-power crossfade at fraction x; their squares always sum to 1.
std::pair<double, double> equalPowerGains(double x);

// The clock of a crossfade: every tick it hands over the equal-power pair for the elapsed
// fraction, then signals completion. Elapsed time comes from the monotonic clock, so late ticks
// only make the steps coarser and a wall-clock change does nothing.
class EqualPowerFade {
public:
    using Completion = std::function<void()>;
    // (incoming gain, outgoing gain, the fade's generation)
    using GainsAction = std::function<void(double, double, quint64)>;

    static constexpr Duration kLength = std::chrono::seconds(3);
    static constexpr Duration kTick = std::chrono::milliseconds(50);

    EqualPowerFade(const Clock &clock, Scheduler &scheduler, Duration length = kLength, Duration tick = kTick);
    EqualPowerFade(const EqualPowerFade &) = delete;
    EqualPowerFade &operator=(const EqualPowerFade &) = delete;

    // Cancels a running fade and starts anew. No gains at the start itself (the first pair comes
    // with the first tick) and none at completion (the caller sets the final gains).
    void start(Completion onComplete, GainsAction onGains);
    void cancel();

    quint64 generation() const { return m_generation; }
    bool isRunning() const { return m_timer.isActive(); }

private:
    void tick(quint64 generation);

    const Clock &m_clock;
    Scheduler &m_scheduler;
    const Duration m_length;
    const Duration m_tick;
    MonotonicTime m_startedAt{};
    quint64 m_generation = 0;
    Completion m_onComplete;
    GainsAction m_onGains;
    Scheduler::Timer m_timer;
};

} // namespace qavi
