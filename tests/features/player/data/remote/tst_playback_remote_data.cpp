// The playback session's data layer against the fake service: stream and download
// authorizations, offline leases, channel contexts and track mapping.

#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/time/iso8601.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "features/player/data/remote/player_track_mapper.h"
#include "features/player/data/remote/stream_authorization_repository_impl.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

// Drives the stream, lease and channel code with replies queued on a fake service, then checks the
// mapped result and often the request that was sent. A reply is queued under a service path before
// the task starts; the task then goes from repository through datasource to transport, and the
// fixture waits for its end. Measured gains branch off into a callback that the fixture keeps
// open, so tests can settle it after the authorization is done. Timeouts follow the manual clock,
// while replies arrive in real time.
const QString kStreamHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle");
const QString kDownloadHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle");
const QString kOfflineLease = QStringLiteral("/qavi.music.v1.PlaybackService/GetOfflineLease");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
const QString kListChannels = QStringLiteral("/qavi.music.v1.ChannelService/ListChannels");

UtcTime at(const char *iso)
{
    return *parseIsoInstant(QString::fromLatin1(iso));
}

// Expiry and loudness are left unset unless asked for, because the tests rely on an absent field
// being told apart from a filled one.
v1::GetStreamHandleResponse handleResponse(const std::string &url, bool withExpiry, bool withLoudness)
{
    v1::GetStreamHandleResponse response;
    auto *handle = response.mutable_handle();
    handle->set_track_id("t1");
    handle->set_url(url);
    handle->set_content_type("audio/mpeg");
    // 32 bytes is the key length AES-256 needs, which lets the result count as encrypted.
    handle->set_content_key(std::string(32, 'k'));
    handle->set_key_scheme("AES-256-GCM");
    if (withExpiry)
        *handle->mutable_expires_at() = v1::toTimestamp(at("2026-01-01T01:00:00Z"));
    if (withLoudness) {
        handle->mutable_loudness()->set_gain_db(-4.5);
        handle->mutable_loudness()->set_analyzer_version(7);
        *handle->mutable_loudness()->mutable_measured_at() = v1::toTimestamp(at("2025-12-01T00:00:00Z"));
    }
    return response;
}

v1::Track wireTrack(const std::string &id, int durationMs = 0)
{
    v1::Track track;
    track.set_id(id);
    track.set_title("Title " + id);
    track.set_artist("Artist");
    track.set_duration_ms(durationMs);
    return track;
}

// The data layer over the fake service, with a recorder of the gains it hands on.
struct Fixture {
    FakeConnectService service;
    // Takes its address from service, so service must be declared first. The same order matters
    // below, where each layer is built from the ones above it.
    FakeApiTransport transport{service.baseUrl()};
    ManualTime time;
    InstalledLogger log;
    PlaybackRemoteDatasource remote{transport, transport};
    PlaybackRepositoryImpl repository{remote};
    QList<QPair<QString, TrackGainEntry>> recorded;
    // Holds every gain recording open until a test settles it, with success or with an exception.
    Promise<void> recordingDone;
    // Read through a lambda at call time, so a test can set it after the fixture is built. Unset
    // means no paired device.
    std::optional<QString> pairedDeviceId;
    StreamAuthorizationRepositoryImpl authorizations{
        repository, remote, time, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)),
        [this](QString trackId, TrackGainEntry entry) -> Task<> {
            // Runs before the first suspension, so the entry is visible even while the recording
            // is still open. Both parameters are taken by value and so live in the coroutine frame
            // after the caller has moved on.
            recorded.push_back({trackId, entry});
            const auto done = recordingDone.future();
            co_await done;
        },
        [this] { return pairedDeviceId; }};
    ChannelPlaybackDatasource channels{transport};
    PlayerRepositoryImpl players{channels};

    // Waits for a task, then returns its value or rethrows its error. A task that hangs becomes an
    // exception after 10 s, because QVERIFY returns without a value and can't be used in a
    // function that must return one.
    template<typename T>
    T run(Task<T> task)
    {
        TaskProbe<T> probe(std::move(task));
        if (!probe.waitDone(std::chrono::seconds(10)))
            throw std::runtime_error("task did not end");
        // Must come before the value is read, as a failed task has none.
        if (probe.failed())
            std::rethrow_exception(probe.error());
        // A Task<void> has no value to move out, so this branch must not be compiled for it.
        if constexpr (!std::is_void_v<T>)
            return std::move(*probe.value());
    }
};

} // namespace

