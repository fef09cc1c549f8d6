#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/playback.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of PlaybackService: one operation per method, each a POST to
// "/qavi.music.v1.PlaybackService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class PlaybackServiceClient {
public:
    explicit PlaybackServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<AcquirePlaybackSlotResponse> acquirePlaybackSlot(
        const AcquirePlaybackSlotRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<ReleasePlaybackSlotResponse> releasePlaybackSlot(
        const ReleasePlaybackSlotRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetOfflineLeaseResponse> getOfflineLease(const GetOfflineLeaseRequest &request,
                                                  std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
