/*
 * Drives the downloads screens and buttons through their widgets and compares the texts, tooltips,
 * rings and navigation they show. A Rig loads a list of records into a real DownloadsController
 * over an in-memory repository, and its services() passes that controller to the screens with a
 * launcher that only notes what would be played. Taps and clicks then travel from widget to
 * controller to repository, and the resulting list changes come back to the widgets. The
 * repository does its work without a network, so a test can hold a track in progress as long as it
 * needs.
 */
#include "core/theme/app_theme.h"
#include "features/downloads/data/download_repository.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/presentation/downloads_screen.h"
#include "features/downloads/presentation/downloads_texts.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

using namespace qavi;

namespace {

DownloadedTrack record(const QString &id, DownloadStatus status, const QString &artist = QStringLiteral("Nora Vale"),
                       const QString &playlist = QStringLiteral("Morning Café"), const QString &channel = QStringLiteral("ch-1"))
{
    DownloadedTrack track;
    track.id = id;
    track.title = QStringLiteral("Song ") + id;
    track.artist = artist;
    track.playlistName = playlist;
    track.channelId = channel;
    track.cover = CoverGradient::spa;
    track.status = status;
    // Only a finished record has sizes, 4.2 MB each. A downloading one keeps the default sizes,
    // which is why its ring has no share to show unless a test sets them.
    if (status == DownloadStatus::done) {
        track.bytes = 4'200'000;
        track.receivedBytes = 4'200'000;
    }
    return track;
}

PlayerTrack playerTrack(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    track.title = QStringLiteral("Song ") + id;
    return track;
}

// The device's download records in memory: downloads are recorded and end as done; deletes go.
class MemoryRepository final : public DownloadRepository {
public:
    QList<DownloadedTrack> listed;
    QStringList downloads;
    QStringList deletes;

    Task<QList<DownloadedTrack>> list() override { co_return listed; }
    Task<> reconcile() override { co_return; }
    Task<> download(PlayerTrack track, DownloadUpdate onUpdate) override
    {
        downloads << track.id;
        DownloadedTrack fresh = DownloadedTrack::downloadingFrom(track);
        // This is the sole update sent, so a track downloaded here stays in progress even after
        // the task has ended. The playlist button's test needs this to see its ring.
        onUpdate(fresh);
        co_return;
    }
    Task<> deleteDownload(QString trackId) override
    {
        // Just notes the id and leaves `listed` alone; the track leaves the screen through the
        // controller's own list.
        deletes << trackId;
        co_return;
    }
    Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString, Duration) override { co_return std::nullopt; }
};

// A loaded controller with what the screens need around it. The controller's source and the
// launcher's callbacks capture `this`, so a Rig must stay where it was built and outlive the
// widgets made from it; the tests declare it before them, which destroys it after them.
struct Rig {
    explicit Rig(QList<DownloadedTrack> records, AppLanguage language = AppLanguage::en)
        : repository(std::make_shared<MemoryRepository>()),
          controller([this]() -> Task<std::shared_ptr<DownloadRepository>> {
              // A copy: GCC 12 moves from a named member in a co_return.
              std::shared_ptr<DownloadRepository> copy = repository;
              co_return copy;
          }),
          l10n(language)
    {
        // The records have to be in place before the reload reads them; after it the controller
        // has data.
        repository->listed = std::move(records);
        test::await(controller.reload());
    }

    // Makes a new launcher at each call, but all of them report to this Rig's counters. The gate
    // counts a pass and then runs the action, so gatePasses also shows when a tap did not get as
    // far as playing.
    DownloadsScreenServices services()
    {
        auto launcher = std::make_shared<DownloadsPlaybackLauncher>(
            [this](std::function<Task<>()> action) -> Task<> {
                ++gatePasses;
                co_await action();
            },
            [this](PlaybackContext context, int index) -> Task<> {
                played.push_back({context, index});
                co_return;
            });
        return DownloadsScreenServices{controller, launcher, nullptr, l10n};
    }

    std::shared_ptr<MemoryRepository> repository;
    DownloadsController controller;
    AppLocalizations l10n;
    int gatePasses = 0;
    std::vector<std::pair<PlaybackContext, int>> played;
};

QList<DownloadedTrack> venueDownloads()
{
    return {
        record(QStringLiteral("t1"), DownloadStatus::done),
        record(QStringLiteral("t2"), DownloadStatus::downloading),
        record(QStringLiteral("t3"), DownloadStatus::failed, QStringLiteral("Kai Ito"), QStringLiteral("Evening Bar"),
               QStringLiteral("ch-2")),
        record(QStringLiteral("t4"), DownloadStatus::done, QStringLiteral("Kai Ito"), QStringLiteral("Evening Bar"),
               QStringLiteral("ch-2")),
        record(QStringLiteral("t5"), DownloadStatus::queued, QString(), QString(), QString()),
    };
}

} // namespace

