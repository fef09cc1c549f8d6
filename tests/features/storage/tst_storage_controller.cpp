/*
 * Drives a storage controller over a temporary cache and checks the figures, errors and busy state
 * it shows. A test sets the harness flags or gates, calls load, clearCache or clearAllAudioData,
 * and compares the controller's view with what the cache then holds. The callbacks passed to the
 * controller share the harness counters, so a test can tell a call that was dropped or joined from
 * one that ran. A gate has to be set before the call it should hold and released before waiting
 * for that call to end.
 */
#include "features/storage/data/storage_controller.h"

#include "core/async/promise.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

// Lets the data table below hold StorageStats in a column. The macro specialises a Qt template, so
// it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(qavi::StorageStats)

namespace {

// The storage controller over a real cache in a temporary folder, with a clear-all that empties
// that cache and can be held open or made to fail.
struct Harness {
    explicit Harness(qint64 maxBytes = 1000)
        : cache(maxBytes),
          controller(
              [this]() -> Task<TrackCacheManager *> {
                  // Counted before the gate and the failure, so the number covers attempts,
                  // including those that fail or are still waiting.
                  ++cacheOpens;
                  if (cacheGate) {
                      auto waiting = cacheGate->future();
                      co_await waiting;
                  }
                  // Read after the gate opens, so a test can still choose the outcome while the
                  // call is held.
                  if (cacheBroken)
                      throw std::runtime_error("cache unavailable");
                  // The fixture keeps ownership; the controller gets only a raw pointer, valid as
                  // long as the harness.
                  co_return cache.cache.get();
              },
              [this]() -> Task<AudioDataClearResult> {
                  ++clears;
                  // The purge comes before both the gate and the failure. A held or failed clear
                  // has therefore already emptied the cache, which lets tests see figures that lag
                  // behind it.
                  auto purging = cache.cache->purge();
                  co_await std::move(purging);
                  if (clearGate) {
                      auto waiting = clearGate->future();
                      co_await waiting;
                  }
                  if (clearFails)
                      throw AudioDataClearException(AudioDataClearResult{clears, {AudioDataClearStageFailure{
                                                                                   QStringLiteral("vault not empty"), {}, {}}}});
                  co_return AudioDataClearResult{clears, {}};
              },
              [this]() -> Task<> {
                  ++downloadReloads;
                  co_return;
              })
    {
    }

    // Missing figures become -1 in each field, so a comparison fails with readable values instead
    // of reading an empty optional.
    StorageStats stats() const { return controller.view().value().stats.value_or(StorageStats{-1, -1, -1, -1}); }

    CacheFixture cache;
    // Empty means no waiting. After emplace, the next opening of the cache suspends until setValue
    // is called.
    std::optional<Promise<void>> cacheGate;
    std::optional<Promise<void>> clearGate;
    bool cacheBroken = false;
    bool clearFails = false;
    int cacheOpens = 0;
    // Doubles as the generation number in the clear result: the first clear reports 1, and failed
    // clears count too.
    qint64 clears = 0;
    int downloadReloads = 0;
    // Declared last because its callbacks use the members above: those are built before it and
    // destroyed after it.
    StorageController controller;
};

} // namespace

