/*
 * Runs the search, album, artist and library screens against a fake service and checks what they
 * show, request, play and navigate to. A `World` holds everything a screen needs: canned replies,
 * the data layers and shared states, and callbacks that merely record plays and locations. Two
 * clocks are at work: debounces and transient messages follow `ManualTime` and move only on
 * `advance()`, while replies arrive through the event loop and are awaited with the QTRY macros.
 * Replies for a particular test must be in place before the screen or action that asks for them.
 * The last test saves pictures of the screens in both languages.
 */
#include "core/async/spawn.h"
#include "core/network/connect_error.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/scope/device_token_source.h"
#include "core/theme/app_theme.h"
#include "core/widgets/muted_message.h"
#include "core/widgets/taxonomy_chip.h"
#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/data/catalog_data.h"
#include "features/catalog/data/library_state.h"
#include "features/catalog/presentation/catalog_detail_screen.h"
#include "features/catalog/presentation/library_screen.h"
#include "features/catalog/presentation/search_screen.h"
#include "features/channels/data/channels_data.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/memory_downloads.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qavi;
using namespace qavi::catalog;
namespace wire = qavi::music::v1;

namespace {

const QString kListTracks = QStringLiteral("/qavi.music.v1.CatalogService/ListTracks");
const QString kListAlbums = QStringLiteral("/qavi.music.v1.CatalogService/ListAlbums");
const QString kListArtists = QStringLiteral("/qavi.music.v1.CatalogService/ListArtists");
const QString kGetAlbum = QStringLiteral("/qavi.music.v1.CatalogService/GetAlbum");
const QString kGetArtist = QStringLiteral("/qavi.music.v1.CatalogService/GetArtist");
// The playlists of the library are channels on the wire, so they come from another service than
// albums and artists.
const QString kListChannels = QStringLiteral("/qavi.music.v1.ChannelService/ListChannels");
const QString kUnsaveChannel = QStringLiteral("/qavi.music.v1.ChannelService/UnsaveChannel");

// Plain source data for a wire track. An empty text or a zero stands for a value the track does
// not have.
struct TrackSpec {
    const char *id;
    const char *title;
    const char *artist;
    const char *album;
    int durationMs;
    int bpm;
    const char *genre;
};

// The order is part of the tests: they look up rows by place and compare literal texts. "t1" to
// "t4" also have download records in `World`. "t2" has no tempo, "t4" no genre, and "t5" lacks
// album, duration, tempo and genre while its title contains markup.
const TrackSpec kTracks[] = {
    {"t1", "Slow Morning Light", "Nora Vale", "Harbour Sessions", 214000, 92, "Jazz"},
    {"t2", "Copper Kettle", "The Linden Trio", "Sunday Papers", 187000, 0, "Acoustic"},
    {"t3", "Quiet Arcade", "Mai Thảo", "Đêm Sài Gòn", 243000, 104, "Ambient"},
    {"t4", "Linen & Salt", "Nora Vale", "Harbour Sessions", 201000, 88, ""},
    {"t5", "<b>Tea House</b> Blues", "Kai Ito", "", 0, 0, ""},
    {"t6", "Window Seat", "The Linden Trio", "Sunday Papers", 176000, 96, "Jazz"},
    {"t7", "Harbour Lights", "Nora Vale", "Harbour Sessions", 229000, 0, "Jazz"},
    {"t8", "Late Bloom", "Mai Thảo", "Đêm Sài Gòn", 195000, 78, "Ambient"},
};

void fillTrack(wire::Track *track, const TrackSpec &spec)
{
    track->set_id(spec.id);
    track->set_title(spec.title);
    track->set_artist(spec.artist);
    track->set_album(spec.album);
    track->set_duration_ms(spec.durationMs);
    track->set_bpm(spec.bpm);
    // An empty genre adds no entry. Adding it anyway would send a list with one empty genre, which
    // is not the same as no genres.
    if (*spec.genre)
        track->add_genres(spec.genre);
}

// Takes the first `count` entries of `kTracks`; the count is not checked, so it must not exceed 8.
wire::ListTracksResponse tracksAnswer(int count = 8)
{
    wire::ListTracksResponse response;
    for (int i = 0; i < count; ++i)
        fillTrack(response.add_tracks(), kTracks[i]);
    return response;
}

// Each tuple is id, name, artist and track count. A non-empty `next` tells the client that another
// page exists; the default empty one marks the last page.
wire::ListAlbumsResponse albumsAnswer(std::initializer_list<std::tuple<const char *, const char *, const char *, int>> albums,
                                      const char *next = "")
{
    wire::ListAlbumsResponse response;
    for (const auto &[id, name, artist, count] : albums) {
        auto *album = response.add_albums();
        album->set_id(id);
        album->set_name(name);
        album->set_artist(artist);
        album->set_track_count(count);
    }
    response.set_next_page_token(next);
    return response;
}

// All three artists come without artwork and without a next page token, so the list ends after
// this page.
wire::ListArtistsResponse artistsAnswer()
{
    wire::ListArtistsResponse response;
    const std::tuple<const char *, const char *, int> artists[] = {
        {"ar1", "Nora Vale", 24}, {"ar2", "The Linden Trio", 17}, {"ar3", "Mai Thảo", 31}};
    for (const auto &[id, name, count] : artists) {
        auto *artist = response.add_artists();
        artist->set_id(id);
        artist->set_name(name);
        artist->set_track_count(count);
    }
    return response;
}

// The number of tracks delivered and the count the album claims are separate, so a test can tell
// which of the two a page displays. `tracks` may be at most 8.
wire::GetAlbumResponse albumAnswer(int tracks, int trackCount = 12)
{
    wire::GetAlbumResponse response;
    response.mutable_album()->set_id("al1");
    response.mutable_album()->set_name("Harbour Sessions");
    response.mutable_album()->set_artist("Nora Vale");
    response.mutable_album()->set_track_count(trackCount);
    for (int i = 0; i < tracks; ++i)
        fillTrack(response.add_tracks(), kTracks[i]);
    return response;
}

wire::GetArtistResponse artistAnswer()
{
    wire::GetArtistResponse response;
    response.mutable_artist()->set_id("ar1");
    response.mutable_artist()->set_name("Nora Vale");
    // Claims 24 tracks but delivers 6, so the count a page shows reveals where it comes from.
    response.mutable_artist()->set_track_count(24);
    for (int i = 0; i < 6; ++i)
        fillTrack(response.add_tracks(), kTracks[i]);
    return response;
}

// The entry without a name stands for a saved playlist that is no longer there. It sits at place 2
// of four, and the library tests rely on that place. Passing false leaves it out and moves "c3" up
// to place 2.
wire::ListChannelsResponse libraryAnswer(bool withGone = true)
{
    wire::ListChannelsResponse response;
    const std::tuple<const char *, const char *, int> channels[] = {
        {"c1", "Morning Café", 48}, {"c2", "Evening Bar Lounge", 36}, {"gone", "", 0}, {"c3", "Spa Serenity", 52}};
    for (const auto &[id, name, count] : channels) {
        if (!withGone && !*name)
            continue;
        auto *channel = response.add_channels();
        channel->set_id(id);
        channel->set_name(name);
        channel->set_track_count(count);
        channel->set_saved(true);
    }
    return response;
}

// Decodes a recorded request into its message type, so a test can read single fields instead of
// comparing the whole text.
template<typename Message>
Message sent(const test::RecordedRequest &request)
{
    Message message;
    const QByteArray bytes = request.message();
    message.ParseFromArray(bytes.constData(), int(bytes.size()));
    return message;
}

// The shared surroundings of a test. Members are built in declaration order, which the later ones
// depend on: transport after service, data layers after transport, states after repositories,
// epoch and tokens. The callbacks from `services()` capture `this`, so a `World` has to outlive
// its screens.
struct World {
    explicit World(AppLanguage language = AppLanguage::en) : l10n(language)
    {
        // A default answers each request for which no reply is queued; `enqueue` takes precedence
        // for one request. The third album has no artist, and the token "p2" makes the list look
        // unfinished.
        service.setDefault(kListAlbums,
                           test::FakeReply::message(albumsAnswer({{"al1", "Harbour Sessions", "Nora Vale", 12},
                                                                  {"al2", "Sunday Papers", "The Linden Trio", 9},
                                                                  {"al3", "Đêm Sài Gòn", "", 10}},
                                                                 "p2")));
        service.setDefault(kListArtists, test::FakeReply::message(artistsAnswer()));
        service.setDefault(kListTracks, test::FakeReply::message(tracksAnswer()));
        service.setDefault(kListChannels, test::FakeReply::message(libraryAnswer()));
    }

