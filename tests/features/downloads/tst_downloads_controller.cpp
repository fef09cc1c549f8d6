// The downloads list, its grouping by playlist and artist, and playing a group, over the real
// download repository against the local content network.

#include "features/downloads/data/download_repository.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "support/task_probe.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// By default a finished download of 100 bytes without artist, channel or playlist. The size is set
// whatever the status is, so a test can tell whether unfinished records are left out of a byte
// count.
DownloadedTrack record(const QString &id, const QString &artist = {}, const QString &channelId = {},
                       const QString &playlist = {}, DownloadStatus status = DownloadStatus::done)
{
    DownloadedTrack track;
    track.id = id;
    track.title = u"Song "_qs + id;
    track.artist = artist;
    track.channelId = channelId;
    track.playlistName = playlist;
    track.status = status;
    track.bytes = 100;
    return track;
}

// "label: id id …" for each group, in order.
QStringList shape(const QList<DownloadGroup> &groups)
{
    QStringList out;
    for (const DownloadGroup &group : groups) {
        QStringList ids;
        for (const DownloadedTrack &track : group.tracks)
            ids << track.id;
        // The id stands in brackets because the label alone does not show what the tracks were
        // grouped by. The label is printed untrimmed: the artist " Mỹ Tâm " gives "[mỹ tâm]  Mỹ
        // Tâm : a b", with two spaces after the bracket.
        out << (u"[" + group.id + u"] " + group.label + u": " + ids.join(u' '));
    }
    return out;
}

// One list with the groups expected from it, as shape() prints them, for both ways of grouping.
struct GroupingCase {
    const char *name;
    QList<DownloadedTrack> list;  // newest first
    QStringList byChannel;
    QStringList byArtist;
};

std::vector<GroupingCase> groupingCases()
{
    // Groups stand in the order of their first listed track, the fallback groups included: with a
    // in "Lounge", b alone, c in " lounge" and d in channel c1, the result is Lounge, Singles,
    // Pop. In the case of two channels, c has only the name "Jazz", so it joins c2, whose track a
    // comes first, and c1 keeps b alone. A group with a channel is identified by the channel id,
    // one with only a name by the normalised name.
    return {
        {"artists differing in case and outer spaces form one group",
         {record(u"a"_qs, u" Mỹ Tâm "_qs), record(u"b"_qs, u"mỹ tâm"_qs)},
         {u"[] Singles: a b"_qs},
         {u"[mỹ tâm]  Mỹ Tâm : a b"_qs}},
        {"no artist goes to the fallback, sorted by its newest track",
         {record(u"a"_qs, u"Ann"_qs), record(u"b"_qs), record(u"c"_qs, u"Bob"_qs), record(u"d"_qs, u"ann"_qs)},
         {u"[] Singles: a b c d"_qs},
         {u"[ann] Ann: a d"_qs, u"[] Unknown artist: b"_qs, u"[bob] Bob: c"_qs}},
        {"a track without a channel joins the channel group of its playlist name",
         {record(u"a"_qs, {}, u"c1"_qs, u"Morning"_qs), record(u"b"_qs, {}, {}, u" morning "_qs)},
         {u"[c1] Morning: a b"_qs},
         {u"[] Unknown artist: a b"_qs}},
        {"a merged track more recent than the channel's gives its name",
         {record(u"a"_qs, {}, {}, u"MORNING"_qs), record(u"b"_qs, {}, u"c1"_qs, u"Morning"_qs)},
         {u"[c1] MORNING: a b"_qs},
         {u"[] Unknown artist: a b"_qs}},
        {"the more recent of two channels with one name takes the merged tracks",
         {record(u"a"_qs, {}, u"c2"_qs, u"Jazz"_qs), record(u"b"_qs, {}, u"c1"_qs, u"jazz"_qs),
          record(u"c"_qs, {}, {}, u"Jazz"_qs)},
         {u"[c2] Jazz: a c"_qs, u"[c1] jazz: b"_qs},
         {u"[] Unknown artist: a b c"_qs}},
        {"name-only groups by normalised name, then the singles",
         {record(u"a"_qs, {}, {}, u"Lounge"_qs), record(u"b"_qs), record(u"c"_qs, {}, {}, u" lounge"_qs),
          record(u"d"_qs, {}, u"c1"_qs, u"Pop"_qs)},
         {u"[lounge] Lounge: a c"_qs, u"[] Singles: b"_qs, u"[c1] Pop: d"_qs},
         {u"[] Unknown artist: a b c d"_qs}},
        {"nothing downloaded", {}, {}, {}},
    };
}

