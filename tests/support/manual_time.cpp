/*
 * Runs timers in virtual time from a map sorted by due instant and then by creation order. add()
 * puts an entry in the map, advance() takes out the earliest one, sets the clocks to its due
 * instant and calls it. Map and timer handle share ownership of the entry, and cancel() reaches
 * back through the entry's owner pointer.
 */
#include "support/manual_time.h"

namespace qavi::test {

class ManualTime::Entry final : public Scheduler::TimerEntry {
public:
    void cancel() override
    {
        if (!active)
            return;
        active = false;
        // `key` must match the entry's current place in the map, which is why advance() updates it
        // when it rearms a periodic timer.
        if (owner)
            owner->m_timers.erase(key);
    }
    bool isActive() const override { return active; }

    ManualTime *owner = nullptr;
    Key key;
    Duration interval{};
    bool repeat = false;
    bool active = true;
    Callback callback;
};

ManualTime::ManualTime(UtcTime start) : m_utc(start), m_monotonic(std::chrono::hours(1000)) {}

ManualTime::~ManualTime()
{
    // Handles can outlive this object; with the owner cleared, a later cancel() does not touch the
    // destroyed map.
    auto timers = std::exchange(m_timers, {});
    for (auto &[key, entry] : timers) {
        entry->active = false;
        entry->owner = nullptr;
    }
}

UtcTime ManualTime::defaultStart()
{
    using namespace std::chrono;
    return UtcTime(sys_days(year(2026) / January / 1));
}

Scheduler::Timer ManualTime::singleShot(Duration delay, Callback callback)
{
    return add(delay, Duration::zero(), std::move(callback));
}

Scheduler::Timer ManualTime::periodic(Duration interval, Callback callback)
{
    return add(interval, interval, std::move(callback));
}

Scheduler::Timer ManualTime::add(Duration delay, Duration interval, Callback callback)
{
    auto entry = std::make_shared<Entry>();
    entry->owner = this;
    // A negative delay counts as zero. The sequence number keeps keys unique, so timers due at the
    // same instant fire in the order they were added.
    entry->key = Key{m_monotonic + std::max(delay, Duration::zero()), m_nextSequence++};
    entry->interval = interval;
    entry->repeat = interval > Duration::zero();
    entry->callback = std::move(callback);
    m_timers.emplace(entry->key, entry);
    return Timer(entry);
}

void ManualTime::advance(Duration by)
{
    const MonotonicTime target = m_monotonic + by;
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
        auto entry = m_timers.begin()->second;
        m_timers.erase(m_timers.begin());
        const auto due = entry->key.first;
        // Adding the difference, not assigning, keeps an offset set with setUtcNow().
        m_utc += due - m_monotonic;
        m_monotonic = due;
        if (entry->repeat) {
            // Rearmed before the callback runs, so the callback can cancel its own timer. With a
            // 10 ms interval, advance(25 ms) fires at 10 and 20 and leaves the next at 30.
            entry->key = Key{due + entry->interval, m_nextSequence++};
            m_timers.emplace(entry->key, entry);
        } else {
            entry->active = false;
        }
        auto callback = entry->callback;
        callback();
    }
    m_utc += target - m_monotonic;
    m_monotonic = target;
}

int ManualTime::pendingTimerCount() const
{
    return int(m_timers.size());
}

} // namespace qavi::test