class TestStorageController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before derivedValues, pairing them by the _data suffix. The figures are
    // used bytes, downloaded bytes, protected bytes (downloads plus leases) and the limit. For
    // "half used", 500 of 1000 gives 0.5, and 500 - 200 protected leaves 300 streamed.
    void derivedValues_data()
    {
        QTest::addColumn<StorageStats>("stats");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<bool>("admits");
        QTest::addColumn<bool>("over");
        QTest::addColumn<qint64>("streamed");
        // A zero limit must give a fraction of 0 rather than a division by zero. Nothing can be
        // admitted, and 100 used bytes are already over it.
        QTest::newRow("empty limit") << StorageStats{100, 0, 0, 0} << 0.0 << false << true << qint64(100);
        QTest::newRow("half used") << StorageStats{500, 100, 200, 1000} << 0.5 << true << false << qint64(300);
        // 3,000,000,000 / 2,147,483,648 is about 1.4, capped at 1. Both sizes exceed a signed
        // 32-bit integer. New writes are still admitted because only 500 bytes are protected.
        QTest::newRow("over the limit is a full bar")
            << StorageStats{3'000'000'000, 0, 500, 2'147'483'648} << 1.0 << true << true << qint64(2'999'999'500);
        QTest::newRow("protected reaches the limit") << StorageStats{1200, 1000, 1100, 1000} << 1.0 << false << true
                                                     << qint64(100);
        QTest::newRow("only downloads") << StorageStats{400, 400, 400, 1000} << 0.4 << true << false << qint64(0);
        // 400 used - 450 protected would be -50, so the streamed size is held at 0.
        QTest::newRow("leases counted twice never go negative")
            << StorageStats{400, 400, 450, 1000} << 0.4 << true << false << qint64(0);
    }
    void derivedValues()
    {
        QFETCH(StorageStats, stats);
        QFETCH(double, fraction);
        QCOMPARE(stats.usedFraction(), fraction);
        QTEST(stats.admitsNewWrites(), "admits");
        QTEST(stats.isOverCapacity(), "over");
        QTEST(stats.streamedCache(), "streamed");
    }

    void loadReadsTheCacheAndFollowsItsChanges()
    {
        Harness h(1000);
        h.cache.install(QStringLiteral("pinned"), 300, true);
        h.cache.install(QStringLiteral("streamed"), 200);
        // The lease adds the 200 streamed bytes to the protected figure, making 300 + 200 = 500,
        // while the downloaded figure stays 300. It is kept in a local because the later
        // comparison expects 500 as well.
        const auto lease = await(h.cache.cache->protect(QStringLiteral("streamed")));
        QVERIFY(h.controller.view().value().loading);

        await(h.controller.load());
        QCOMPARE(h.stats(), (StorageStats{500, 300, 500, 1000}));

        // No second load follows: the controller picks up the cache's change by itself, and 500
        // becomes 600.
        h.cache.install(QStringLiteral("another"), 100);
        QCOMPARE(h.stats(), (StorageStats{600, 300, 500, 1000}));
        await(h.cache.cache->resizeMaxBytes(2000));
        QCOMPARE(h.stats().capacity, qint64(2000));
    }

    void aFailedFirstReadIsShownAndAReloadKeepsTheFigures()
    {
        Harness h;
        h.cacheBroken = true;
        QVERIFY(!failureOf(h.controller.load()).isEmpty());
        QCOMPARE(h.controller.view().value().loading, false);
        QVERIFY(h.controller.view().value().error.has_value());
        QVERIFY(!h.controller.view().value().stats);

        h.cacheBroken = false;
        h.cache.install(QStringLiteral("a"), 100);
        await(h.controller.load());
        QCOMPARE(h.stats().used, qint64(100));
        QVERIFY(!h.controller.view().value().error);

        // With figures already shown, a failed reload still fails its task, but the view keeps the
        // old 100 bytes and shows no error.
        h.cacheBroken = true;
        QVERIFY(!failureOf(h.controller.load()).isEmpty());
        QCOMPARE(h.stats().used, qint64(100));
        QVERIFY(!h.controller.view().value().error);
    }

    void clearCacheFreesOnlyTheStreamedCacheAndPublishesOnce()
    {
        Harness h(1000);
        h.cache.install(QStringLiteral("download"), 300, true);
        h.cache.install(QStringLiteral("s1"), 100);
        h.cache.install(QStringLiteral("s2"), 150);
        h.cache.install(QStringLiteral("s3"), 50);
        await(h.controller.load());
        QCOMPARE(h.stats().streamedCache(), qint64(300));

        // Created after the load, so that only changes published by the clear are counted.
        QSignalSpy published(&h.controller.view(), &ValueNotifierBase::changed);
        const qint64 cacheEventsBefore = h.cache.changeEvents();
        await(h.controller.clearCache());
        QVERIFY(h.cache.changeEvents() > cacheEventsBefore);
        // The cache reports its own changes while three tracks go, yet the view changes once, from
        // 600 used bytes straight to 300.
        QCOMPARE(published.size(), 1);
        QCOMPARE(h.stats(), (StorageStats{300, 300, 300, 1000}));
        QVERIFY(!h.controller.isBusy());
        QVERIFY(h.cache.cache->has(QStringLiteral("download")));
    }

    void aFailedCacheClearIsPassedOnAndClearsTheBusyFlag()
    {
        Harness h;
        await(h.controller.load());
        // Set after the load, so it is the clear's own opening of the cache that fails.
        h.cacheBroken = true;
        QCOMPARE(failureOf(h.controller.clearCache()), QStringLiteral("cache unavailable"));
        QVERIFY(!h.controller.isBusy());
        h.cacheBroken = false;
        h.cache.install(QStringLiteral("a"), 100);
        // The controller still follows the cache after the failure, going from 0 to 100.
        QCOMPARE(h.stats().used, qint64(100));
    }

    void clearAllRunsOnceMutesChangesAndRereadsAfterSuccess()
    {
        Harness h(1000);
        h.cache.install(QStringLiteral("download"), 300, true);
        h.cache.install(QStringLiteral("streamed"), 200);
        await(h.controller.load());
        const StorageStats before = h.stats();
        h.clearGate.emplace();

        TaskProbe<> first(h.controller.clearAllAudioData());
        // The second call joins the running clear: both tasks finish, while the clear callback and
        // the download reload run once.
        TaskProbe<> joined(h.controller.clearAllAudioData());
        QCOMPARE(h.controller.clearState().value().status, AudioDataClearStatus::clearing);
        QTRY_VERIFY(h.cache.cache->trackIds().isEmpty());
        QVERIFY(h.controller.isBusy());
        // The purge changed the cache, but the figures wait for the end of the clear.
        QCOMPARE(h.stats(), before);
        QCOMPARE(h.clears, qint64(1));

        // A streamed-cache clear asked for meanwhile is dropped.
        const int opens = h.cacheOpens;
        await(h.controller.clearCache());
        // An unchanged count shows that the dropped call returned before it even opened the cache.
        QCOMPARE(h.cacheOpens, opens);

        h.clearGate->setValue();
        QTRY_VERIFY(first.done() && joined.done());
        QVERIFY(first.succeeded() && joined.succeeded());
        QCOMPARE(h.clears, qint64(1));
        QCOMPARE(h.controller.clearState().value().status, AudioDataClearStatus::succeeded);
        QCOMPARE(h.controller.clearState().value().result->generation, qint64(1));
        QCOMPARE(h.downloadReloads, 1);
        // Unlike clearCache, this also removes the pinned download, so only the limit remains.
        QCOMPARE(h.stats(), (StorageStats{0, 0, 0, 1000}));
        QVERIFY(!h.controller.isBusy());
    }

    void aFailedClearAllKeepsTheFiguresAndCanBeRetried()
    {
        Harness h(1000);
        h.cache.install(QStringLiteral("streamed"), 200);
        await(h.controller.load());
        h.clearFails = true;

        // The failure is read from clearState, whereas a failed clearCache hands its error to the
        // caller through the task.
        await(h.controller.clearAllAudioData());
        const AudioDataClearState failed = h.controller.clearState().value();
        QCOMPARE(failed.status, AudioDataClearStatus::failed);
        QVERIFY(failed.error);
        QCOMPARE(failureText<AudioDataClearException>([&] { std::rethrow_exception(failed.error); }),
                 QStringLiteral("AudioDataClearException(generation: 1, failures: 1)"));
        QCOMPARE(h.downloadReloads, 0);
        // The purge has already emptied the cache, but a failed clear does not reread it, so the
        // old 200 stays.
        QCOMPARE(h.stats().used, qint64(200));

        // The next cache change reads the figures again.
        h.cache.install(QStringLiteral("next"), 100);
        // The result is 100 and not 200 + 100, because the figures are read afresh rather than
        // added to.
        QCOMPARE(h.stats().used, qint64(100));

        // A retry goes through clearing again and may succeed.
        h.clearFails = false;
        h.clearGate.emplace();
        TaskProbe<> retry(h.controller.clearAllAudioData());
        QCOMPARE(h.controller.clearState().value().status, AudioDataClearStatus::clearing);
        h.clearGate->setValue();
        QTRY_VERIFY(retry.done());
        QCOMPARE(h.controller.clearState().value().status, AudioDataClearStatus::succeeded);
        QCOMPARE(h.clears, qint64(2));
    }

    void clearAllDuringACacheClearIsDropped()
    {
        Harness h;
        h.cache.install(QStringLiteral("streamed"), 200);
        await(h.controller.load());
        // Set after the load, which opens the cache through the same callback and would otherwise
        // wait forever.
        h.cacheGate.emplace();
        TaskProbe<> cacheClear(h.controller.clearCache());
        QVERIFY(h.controller.isBusy());

        // Dropped: it ends at once, having started nothing. A clear that ran or waited instead would
        // wait on the held cache, so the wait is bounded and the cache is let go before checking.
        TaskProbe<> dropped(h.controller.clearAllAudioData());
        // Results are stored first and checked after the gate opens, since a failing QVERIFY
        // returns from the test at once and would leave the clear suspended.
        const bool endedAtOnce = dropped.waitDone(std::chrono::seconds(1));
        const qint64 clearsMeanwhile = h.clears;
        const AudioDataClearStatus statusMeanwhile = h.controller.clearState().value().status;

        h.cacheGate->setValue();
        QTRY_VERIFY(cacheClear.done());
        QTRY_VERIFY(dropped.done());
        QVERIFY(endedAtOnce);
        QVERIFY(dropped.succeeded());
        QCOMPARE(clearsMeanwhile, qint64(0));
        QCOMPARE(statusMeanwhile, AudioDataClearStatus::idle);
        QCOMPARE(h.clears, qint64(0));
        QVERIFY(cacheClear.succeeded());
        QCOMPARE(h.stats().used, qint64(0));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStorageController)
#include "tst_storage_controller.moc"
