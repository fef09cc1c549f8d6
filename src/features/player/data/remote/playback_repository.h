#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/stream_handle.h"

#include <QString>

namespace qavi {

class PlaybackRemoteDatasource;

// Stream and download handles and playback slots, as domain values.
class PlaybackRepository {
public:
    virtual ~PlaybackRepository() = default;
    virtual Task<StreamHandle> streamHandle(QString trackId, AudioQuality quality) = 0;
    virtual Task<StreamHandle> downloadHandle(QString trackId, AudioQuality quality) = 0;
    // The granted slot's session id.
    virtual Task<QString> acquireSlot(QString channelId) = 0;
    virtual Task<> releaseSlot(QString sessionId, CancellationToken cancel = {}) = 0;
};

class PlaybackRepositoryImpl final : public PlaybackRepository {
public:
    // Borrows the data source, which outlives the repository.
    explicit PlaybackRepositoryImpl(PlaybackRemoteDatasource &remote) : m_remote(remote) {}

    Task<StreamHandle> streamHandle(QString trackId, AudioQuality quality) override;
    Task<StreamHandle> downloadHandle(QString trackId, AudioQuality quality) override;
    Task<QString> acquireSlot(QString channelId) override;
    Task<> releaseSlot(QString sessionId, CancellationToken cancel = {}) override;

private:
    PlaybackRemoteDatasource &m_remote;
};

} // namespace qavi

namespace qavi::music::v1 {
class StreamHandle;
}

namespace qavi {
// The domain form of a wire stream handle.
StreamHandle streamHandleFromWire(const music::v1::StreamHandle &handle);
} // namespace qavi
