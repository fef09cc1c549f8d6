/*
 * Turns bursts of reconnect signals into single counter steps, and uses those steps to repeat a
 * load that failed. Each load runs between beginBuild and endBuild; a step that arrives in between
 * is remembered until the outcome is known.
 */
#include "core/network/connectivity_restored_epoch.h"

#include <utility>

namespace qavi {

ConnectivityRestoredEpoch::ConnectivityRestoredEpoch(Scheduler &scheduler, QObject *parent)
    : ValueNotifier<int>(0, parent), m_scheduler(scheduler)
{
}

void ConnectivityRestoredEpoch::signalRestored()
{
    // Each signal replaces the pending timer: signals at 0, 1 and 2 s raise the epoch once, at 5
    // s.
    m_timer = m_scheduler.singleShot(kSettleDelay, [this] { set(value() + 1); });
}

RefetchAfterReconnect::RefetchAfterReconnect(ConnectivityRestoredEpoch &epoch, std::function<void()> reload,
                                             QObject *parent)
    : QObject(parent), m_reload(std::move(reload))
{
    connect(&epoch, &ValueNotifierBase::changed, this, &RefetchAfterReconnect::onEpochChanged);
}

std::uint64_t RefetchAfterReconnect::beginBuild()
{
    m_failed = false;
    m_loading = true;
    m_restoredWhileLoading = false;
    return ++m_build;
}

void RefetchAfterReconnect::endBuild(std::uint64_t build, bool failed)
{
    // When load 2 began before load 1 ended, the end of load 1 is ignored and the flags stay those
    // of load 2.
    if (build != m_build)
        return;
    m_loading = false;
    const bool restored = std::exchange(m_restoredWhileLoading, false);
    if (!failed)
        return;
    if (!restored) {
        m_failed = true;
        return;
    }
    // Queued, so that the failed load has ended before the next one starts.
    QMetaObject::invokeMethod(
        this,
        [this, build] {
            // Another load may have begun while this call was queued; it then takes precedence.
            if (build == m_build && !m_loading && m_reload)
                m_reload();
        },
        Qt::QueuedConnection);
}

void RefetchAfterReconnect::onEpochChanged()
{
    if (m_loading) {
        m_restoredWhileLoading = true;
        return;
    }
    if (!m_failed)
        return;
    // Disarmed before the call, so one failure leads to one reload.
    m_failed = false;
    if (m_reload)
        m_reload();
}

} // namespace qavi
