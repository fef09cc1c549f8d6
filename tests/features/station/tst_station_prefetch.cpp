// The station day warm-up on virtual time: the warm order, the run's counts and abort rule, one run
// at a time, the retry after connectivity returns, the horizon top-up and the drain of an
// audio-data clear.

#include "core/network/transport_failure.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/station/data/station_day_prefetcher.h"
#include "features/station/data/station_playback_prefetch_controller.h"
#include "station_runtime_kit.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QSet>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// A network-level failure, the kind that counts towards the abort streak and leaves a run to be
// retried on reconnect.
std::exception_ptr offlineFailure()
{
    return std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("lookup")));
}

// The "wrapped" rows below throw the same exception type with a network failure inside it. Without
// such a cause it breaks the streak, so the cause decides and not the type.
std::exception_ptr refusedFailure()
{
    return std::make_exception_ptr(TrackDownloadException(QStringLiteral("track t9 is not downloadable")));
}

// The cache, transfers and downloader as a script: each fetch answers by its track's entry.
struct WarmScript {
    QSet<QString> cached;
    // Looked up and not removed, so a track goes on failing in later runs until the test clears
    // its entry.
    QHash<QString, std::exception_ptr> failures;
    // A gate is taken out on first use, so a later fetch of the same track runs through without
    // waiting. A test that needs a second wait puts in a new gate.
    QHash<QString, std::shared_ptr<Promise<void>>> gates;
    // Filled before the gate is awaited: a fetch that still waits already counts. The list grows
    // across all runs of a test, so the expected sizes are running totals.
    QStringList fetched;
    std::exception_ptr notReady;

    // The lambdas hold a pointer to this script, so it must not move and must outlive the
    // prefetcher. PrefetchHarness declares it before the prefetcher, which means it is destroyed
    // after it.
    StationWarmSources sources()
    {
        StationWarmSources s;
        s.waitReady = [this]() -> Task<> {
            if (notReady)
                std::rethrow_exception(notReady);
            co_return;
        };
        s.isCachedOrTransferring = [this](const QString &id) { return cached.contains(id); };
        s.fetch = [this](QString id, EncryptedFetchCancellation token) { return fetch(std::move(id), token); };
        return s;
    }
    // The id and token are taken by value because the coroutine still needs them after a wait. The
    // order of steps matters: note the id, wait at the gate, look at the token, then give the
    // scripted answer.
    Task<> fetch(QString id, EncryptedFetchCancellation token)
    {
        fetched << id;
        if (auto gate = gates.take(id)) {
            auto future = gate->future();
            co_await future;
        }
        // Looked at after the gate, so a cancel made during the wait ends the fetch as cancelled
        // even when the track also has a scripted failure.
        if (token.isRequested())
            throw EncryptedFetchCanceled(id);
        // A track without an entry gives a null pointer here, which counts as success.
        if (auto failure = failures.value(id))
            std::rethrow_exception(failure);
    }
};

// The order of members is the order of construction: the prefetcher needs the log and the script,
// and the controller needs the prefetcher and the clock. One manual clock fills both time
// parameters of the controller, so a single advance moves everything.
struct PrefetchHarness {
    InstalledLogger log;
    ManualTime time;
    WarmScript script;
    StationDayPrefetcher prefetcher{script.sources(), log.logger.scoped(singleDeviceLogProvenance(kStationDevice))};
    StationPlaybackPrefetchController controller{prefetcher, time, time,
                                                 log.logger.scoped(singleDeviceLogProvenance(kStationDevice))};

    // Keeps the order in which the records were written and compares the tag exactly, so lines
    // from other components do not disturb the counts.
    QStringList messages(LogLevel level, const QString &tag) const
    {
        QStringList out;
        for (const auto &record : log.sink.records) {
            if (record.level == level && record.tag == tag)
                out << record.message;
        }
        return out;
    }
};

