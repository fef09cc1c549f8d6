// Clearing all audio data: the order of its steps, what a failure keeps, the time limit, and a
// clear over the real cache, key vault, download repository, downloader and transfer coordinator.

#include "features/downloads/data/audio_data_clear_adapters.h"
#include "features/downloads/data/audio_data_clear_service.h"
#include "features/downloads/data/download_repository.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/player/domain/player_audio_maintenance.h"
#include "core/utils/argument_error.h"
#include "support/task_probe.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Every fake writes what it was asked into one shared list.
struct Recorder {
    // All fakes of one rig append to this list, so a call's position shows the order across owners
    // and not just within one of them.
    QStringList calls;
    void operator()(const QString &call) { calls << call; }
};

// A drain that ends when the test says so; a reopen is refused while it runs, unless abandoned.
struct Drain {
    // Left empty, run() ends without suspending. A test that emplaces it before calling clear()
    // keeps run() waiting until setValue().
    std::optional<Promise<void>> hold;
    // True from the start of run() until run() ends or a fake's abandonDrain() resets it.
    // refuseWhileDraining() looks at this flag alone, so an abandoned drain no longer blocks a
    // reopen even though its coroutine is still suspended.
    bool draining = false;

    Task<> run()
    {
        draining = true;
        if (hold) {
            // A named local keeps the future in the coroutine frame for as long as run() is
            // suspended on it.
            const auto wait = hold->future();
            co_await wait;
        }
        draining = false;
    }
    void refuseWhileDraining(const char *what) const
    {
        if (draining)
            throw StateError(QString::fromUtf8(what));
    }
};

class FakeSupport final : public AudioClearSupportPort {
public:
    explicit FakeSupport(Recorder &r) : rec(r) {}
    Task<AudioClearSupportSnapshot> closeAndDrainForLocalOverride() override
    {
        rec(u"support.close"_qs);
        // Two flags are fixed at true, so restorationDrained alone decides whether support counts
        // as drained.
        co_return AudioClearSupportSnapshot{true, true, restorationDrained};
    }
    void reopenForFutureSessions() override { rec(u"support.reopen"_qs); }
    Recorder &rec;
    bool restorationDrained = true;
};

class FakeHealth final : public AudioClearHealthPort {
public:
    explicit FakeHealth(Recorder &r) : rec(r) {}
    Task<> suspendAndDrain() override
    {
        rec(u"health.suspend"_qs);
        co_return;
    }
    void reopenAdmission() override { rec(u"health.reopen"_qs); }
    Recorder &rec;
};

class FakeStation final : public AudioClearStationPort {
public:
    explicit FakeStation(Recorder &r) : rec(r) {}
    Task<AudioClearStationSnapshot> closeAndDrainForAudioClear() override
    {
        rec(u"station.close"_qs);
        // Thrown after the call is recorded but before drain.run(), so draining stays false and
        // the station's later reopen is accepted.
        if (throws)
            throw std::runtime_error("station close failed");
        co_await drain.run();
        co_return AudioClearStationSnapshot{};
    }
    void reopenAdmissionAfterAudioClear() override
    {
        // Recorded before the check, so a refused reopen still shows up in the list. The test with
        // a station that cannot be abandoned compares the complete reopen order and depends on
        // this.
        rec(u"station.reopen"_qs);
        drain.refuseWhileDraining("cannot reopen station admission while draining");
    }
    void abandonDrain() override
    {
        rec(u"station.abandon"_qs);
        // With abandonable false the drain stays marked as running and the reopen that follows
        // throws. That gives a test an owner that remains closed even after the time limit.
        if (abandonable)
            drain.draining = false;
    }
    Recorder &rec;
    bool throws = false;
    bool abandonable = true;
    Drain drain;
};

class FakePlayer final : public PlayerAudioMaintenancePort {
public:
    explicit FakePlayer(Recorder &r) : rec(r) {}
    Task<PlayerAudioMaintenanceSnapshot> closeAndDrainForAudioClear() override
    {
        rec(u"player.close"_qs);
        PlayerAudioMaintenanceSnapshot snapshot;
        // These flags are all set to the drained state, so that holdsLease below is the one thing
        // a test can turn against the clear.
        snapshot.noPendingLoad = snapshot.noTimers = snapshot.noRecovery = true;
        snapshot.engine.noPreparationInFlight = true;
        snapshot.engine.noLeaseHeld = !holdsLease;
        co_return snapshot;
    }
    void reopenAdmissionAfterAudioClear() override { rec(u"player.reopen"_qs); }
    Recorder &rec;
    bool holdsLease = false;
};

