#include "core/async/scheduler.h"

#include "core/async/promise.h"
#include "core/async/system_scheduler.h"

#include <QCoreApplication>
#include <QTimerEvent>

namespace qavi {

Task<> Scheduler::sleep(Duration delay, CancellationToken token)
{
    token.throwIfCancelled();
    // Only the timer callback owns the promise strongly: when the scheduler drops the timer
    // unfired (it was destroyed), the promise breaks and this sleep ends with OperationCancelled.
    auto promise = std::make_shared<Promise<void>>();
    const auto done = promise->future();
    std::weak_ptr<Promise<void>> weak = promise;
    const auto registration = token.onCancel([weak] {
        if (auto p = weak.lock())
            p->setError(OperationCancelled());
    });
    const auto timer = singleShot(delay, [promise = std::move(promise)] { promise->setValue(); });
    co_await done;
}

Scheduler &Scheduler::system()
{
    // A child of the application object, so it goes away with the event loop it serves.
    static SystemScheduler *scheduler = new SystemScheduler(QCoreApplication::instance());
    return *scheduler;
}

class SystemScheduler::Entry final : public Scheduler::TimerEntry {
public:
    Entry(SystemScheduler *owner, int id, Callback callback, bool repeat)
        : owner(owner), id(id), callback(std::move(callback)), repeat(repeat)
    {
    }
    void cancel() override
    {
        if (!active)
            return;
        active = false;
        if (owner) {
            owner->killTimer(id);
            // The caller holds a strong reference, so erasing does not destroy this entry under us.
            owner->m_entries.erase(id);
        }
    }
    bool isActive() const override { return active; }

    SystemScheduler *owner;
    int id;
    Callback callback;
    bool repeat;
    bool active = true;
};

SystemScheduler::SystemScheduler(QObject *parent) : QObject(parent) {}

SystemScheduler::~SystemScheduler()
{
    auto entries = std::exchange(m_entries, {});
    for (auto &[id, entry] : entries) {
        killTimer(id);
        entry->active = false;
        entry->owner = nullptr;
    }
    // `entries` dies here: callbacks owning sleep promises release them, waking their waiters.
}

Scheduler::Timer SystemScheduler::singleShot(Duration delay, Callback callback)
{
    return start(delay, std::move(callback), false);
}

Scheduler::Timer SystemScheduler::periodic(Duration interval, Callback callback)
{
    return start(interval, std::move(callback), true);
}

Scheduler::Timer SystemScheduler::start(Duration interval, Callback callback, bool repeat)
{
    using namespace std::chrono;
    // Round up, so a timer never fires before its time.
    auto ms = duration_cast<milliseconds>(interval + microseconds(999));
    if (ms < milliseconds(0))
        ms = milliseconds(0);
    // Short timers (fades, ticks) need precision; long ones may be coalesced by the system.
    const auto type = ms < seconds(2) ? Qt::PreciseTimer : Qt::CoarseTimer;
    const int id = startTimer(ms, type);
    auto entry = std::make_shared<Entry>(this, id, std::move(callback), repeat);
    m_entries.emplace(id, entry);
    return Timer(entry);
}

void SystemScheduler::timerEvent(QTimerEvent *event)
{
    const auto it = m_entries.find(event->timerId());
    if (it == m_entries.end())
        return;
    auto entry = it->second;
    if (!entry->repeat) {
        killTimer(entry->id);
        entry->active = false;
        m_entries.erase(it);
    }
    // Copy: the callback may cancel this timer or destroy its handle.
    auto callback = entry->callback;
    callback();
}

} // namespace qavi
