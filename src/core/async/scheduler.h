#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/task.h"

#include <functional>
#include <memory>

namespace qavi {

// Timers and sleeps on the event loop. Injected, so tests advance virtual time instead of waiting.
class Scheduler {
public:
    using Callback = std::function<void()>;

    // Implemented by each scheduler; a Timer refers to it weakly.
    class TimerEntry {
    public:
        virtual ~TimerEntry() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    // Owning handle of one timer: destroying or cancelling it stops the timer. May outlive the
    // scheduler, and may be destroyed from inside its own callback.
    class Timer {
    public:
        Timer() = default;
        explicit Timer(std::weak_ptr<TimerEntry> entry) : m_entry(std::move(entry)) {}
        Timer(Timer &&) noexcept = default;
        Timer &operator=(Timer &&other) noexcept
        {
            if (this != &other) {
                cancel();
                m_entry = std::move(other.m_entry);
            }
            return *this;
        }
        Timer(const Timer &) = delete;
        Timer &operator=(const Timer &) = delete;
        ~Timer() { cancel(); }

        void cancel()
        {
            if (auto entry = m_entry.lock())
                entry->cancel();
            m_entry.reset();
        }
        bool isActive() const
        {
            auto entry = m_entry.lock();
            return entry && entry->isActive();
        }

    private:
        std::weak_ptr<TimerEntry> m_entry;
    };

    virtual ~Scheduler() = default;

    // Runs `callback` once after `delay` (zero or negative: on the next turn of the loop).
    [[nodiscard]] virtual Timer singleShot(Duration delay, Callback callback) = 0;
    // Runs `callback` every `interval`, first after one interval.
    [[nodiscard]] virtual Timer periodic(Duration interval, Callback callback) = 0;

    // Completes after `delay`. Throws OperationCancelled when `token` is cancelled first, or when
    // the scheduler is destroyed while the sleep is pending.
    Task<> sleep(Duration delay, CancellationToken token = {});

    // The event-loop scheduler of the process (the main thread's).
    static Scheduler &system();
};

} // namespace qavi
