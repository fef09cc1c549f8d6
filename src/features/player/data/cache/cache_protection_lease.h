#pragma once

#include "core/async/shared_task.h"
#include "core/async/task.h"

#include <QString>

#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;

// Keeps one track from eviction until released. The first dispose() starts the release and every
// later call waits for that same release; destroying an unreleased lease releases it. A lease may
// outlive its cache: the release then does nothing. Releasing never fails.
class CacheProtectionLease {
public:
    CacheProtectionLease() = default;
    CacheProtectionLease(CacheProtectionLease &&other) noexcept;
    CacheProtectionLease &operator=(CacheProtectionLease &&other) noexcept;
    CacheProtectionLease(const CacheProtectionLease &) = delete;
    CacheProtectionLease &operator=(const CacheProtectionLease &) = delete;
    ~CacheProtectionLease();

    const QString &trackId() const { return m_trackId; }
    // True once dispose() was called (or for an empty lease).
    bool isReleased() const { return !m_cache.lock() || m_release.has_value(); }

    Task<> dispose();

private:
    friend class TrackCacheManager;
    CacheProtectionLease(std::weak_ptr<TrackCacheManager> cache, QString trackId)
        : m_cache(std::move(cache)), m_trackId(std::move(trackId))
    {
    }
    void startRelease();

    std::weak_ptr<TrackCacheManager> m_cache;
    QString m_trackId;
    std::optional<SharedTask<>> m_release;
};

} // namespace qavi