class FakeDownloads final : public DownloadRepositoryMaintenance {
public:
    explicit FakeDownloads(Recorder &r) : rec(r) {}
    Task<> closeAdmissionAndDrain() override
    {
        rec(u"downloads.close"_qs);
        co_return;
    }
    Task<> clearRecords() override
    {
        rec(u"downloads.clear"_qs);
        records = 0;
        co_return;
    }
    void reopenAdmission() override { rec(u"downloads.reopen"_qs); }
    Task<DownloadRepositorySnapshot> snapshot() override
    {
        rec(u"downloads.snapshot"_qs);
        // Worked out from the count at the moment of the call: 2 records give {0, 2, true, false},
        // and after clearRecords() the same call gives {0, 0, false, false}. The clear can
        // therefore use one method both before deleting and as proof afterwards.
        co_return DownloadRepositorySnapshot{0, records, records > 0, false};
    }
    void abandonDrain() override { rec(u"downloads.abandon"_qs); }
    Recorder &rec;
    qsizetype records = 0;
};

class FakeDownloader final : public AudioClearDownloaderPort {
public:
    explicit FakeDownloader(Recorder &r) : rec(r) {}
    Task<> closeAdmissionAndDrain() override
    {
        rec(u"downloader.close"_qs);
        // Admission shuts before the drain is awaited, so isAdmissionOpen() already answers false
        // while a held drain is pending.
        open = false;
        co_await drain.run();
    }
    bool isAdmissionOpen() const override
    {
        // Fails a plain query instead of a close or reopen step. The clear does not list such an
        // error among its failures; it reaches the caller with its own text.
        if (admissionQueryThrows)
            throw std::runtime_error("downloader is gone");
        return open;
    }
    void reopenAdmission() override
    {
        rec(u"downloader.reopen"_qs);
        // Throws before open is set, so a refused reopen leaves admission closed.
        drain.refuseWhileDraining("cannot reopen downloader admission while draining");
        open = true;
    }
    void abandonDrain() override
    {
        rec(u"downloader.abandon"_qs);
        drain.draining = false;
    }
    Recorder &rec;
    bool open = true;
    bool admissionQueryThrows = false;
    Drain drain;
};

class FakeTransfers final : public AudioClearTransfersPort {
public:
    explicit FakeTransfers(Recorder &r) : rec(r) {}
    Task<> closeAdmissionAndDrain() override
    {
        rec(u"transfers.close"_qs);
        open = false;
        co_return;
    }
    // Passes on the live flag with both counts at zero, so closing admission is enough to make the
    // transfers look drained.
    TransferCoordinatorSnapshot snapshot() const override { return {open, 0, 0}; }
    void reopenAdmission() override
    {
        rec(u"transfers.reopen"_qs);
        open = true;
    }
    void abandonDrain() override { rec(u"transfers.abandon"_qs); }
    Recorder &rec;
    bool open = true;
};

class FakeCache final : public AudioClearCachePort {
public:
    explicit FakeCache(Recorder &r) : rec(r) {}
    Task<> purge() override
    {
        rec(u"cache.purge"_qs);
        data = false;
        co_return;
    }
    Task<TrackCacheSnapshot> snapshot() override
    {
        rec(u"cache.snapshot"_qs);
        // The default snapshot is what the proof accepts as empty; the filled one makes it report
        // one failure.
        co_return data ? TrackCacheSnapshot{100, 1, 0, 2} : TrackCacheSnapshot{};
    }
    Recorder &rec;
    bool data = false;
};

class FakeVault final : public AudioClearVaultPort {
public:
    explicit FakeVault(Recorder &r) : rec(r) {}
    Task<> clear() override
    {
        rec(u"vault.clear"_qs);
        keys = 0;
        co_return;
    }
    Task<ContentKeyVaultSnapshot> snapshot() override
    {
        rec(u"vault.snapshot"_qs);
        // Follows keys, so the proof after a skipped clear() still sees 3 keys as {3, true, ...},
        // while after clear() it sees {0, false, ...}.
        co_return ContentKeyVaultSnapshot{keys, keys > 0, false, false, 0};
    }
    Recorder &rec;
    qint64 keys = 0;
};

