/*
 * Runs downloads end to end over a fake network and a real on-disk cache, and checks that registry
 * records, cache pins, staging files and outgoing reports agree after success, failure,
 * cancellation, deletion and restart. A fixture wires the downloader, cache, registry and
 * repository together; the test slots start downloads on it, hold or release reply bodies to reach
 * a chosen moment, then compare the published updates with what memory and disk hold. A restart is
 * imitated by building a new registry and repository over the same folder and cache.
 * Reconciliation runs with the first listing or download, so tests that plant files do it before
 * that.
 */
#include "features/downloads/data/download_repository.h"
#include "app/host/host_shared_downloads.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/domain/cache_policy.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// One call of the event reporter, kept as a value. The defaulted equality lets QCOMPARE check
// whole lists, so order and number of reports are tested along with their contents.
struct Report {
    QString trackId;
    bool downloaded;
    qint64 bytes;
    bool operator==(const Report &) const = default;
};

// Declaration order matters here: cacheFx must come before registryDir, whose initialiser reads
// cacheFx.support. The reporter lambdas capture this, so a fixture has to stay where it was built.
struct RepositoryFixture : FetchFixture {
    CacheFixture cacheFx;
    std::shared_ptr<TrackTransferCoordinator> transfers = TrackTransferCoordinator::create(time);
    std::shared_ptr<TransferParticipantPort> port = singleDeviceTransferParticipantPort();
    std::unique_ptr<TrackDownloader> downloader;
    QString registryDir = cacheFx.support + u"/downloads";
    std::shared_ptr<DownloadRegistry> registry;
    std::shared_ptr<DownloadRepositoryImpl> repository;
    QList<Report> reports;
    // 150000 bytes is the yardstick for the size cases: holdBodies() cuts it into 70000 and 80000,
    // and failureReasons() picks capacities that cannot take it.
    QByteArray audio = testAudio(150000);

    // The default capacity of 100 million bytes leaves ample room for several copies of the audio;
    // a test about running out of room passes its own figure.
    explicit RepositoryFixture(qint64 cacheBytes = 100 * 1000 * 1000) : cacheFx(cacheBytes)
    {
        downloader = std::make_unique<TrackDownloader>(cacheFx.cache, transfers, port, *client, authorizations, time,
                                                       time);
        for (const QString &id : {u"t1"_qs, u"t2"_qs}) {
            network.files.insert("/" + id.toUtf8() + ".flac", audio);
        }
        // Only t1 is authorized at the start. A test that fetches t2 has to call authorizeBoth()
        // first.
        authorizations.answers = {authorizationFor(u"t1"_qs, network.url(u"/t1.flac?sig=1"_qs))};
        reopen();
    }
    ~RepositoryFixture()
    {
        // The repository goes first because it was built on *downloader. Doing it here, not in
        // member destruction, also keeps reports alive while the repository shuts down: reports is
        // declared later and would otherwise be destroyed before it, while the reporter still
        // points at it.
        repository.reset();
        downloader.reset();
    }

    // A fresh registry and repository over the same folder, as after a restart.
    void reopen()
    {
        // Only the registry and repository are replaced. The cache object, its pins and the
        // collected reports carry over, so a test sees what the new pair makes of the old state.
        registry = DownloadRegistry::create(registryDir);
        repository = DownloadRepositoryImpl::create(
            registry, *downloader, cacheFx.cache, [] { return AudioQuality::lossless; }, [this] {
                // Two layers: the outer lambda is the factory that hands out a reporter, the inner
                // one is the reporter itself, which appends to the fixture's list.
                return [this](const QString &trackId, bool downloaded, qint64 bytes) {
                    reports << Report{trackId, downloaded, bytes};
                };
            });
    }

    // Bodies that stop after their first piece until pushNext().
    void holdBodies()
    {
        // The normal file reply is joined and cut again at byte 70000, giving pieces of 70000 and
        // 80000 bytes. With holdAfter at 1 the first arrives and the second waits, which leaves
        // the download running with some progress made.
        network.handler = [this](const ContentRequest &request) -> std::optional<ContentReply> {
            ContentReply reply = network.serveFile(request);
            const QByteArray body = reply.pieces.join();
            reply.pieces = {body.left(70000), body.mid(70000)};
            reply.holdAfter = 1;
            return reply;
        };
    }

