// The playlist detail over the real browse state, and its plays through the local action gate to
// the real now-playing controller over a scripted engine: the empty view that loads no playback
// context, retries that reload only what failed, taps that play from the playlist index whatever
// the sort, the hero's new-track line, the save and schedule controls; screenshots in both
// languages at three widths.
#include "app/startup/presentation/explore_pages.h"
#include "core/async/spawn.h"
#include "core/widgets/taxonomy_chip.h"
#include "features/catalog/presentation/track_table_view.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/explore/presentation/playlist_card.h"
#include "features/explore/presentation/playlist_detail_screen.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "core/widgets/muted_message.h"
#include "features/player/domain/queue_playback_intent_signal.h"
#include "explore_world.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "support/memory_downloads.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

// Needed for the language column of the screenshot data, as QTest stores its columns as meta
// types.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

// The playlist, its context, the scripted repository and the opened page all use this one id; with
// different ids the page would ask for a context the repository does not hold.
const QString kChannel = QStringLiteral("ch");

// Builds a context whose track ids t0, t1, … give each track's index in the playlist, so a test
// can read from an id which index was played. Titles repeat after eight tracks and artists after
// four. The default of six matches the metaOf(6) that most tests use; the count here and the count
// there should agree.
PlaybackContext channelContext(int count = 6)
{
    const QString titles[] = {u"Morning Light"_qs, u"Café au Lait"_qs, u"Quiet Corners"_qs, u"Sunday Papers"_qs,
                              u"Window Seat"_qs,   u"Slow Pour"_qs,    u"Rain on Tin"_qs,   u"Little Bossa"_qs};
    const QString artists[] = {u"Lena Hart"_qs, u"Trio Saigon"_qs, u"Mây Trắng"_qs, u"Paul Ode"_qs};
    PlaybackContext context;
    context.channelId = kChannel;
    context.channelName = u"Sunlit Café Mornings"_qs;
    context.description = u"Warm acoustic guitar, soft piano and gentle bossa to open the doors with."_qs;
    for (int i = 0; i < count; ++i) {
        PlayerTrack track;
        track.id = u"t%1"_qs.arg(i);
        track.title = titles[i % 8];
        track.artist = artists[i % 4];
        track.channelId = kChannel;
        track.playlistName = context.channelName;
        track.cover = CoverGradient::cafe;
        // The third track has no length, so the list also gets a row with a zero duration. The
        // others grow by 17 seconds: t0 has 150, t1 167 and t5 235, which keeps them distinct.
        track.duration = i == 2 ? Duration::zero() : std::chrono::seconds(150 + 17 * i);
        context.tracks << track;
    }
    return context;
}

// The detail that is loaded before the playback context. The added dates are keyed by track id and
// may leave tracks out; an empty map means that no date is known. A count of 0 leads to the empty
// view.
ChannelDetailMeta metaOf(int trackCount, std::map<QString, UtcTime> added = {}, bool unsavedCustom = false)
{
    ChannelDetailMeta meta;
    meta.playlist = playlistNamed(kChannel, u"Sunlit Café Mornings"_qs, {u"cafe"_qs}, false, trackCount);
    meta.playlist.isUnsavedCustom = unsavedCustom;
    meta.addedAt = std::move(added);
    return meta;
}

// Three tracks added in the last days (t3 the newest), one long ago.
std::map<QString, UtcTime> recentAdditions()
{
    // Ages are taken from the fixed morning of the test world and not from the system clock. In
    // hours they are 2 for t3, 30 for t4, 120 for t5 and 960 for t1. Sorted by newest first this
    // gives t3, t4, t5, t1, and then t0 and t2, which have no date, in playlist order.
    const UtcTime now = morningInSaigon();
    return {{u"t1"_qs, now - std::chrono::hours(24 * 40)},
            {u"t3"_qs, now - std::chrono::hours(2)},
            {u"t4"_qs, now - std::chrono::hours(30)},
            {u"t5"_qs, now - std::chrono::hours(24 * 5)}};
}

// The real now-playing controller over a scripted engine, behind a local action gate whose
// support session is active until the first local action ends it.
struct PlayerRig {
    // Takes the world's clock, so that page and player share one time. The controller is built in
    // the body because its dependencies are gathered from the other members, which must all exist
    // by then. The engine is bound before any test can play something, and the repository starts
    // with a context of six tracks.
    PlayerRig(ManualTime &time) : time(time)
    {
        auto deps = scriptedNowPlayingDependencies(*this, time, time);
        controller = std::make_unique<NowPlayingController>(deps, log.logger.scoped(provenance));
        controller->bindEngine(&engine);
        repository.contexts.insert(kChannel, channelContext());
    }
    // The controller has to go while the engine bound to it and the other scripted parts are still
    // alive. Being declared last it would also be destroyed first; the reset makes that order
    // explicit.
    ~PlayerRig() { controller.reset(); }

