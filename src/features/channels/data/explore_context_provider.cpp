#include "features/channels/data/explore_context_provider.h"

#include "features/channels/data/explore_context_refresher.h"
#include "features/channels/domain/channels_repository.h"

namespace qavi {

ExploreContextProvider::ExploreContextProvider(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch,
                                               DeviceTokenSource *tokens, const Clock &clock,
                                               Scheduler &scheduler, AppLifecycle &lifecycle)
    : FetchedValue<ExploreContext>([&repository](CancellationToken cancel) { return repository.getExploreContext(std::move(cancel)); }, epoch, tokens,
                                   QStringLiteral("channels.explore")),
      m_clock(clock),
      m_scheduler(scheduler),
      m_lifecycle(lifecycle)
{
}

ExploreContextProvider::~ExploreContextProvider() = default;

void ExploreContextProvider::onBuildStarted()
{
    // The old refresher may be the caller (its timer or its resume handler asked for this fetch),
    // so it is stopped now and deleted once control is back in the event loop.
    if (m_refresher) {
        m_refresher->dispose();
        m_refresher->deleteLater();
    }
    m_refresher = new ExploreContextRefresher([this] { invalidate(); }, m_clock, m_scheduler, m_lifecycle, this);
}

void ExploreContextProvider::onFetched(const ExploreContext &context)
{
    m_refresher->scheduleFor(context, m_clock.utcNow());
}

} // namespace qavi