// The exact reverse of the order in which the owners are closed: support closes first and reopens
// last, transfers close last and reopen first.
const QStringList kReopenOrder = {u"transfers.reopen"_qs, u"downloader.reopen"_qs, u"downloads.reopen"_qs,
                                  u"player.reopen"_qs,    u"station.reopen"_qs,    u"health.reopen"_qs,
                                  u"support.reopen"_qs};

// Keeps order and repeats, so an owner that is reopened twice breaks the comparison with
// kReopenOrder just as a missing one does.
QStringList reopens(const QStringList &calls)
{
    QStringList out;
    for (const QString &call : calls) {
        if (call.endsWith(u".reopen"))
            out << call;
    }
    return out;
}

// The clear with a fake for every owner.
struct FakeRig {
    // Declaration order matters here: the fakes keep a reference to rec, and the service is given
    // the addresses of the fakes, so each must be declared after what it uses. Destruction runs
    // the other way round and drops the service first.
    ManualTime time;
    Recorder rec;
    FakeSupport support{rec};
    FakeHealth health{rec};
    FakeStation station{rec};
    FakePlayer player{rec};
    FakeDownloads downloads{rec};
    FakeDownloader downloader{rec};
    FakeTransfers transfers{rec};
    FakeCache cache{rec};
    FakeVault vault{rec};
    std::shared_ptr<AudioDataClearService> service = AudioDataClearService::create(
        {&support, &health, &station, &player, &downloads, &downloader, &transfers, &cache, &vault}, time);

    // Data left on the device.
    void withData()
    {
        // Set directly and not through the ports, so the call list is still empty when the clear
        // starts. When deletion is skipped, each of these three stores fails its own proof, which
        // adds 3 to the failure count.
        cache.data = true;
        vault.keys = 3;
        downloads.records = 2;
    }

    // Returns 0 when the clear succeeds. An exception of another type is not caught here and
    // leaves through the caller, so it cannot be mistaken for a count.
    qsizetype failuresOf(Task<AudioDataClearResult> &&run)
    {
        try {
            await(std::move(run));
        } catch (const AudioDataClearException &error) {
            return error.result().failures.size();
        }
        return 0;
    }
};

// The clear over the real audio parts of a device, with fakes for support, health, station and player.
struct RealRig : FetchFixture {
    CacheFixture cacheFx{100 * 1000 * 1000};
    std::shared_ptr<TrackTransferCoordinator> coordinator = TrackTransferCoordinator::create(time);
    std::unique_ptr<TrackDownloader> downloader;
    std::shared_ptr<DownloadRegistry> registry;
    std::shared_ptr<DownloadRepositoryImpl> repository;
    Recorder rec;
    FakeSupport support{rec};
    FakeHealth health{rec};
    FakeStation station{rec};
    FakePlayer player{rec};
    std::unique_ptr<TrackDownloaderClearPort> downloaderPort;
    TransferCoordinatorClearPort transfersPort{coordinator};
    TrackCacheClearPort cachePort{cacheFx.cache};
    ContentKeyVaultClearPort vaultPort{cacheFx.vault};
    std::shared_ptr<AudioDataClearService> service;
    // cacheFx.support is a folder path, unlike this rig's own support, which is a fake port. The
    // registry lies in a subfolder of it, beside the vault's files.
    QString registryDir = cacheFx.support + u"/downloads";

    RealRig()
    {
        // Built in the body, from the bottom up: the downloader needs the cache and the
        // coordinator, the repository needs the downloader, and the service needs the addresses of
        // every port.
        downloader = std::make_unique<TrackDownloader>(cacheFx.cache, coordinator, singleDeviceTransferParticipantPort(),
                                                       *client, authorizations, time, time);
        downloaderPort = std::make_unique<TrackDownloaderClearPort>(*downloader);
        network.files.insert("/t1.flac", testAudio(120000));
        // The file and the authorization are both for t1, which is why the tests download that id.
        authorizations.answers = {authorizationFor(u"t1"_qs, network.url(u"/t1.flac"_qs))};
        registry = DownloadRegistry::create(registryDir);
        repository = DownloadRepositoryImpl::create(
            registry, *downloader, cacheFx.cache, [] { return AudioQuality::lossless; },
            [] { return [](const QString &, bool, qint64) {}; });
        // The repository is passed as itself because it implements the maintenance interface.
        // Downloader, coordinator, cache and vault go in through their adapter ports, and the
        // remaining four are fakes.
        service = AudioDataClearService::create({&support, &health, &station, &player, repository.get(),
                                                 downloaderPort.get(), &transfersPort, &cachePort, &vaultPort},
                                                time);
    }
    ~RealRig()
    {
        // Users go before what they use: the service was given plain pointers to the repository
        // and the ports, and the repository a reference to the downloader. The cache, coordinator
        // and client that the downloader was built on are still alive when it goes.
        service.reset();
        repository.reset();
        downloader.reset();
    }