    // Swaps the playback port and leaves the other services as they were. What it returns points
    // into this rig, so the rig must outlive the page; the tests declare it before Shown.
    ExploreServices wire(ExploreServices services)
    {
        // The rig owns the repository; the port only borrows it.
        services.playback = playlistPlaybackThrough(gate, *controller, std::shared_ptr<PlayerRepository>(&repository, [](auto *) {}));
        return services;
    }

    // A reference to the world's clock. It comes first because the engine and the repository below
    // are initialised from it, and members are initialised in the order they are declared.
    ManualTime &time;
    InstalledLogger log;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    // Uses the log and the provenance in its initialiser, so it must stay below both.
    QueueProjectionConsumerRegistry registry{log.logger.scoped(provenance)};
    ScriptedEngine engine{time};
    ScriptedSlots slots;
    ScriptedOutput output;
    ScriptedOffline offline;
    RecordingRoute route;
    RecordingReports reports;
    ScriptedRepository repository{time};
    ScriptedStoredSelection stored;
    PendingPlayheadRestore restore;
    QueuePlaybackIntentSignal intentSignal;
    bool supportActive = true;
    QStringList gateCalls;
    // The gate asks the first function whether a support session is active and, if so, runs the
    // second before the local action. That one records the call and clears the flag, so later
    // actions pass without it. Both functions capture this, so a rig must not be copied or moved.
    SupportLocalActionRunner gate{[this] { return supportActive; },
                                  [this]() -> Task<> {
                                      gateCalls << u"local override"_qs;
                                      supportActive = false;
                                      co_return;
                                  }};
    std::unique_ptr<NowPlayingController> controller;
};

// Opens the playlist in a real window and settles, so the detail and, if it has tracks, the
// context have been answered when the constructor returns. The layout hands the page to the
// window, which deletes it. Zero margins make the page as wide as the window, and that width
// decides between table and tiles.
struct Shown {
    QWidget window;
    PlaylistDetailScreen *screen;
    Shown(ExploreServices services, int width, int height = 860)
    {
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new PlaylistDetailScreen(std::move(services), kChannel);
        layout->addWidget(screen);
        window.resize(width, height);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
    }
};

// Returns the track ids in row order, not the titles. Ids are unique, while titles repeat once a
// context has more than eight tracks.
QStringList shownTitles(const TrackTableModel &model)
{
    QStringList titles;
    for (int row = 0; row < model.rowCount(); ++row)
        titles << model.rowAt(row).track.id;
    return titles;
}

} // namespace

