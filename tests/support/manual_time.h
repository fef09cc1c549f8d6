#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"

#include <map>
#include <memory>

namespace qavi::test {

// Virtual time for tests: a Clock and a Scheduler whose timers fire only when the test advances
// time, in due order, with the clock set to each timer's due instant while it runs.
class ManualTime final : public Clock, public Scheduler {
public:
    // 2026-01-01T00:00:00Z unless told otherwise.
    explicit ManualTime(UtcTime start = defaultStart());
    ~ManualTime() override;

    static UtcTime defaultStart();

    UtcTime utcNow() const override { return m_utc; }
    MonotonicTime monotonicNow() const override { return m_monotonic; }

    Timer singleShot(Duration delay, Callback callback) override;
    Timer periodic(Duration interval, Callback callback) override;

    // Moves both clocks forward by `by`, running every timer that falls due on the way (also
    // timers that those callbacks start, when they fall due in the same span).
    void advance(Duration by);
    // Runs the timers due now (zero-delay ones).
    void runDue() { advance(Duration::zero()); }
    // Sets the wall clock alone, as a clock change would; timers are not affected.
    void setUtcNow(UtcTime now) { m_utc = now; }

    int pendingTimerCount() const;

private:
    class Entry;
    using Key = std::pair<MonotonicTime, std::uint64_t>;
    Timer add(Duration delay, Duration interval, Callback callback);

    UtcTime m_utc;
    MonotonicTime m_monotonic;
    std::uint64_t m_nextSequence = 0;
    std::map<Key, std::shared_ptr<Entry>> m_timers;
};

} // namespace qavi::test