    void downloadOneAndCacheAnother()
    {
        PlayerTrack track;
        track.id = u"t1"_qs;
        track.title = u"Song"_qs;
        await(repository->download(track, [](const DownloadedTrack &) {}));
        // t2 is put in the cache without a download record, so the clear also has to remove a
        // track that the repository does not list. This is why a later list() counts 1 and not 2.
        cacheFx.install(u"t2"_qs, 500);
        // Checks that there is something to delete; without it, the emptiness checks after a clear
        // could pass on a device that never held data. By default a failed QVERIFY returns from
        // this helper only, and the calling test goes on.
        QVERIFY(cacheFx.keyOf(u"t1"_qs));
        QVERIFY(QFileInfo::exists(registryDir));
    }

    // Hidden entries are included so that a leftover whose name starts with a dot is not
    // overlooked. The same holds for the two lists below.
    QStringList cacheFiles() const { return QDir(cacheFx.cacheDir).entryList(QDir::Files | QDir::Hidden); }
    QStringList vaultFiles() const
    {
        // Matching by prefix also catches a leftover with a longer name next to the vault's own
        // file.
        return QDir(cacheFx.support).entryList({u"content_keys*"_qs}, QDir::Files | QDir::Hidden);
    }
    // QDir gives an empty list for a folder that does not exist, so an empty result holds whether
    // the folder was emptied or removed.
    QStringList registryFiles() const { return QDir(registryDir).entryList(QDir::Files | QDir::Hidden); }
};

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data fills the table
// of rows for the slot of the same name.
class TstAudioDataClear : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyDeviceClearsWithGenerationOne()
    {
        RealRig rig;
        const AudioDataClearResult result = await(rig.service->clear());
        QCOMPARE(result.generation, qint64(1));
        QVERIFY(result.failures.isEmpty());
        // The real parts write nothing to the recorder, so the expected list is cut down to the
        // four fakes. Filtering keeps their relative order: player, station, health, support.
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder.filter(QRegularExpression(u"^(player|station|health|support)"_qs)));
        // The reopening of the real parts leaves no trace in the call list, so the objects
        // themselves are asked.
        QVERIFY(rig.downloader->isAdmissionOpen());
        QVERIFY(rig.coordinator->isAdmissionOpen());
        QVERIFY(rig.repository->isAdmissionOpen());
    }

    void successLeavesEmptyFoldersAndAClearedVault()
    {
        RealRig rig;
        rig.downloadOneAndCacheAnother();
        QVERIFY(!rig.cacheFiles().isEmpty());
        QVERIFY(!rig.vaultFiles().isEmpty());

        const AudioDataClearResult result = await(rig.service->clear());
        // The message repeats the isEmpty() test because first() must not be called on an empty
        // list, and the message may be evaluated even when the check passes.
        QVERIFY2(result.failures.isEmpty(), qPrintable(result.failures.isEmpty() ? QString() : result.failures.first().toString()));
        QCOMPARE(rig.cacheFiles(), QStringList{});
        QCOMPARE(rig.vaultFiles(), QStringList{});
        QCOMPARE(rig.registryFiles(), QStringList{});
        // Asks the repository as well as the folder: records left in memory would still be listed
        // although their file is gone.
        QCOMPARE(await(rig.repository->list()), QList<DownloadedTrack>{});
        QVERIFY(!rig.cacheFx.keyOf(u"t1"_qs));
        // Everything is open again: a new download goes through.
        PlayerTrack track;
        track.id = u"t1"_qs;
        await(rig.repository->download(track, [](const DownloadedTrack &) {}));
        QVERIFY(rig.cacheFx.cache->has(u"t1"_qs));
    }

    void stepsRunInOrder()
    {
        FakeRig rig;
        rig.withData();
        const AudioDataClearResult result = await(rig.service->clear());
        QVERIFY(result.failures.isEmpty());
        // Compares the whole list, so an extra, repeated or missing call fails the test: 14 calls
        // and then the 7 reopens. No owner is abandoned in a normal run, all three deletions come
        // before the first proof, and downloads.snapshot appears twice, once ahead of the
        // deletions and once as proof.
        QCOMPARE(rig.rec.calls,
                 (QStringList{u"support.close"_qs, u"health.suspend"_qs, u"station.close"_qs, u"player.close"_qs,
                              u"downloads.close"_qs, u"downloader.close"_qs, u"transfers.close"_qs,
                              u"downloads.snapshot"_qs, u"cache.purge"_qs, u"vault.clear"_qs, u"downloads.clear"_qs,
                              u"cache.snapshot"_qs, u"vault.snapshot"_qs, u"downloads.snapshot"_qs}
                  + kReopenOrder));
    }

    void aThrowingStationKeepsEverything_data()
    {
        QTest::addColumn<bool>("cacheData");
        QTest::addColumn<qint64>("keys");
        QTest::addColumn<qsizetype>("records");
        QTest::addColumn<qsizetype>("failures");
        // The throwing station costs 2 failures by itself, and each store that still holds data
        // adds one. So the cache alone gives 2 + 1 = 3, and cache, keys and records together give
        // 2 + 3 = 5.
        QTest::newRow("empty device") << false << qint64(0) << qsizetype(0) << qsizetype(2);
        QTest::newRow("cache only") << true << qint64(0) << qsizetype(0) << qsizetype(3);
        QTest::newRow("cache, keys and records") << true << qint64(2) << qsizetype(1) << qsizetype(5);
    }

    void aThrowingStationKeepsEverything()
    {
        QFETCH(bool, cacheData);
        QFETCH(qint64, keys);
        QFETCH(qsizetype, records);
        QFETCH(qsizetype, failures);
        FakeRig rig;
        rig.cache.data = cacheData;
        rig.vault.keys = keys;
        rig.downloads.records = records;
        rig.station.throws = true;
        QCOMPARE(rig.failuresOf(rig.service->clear()), failures);
        QVERIFY(!rig.rec.calls.contains(u"cache.purge"_qs));
        QVERIFY(!rig.rec.calls.contains(u"vault.clear"_qs));
        QVERIFY(!rig.rec.calls.contains(u"downloads.clear"_qs));
        // The station is reopened along with the others, although its own close threw.
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder);
    }

    void aThrowingStationOverRealDataDeletesNothing()
    {
        RealRig rig;
        rig.downloadOneAndCacheAnother();
        const QStringList cacheBefore = rig.cacheFiles();
        rig.station.throws = true;
        // Capture and check, then the cache, the vault and the registry each still hold data.
        const QString text = failureOf(rig.service->clear());
        QCOMPARE(text, u"AudioDataClearException(generation: 1, failures: 5)"_qs);
        // entryList() sorts by name by default, so two listings of an untouched folder are equal.
        // This compares names, not contents.
        QCOMPARE(rig.cacheFiles(), cacheBefore);
        QVERIFY(rig.cacheFx.keyOf(u"t1"_qs));
        QCOMPARE(await(rig.repository->list()).size(), 1);
        QVERIFY(rig.downloader->isAdmissionOpen());
        QVERIFY(rig.repository->isAdmissionOpen());
        QVERIFY(rig.coordinator->isAdmissionOpen());
    }

    void aPlayerHoldingALeaseBlocksDeletion()
    {
        FakeRig rig;
        rig.withData();
        // The player's close does not throw; a single flag in its snapshot stops the deletion.
        // That costs one failure, where a throwing station costs two.
        rig.player.holdsLease = true;
        // The player's check, then the three proofs.
        QCOMPARE(rig.failuresOf(rig.service->clear()), qsizetype(4));
        QVERIFY(!rig.rec.calls.contains(u"cache.purge"_qs));
    }

    // A purge refused for an open protection lease is one failed deletion: the keys and the
    // download records are still cleared, and the proof names what the cache still holds.
    void aRefusedPurgeStillClearsTheVaultAndTheRecords()
    {
        RealRig rig;
        rig.downloadOneAndCacheAnother();
        // Held in a local over the whole clear, as giving it back earlier would let the purge
        // succeed.
        auto lease = await(rig.cacheFx.cache->protect(u"t2"_qs));

        // A probe and not await(), because both the text and the exception object of the same run
        // are examined. Calling clear() again would start another run with generation 2.
        TaskProbe<AudioDataClearResult> run(rig.service->clear());
        QVERIFY(run.waitDone(5s));
        QVERIFY(run.failed());
        // The purge, then the cache's proof (its entries and the lease remain).
        QCOMPARE(run.errorText(), u"AudioDataClearException(generation: 1, failures: 2)"_qs);
        QList<AudioDataClearStageFailure> failures;
        // Rethrown to reach the typed result. If nothing were caught, the list would stay empty
        // and the size check below would fail.
        try {
            std::rethrow_exception(run.error());
        } catch (const AudioDataClearException &error) {
            failures = error.result().failures;
        }
        QCOMPARE(failures.size(), 2);
        QVERIFY2(failures[0].toString().contains(u"CacheProtectionLeakException: active protection leases remain for t2"),
                 qPrintable(failures[0].toString()));
        QCOMPARE(failures[1].description, u"cache accounting, protection leases, or artifacts remain"_qs);

        // The cached entry outlives its key: t2 is still in the cache while the vault has lost the
        // keys of both tracks.
        QVERIFY(rig.cacheFx.cache->has(u"t2"_qs));
        QVERIFY(!rig.cacheFx.keyOf(u"t1"_qs));
        QVERIFY(!rig.cacheFx.keyOf(u"t2"_qs));
        QCOMPARE(rig.vaultFiles(), QStringList{});
        QCOMPARE(rig.registryFiles(), QStringList{});
        QCOMPARE(await(rig.repository->list()), QList<DownloadedTrack>{});
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder.filter(QRegularExpression(u"^(player|station|health|support)"_qs)));
        await(lease.dispose());
    }

    void supportStillRestoringBlocksDeletion()
    {
        FakeRig rig;
        rig.support.restorationDrained = false;
        // The stores are empty in this rig, so their proofs pass and the support check is the one
        // failure. With data in all three stores, the player test above counts 1 + 3 = 4.
        QCOMPARE(rig.failuresOf(rig.service->clear()), qsizetype(1));
        QVERIFY(!rig.rec.calls.contains(u"cache.purge"_qs));
    }

    void twoCallsShareOneRun()
    {
        FakeRig rig;
        // Keeps the first run in progress while the second call arrives; otherwise the first could
        // be over by then and the second would start a run of its own.
        rig.downloader.drain.hold.emplace();
        TaskProbe<AudioDataClearResult> first(rig.service->clear());
        TaskProbe<AudioDataClearResult> second(rig.service->clear());
        QCOMPARE(rig.service->generation(), qint64(1));
        // Shows that the second call joined the run and did not close the owners again, which the
        // shared generation alone would not prove.
        QCOMPARE(rig.rec.calls.count(u"support.close"_qs), 1);
        rig.downloader.drain.hold->setValue();
        QVERIFY(first.waitDone(5s) && second.waitDone(5s));
        QCOMPARE(first.value()->generation, qint64(1));
        QCOMPARE(second.value()->generation, qint64(1));
        QVERIFY(!rig.service->isRunning());
        // A call made after the end starts a new run. The promise is still in place but already
        // set, so this drain does not wait.
        QCOMPARE(await(rig.service->clear()).generation, qint64(2));
    }

    void anErrorOutsideTheStepsStillReopensEverything()
    {
        FakeRig rig;
        rig.downloader.admissionQueryThrows = true;
        // The message arrives as thrown, not wrapped in an AudioDataClearException with a
        // generation and a failure count.
        QCOMPARE(failureOf(rig.service->clear()), u"downloader is gone"_qs);
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder);
        QVERIFY(!rig.rec.calls.contains(u"cache.purge"_qs));
        // Were the service still marked as running, a later call would join a run that has already
        // ended.
        QVERIFY(!rig.service->isRunning());
    }

    void aStuckDrainEndsAtTheTimeLimit()
    {
        FakeRig rig;
        rig.withData();
        rig.downloader.drain.hold.emplace();
        TaskProbe<AudioDataClearResult> run(rig.service->clear());
        // The clock is moved by hand, so the limit can be checked to the millisecond: still
        // running at 1 ms before it, ended once that last millisecond has passed.
        rig.time.advance(AudioDataClearService::kOverallLimit - 1ms);
        QVERIFY(!run.done());
        rig.time.advance(1ms);
        QVERIFY(run.waitDone(5s));
        QVERIFY(run.failed());
        // Only the time-out: the drain was ended, so every owner reopened.
        QCOMPARE(run.errorText(), u"AudioDataClearException(generation: 1, failures: 1)"_qs);
        QVERIFY(!rig.rec.calls.contains(u"cache.purge"_qs));
        // No proofs are taken after a time-out. With data in all three stores they would have
        // added 3 failures to the one expected above.
        QVERIFY(!rig.rec.calls.contains(u"cache.snapshot"_qs));
        // The abandon has to precede the reopen, since the fake downloader refuses to reopen while
        // its drain is marked as running.
        QVERIFY(rig.rec.calls.contains(u"downloader.abandon"_qs));
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder);
        QVERIFY(rig.downloader.open);
        QVERIFY(!rig.service->isRunning());
        // The late end of the abandoned drain changes nothing.
        rig.downloader.drain.hold->setValue();
        // The resumed run() writes nothing but draining, and the downloader's close has no step
        // after its await, so admission stays open.
        QVERIFY(rig.downloader.open);
    }

    void aReopenStillRefusedAfterTheTimeLimitIsAFailureToo()
    {
        FakeRig rig;
        rig.station.drain.hold.emplace();
        rig.station.abandonable = false;
        TaskProbe<AudioDataClearResult> run(rig.service->clear());
        rig.time.advance(AudioDataClearService::kOverallLimit);
        QVERIFY(run.waitDone(5s));
        // One failure for the time-out and one for the station's refused reopen.
        QCOMPARE(run.errorText(), u"AudioDataClearException(generation: 1, failures: 2)"_qs);
        // A refused reopen does not stop the rest: health and support come after the station in
        // this order and are still reopened.
        QCOMPARE(reopens(rig.rec.calls), kReopenOrder);
    }

    void onlyTheMaintainedRepositoryExposesMaintenance()
    {
        RealRig rig;
        // The cast yields the address of the maintenance base inside the repository, which can
        // differ from the address of the object itself, so both sides have to name that same base.
        QCOMPARE(&downloadRepositoryMaintenanceOf(*rig.repository),
                 static_cast<DownloadRepositoryMaintenance *>(rig.repository.get()));
        // Implements the repository interface without the maintenance one, so the lookup has
        // nothing to find and must throw instead of returning a reference.
        class Plain final : public DownloadRepository {
        public:
            Task<QList<DownloadedTrack>> list() override { co_return {}; }
            Task<> reconcile() override { co_return; }
            Task<> download(PlayerTrack, DownloadUpdate) override { co_return; }
            Task<> deleteDownload(QString) override { co_return; }
            Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString, Duration) override
            {
                co_return std::nullopt;
            }
        } plain;
        QCOMPARE(failureText([&] { downloadRepositoryMaintenanceOf(plain); }),
                 u"download repository does not expose maintenance"_qs);
    }

    void realDrainsCanBeAbandoned()
    {
        // A drain that nothing ends: an explicit download held by its owner.
        RealRig rig;
        // The claim stays in a local to the end of the test, so the transfer is never given up and
        // the drain cannot end by itself.
        auto transfer = rig.coordinator->claim(TransferSpec{u"t9"_qs, AudioQuality::mp3_128}, singleDeviceTransferParticipantPort(),
                                               TransferPurpose::explicitDownload);
        // Awaiting this drain directly would never return, so a probe runs it while the test goes
        // on.
        TaskProbe<> drain(rig.coordinator->closeAdmissionAndDrain());
        QVERIFY(!drain.done());
        // The real coordinator keeps the rule that the fake Drain imitates: reopening during a
        // drain throws, and is accepted once the drain has been abandoned.
        QVERIFY_THROWS_EXCEPTION(StateError, rig.coordinator->reopenAdmission());
        rig.coordinator->abandonDrain();
        rig.coordinator->reopenAdmission();
        QVERIFY(rig.coordinator->isAdmissionOpen());
    }
};

// The class is declared in a source file, so its moc output is included below; without it the
// meta-object code for Q_OBJECT would be missing at link time.
QAVI_TEST_GUILESS_MAIN(TstAudioDataClear)
#include "tst_audio_data_clear.moc"
