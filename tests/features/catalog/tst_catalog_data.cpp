/*
 * Drives the catalog repository through a real transport against a fake service, and checks the
 * mapping in both directions: call arguments to wire requests, and wire responses to the app's own
 * types. A test first queues replies under a method's path, then blocks on the coroutine with
 * `test::await`, and finally compares the returned value with the requests the fake recorded.
 * Expected requests are written as protobuf debug text, so a field sent by mistake shows up as
 * extra text. Every test that calls the service builds its own `Service`, so no replies or
 * recorded requests carry over.
 */
#include "core/network/connect_error.h"
#include "features/catalog/data/catalog_data.h"
#include "features/catalog/data/catalog_wire_mapping.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::catalog;
namespace wire = qavi::music::v1;

namespace {

// Connect addresses a method as /package.Service/Method. The same text keys both the queued
// replies and the recorded requests, so it must match the path the client really posts to.
const QString kListTracks = QStringLiteral("/qavi.music.v1.CatalogService/ListTracks");
const QString kListAlbums = QStringLiteral("/qavi.music.v1.CatalogService/ListAlbums");
const QString kListArtists = QStringLiteral("/qavi.music.v1.CatalogService/ListArtists");
const QString kGetAlbum = QStringLiteral("/qavi.music.v1.CatalogService/GetAlbum");
const QString kGetArtist = QStringLiteral("/qavi.music.v1.CatalogService/GetArtist");

// The request as the service decoded it; fields at their default are not on the wire.
template<typename Message>
QString sentMessage(const test::RecordedRequest &recorded)
{
    Message message;
    const QByteArray bytes = recorded.message();
    // The marker keeps a broken body apart from a message with nothing set, whose debug text is
    // legitimately empty.
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size())))
        return QStringLiteral("<undecodable>");
    // Debug text lists the set fields in field number order on one line, whatever order the code
    // set them in.
    return QString::fromStdString(message.ShortDebugString());
}

// The title is derived from the id, so "t1" becomes "Title t1". The default empty artwork leaves
// that field off the wire.
wire::Track trackMessage(const char *id, const char *artwork = "")
{
    wire::Track track;
    track.set_id(id);
    track.set_title(std::string("Title ") + id);
    track.set_artwork_url(artwork);
    return track;
}

// Declaration order matters here: the transport needs the base URL of a service that already
// exists, and the data layer is built from the transport. Destruction runs in reverse, so the
// service goes last.
struct Service {
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    CatalogData data{transport};
};

} // namespace

