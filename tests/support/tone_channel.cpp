/*
 * Scripts a fake service and a local content server so that a client can fetch a channel, take a
 * playback slot and obtain the address of one generated tone. The WAV is stored first under a path
 * built from the track id, and the stream and download answers later point to that same path.
 * Channel and handle answers are built for each request, while the slot answers are fixed
 * messages.
 */
#include "support/tone_channel.h"

#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/audio_fixtures.h"
#include "support/fake_connect_service.h"
#include "support/local_content_network.h"

namespace qavi::test {

namespace v1 = qavi::music::v1;

void answerOneToneChannel(FakeConnectService &service, LocalContentNetwork &content, const QString &trackId,
                          double toneHz, Duration length, const QString &refusedChannel)
{
    const QString path = u'/' + trackId + u".wav";
    // The key starts with a slash, as in "/t1.wav" for track "t1"; the handle answers build their
    // URL from the same `path`.
    content.files.insert(path.toUtf8(), toneWav(toneHz, length, 0.5));
    const int lengthMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(length).count());
    // Everything is captured by value because requests arrive after this function has returned.
    service.setResponder(QStringLiteral("/qavi.music.v1.ChannelService/GetChannel"),
                         [trackId, lengthMs, refusedChannel](const RecordedRequest &request) {
                             v1::GetChannelRequest asked;
                             asked.ParseFromString(request.message().toStdString());
                             // The emptiness test matters: without it, a request with no channel
                             // id would equal the default empty `refusedChannel` and be refused.
                             if (!refusedChannel.isEmpty() && asked.channel_id() == refusedChannel.toStdString())
                                 return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("revoked"));
                             v1::GetChannelResponse answer;
                             // The asked id is echoed back, so different channels get the same
                             // name and track under their own ids.
                             answer.mutable_channel()->set_id(asked.channel_id());
                             answer.mutable_channel()->set_name("Lobby");
                             auto *track = answer.add_tracks();
                             track->set_id(trackId.toStdString());
                             track->set_title(QString(u"Song " + trackId).toStdString());
                             track->set_duration_ms(lengthMs);
                             return FakeReply::message(answer);
                         });
    v1::AcquirePlaybackSlotResponse slot;
    slot.set_session_id("session-1");
    service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"), FakeReply::message(slot));
    service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot"),
                       FakeReply::message(v1::ReleasePlaybackSlotResponse()));
    // `content` is captured by reference and must outlive any request the service answers with
    // this handler; `path` is a copy. The asked track id is echoed, but the URL leads to the one
    // tone whichever track was named.
    const auto handle = [&content, path](const RecordedRequest &request) {
        v1::GetStreamHandleRequest asked;
        asked.ParseFromString(request.message().toStdString());
        v1::GetStreamHandleResponse answer;
        auto *handle = answer.mutable_handle();
        handle->set_track_id(asked.track_id());
        handle->set_url(content.url(path).toString().toStdString());
        handle->set_content_type("audio/wav");
        handle->set_content_key(std::string(32, 'k'));
        handle->set_key_scheme("AES-256-GCM");
        return FakeReply::message(answer);
    };
    // Streaming and downloading share the handler, so both lead to the same file with the same key
    // fields.
    service.setResponder(QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle"), handle);
    service.setResponder(QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle"), handle);
}

} // namespace qavi::test
