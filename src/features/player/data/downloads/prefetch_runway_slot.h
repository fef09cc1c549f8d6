#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/cache_installation_view.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qavi {

// The process-wide meeting point of the background pre-downloaders: one of them at a time may
// run a pre-download; each publishes its byte commitment and its demand so that the others leave
// room and yield; and one that is about to install asks the others to refresh the recency of the
// entries they still need. A ledger and a lock; it never touches the network or the cache.
//
// Holders are compared by identity (their address), never by value.
class PrefetchRunwaySlot {
public:
    using Holder = const void *;
    using Listener = std::function<void()>;
    using RecencyRefresher = std::function<Task<>(CacheInstallationView &view)>;

    PrefetchRunwaySlot() = default;
    PrefetchRunwaySlot(const PrefetchRunwaySlot &) = delete;
    PrefetchRunwaySlot &operator=(const PrefetchRunwaySlot &) = delete;

    // True, and held by `holder`, when free or already held by it.
    bool tryAcquire(Holder holder);
    // Frees the slot when `holder` holds it and then calls the release listeners.
    void release(Holder holder);
    Holder holder() const { return m_holder; }
    bool isHeldBy(Holder holder) const { return m_holder != nullptr && m_holder == holder; }
    bool isFree() const { return m_holder == nullptr; }

    void commit(Holder holder, RunwayCommitment commitment);
    qint64 otherCommittedBytes(Holder holder) const;
    qint64 otherRunwayBytes(Holder holder) const;

    void setDemand(Holder holder, bool demand);
    bool hasDemand(Holder holder) const;
    bool hasDemandFromOthers(Holder holder) const;

    // Each returns the operation that removes exactly that listener again (idempotent).
    [[nodiscard]] std::function<void()> addReleaseListener(Listener listener);
    [[nodiscard]] std::function<void()> addDemandListener(Listener listener);

    void registerRecencyRefresh(Holder holder, RecencyRefresher refresher);
    // Runs the refreshers of every other holder one after another, in registration order.
    Task<> refreshRecencyOfOthers(Holder holder, CacheInstallationView &view);

    // Forgets everything of `holder` and frees the slot if it holds it.
    void withdraw(Holder holder);

private:
    struct ListenerEntry {
        std::uint64_t id;
        std::shared_ptr<Listener> callback;
    };
    using ListenerList = std::vector<ListenerEntry>;

    static std::function<void()> addTo(const std::shared_ptr<ListenerList> &list, std::uint64_t id, Listener listener);
    static void callAll(const std::shared_ptr<ListenerList> &list);

    Holder m_holder = nullptr;
    std::vector<std::pair<Holder, RunwayCommitment>> m_commitments;
    std::vector<std::pair<Holder, std::shared_ptr<RecencyRefresher>>> m_refreshers;
    std::vector<Holder> m_demandHolders;
    // Shared with the removers handed out, which may outlive the slot.
    std::shared_ptr<ListenerList> m_releaseListeners = std::make_shared<ListenerList>();
    std::shared_ptr<ListenerList> m_demandListeners = std::make_shared<ListenerList>();
    std::uint64_t m_nextListenerId = 0;
};

} // namespace qavi
