#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/player/domain/cache_policy.h"

#include <QString>

#include <functional>
#include <memory>

namespace qavi {

class ContentKeyVault;
class TrackCacheManager;

// Builds a device's cache over the folder "audio_cache" of the application-support folder (shared
// by every device of the process, never per device): waits for the stored capacity, makes the
// manager with its bytes and loads it. When `disposal` is cancelled (the owner goes away) before
// or while this runs, the manager is disposed instead of being loaded or once its load ended; the
// result is the manager either way.
Task<std::shared_ptr<TrackCacheManager>> buildTrackCacheManager(QString appSupportFolder,
                                                                std::shared_ptr<ContentKeyVault> vault,
                                                                std::function<Task<CacheCapacity>()> readCapacity,
                                                                CancellationToken disposal);

} // namespace qavi
