#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/player/domain/audio_quality.h"

#include <QString>
#include <QStringList>

namespace qavi {

class ApiTransport;

} // namespace qavi

namespace qavi::music::v1 {
class StreamHandle;
class AcquirePlaybackSlotResponse;
class OfflineLease;
} // namespace qavi::music::v1

namespace qavi {

// The playback session's unary calls to the catalogue and playback services; one call each, no
// time limit at this level. Borrows both transports, which outlive it.
class PlaybackRemoteDatasource {
public:
    PlaybackRemoteDatasource(ApiTransport &catalogTransport, ApiTransport &playbackTransport);
    virtual ~PlaybackRemoteDatasource() = default;

    virtual Task<music::v1::StreamHandle> getStreamHandle(QString trackId, AudioQuality quality);
    virtual Task<music::v1::StreamHandle> getDownloadHandle(QString trackId, AudioQuality quality);
    virtual Task<music::v1::AcquirePlaybackSlotResponse> acquireSlot(QString channelId);
    // `cancel` aborts the request (a caller that stopped waiting ends it).
    virtual Task<> releaseSlot(QString sessionId, CancellationToken cancel = {});
    virtual Task<music::v1::OfflineLease> getOfflineLease(QStringList trackIds);

private:
    ApiTransport &m_catalog;
    ApiTransport &m_playback;
};

// The wire value of a quality (never 0, "unspecified").
int audioQualityWireValue(AudioQuality quality);

} // namespace qavi
