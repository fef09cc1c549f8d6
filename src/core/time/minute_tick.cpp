/*
 * Publishes ticks from two sources, a repeating timer and the return to the foreground, through
 * one method that stores the tick before announcing it.
 */
#include "core/time/minute_tick.h"

#include "core/platform/app_lifecycle.h"

namespace qavi {

AppMinuteTick::AppMinuteTick(Scheduler &scheduler, AppLifecycle &lifecycle, QObject *parent) : QObject(parent)
{
    connect(&lifecycle, &AppLifecycle::resumed, this, [this] { publish(true); });
    m_timer = scheduler.periodic(kInterval, [this] { publish(false); });
}

void AppMinuteTick::publish(bool catchUp)
{
    m_current = MinuteTick{catchUp};
    Q_EMIT ticked(m_current);
}

} // namespace qavi
