#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "features/channels/domain/browse_records.h"

#include <QObject>

#include <functional>
#include <optional>

namespace qavi {

class AppLifecycle;

// Keeps one fetch of the explore context current: a one-shot timer to the end of its time slot, and
// a refresh when the app comes back to the foreground and the last fetch is missing, of an ended
// slot or 300 s old. One refresher lives exactly as long as the fetch that made it.
class ExploreContextRefresher final : public QObject {
    Q_OBJECT
public:
    ExploreContextRefresher(std::function<void()> refresh, const Clock &clock, Scheduler &scheduler,
                            AppLifecycle &lifecycle, QObject *parent = nullptr);
    ~ExploreContextRefresher() override;

    // The fetch succeeded at `now`: remember it and time the next refresh.
    void scheduleFor(const ExploreContext &context, UtcTime now);
    // Stops for good: no timer, no lifecycle, no refresh. Idempotent.
    void dispose();

    bool hasTimer() const { return m_timer.isActive(); }
    std::optional<UtcTime> lastFetch() const { return m_lastFetch; }

private:
    void onResumed();
    void refresh();

    std::function<void()> m_refresh;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    Scheduler::Timer m_timer;
    std::optional<UtcTime> m_lastFetch;
    std::optional<UtcTime> m_slotEnd;
    QMetaObject::Connection m_lifecycleConnection;
    bool m_disposed = false;
};

} // namespace qavi
