/*
 * Keeps the shared state through which background pre-downloaders take turns: one current holder,
 * byte commitments, demand flags and recency refreshers, recorded per holder. Freeing the slot or
 * changing a demand calls the matching listeners synchronously, after the state has changed.
 * Listener lists are copied before they are called, and refreshers are collected before they are
 * awaited, so callbacks may change the registrations. There is no locking here, so calls must not
 * overlap across threads.
 */
#include "features/player/data/downloads/prefetch_runway_slot.h"

#include <algorithm>

namespace qavi {

bool PrefetchRunwaySlot::tryAcquire(Holder holder)
{
    // Acquiring again is allowed but not counted: a single release frees the slot however often
    // its holder acquired it.
    if (m_holder != nullptr && m_holder != holder)
        return false;
    m_holder = holder;
    return true;
}

void PrefetchRunwaySlot::release(Holder holder)
{
    if (m_holder == nullptr || m_holder != holder)
        return;
    // Cleared before the listeners run, so one of them can acquire the slot from inside its
    // callback.
    m_holder = nullptr;
    callAll(m_releaseListeners);
}

void PrefetchRunwaySlot::commit(Holder holder, RunwayCommitment commitment)
{
    // Replaces the holder's earlier figures instead of adding to them, which keeps one entry per
    // holder and the sums free of double counting.
    for (auto &entry : m_commitments) {
        if (entry.first == holder) {
            entry.second = commitment;
            return;
        }
    }
    m_commitments.emplace_back(holder, commitment);
}

qint64 PrefetchRunwaySlot::otherCommittedBytes(Holder holder) const
{
    qint64 sum = 0;
    for (const auto &[owner, commitment] : m_commitments) {
        if (owner != holder)
            sum += commitment.committedBytes;
    }
    return sum;
}

qint64 PrefetchRunwaySlot::otherRunwayBytes(Holder holder) const
{
    qint64 sum = 0;
    for (const auto &[owner, commitment] : m_commitments) {
        if (owner != holder)
            sum += commitment.runwayBytes;
    }
    return sum;
}

void PrefetchRunwaySlot::setDemand(Holder holder, bool demand)
{
    const auto found = std::find(m_demandHolders.begin(), m_demandHolders.end(), holder);
    const bool present = found != m_demandHolders.end();
    // An unchanged demand returns early, so listeners hear only real changes and a holder is
    // listed at most once.
    if (present == demand)
        return;
    if (demand)
        m_demandHolders.push_back(holder);
    else
        m_demandHolders.erase(found);
    callAll(m_demandListeners);
}

bool PrefetchRunwaySlot::hasDemand(Holder holder) const
{
    return std::find(m_demandHolders.begin(), m_demandHolders.end(), holder) != m_demandHolders.end();
}

bool PrefetchRunwaySlot::hasDemandFromOthers(Holder holder) const
{
    return std::any_of(m_demandHolders.begin(), m_demandHolders.end(), [&](Holder other) { return other != holder; });
}

std::function<void()> PrefetchRunwaySlot::addReleaseListener(Listener listener)
{
    return addTo(m_releaseListeners, m_nextListenerId++, std::move(listener));
}

std::function<void()> PrefetchRunwaySlot::addDemandListener(Listener listener)
{
    return addTo(m_demandListeners, m_nextListenerId++, std::move(listener));
}

std::function<void()> PrefetchRunwaySlot::addTo(const std::shared_ptr<ListenerList> &list, std::uint64_t id,
                                                Listener listener)
{
    // The shared pointer keeps a callback alive in the snapshot even if it removes itself while
    // running. A listener removed during a round may still be called in that round.
    list->push_back({id, std::make_shared<Listener>(std::move(listener))});
    std::weak_ptr<ListenerList> weak = list;
    return [weak, id] {
        // A second removal, or one after the slot is gone, finds nothing to erase.
        if (auto entries = weak.lock()) {
            std::erase_if(*entries, [id](const ListenerEntry &entry) { return entry.id == id; });
        }
    };
}

void PrefetchRunwaySlot::callAll(const std::shared_ptr<ListenerList> &list)
{
    // The copy decides who is called this time; listeners may add or remove listeners meanwhile.
    const ListenerList snapshot = *list;
    for (const auto &entry : snapshot)
        (*entry.callback)();
}

void PrefetchRunwaySlot::registerRecencyRefresh(Holder holder, RecencyRefresher refresher)
{
    // Held by shared pointer so that replacing a refresher does not destroy the one still running.
    auto shared = std::make_shared<RecencyRefresher>(std::move(refresher));
    for (auto &entry : m_refreshers) {
        if (entry.first == holder) {
            entry.second = std::move(shared);
            return;
        }
    }
    m_refreshers.emplace_back(holder, std::move(shared));
}

Task<> PrefetchRunwaySlot::refreshRecencyOfOthers(Holder holder, CacheInstallationView &view)
{
    // Refreshers may be replaced or withdrawn while one runs: run over the list as it is now.
    std::vector<std::shared_ptr<RecencyRefresher>> others;
    for (const auto &[owner, refresher] : m_refreshers) {
        if (owner != holder)
            others.push_back(refresher);
    }
    // Each refresher finishes before the next starts; one that throws ends the walk and the error
    // reaches the caller. The view must stay alive until then.
    for (const auto &refresher : others)
        co_await (*refresher)(view);
}

void PrefetchRunwaySlot::withdraw(Holder holder)
{
    // Bookkeeping goes first, so the listeners called below no longer count this holder's bytes.
    // Demand falls while the slot is still held; release then wakes those waiting for it.
    std::erase_if(m_commitments, [holder](const auto &entry) { return entry.first == holder; });
    std::erase_if(m_refreshers, [holder](const auto &entry) { return entry.first == holder; });
    setDemand(holder, false);
    release(holder);
}

} // namespace qavi