// Answers as the test sets it up. Downloads and deletes do not touch `listed`, so a change seen
// afterwards in the controller's list comes from the controller itself and not from a new listing.
class FakeRepository final : public DownloadRepository {
public:
    QList<DownloadedTrack> listed;
    std::optional<QString> deleteFailure;
    QStringList downloads;
    Task<QList<DownloadedTrack>> list() override { co_return listed; }
    Task<> reconcile() override { co_return; }
    Task<> download(PlayerTrack track, DownloadUpdate onUpdate) override
    {
        downloads << track.id;
        DownloadedTrack record = DownloadedTrack::downloadingFrom(track);
        onUpdate(record);
        DownloadedTrack::Changes changes;
        changes.status = track.id.startsWith(u"bad") ? DownloadStatus::failed : DownloadStatus::done;
        onUpdate(record.copyWith(changes));
        // The failed status goes out through onUpdate before the throw, so the list can show the
        // failure even though the controller keeps the exception from its caller.
        if (track.id.startsWith(u"bad"))
            throw std::runtime_error("download failed");
        co_return;
    }
    Task<> deleteDownload(QString) override
    {
        if (deleteFailure)
            throw std::runtime_error(deleteFailure->toStdString());
        co_return;
    }
    // Looks in `listed`, not in the ids downloaded, and returns a changed copy while `listed`
    // stays as it was. A test must put a record there before it can expect a new duration.
    Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString trackId, Duration duration) override
    {
        for (const DownloadedTrack &record : std::as_const(listed)) {
            if (record.id == trackId) {
                DownloadedTrack::Changes changes;
                changes.duration = duration;
                co_return record.copyWith(changes);
            }
        }
        co_return std::nullopt;
    }
};

// Hands out the same repository at each call, so a test can go on changing the one it holds. The
// pointer is captured in the returned function object, not copied into the coroutine's frame, so
// that object must outlive a task it has started.
DownloadsController::RepositorySource sourceOf(std::shared_ptr<DownloadRepository> repository)
{
    return [repository]() -> Task<std::shared_ptr<DownloadRepository>> { co_return repository; };
}

QStringList idsOf(const QList<DownloadedTrack> &list)
{
    QStringList ids;
    for (const auto &record : list)
        ids << record.id;
    return ids;
}

// Sets no artist, channel or playlist, so a track downloaded from it lands in the fallback groups.
PlayerTrack playerTrack(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    track.title = u"Song "_qs + id;
    return track;
}

} // namespace