    // With `withDownloads`, track rows carry their download control over `downloads`.
    CatalogScreenServices services(bool withDownloads = false)
    {
        LocalPlayback playback;
        // Stands in for the gate that local playback has to pass. It counts the pass and then runs
        // the action, so equal numbers of passes and plays show that no play went around it.
        // `action` is taken by value so that it lives in the coroutine frame while it is awaited.
        playback.runLocalAction = [this](std::function<Task<>()> action) -> Task<> {
            ++gatePasses;
            co_await action();
        };
        // Nothing is played; the context and start index are stored for the test to inspect.
        playback.playContext = [this](PlaybackContext context, int index) -> Task<> {
            plays.push_back({std::move(context), index});
            co_return;
        };
        CatalogScreenServices services{state, playback, time};
        services.l10n = l10n;
        // `push` and `go` are recorded in separate lists because the screens use them differently:
        // albums and artists are pushed, a library playlist is gone to.
        services.push = [this](const QString &location) { pushed << location; };
        services.go = [this](const QString &location) { went << location; };
        services.pop = [this] { ++pops; };
        if (withDownloads)
            services.downloads = &downloads.controller;
        return services;
    }

    // Stands still until a test advances it, so a debounce can be checked to the millisecond
    // without real waiting.
    test::ManualTime time;
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    CatalogData catalog{transport};
    ChannelsData channels{transport};
    ConnectivityRestoredEpoch epoch{time};
    DeviceTokenValue tokens{DeviceTokenState::ready(QStringLiteral("token-1"))};
    CatalogBrowseState state{catalog.repository(), epoch};
    // The library gets the token source by pointer. It starts out ready, so the library can load
    // its channels at once.
    LibraryState library{channels.repository(), epoch, &tokens};
    // One track done, one downloading, one waiting, one that failed for lack of room.
    test::MemoryDownloads downloads{{
        test::downloadRecord(QStringLiteral("t1"), DownloadStatus::done),
        test::downloadRecord(QStringLiteral("t2"), DownloadStatus::downloading, 4'000'000, 2'600'000),
        test::downloadRecord(QStringLiteral("t3"), DownloadStatus::queued, 0),
        test::downloadRecord(QStringLiteral("t4"), DownloadStatus::failed, 0, 0, DownloadFailureReason::deviceStorageFull),
    }};
    AppLocalizations l10n;
    int gatePasses = 0;
    std::vector<std::pair<PlaybackContext, int>> plays;
    QStringList pushed;
    QStringList went;
    int pops = 0;
};

// A screen in a window of the app's look, as the shell would show it.
struct Shown {
    // The layout makes the window the parent of `screen`, so the window deletes it. Screens passed
    // in must therefore be created with `new` and not live on the stack.
    Shown(QWidget *screen, QSize size = {760, 720})
    {
        // Fills the window with its palette colour, so parts the screen leaves unpainted have a
        // defined background in the saved picture.
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
        window.resize(size);
        window.show();
    }
    bool save(const QString &name)
    {
        // Lets the event loop handle pending layout and paint events before the window is grabbed.
        QTest::qWait(30);
        return test::saveScreenshot(window.grab().toImage(), name);
    }
    QWidget window;
};

// Gives null when the index is out of range or the widget there is not a `BrowseRow`, since
// `value()` returns a null pointer for a missing entry. Wait for the pane to show its list before
// using the result.
BrowseRow *rowAt(ListPane *pane, int index)
{
    return qobject_cast<BrowseRow *>(pane->rows().value(index));
}

} // namespace

