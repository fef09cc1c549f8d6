/*
 * Builds one protobuf request per method, sends it through a client made for that call and returns
 * the part of the answer the caller needs. Handles go over the catalogue transport; slots and
 * offline leases go over the playback transport. No state is kept between calls, and failures pass
 * to the awaiting caller as exceptions.
 */
#include "features/player/data/remote/playback_remote_datasource.h"

#include "gen/qavi/music/v1/catalog_service_client.h"
#include "gen/qavi/music/v1/playback_service_client.h"

namespace qavi {

namespace v1 = music::v1;

int audioQualityWireValue(AudioQuality quality)
{
    // There is no default label, so a compiler can warn when a new quality is not handled. The
    // return after the switch covers a value outside the enum, which is sent as MP3 128.
    switch (quality) {
    case AudioQuality::mp3_128:
        return v1::AUDIO_QUALITY_MP3_128;
    case AudioQuality::mp3_320:
        return v1::AUDIO_QUALITY_MP3_320;
    case AudioQuality::lossless:
        return v1::AUDIO_QUALITY_LOSSLESS;
    }
    return v1::AUDIO_QUALITY_MP3_128;
}

PlaybackRemoteDatasource::PlaybackRemoteDatasource(ApiTransport &catalogTransport, ApiTransport &playbackTransport)
    : m_catalog(catalogTransport), m_playback(playbackTransport)
{
}

Task<v1::StreamHandle> PlaybackRemoteDatasource::getStreamHandle(QString trackId, AudioQuality quality)
{
    v1::GetStreamHandleRequest request;
    request.set_track_id(trackId.toStdString());
    request.set_quality(static_cast<v1::AudioQuality>(audioQualityWireValue(quality)));
    const v1::CatalogServiceClient client(m_catalog);
    auto call = client.getStreamHandle(request);
    const v1::GetStreamHandleResponse response = co_await std::move(call);
    // The handle is a part of the response, which ends with this coroutine, so the task carries
    // its own value. If the service left the handle unset, protobuf yields a default one with
    // empty fields rather than an error.
    co_return response.handle();
}

Task<v1::StreamHandle> PlaybackRemoteDatasource::getDownloadHandle(QString trackId, AudioQuality quality)
{
    v1::GetDownloadHandleRequest request;
    request.set_track_id(trackId.toStdString());
    request.set_quality(static_cast<v1::AudioQuality>(audioQualityWireValue(quality)));
    const v1::CatalogServiceClient client(m_catalog);
    // Takes the same arguments as getStreamHandle but is a separate service method; both answer
    // with the same handle type.
    auto call = client.getDownloadHandle(request);
    const v1::GetDownloadHandleResponse response = co_await std::move(call);
    co_return response.handle();
}

Task<v1::AcquirePlaybackSlotResponse> PlaybackRemoteDatasource::acquireSlot(QString channelId)
{
    v1::AcquirePlaybackSlotRequest request;
    request.set_channel_id(channelId.toStdString());
    const v1::PlaybackServiceClient client(m_playback);
    auto call = client.acquirePlaybackSlot(request);
    const v1::AcquirePlaybackSlotResponse response = co_await std::move(call);
    co_return response;
}

Task<> PlaybackRemoteDatasource::releaseSlot(QString sessionId, CancellationToken cancel)
{
    v1::ReleasePlaybackSlotRequest request;
    request.set_session_id(sessionId.toStdString());
    const v1::PlaybackServiceClient client(m_playback);
    // The token goes into the request itself, so cancelling ends the call and not just the wait
    // for it.
    auto call = client.releasePlaybackSlot(request, cancel);
    co_await std::move(call);
}

Task<v1::OfflineLease> PlaybackRemoteDatasource::getOfflineLease(QStringList trackIds)
{
    v1::GetOfflineLeaseRequest request;
    // Ids are sent in the given order with duplicates kept; an empty list still makes a call, with
    // no ids in it.
    for (const auto &id : trackIds)
        request.add_track_ids(id.toStdString());
    const v1::PlaybackServiceClient client(m_playback);
    auto call = client.getOfflineLease(request);
    const v1::GetOfflineLeaseResponse response = co_await std::move(call);
    co_return response.lease();
}

} // namespace qavi