// The downloads browser, its tiles and the download buttons over a controller on in-memory records.
class TestDownloadsScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theBrowserGoesFromHubToGroupsToTracksAndBack()
    {
        Rig rig(venueDownloads());
        int libraryBacks = 0;
        DownloadsBrowseScreen browser(rig.services(), [&] { ++libraryBacks; });
        browser.resize(600, 500);
        browser.show();
        QCOMPARE(browser.categoryRows().size(), 3);
        QCOMPARE(browser.categoryRows()[0]->count(), std::optional<int>(3));   // two channels and the singles
        QCOMPARE(browser.categoryRows()[1]->count(), std::optional<int>(3));   // two artists and the unknown one
        QCOMPARE(browser.categoryRows()[2]->count(), std::optional<int>(5));

        Q_EMIT browser.categoryRows()[0]->tapped();
        QCOMPARE(browser.headerTitle(), QStringLiteral("Playlists"));
        const auto groups = browser.groupTiles();
        QCOMPARE(groups.size(), 3);
        // The first tile is channel ch-1, because groups follow their newest track and t1 heads
        // the list.
        Q_EMIT groups[0]->activated();
        QCOMPARE(browser.openGroup(), std::optional<QString>(QStringLiteral("ch-1")));
        QCOMPARE(browser.headerTitle(), QStringLiteral("Morning Café"));
        QCOMPARE(browser.trackTiles().size(), 2);

        // Back: the group list, then the hub, then the library's own back.
        QTest::keyClick(browser.trackTiles()[0], Qt::Key_Left, Qt::AltModifier);
        // The key went to a tile and not to the browser, so Alt+Left has to work with the focus
        // inside the list.
        QCOMPARE(browser.openGroup(), std::nullopt);
        QCOMPARE(browser.groupTiles().size(), 3);
        browser.goBack();
        QCOMPARE(browser.category(), DownloadsBrowseScreen::Category::hub);
        QCOMPARE(libraryBacks, 0);
        // Only a step back from the hub reaches the library's callback; the browser itself stays
        // on the hub.
        browser.goBack();
        QCOMPARE(libraryBacks, 1);
        QCOMPARE(browser.category(), DownloadsBrowseScreen::Category::hub);
    }

    void tilesShowTheirStateAndOnlyFinishedOnesPlay()
    {
        Rig rig(venueDownloads());
        DownloadsBrowseScreen browser(rig.services(), [] {});
        browser.resize(600, 500);
        browser.show();
        browser.openCategory(DownloadsBrowseScreen::Category::allSongs);
        QCOMPARE(browser.headerTitle(), QStringLiteral("All songs"));
        const auto tiles = browser.trackTiles();
        QCOMPARE(tiles.size(), 5);
        QCOMPARE(tiles[0]->subtitle(), QStringLiteral("Nora Vale · 4.2 MB"));
        QVERIFY(tiles[0]->isTappable());
        QCOMPARE(tiles[1]->subtitle(), QStringLiteral("Nora Vale · Downloading…"));
        // t2 is downloading without a known size, so its ring turns without showing a share.
        QVERIFY(tiles[1]->ring());
        QVERIFY(tiles[1]->ring()->isIndeterminate());
        QCOMPARE(tiles[2]->subtitle(), QStringLiteral("Kai Ito · Download failed"));
        QVERIFY(tiles[2]->subtitleIsWarning());
        QCOMPARE(tiles[2]->retryButton()->toolTip(), QStringLiteral("Retry download"));
        // t5 has no artist, so the status stands alone, without the separating dot.
        QCOMPARE(tiles[4]->subtitle(), QStringLiteral("Queued"));

        // A failed or downloading tile does not play; its buttons still work.
        QTest::mouseClick(tiles[1], Qt::LeftButton);
        QTest::mouseClick(tiles[2], Qt::LeftButton);
        QCOMPARE(rig.gatePasses, 0);
        tiles[2]->retryButton()->click();
        QTRY_COMPARE(rig.repository->downloads, QStringList{QStringLiteral("t3")});
        // `tiles` was taken before the retry changed t3's record, yet its first tile is clicked
        // here. A change to one track must therefore not delete the tiles of the others.
        QTest::mouseClick(tiles[0], Qt::LeftButton);
        QTRY_COMPARE(rig.played.size(), std::size_t(1));
        QCOMPARE(rig.gatePasses, 1);
        // A queue started from all songs belongs to no channel and takes a general name.
        QCOMPARE(rig.played[0].first.channelName, QStringLiteral("Downloads"));
        QCOMPARE(rig.played[0].first.channelId, QString());
    }

    void progressShowsTheReceivedShareOnceTheSizeIsKnown()
    {
        DownloadedTrack downloading = record(QStringLiteral("t1"), DownloadStatus::downloading);
        // While a track downloads, `bytes` is the full size and `receivedBytes` the part that has
        // arrived: 250 of 1000 gives 0.25.
        downloading.bytes = 1000;
        downloading.receivedBytes = 250;
        Rig rig({downloading});
        DownloadsBrowseScreen browser(rig.services(), [] {});
        browser.openCategory(DownloadsBrowseScreen::Category::allSongs);
        ProgressRing *ring = browser.trackTiles()[0]->ring();
        QVERIFY(!ring->isIndeterminate());
        QCOMPARE(*ring->progress(), 0.25);
    }

    void deletingTheLastTrackOfAGroupLeavesIt()
    {
        Rig rig({record(QStringLiteral("t1"), DownloadStatus::done), record(QStringLiteral("t2"), DownloadStatus::done,
                                                                             QStringLiteral("Kai Ito"), QStringLiteral("Bar"),
                                                                             QStringLiteral("ch-2"))});
        DownloadsBrowseScreen browser(rig.services(), [] {});
        browser.openCategory(DownloadsBrowseScreen::Category::artists);
        DownloadGroupTile *kai = nullptr;
        for (DownloadGroupTile *tile : browser.groupTiles()) {
            // Looked up by title, so the test does not depend on the order of the artist groups.
            if (tile->title() == QStringLiteral("Kai Ito"))
                kai = tile;
        }
        QVERIFY(kai);
        Q_EMIT kai->activated();
        QCOMPARE(browser.headerTitle(), QStringLiteral("Kai Ito"));
        QCOMPARE(browser.trackTiles().size(), 1);
        browser.trackTiles()[0]->deleteButton()->click();
        // These checks do not wait: the emptied group must be left for the artist list, not the
        // hub, by the time click() returns. The repository's call may come later, so it is waited
        // for.
        QCOMPARE(browser.openGroup(), std::nullopt);
        QCOMPARE(browser.headerTitle(), QStringLiteral("Artists"));
        QTRY_COMPARE(rig.repository->deletes, QStringList{QStringLiteral("t2")});
    }

    void emptyListsSayWhy()
    {
        Rig rig({});
        DownloadsBrowseScreen browser(rig.services(), [] {});
        QCOMPARE(browser.shownMessage(), QStringLiteral("No downloaded tracks yet."));
        QVERIFY(browser.categoryRows().isEmpty());

        Rig vi({record(QStringLiteral("t1"), DownloadStatus::done, QString(), QString(), QString())}, AppLanguage::vi);
        DownloadsBrowseScreen viBrowser(vi.services(), [] {});
        // The one track has neither channel nor playlist, so it falls into the singles group,
        // whose name comes from the Vietnamese texts.
        viBrowser.openCategory(DownloadsBrowseScreen::Category::playlists);
        QCOMPARE(viBrowser.groupTiles().size(), 1);
        QCOMPARE(viBrowser.groupTiles()[0]->title(), QStringLiteral("Bài lẻ"));
        QCOMPARE(viBrowser.groupTiles()[0]->subtitle(), QStringLiteral("1 bài"));
    }

    void aFailureReasonNamesTheFixOnTheTileAndTheButtons_data()
    {
        // The reasons travel as plain ints and are cast back to the enum in the test.
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("tooltip");
        const QString device = QStringLiteral("This device is out of storage. Free up space and try again.");
        const QString limit =
            QStringLiteral("Not enough room in the storage limit. Delete downloads or raise the limit in Settings.");
        QTest::newRow("device first") << int(DownloadFailureReason::deviceStorageFull)
                                      << int(DownloadFailureReason::configuredCapacity) << device;
        // `other` has no advice of its own, so the button goes on to the next failed track and
        // shows its reason. With nothing but `other` it keeps its usual tooltip.
        QTest::newRow("other then limit") << int(DownloadFailureReason::other)
                                          << int(DownloadFailureReason::configuredCapacity) << limit;
        QTest::newRow("only other") << int(DownloadFailureReason::other) << int(DownloadFailureReason::other)
                                    << QStringLiteral("Download playlist");
    }
    void aFailureReasonNamesTheFixOnTheTileAndTheButtons()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QString, tooltip);
        DownloadedTrack a = record(QStringLiteral("a"), DownloadStatus::failed);
        a.failureReason = DownloadFailureReason(first);
        DownloadedTrack b = record(QStringLiteral("b"), DownloadStatus::failed);
        b.failureReason = DownloadFailureReason(second);
        // The records are listed b, a while the button gets a, b. In the "device first" row a is
        // out of device storage and b over the limit, so the expected text shows that the button's
        // track order decides, not the list's.
        Rig rig({b, a});
        PlaylistDownloadButton button({playerTrack(QStringLiteral("a")), playerTrack(QStringLiteral("b"))}, rig.controller,
                                      rig.l10n);
        QCOMPARE(button.shown(), PlaylistDownloadButton::Shown::button);
        QCOMPARE(button.currentToolTip(), tooltip);
        TrackDownloadButton single(playerTrack(QStringLiteral("a")), rig.controller, rig.l10n);
        QCOMPARE(single.shown(), TrackDownloadButton::Shown::retry);
        const auto message = downloads_texts::failureMessage(rig.l10n, a.failureReason);
        // A reason without a message leaves the plain retry tooltip, as in the rows where a has
        // `other`.
        QCOMPARE(single.currentToolTip(), message.value_or(QStringLiteral("Retry download")));
    }

    void thePlaylistButtonFollowsItsTracksAndFetchesOnlyWhatIsMissingOrFailed()
    {
        Rig rig({record(QStringLiteral("a"), DownloadStatus::done), record(QStringLiteral("b"), DownloadStatus::failed)});
        const QList<PlayerTrack> tracks{playerTrack(QStringLiteral("a")), playerTrack(QStringLiteral("b")),
                                        playerTrack(QStringLiteral("c"))};
        PlaylistDownloadButton button(tracks, rig.controller, rig.l10n);
        TrackDownloadButton missing(playerTrack(QStringLiteral("c")), rig.controller, rig.l10n);
        QCOMPARE(missing.shown(), TrackDownloadButton::Shown::download);
        QCOMPARE(missing.currentToolTip(), QStringLiteral("Download"));
        // Some done, none in progress: the button, not a ring.
        QCOMPARE(button.shown(), PlaylistDownloadButton::Shown::button);
        button.button()->click();
        // a is done and is skipped; the failed b and the missing c are fetched in the playlist's
        // order.
        QTRY_COMPARE(rig.repository->downloads, (QStringList{"b", "c"}));
        // Two in progress, one of three done: a ring of a third.
        QCOMPARE(button.shown(), PlaylistDownloadButton::Shown::progress);
        // Only a counts as done, which gives 1/3. b and c remain in progress because the in-memory
        // repository never reports them as finished.
        QCOMPARE(*button.ring()->progress(), 1.0 / 3.0);
        QCOMPARE(missing.shown(), TrackDownloadButton::Shown::progress);
        QVERIFY(missing.ring()->isIndeterminate());

        Rig done({record(QStringLiteral("a"), DownloadStatus::done)});
        PlaylistDownloadButton complete({playerTrack(QStringLiteral("a"))}, done.controller, done.l10n);
        QCOMPARE(complete.shown(), PlaylistDownloadButton::Shown::downloaded);
        QCOMPARE(complete.currentToolTip(), QStringLiteral("Downloaded"));
        PlaylistDownloadButton empty({}, done.controller, done.l10n);
        // No tracks at all must not pass for all tracks downloaded, so the button stays.
        QCOMPARE(empty.shown(), PlaylistDownloadButton::Shown::button);
    }

    void screenshots_data()
    {
        QTest::addColumn<int>("language");
        QTest::newRow("en") << int(AppLanguage::en);
        QTest::newRow("vi") << int(AppLanguage::vi);
    }
    void screenshots()
    {
        QFETCH(int, language);
        Rig rig(venueDownloads(), AppLanguage(language));
        QWidget window;
        window.setAutoFillBackground(true);
        window.setStyleSheet(browseStyleSheet());
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(24, 24, 24, 24);
        auto *screen = new DownloadsScreen(rig.services(), [] {});
        layout->addWidget(screen);
        window.resize(720, 560);
        window.show();
        // The window has to be on screen before it is grabbed, or the picture could be taken too
        // early.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString base = u"downloads-" + languageCode(AppLanguage(language));
        // Only t1 and t4 are done: twice 4.2 MB makes 8.4 MB.
        QCOMPARE(screen->usageText(), AppLanguage(language) == AppLanguage::vi ? QStringLiteral("Đã dùng 8.4 MB")
                                                                               : QStringLiteral("8.4 MB used"));
        QVERIFY(test::saveScreenshot(window.grab().toImage(), base + u"-hub"));
        screen->browser()->openCategory(DownloadsBrowseScreen::Category::allSongs);
        // Lets the event loop lay out and paint the new page before the grab.
        QTest::qWait(30);
        QVERIFY(test::saveScreenshot(window.grab().toImage(), base + u"-tracks"));
    }
};

QAVI_TEST_THEMED_MAIN(TestDownloadsScreens)

#include "tst_downloads_screens.moc"
