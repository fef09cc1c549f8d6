/*
 * Drives the runway coordinator, which fetches tracks beyond the two urgent successors, one at a
 * time, once those two are cached. The rig joins it to the fakes, a slot shared with other holders
 * and manual time, so that waits of minutes can be checked to the millisecond. A start needs
 * several things at once: playback of the projected current track, drained transfers, a free slot,
 * and no spacing, jitter or backoff still running. The tests block one of these at a time and
 * check what the coordinator does meanwhile, including the demand it shows on the slot.
 */
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/prefetch_bindings.h"
#include "features/player/data/downloads/prefetch_runway_coordinator.h"
#include "prefetch_fakes.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

struct Rig {
    InstalledLogger log;
    ManualTime time;
    std::shared_ptr<FakeRunwayCache> cache = std::make_shared<FakeRunwayCache>();
    std::shared_ptr<FakeRunwayFetcher> fetcher = std::make_shared<FakeRunwayFetcher>(*cache);
    std::shared_ptr<FakeRunwayTransfers> transfers = std::make_shared<FakeRunwayTransfers>();
    PrefetchRunwaySlot slot;
    Promise<void> readiness;
    bool playing = true;
    // Returned for every jitter request, whatever argument comes with it. At 0 the first start is
    // immediate, which most tests rely on.
    qint64 jitterMs = 0;
    std::shared_ptr<PrefetchRunwayCoordinator> coordinator;

    Rig()
    {
        readiness.setValue();
        // The same manual clock is passed for both time parameters, so one advance() moves
        // everything the coordinator measures or schedules.
        coordinator = PrefetchRunwayCoordinator::create(
            {cache, fetcher, transfers}, [this] { return playing; },
            log.logger.scoped(log.logger.defaultProvenance()), readiness.future(), slot,
            [] { return AudioQuality::mp3_128; }, time, time, [this](qint64) { return jitterMs; });
    }
    ~Rig()
    {
        // Disposal must finish before the members go, because the callbacks given to the
        // coordinator read `playing` and `jitterMs` from this rig.
        if (coordinator)
            await(coordinator->dispose());
    }
    int linesContaining(const QString &text) const
    {
        int n = 0;
        for (const auto &record : log.sink.records)
            n += record.message.contains(text) ? 1 : 0;
        return n;
    }
    // Now playing "now"; successors u1, u2 (urgent) and r1…r<n> of 200 s each.
    void play(qint64 generation = 1, int runwayTracks = 7, const QString &channel = "ch1")
    {
        QList<PlayerTrack> tracks{prefetchTrack("u1", 200s, channel), prefetchTrack("u2", 200s, channel)};
        for (int i = 1; i <= runwayTracks; ++i)
            tracks << prefetchTrack("r" + QString::number(i), 200s, channel);
        // The projection names "now" as the current track and the snapshot then reports that same
        // track as audible. The coordinator needs both to agree before it starts a fetch.
        coordinator->onProjection(prefetchProjection(generation, prefetchTrack("now", 200s, channel), tracks));
        coordinator->onEngineSnapshot("now", true);
    }
    void cacheUrgent()
    {
        cache->bytes.insert("u1", 1000);
        cache->bytes.insert("u2", 1000);
        // The fake cache doesn't announce insertions, so the coordinator has to be told to look
        // again.
        coordinator->onCacheChanged();
    }
};

} // namespace

class TstPrefetchRunwayCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void noDemandUntilUrgentTracksAreCached()
    {
        Rig rig;
        rig.play();
        // Ten minutes outlast the spacing and the jitter, so the missing urgent tracks are what
        // holds the runway back.
        rig.time.advance(10min);
        QVERIFY(rig.fetcher->calls.empty());
        // No holder is identified by nullptr, so this asks about demand from anyone at all.
        QVERIFY(!rig.slot.hasDemandFromOthers(nullptr));
        rig.cacheUrgent();
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
        QVERIFY(rig.slot.isHeldBy(rig.coordinator.get()));
        QVERIFY(rig.slot.hasDemandFromOthers(nullptr));
        // Each runway fetch carries a check that can still refuse the track once its real size is
        // known.
        QVERIFY(rig.fetcher->calls.front()->check);
    }

    // The cached part of the window is touched from its last track to its first, so that the
    // next track is the most recently used entry when an installation evicts; a failed touch is
    // logged and the walk goes on; a new projection touches again.
    void touchesTheCachedWindowSoTheNextTrackIsTheMostRecent()
    {
        Rig rig;
        rig.cache->bytes.insert("u1", 1000);
        rig.cache->bytes.insert("u2", 1000);
        rig.cache->bytes.insert("r1", 1000);
        rig.cache->bytes.insert("r3", 1000);
        rig.cache->failTouch.insert("r1");
        rig.play();
        // The window runs u1, u2, r1, r2, r3 and so on. Walking back from the end meets r3, r1, u2
        // and u1; r2 isn't cached, so it is left out here and becomes the first fetch. r1 is
        // listed although its touch failed.
        QCOMPARE(rig.cache->touched, (QStringList{"r3", "r1", "u2", "u1"}));
        QCOMPARE(rig.linesContaining("runway could not refresh recency of r1"), 1);
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r2"});

        // The queue moved on: "u1" plays and "u2" is next.
        rig.cache->touched.clear();
        rig.cache->failTouch.clear();
        QList<PlayerTrack> tracks{prefetchTrack("u2", 200s, "ch1")};
        for (int i = 1; i <= 7; ++i)
            tracks << prefetchTrack("r" + QString::number(i), 200s, "ch1");
        rig.coordinator->onProjection(prefetchProjection(2, prefetchTrack("u1", 200s, "ch1"), tracks));
        rig.coordinator->onEngineSnapshot("u1", true);
        QVERIFY(!rig.cache->touched.isEmpty());
        QCOMPARE(rig.cache->touched.back(), u"u2"_qs);
        // u1 is now the current track and no longer a successor, so it isn't touched again
        // although it is cached.
        QCOMPARE(rig.cache->touched, (QStringList{"r3", "r1", "u2"}));
    }

    void waitsForPlayingAudibleCurrentTrack()
    {
        Rig rig;
        rig.cacheUrgent();
        // Everything else needed for a start is in place, so the empty call list and the absent
        // demand come from `playing` alone.
        rig.playing = false;
        rig.play();
        QVERIFY(rig.fetcher->calls.empty());
        QVERIFY(!rig.slot.hasDemandFromOthers(nullptr));
        rig.playing = true;
        // Playback is on, but the audible track differs from the projection's current one, as it
        // can while the engine and the queue are out of step.
        rig.coordinator->onEngineSnapshot("u1", true); // another track is audible
        rig.coordinator->onPlaybackIntended();
        QVERIFY(rig.fetcher->calls.empty());
        rig.coordinator->onEngineSnapshot("now", true);
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
    }

    void busyTransfersWaitWithDemandAndStarvationIsLoggedOnce()
    {
        Rig rig;
        // This track isn't in the queue at all. The runway yields to any transfer, whereas the
        // queue coordinator passes over only the track concerned.
        rig.transfers->active.insert("elsewhere");
        rig.cacheUrgent();
        rig.play();
        QVERIFY(rig.fetcher->calls.empty());
        // Demand is shown although nothing may start, so other users of the slot can see that the
        // runway is waiting.
        QVERIFY(rig.slot.hasDemandFromOthers(nullptr));
        rig.time.advance(4min + 55s);
        QCOMPARE(rig.linesContaining("runway admission blocked"), 0);
        rig.time.advance(5s);
        QCOMPARE(rig.linesContaining("runway admission blocked 5 min by other transfers"), 1);
        rig.time.advance(20min);
        QCOMPARE(rig.linesContaining("runway admission blocked"), 1);
        QVERIFY(rig.fetcher->calls.empty());
        // Clearing the set raises no event. The coordinator notices by looking again on its own,
        // here within 5 s.
        rig.transfers->active.clear();
        rig.time.advance(5s);
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
    }

    void backoffAfterConsecutiveFailures()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        // The wait doubles with each failure in a row: 30 s, then 60, 120, 240 and 480. Even the
        // shortest is longer than the 20 s between starts, so backoff alone decides the next
        // start.
        const QList<int> waits{30, 60, 120, 240, 480};
        for (int i = 0; i < waits.size(); ++i) {
            // A failed track is set aside and the next one is tried, so failure i falls on track i
            // + 1: r1 first, r5 last, and r6 is running at the end.
            const QString failing = "r" + QString::number(i + 1);
            QCOMPARE(rig.fetcher->pendingCount(), 1);
            rig.fetcher->fail(failing, TrackDownloadException("x", std::make_exception_ptr(AudioHttpFailure(503))));
            QCOMPARE(rig.coordinator->consecutiveFailures(), i + 1);
            QCOMPARE(rig.linesContaining(u"runway backoff " + QString::number(waits[i]) + u"s after failure on " +
                                         failing + u" (TrackDownloadException)"),
                     1);
            // Stopping 1 ms short proves that the wait isn't cut short, and the last millisecond
            // that it isn't overrun.
            rig.time.advance(std::chrono::seconds(waits[i]) - 1ms);
            QCOMPARE(rig.fetcher->pendingCount(), 0);
            rig.time.advance(1ms);
        }
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"r1", "r2", "r3", "r4", "r5", "r6"}));
    }

    void reconnectClearsBackoffButKeepsStartSpacing()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        // A 429 answer makes the first wait 60 s, where a 503 gives 30 s.
        rig.fetcher->fail("r1", TrackDownloadException("x", std::make_exception_ptr(AudioHttpFailure(429))));
        QCOMPARE(rig.linesContaining("runway backoff 60s after failure on r1"), 1);
        rig.time.advance(5s);
        rig.coordinator->onConnectivityRestored();
        QCOMPARE(rig.coordinator->consecutiveFailures(), 0);
        QCOMPARE(rig.fetcher->pendingCount(), 0); // 20 s since the last start not yet over
        // r1 started at 0 s, so after 5 s and another 15 s the spacing of 20 s is over, long
        // before the 60 s backoff would have ended.
        rig.time.advance(15s);
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"r1", "r1"})); // failed set emptied too
    }

    void successesStartAtLeast20sApart()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        rig.time.advance(2s);
        // Spacing counts from the start of a fetch and not from its end: r1 ends at 2 s and r2
        // starts at 20 s, 18 s later.
        rig.fetcher->succeed("r1", 1000);
        QCOMPARE(rig.fetcher->pendingCount(), 0);
        // The slot is given back at once and isn't held through the spacing, so another holder
        // could use the gap.
        QVERIFY(rig.slot.isFree());
        rig.time.advance(18s - 1ms);
        QCOMPARE(rig.fetcher->pendingCount(), 0);
        rig.time.advance(1ms);
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"r1", "r2"}));
        QCOMPARE(rig.linesContaining("runway 0 min ahead"), 0);
    }

    void jitterBeforeFirstStartAndOnChannelChange()
    {
        Rig rig;
        // The value must be set before play(), because the delay is drawn when the first start is
        // planned.
        rig.jitterMs = 40000;
        rig.cacheUrgent();
        rig.play();
        QVERIFY(rig.fetcher->calls.empty());
        rig.time.advance(40s);
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
        rig.fetcher->succeed("r1", 1000);
        rig.jitterMs = 70000;
        // The new channel draws a fresh delay of 70 s, counted from this call. The spacing after
        // the start at 40 s runs out well before that, so the delay decides. r1 is cached by now,
        // which makes r2 next.
        rig.play(2, 7, "ch2");
        rig.time.advance(69s);
        QCOMPARE(rig.fetcher->calls.size(), size_t(1));
        rig.time.advance(1s);
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"r1", "r2"}));
    }

    void waitsForTheSlotHeldByAnotherHolder()
    {
        Rig rig;
        int other = 0;
        // A holder is identified by its address alone, so a local variable will do.
        QVERIFY(rig.slot.tryAcquire(&other));
        rig.cacheUrgent();
        rig.play();
        QVERIFY(rig.fetcher->calls.empty());
        // The asking holder's own demand is left out, so a true result here can only come from the
        // waiting runway.
        QVERIFY(rig.slot.hasDemandFromOthers(&other));
        // Time doesn't advance after this, so the release itself must wake the waiting
        // coordinator.
        rig.slot.release(&other);
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
    }

    void refusedInstallationTeachesTheSize()
    {
        Rig rig;
        rig.cache->capacity = 100'000'000; // share limit 40,000,000
        rig.cacheUrgent();
        rig.play();
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
        // 60,000,000 bytes exceed the 40,000,000 limit, so the installation check throws and the
        // fake cache never stores r1. What remains ahead is u1 and u2, 400 s, which is 6 whole
        // minutes.
        rig.fetcher->succeed("r1", 60'000'000);
        QCOMPARE(rig.linesContaining("runway shrunk to 6 min (capacity)"), 1);
        QVERIFY(!rig.cache->has("r1"));
        // A refusal for size isn't counted as a failure, so it causes no backoff.
        QCOMPARE(rig.coordinator->consecutiveFailures(), 0);
        // A minute is longer than the 20 s spacing, so a missing start can't be put down to that.
        rig.time.advance(1min);
        // The learned size no longer fits: no demand and no new start for r1.
        QCOMPARE(rig.fetcher->calls.size(), size_t(1));
        QVERIFY(!rig.slot.hasDemandFromOthers(nullptr));
    }

    void jobLeavingTheWindowIsWithdrawn()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"r1"});
        // Skip ahead so that r1 becomes urgent: the job stays.
        rig.coordinator->onProjection(prefetchProjection(
            2, prefetchTrack("u2", 200s), {prefetchTrack("r1", 200s), prefetchTrack("r2", 200s), prefetchTrack("r3", 200s)}));
        QVERIFY(rig.fetcher->pending("r1"));
        // The step above may already have logged this same line, so the check further down
        // compares with the count so far and not with 1.
        const int before = rig.linesContaining("runway shrunk to 0 min (queue change)");
        // Another queue without r1: the job is cancelled.
        rig.coordinator->onProjection(
            prefetchProjection(3, prefetchTrack("x", 200s), {prefetchTrack("y", 200s), prefetchTrack("z", 200s)}));
        // Cancelling the token settles the fake's promise, so the call no longer counts as
        // pending.
        QVERIFY(!rig.fetcher->pending("r1"));
        QCOMPARE(rig.linesContaining("runway shrunk to 0 min (queue change)"), before + 1);
        QVERIFY(rig.slot.isFree());
    }

    void disposeIsQuiescent()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        QCOMPARE(rig.fetcher->pendingCount(), 1);
        // Disposal has to cancel the open fetch, since the test never ends it, and must also give
        // back the slot, its committed bytes and its demand.
        await(rig.coordinator->dispose());
        QCOMPARE(rig.fetcher->pendingCount(), 0);
        QVERIFY(rig.slot.isFree());
        QCOMPARE(rig.slot.otherCommittedBytes(nullptr), qint64(0));
        QVERIFY(!rig.slot.hasDemandFromOthers(nullptr));
        QCOMPARE(rig.time.pendingTimerCount(), 0);
        // The cancelled job must not pass for a failed one, which would have logged a backoff.
        QCOMPARE(rig.linesContaining("runway backoff"), 0);
        rig.coordinator->onConnectivityRestored();
        // A new generation with a playing current track would normally start a fetch; after
        // disposal the count stays at the one call made before.
        rig.play(9);
        QCOMPARE(rig.fetcher->calls.size(), size_t(1));
    }

    void bindingResetsOnceArmed()
    {
        Rig rig;
        rig.cacheUrgent();
        rig.play();
        // This exception carries no HTTP failure as its cause, and it still counts towards the
        // failures in a row.
        rig.fetcher->fail("r1", TrackDownloadException("x"));
        PrefetchRunwayBinding binding;
        binding.notifyConnectivityRestored();
        QCOMPARE(rig.coordinator->consecutiveFailures(), 1);
        // The notification sent before arming left the count at 1. Arming clears it, so a
        // reconnect that came too early still takes effect.
        binding.arm(rig.coordinator);
        QCOMPARE(rig.coordinator->consecutiveFailures(), 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TstPrefetchRunwayCoordinator)
#include "tst_prefetch_runway_coordinator.moc"
