/*
 * Turns elapsed monotonic time into crossfade gains on a periodic timer. start and cancel both
 * raise the generation, and a tick carrying an older one does nothing.
 */
#include "features/player/data/audio/equal_power_fade.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qavi {

std::pair<double, double> equalPowerGains(double x)
{
    // Halfway, x = 0.5 gives a = π/4 and both gains are about 0.707.
    const double a = std::clamp(x, 0.0, 1.0) * std::numbers::pi / 2.0;
    return {std::sin(a), std::cos(a)};
}

EqualPowerFade::EqualPowerFade(const Clock &clock, Scheduler &scheduler, Duration length, Duration tick)
    : m_clock(clock), m_scheduler(scheduler), m_length(length), m_tick(tick)
{
}

void EqualPowerFade::start(Completion onComplete, GainsAction onGains)
{
    // Must come before the generation is read, because cancel changes it.
    cancel();
    const quint64 generation = m_generation;
    m_startedAt = m_clock.monotonicNow();
    m_onComplete = std::move(onComplete);
    m_onGains = std::move(onGains);
    m_timer = m_scheduler.periodic(m_tick, [this, generation] { tick(generation); });
}

void EqualPowerFade::cancel()
{
    m_timer.cancel();
    ++m_generation;
}

void EqualPowerFade::tick(quint64 generation)
{
    if (generation != m_generation)
        return;
    const auto elapsed = m_clock.monotonicNow() - m_startedAt;
    const double x = static_cast<double>(elapsed.count()) / static_cast<double>(m_length.count());
    if (x >= 1.0) {
        // Callbacks are cleared and the timer cancelled before completion is signalled, so a fade
        // started from inside the callback is left running.
        auto complete = std::exchange(m_onComplete, {});
        m_onGains = {};
        cancel();
        if (complete)
            complete();
        return;
    }
    const auto [incoming, outgoing] = equalPowerGains(x);
    // A copy: the action may start another fade.
    auto gains = m_onGains;
    if (gains)
        gains(incoming, outgoing, generation);
}

} // namespace qavi
