/*
 * Forwards the playback slot and offline lease operations to connect::unary, each with its own
 * path and response type.
 */
#include "gen/qavi/music/v1/playback_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

// The client does not remember an acquired slot, so what is needed to release it must be kept by
// the caller.
Task<AcquirePlaybackSlotResponse> PlaybackServiceClient::acquirePlaybackSlot(
    const AcquirePlaybackSlotRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<AcquirePlaybackSlotResponse>(
        *m_transport, "/qavi.music.v1.PlaybackService/AcquirePlaybackSlot", request, std::move(token));
}

Task<ReleasePlaybackSlotResponse> PlaybackServiceClient::releasePlaybackSlot(
    const ReleasePlaybackSlotRequest &request, std::optional<CancellationToken> token) const
{
    // Nothing calls this automatically: destroying the client releases no slot.
    return connect::unary<ReleasePlaybackSlotResponse>(
        *m_transport, "/qavi.music.v1.PlaybackService/ReleasePlaybackSlot", request, std::move(token));
}

Task<GetOfflineLeaseResponse> PlaybackServiceClient::getOfflineLease(const GetOfflineLeaseRequest &request,
                                                                     std::optional<CancellationToken> token) const
{
    // The lease is only returned, not stored or checked for expiry here.
    return connect::unary<GetOfflineLeaseResponse>(*m_transport, "/qavi.music.v1.PlaybackService/GetOfflineLease",
                                                   request, std::move(token));
}

} // namespace qavi::music::v1