class TestPlaylistDetail : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aPlaylistWithoutTracksShowsTheEmptyViewAndLoadsNoContext()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        // The repository still holds six tracks for this id. The empty view thus follows from the
        // detail's count of 0 alone, and the context is never asked for.
        world.channels.metas.script = [](const QString &) { return metaOf(0); };
        Shown shown(rig.wire(world.services(AppLanguage::vi)), 1024);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::empty);
        QVERIFY(!shown.screen->contextValue());
        QVERIFY(rig.repository.calls.isEmpty());
        QVERIFY(shown.screen->findChild<QLabel *>());
        // The message is looked up by its text among all labels, so the test does not depend on
        // where the view places it.
        bool found = false;
        for (QLabel *label : shown.screen->findChildren<QLabel *>())
            found |= label->text() == u"Playlist này chưa có bài hát. Thêm bài từ tìm kiếm để bắt đầu."_qs;
        QVERIFY(found);
        QVERIFY(!shown.screen->findChild<QPushButton *>(u"DetailPlayNow"_qs));
        // The menu still offers to save it.
        QVERIFY(shown.screen->menuButton());
    }

    void aContextWithoutTracksFailsAndItsRetryReloadsOnlyTheContext()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6); };
        // The detail promises six tracks, but loading the context throws. The page must then keep
        // what the detail gave it, the title and the menu, and show the error in the body.
        rig.repository.failures.insert(kChannel, std::make_exception_ptr(ChannelHasNoTracks(kChannel)));
        Shown shown(rig.wire(world.services()), 1400);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::contextError);
        QCOMPARE(shown.screen->findChild<MutedMessage *>()->message(), u"Couldn't load this playlist. Try again."_qs);
        QCOMPARE(shown.screen->titleText(), u"Sunlit Café Mornings"_qs);
        QVERIFY(shown.screen->menuButton());
        rig.repository.failures.clear();
        QTest::mouseClick(shown.screen->retryButton(), Qt::LeftButton);
        settle();
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::tracks);
        // One detail request and two context requests: the retry repeats the part that failed and
        // keeps the detail already loaded.
        QCOMPARE(world.channels.metas.count(), 1);
        QCOMPARE(rig.repository.calls, (QStringList{kChannel, kChannel}));
    }

    void aFailedDetailShowsTheMessageWithoutTitleAndItsRetryReloadsTheDetail()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) -> ChannelDetailMeta { throw std::runtime_error("offline"); };
        Shown shown(rig.wire(world.services(AppLanguage::vi)), 800);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::metaError);
        QCOMPARE(shown.screen->titleText(), QString());
        // Without a detail there is neither a title nor anything to save, so the menu is missing
        // too.
        QVERIFY(!shown.screen->menuButton());
        QCOMPARE(shown.screen->retryButton()->text(), u"Thử lại"_qs);
        // The context is requested after the detail has arrived, so a failed detail leaves the
        // repository untouched.
        QVERIFY(rig.repository.calls.isEmpty());
        world.channels.metas.script = [](const QString &) { return metaOf(6); };
        QTest::mouseClick(shown.screen->retryButton(), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.metas.count(), 2);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::tracks);
        // A retry of the detail carries on to the context once it succeeds, which makes two detail
        // requests but a single context request.
        QCOMPARE(rig.repository.calls, QStringList{kChannel});
    }

    void aTapPlaysFromTheTracksPlaylistIndexThroughTheGate()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6, recentAdditions()); };
        Shown shown(rig.wire(world.services()), 1400);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::tracks);
        QVERIFY(shown.screen->table());
        // Chip 0 is the playlist order and chip 1 the recently added order.
        QTest::mouseClick(shown.screen->sortChips()[1], Qt::LeftButton);
        settle();
        QCOMPARE(shownTitles(shown.screen->tracks()), (QStringList{"t3", "t4", "t5", "t1", "t0", "t2"}));
        TrackTableView *table = shown.screen->table();
        // visualRect() is in viewport coordinates, so the click goes to the viewport and not to
        // the table. Row 0 now holds t3, whose index in the playlist is 3. If the row were passed
        // on as the index, t0 would play.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(shown.screen->tracks().index(0, 1)).center());
        settle();
        // The support session was ended before the controller was asked.
        QCOMPARE(rig.gateCalls, QStringList{u"local override"_qs});
        QVERIFY(rig.controller->settled());
        QCOMPARE(rig.controller->settled()->track.id, u"t3"_qs);
        QCOMPARE(rig.controller->currentChannelId(), kChannel);
        // The engine's record joins the track id and the selection epoch. Reading the epoch from
        // the controller ties the load to the selection that is current now, without fixing a
        // number in the test.
        QVERIFY(rig.engine.calls.contains(u"load:t3@%1"_qs.arg(rig.controller->selectionEpoch())));
        // The queue continues in playlist order from the tapped track.
        QStringList order;
        for (const PlayerTrack &track : rig.controller->playOrder())
            order << track.id;
        QCOMPARE(order.mid(order.indexOf(u"t3"_qs), 3), (QStringList{"t3", "t4", "t5"}));
        // The list keeps its sort; the next tap passes the gate at once.
        QCOMPARE(shownTitles(shown.screen->tracks()).first(), u"t3"_qs);
        // Row 3 of the sorted list is t1, which stands at index 1 in the playlist, so this tap
        // again tells rows and indexes apart.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(shown.screen->tracks().index(3, 1)).center());
        settle();
        // The first tap cleared supportActive, so the gate had no session left to end and its
        // count stays at one.
        QCOMPARE(rig.gateCalls.size(), 1);
        QCOMPARE(rig.controller->settled()->track.id, u"t1"_qs);
    }

    void tilesPlayFromThePlaylistIndexToo()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6, recentAdditions()); };
        // At 599 px the page shows the tiles in place of the table. Both views read the same
        // model, so the mapping from row to playlist index has to hold in each.
        Shown shown(rig.wire(world.services()), 599);
        QVERIFY(shown.screen->tiles());
        QVERIFY(!shown.screen->table());
        shown.screen->setSort(TrackSort::recentlyAdded);
        TrackListTileView *tiles = shown.screen->tiles();
        // After the sort row 1 is t4, at index 4 of the playlist. A row used as an index would
        // play t1.
        QTest::mouseClick(tiles->viewport(), Qt::LeftButton, {}, tiles->visualRect(shown.screen->tracks().index(1, 0)).center());
        settle();
        QCOMPARE(rig.controller->settled()->track.id, u"t4"_qs);
    }

    void playNowStartsAtTheFirstTrackAndShuffleKeepsTheList()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        // With no support session from the start, the gate must let both buttons through without
        // the override; the empty gateCalls at the end confirms it.
        rig.supportActive = false;
        world.channels.metas.script = [](const QString &) { return metaOf(6, recentAdditions()); };
        Shown shown(rig.wire(world.services()), 1024);
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"DetailPlayNow"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(rig.controller->settled()->track.id, u"t0"_qs);
        const QStringList before = shownTitles(shown.screen->tracks());
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"DetailShuffle"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(rig.controller->currentChannelId(), kChannel);
        // Shuffle changes the play order and not the list on screen. The test does not name the
        // track that starts, as shuffling leaves that open.
        QCOMPARE(shownTitles(shown.screen->tracks()), before);
        QVERIFY(rig.gateCalls.isEmpty());
    }

    void theHeroCountsTracksAddedInTheLastSevenDays()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6, recentAdditions()); };
        Shown shown(rig.wire(world.services()), 1400);
        QCOMPARE(shown.screen->findChild<QLabel *>(u"DetailTrackCount"_qs)->text(), u"6 tracks"_qs);
        // Seven days are 168 hours. The ages of 2, 30 and 120 hours fall inside, 960 does not, and
        // t0 and t2 have no date and are not counted: three tracks.
        QCOMPARE(shown.screen->findChild<QLabel *>(u"DetailNewTracks"_qs)->text(), u"+3 new tracks in the last 7 days"_qs);

        // The second page needs its own world and rig, since the scripts and the player belong to
        // one page's set-up and the first page is still open.
        ExploreWorld quiet;
        PlayerRig quietRig(quiet.time);
        quiet.channels.metas.script = [](const QString &) { return metaOf(6); };
        Shown plain(quietRig.wire(quiet.services()), 1400);
        QCOMPARE(plain.screen->findChild<QLabel *>(u"DetailTrackCount"_qs)->text(), u"6 tracks"_qs);
        QVERIFY(!plain.screen->findChild<QLabel *>(u"DetailNewTracks"_qs));
        // Without any added date the table has no date column.
        QCOMPARE(plain.screen->tracks().columnCount(), 4);
    }

    void anUnsavedCustomPlaylistOffersNoSaving()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6, {}, true); };
        Shown shown(rig.wire(world.services()), 1400);
        QCOMPARE(shown.screen->body(), PlaylistDetailScreen::Body::tracks);
        // Searching by type without a name proves that no save toggle exists anywhere on the page,
        // the hero included.
        QVERIFY(!shown.screen->findChild<PlaylistSaveToggle *>());
        QVERIFY(!shown.screen->menuButton());
    }

    void theSaveToggleFollowsTheLibrarysOverride()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6); };
        Shown shown(rig.wire(world.services()), 1400);
        auto *toggle = shown.screen->findChild<PlaylistSaveToggle *>(u"DetailSaveToggle"_qs);
        QCOMPARE(toggle->toolTip(), u"Save"_qs);
        // The pointer is used again after the click, so the toggle must follow the change in
        // place. Replacing the widget would leave this test with a dangling pointer.
        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        // The record joins the channel id and the action, and a single entry shows that one click
        // saves once.
        QCOMPARE(world.saving.toggles, QStringList{u"ch:save"_qs});
        QVERIFY(toggle->isSaved());
        QCOMPARE(toggle->toolTip(), u"Unsave"_qs);
    }

    void addToScheduleNeedsADevice()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6); };
        // Captured by reference in the callback below, so it is declared before the services and
        // the pages that hold that callback.
        QStringList added;
        ExploreServices services = rig.wire(world.services());
        services.schedule.addChannel = [&added](QWidget *, QString device, Playlist playlist, std::optional<int> start,
                                                std::optional<int> end) -> Task<> {
            // The last two fields tell whether a start and an end were passed, printed as 0 or 1.
            // The page knows no time slot, so "device-1:ch:0:0" is expected.
            added << u"%1:%2:%3:%4"_qs.arg(device, playlist.id).arg(start.has_value()).arg(end.has_value());
            co_return;
        };
        services.schedule.deviceId = [] { return std::optional<QString>(); };
        {
            // The services are copied and not moved here, because the second page below is built
            // from them as well. The block closes this page before the device changes.
            Shown shown(services, 1400);
            QVERIFY(!shown.screen->findChild<QPushButton *>(u"DetailAddToSchedule"_qs));
        }
        services.schedule.deviceId = [] { return std::optional<QString>(u"device-1"_qs); };
        Shown shown(services, 1400);
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"DetailAddToSchedule"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(added, QStringList{u"device-1:ch:0:0"_qs});
    }

    void openingThePlaylistAgainStartsInPlaylistOrder()
    {
        ExploreWorld world;
        PlayerRig rig(world.time);
        world.channels.metas.script = [](const QString &) { return metaOf(6, recentAdditions()); };
        {
            Shown shown(rig.wire(world.services()), 1400);
            shown.screen->setSort(TrackSort::recentlyAdded);
            // Confirms that the sort really took effect; otherwise the fresh page's playlist order
            // would prove nothing.
            QVERIFY(shown.screen->sortChips()[1]->isSelected());
        }
        // Lets work that closing the page has set going finish before the page is opened again in
        // the same world.
        settle();
        Shown again(rig.wire(world.services()), 1400);
        // World and rig are the same as before, so a sort kept outside the page would show up
        // here. The page must start with chip 0 selected and t0 on top.
        QVERIFY(again.screen->sortChips()[0]->isSelected());
        QCOMPARE(shownTitles(again.screen->tracks()).first(), u"t0"_qs);
        // Opening it again loads it again.
        QCOMPARE(world.channels.metas.count(), 2);
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        // Two languages by three widths give six rows. The row names use the language code and the
        // width, like the picture files, so a failing row points to its picture.
        for (AppLanguage language : {AppLanguage::en, AppLanguage::vi}) {
            for (int width : {599, 1024, 1400})
                QTest::addRow("%s-%d", qPrintable(languageCode(language)), width) << language << width;
        }
    }
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        ExploreWorld world;
        PlayerRig rig(world.time);
        // Replaces the six tracks from the rig's constructor with eight, to match the count in the
        // detail and to show each title once.
        rig.repository.contexts.insert(kChannel, channelContext(8));
        world.channels.metas.script = [](const QString &) { return metaOf(8, recentAdditions()); };
        ExploreServices services = rig.wire(world.services(language));
        // The button for adding to the schedule exists only with a device, so one is given to get
        // it into the pictures. The callback can be empty because nothing clicks the button.
        services.schedule.deviceId = [] { return std::optional<QString>(u"device-1"_qs); };
        services.schedule.addChannel = [](QWidget *, QString, Playlist, std::optional<int>, std::optional<int>) -> Task<> { co_return; };
        // Rows in each state of their download control, and the playlist's control with them.
        MemoryDownloads downloads({
            downloadRecord(u"t0"_qs, DownloadStatus::done),
            downloadRecord(u"t1"_qs, DownloadStatus::downloading, 4'000'000, 2'600'000),
            downloadRecord(u"t2"_qs, DownloadStatus::queued, 0),
            downloadRecord(u"t3"_qs, DownloadStatus::failed, 0, 0, DownloadFailureReason::configuredCapacity),
            downloadRecord(u"t5"_qs, DownloadStatus::done),
        });
        const AppLocalizations l10n(language);
        // The factories capture the downloads by reference, so those are declared before the page
        // and outlive it; the localizations are small and captured by value. Tracks t4, t6 and t7
        // have no record, so the pictures also show rows without a download.
        services.trackDownloads = [&downloads, l10n](QObject *owner) {
            return new TrackDownloadStates(downloads.controller, l10n, owner);
        };
        services.playlistDownloadButton = [&downloads, l10n](const PlaybackContext &context, QWidget *parent) -> QWidget * {
            return new PlaylistDownloadButton(context.tracks, downloads.controller, l10n, parent);
        };
        Shown shown(std::move(services), width, 860);
        // Sorting by date mixes the download states in the visible rows and selects the second
        // sort chip in the pictures.
        shown.screen->setSort(TrackSort::recentlyAdded);
        settle();
        const QString base = u"playlist-detail-" + languageCode(language) + u'-' + QString::number(width);
        QVERIFY(saveScreenshot(shown.window.grab().toImage(), base + u"-1"));
        // The body is not a scroll area in every layout. Where the cast gives null, the first
        // picture is the only one; otherwise a second shows the end of the list.
        if (auto *scroll = qobject_cast<QScrollArea *>(shown.screen->bodyWidget())) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            settle();
            QVERIFY(saveScreenshot(shown.window.grab().toImage(), base + u"-2"));
        }
    }
};

QAVI_TEST_THEMED_MAIN(TestPlaylistDetail)

#include "tst_playlist_detail.moc"
