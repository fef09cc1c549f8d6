#pragma once

// The service's answers for playing the one channel "ch-1" ("Lobby") of the given tracks: the
// channel, a playback slot, and stream and download handles whose addresses point at
// "/<track id>.wav" on the content network (content type "audio/wav", a 32-byte content key).

#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_connect_service.h"
#include "support/local_content_network.h"

#include <vector>

namespace qavi::test {

inline void answerChannelPlayback(FakeConnectService &service, LocalContentNetwork &network,
                                  const std::vector<qavi::music::v1::Track> &tracks)
{
    namespace v1 = qavi::music::v1;
    v1::GetChannelResponse channel;
    channel.mutable_channel()->set_id("ch-1");
    channel.mutable_channel()->set_name("Lobby");
    for (const auto &track : tracks)
        *channel.add_tracks() = track;
    service.setDefault(QStringLiteral("/qavi.music.v1.ChannelService/GetChannel"), FakeReply::message(channel));
    v1::AcquirePlaybackSlotResponse slot;
    slot.set_session_id("session-1");
    service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"), FakeReply::message(slot));
    service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot"),
                       FakeReply::message(v1::ReleasePlaybackSlotResponse()));
    const auto handle = [&network](const RecordedRequest &request) {
        v1::GetStreamHandleRequest asked;
        asked.ParseFromString(request.message().toStdString());
        v1::GetStreamHandleResponse answer;
        auto *handle = answer.mutable_handle();
        handle->set_track_id(asked.track_id());
        handle->set_url(network.url(u'/' + QString::fromStdString(asked.track_id()) + u".wav?sig=secret")
                            .toString()
                            .toStdString());
        handle->set_content_type("audio/wav");
        handle->set_content_key(std::string(32, 'k'));
        handle->set_key_scheme("AES-256-GCM");
        return FakeReply::message(answer);
    };
    service.setResponder(QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle"), handle);
    service.setResponder(QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle"), handle);
}

} // namespace qavi::test
