/*
 * Reads a track cache's byte counts into observable storage figures and runs two clears, one of
 * the evictable cache and one of all audio data. Loading opens the cache, subscribes to its change
 * signal and publishes a snapshot; later signals publish again unless a clear is running. The busy
 * flag is shared by both clears, while a second flag marks the all-data clear so that later
 * callers can join it. Each coroutine checks after its awaits that the controller still exists
 * before touching members.
 */
#include "features/storage/data/storage_controller.h"

#include "core/logging/app_logger.h"
#include "features/player/data/cache/track_cache_manager.h"

#include <algorithm>

namespace qavi {

double StorageStats::usedFraction() const
{
    if (capacity <= 0)
        return 0.0;
    // Dividing as doubles keeps the fraction: 50 of 200 gives 0.25, where integers would give 0.
    // Usage of 150 against a limit of 100 is held at 1.0.
    return std::clamp(double(used) / double(capacity), 0.0, 1.0);
}

StorageController::StorageController(CacheSource cache, ClearAllAudioData clearAll, ReloadDownloads reloadDownloads,
                                     QObject *parent)
    : QObject(parent), m_cache(std::move(cache)), m_clearAllService(std::move(clearAll)),
      m_reloadDownloads(std::move(reloadDownloads))
{
}

StorageController::~StorageController() = default;

StorageStats StorageController::read(const TrackCacheManager &manager)
{
    return StorageStats{manager.totalBytes(), manager.pinnedBytes(), manager.protectedBytes(), manager.maxBytes()};
}

void StorageController::publish(const TrackCacheManager &manager)
{
    m_view.set(StorageView{false, read(manager), std::nullopt});
}

void StorageController::follow(TrackCacheManager *manager)
{
    // Repeated loads of the same manager keep one connection, so a change publishes once.
    if (m_followed == manager)
        return;
    if (m_followed)
        disconnect(m_followed, nullptr, this, nullptr);
    m_followed = manager;
    connect(manager, &TrackCacheManager::changed, this, [this] {
        // A running clear publishes its figures once at its end.
        if (!m_busy && m_followed)
            publish(*m_followed);
    });
}

Task<> StorageController::load()
{
    // Expires when the controller, sole owner of m_life, is destroyed during an await.
    const std::weak_ptr<int> life = m_life;
    TrackCacheManager *manager = nullptr;
    std::exception_ptr failure;
    try {
        auto opening = m_cache();
        manager = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired())
        co_return;
    // The error is handled only after the lifetime check, because writing the view needs a live
    // controller.
    if (failure) {
        // A reload keeps the figures on screen.
        if (!m_view.value().stats)
            m_view.set(StorageView{false, std::nullopt, describeException(failure)});
        std::rethrow_exception(failure);
    }
    follow(manager);
    publish(*manager);
}

Task<> StorageController::clearCache()
{
    if (m_clearingAll || m_busy)
        co_return;
    const std::weak_ptr<int> life = m_life;
    m_busy = true;
    TrackCacheManager *manager = nullptr;
    std::exception_ptr failure;
    try {
        auto opening = m_cache();
        manager = co_await std::move(opening);
        auto clearing = manager->clearEvictable();
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired())
        co_return;
    m_busy = false;
    // If opening succeeded but clearing threw, the figures are still refreshed before the error is
    // rethrown; if opening threw, the pointer is null and the view stays as it was.
    if (manager) {
        follow(manager);
        publish(*manager);
    }
    if (failure)
        std::rethrow_exception(failure);
}

Task<> StorageController::clearAllAudioData()
{
    if (!m_clearingAll) {
        // Busy without m_clearingAll means clearCache holds the flag, so there is no shared run to
        // join.
        if (m_busy)
            co_return;
        m_clearAll = SharedTask<>(runClearAll());
    }
    // The local copy keeps this await independent of the member, which a later run replaces.
    const SharedTask<> running = *m_clearAll;
    co_await running;
}

Task<> StorageController::runClearAll()
{
    const std::weak_ptr<int> life = m_life;
    m_clearState.set(AudioDataClearState{AudioDataClearStatus::clearing, nullptr, std::nullopt, ++m_runs});
    m_busy = true;
    m_clearingAll = true;
    std::optional<AudioDataClearResult> result;
    std::exception_ptr failure;
    try {
        auto clearing = m_clearAllService();
        result = co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired())
        co_return;
    if (result)
        m_clearState.set(AudioDataClearState{AudioDataClearStatus::succeeded, nullptr, result, m_runs});
    else
        m_clearState.set(AudioDataClearState{AudioDataClearStatus::failed, failure, std::nullopt, m_runs});
    // Released before the reloads, so cache changes publish again and a new clear may start
    // meanwhile.
    m_busy = false;
    m_clearingAll = false;
    if (!result)
        co_return;  // the figures stay until the cache changes next
    try {
        if (m_reloadDownloads) {
            auto reloading = m_reloadDownloads();
            co_await std::move(reloading);
        }
    } catch (...) {
        // The downloads screen shows its own load error; the clear itself succeeded.
    }
    if (life.expired())
        co_return;
    try {
        co_await load();
    } catch (...) {
        // The view carries the error of a failed first read; a reload keeps the figures.
    }
}

} // namespace qavi