class TstDownloadsController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void grouping_data()
    {
        // The row holds only an index, and grouping() builds the table again to find its case, so
        // groupingCases() has to return the same order each time.
        QTest::addColumn<int>("row");
        const auto cases = groupingCases();
        for (int i = 0; i < int(cases.size()); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    void grouping()
    {
        QFETCH(int, row);
        const GroupingCase c = groupingCases()[row];
        const DownloadsLibrary library = buildDownloadsLibrary(c.list, u"Singles"_qs, u"Unknown artist"_qs);
        QCOMPARE(shape(library.playlists), c.byChannel);
        QCOMPARE(shape(library.artists), c.byArtist);
        QCOMPARE(library.allTracks, c.list);
    }

    void groupCoverAndArtwork()
    {
        // Cover and artwork are chosen separately: the cover is that of the newest track, while
        // the artwork URL here comes from the older one.
        auto newest = record(u"a"_qs, u"Ann"_qs);
        newest.cover = CoverGradient::cafe;
        newest.artworkUrl = u""_qs;
        auto older = record(u"b"_qs, u"Ann"_qs);
        older.artworkUrl = u"https://img.example/b.png"_qs;
        const auto groups = groupByArtist({newest, older}, u"?"_qs);
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups.first().cover, CoverGradient::cafe);
        QCOMPARE(groups.first().artworkUrl, u"https://img.example/b.png"_qs);
    }

    void queueSkipsUnfinishedDownloads()
    {
        // The unfinished x and y stand before b, so its place in the group and in the queue
        // differ: it is at 3 in the group, but the queue is a, b and starts at 1.
        const QList<DownloadedTrack> group = {record(u"x"_qs, {}, u"c1"_qs, {}, DownloadStatus::failed),
                                              record(u"a"_qs, u"Ann"_qs, u"c1"_qs),
                                              record(u"y"_qs, {}, {}, {}, DownloadStatus::downloading),
                                              record(u"b"_qs, {}, u"c1"_qs)};
        const auto queue = DownloadsPlaybackQueue::fromGroup(group, u"Morning"_qs, u"b"_qs);
        QVERIFY(queue);
        QCOMPARE(queue->startIndex, 1);
        // The queue as a whole names no channel, while a track in it keeps its own. The tracks had
        // no playlist name, so they take the group's label.
        QCOMPARE(queue->context.channelId, QString());
        QCOMPARE(queue->context.channelName, u"Morning"_qs);
        QCOMPARE(queue->context.tracks.size(), 2);
        QCOMPARE(queue->context.tracks[0].id, u"a"_qs);
        QCOMPARE(queue->context.tracks[0].playlistName, u"Morning"_qs);
        QCOMPARE(queue->context.tracks[0].channelId, u"c1"_qs);
        QVERIFY(!queue->context.isLive);
        // x is in the group but failed, and nope is not in it; neither start falls back to another
        // track.
        QCOMPARE(DownloadsPlaybackQueue::fromGroup(group, u"Morning"_qs, u"x"_qs), std::nullopt);
        QCOMPARE(DownloadsPlaybackQueue::fromGroup(group, u"Morning"_qs, u"nope"_qs), std::nullopt);
    }

    void launcherPlaysThroughTheSupportGate()
    {
        QStringList steps;
        std::optional<std::pair<PlaybackContext, int>> played;
        DownloadsPlaybackLauncher launcher(
            [&](std::function<Task<>()> action) -> Task<> {
                // A step before and one after the action show that playback runs inside the gate,
                // which waits for it to end.
                steps << u"gate"_qs;
                co_await action();
                steps << u"gate done"_qs;
            },
            [&](PlaybackContext context, int start) -> Task<> {
                steps << u"play"_qs;
                played.emplace(std::move(context), start);
                co_return;
            });
        const QList<DownloadedTrack> group = {record(u"x"_qs, {}, {}, {}, DownloadStatus::failed), record(u"a"_qs),
                                              record(u"b"_qs)};
        await(launcher.play(group, u"Lounge"_qs, u"b"_qs));
        QCOMPARE(steps, (QStringList{u"gate"_qs, u"play"_qs, u"gate done"_qs}));
        QCOMPARE(played->second, 1);
        // A track that is not downloaded plays nothing.
        steps.clear();
        // The gate is not even entered, so the launcher has to find out whether there is a queue
        // before it asks.
        await(launcher.play(group, u"Lounge"_qs, u"x"_qs));
        QVERIFY(steps.isEmpty());
    }

    void listKeepsPlacesAndCountsFinishedBytes()
    {
        auto repository = std::make_shared<FakeRepository>();
        repository->listed = {record(u"old1"_qs), record(u"old2"_qs, {}, {}, {}, DownloadStatus::failed)};
        DownloadsController controller(sourceOf(repository));
        QVERIFY(controller.state().value().isLoading());
        QCOMPARE(controller.storageUsedBytes(), qint64(0));
        await(controller.reload());
        QCOMPARE(idsOf(controller.currentList()), (QStringList{u"old1"_qs, u"old2"_qs}));
        // old2 has 100 bytes too, but it failed, so only old1 counts.
        QCOMPARE(controller.storageUsedBytes(), qint64(100));

        // A new download goes to the top; a retried one keeps its place.
        await(controller.download(playerTrack(u"new"_qs)));
        // old2 is already listed as failed, so its updates replace that record where it stands,
        // and it ends as done at the bottom.
        await(controller.download(playerTrack(u"old2"_qs)));
        QCOMPARE(idsOf(controller.currentList()), (QStringList{u"new"_qs, u"old1"_qs, u"old2"_qs}));
        QCOMPARE(controller.currentList().last().status, DownloadStatus::done);

        // A failed download does not reach the caller.
        await(controller.download(playerTrack(u"bad1"_qs)));
        QCOMPARE(controller.currentList().first().status, DownloadStatus::failed);

        // A refused delete reaches the caller and keeps the record.
        repository->deleteFailure = u"disk busy"_qs;
        // Unlike a download, a delete passes the repository's error on, and once the task has
        // failed the record must be in the list.
        QCOMPARE(failureOf(controller.deleteDownload(u"old1"_qs)), u"disk busy"_qs);
        QVERIFY(idsOf(controller.currentList()).contains(u"old1"_qs));
        repository->deleteFailure.reset();
        await(controller.deleteDownload(u"old1"_qs));
        QVERIFY(!idsOf(controller.currentList()).contains(u"old1"_qs));

        // A decoded length updates a listed record only.
        repository->listed = {record(u"new"_qs)};
        // `listed` was changed only for the fake's lookup. Without a reload the controller keeps
        // its own three records in their places, and just the duration of new changes.
        await(controller.recordDecodedDuration(u"new"_qs, 180s));
        QCOMPARE(idsOf(controller.currentList()), (QStringList{u"bad1"_qs, u"new"_qs, u"old2"_qs}));
        QCOMPARE(controller.currentList()[1].duration, Duration(180s));
        await(controller.recordDecodedDuration(u"unlisted"_qs, 180s));
        QCOMPARE(controller.currentList().size(), 3);
    }

    void theLibraryFollowsTheList()
    {
        auto repository = std::make_shared<FakeRepository>();
        repository->listed = {record(u"a"_qs, u"Ann"_qs, u"c1"_qs, u"Morning"_qs)};
        DownloadsController controller(sourceOf(repository));
        DownloadsLibraryModel model(controller, u"Singles"_qs, u"Unknown"_qs);
        QCOMPARE(model.library().value(), DownloadsLibrary{});
        await(controller.reload());
        QCOMPARE(shape(model.library().value().playlists), QStringList{u"[c1] Morning: a"_qs});
        await(controller.download(playerTrack(u"b"_qs)));
        // b goes to the top of the list and groups follow their newest track, so the fallback
        // group comes ahead of Ann. Nothing tells the model to refresh but the controller's
        // change.
        QCOMPARE(shape(model.library().value().artists), (QStringList{u"[] Unknown: b"_qs, u"[ann] Ann: a"_qs}));
    }

    void screensWithEqualLabelsShareALibrary()
    {
        auto repository = std::make_shared<FakeRepository>();
        DownloadsController controller(sourceOf(repository));
        DownloadsLibraries libraries(controller);
        auto first = libraries.library(u"Singles"_qs, u"Unknown"_qs);
        auto second = libraries.library(u"Singles"_qs, u"Unknown"_qs);
        auto other = libraries.library(u"Đĩa đơn"_qs, u"Unknown"_qs);
        QCOMPARE(first.get(), second.get());
        QVERIFY(first.get() != other.get());
        // DownloadsLibraries must hold no owning pointer: when the last user lets go, the model is
        // gone.
        std::weak_ptr<DownloadsLibraryModel> gone = other;
        other.reset();
        QVERIFY(gone.expired());
    }

    void aFailedListingIsAFailedState()
    {
        int asked = 0;
        auto repository = std::make_shared<FakeRepository>();
        DownloadsController controller([&]() -> Task<std::shared_ptr<DownloadRepository>> {
            // The first two requests for the repository fail: the reload ends in an error state
            // and the download throws. The third, from the second reload, succeeds, so the
            // controller must ask again after a failure and not remember it.
            if (++asked <= 2)
                throw std::runtime_error("registry unreadable");
            co_return repository;
        });
        await(controller.reload());
        QVERIFY(controller.state().value().hasError());
        // Only a repository that cannot be obtained reaches the caller of a download.
        QCOMPARE(failureOf(controller.download(playerTrack(u"a"_qs))), u"registry unreadable"_qs);
        await(controller.reload());
        QVERIFY(controller.state().value().hasData());
    }

    void downloadAllGoesOnAfterAFailureOverTheRealRepository()
    {
        FetchFixture net;
        CacheFixture cacheFx(100 * 1000 * 1000);
        auto transfers = TrackTransferCoordinator::create(net.time);
        TrackDownloader downloader(cacheFx.cache, transfers, singleDeviceTransferParticipantPort(), *net.client,
                                   net.authorizations, net.time, net.time);
        // Only t1 and t2 get a file, while all three tracks get an authorization, so gone fails
        // when its file is requested.
        net.network.files.insert("/t1.flac", testAudio(90000));
        net.network.files.insert("/t2.flac", testAudio(90000));
        // The first track's file is missing from the network.
        net.authorizations.answers = {authorizationFor(u"gone"_qs, net.network.url(u"/gone.flac"_qs)),
                                      authorizationFor(u"t1"_qs, net.network.url(u"/t1.flac"_qs)),
                                      authorizationFor(u"t2"_qs, net.network.url(u"/t2.flac"_qs))};
        auto repository = DownloadRepositoryImpl::create(
            DownloadRegistry::create(cacheFx.support + u"/downloads"), downloader, cacheFx.cache,
            [] { return AudioQuality::lossless; }, [] { return [](const QString &, bool, qint64) {}; });
        DownloadsController controller(sourceOf(repository));
        await(controller.reload());

        // A probe instead of await(), because the clock is manual: the loop below moves it a
        // second per turn, so that waits timed by it can end.
        TaskProbe<> all(controller.downloadAll({playerTrack(u"gone"_qs), playerTrack(u"t1"_qs), playerTrack(u"t2"_qs)}));
        QVERIFY(net.spinUntil([&] {
            net.time.advance(1s);
            return all.done();
        }));
        QVERIFY(all.succeeded());
        QStringList states;
        for (const auto &r : controller.currentList())
            states << (r.id + u':' + downloadStatusName(r.status));
        // Each new download goes on top, so the list is the reverse of the order asked for.
        QCOMPARE(states, (QStringList{u"t2:done"_qs, u"t1:done"_qs, u"gone:failed"_qs}));
        // The sizes are read from the cache's own entries, so both files must really be cached;
        // the failed track adds nothing.
        QCOMPARE(controller.storageUsedBytes(), *cacheFx.cache->entryBytes(u"t1"_qs) + *cacheFx.cache->entryBytes(u"t2"_qs));
        // The missing file was requested first, so t1 and t2 were completed after a failure.
        QVERIFY(net.network.requests().first().path.startsWith("/gone.flac"));
    }
};

QAVI_TEST_GUILESS_MAIN(TstDownloadsController)
#include "tst_downloads_controller.moc"
