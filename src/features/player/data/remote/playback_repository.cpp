/*
 * Puts domain types between the player and the wire messages. Each repository method forwards to
 * the remote data source, awaits the answer and converts it, so callers see StreamHandle and
 * QString rather than protobuf types. Both kinds of handle share streamHandleFromWire, and errors
 * pass through unchanged.
 */
#include "features/player/data/remote/playback_repository.h"

#include "features/player/data/remote/playback_remote_datasource.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi {

namespace v1 = music::v1;

StreamHandle streamHandleFromWire(const v1::StreamHandle &handle)
{
    StreamHandle domain;
    domain.trackId = QString::fromStdString(handle.track_id());
    domain.url = QString::fromStdString(handle.url());
    domain.contentType = QString::fromStdString(handle.content_type());
    // The key is raw bytes that may contain zeros, so the length is passed explicitly; without it
    // the copy would stop at the first zero byte.
    domain.contentKey = QByteArray(handle.content_key().data(), qsizetype(handle.content_key().size()));
    domain.keyScheme = QString::fromStdString(handle.key_scheme());
    // An absent expiry stays unset instead of becoming the epoch;
    // StreamAuthorizationRepositoryImpl later reads unset as never expiring.
    if (handle.has_expires_at())
        domain.expiresAt = v1::fromTimestamp(handle.expires_at());
    // Gain and analyzer version are set together or not at all, while the measuring time may be
    // missing on its own.
    if (handle.has_loudness()) {
        // A loudness part with unset fields still counts: 0 dB from analyzer 0.
        domain.gainDb = handle.loudness().gain_db();
        domain.analyzerVersion = handle.loudness().analyzer_version();
        if (handle.loudness().has_measured_at())
            domain.measuredAt = v1::fromTimestamp(handle.loudness().measured_at());
    }
    return domain;
}

Task<StreamHandle> PlaybackRepositoryImpl::streamHandle(QString trackId, AudioQuality quality)
{
    auto call = m_remote.getStreamHandle(std::move(trackId), quality);
    const v1::StreamHandle handle = co_await std::move(call);
    co_return streamHandleFromWire(handle);
}

Task<StreamHandle> PlaybackRepositoryImpl::downloadHandle(QString trackId, AudioQuality quality)
{
    auto call = m_remote.getDownloadHandle(std::move(trackId), quality);
    const v1::StreamHandle handle = co_await std::move(call);
    co_return streamHandleFromWire(handle);
}

Task<QString> PlaybackRepositoryImpl::acquireSlot(QString channelId)
{
    auto call = m_remote.acquireSlot(std::move(channelId));
    const v1::AcquirePlaybackSlotResponse response = co_await std::move(call);
    // Only the session id is passed on; it is what releaseSlot takes to give the slot back.
    co_return QString::fromStdString(response.session_id());
}

Task<> PlaybackRepositoryImpl::releaseSlot(QString sessionId, CancellationToken cancel)
{
    auto call = m_remote.releaseSlot(std::move(sessionId), std::move(cancel));
    co_await std::move(call);
}

} // namespace qavi