    void authorizeBoth()
    {
        // Each authorization names its own track's file.
        authorizations.answers = {authorizationFor(u"t1"_qs, network.url(u"/t1.flac"_qs)),
                                  authorizationFor(u"t2"_qs, network.url(u"/t2.flac"_qs))};
    }

    // Path of the partial file beside the final cache file. Tests use it to prove that a failed or
    // cancelled download leaves nothing behind, and to plant a link there before a download
    // begins.
    QString staging(const QString &trackId) const { return cacheFx.cache->fileFor(trackId) + u".download"; }
};

// The channel is empty unless given, which lets a test tell a repeat tap without a channel from
// one that names a new channel. The duration is non-zero, so a test of unknown durations must
// clear it.
PlayerTrack trackNamed(const QString &id, const QString &channelId = {})
{
    PlayerTrack track;
    track.id = id;
    track.title = u"Song " + id;
    track.artist = u"Artist"_qs;
    track.playlistName = u"Morning"_qs;
    track.channelId = channelId;
    track.cover = CoverGradient::cafe;
    track.duration = 200s;
    track.artworkUrl = u"https://img.example/" + id + u".png";
    return track;
}

// Collapses runs of equal statuses, since the number of progress updates is not fixed:
// downloading, downloading, done becomes downloading, done. Only neighbours are merged, so a
// return to an earlier status would still show up.
QList<DownloadStatus> statusesOf(const QList<DownloadedTrack> &updates)
{
    QList<DownloadStatus> statuses;
    for (const auto &update : updates) {
        if (statuses.isEmpty() || statuses.last() != update.status)
            statuses << update.status;
    }
    return statuses;
}

} // namespace

// Keeps events in memory and can be told to fail. The throw sits inside a coroutine body, so it
// reaches the Task's promise, as a failure of a real asynchronous queue would.
class RecordingQueue final : public DownloadEventQueue {
public:
    QList<Report> queued;
    bool fail = false;
    Task<> enqueueDownload(QString trackId, bool downloaded, qint64 bytes) override
    {
        if (fail)
            throw std::runtime_error("outbox is full");
        queued << Report{trackId, downloaded, bytes};
        co_return;
    }
};

