/*
 * Runs the catalog, library and playback state against a scripted HTTP service and checks what a
 * screen would see while answers arrive late, fail or overtake each other. Most tests build a
 * World, script replies per procedure path, start an operation with spawn or test::await, and then
 * compare the resulting AsyncValue with the requests the service recorded. Queued replies are used
 * up before the default one, so scripting order is request order. Reconnects go through a manual
 * clock, while delayed replies use real time. The play actions are tested without the service, on
 * callbacks that record their order.
 */
#include "core/network/connect_error.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/scope/device_token_source.h"
#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/data/catalog_data.h"
#include "features/catalog/data/library_state.h"
#include "features/catalog/data/playlist_playback.h"
#include "features/channels/data/channels_data.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::catalog;
namespace wire = qavi::music::v1;

namespace {

// The procedure paths serve twice: to script the replies of the fake service and to look up the
// requests it recorded. Both sides must use the same string or a count stays at zero.
const QString kListTracks = QStringLiteral("/qavi.music.v1.CatalogService/ListTracks");
const QString kListAlbums = QStringLiteral("/qavi.music.v1.CatalogService/ListAlbums");
const QString kListArtists = QStringLiteral("/qavi.music.v1.CatalogService/ListArtists");
const QString kListChannels = QStringLiteral("/qavi.music.v1.ChannelService/ListChannels");
const QString kSaveChannel = QStringLiteral("/qavi.music.v1.ChannelService/SaveChannel");
const QString kUnsaveChannel = QStringLiteral("/qavi.music.v1.ChannelService/UnsaveChannel");

// Ids are added as given, repeats included, which the test for repeated tracks relies on.
wire::ListTracksResponse tracksAnswer(std::initializer_list<const char *> ids)
{
    wire::ListTracksResponse response;
    for (const char *id : ids) {
        auto *track = response.add_tracks();
        track->set_id(id);
        track->set_title(std::string("Title ") + id);
    }
    return response;
}

// The token passed as next is what loadMore has to send back for the following page, as "p2" is in
// the paging test.
wire::ListAlbumsResponse albumsAnswer(std::initializer_list<const char *> ids, const char *next = "")
{
    wire::ListAlbumsResponse response;
    for (const char *id : ids) {
        auto *album = response.add_albums();
        album->set_id(id);
        album->set_name(std::string("Album ") + id);
    }
    response.set_next_page_token(next);
    return response;
}

// Takes pairs of id and name and marks each channel as saved, as entries of the library are.
wire::ListChannelsResponse channelsAnswer(std::initializer_list<std::pair<const char *, const char *>> channels)
{
    wire::ListChannelsResponse response;
    for (const auto &[id, name] : channels) {
        auto *channel = response.add_channels();
        channel->set_id(id);
        channel->set_name(name);
        channel->set_saved(true);
    }
    return response;
}

// Decodes a recorded request body. The protobuf wire format does not name its message type, so the
// caller has to pick the type that belongs to the path; a wrong one may parse without complaint.
template<typename Message>
Message sent(const test::RecordedRequest &request)
{
    Message message;
    const QByteArray bytes = request.message();
    message.ParseFromArray(bytes.constData(), int(bytes.size()));
    return message;
}

// Reads the list on show, including one kept from before while a reload runs. No list and an empty
// list both give an empty result, so tests that care about the difference also check hasData or
// isLoading.
QStringList trackIds(const AsyncValue<std::vector<Track>> &state)
{
    QStringList ids;
    if (const auto *tracks = state.valueOrPrevious()) {
        for (const Track &track : *tracks)
            ids << track.id;
    }
    return ids;
}

// The same reading for any item type with an id member, used here for albums and playlists.
template<typename T>
QStringList itemIds(const AsyncValue<std::vector<T>> &state)
{
    QStringList ids;
    if (const auto *items = state.valueOrPrevious()) {
        for (const T &item : *items)
            ids << item.id;
    }
    return ids;
}

// The order of the members matters. The transport needs the address of the running service, the
// data objects need the transport, and the browse state needs the repository and the epoch.
// Members are built from top to bottom and destroyed in reverse.
struct World {
    test::ManualTime time;
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    CatalogData catalog{transport};
    ChannelsData channels{transport};
    // Runs on the manual clock, so the settling time after a reconnect passes when a test advances
    // it and costs no real waiting.
    ConnectivityRestoredEpoch epoch{time};
    DeviceTokenValue tokens{DeviceTokenState::ready(QStringLiteral("token-1"))};
    CatalogBrowseState state{catalog.repository(), epoch};

