/*
 * Two triggers lead to the same refresh callback: a timer armed after each successful fetch, and
 * the app's resumed signal. Both pass through refresh(), which goes quiet once dispose() has run.
 */
#include "features/channels/data/explore_context_refresher.h"

#include "core/platform/app_lifecycle.h"
#include "features/channels/domain/explore_refresh.h"

namespace qavi {

ExploreContextRefresher::ExploreContextRefresher(std::function<void()> refresh, const Clock &clock,
                                                 Scheduler &scheduler, AppLifecycle &lifecycle, QObject *parent)
    : QObject(parent), m_refresh(std::move(refresh)), m_clock(clock), m_scheduler(scheduler)
{
    m_lifecycleConnection = connect(&lifecycle, &AppLifecycle::resumed, this, &ExploreContextRefresher::onResumed);
}

ExploreContextRefresher::~ExploreContextRefresher()
{
    dispose();
}

void ExploreContextRefresher::scheduleFor(const ExploreContext &context, UtcTime now)
{
    m_timer.cancel();
    // A disposed refresher must not arm a timer again.
    if (m_disposed)
        return;
    m_lastFetch = now;
    m_slotEnd = context.slotEndsAt;
    // Without a delay no timer is armed, and only a resume can ask for a refresh.
    if (const auto delay = exploreContextRefreshDelay(context, now))
        m_timer = m_scheduler.singleShot(*delay, [this] { refresh(); });
}

void ExploreContextRefresher::dispose()
{
    m_disposed = true;
    m_timer.cancel();
    disconnect(m_lifecycleConnection);
}

void ExploreContextRefresher::onResumed()
{
    if (exploreResumeRefreshDue(m_lastFetch, m_slotEnd, m_clock.utcNow()))
        refresh();
}

void ExploreContextRefresher::refresh()
{
    // The callback may dispose this refresher, so nothing touches members after it.
    if (!m_disposed && m_refresh)
        m_refresh();
}

} // namespace qavi
