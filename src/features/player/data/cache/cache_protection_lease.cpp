/*
 * Gives a track's protection back to the cache at most once per lease, whether through dispose,
 * destruction or assignment. The started release is kept as a shared task, and its presence is
 * what stops a second one.
 */
#include "features/player/data/cache/cache_protection_lease.h"

#include "features/player/data/cache/track_cache_manager.h"

namespace qavi {

CacheProtectionLease::CacheProtectionLease(CacheProtectionLease &&other) noexcept
    : m_cache(std::exchange(other.m_cache, {})), m_trackId(std::move(other.m_trackId)),
      m_release(std::exchange(other.m_release, std::nullopt))
{
}

CacheProtectionLease &CacheProtectionLease::operator=(CacheProtectionLease &&other) noexcept
{
    if (this != &other) {
        // The release must start before the members are overwritten, since it reads the old cache
        // and track id.
        if (!m_release && !m_cache.expired())
            startRelease();
        m_cache = std::exchange(other.m_cache, {});
        m_trackId = std::move(other.m_trackId);
        m_release = std::exchange(other.m_release, std::nullopt);
    }
    return *this;
}

CacheProtectionLease::~CacheProtectionLease()
{
    // An empty or moved-from lease, or one whose cache is gone, has nothing to give back.
    if (!m_release && !m_cache.expired())
        startRelease();
}

void CacheProtectionLease::startRelease()
{
    if (m_release)
        return;
    if (const auto cache = m_cache.lock())
        m_release = SharedTask<>(cache->releaseProtection(m_trackId));
    else
        m_release = SharedTask<>(coInvoke([]() -> Task<> { co_return; }));
}

Task<> CacheProtectionLease::dispose()
{
    startRelease();
    // Waiting on a local copy keeps the task usable if the lease is moved or destroyed meanwhile.
    const SharedTask<> release = *m_release;
    co_await release;
}

} // namespace qavi