// Slots that call the service build their own Fixture, so queued replies and counted requests
// don't carry over between them.
class TestPlaybackRemoteData : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A missing expiry becomes the explicit kNeverExpires value and not an empty optional, so it
    // can be dereferenced here.
    void aHandleWithoutExpiryNeverExpires()
    {
        Fixture f;
        f.service.enqueue(kStreamHandle, FakeReply::message(handleResponse("https://cdn.example/t1.mp3?sig=1", false, false)));
        const auto authorization = f.run(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_320));
        QCOMPARE(*authorization.expiry, StreamAuthorization::kNeverExpires);
        QVERIFY(authorization.isEncrypted());
        QCOMPARE(authorization.url.host(), QStringLiteral("cdn.example"));
        QCOMPARE(authorization.contentType, QStringLiteral("audio/mpeg"));
        // The reply had no loudness, so the gain callback must not be called.
        QVERIFY(f.recorded.isEmpty());
        // Decodes the bytes that were sent, to check that the app's mp3_320 maps to the matching
        // wire value.
        v1::GetStreamHandleRequest sent;
        QVERIFY(sent.ParseFromString(f.service.requestsTo(kStreamHandle).at(0).message().toStdString()));
        QCOMPARE(sent.track_id(), "t1");
        QCOMPARE(sent.quality(), v1::AUDIO_QUALITY_MP3_320);
    }

    void aHandleWithLoudnessRecordsItsGainWithoutWaiting()
    {
        Fixture f;
        f.service.enqueue(kDownloadHandle, FakeReply::message(handleResponse("https://cdn.example/t1", true, true)));
        // The recording never completes while the authorization is awaited.
        const auto authorization = f.run(f.authorizations.authorizeDownload(QStringLiteral("t1"), AudioQuality::lossless));
        QCOMPARE(*authorization.expiry, at("2026-01-01T01:00:00Z"));
        QCOMPARE(f.recorded.size(), 1);
        QCOMPARE(f.recorded[0].first, QStringLiteral("t1"));
        // Gain, analyzer version and time of measurement are handed on unchanged.
        QCOMPARE(f.recorded[0].second, (TrackGainEntry{-4.5, 7, at("2025-12-01T00:00:00Z")}));
        // Lets the suspended recording finish while the fixture it refers to still exists.
        f.recordingDone.setValue();
    }

    // The authorization has already succeeded when the recording fails, so the error has no caller
    // to reach and ends up in the log.
    void aFailedGainRecordingIsOnlyLogged()
    {
        Fixture f;
        f.service.enqueue(kStreamHandle, FakeReply::message(handleResponse("https://cdn.example/t1", false, true)));
        const auto authorization = f.run(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_128));
        QVERIFY(authorization.hasUrl());
        f.recordingDone.setException(std::make_exception_ptr(std::runtime_error("disk full")));
        // Read with no wait after the exception is set, so the test also relies on the promise
        // resuming its waiter at once.
        QCOMPARE(f.log.sink.records.back().tag, QStringLiteral("player.loudness"));
        QCOMPARE(f.log.sink.records.back().message, QStringLiteral("failed to persist the measured gain for t1"));
    }

    // An empty address is accepted and gives an authorization without a URL, unlike a malformed
    // one, which fails.
    void anEmptyAddressHasNoScheme()
    {
        Fixture f;
        f.service.enqueue(kStreamHandle, FakeReply::message(handleResponse("", false, false)));
        const auto authorization = f.run(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_128));
        QVERIFY(!authorization.hasUrl());
    }

    void anUnparsableAddressFails()
    {
        Fixture f;
        // The "[" opens an IPv6 host that is never closed, so the address can't be parsed.
        f.service.enqueue(kStreamHandle, FakeReply::message(handleResponse("https://[cdn.example/t1", false, false)));
        QCOMPARE(failureOf(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_128)),
                 QStringLiteral("stream handle address could not be parsed"));
    }

    void aHandleUnansweredFor30sTimesOut()
    {
        Fixture f;
        // The service holds its answer for 60000 ms, so the manual clock ends the call long before
        // a reply could.
        f.service.enqueue(kStreamHandle, FakeReply::message(handleResponse("https://cdn.example/t1", false, false)).withDelay(60000));
        TaskProbe<StreamAuthorization> probe(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_128));
        // Nothing may happen at 29 s; one more second reaches the limit of 30 s, and the failure
        // must show with no further wait.
        f.time.advance(std::chrono::seconds(29));
        QVERIFY(!probe.done());
        f.time.advance(std::chrono::seconds(1));
        QVERIFY(probe.failed());
        QCOMPARE(probe.errorText(), QStringLiteral("Operation timed out"));
    }

    // The error text is built from the service's code in snake case, put in brackets, followed by
    // its message.
    void serviceFailuresPassToTheCaller()
    {
        Fixture f;
        f.service.enqueue(kStreamHandle, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("not entitled")));
        QCOMPARE(failureOf(f.authorizations.authorize(QStringLiteral("t1"), AudioQuality::mp3_128)),
                 QStringLiteral("[permission_denied] not entitled"));
    }

    // The reply names no key scheme, so the expected one can come only from the key's length: 32
    // bytes gives AES-256-GCM, 16 bytes gives none.
    void leaseEntries_data()
    {
        QTest::addColumn<int>("keyBytes");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("32-byte key") << 32 << QStringLiteral("AES-256-GCM");
        QTest::newRow("16-byte key") << 16 << QString();
    }
    void leaseEntries()
    {
        QFETCH(int, keyBytes);
        QFETCH(QString, scheme);
        Fixture f;
        v1::GetOfflineLeaseResponse response;
        auto *track = response.mutable_lease()->add_tracks();
        track->set_track_id("t9");
        track->set_content_key(std::string(std::size_t(keyBytes), 'x'));
        f.service.enqueue(kOfflineLease, FakeReply::message(response));
        const auto entries = f.run(f.authorizations.lease({QStringLiteral("t9")}));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].trackId, QStringLiteral("t9"));
        QCOMPARE(entries[0].keyScheme, scheme);
        // A key of another length is still handed on whole, just without a scheme.
        QCOMPARE(entries[0].contentKey.size(), keyBytes);
        // Lease entries carry keys only, so there is no address or content type to expect.
        QVERIFY(!entries[0].hasUrl());
        QVERIFY(entries[0].contentType.isEmpty());
        QCOMPARE(*entries[0].expiry, StreamAuthorization::kNeverExpires);
        // Reads as "encrypted implies a 32-byte key": the 16-byte row must not count as encrypted.
        QVERIFY(!entries[0].isEncrypted() || keyBytes == 32);
    }

    // A lease for another device gives an empty list and no error, while one that names no device
    // is accepted.
    void aLeaseForAnotherDeviceCountsAsNoLease_data()
    {
        QTest::addColumn<QString>("leaseDevice");
        QTest::addColumn<int>("entries");
        QTest::newRow("this device") << QStringLiteral("dev-1") << 2;
        QTest::newRow("no device id") << QString() << 2;
        QTest::newRow("another device") << QStringLiteral("dev-2") << 0;
    }
    void aLeaseForAnotherDeviceCountsAsNoLease()
    {
        QFETCH(QString, leaseDevice);
        QFETCH(int, entries);
        Fixture f;
        f.pairedDeviceId = QStringLiteral("dev-1");
        v1::GetOfflineLeaseResponse response;
        response.mutable_lease()->set_device_id(leaseDevice.toStdString());
        *response.mutable_lease()->mutable_expires_at() = v1::toTimestamp(at("2026-02-01T00:00:00Z"));
        for (const char *id : {"a", "b"}) {
            auto *track = response.mutable_lease()->add_tracks();
            track->set_track_id(id);
            track->set_content_key(std::string(32, 'x'));
        }
        f.service.enqueue(kOfflineLease, FakeReply::message(response));
        const auto lease = f.run(f.authorizations.lease({QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(lease.size(), entries);
        // The "another device" row expects no entries, so there is nothing to index.
        if (entries) {
            QCOMPARE(lease[0].trackId, QStringLiteral("a"));
            QCOMPARE(lease[1].trackId, QStringLiteral("b"));
            // The expiry is set once on the lease; checking the second entry shows that it isn't
            // given to the first alone.
            QCOMPARE(*lease[1].expiry, at("2026-02-01T00:00:00Z"));
        }
    }

    void coverForChannel_data()
    {
        QTest::addColumn<QStringList>("venues");
        QTest::addColumn<bool>("vocals");
        QTest::addColumn<CoverGradient>("cover");
        // "rooftop" has no cover and is skipped; "bar" is the first that has one and gives night,
        // ahead of "cafe".
        QTest::newRow("first matching venue") << QStringList{"rooftop", "bar", "cafe"} << false << CoverGradient::night;
        QTest::newRow("restaurant") << QStringList{"restaurant"} << false << CoverGradient::dine;
        // Vocals are on, yet the venue decides; the flag counts only when no venue matches.
        QTest::newRow("spa") << QStringList{"spa"} << true << CoverGradient::spa;
        QTest::newRow("gym") << QStringList{"gym"} << false << CoverGradient::gym;
        QTest::newRow("cafe") << QStringList{"cafe"} << false << CoverGradient::cafe;
        // "hotel" matches nothing, so vocals choose cafe; without vocals the result is pool, as in
        // the next row.
        QTest::newRow("no venue, vocals") << QStringList{"hotel"} << true << CoverGradient::cafe;
        QTest::newRow("no venue, no vocals") << QStringList{} << false << CoverGradient::pool;
        // "Bar" doesn't match "bar", so the row falls through to the vocals flag and gets pool.
        QTest::newRow("case matters") << QStringList{"Bar"} << false << CoverGradient::pool;
    }
    void coverForChannel()
    {
        QFETCH(QStringList, venues);
        QFETCH(bool, vocals);
        QFETCH(CoverGradient, cover);
        v1::Channel channel;
        for (const auto &venue : venues)
            channel.add_venues(venue.toStdString());
        channel.set_has_vocals(vocals);
        QCOMPARE(PlayerTrackMapper::coverForChannel(channel), cover);
    }

    void aChannelBecomesAContext()
    {
        Fixture f;
        v1::GetChannelResponse response;
        // Differs from the "ch-1" asked for below, so the checks show that context and tracks take
        // the id from the answer.
        response.mutable_channel()->set_id("ch-from-answer");
        response.mutable_channel()->set_name("Morning");
        response.mutable_channel()->set_description("Soft start");
        response.mutable_channel()->add_venues("spa");
        *response.add_tracks() = wireTrack("a", 61500);
        *response.add_tracks() = wireTrack("b");
        *response.add_tracks() = wireTrack("a", 1);
        f.service.enqueue(kGetChannel, FakeReply::message(response));
        const auto context = f.run(f.players.loadContext(QStringLiteral("ch-1")));
        QCOMPARE(context.channelId, QStringLiteral("ch-from-answer"));
        QCOMPARE(context.channelName, QStringLiteral("Morning"));
        QCOMPARE(context.description, QStringLiteral("Soft start"));
        QCOMPARE(context.artworkUrl, std::nullopt);
        QVERIFY(!context.isLive);
        // Three tracks went in and the repeated "a" is dropped. The first one wins: its length
        // stays 61500 ms and not the repeat's 1 ms, and "b" follows it.
        QCOMPARE(context.tracks.size(), 2);
        const PlayerTrack &first = context.tracks[0];
        QCOMPARE(first.id, QStringLiteral("a"));
        QCOMPARE(first.duration, Duration(std::chrono::milliseconds(61500)));
        QCOMPARE(first.channelId, QStringLiteral("ch-from-answer"));
        QCOMPARE(first.playlistName, QStringLiteral("Morning"));
        QCOMPARE(first.cover, CoverGradient::spa);
        // The track has artwork that is present but empty, while the channel's own is absent; code
        // that tests only for presence would treat the two differently.
        QCOMPARE(first.artworkUrl, std::optional<QString>(QString()));
        QCOMPARE(context.tracks[1].id, QStringLiteral("b"));
    }

    // This failure has its own type, ChannelHasNoTracks, so callers can tell it from other errors
    // without reading the text.
    void aChannelWithoutTracksFails()
    {
        Fixture f;
        v1::GetChannelResponse response;
        response.mutable_channel()->set_id("ch-empty");
        f.service.enqueue(kGetChannel, FakeReply::message(response));
        QCOMPARE(failureOf<ChannelHasNoTracks>(f.players.loadContext(QStringLiteral("ch-empty"))),
                 QStringLiteral("channel ch-empty has no tracks"));
    }

    // An absent id means "choose for me": the channels are listed and the first is loaded. An
    // empty string counts as a given id and is sent as it is.
    void loadContextAbsentVersusEmptyChannelId()
    {
        Fixture f;
        v1::ListChannelsResponse list;
        list.add_channels()->set_id("first");
        list.add_channels()->set_id("second");
        // Set as a default and not queued, so a second, unwanted list request would be answered
        // and show up in the count.
        f.service.setDefault(kListChannels, FakeReply::message(list));
        v1::GetChannelResponse channel;
        channel.mutable_channel()->set_id("first");
        *channel.add_tracks() = wireTrack("a");
        f.service.setDefault(kGetChannel, FakeReply::message(channel));

        f.run(f.players.loadContext(std::nullopt));
        QCOMPARE(f.service.requestsTo(kListChannels).size(), std::size_t(1));
        v1::GetChannelRequest asked;
        QVERIFY(asked.ParseFromString(f.service.requestsTo(kGetChannel).at(0).message().toStdString()));
        QCOMPARE(asked.channel_id(), "first");

        f.run(f.players.loadContext(QString()));
        // Still one list request after two loads, so the empty id did not start a lookup.
        QCOMPARE(f.service.requestsTo(kListChannels).size(), std::size_t(1));
        // Requests add up over the test, so index 1 is the second load. Parsing clears the message
        // first, which makes it fine to reuse.
        QVERIFY(asked.ParseFromString(f.service.requestsTo(kGetChannel).at(1).message().toStdString()));
        QCOMPARE(asked.channel_id(), "");
    }

    // An empty list is reported as an error and not as a context without tracks.
    void noChannelsToPlay()
    {
        Fixture f;
        f.service.enqueue(kListChannels, FakeReply::message(v1::ListChannelsResponse()));
        QCOMPARE(failureOf(f.players.loadContext(std::nullopt)), QStringLiteral("no channels available for playback"));
    }

    void stationTracksAreLive()
    {
        // Channel id, name, cover and the live flag are passed in by the caller; the wire track
        // gives only its own details.
        const PlayerTrack track = PlayerTrackMapper::fromProto(wireTrack("x", 1000), QStringLiteral("blk@3"),
                                                               QStringLiteral("Block"), CoverGradient::gym, true);
        QVERIFY(track.isLive);
        QCOMPARE(track.channelId, QStringLiteral("blk@3"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlaybackRemoteData)
#include "tst_playback_remote_data.moc"