    World()
    {
        // Gives the album and artist lists an answer in every test. It also serves as the last
        // reply once a test's queued ones are used up, as in the album test with two failures.
        service.setDefault(kListAlbums, test::FakeReply::message(albumsAnswer({})));
        service.setDefault(kListArtists, test::FakeReply::message(wire::ListArtistsResponse()));
    }

    // Both steps are needed: the signal announces the connection, and the clock then has to move
    // past the settle delay, because nothing else advances it.
    void reconnect()
    {
        epoch.signalRestored();
        time.advance(ConnectivityRestoredEpoch::kSettleDelay);
    }
};

// The player's channel loads, answered from memory: a channel fails while it is listed in `failing`.
class MemoryPlayerRepository final : public PlayerRepository {
public:
    // Records attempts and not successes: the id is added before the failure check, so a load that
    // fails appears here too.
    QStringList loads;
    QStringList failing;
    // The co_return makes this a coroutine, so the exception surfaces where the task is awaited,
    // as it would from a real load. A missing channel id is recorded as an empty string.
    Task<PlaybackContext> loadContext(std::optional<QString> channelId) override
    {
        const QString id = channelId.value_or(QString());
        loads << id;
        if (failing.contains(id))
            throw std::runtime_error("channel has no tracks");
        PlaybackContext context;
        context.channelId = id;
        context.channelName = QStringLiteral("Channel ") + id;
        co_return context;
    }
};

// The start index begins at -1, a value that no test here passes to a play.
struct RecordedPlay {
    PlaybackContext context;
    int startIndex = -1;
};

} // namespace

