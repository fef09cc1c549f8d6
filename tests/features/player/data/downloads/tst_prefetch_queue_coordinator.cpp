/*
 * Drives the queue prefetch coordinator through projections, playback and connectivity events, and
 * checks which fetches it starts, keeps, cancels or retries. A rig wires the coordinator to the
 * fake cache, fetcher and transfers, and to manual time. Fetches stay open until a test ends them,
 * so the checks can look at jobs in mid-flight. Each projection carries a generation, which
 * decides whether tracks passed over earlier are considered again.
 */
#include "features/player/data/downloads/prefetch_bindings.h"
#include "features/player/data/downloads/queue_prefetch_coordinator.h"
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
    Promise<void> readiness;
    bool playing = true;
    std::shared_ptr<QueuePrefetchCoordinator> coordinator;

    // Passing false leaves `readiness` open, so the test decides when, and whether, the cache
    // counts as reconciled.
    explicit Rig(bool ready = true)
    {
        if (ready)
            readiness.setValue();
        // The callback reads `playing` at each call, so a test can flip the flag later. It
        // captures `this`, so the rig must stay where it was built.
        coordinator = QueuePrefetchCoordinator::create({cache, fetcher, transfers}, [this] { return playing; },
                                                       log.logger.scoped(log.logger.defaultProvenance()),
                                                       readiness.future(), [] { return AudioQuality::mp3_320; }, time);
    }
    ~Rig()
    {
        // Disposal is awaited before any member is destroyed, because running jobs and timers may
        // still use the clock, the logger and `playing`.
        if (coordinator)
            await(coordinator->dispose());
    }
    // Matching is by substring, so a short text counts every longer message that contains it, and
    // a result of 0 rules them all out.
    int linesContaining(const QString &text) const
    {
        int n = 0;
        for (const auto &record : log.sink.records)
            n += record.message.contains(text) ? 1 : 0;
        return n;
    }
};

EffectiveQueueProjection projection(qint64 generation, const QStringList &successors)
{
    QList<PlayerTrack> tracks;
    for (const auto &id : successors)
        tracks << prefetchTrack(id);
    return prefetchProjection(generation, prefetchTrack("now"), tracks);
}

} // namespace

class TstPrefetchQueueCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void repeatedSuccessorIsOneTarget()
    {
        Rig rig;
        // Only the first two successors are looked at. Here both are A, so they collapse into one
        // target, and B in third place doesn't move up.
        rig.coordinator->onProjection(projection(1, {"A", "A", "B"}));
        QCOMPARE(rig.coordinator->targets(), QStringList{"A"});
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"A"});
        QCOMPARE(rig.fetcher->calls.front()->quality, AudioQuality::mp3_320);
        // Queue fetches carry no installation check, unlike those of the runway coordinator.
        QVERIFY(!rig.fetcher->calls.front()->check);
    }

    void fetchesOnlyWhatIsMissing()
    {
        Rig rig;
        rig.cache->bytes.insert("A", 10);
        // A is cached, which leaves B. C isn't fetched in A's place, because the window is counted
        // in queue positions and not in missing tracks.
        rig.coordinator->onProjection(projection(1, {"A", "B", "C"}));
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"B"});

        rig.cache->bytes.insert("D", 10);
        rig.cache->bytes.insert("E", 10);
        rig.coordinator->onProjection(projection(2, {"D", "E"}));
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"B"}); // B left the targets and was cancelled
        QCOMPARE(rig.fetcher->pendingCount(), 0);
    }

    void activeTransferIsPassedOverUntilNextProjection()
    {
        Rig rig;
        // Only the track being transferred elsewhere is skipped; A still starts beside it.
        rig.transfers->active.insert("B");
        rig.coordinator->onProjection(projection(1, {"A", "B"}));
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"A"});
        rig.transfers->active.clear();
        rig.coordinator->onPlaybackIntended(); // same generation: B was passed over
        QCOMPARE(rig.fetcher->fetchedIds(), QStringList{"A"});
        rig.coordinator->onProjection(projection(2, {"A", "B"}));
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"A", "B"}));
        QCOMPARE(rig.fetcher->pendingCount(), 2); // A carried over, not fetched twice
    }

    void waitsForPlaybackAndReadiness()
    {
        Rig rig(false);
        rig.playing = false;
        rig.coordinator->onProjection(projection(1, {"A", "B"}));
        QCOMPARE(rig.fetcher->calls.size(), size_t(0));
        rig.playing = true;
        // The `playing` flag is only read when something asks, so the coordinator needs this call
        // to look again. Readiness is different: settling its promise below starts the fetches
        // with no further event.
        rig.coordinator->onPlaybackIntended();
        QCOMPARE(rig.fetcher->calls.size(), size_t(0)); // cache not reconciled yet
        rig.readiness.setValue();
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"A", "B"}));
    }

    void failedReadinessSkipsWithWarning()
    {
        Rig rig(false);
        // The error is set before the projection arrives, so the coordinator meets a readiness
        // that has already failed and must give up the generation without fetching.
        rig.readiness.setError(std::runtime_error("listing failed"));
        rig.coordinator->onProjection(projection(7, {"A"}));
        QCOMPARE(rig.fetcher->calls.size(), size_t(0));
        QCOMPARE(rig.linesContaining("queue prefetch skipped generation 7: cache reconciliation unavailable"), 1);
    }

    void failedTargetIsRetriedOnce3sAfterReconnect()
    {
        Rig rig;
        rig.coordinator->onProjection(projection(1, {"A"}));
        // The event loop isn't run between this and the next check, so the failure has to be
        // handled and logged before fail() returns.
        rig.fetcher->fail("A", TrackDownloadException("http 503"));
        QCOMPARE(rig.linesContaining("queue prefetch failed for A (generation 1)"), 1);
        rig.coordinator->onPlaybackIntended();
        rig.time.advance(60s);
        QCOMPARE(rig.fetcher->calls.size(), size_t(1)); // never on a timer alone

        // Connectivity returns at 60 s and again at 61 s, so the retry is due at 64 s. The steps
        // below stop at 63.999 s, where nothing may have started, and then reach 64 s.
        rig.coordinator->onConnectivityRestored();
        rig.time.advance(1s);
        rig.coordinator->onConnectivityRestored(); // restarts the 3 s
        QCOMPARE(rig.coordinator->retryEpoch(), 2);
        rig.time.advance(2999ms);
        QCOMPARE(rig.fetcher->calls.size(), size_t(1));
        rig.time.advance(1ms);
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"A", "A"}));

        // The retry itself fails now. The 10 s that follow are well past the 3 s delay, so a
        // second retry would show up in the count.
        rig.fetcher->fail("A", TrackDownloadException("http 503"));
        rig.time.advance(10s);
        rig.coordinator->onPlaybackIntended();
        QCOMPARE(rig.fetcher->calls.size(), size_t(2)); // once per restored connectivity
    }

    void failureDuringReconnectSchedulesItsOwnResume()
    {
        Rig rig;
        rig.coordinator->onProjection(projection(1, {"A"}));
        rig.coordinator->onConnectivityRestored();
        rig.time.advance(3s); // resume finds nothing failed yet
        // This job started before the reconnect and fails after the resume at 3 s has already run.
        // Without a resume of its own, the track would wait for another reconnect; instead it has
        // started again by 6 s.
        rig.fetcher->fail("A", TrackDownloadException("offline"));
        QCOMPARE(rig.fetcher->calls.size(), size_t(1));
        rig.time.advance(3s);
        QCOMPARE(rig.fetcher->fetchedIds(), (QStringList{"A", "A"}));
    }

    void atMostTwoJobs()
    {
        Rig rig;
        rig.coordinator->onProjection(projection(1, {"A", "B"}));
        // A and B are still the first two successors, so their jobs carry over into generation 2,
        // and C in third place adds none.
        rig.coordinator->onProjection(projection(2, {"A", "B", "C"}));
        QCOMPARE(rig.fetcher->pendingCount(), 2);
        QCOMPARE(rig.coordinator->runningJobCount(), 2);
    }

    void disposeCancelsAndWaitsForQuiescence()
    {
        Rig rig;
        rig.coordinator->onProjection(projection(1, {"A", "B"}));
        QCOMPARE(rig.fetcher->pendingCount(), 2);
        // The fetches end only because disposal cancels their tokens; otherwise this wait wouldn't
        // return. The rig's destructor disposes again, so a second call must be harmless.
        await(rig.coordinator->dispose());
        QCOMPARE(rig.fetcher->pendingCount(), 0);
        QCOMPARE(rig.coordinator->runningJobCount(), 0);
        QVERIFY(rig.fetcher->calls.front()->token.isRequested());
        QCOMPARE(rig.linesContaining("queue prefetch failed"), 0); // cancellation is silent
        // A disposed coordinator must ignore events: the epoch stays at 0 and no retry timer is
        // left behind.
        rig.coordinator->onConnectivityRestored();
        QCOMPARE(rig.coordinator->retryEpoch(), 0);
        QCOMPARE(rig.time.pendingTimerCount(), 0);
    }

    void bindingForwardsReconnectOnceArmed()
    {
        Rig rig;
        QueuePrefetchBinding binding;
        binding.notifyConnectivityRestored(); // before arming
        QCOMPARE(rig.coordinator->retryEpoch(), 0);
        // The earlier notification had no coordinator to reach. Arming brings the epoch to 1, so
        // that reconnect isn't lost, and later ones go straight through.
        binding.arm(rig.coordinator);
        QCOMPARE(rig.coordinator->retryEpoch(), 1);
        binding.notifyConnectivityRestored();
        QCOMPARE(rig.coordinator->retryEpoch(), 2);

        QueuePrefetchBinding failed;
        // A binding that failed counts as settled although it has no coordinator, and
        // notifications to it are dropped.
        failed.fail(std::make_exception_ptr(std::runtime_error("not armed")));
        failed.notifyConnectivityRestored(); // ignored, nothing escapes
        QVERIFY(failed.isSettled());
    }
};

// The moc output has to be included after this, because the Q_OBJECT class is defined in a source
// file and not in a header.
QAVI_TEST_GUILESS_MAIN(TstPrefetchQueueCoordinator)
#include "tst_prefetch_queue_coordinator.moc"
