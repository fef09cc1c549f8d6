#pragma once

#include "core/async/task.h"
#include "features/player/data/audio/device_media_session.h"
#include "features/player/data/audio/prepared_source_lease.h"
#include "features/player/domain/player_track.h"

#include <exception>
#include <memory>

namespace qavi {

// Whether a source goes to the selected deck or ahead of a crossfade to the standby deck.
enum class PreparedSourcePurpose { active, standby };

// A lease whose source can tell the last error of a read (the download-through source); the
// engine uses it to explain a playback failure.
class LastReadFailureSource {
public:
    virtual ~LastReadFailureSource() = default;
    virtual std::exception_ptr lastReadFailure() const = 0;
};

// The engine's view of source resolution: a playable source for a track, with its cache
// protection, as a lease. Fails with PreparationCancelledException when cancelled.
class AudioSourcePreparer {
public:
    virtual ~AudioSourcePreparer() = default;
    virtual Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack track, PreparationCancellation cancellation,
                                                               PreparedSourcePurpose purpose, MediaItem mediaItem,
                                                               bool bypassCache) = 0;
};

} // namespace qavi
