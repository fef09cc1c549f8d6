#pragma once

#include "features/channels/data/fetched_value.h"
#include "features/channels/domain/browse_records.h"

#include <memory>

namespace qavi {

class AppLifecycle;
class ChannelsRepository;
class ExploreContextRefresher;

// The explore context as the explore screen watches it: fetched again when its time slot ends, when
// the app comes back to the foreground and a refresh is due, when the device token changes, and
// after a reconnect when the fetch failed.
class ExploreContextProvider final : public FetchedValue<ExploreContext> {
public:
    ExploreContextProvider(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch,
                           DeviceTokenSource *tokens, const Clock &clock, Scheduler &scheduler,
                           AppLifecycle &lifecycle);
    ~ExploreContextProvider() override;

    // The refresher of the current fetch.
    const ExploreContextRefresher &refresher() const { return *m_refresher; }

protected:
    void onBuildStarted() override;
    void onFetched(const ExploreContext &context) override;

private:
    const Clock &m_clock;
    Scheduler &m_scheduler;
    AppLifecycle &m_lifecycle;
    ExploreContextRefresher *m_refresher = nullptr;   // child; replaced by every fetch
};

} // namespace qavi