// Six tracks; b1 plays t0 t1, b2 plays t1 t2 t3, b3 plays t0 t4; t5 is only in the pool.
StationDay chainDay(UtcTime lastEnds = ManualTime::defaultStart() + 3h)
{
    // Block times are offsets from the start while lastEnds is a point in time, hence the
    // subtraction for b3. With the default it runs from 2h to 3h; the top-up test moves this end
    // to set how far the chain reaches.
    const UtcTime start = ManualTime::defaultStart();
    return makeDay(QStringLiteral("st-1"), 4, start,
                   {{QStringLiteral("b1"), 0h, 1h, {0, 1}},
                    {QStringLiteral("b2"), 1h, 2h, {1, 2, 3}},
                    {QStringLiteral("b3"), 2h, std::chrono::duration_cast<Duration>(lastEnds - start), {0, 4}}});
}

// For runs that can finish by themselves. A run held at a gate is started through TaskProbe or the
// controller instead, so that the test can open the gate.
StationWarmReport warm(PrefetchHarness &h, const StationDay &day, int block = 0)
{
    return await(h.prefetcher.warmDay(day, day.blocks[block]));
}

} // namespace

// Each test builds its own harness, so no cached ids, failures or log records carry over. Opening
// a gate or advancing the clock runs the waiting work at once, which is why the checks can follow
// directly.
class TestStationPrefetch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theOrderFollowsTheChainFromTheStartingBlock()
    {
        const StationDay day = chainDay();
        // b1 gives t0 t1, b2 adds t2 t3 and b3 adds t4. The pool-only t5 comes last.
        QCOMPARE(stationWarmOrder(day, day.blocks[0]),
                 (QStringList{"t0", "t1", "t2", "t3", "t4", "t5"}));
        // From b2 the list is t1 t2 t3, then b3 adds t0 t4. b1 has nothing new left to add.
        QCOMPARE(stationWarmOrder(day, day.blocks[1]), (QStringList{"t1", "t2", "t3", "t0", "t4", "t5"}));
        QCOMPARE(stationWarmOrder(day, day.blocks[2]), (QStringList{"t0", "t4", "t1", "t2", "t3", "t5"}));
        PrefetchHarness h;
        const auto report = warm(h, day, 1);
        // Each track once, at its first place.
        QCOMPARE(h.script.fetched, (QStringList{"t1", "t2", "t3", "t0", "t4", "t5"}));
        // The blocks list seven entries, but t0 and t1 occur twice, which leaves five tracks. With
        // t5 from the pool that makes six.
        QCOMPARE(report.targets, 6);
        QCOMPARE(report.fetched, 6);
    }

    // The attempted column counts fetched and failed tracks together. Cached tracks are left out
    // of it, and so are tracks after an abort.
    void threeRetryableFailuresInARowAbortTheRun_data()
    {
        QTest::addColumn<QStringList>("script"); // per track in order: ok, cached, offline, refused
        QTest::addColumn<bool>("aborted");
        QTest::addColumn<int>("attempted");
        QTest::newRow("three in a row") << QStringList{"offline", "offline", "offline", "ok"} << true << 3;
        // The cached track neither adds to the streak nor resets it: failures one, two and three
        // are t0, t2 and t3, and t4 is not reached.
        QTest::newRow("a cached track keeps the streak")
            << QStringList{"offline", "cached", "offline", "offline", "ok"} << true << 3;
        QTest::newRow("a success breaks it") << QStringList{"offline", "offline", "ok", "offline", "ok"} << false << 5;
        // The streak goes to two, falls back at the refused track and reaches two again, so all
        // six tracks are tried.
        QTest::newRow("a refused track breaks it")
            << QStringList{"offline", "offline", "refused", "offline", "offline", "ok"} << false << 6;
        QTest::newRow("wrapped network cause counts as retryable")
            << QStringList{"wrapped", "wrapped", "wrapped"} << true << 3;
    }
    void threeRetryableFailuresInARowAbortTheRun()
    {
        QFETCH(QStringList, script);
        QFETCH(bool, aborted);
        QFETCH(int, attempted);
        PrefetchHarness h;
        QList<BlockSpec> none;
        // The block has no tracks, so the warm order comes from the pool alone and follows the
        // rows of the script: entry i is track ti.
        StationDay day = makeDay(QStringLiteral("st-1"), 4, ManualTime::defaultStart(),
                                 {{QStringLiteral("b1"), 0h, 1h, {}}}, int(script.size()));
        for (int i = 0; i < script.size(); ++i) {
            const QString id = u"t" + QString::number(i);
            if (script[i] == u"cached")
                h.script.cached << id;
            else if (script[i] == u"offline")
                h.script.failures[id] = offlineFailure();
            else if (script[i] == u"refused")
                h.script.failures[id] = refusedFailure();
            else if (script[i] == u"wrapped")
                h.script.failures[id] = std::make_exception_ptr(
                    TrackDownloadException(QStringLiteral("fetch failed"), offlineFailure()));
        }
        const auto report = warm(h, day);
        QCOMPARE(report.aborted, aborted);
        QCOMPARE(report.fetched + report.failed, attempted);
        QVERIFY(report.firstError);
        // Each row has at least one retryable failure, so the retry note is expected for runs that
        // went to their end as well as for aborted ones.
        QVERIFY(report.summary().endsWith(QStringLiteral("; retry on reconnect")));
        // The run warns once as a whole, however many of its tracks failed.
        QCOMPARE(h.messages(LogLevel::warn, QStringLiteral("station.prefetch")).size(), 1);
    }

    void aRunOfCachedTracksReportsNothingAttempted()
    {
        PrefetchHarness h;
        const StationDay day = chainDay();
        for (const auto &track : day.tracks)
            h.script.cached << track.id;
        const auto report = warm(h, day);
        QCOMPARE(report.summary(), QStringLiteral("warm st-1: 6 targets, 6 cached, 0 attempted, 0 failed"));
        QCOMPARE(h.messages(LogLevel::info, QStringLiteral("station.prefetch")), QStringList{report.summary()});

        // When the cache cannot be waited for, the run ends before it counts its targets. That is
        // neither an abort nor a cancel, and it has its own warning.
        h.script.notReady = std::make_exception_ptr(std::runtime_error("index unreadable"));
        const auto skipped = warm(h, day);
        QCOMPARE(skipped.targets, 0);
        QVERIFY(!skipped.aborted && !skipped.cancelled);
        QCOMPARE(h.messages(LogLevel::warn, QStringLiteral("station.prefetch")),
                 QStringList{QStringLiteral("skipped warming st-1: cache reconciliation unavailable")});
    }

    void aSecondRunCancelsTheFirstWhichIsNotLogged()
    {
        PrefetchHarness h;
        const StationDay day = chainDay();
        auto gate = std::make_shared<Promise<void>>();
        h.script.gates[QStringLiteral("t0")] = gate;
        // Takes the only gate and waits in the fetch of t0.
        TaskProbe<StationWarmReport> first(h.prefetcher.warmDay(day, day.blocks[0]));
        // No gate is left for this run, so it would finish at once if it started fetching. That it
        // is not done shows that it waits for the first run to end.
        TaskProbe<StationWarmReport> second(h.prefetcher.warmDay(day, day.blocks[2]));
        QVERIFY(!first.done() && !second.done());
        // The first run wakes, finds its token cancelled and ends with no failed track. Then the
        // second run goes through.
        gate->setValue();
        QVERIFY(first.succeeded() && second.succeeded());
        QVERIFY(first.value()->cancelled);
        QCOMPARE(first.value()->failed, 0);
        QVERIFY(!second.value()->cancelled);
        QCOMPARE(h.messages(LogLevel::info, QStringLiteral("station.prefetch")).size(), 1);
        QVERIFY(h.prefetcher.isIdle());
    }

    void aCutShortRunIsRetriedOnceForEachConnectivityNotice()
    {
        PrefetchHarness h;
        const StationDay day = chainDay();
        for (int i = 0; i < 6; ++i)
            h.script.failures[u"t" + QString::number(i)] = offlineFailure();
        // The third offline failure in a row ends the run, so three of the six tracks are tried.
        h.controller.warm(day, day.blocks[0]);
        QCOMPARE(h.script.fetched.size(), 3);
        QVERIFY(h.controller.retryPending());
        // Time alone starts no retry; it takes a connectivity notice and then three seconds.
        h.time.advance(10s);
        QCOMPARE(h.script.fetched.size(), 3);

        h.controller.onConnectivityRestored();
        h.time.advance(2999ms);
        QCOMPARE(h.script.fetched.size(), 3);
        h.time.advance(1ms);
        QCOMPARE(h.script.fetched.size(), 6);
        // The retry failed again; without a new notice nothing more happens.
        h.time.advance(1h);
        QCOMPARE(h.script.fetched.size(), 6);

        // A notice during a run is honoured when the run ends, once.
        h.script.failures.clear();
        h.script.failures[QStringLiteral("t0")] = offlineFailure();
        auto gate = std::make_shared<Promise<void>>();
        h.script.gates[QStringLiteral("t1")] = gate;
        h.controller.onConnectivityRestored();
        h.time.advance(3s);
        QCOMPARE(h.script.fetched.size(), 8); // t0 failed, t1 waits
        h.controller.onConnectivityRestored();
        h.time.advance(3s);
        // Eight fetches so far, four more for t2 to t5, then six for the retry, which makes 18.
        // The gate of t1 is used up, so the retry does not stop there.
        gate->setValue();
        // The run ends (t2..t5), then the second notice gives one retry of all six.
        QCOMPARE(h.script.fetched.size(), 18);
        h.time.advance(1h);
        QCOMPARE(h.script.fetched.size(), 18);
    }

    // A connectivity notice whose resume delay passes while a warm run is still going neither
    // cancels nor restarts that run: the run goes on to its end, and the retry follows it.
    void aNoticeDuringAWarmRunWaitsForItsEnd()
    {
        PrefetchHarness h;
        const StationDay day = chainDay();
        // One failure does not abort the run but gives the notice something to retry.
        h.script.failures[QStringLiteral("t0")] = offlineFailure();
        auto gate = std::make_shared<Promise<void>>();
        h.script.gates[QStringLiteral("t1")] = gate;
        h.controller.warm(day, day.blocks[0]);
        QCOMPARE(h.script.fetched, (QStringList{"t0", "t1"}));

        h.controller.onConnectivityRestored();
        h.time.advance(3s);
        QCOMPARE(h.script.fetched, (QStringList{"t0", "t1"}));
        QCOMPARE(h.controller.warmRunsInFlight(), 1);
        h.time.advance(1min);
        QCOMPARE(h.script.fetched.size(), 2);

        gate->setValue();
        // The run was not cut short (t2..t5 follow t1), then the notice gives its one retry.
        QCOMPARE(h.script.fetched, (QStringList{"t0", "t1", "t2", "t3", "t4", "t5", "t0", "t1", "t2", "t3", "t4", "t5"}));
        QCOMPARE(h.controller.warmRunsInFlight(), 0);

        // A notice whose delay has not passed when the run ends: the retry waits for the delay.
        gate = std::make_shared<Promise<void>>();
        h.script.gates[QStringLiteral("t1")] = gate;
        // This run brings the total from 12 to 18. The notice comes one second before its end, so
        // two seconds of the delay remain, and the retry then makes 24.
        h.controller.warm(day, day.blocks[0]);
        h.controller.onConnectivityRestored();
        h.time.advance(1s);
        gate->setValue();
        QCOMPARE(h.script.fetched.size(), 18);
        h.time.advance(1999ms);
        QCOMPARE(h.script.fetched.size(), 18);
        h.time.advance(1ms);
        QCOMPARE(h.script.fetched.size(), 24);
    }

    void theHorizonIsToppedUpAtMostOnceAnHour()
    {
        PrefetchHarness h;
        const UtcTime now = ManualTime::defaultStart();
        int topUps = 0;
        const auto topUp = [&topUps]() -> Task<> {
            ++topUps;
            co_return;
        };
        // Exactly twelve hours ahead is still enough; one minute less makes a top-up due.
        h.controller.maybeTopUp(chainDay(now + 12h), now, topUp);
        QCOMPARE(topUps, 0);
        h.controller.maybeTopUp(chainDay(now + 11h + 59min), now, topUp);
        QCOMPARE(topUps, 1);
        h.time.advance(59min);
        // The chain still ends at the same time, so about eleven hours are left. The top-up is due
        // by its horizon and held back by the hour alone.
        h.controller.maybeTopUp(chainDay(now + 11h + 59min), now + 59min, topUp);
        QCOMPARE(topUps, 1);
        h.time.advance(1min);
        h.controller.maybeTopUp(chainDay(now + 11h + 59min), now + 1h, topUp);
        QCOMPARE(topUps, 2);

        // A failing top-up is logged; the next one still waits for the hour.
        h.time.advance(1h);
        h.controller.maybeTopUp(chainDay(now + 11h), now + 2h, []() -> Task<> {
            throw std::runtime_error("offline");
            // Not reached, but it makes the lambda a coroutine, so the exception arrives through
            // the task and not from the call itself.
            co_return;
        });
        QCOMPARE(h.messages(LogLevel::warn, QStringLiteral("station.playback")),
                 QStringList{QStringLiteral("horizon top-up failed for st-1")});
        // Half an hour after the failed attempt: a failure uses up the hour just as a success
        // does.
        h.time.advance(30min);
        h.controller.maybeTopUp(chainDay(now + 11h), now + 150min, topUp);
        QCOMPARE(topUps, 2);
    }

    void closingDrainsTheRunningWarmRunAndEveryTopUp()
    {
        PrefetchHarness h;
        const StationDay day = chainDay();
        auto fetchGate = std::make_shared<Promise<void>>();
        h.script.gates[QStringLiteral("t0")] = fetchGate;
        h.controller.warm(day, day.blocks[0]);
        auto topUpGate = std::make_shared<Promise<void>>();
        h.controller.maybeTopUp(chainDay(ManualTime::defaultStart() + 1h), ManualTime::defaultStart(),
                                [topUpGate]() -> Task<> {
                                    auto future = topUpGate->future();
                                    co_await future;
                                });
        QCOMPARE(h.controller.warmRunsInFlight(), 1);
        QCOMPARE(h.controller.topUpRunsInFlight(), 1);

        // Admission closes at once, while the drain itself stays open until both the warm run and
        // the top-up have ended.
        TaskProbe<void> drain(h.controller.closeAdmissionAndDrain());
        QVERIFY(!h.controller.admissionOpen());
        QVERIFY(!drain.done());
        fetchGate->setValue();
        // The token stopped the run at its next track.
        QCOMPARE(h.script.fetched, QStringList{QStringLiteral("t0")});
        QCOMPARE(h.controller.warmRunsInFlight(), 0);
        QVERIFY(!drain.done());
        // The top-up is not cut short as the warm run is: the drain waits until it finishes by
        // itself.
        topUpGate->setValue();
        QVERIFY(drain.succeeded());

        // Closed: nothing starts until reopened.
        h.controller.warm(day, day.blocks[0]);
        QCOMPARE(h.script.fetched.size(), 1);
        h.controller.reopenAdmission();
        h.controller.warm(day, day.blocks[0]);
        // One fetch from before the close and six from the new run. Calls made while closed are
        // dropped and not kept for later.
        QCOMPARE(h.script.fetched.size(), 7);
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationPrefetch)
#include "tst_station_prefetch.moc"