// The search, album, artist and library screens against the fake service, on virtual time.
class TestCatalogScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each key restarts the 350 ms debounce. With keys at 0, 300 and 600 ms, the search is due at
    // 950: at 949 nothing has been asked, and one millisecond later a single request goes out.
    void threeQuickKeystrokesMakeOneSearchForTheWholeText()
    {
        World world;
        SearchScreen screen(world.services());
        // Both opening requests must be answered first, so that the counts further down start from
        // a known one each.
        QTRY_VERIFY(screen.albumsPane()->face() == ListPane::Face::list);
        QTRY_VERIFY(screen.artistsPane()->face() == ListPane::Face::list);
        // Opening asks for the first page of albums and artists, not for tracks.
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(0));
        QCOMPARE(screen.tracksPane()->message(), QStringLiteral("Search the catalog to start playing."));
        QCOMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(1));

        // Key codes without Shift type lower case letters, so the three keys make "jaz".
        QTest::keyClick(screen.queryField(), Qt::Key_J);
        world.time.advance(std::chrono::milliseconds(300));
        QTest::keyClick(screen.queryField(), Qt::Key_A);
        world.time.advance(std::chrono::milliseconds(300));
        QTest::keyClick(screen.queryField(), Qt::Key_Z);
        world.time.advance(std::chrono::milliseconds(349));
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(0));
        world.time.advance(std::chrono::milliseconds(1));
        QTRY_COMPARE(screen.tracksPane()->face(), ListPane::Face::list);
        // One request from opening and one from the search. The three keystrokes share one search
        // on all three tabs.
        QTRY_COMPARE(world.service.requestsTo(kListAlbums).size(), std::size_t(2));
        QTRY_COMPARE(world.service.requestsTo(kListArtists).size(), std::size_t(2));
        const auto tracks = world.service.requestsTo(kListTracks);
        QCOMPARE(tracks.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(sent<wire::ListTracksRequest>(tracks[0]).query()), QStringLiteral("jaz"));
        QCOMPARE(QString::fromStdString(sent<wire::ListAlbumsRequest>(world.service.requestsTo(kListAlbums)[1]).query()),
                 QStringLiteral("jaz"));
        // An absent request cannot be waited for. The virtual seconds let a leftover timer fire,
        // and the short real wait gives its request time to arrive before the count is checked
        // again.
        world.time.advance(std::chrono::seconds(5));
        QTest::qWait(30);
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(1));
    }

    // Choosing a filter must search without waiting for the debounce and take along text that is
    // still pending.
    void aFilterChangeSearchesAtOnceAndDropsThePendingTimer()
    {
        World world;
        SearchScreen screen(world.services());
        QTest::keyClicks(screen.queryField(), QStringLiteral("rain"));
        world.time.advance(std::chrono::milliseconds(100));
        // Setting the index only changes the selection; Qt emits `activated` for a choice made by
        // the user, so the test emits it to act as one.
        screen.moodMenu()->setCurrentIndex(4);
        Q_EMIT screen.moodMenu()->activated(4);   // "Calm"
        // Only 100 of the 350 ms have passed, so this request can come only from the filter.
        QTRY_COMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(1));
        const auto request = sent<wire::ListTracksRequest>(world.service.requestsTo(kListTracks)[0]);
        QCOMPARE(QString::fromStdString(request.mood()), QStringLiteral("Calm"));
        QCOMPARE(QString::fromStdString(request.query()), QStringLiteral("rain"));
        // Passes the moment at which the typed text would have searched. The count stays at one
        // because the filter's search already covered it.
        world.time.advance(std::chrono::seconds(1));
        QTest::qWait(30);
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(1));

        // The vocals chips set the choice; the filter bar shows only on the tracks tab.
        screen.vocalsChips()[2]->click();
        // Read without waiting, as the click changes the filters within the call. The second
        // request follows with no advance of the clock, so a chip searches at once too.
        QCOMPARE(screen.filters().vocals, VocalsChoice::instrumental);
        QVERIFY(screen.vocalsChips()[2]->isSelected());
        QVERIFY(!screen.vocalsChips()[0]->isSelected());
        QTRY_COMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
        screen.tabs()->setCurrentIndex(1);
        // `isHidden` reflects whether the widget itself was hidden explicitly. The screen is not
        // shown in this test, so `isVisible` would be false on each tab and prove nothing.
        QVERIFY(screen.filterBar()->isHidden());
        screen.tabs()->setCurrentIndex(0);
        QVERIFY(!screen.filterBar()->isHidden());
    }

    // Back on a search that is still held, its query and filters show as they were and nothing is
    // asked again.
    void reopeningASearchWithKeptFiltersAsksNothing()
    {
        World world;
        // This handle keeps the search state alive between the two screens; the first screen is
        // gone before the second is built.
        auto held = world.state.search();
        {
            SearchScreen screen(world.services());
            QTest::keyClicks(screen.queryField(), QStringLiteral("rain"));
            screen.genreMenu()->setCurrentIndex(5);
            Q_EMIT screen.genreMenu()->activated(5); // "Jazz"
            screen.moodMenu()->setCurrentIndex(4);
            Q_EMIT screen.moodMenu()->activated(4); // "Calm"
            QTRY_COMPARE(screen.tracksPane()->face(), ListPane::Face::list);
        }
        // The genre and the mood each searched at once, which makes two. The typed text adds none,
        // because the clock has not moved.
        QTRY_COMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
        SearchScreen again(world.services());
        QCOMPARE(again.queryField()->text(), QStringLiteral("rain"));
        QCOMPARE(again.filters().genre, QStringLiteral("Jazz"));
        QCOMPARE(again.moodMenu()->currentText(), QStringLiteral("Calm"));
        // Checked without waiting: the second screen has to take its results from the held state
        // as it is built.
        QCOMPARE(again.tracksPane()->face(), ListPane::Face::list);
        world.time.advance(std::chrono::seconds(5));
        QTest::qWait(50);
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
    }

    // A click on one result must hand over the entire result list with the index of the clicked
    // row, and do so through the gate.
    void aTappedResultPlaysTheResultsFromThereThroughTheGate()
    {
        World world;
        SearchScreen screen(world.services());
        // The screen is sized and shown so that its rows have a real position and size for the
        // mouse click below.
        screen.resize(760, 720);
        screen.show();
        screen.queryField()->setText(QStringLiteral("harbour"));
        // Advancing by exactly the debounce is enough, as the timer fires when its time is
        // reached.
        world.time.advance(SearchScreen::kDebounce);
        QTRY_COMPARE(screen.tracksPane()->face(), ListPane::Face::list);
        BrowseRow *first = rowAt(screen.tracksPane(), 0);
        QCOMPARE(first->title(), QStringLiteral("Slow Morning Light"));
        // The subtitle joins artist, tempo and genre and skips what is missing: "t1" has all
        // three, "t2" has a tempo of 0 and so only artist and genre, and "t5" has the artist
        // alone.
        QCOMPARE(first->subtitle(), QStringLiteral("Nora Vale · 92 BPM · Jazz"));
        QCOMPARE(rowAt(screen.tracksPane(), 1)->subtitle(), QStringLiteral("The Linden Trio · Acoustic"));
        QCOMPARE(rowAt(screen.tracksPane(), 4)->subtitle(), QStringLiteral("Kai Ito"));
        // The title must come through as written, with its tags as plain characters.
        QCOMPARE(rowAt(screen.tracksPane(), 4)->title(), QStringLiteral("<b>Tea House</b> Blues"));
        QTest::mouseClick(rowAt(screen.tracksPane(), 6), Qt::LeftButton);
        QTRY_COMPARE(world.plays.size(), std::size_t(1));
        QCOMPARE(world.gatePasses, 1);
        const auto &[context, index] = world.plays[0];
        QCOMPARE(index, 6);
        // Search results belong to no channel, so the id is empty and only the display name is
        // filled.
        QCOMPARE(context.channelId, QString());
        QCOMPARE(context.channelName, QStringLiteral("Search results"));
        // All eight results are in the context, not just those from the clicked row on, so the
        // index 6 refers to the full list.
        QCOMPARE(context.tracks.size(), 8);
        QCOMPARE(context.tracks[6].cover, CoverGradient::cafe);
        QCOMPARE(context.tracks[6].playlistName, QStringLiteral("Search results"));
    }

    void albumsAndArtistsSayWhatWasNotFoundAndOpenTheirPages()
    {
        World world;
        SearchScreen screen(world.services());
        QTRY_COMPARE(screen.albumsPane()->face(), ListPane::Face::list);
        QCOMPARE(rowAt(screen.albumsPane(), 0)->subtitle(), QStringLiteral("Nora Vale · 12 tracks"));
        // The third album has no artist, so its subtitle is the count alone with no separator in
        // front.
        QCOMPARE(rowAt(screen.albumsPane(), 2)->subtitle(), QStringLiteral("10 tracks"));
        // The button is there because the default album answer carries the next page token "p2".
        QVERIFY(screen.albumsPane()->findChild<QPushButton *>(QStringLiteral("LoadMore")));
        Q_EMIT rowAt(screen.albumsPane(), 1)->activated();
        // From the search, pages open under /channels; the same album opened from the library goes
        // to /library instead.
        QCOMPARE(world.pushed, QStringList{QStringLiteral("/channels/album/al2")});
        QTRY_COMPARE(screen.artistsPane()->face(), ListPane::Face::list);
        Q_EMIT rowAt(screen.artistsPane(), 2)->activated();
        QCOMPARE(world.pushed.last(), QStringLiteral("/channels/artist/ar3"));

        // The defaults are swapped only now, after the opening lists were answered, so the next
        // search is the first to find nothing.
        world.service.setDefault(kListAlbums, test::FakeReply::message(albumsAnswer({})));
        world.service.setDefault(kListArtists, test::FakeReply::message(wire::ListArtistsResponse()));
        screen.queryField()->setText(QStringLiteral("zzz"));
        world.time.advance(SearchScreen::kDebounce);
        QTRY_COMPARE(screen.albumsPane()->message(), QStringLiteral("No albums found for “zzz”."));
        QTRY_COMPARE(screen.artistsPane()->message(), QStringLiteral("No artists found for “zzz”."));
    }

    void aFailedSearchOffersToTryAgain()
    {
        World world;
        // The queued error serves only the first search. The retry falls back to the default
        // answer and succeeds.
        world.service.enqueue(kListTracks, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        SearchScreen screen(world.services());
        screen.queryField()->setText(QStringLiteral("bossa"));
        world.time.advance(SearchScreen::kDebounce);
        QTRY_COMPARE(screen.tracksPane()->message(), QStringLiteral("Search failed. Try again."));
        QPushButton *retry = screen.tracksPane()->messageWidget()->actionButton();
        QVERIFY(retry);
        QCOMPARE(retry->text(), QStringLiteral("Try again"));
        retry->click();
        QTRY_COMPARE(screen.tracksPane()->face(), ListPane::Face::list);
        // The clock was not advanced after the click, so the retry goes out without a debounce.
        QCOMPARE(world.service.requestsTo(kListTracks).size(), std::size_t(2));
    }

    // The album claims 12 tracks but the answer brings 8. The page has to count what it received,
    // since those are the tracks it can play.
    void theAlbumPageCountsWhatItReceivedAndPlaysFromATrack()
    {
        World world;
        // The delay keeps the answer away long enough to see the loading face and the still empty
        // title.
        world.service.setDefault(kGetAlbum, test::FakeReply::message(albumAnswer(8, 12)).withDelay(50));
        CatalogDetailScreen screen(CatalogDetailScreen::Kind::album, QStringLiteral("al1"), world.services());
        screen.resize(760, 900);
        screen.show();
        QCOMPARE(screen.title(), QString());
        QCOMPARE(screen.pane()->face(), ListPane::Face::loading);
        QTRY_COMPARE(screen.pane()->face(), ListPane::Face::list);
        QCOMPARE(screen.title(), QStringLiteral("Harbour Sessions"));
        QCOMPARE(screen.heroCountText(), QStringLiteral("8 tracks"));
        const auto rows = screen.trackRows();
        QCOMPARE(rows.size(), 8);
        // On an album page the subtitle is the artist only, although "t3" has a tempo and a genre
        // that the search would show.
        QCOMPARE(qobject_cast<BrowseRow *>(rows[2])->subtitle(), QStringLiteral("Mai Thảo"));
        QTest::mouseClick(rows[7], Qt::LeftButton);
        QTRY_COMPARE(world.plays.size(), std::size_t(1));
        const auto &[context, index] = world.plays[0];
        QCOMPARE(index, 7);
        QCOMPARE(context.channelName, QStringLiteral("Harbour Sessions"));
        // "t7" stands at place 6 here as it does in the search results, and gets the same cover in
        // both.
        QCOMPARE(context.tracks[6].cover, CoverGradient::cafe);
        QCOMPARE(context.tracks[7].cover, CoverGradient::night);
        QCOMPARE(context.tracks[7].playlistName, QStringLiteral("Harbour Sessions"));
        screen.playAllButton()->click();
        QTRY_COMPARE(world.plays.size(), std::size_t(2));
        // Playing all starts at the first track. Together with the row click that makes two plays
        // and two passes through the gate.
        QCOMPARE(world.plays[1].second, 0);
        QCOMPARE(world.gatePasses, 2);
        QCOMPARE(QString::fromStdString(sent<wire::GetAlbumRequest>(world.service.requestsTo(kGetAlbum)[0]).album_id()),
                 QStringLiteral("al1"));
    }

    // Album and search rows carry the download control of their track, in the state of its record;
    // its button downloads the track as the row would play it, and plays nothing.
    void albumAndSearchRowsCarryTheirDownloadControl()
    {
        World world;
        world.service.setDefault(kGetAlbum, test::FakeReply::message(albumAnswer(6)));
        using Shown = TrackDownloadButton::Shown;
        // Follows the records in `World`: "t1" is done, "t2" is downloading, "t3" is queued and
        // also shows progress, "t4" failed and offers a retry, while "t5" and "t6" have no record
        // and can be downloaded.
        const QList<Shown> expected{Shown::downloaded, Shown::progress, Shown::progress,
                                    Shown::retry,      Shown::download, Shown::download};
        // A row without a control yields a null entry, so places in the result still match the
        // rows and the check for null below can report it.
        const auto controlsOf = [](const QList<QWidget *> &rows) {
            QList<TrackDownloadButton *> controls;
            for (QWidget *row : rows)
                controls << row->findChild<TrackDownloadButton *>();
            return controls;
        };
        {
            CatalogDetailScreen album(CatalogDetailScreen::Kind::album, QStringLiteral("al1"), world.services(true));
            QTRY_COMPARE(album.pane()->face(), ListPane::Face::list);
            const QList<TrackDownloadButton *> controls = controlsOf(album.trackRows());
            QCOMPARE(controls.size(), 6);
            for (int i = 0; i < controls.size(); ++i) {
                QVERIFY(controls[i]);
                QCOMPARE(controls[i]->shown(), expected[i]);
            }
            QCOMPARE(controls[0]->currentToolTip(), QStringLiteral("Downloaded"));
            // 2,600,000 of 4,000,000 bytes are loaded, which is 0.65. The queued "t3" has received
            // nothing yet, so its ring is indeterminate.
            QCOMPARE(controls[1]->ring()->progress(), std::optional<double>(0.65));
            QVERIFY(controls[2]->ring()->isIndeterminate());
            QCOMPARE(controls[3]->currentToolTip(), QStringLiteral("This device is out of storage. Free up space and try again."));
            QCOMPARE(controls[4]->currentToolTip(), QStringLiteral("Download"));
            controls[4]->button()->click();
            QTRY_COMPARE(world.downloads.repository->downloads, QStringList{QStringLiteral("t5")});
            // The new download shows on the button that started it, and its entry comes first in
            // the list, named after the page it was started from.
            QCOMPARE(controls[4]->shown(), Shown::progress);
            QCOMPARE(world.downloads.controller.currentList().first().playlistName, QStringLiteral("Harbour Sessions"));
            // The button lies inside a row that plays when clicked, so a press on it must not
            // reach the row.
            QVERIFY(world.plays.empty());
        }
        SearchScreen search(world.services(true));
        QTest::keyClicks(search.queryField(), QStringLiteral("harbour"));
        world.time.advance(SearchScreen::kDebounce);
        QTRY_COMPARE(search.tracksPane()->face(), ListPane::Face::list);
        const QList<TrackDownloadButton *> controls = controlsOf(search.tracksPane()->rows());
        QCOMPARE(controls.size(), 8);
        QCOMPARE(controls[3]->shown(), Shown::retry);
        // "t5" was started from the album page, which no longer exists. The search shows it in
        // progress because both screens use the controller of the same `World`.
        QCOMPARE(controls[4]->shown(), Shown::progress);
        QCOMPARE(controls[5]->shown(), Shown::download);
        controls[5]->button()->click();
        QTRY_COMPARE(world.downloads.repository->downloads.size(), 2);
        QCOMPARE(world.downloads.repository->downloads.last(), QStringLiteral("t6"));
        QCOMPARE(world.downloads.controller.currentList().first().playlistName, QStringLiteral("Search results"));
        QVERIFY(world.plays.empty());
    }

    // The two replies are served in order, so the first page gets an album without tracks and the
    // second gets the error.
    void emptyAndFailedPagesSaySoWithoutAHero()
    {
        World world;
        world.service.enqueue(kGetAlbum, test::FakeReply::message(albumAnswer(0)));
        world.service.enqueue(kGetAlbum, test::FakeReply::error(ConnectCode::notFound, QStringLiteral("gone")));
        {
            CatalogDetailScreen empty(CatalogDetailScreen::Kind::album, QStringLiteral("al1"), world.services());
            QTRY_COMPARE(empty.pane()->message(),
                         QStringLiteral("This album is empty. Add tracks from search to get started."));
            // Without tracks there is nothing to play, so the button does not exist and the
            // accessor gives null.
            QVERIFY(!empty.playAllButton());
        }
        CatalogDetailScreen failed(CatalogDetailScreen::Kind::album, QStringLiteral("al1"), world.services());
        QTRY_COMPARE(failed.pane()->message(), QStringLiteral("Couldn't load this album. Try again."));
        QCOMPARE(failed.title(), QString());
        QVERIFY(!failed.pane()->messageWidget()->actionButton());
    }

    // On an artist page the artist is already known, so each row shows the album instead. Running
    // it in Vietnamese also covers the translated count.
    void theArtistPageShowsEachTracksAlbumWhenThereIsOne()
    {
        World world(AppLanguage::vi);
        world.service.setDefault(kGetArtist, test::FakeReply::message(artistAnswer()));
        CatalogDetailScreen screen(CatalogDetailScreen::Kind::artist, QStringLiteral("ar1"), world.services());
        QTRY_COMPARE(screen.pane()->face(), ListPane::Face::list);
        // Six tracks were received although the artist claims 24.
        QCOMPARE(screen.heroCountText(), QStringLiteral("6 bài"));
        QCOMPARE(qobject_cast<BrowseRow *>(screen.trackRows()[0])->subtitle(), QStringLiteral("Harbour Sessions"));
        // "t5" has no album, so its subtitle is empty and not replaced by the artist.
        QCOMPARE(qobject_cast<BrowseRow *>(screen.trackRows()[4])->subtitle(), QString());
        screen.playAllButton()->click();
        QTRY_COMPARE(world.plays.size(), std::size_t(1));
        QCOMPARE(world.plays[0].first.channelName, QStringLiteral("Nora Vale"));
    }

    void theLibraryHubCountsAndItsSectionsReturnToIt()
    {
        World world;
        // The delay leaves time to see the hub before its data is there: the count is absent then,
        // not zero.
        world.service.enqueue(kListChannels, test::FakeReply::message(libraryAnswer()).withDelay(80));
        LibraryScreen screen(LibraryScreenServices{world.services(), world.library, std::nullopt});
        screen.resize(760, 720);
        screen.show();
        QCOMPARE(screen.hubRows()[0]->count(), std::nullopt);
        // The unavailable playlist is counted too, which makes four.
        QTRY_COMPARE(screen.hubRows()[0]->count(), std::optional<int>(4));
        // A refetch keeps the count on show until its answer replaces it.
        {
            auto channels = world.library.channels();
            std::vector<std::optional<int>> shown;
            // The watcher is the context of the connection. Declared after `shown`, it is
            // destroyed first and ends the connection before the vector that the lambda writes to
            // goes away.
            QObject watcher;
            connect(channels.get(), &ValueNotifierBase::changed, &watcher,
                    [&] { shown.push_back(screen.hubRows()[0]->count()); });
            world.service.enqueue(kListChannels, test::FakeReply::message(libraryAnswer()).withDelay(80));
            // Starts the refresh without waiting for it, so that the loading state can be observed
            // on the next line.
            spawn(channels->refresh(), QStringLiteral("test"));
            QVERIFY(channels->value().isLoading());
            QTRY_VERIFY(channels->value().hasData());
            // The notifier changes twice, once on loading and once on the answer. The hub reads 4
            // both times; a count that vanished during the refetch would appear here as an empty
            // entry.
            QCOMPARE(shown, (std::vector<std::optional<int>>{4, 4}));
        }

        Q_EMIT screen.hubRows()[0]->tapped();
        QCOMPARE(screen.openSection(), std::optional(LibraryScreen::Section::playlists));
        // Place 2 is the entry without a name. It gets a fallback title, cannot be opened and has
        // a button to unsave it, which the available playlist at place 0 lacks.
        BrowseRow *gone = rowAt(screen.playlistsPane(), 2);
        QCOMPARE(gone->title(), QStringLiteral("No longer available"));
        QVERIFY(!gone->isTappable());
        QVERIFY(gone->findChild<QToolButton *>(QStringLiteral("UnsaveButton")));
        QVERIFY(!rowAt(screen.playlistsPane(), 0)->findChild<QToolButton *>(QStringLiteral("UnsaveButton")));
        QCOMPARE(rowAt(screen.playlistsPane(), 0)->subtitle(), QStringLiteral("48 tracks"));
        Q_EMIT rowAt(screen.playlistsPane(), 1)->activated();
        QCOMPARE(world.went, QStringList{QStringLiteral("/library/detail/c2")});

        // The desktop's back gesture returns to the hub and stays on the library.
        QTest::keyClick(rowAt(screen.playlistsPane(), 0), Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(screen.openSection(), std::nullopt);
        // A second press on the hub has no section to close, so nothing changes.
        QTest::keyClick(screen.hubRows()[0], Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(screen.openSection(), std::nullopt);

        Q_EMIT screen.hubRows()[1]->tapped();
        QTRY_COMPARE(screen.albumsPane()->face(), ListPane::Face::list);
        QTest::mouseClick(screen.sectionHeader()->backButton(), Qt::LeftButton);
        QCOMPARE(screen.openSection(), std::nullopt);
    }

    void anEmptyLibraryCountsZeroAndAFailureNoCount()
    {
        World world;
        world.service.enqueue(kListChannels, test::FakeReply::message(wire::ListChannelsResponse()));
        LibraryScreen screen(LibraryScreenServices{world.services(), world.library, std::nullopt});
        // Zero is a real answer and differs from no count, which stands for loading or failure.
        QTRY_COMPARE(screen.hubRows()[0]->count(), std::optional<int>(0));
        screen.open(LibraryScreen::Section::playlists);
        QCOMPARE(screen.playlistsPane()->message(), QStringLiteral("No playlists yet."));

        // A second `World` gives the failure a library that has never loaded, so no earlier data
        // can be on show.
        World failing;
        failing.service.enqueue(kListChannels, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        LibraryScreen failed(LibraryScreenServices{failing.services(), failing.library, std::nullopt});
        failed.open(LibraryScreen::Section::playlists);
        QTRY_COMPARE(failed.playlistsPane()->message(), QStringLiteral("Couldn't load your library. Pull to retry."));
        QCOMPARE(failed.hubRows()[0]->count(), std::nullopt);
    }

    // The album list state is shared, so a search done elsewhere would still filter it when the
    // library opens its albums. Opening the section has to ask for the full list again.
    void openingAlbumsListsAllAlbumsAgainAfterASearch()
    {
        World world;
        auto albums = world.state.albums();
        // The opening load must be over before the next reply is queued, or it would take that
        // reply in place of the search.
        QTRY_VERIFY(albums->value().hasData());
        world.service.enqueue(kListAlbums, test::FakeReply::message(albumsAnswer({{"j1", "Jazz Only", "", 3}})));
        test::await(albums->search(QStringLiteral("jazz")));
        LibraryScreen screen(LibraryScreenServices{world.services(), world.library, std::nullopt});
        screen.open(LibraryScreen::Section::albums);
        QTRY_COMPARE(screen.albumsPane()->face(), ListPane::Face::list);
        QCOMPARE(rowAt(screen.albumsPane(), 0)->title(), QStringLiteral("Harbour Sessions"));
        // The last album request has an empty query, so the list was fetched again without "jazz".
        QCOMPARE(QString::fromStdString(sent<wire::ListAlbumsRequest>(world.service.requestsTo(kListAlbums).back()).query()),
                 QString());
        Q_EMIT rowAt(screen.albumsPane(), 0)->activated();
        QCOMPARE(world.pushed, QStringList{QStringLiteral("/library/album/al1")});
    }

    void aRefusedUnsaveKeepsTheEntryAndSaysSo()
    {
        World world;
        world.service.enqueue(kUnsaveChannel, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        LibraryScreen screen(LibraryScreenServices{world.services(), world.library, std::nullopt});
        screen.open(LibraryScreen::Section::playlists);
        QTRY_COMPARE(screen.playlistsPane()->face(), ListPane::Face::list);
        // Only the unavailable entry at place 2 has this button, so it is the one to unsave.
        rowAt(screen.playlistsPane(), 2)->findChild<QToolButton *>(QStringLiteral("UnsaveButton"))->click();
        QTRY_COMPARE(screen.transientMessage(), QStringLiteral("Couldn't unsave this playlist. Try again."));
        // The service refused, so all four entries remain, including the one that was to be
        // removed.
        QCOMPARE(screen.playlistsPane()->rows().size(), 4);
        // The message is timed by the virtual clock, so it is gone after the advance without any
        // real waiting.
        world.time.advance(std::chrono::seconds(5));
        QCOMPARE(screen.transientMessage(), QString());
    }

    // Each screen is pictured once per language.
    void screenshots_data()
    {
        QTest::addColumn<int>("language");
        QTest::newRow("en") << int(AppLanguage::en);
        QTest::newRow("vi") << int(AppLanguage::vi);
    }
    void screenshots()
    {
        QFETCH(int, language);
        // The code is part of each file name, so the pictures of one language do not overwrite
        // those of the other.
        const QString code = languageCode(AppLanguage(language));
        World world{AppLanguage(language)};
        world.service.setDefault(kGetAlbum, test::FakeReply::message(albumAnswer(7)));
        world.service.setDefault(kGetArtist, test::FakeReply::message(artistAnswer()));
        {
            // Created with `new` because the window in `Shown` takes it over. Each block ends by
            // destroying its window and screen before the next one is built.
            auto *screen = new SearchScreen(world.services(true));
            Shown shown(screen);
            screen->queryField()->setText(QStringLiteral("harbour"));
            world.time.advance(SearchScreen::kDebounce);
            QTRY_COMPARE(screen->tracksPane()->face(), ListPane::Face::list);
            QVERIFY(shown.save(u"search-" + code + u"-tracks"));
            screen->tabs()->setCurrentIndex(1);
            // Albums load separately from tracks, so their list is awaited again before the second
            // picture.
            QTRY_COMPARE(screen->albumsPane()->face(), ListPane::Face::list);
            QVERIFY(shown.save(u"search-" + code + u"-albums"));
        }
        {
            auto *screen =
                new CatalogDetailScreen(CatalogDetailScreen::Kind::album, QStringLiteral("al1"), world.services(true));
            // A taller window than the default, to fit the heading and the track rows below it.
            Shown shown(screen, {760, 900});
            QTRY_COMPARE(screen->pane()->face(), ListPane::Face::list);
            QVERIFY(shown.save(u"album-" + code));
        }
        {
            auto *screen =
                new CatalogDetailScreen(CatalogDetailScreen::Kind::artist, QStringLiteral("ar1"), world.services(true));
            Shown shown(screen, {760, 900});
            QTRY_COMPARE(screen->pane()->face(), ListPane::Face::list);
            QVERIFY(shown.save(u"artist-" + code));
        }
        {
            auto *screen = new LibraryScreen(LibraryScreenServices{world.services(), world.library, std::nullopt});
            Shown shown(screen);
            // Waits for the count so that the picture shows the loaded hub and not an empty one.
            QTRY_COMPARE(screen->hubRows()[0]->count(), std::optional<int>(4));
            QVERIFY(shown.save(u"library-" + code + u"-hub"));
            // No further wait is needed, as the count above already proves that the playlists have
            // arrived.
            screen->open(LibraryScreen::Section::playlists);
            QVERIFY(shown.save(u"library-" + code + u"-playlists"));
        }
    }
};

QAVI_TEST_THEMED_MAIN(TestCatalogScreens)

#include "tst_catalog_screens.moc"