// The catalog data layer against the fake service over real HTTP.
class TestCatalogData : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs the arguments of a track search with the exact request text they must
    // produce. The vocals choice travels as an int and is cast back in the test.
    void trackSearchSendsOnlyWhatIsChosen_data()
    {
        QTest::addColumn<QString>("genre");
        QTest::addColumn<QString>("mood");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("vocals");
        QTest::addColumn<QString>("sent");
        QTest::newRow("query only") << QString() << QString() << QStringLiteral("rain") << int(VocalsChoice::any)
                                    << QStringLiteral("query: \"rain\"");
        QTest::newRow("empty query, nothing chosen") << QString() << QString() << QString() << int(VocalsChoice::any)
                                                     << QString();
        QTest::newRow("vocals is 2") << QString() << QString() << QStringLiteral("a") << int(VocalsChoice::vocals)
                                     << QStringLiteral("query: \"a\" vocals: VOCALS_FILTER_VOCALS");
        // The expected order is query, genre, vocals, mood because debug text follows field
        // numbers, not the argument order of `listTracks`.
        QTest::newRow("instrumental is 1")
            << QStringLiteral("jazz") << QStringLiteral("calm") << QStringLiteral("a") << int(VocalsChoice::instrumental)
            << QStringLiteral("query: \"a\" genre: \"jazz\" vocals: VOCALS_FILTER_INSTRUMENTAL mood: \"calm\"");
    }
    // Checks the request twice: as it arrived at the service, and as `listTracksRequestFor` builds
    // it from the same arguments.
    void trackSearchSendsOnlyWhatIsChosen()
    {
        QFETCH(QString, genre);
        QFETCH(QString, mood);
        QFETCH(QString, query);
        QFETCH(int, vocals);
        QFETCH(QString, sent);
        Service s;
        // The reply has to be queued before the call, since `await` does not return until an
        // answer is in. An empty response will do, as only the request is examined.
        s.service.enqueue(kListTracks, test::FakeReply::message(wire::ListTracksResponse()));
        test::await(s.data.repository().listTracks(genre, mood, query, VocalsChoice(vocals)));
        const auto requests = s.service.requestsTo(kListTracks);
        // A failed QCOMPARE leaves the test function, so the index below is reached only when
        // there is a request to look at.
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(sentMessage<wire::ListTracksRequest>(requests[0]), sent);
        // Never a page size, page token or language.
        const auto request = listTracksRequestFor(genre, mood, query, VocalsChoice(vocals));
        QCOMPARE(request.page_size(), 0);
        QVERIFY(request.page_token().empty() && request.language().empty());
        // The wire numbers are written out, so the test pins them apart from the app's own enum:
        // vocals is 2, instrumental is 1 and no choice is 0, the default that stays off the wire.
        QCOMPARE(int(request.vocals()), vocals == int(VocalsChoice::vocals)         ? 2
                                        : vocals == int(VocalsChoice::instrumental) ? 1
                                                                                    : 0);
    }

    // Three wire tracks, two of them with the same id, must come back as three tracks in the same
    // order.
    void tracksAreMappedOneForOneWithDuplicatesKept()
    {
        Service s;
        wire::ListTracksResponse response;
        wire::Track &full = *response.add_tracks();
        // The assignment replaces the whole message, so it must come before the setters; after
        // them it would wipe the artist, album and the rest.
        full = trackMessage("t1", "https://cdn.example/t1.jpg");
        full.set_artist("Ana");
        full.set_album("Blue");
        full.set_duration_ms(185000);
        full.set_bpm(92);
        full.add_genres("jazz");
        full.add_genres("soul");
        full.add_moods("calm");
        full.set_has_vocals(true);
        // Nothing below looks for this value; it is set to show that a wire field the test does
        // not expect back leaves the others intact.
        full.set_isrc("ignored");
        *response.add_tracks() = trackMessage("t2");
        *response.add_tracks() = trackMessage("t1", "https://cdn.example/t1.jpg");
        s.service.enqueue(kListTracks, test::FakeReply::message(response));

        const auto tracks = test::await(s.data.repository().listTracks({}, {}, QStringLiteral("x"), VocalsChoice::any));
        QCOMPARE(tracks.size(), std::size_t(3));
        const Track &t = tracks[0];
        QCOMPARE(t.id, QStringLiteral("t1"));
        QCOMPARE(t.title, QStringLiteral("Title t1"));
        QCOMPARE(t.artist, QStringLiteral("Ana"));
        QCOMPARE(t.album, QStringLiteral("Blue"));
        QCOMPARE(t.artworkUrl, QStringLiteral("https://cdn.example/t1.jpg"));
        QCOMPARE(t.durationMs, 185000);
        QCOMPARE(t.bpm, 92);
        QCOMPARE(t.genres, (std::vector<QString>{QStringLiteral("jazz"), QStringLiteral("soul")}));
        QCOMPARE(t.moods, std::vector<QString>{QStringLiteral("calm")});
        QVERIFY(t.hasVocals);
        // A track without artwork keeps the empty text; the same id twice appears twice.
        QCOMPARE(tracks[1].artworkUrl, QString());
        // Place 2 holds the second "t1", so neither merging by id nor reordering would pass.
        QCOMPARE(tracks[2].id, QStringLiteral("t1"));
        QCOMPARE(tracks[2].artworkUrl, QStringLiteral("https://cdn.example/t1.jpg"));
    }

    // Both replies sit in the queue of one path and are served in order: the first call gets two
    // albums and the token "p2", the second gets an empty page.
    void albumPagesSendTheTokenOfThePageBefore()
    {
        Service s;
        wire::ListAlbumsResponse first;
        auto *album = first.add_albums();
        album->set_id("al-1");
        album->set_name("Blue");
        album->set_artist("Ana");
        album->set_artwork_url("https://cdn.example/al-1.jpg");
        album->set_track_count(12);
        auto *bare = first.add_albums();
        // Only the id is set, to see how the missing name, artist and artwork are mapped.
        bare->set_id("al-2");
        first.set_next_page_token("p2");
        s.service.enqueue(kListAlbums, test::FakeReply::message(first));
        s.service.enqueue(kListAlbums, test::FakeReply::message(wire::ListAlbumsResponse()));

        const AlbumsPage page1 = test::await(s.data.repository().listAlbums(QStringLiteral("blue")));
        QCOMPARE(page1.nextPageToken, QStringLiteral("p2"));
        QCOMPARE(page1.items.size(), std::size_t(2));
        QCOMPARE(page1.items[0], (Album{QStringLiteral("al-1"), QStringLiteral("Blue"), QStringLiteral("Ana"),
                                        QStringLiteral("https://cdn.example/al-1.jpg"), 12}));
        // An album with an empty artwork URL has none, and an empty artist stays empty.
        QVERIFY(!page1.items[1].artworkUrl);
        QCOMPARE(page1.items[1].artist, QString());

        const AlbumsPage page2 = test::await(s.data.repository().listAlbums(QStringLiteral("blue"), page1.nextPageToken));
        // A response without a token gives an empty text, the same value that `listAlbums` sends
        // as no token at all.
        QCOMPARE(page2.nextPageToken, QString());
        QVERIFY(page2.items.empty());

        const auto requests = s.service.requestsTo(kListAlbums);
        // The first call passes no token, so `page_token` is missing from the text; the second
        // carries the "p2" that page one returned.
        QCOMPARE(sentMessage<wire::ListAlbumsRequest>(requests.at(0)), QStringLiteral("query: \"blue\""));
        QCOMPARE(sentMessage<wire::ListAlbumsRequest>(requests.at(1)),
                 QStringLiteral("query: \"blue\" page_token: \"p2\""));
    }

    // One call covers both directions of paging. The token sent, "p1", differs from the token
    // received, "n", so mixing them up would fail.
    void artistPagesFollowTheSameRules()
    {
        Service s;
        wire::ListArtistsResponse response;
        auto *artist = response.add_artists();
        artist->set_id("ar-1");
        artist->set_name("Ana");
        artist->set_track_count(40);
        response.set_next_page_token("n");
        s.service.enqueue(kListArtists, test::FakeReply::message(response));

        const ArtistsPage page = test::await(s.data.repository().listArtists(QStringLiteral("an"), QStringLiteral("p1")));
        QCOMPARE(page.items.size(), std::size_t(1));
        QCOMPARE(page.items[0].name, QStringLiteral("Ana"));
        QVERIFY(!page.items[0].artworkUrl);
        QCOMPARE(page.items[0].trackCount, 40);
        QCOMPARE(page.nextPageToken, QStringLiteral("n"));
        QCOMPARE(sentMessage<wire::ListArtistsRequest>(s.service.requestsTo(kListArtists).at(0)),
                 QStringLiteral("query: \"an\" page_token: \"p1\""));
    }

    // The two methods have separate queues, so both replies can be set up first without their
    // order mattering.
    void albumAndArtistDetailsCarryTheirTracks()
    {
        Service s;
        wire::GetAlbumResponse albumResponse;
        albumResponse.mutable_album()->set_id("al-1");
        albumResponse.mutable_album()->set_artwork_url("https://cdn.example/al.jpg");
        *albumResponse.add_tracks() = trackMessage("t2");
        *albumResponse.add_tracks() = trackMessage("t1");
        s.service.enqueue(kGetAlbum, test::FakeReply::message(albumResponse));
        wire::GetArtistResponse artistResponse;   // the artist left unset
        *artistResponse.add_tracks() = trackMessage("t9");
        s.service.enqueue(kGetArtist, test::FakeReply::message(artistResponse));

        const AlbumDetail album = test::await(s.data.repository().getAlbum(QStringLiteral("al-1")));
        QCOMPARE(album.album.id, QStringLiteral("al-1"));
        QCOMPARE(album.album.artworkUrl, std::optional(QStringLiteral("https://cdn.example/al.jpg")));
        QCOMPARE(album.tracks.size(), std::size_t(2));
        // "t2" was added before "t1", so finding it first shows that the service's order is kept
        // and not sorted by id.
        QCOMPARE(album.tracks[0].id, QStringLiteral("t2"));

        const ArtistDetail artist = test::await(s.data.repository().getArtist(QStringLiteral("ar-7")));
        // An unset submessage reads as all defaults in protobuf, so the result equals a default
        // `Artist`. The requested id "ar-7" is not filled in, and the track still comes through.
        QCOMPARE(artist.artist, Artist{});
        QCOMPARE(artist.tracks.size(), std::size_t(1));

        QCOMPARE(sentMessage<wire::GetAlbumRequest>(s.service.requestsTo(kGetAlbum).at(0)),
                 QStringLiteral("album_id: \"al-1\""));
        QCOMPARE(sentMessage<wire::GetArtistRequest>(s.service.requestsTo(kGetArtist).at(0)),
                 QStringLiteral("artist_id: \"ar-7\""));
    }

    // An error reply must surface from the awaited call as a `ConnectError` with its code and
    // message intact.
    void failuresReachTheCallerUnchanged()
    {
        Service s;
        s.service.enqueue(kGetAlbum, test::FakeReply::error(ConnectCode::notFound, QStringLiteral("no album")));
        try {
            test::await(s.data.repository().getAlbum(QStringLiteral("al-x")));
            // QFAIL records the failure and returns from the test, so it does not pass through the
            // handler below. An exception of another type would not be caught there either.
            QFAIL("the failure was swallowed");
        } catch (const ConnectError &error) {
            QCOMPARE(error.code(), ConnectCode::notFound);
            QCOMPARE(error.message(), QStringLiteral("no album"));
        }
    }

    // In `copyWith`, `std::nullopt` keeps the present value, while a given value replaces it, even
    // an empty text. A single chosen filter is enough to make the set active.
    void searchFilters()
    {
        const SearchFilters none;
        QVERIFY(!none.isActive());
        QVERIFY(none.copyWith(QStringLiteral("jazz")).isActive());
        QVERIFY(none.copyWith(std::nullopt, QStringLiteral("calm")).isActive());
        QVERIFY(none.copyWith(std::nullopt, std::nullopt, VocalsChoice::instrumental).isActive());
        const SearchFilters jazz = none.copyWith(QStringLiteral("jazz"), QStringLiteral("calm"), VocalsChoice::vocals);
        // From jazz, calm and vocals, this keeps the genre, clears the mood with an empty text and
        // leaves the vocals choice as it was.
        const SearchFilters kept = jazz.copyWith(std::nullopt, QString());
        QCOMPARE(kept.genre, QStringLiteral("jazz"));
        QCOMPARE(kept.mood, QString());
        QCOMPARE(kept.vocals, VocalsChoice::vocals);
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it; without that its meta-object code would be missing at link time.
QAVI_TEST_GUILESS_MAIN(TestCatalogData)
#include "tst_catalog_data.moc"
