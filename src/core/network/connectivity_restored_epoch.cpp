#include "core/network/connectivity_restored_epoch.h"

namespace qavi {

ConnectivityRestoredEpoch::ConnectivityRestoredEpoch(Scheduler &scheduler, QObject *parent)
    : ValueNotifier<int>(0, parent), m_scheduler(scheduler)
{
}

void ConnectivityRestoredEpoch::signalRestored()
{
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
    return ++m_build;
}

void RefetchAfterReconnect::markFailed(std::uint64_t build)
{
    if (build == m_build)
        m_failed = true;
}

void RefetchAfterReconnect::onEpochChanged()
{
    if (!m_failed)
        return;
    m_failed = false;
    if (m_reload)
        m_reload();
}

} // namespace qavi