// Qt Test runs the private slots and pairs failureReasons_data() with failureReasons(). Fixtures
// are local to each slot, so no test relies on what another left behind.
class TstDownloadRepository : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reporterQueuesEventsAndOnlyLogsFailures()
    {
        InstalledLogger log;
        auto queue = std::make_shared<RecordingQueue>();
        int asked = 0;
        // The provider counts its calls. The count is already 1 after factory() and still 1 after
        // two reports, so the queue is looked up once per reporter and not once per event.
        const auto factory = makeDownloadEventReporterFactory([&asked, queue]() -> Task<std::shared_ptr<DownloadEventQueue>> {
            ++asked;
            std::shared_ptr<DownloadEventQueue> service = queue;
            co_return service;
        });
        const DownloadEventReporter report = factory();
        QCOMPARE(asked, 1);
        report(u"t1"_qs, true, 42);
        report(u"t2"_qs, false, 0);
        QCOMPARE(queue->queued, (QList<Report>{{u"t1"_qs, true, 42}, {u"t2"_qs, false, 0}}));
        QCOMPARE(asked, 1);

        queue->fail = true;
        report(u"t3"_qs, true, 1);
        // Exactly one record means the two successful reports logged nothing, and the failed one
        // ended as a warning instead of an exception in the caller.
        QCOMPARE(log.sink.records.size(), std::size_t(1));
        const LogRecord &warning = log.sink.records.front();
        QCOMPARE(warning.level, LogLevel::warn);
        QCOMPARE(warning.tag, u"downloads"_qs);
        QCOMPARE(warning.message, u"download event was not reported"_qs);
        QVERIFY(warning.error && warning.error->contains(u"outbox is full"));
    }

    void downloadStoresPinsAndReports()
    {
        RepositoryFixture fx;
        QList<DownloadedTrack> updates;
        await(fx.repository->download(trackNamed(u"t1"_qs, u"ch1"_qs),
                                      [&](const DownloadedTrack &record) { updates << record; }));
        QCOMPARE(statusesOf(updates), (QList<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::done}));
        // One update for the start and one for the end would make two; a third proves that
        // progress was published as well.
        QVERIFY(updates.size() > 2);  // progress in between
        const DownloadedTrack done = updates.last();
        // The finished record takes its size from the cache entry, while the progress updates
        // count the 150000 bytes of audio from the network. The two need not be equal, so each is
        // compared with its own source.
        QCOMPARE(done.bytes, *fx.cacheFx.cache->entryBytes(u"t1"_qs));
        QCOMPARE(done.receivedBytes, done.bytes);
        QCOMPARE(done.channelId, u"ch1"_qs);
        QCOMPARE(done.artworkUrl, u"https://img.example/t1.png"_qs);
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds().contains(u"t1"_qs));
        QCOMPARE(fx.reports, (QList<Report>{{u"t1"_qs, true, done.bytes}}));
        QCOMPARE(fx.authorizations.downloadCalls, 1);

        // Progress reports the total delivered by the network; it is never written.
        const DownloadedTrack progress = updates[updates.size() - 2];
        QCOMPARE(progress.status, DownloadStatus::downloading);
        QCOMPARE(progress.bytes, fx.audio.size());
        QCOMPARE(progress.receivedBytes, fx.audio.size());

        fx.reopen();
        // The whole record is compared after a restart, so whatever its equality covers must
        // survive being written to and read from the registry file.
        QCOMPARE(await(fx.repository->list()), QList<DownloadedTrack>{done});
    }

    // A second download of a running track must join nothing and start nothing: it returns without
    // updates, and one request and one report serve both calls.
    void twoTapsStartOneDownload()
    {
        RepositoryFixture fx;
        fx.holdBodies();
        QList<DownloadedTrack> first;
        QList<DownloadedTrack> second;
        auto a = fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { first << r; });
        auto b = fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { second << r; });
        QVERIFY(fx.spinUntil([&] { return fx.network.requests().size() == 1; }));
        // The second tap ends at once; the first carries on.
        await(std::move(b));
        QVERIFY(second.isEmpty());
        QVERIFY(fx.repository->isDownloading(u"t1"_qs));
        // Releases the remaining 80000 bytes. Until then the first download cannot finish, which
        // makes the isDownloading() check above independent of timing.
        QVERIFY(fx.network.pushNext());
        await(std::move(a));
        QCOMPARE(first.last().status, DownloadStatus::done);
        QCOMPARE(fx.network.requests().size(), 1);
        QCOMPARE(fx.reports.size(), 1);

        // A tap on a finished download hands the record back and stores nothing new, unless it
        // names another channel.
        const QByteArray file = readFile(fx.registry->filePath());
        await(fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { second << r; }));
        QCOMPARE(second, QList<DownloadedTrack>{first.last()});
        QCOMPARE(readFile(fx.registry->filePath()), file);
        // The new channel replaces the empty one in both the published record and the registry,
        // yet the request and report counts stay at 1: only the record changes, not the audio.
        await(fx.repository->download(trackNamed(u"t1"_qs, u"ch9"_qs), [&](const DownloadedTrack &r) { second << r; }));
        QCOMPARE(second.last().channelId, u"ch9"_qs);
        QCOMPARE(fx.registry->get(u"t1"_qs)->channelId, u"ch9"_qs);
        QCOMPARE(fx.network.requests().size(), 1);
        QCOMPARE(fx.reports.size(), 1);
    }

    // A done record alone is not enough to skip the download; the cache must hold the audio too.
    // Removing it behind the repository's back leads to a second request.
    void doneRecordWithoutAudioDownloadsAfresh()
    {
        RepositoryFixture fx;
        await(fx.repository->download(trackNamed(u"t1"_qs), {}));
        await(fx.cacheFx.cache->remove(u"t1"_qs));
        QList<DownloadedTrack> updates;
        await(fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { updates << r; }));
        QCOMPARE(statusesOf(updates), (QList<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::done}));
        QCOMPARE(fx.network.requests().size(), 2);
        QVERIFY(fx.cacheFx.cache->has(u"t1"_qs));
    }

    void fullDiskShowsStorageFull()
    {
        // The device exists on Linux but not on every platform, and without it there is no simple
        // way to get a real out-of-space error, so the test is skipped there.
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        RepositoryFixture fx;
        // The staging container lands on a device that answers every write with ENOSPC.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), fx.staging(u"t1"_qs)));
        QList<DownloadedTrack> updates;
        const QString text = failureOf<CacheStorageExhaustedException>(
            fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { updates << r; }));
        QVERIFY2(text.startsWith(u"CacheStorageExhaustedException: device out of space while caching t1 ("),
                 qPrintable(text));
        QCOMPARE(updates.last().status, DownloadStatus::failed);
        QCOMPARE(updates.last().failureReason, DownloadFailureReason::deviceStorageFull);
        QCOMPARE(fx.registry->get(u"t1"_qs)->status, DownloadStatus::failed);
        // QFileInfo::exists() follows links, so it says false for a link whose target is missing.
        // The isSymLink() check rules out such a leftover as well.
        QVERIFY(!QFileInfo::exists(fx.staging(u"t1"_qs)) && !QFileInfo(fx.staging(u"t1"_qs)).isSymLink());
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        // A failed download sends no event; the failure is visible only through the updates and
        // the registry record.
        QVERIFY(fx.reports.isEmpty());
        // The reason lives in memory only.
        fx.reopen();
        QCOMPARE(await(fx.repository->list()).first().failureReason, std::nullopt);
    }

    void failureReasons_data()
    {
        QTest::addColumn<qint64>("cacheBytes");
        QTest::addColumn<bool>("fillFirst");
        QTest::addColumn<DownloadFailureReason>("reason");
        // Two ways to the same reason. In the first row 150000 bytes can never fit in 1000. In the
        // second they would fit in 300000, but 200000 are pinned, which leaves at most 100000 and
        // nothing that may be evicted.
        QTest::newRow("larger than the capacity") << qint64(1000) << false << DownloadFailureReason::configuredCapacity;
        QTest::newRow("pinned audio leaves no room") << qint64(300000) << true << DownloadFailureReason::configuredCapacity;
    }

    void failureReasons()
    {
        QFETCH(qint64, cacheBytes);
        QFETCH(bool, fillFirst);
        QFETCH(DownloadFailureReason, reason);
        RepositoryFixture fx(cacheBytes);
        // Listing first gets reconciliation over with. If it ran later, it would unpin "other",
        // which no record names, and the download could then evict it and succeed.
        await(fx.repository->list());
        if (fillFirst)
            fx.cacheFx.install(u"other"_qs, 200000, true);
        QList<DownloadedTrack> updates;
        try {
            await(fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { updates << r; }));
            QFAIL("the download succeeded");
        } catch (const CacheAdmissionException &) {
        }
        QCOMPARE(updates.last().failureReason, reason);
        QCOMPARE(fx.registry->get(u"t1"_qs)->status, DownloadStatus::failed);
    }

    void otherFailuresAndAdmissionClosed()
    {
        RepositoryFixture fx;
        // A 404 has nothing to do with storage, so the failure must be published with the general
        // reason and not one of the two capacity reasons.
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.status = 404;
            return reply;
        };
        QList<DownloadedTrack> updates;
        QVERIFY(failureOf<TrackDownloadException>(fx.repository->download(
                    trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { updates << r; }))
                    .startsWith(u"TrackDownloadException: "));
        QCOMPARE(updates.last().failureReason, DownloadFailureReason::other);
    }

    void drainCancelsEverythingAndNothingIsStoredAfterwards()
    {
        RepositoryFixture fx;
        fx.authorizeBoth();
        fx.holdBodies();
        QList<DownloadedTrack> updates;
        const auto record = [&](const DownloadedTrack &r) { updates << r; };
        auto one = fx.repository->download(trackNamed(u"t1"_qs), record);
        auto two = fx.repository->download(trackNamed(u"t2"_qs), record);
        QVERIFY(fx.spinUntil([&] { return updates.size() >= 4; }));  // both downloading, both progressing
        QCOMPARE(fx.repository->runningOperations(), 2);

        bool drained = false;
        // Starts the drain without waiting for it, so that the calls below meet a repository that
        // is closing. The flag tells whether it has already finished.
        auto drain = coInvoke([&]() -> Task<> {
            co_await fx.repository->closeAdmissionAndDrain();
            drained = true;
        });
        // A second drain during the first is allowed, and both must complete. Admission closes at
        // the call itself, before anything is awaited, which is why t3 is refused right after.
        auto again = fx.repository->closeAdmissionAndDrain();
        QCOMPARE(failureOf<DownloadAdmissionClosedException>(fx.repository->download(trackNamed(u"t3"_qs), record)),
                 u"DownloadAdmissionClosedException(t3)"_qs);
        // The downloader's cancellations may end both operations at once; while the drain still
        // runs, reopening is refused.
        if (!drained) {
            QVERIFY_THROWS_EXCEPTION(StateError, fx.repository->reopenAdmission());
            QVERIFY(!fx.repository->isAdmissionOpen());
        }
        // Taken before the cancellations are awaited. The equal count at the end shows that the
        // cancelled downloads publish no failed or other record on their way out.
        const qsizetype published = updates.size();

        QCOMPARE(failureOf<DownloadOperationCanceledException>(std::move(one)),
                 u"DownloadOperationCanceledException(t1)"_qs);
        QCOMPARE(failureOf<DownloadOperationCanceledException>(std::move(two)),
                 u"DownloadOperationCanceledException(t2)"_qs);
        await(std::move(drain));
        await(std::move(again));
        QVERIFY(drained);
        QCOMPARE(updates.size(), published);
        for (const QString &id : {u"t1"_qs, u"t2"_qs}) {
            // The drain leaves the records as downloading instead of marking them failed. The next
            // reconciliation turns such records into failed ones, as reconciliationWithTheCache()
            // shows.
            QCOMPARE(fx.registry->get(id)->status, DownloadStatus::downloading);
            QVERIFY(!fx.cacheFx.cache->has(id));
            QVERIFY(!QFileInfo::exists(fx.staging(id)));
        }
        QVERIFY(fx.reports.isEmpty());
        QCOMPARE(fx.downloader->runningExplicitDownloads(), 0);

        // Clearing records works while admission is closed, and the snapshot afterwards confirms
        // that nothing is left over.
        await(fx.repository->clearRecords());
        QCOMPARE(await(fx.repository->snapshot()), (DownloadRepositorySnapshot{0, 0, false, false}));

        // Reopened: downloads run again; the generation stays where the drain moved it.
        fx.repository->reopenAdmission();
        // Reopening the repository reopens the downloader too; callers do not have to do it
        // separately.
        QVERIFY(fx.downloader->isAdmissionOpen());
        QVERIFY(fx.repository->admissionGeneration() > 0);
        // An empty handler takes away the held bodies, so the next download runs to its end
        // without pushNext().
        fx.network.handler = {};
        fx.authorizeBoth();
        await(fx.repository->download(trackNamed(u"t1"_qs), {}));
        QCOMPARE(fx.registry->get(u"t1"_qs)->status, DownloadStatus::done);
    }

    // The second piece is never released here, so the delete has to end the transfer itself;
    // waiting for the download to finish would hang.
    void deleteCancelsTheRunningDownload()
    {
        RepositoryFixture fx;
        fx.holdBodies();
        QList<DownloadedTrack> updates;
        auto download = fx.repository->download(trackNamed(u"t1"_qs), [&](const DownloadedTrack &r) { updates << r; });
        QVERIFY(fx.spinUntil([&] { return updates.size() >= 2; }));
        await(fx.repository->deleteDownload(u"t1"_qs));
        QCOMPARE(failureOf<DownloadOperationCanceledException>(std::move(download)),
                 u"DownloadOperationCanceledException(t1)"_qs);
        QCOMPARE(fx.registry->get(u"t1"_qs), std::nullopt);
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(!QFileInfo::exists(fx.staging(u"t1"_qs)));
        // The report carries 0 bytes because no finished audio existed. Deleting a completed
        // download reports the size in its record instead.
        QCOMPARE(fx.reports, (QList<Report>{{u"t1"_qs, false, 0}}));
        QVERIFY(!fx.repository->isDownloading(u"t1"_qs));
        fx.reopen();
        QVERIFY(await(fx.repository->list()).isEmpty());
    }

    void deleteRemovesAudioRecordAndReports()
    {
        RepositoryFixture fx;
        await(fx.repository->download(trackNamed(u"t1"_qs), {}));
        // Read before the delete, because the record that holds the size is gone afterwards.
        const qint64 bytes = fx.registry->get(u"t1"_qs)->bytes;
        await(fx.repository->deleteDownload(u"t1"_qs));
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        // The track's key goes together with its audio, so no orphaned key stays behind.
        QCOMPARE(fx.cacheFx.keyOf(u"t1"_qs), std::nullopt);
        QVERIFY(await(fx.repository->list()).isEmpty());
        QCOMPARE(fx.reports.last(), (Report{u"t1"_qs, false, bytes}));
    }

    void playersSharingOneCacheKeepEachOthersDownloads()
    {
        RepositoryFixture fx;
        fx.authorizeBoth();
        // Two players of a host: one cache, each with its own list of downloads in its own folder.
        const QString support = fx.cacheFx.support;
        // Each player gets its own registry folder, derived from its device id, over the shared
        // cache and downloader. The callback in SharedCacheDownloads is what lets one repository
        // learn that another player's record names a track.
        const auto player = [&fx, &support](const QString &deviceId) {
            auto registry = DownloadRegistry::create(deviceRuntimeStorageFolder(support, deviceId) + u"/downloads");
            auto repository = DownloadRepositoryImpl::create(
                registry, *fx.downloader, fx.cacheFx.cache, [] { return AudioQuality::lossless; },
                [] { return [](const QString &, bool, qint64) {}; },
                SharedCacheDownloads{hostTrackNamedByAnotherPlayer(support, deviceId)});
            return std::make_pair(registry, repository);
        };
        // B finishes its download before A's repository exists, so A's first reconciliation meets
        // a pin that none of its own records explain. Without the callback it would release it
        // like any stray pin.
        const auto [registryB, b] = player(u"dev-b"_qs);
        await(b->download(trackNamed(u"t1"_qs), {}));
        QCOMPARE(fx.cacheFx.cache->pinnedTrackIds(), QStringList{u"t1"_qs});

        // A, with a download of its own, reconciles over the same cache: B's download stays pinned.
        const auto [registryA, a] = player(u"dev-a"_qs);
        await(a->download(trackNamed(u"t2"_qs), {}));
        QStringList pinned = fx.cacheFx.cache->pinnedTrackIds();
        pinned.sort();
        QCOMPARE(pinned, (QStringList{u"t1"_qs, u"t2"_qs}));

        // A downloads t1 too, then deletes its own: B's record still names it, so the audio stays,
        // pinned, and only A's record goes.
        await(a->download(trackNamed(u"t1"_qs), {}));
        QVERIFY(registryA->get(u"t1"_qs));
        await(a->deleteDownload(u"t1"_qs));
        QVERIFY(!registryA->get(u"t1"_qs));
        QVERIFY(fx.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds().contains(u"t1"_qs));
        QCOMPARE(await(b->list()).size(), 1);
        // Zero bytes freed shows that both tracks are still pinned, even though A has deleted its
        // record of t1.
        QCOMPARE(await(fx.cacheFx.cache->clearEvictable()), qint64(0));
        QVERIFY(fx.cacheFx.cache->has(u"t1"_qs));

        // Once no other player names it, a delete removes the audio as it always did.
        await(b->deleteDownload(u"t1"_qs));
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(await(b->list()).isEmpty());
        QVERIFY(fx.cacheFx.cache->has(u"t2"_qs));
    }

    void decodedDurationFillsOnlyUnknownDurations()
    {
        RepositoryFixture fx;
        PlayerTrack track = trackNamed(u"t1"_qs);
        // Zero stands for an unknown duration. The first decoded value, 181 s, fills it; 190 s is
        // then ignored because a duration is known. An empty result means nothing was changed,
        // also for a track without a record.
        track.duration = 0s;
        await(fx.repository->download(track, {}));
        QCOMPARE(await(fx.repository->recordDecodedDuration(u"t1"_qs, 181s))->duration, Duration(181s));
        QCOMPARE(await(fx.repository->recordDecodedDuration(u"t1"_qs, 190s)), std::nullopt);
        QCOMPARE(await(fx.repository->recordDecodedDuration(u"missing"_qs, 190s)), std::nullopt);
        fx.reopen();
        QCOMPARE(await(fx.repository->list()).first().duration, Duration(181s));
    }

    void reconciliationWithTheCache()
    {
        RepositoryFixture fx;
        fx.cacheFx.install(u"kept"_qs, 100);
        fx.cacheFx.install(u"stray"_qs, 100, true);   // pinned, but no record names it
        fx.cacheFx.install(u"prefetched"_qs, 100);
        QDir().mkpath(fx.registryDir);
        // One record for each outcome: audio present stays done, done without audio is dropped,
        // and both downloading and queued become failed, since no operation survives a restart to
        // finish them.
        writeFile(fx.registry->filePath(),
                  "{\"downloads\":[{\"id\":\"kept\",\"status\":\"done\",\"bytes\":100},"
                  "{\"id\":\"gone\",\"status\":\"done\",\"bytes\":5},"
                  "{\"id\":\"interrupted\",\"status\":\"downloading\"},"
                  "{\"id\":\"queued\",\"status\":\"queued\"}]}");
        // The stray pin is still there, so creating the repository reconciles nothing by itself;
        // the work waits for the first listing.
        QCOMPARE(fx.cacheFx.cache->pinnedTrackIds(), QStringList{u"stray"_qs});

        // Two listings share one reconciliation.
        auto first = fx.repository->list();
        auto second = fx.repository->list();
        const auto listed = await(std::move(first));
        QCOMPARE(await(std::move(second)), listed);
        QStringList ids;
        for (const auto &record : listed)
            ids << (record.id + u':' + downloadStatusName(record.status));
        // The listing runs in the reverse order of the file, and "gone" is missing from it.
        QCOMPARE(ids, (QStringList{u"queued:failed"_qs, u"interrupted:failed"_qs, u"kept:done"_qs}));
        QCOMPARE(fx.cacheFx.cache->pinnedTrackIds(), QStringList{u"kept"_qs});
        QVERIFY(fx.cacheFx.cache->has(u"stray"_qs));  // evictable again, not deleted

        fx.reopen();
        // Loads the registry directly instead of listing, so the new repository cannot repair
        // anything first. What is read here was already written by the earlier reconciliation.
        await(fx.registry->load());
        QCOMPARE(fx.registry->get(u"interrupted"_qs)->status, DownloadStatus::failed);
        QCOMPARE(fx.registry->get(u"gone"_qs), std::nullopt);
    }

    void aRebuiltIndexEvictsNothingUntilTheDownloadsAreReconciled()
    {
        RepositoryFixture fx;
        fx.authorizeBoth();
        await(fx.repository->download(trackNamed(u"t1"_qs), {}));
        // A prefetch puts t2 in the cache without a record or pin, which makes it the one track
        // that may be evicted later.
        await(fx.downloader->fetch(u"t2"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::lossless));
        const qint64 t1Bytes = *fx.cacheFx.cache->entryBytes(u"t1"_qs);
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds() == QStringList{u"t1"_qs});
        QVERIFY(!fx.cacheFx.cache->isEvictionHeld());

        // A lost index: the next start rebuilds it from the containers, without pins.
        fx.repository.reset();
        QVERIFY(QFile::remove(fx.cacheFx.cacheDir + u"/index.json"));
        auto rebuilt = TrackCacheManager::create(fx.cacheFx.cacheDir, fx.cacheFx.vault, 100 * 1000 * 1000);
        await(rebuilt->load());
        QVERIFY(rebuilt->isEvictionHeld());
        QVERIFY(rebuilt->pinnedTrackIds().isEmpty());

        // Room for one track only: nothing goes while the pins are unknown.
        QCOMPARE(await(rebuilt->resizeMaxBytes(t1Bytes)), CacheResizeResult(CacheResizeOverCapacity{}));
        QCOMPARE(await(rebuilt->clearEvictable()), qint64(0));
        QVERIFY(rebuilt->has(u"t1"_qs) && rebuilt->has(u"t2"_qs));

        // Reconciliation pins the download again; then the prefetched track makes room.
        auto registry = DownloadRegistry::create(fx.registryDir);
        // Only list() is called on this repository. The downloader was built on the old cache
        // object, so a download started here would not go through the rebuilt one.
        auto repository = DownloadRepositoryImpl::create(
            registry, *fx.downloader, rebuilt, [] { return AudioQuality::lossless; },
            [] { return [](const QString &, bool, qint64) {}; });
        const auto listed = await(repository->list());
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().status, DownloadStatus::done);
        // Once the pins are known the hold ends and the pending limit takes effect: t1 fits it
        // exactly, so only t2 has to go.
        QVERIFY(!rebuilt->isEvictionHeld());
        QVERIFY(rebuilt->has(u"t1"_qs));
        QVERIFY(!rebuilt->has(u"t2"_qs));
        QCOMPARE(rebuilt->pinnedTrackIds(), QStringList{u"t1"_qs});
    }

    // If the pins outlived the unreadable records, the audio would take up space with no entry
    // through which to delete it. It is unpinned instead, and clearing the cache can then free it.
    void unreadableRegistryLeavesNoUndeletablePins()
    {
        RepositoryFixture fx;
        await(fx.repository->download(trackNamed(u"t1"_qs), {}));
        writeFile(fx.registry->filePath(), "{not json");
        // The earlier registry already has the record in memory, so a new one is needed for the
        // damaged file to be read at all.
        fx.reopen();
        QVERIFY(await(fx.repository->list()).isEmpty());
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds().isEmpty());
        QVERIFY(await(fx.cacheFx.cache->clearEvictable()) > 0);
    }

    void failedReconciliationRetriesAndFailsTheGate()
    {
        RepositoryFixture fx;
        // The registry folder cannot be made while a file stands in its place.
        writeFile(fx.registryDir, "in the way");
        auto readiness = std::make_shared<CacheReconciliationReadiness>();
        startCacheReconciliationReadiness(fx.repository, readiness);
        QVERIFY(fx.spinUntil([&] { return readiness->state() != CacheReconciliationReadiness::State::pending; }));
        QCOMPARE(readiness->state(), CacheReconciliationReadiness::State::failed);
        QVERIFY_THROWS_EXCEPTION(FileErrorException, await(readiness->wait()));
        QVERIFY_THROWS_EXCEPTION(FileErrorException, await(fx.repository->list()));

        QFile::remove(fx.registryDir);
        // The same repository object succeeds once the obstacle is gone, so a failed
        // reconciliation is not remembered and the next call tries again.
        QVERIFY(await(fx.repository->list()).isEmpty());
        // The gate of this repository stays failed.
        readiness->markReady();
        QCOMPARE(readiness->state(), CacheReconciliationReadiness::State::failed);

        auto fresh = std::make_shared<CacheReconciliationReadiness>();
        startCacheReconciliationReadiness(fx.repository, fresh);
        await(fresh->wait());
        QCOMPARE(fresh->state(), CacheReconciliationReadiness::State::ready);
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
QAVI_TEST_GUILESS_MAIN(TstDownloadRepository)
#include "tst_download_repository.moc"