// The catalog lists, the library and the play actions, over real HTTP against the fake service.
class TestCatalogBrowseState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyQueryWithoutFilterMakesNoRequestAndDropsOneInFlight()
    {
        World world;
        // The delay keeps the first answer on its way while the second search is made.
        world.service.enqueue(kListTracks, test::FakeReply::message(tracksAnswer({"a"})).withDelay(150));
        auto search = world.state.search();
        // Starts the search without waiting for it. The list has to show loading as soon as the
        // call returns, before the event loop runs again.
        spawn(search->search(QStringLiteral("jazz"), {}), QStringLiteral("test"));
        QVERIFY(search->value().isLoading());
        // A query of spaces counts as empty. With no filter set it finishes at once with an empty
        // list and has to disown the search still running.
        test::await(search->search(QStringLiteral("   "), {}));
        QVERIFY(search->value().hasData());
        QVERIFY(trackIds(search->value()).isEmpty());
        // The single request is the one for "jazz". The check polls because that request travels
        // over real HTTP and may not have been recorded yet.
        QTRY_COMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(1));
        // The answer for "jazz" arrives after the clear and is dropped.
        QTest::qWait(250);
        QVERIFY(trackIds(search->value()).isEmpty());
        QCOMPARE(search->lastQuery(), QString());
    }

    void emptyQueryWithAnActiveFilterSearches()
    {
        World world;
        world.service.setDefault(kListTracks, test::FakeReply::message(tracksAnswer({"calm-1"})));
        auto search = world.state.search();
        // An empty query is still worth a request when a mood is set. The request then carries the
        // mood and no query text.
        test::await(search->search(QString(), SearchFilters{}.copyWith({}, QStringLiteral("Calm"))));
        QCOMPARE(trackIds(search->value()), QStringList{QStringLiteral("calm-1")});
        const auto requests = world.service.requestsTo(kListTracks);
        QCOMPARE(requests.size(), std::size_t(1));
        const auto request = sent<wire::ListTracksRequest>(requests[0]);
        QCOMPARE(QString::fromStdString(request.mood()), QStringLiteral("Calm"));
        QCOMPARE(QString::fromStdString(request.query()), QString());
    }

    void repeatedTrackIdsShowOnceAtTheirFirstPlace()
    {
        World world;
        world.service.setDefault(kListTracks, test::FakeReply::message(tracksAnswer({"a", "b", "a", "c", "b"})));
        auto search = world.state.search();
        // The spaces around the query are trimmed before it is sent, so the service receives
        // "lofi".
        test::await(search->search(QStringLiteral(" lofi "), {}));
        // The answer a, b, a, c, b keeps the first of each id. Later copies are dropped without
        // moving the ones already placed.
        QCOMPARE(trackIds(search->value()), (QStringList{"a", "b", "c"}));
        QCOMPARE(QString::fromStdString(sent<wire::ListTracksRequest>(world.service.requestsTo(kListTracks)[0]).query()),
                 QStringLiteral("lofi"));
    }

    void anOlderSearchNeverReplacesANewerOne()
    {
        World world;
        // The reply depends on the query and not on the order of arrival, so "o" is the slow one
        // whichever request reaches the service first.
        world.service.setResponder(kListTracks, [](const test::RecordedRequest &request) {
            if (sent<wire::ListTracksRequest>(request).query() == "o")
                return test::FakeReply::message(tracksAnswer({"old"})).withDelay(200);
            return test::FakeReply::message(tracksAnswer({"new"}));
        });
        auto search = world.state.search();
        spawn(search->search(QStringLiteral("o"), {}), QStringLiteral("test"));
        test::await(search->search(QStringLiteral("ne"), {}));
        QCOMPARE(trackIds(search->value()), QStringList{QStringLiteral("new")});
        // Waits longer than the 200 ms of the old answer. Without the wait the last check would
        // pass before that answer had a chance to do harm.
        QTest::qWait(300);
        QCOMPARE(trackIds(search->value()), QStringList{QStringLiteral("new")});
    }

    void aFailedSearchRunsAgainAfterTheNextReconnect()
    {
        World world;
        // The queued error answers the first request and the default answers the retry, so the
        // reconnect is what turns the error into data.
        world.service.enqueue(kListTracks, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        world.service.setDefault(kListTracks, test::FakeReply::message(tracksAnswer({"x"})));
        auto search = world.state.search();
        test::await(search->search(QStringLiteral("rain"), {}));
        QVERIFY(search->value().hasError());
        world.reconnect();
        QTRY_VERIFY(search->value().hasData());
        QCOMPARE(trackIds(search->value()), QStringList{QStringLiteral("x")});
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
        // A list that loaded is left alone by the next reconnect.
        world.reconnect();
        // Nothing is expected to happen, so there is no event to wait for. The pause gives an
        // unwanted third request time to arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
    }

    void albumsLoadAllFirstPagesByTokenAndSearchOnlyNewQueries()
    {
        World world;
        // The three replies are used in request order: the first page, the page fetched with "p2",
        // and the search for "jazz".
        world.service.enqueue(kListAlbums, test::FakeReply::message(albumsAnswer({"a1", "a2"}, "p2")));
        world.service.enqueue(kListAlbums, test::FakeReply::message(albumsAnswer({"a3"})));
        world.service.enqueue(kListAlbums, test::FakeReply::message(albumsAnswer({"j1"})));
        // Asking for the list starts its first load without a call to search.
        auto albums = world.state.albums();
        QTRY_VERIFY(albums->value().hasData());
        QCOMPARE(itemIds(albums->value()), (QStringList{"a1", "a2"}));
        QVERIFY(albums->hasMore());
        // Appends the next page to the list on show. The second reply brings no further token, so
        // hasMore turns false.
        test::await(albums->loadMore());
        QCOMPARE(itemIds(albums->value()), (QStringList{"a1", "a2", "a3"}));
        QVERIFY(!albums->hasMore());
        auto requests = world.service.requestsTo(kListAlbums);
        QCOMPARE(requests.size(), std::size_t(2));
        // The first page is asked for without a token and the second with the one from the first
        // answer.
        QCOMPARE(QString::fromStdString(sent<wire::ListAlbumsRequest>(requests[0]).page_token()), QString());
        QCOMPARE(QString::fromStdString(sent<wire::ListAlbumsRequest>(requests[1]).page_token()), QStringLiteral("p2"));

        // The query on show: nothing is asked.
        test::await(albums->search(QStringLiteral("  ")));
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(2));
        test::await(albums->search(QStringLiteral("jazz")));
        QCOMPARE(itemIds(albums->value()), QStringList{QStringLiteral("j1")});
        QCOMPARE(albums->appliedQuery(), QStringLiteral("jazz"));
        // Trimmed, this is the query already applied, so the total stays at three: two pages and
        // one search.
        test::await(albums->search(QStringLiteral("jazz ")));
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(3));
    }

    void aFailedLoadMoreChangesNothing()
    {
        World world;
        world.service.enqueue(kListAlbums, test::FakeReply::message(albumsAnswer({"a1"}, "p2")));
        world.service.enqueue(kListAlbums, test::FakeReply::error(ConnectCode::internal, QStringLiteral("boom")));
        auto albums = world.state.albums();
        QTRY_VERIFY(albums->value().hasData());
        // The error is swallowed: the list keeps its data state with a1. Since hasMore stays true,
        // the same page can be asked for again.
        test::await(albums->loadMore());
        QVERIFY(albums->value().hasData());
        QCOMPARE(itemIds(albums->value()), QStringList{QStringLiteral("a1")});
        QVERIFY(albums->hasMore());
    }

    void aFailedAlbumListIsSearchedAgainForTheSameQueryAndAfterAReconnect()
    {
        World world;
        world.service.enqueue(kListAlbums, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        // Two failures are queued, for the first load and for the repeated search. The third
        // request gets the World's default, an empty list, which still counts as data.
        world.service.enqueue(kListAlbums, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        auto albums = world.state.albums();
        QTRY_VERIFY(albums->value().hasError());
        // The query is the same as before, and for a loaded list that would send nothing. After an
        // error it has to send a request, or the user could not retry.
        test::await(albums->search(QString()));
        QVERIFY(albums->value().hasError());
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(2));
        world.reconnect();
        QTRY_VERIFY(albums->value().hasData());
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(3));
    }

    void clearingTheQueryWhileASearchRunsListsEverythingAgain()
    {
        World world;
        // A search for "jazz" is answered after 150 ms and any other query at once, so the two
        // answers arrive in the reverse of the order asked.
        world.service.setResponder(kListAlbums, [](const test::RecordedRequest &request) {
            if (sent<wire::ListAlbumsRequest>(request).query() == "jazz")
                return test::FakeReply::message(albumsAnswer({"j"})).withDelay(150);
            return test::FakeReply::message(albumsAnswer({"all"}));
        });
        auto albums = world.state.albums();
        QTRY_VERIFY(albums->value().hasData());
        spawn(albums->search(QStringLiteral("jazz")), QStringLiteral("test"));
        // The list on show still belongs to the empty query, yet this search must not be skipped
        // as a repeat: the running one for "jazz" would then finish last and replace it.
        test::await(albums->search(QString()));
        QTest::qWait(250);
        QCOMPARE(itemIds(albums->value()), QStringList{QStringLiteral("all")});
        QCOMPARE(albums->appliedQuery(), QString());
    }

    void screensShareOneListWhileHeld()
    {
        World world;
        auto first = world.state.albums();
        auto second = world.state.albums();
        QCOMPARE(first.get(), second.get());
        QTRY_VERIFY(first->value().hasData());
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(1));
        // The state does not keep the list alive by itself. Once both holders let go, the next
        // call builds a new list, which shows as a second request. Comparing pointers would prove
        // little, since a freed address can be used again.
        first.reset();
        second.reset();
        auto fresh = world.state.albums();
        QTRY_COMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(2));
    }

    void adHocListsCycleTheCoversAndBelongToNoChannel()
    {
        std::vector<Track> tracks;
        // Eight tracks are two more than there are covers in the cycle, so the wrap is reached.
        // Each lasts 61,000 ms.
        for (int i = 0; i < 8; ++i)
            tracks.push_back(Track{QStringLiteral("t%1").arg(i), QStringLiteral("T"), QStringLiteral("A"), {}, {}, 61000});
        const PlaybackContext context = adHocContext(tracks, QStringLiteral("Search results"));
        QCOMPARE(context.channelId, QString());
        QCOMPARE(context.channelName, QStringLiteral("Search results"));
        QVERIFY(!context.artworkUrl);
        QCOMPARE(context.tracks.size(), 8);
        // Covers follow the index modulo six: track 6 gets the cover of track 0 and track 7 that
        // of track 1.
        const CoverGradient expected[] = {CoverGradient::cafe, CoverGradient::night, CoverGradient::spa,
                                          CoverGradient::dine, CoverGradient::pool,  CoverGradient::gym,
                                          CoverGradient::cafe, CoverGradient::night};
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(context.tracks[i].cover, expected[i]);
            QCOMPARE(context.tracks[i].channelId, QString());
            QCOMPARE(context.tracks[i].playlistName, QStringLiteral("Search results"));
            QCOMPARE(context.tracks[i].duration, Duration(std::chrono::milliseconds(61000)));
        }
    }

    void everyPlayPassesTheGateAndAShuffleKeepsTheChannel()
    {
        QStringList order;
        std::vector<RecordedPlay> plays;
        LocalPlayback playback;
        // Stands in for the gate in front of local playback and notes when it opens and closes
        // around the action. The captures are read through the lambda object while the coroutine
        // runs, so that object, held by playback, must outlive the task.
        playback.runLocalAction = [&order](std::function<Task<>()> action) -> Task<> {
            order << QStringLiteral("gate");
            co_await action();
            order << QStringLiteral("gate done");
        };
        // The co_return makes this a coroutine, as the Task return type needs, although nothing is
        // awaited.
        playback.playContext = [&order, &plays](PlaybackContext context, int index) -> Task<> {
            order << QStringLiteral("play");
            plays.push_back({std::move(context), index});
            co_return;
        };
        PlaybackContext channel;
        channel.channelId = QStringLiteral("ch-1");
        channel.channelName = QStringLiteral("Morning Café");
        channel.description = QStringLiteral("Soft jazz");
        channel.artworkUrl = QStringLiteral("https://img.example/c.jpg");
        for (int i = 0; i < 30; ++i)
            channel.tracks.append(PlayerTrack{QStringLiteral("t%1").arg(i), QStringLiteral("T")});

        test::await(playPlaylist(playback, channel, 4));
        // The play has to lie between the two gate entries. Starting it before the gate, or after
        // the gate has finished, would change this list.
        QCOMPARE(order, (QStringList{"gate", "play", "gate done"}));
        // A plain play hands on the context unchanged, together with the chosen start index.
        QCOMPARE(plays.back().context, channel);
        QCOMPARE(plays.back().startIndex, 4);

        test::await(playPlaylistShuffled(playback, channel));
        test::await(playPlaylistShuffled(playback, channel));
        QCOMPARE(order.count(QStringLiteral("gate")), 3);
        // Entry 0 is the plain play from above, so the shuffles are entries 1 and 2.
        for (std::size_t i : {std::size_t(1), std::size_t(2)}) {
            const PlaybackContext &shuffled = plays[i].context;
            // A shuffled play starts at the front of its new order. It keeps the channel's id and
            // name but leaves out description and artwork.
            QCOMPARE(plays[i].startIndex, 0);
            QCOMPARE(shuffled.channelId, channel.channelId);
            QCOMPARE(shuffled.channelName, channel.channelName);
            QCOMPARE(shuffled.description, QString());
            QVERIFY(!shuffled.artworkUrl);
            QVERIFY(!shuffled.isLive);
            QStringList ids;
            for (const auto &track : shuffled.tracks)
                ids << track.id;
            QStringList sortedIds = ids;
            sortedIds.sort();
            QStringList original;
            for (const auto &track : channel.tracks)
                original << track.id;
            original.sort();
            // Comparing both id lists sorted shows that the shuffle neither loses nor repeats a
            // track, whatever order it chose.
            QCOMPARE(sortedIds, original);
        }
        // Two shuffles of thirty tracks in the same order would be a one in 30! chance.
        QVERIFY(plays[1].context.tracks != plays[2].context.tracks);
    }

    void aGateThatRefusesStopsThePlay()
    {
        int played = 0;
        LocalPlayback playback;
        // The co_return after the throw cannot be reached, but it makes the lambda a coroutine.
        // The exception is therefore held in the task and thrown on await, not at the call.
        playback.runLocalAction = [](std::function<Task<>()>) -> Task<> {
            throw std::runtime_error("support session could not be ended");
            co_return;
        };
        playback.playContext = [&played](PlaybackContext, int) -> Task<> {
            ++played;
            co_return;
        };
        // The gate's own error has to reach the caller with its text intact, and the action behind
        // it must not have run.
        QCOMPARE(test::failureOf(playPlaylist(playback, PlaybackContext{}, 0)),
                 QStringLiteral("support session could not be ended"));
        QCOMPARE(played, 0);
    }

    void aChannelsPlaylistLoadsOncePerIdAndAgainAfterAReconnectWhenItFailed()
    {
        World world;
        MemoryPlayerRepository player;
        player.failing << QStringLiteral("empty");
        // Takes the repository and the epoch, both declared above, so they outlive it.
        PlaylistDetails details(player, world.epoch);
        auto first = details.playlist(QStringLiteral("c1"));
        auto again = details.playlist(QStringLiteral("c1"));
        // Asking twice for the same id returns the same object, which is why "c1" appears once
        // among the loads.
        QCOMPARE(first.get(), again.get());
        QTRY_VERIFY(first->value().hasData());
        QCOMPARE(first->value().valueOrPrevious()->channelName, QStringLiteral("Channel c1"));
        auto failed = details.playlist(QStringLiteral("empty"));
        QTRY_VERIFY(failed->value().hasError());
        QCOMPARE(player.loads, (QStringList{"c1", "empty"}));
        player.failing.clear();
        world.reconnect();
        QTRY_VERIFY(failed->value().hasData());
        // The reconnect loads the failed playlist again and leaves "c1" alone, because that one
        // already has its data.
        QCOMPARE(player.loads, (QStringList{"c1", "empty", "empty"}));
    }

    void theToggleShowsTheNewFlagAtOnceAndRollsBackOnFailure_data()
    {
        QTest::addColumn<bool>("currentlySaved");
        QTest::addColumn<bool>("fails");
        QTest::newRow("save accepted") << false << false;
        QTest::newRow("save refused") << false << true;
        QTest::newRow("unsave accepted") << true << false;
        QTest::newRow("unsave refused") << true << true;
    }
    void theToggleShowsTheNewFlagAtOnceAndRollsBackOnFailure()
    {
        QFETCH(bool, currentlySaved);
        QFETCH(bool, fails);
        World world;
        world.service.setDefault(kListChannels, test::FakeReply::message(channelsAnswer({{"c1", "Lounge"}})));
        // The toggle works against the current flag: a saved channel goes to the unsave procedure,
        // an unsaved one to save.
        const QString path = currentlySaved ? kUnsaveChannel : kSaveChannel;
        world.service.setDefault(path, fails ? test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down"))
                                             : test::FakeReply::message(wire::SaveChannelResponse()));
        LibraryState library(world.channels.repository(), world.epoch, &world.tokens);
        auto channels = library.channels();
        QTRY_VERIFY(channels->value().hasData());
        auto overrides = library.savedOverrides();
        // A snapshot that keeps the flag from before the toggle. effectiveSaved lays the override
        // on top of it, so the result can change while this object does not.
        Playlist playlist;
        playlist.id = QStringLiteral("c1");
        playlist.saved = currentlySaved;

        bool outcome = false;
        bool finished = false;
        // The lambda object is a temporary that is gone after this statement, while its coroutine
        // runs on. Everything it needs is therefore passed as a parameter, which the coroutine
        // frame keeps; captures would be left dangling.
        spawn([](LibraryState &state, bool saved, bool &result, bool &done) -> Task<> {
            result = co_await state.toggleChannelSaved(QStringLiteral("c1"), saved);
            done = true;
        }(library, currentlySaved, outcome, finished),
              QStringLiteral("test"));
        // The event loop has not run since the spawn, so no answer can have been handled. The flag
        // on show changes before the service has agreed.
        QCOMPARE(overrides->effectiveSaved(playlist), !currentlySaved);
        QTRY_VERIFY(finished);
        QCOMPARE(outcome, !fails);
        // A refusal brings back the flag the channel had. An accepted change keeps the new one,
        // which the unchanged snapshot alone would not show.
        QCOMPARE(overrides->effectiveSaved(playlist), fails ? currentlySaved : !currentlySaved);
        QCOMPARE(world.service.requestsTo(path).size(), std::size_t(1));
        // Only an accepted change fetches the library again.
        QTRY_COMPARE(world.service.requestsTo(kListChannels).size(), std::size_t(fails ? 1 : 2));
    }

    void anInvalidationKeepsTheListWhileATokenChangeShowsLoading()
    {
        World world;
        // Three replies in request order: the first load, the reload after invalidate, and the
        // load for the new token. The last two are delayed so that the loading state in between
        // can be seen.
        world.service.enqueue(kListChannels, test::FakeReply::message(channelsAnswer({{"c1", "Lounge"}})));
        world.service.enqueue(kListChannels,
                              test::FakeReply::message(channelsAnswer({{"c1", "Lounge"}, {"c2", "Bar"}})).withDelay(100));
        world.service.enqueue(kListChannels, test::FakeReply::message(channelsAnswer({{"c9", "Other"}})).withDelay(100));
        LibraryState library(world.channels.repository(), world.epoch, &world.tokens);
        auto channels = library.channels();
        QTRY_VERIFY(channels->value().hasData());
        // Reloads for the same device, so the old list stays readable while the state is loading.
        channels->invalidate();
        QVERIFY(channels->value().isLoading());
        QCOMPARE(itemIds(channels->value()), QStringList{QStringLiteral("c1")});
        QTRY_COMPARE(itemIds(channels->value()), (QStringList{"c1", "c2"}));
        // A new token may mean another library, so the previous list is dropped at once. itemIds
        // also reads previous values, so its empty result shows that nothing was carried over.
        world.tokens.set(DeviceTokenState::ready(QStringLiteral("token-2")));
        QVERIFY(channels->value().isLoading());
        QCOMPARE(itemIds(channels->value()), QStringList());
        QTRY_COMPARE(itemIds(channels->value()), QStringList{QStringLiteral("c9")});
    }

    void aFailedLibraryKeepsItsMessageThroughARetryAndLoadsAfterAReconnect()
    {
        World world;
        world.service.enqueue(kListChannels, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        world.service.enqueue(kListChannels, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        world.service.setDefault(kListChannels, test::FakeReply::message(channelsAnswer({{"c1", "Lounge"}})));
        LibraryState library(world.channels.repository(), world.epoch, &world.tokens);
        auto channels = library.channels();
        QTRY_VERIFY(channels->value().hasError());
        // A retry after a failure keeps the error on show instead of turning to a bare loading
        // state.
        channels->invalidate();
        QVERIFY(channels->value().hasError());
        // Waits for the second request first. The error kept from the first load would satisfy the
        // next check before the retry had even been sent.
        QTRY_COMPARE(world.service.requestsTo(kListChannels).size(), std::size_t(2));
        QTRY_VERIFY(channels->value().hasError());
        world.reconnect();
        QTRY_VERIFY(channels->value().hasData());
    }

    void thePickerLeavesOutEntriesTheServiceNoLongerOffers()
    {
        World world;
        world.service.setDefault(kListChannels,
                                 test::FakeReply::message(channelsAnswer({{"c1", "Lounge"}, {"gone", ""}, {"c2", "Bar"}})));
        LibraryState library(world.channels.repository(), world.epoch, &world.tokens);
        // Built from the channel list, so it starts out loading and has data once that list has
        // loaded.
        auto picker = library.pickerPlaylists();
        QVERIFY(picker->value().isLoading());
        QTRY_VERIFY(picker->value().hasData());
        QCOMPARE(itemIds(picker->value()), (QStringList{"c1", "c2"}));
        // The same answer seen through the library keeps "gone" in its place, so a user can still
        // find and unsave it there. The picker alone filters it out.
        QCOMPARE(itemIds(library.channels()->value()), (QStringList{"c1", "gone", "c2"}));
    }

    void anUnsaveFromTheLibraryMarksTheEntryUnsavedOnlyWhenAccepted()
    {
        World world;
        world.service.setDefault(kListChannels, test::FakeReply::message(channelsAnswer({{"gone", ""}})));
        // The first unsave is refused and the second accepted, so both outcomes are checked on the
        // same entry.
        world.service.enqueue(kUnsaveChannel, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        world.service.enqueue(kUnsaveChannel, test::FakeReply::message(wire::UnsaveChannelResponse()));
        LibraryState library(world.channels.repository(), world.epoch, &world.tokens);
        QTRY_VERIFY(library.channels()->value().hasData());
        auto overrides = library.savedOverrides();
        QVERIFY(!test::await(library.unsave(QStringLiteral("gone"))));
        // After a refusal there must be no override at all for the channel, not even one that
        // repeats the old flag.
        QVERIFY(!overrides->value().contains(QStringLiteral("gone")));
        QVERIFY(test::await(library.unsave(QStringLiteral("gone"))));
        // The fallback of true makes a missing entry fail the check, so an explicit false has to
        // be stored.
        QCOMPARE(overrides->value().value(QStringLiteral("gone"), true), false);
        // One request from the first load and one after the accepted unsave. The refused attempt
        // adds none.
        QTRY_COMPARE(world.service.requestsTo(kListChannels).size(), std::size_t(2));
    }
};

QAVI_TEST_GUILESS_MAIN(TestCatalogBrowseState)
#include "tst_catalog_browse_state.moc"
