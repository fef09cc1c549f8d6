/*
 * Reads the stored capacity, then creates and loads the cache manager, while a cancellation hook
 * sharing the flag and manager pointer decides whether loading is skipped and disposal awaited.
 */
#include "features/player/data/cache/track_cache_manager_provider.h"

#include "core/async/spawn.h"
#include "features/player/data/cache/track_cache_manager.h"

namespace qavi {

Task<std::shared_ptr<TrackCacheManager>> buildTrackCacheManager(QString appSupportFolder,
                                                                std::shared_ptr<ContentKeyVault> vault,
                                                                std::function<Task<CacheCapacity>()> readCapacity,
                                                                CancellationToken disposal)
{
    // Registered before anything is awaited, so a disposal at any point is seen.
    std::shared_ptr<TrackCacheManager> manager;
    bool disposed = false;
    // Cancelled during readCapacity(), there is no manager yet, so only the flag is set and load()
    // is skipped later; cancelled during load(), disposal starts at once and is awaited below.
    // Declared after the locals it captures by reference, so it is destroyed before them.
    const auto hook = disposal.onCancel([&] {
        disposed = true;
        if (manager)
            spawn(manager->dispose(), QStringLiteral("player.cache"));
    });

    const CacheCapacity capacity = co_await readCapacity();
    manager = TrackCacheManager::create(appSupportFolder + u'/' + TrackCacheManager::kFolderName, std::move(vault),
                                        cacheCapacityBytes(capacity));
    if (!disposed)
        co_await manager->load();
    if (disposed)
        co_await manager->dispose();
    co_return manager;
}

} // namespace qavi
