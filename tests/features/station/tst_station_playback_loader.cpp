// The station day loader, the stored chain and the stop policy over the real repository (fake
// service on 127.0.0.1) and the real store (a preferences file): network first, the same station's
// stored day second, unpublished stations, and store failures that never reach the caller.

#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/storage/preferences_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/station/data/station_playback_cache.h"
#include "features/station/data/station_playback_loader.h"
#include "features/station/data/station_remote_datasource.h"
#include "features/station/data/station_repository_impl.h"
#include "features/station/data/station_stop_policy.h"
#include "station_test_kit.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

// Loads station days through the real loader, cache, repository and store, with only the network
// service and the clock replaced. A test queues a reply for the playback call, stores a day
// beforehand where it needs one, awaits a load and then checks the answer and what the store
// holds. A load gives either a day or an unpublished station, while network and format errors come
// as exceptions. The last tests turn to the stop policy, which remembers a deferred stop and runs
// the stop steps through hooks over the same cache.
const QString kPlayback = QStringLiteral("/qavi.music.v1.StationService/GetStationPlayback");
const QString kDevice = QStringLiteral("dev-1");

QStringList warningsOf(const RecordingSink &sink, const QString &tag)
{
    QStringList messages;
    for (const LogRecord &record : sink.records) {
        // Level and tag must both match, so messages from other parts in the same sink do not
        // disturb a comparison. The order of logging is kept.
        if (record.level == LogLevel::warn && record.tag == tag)
            messages.push_back(record.message);
    }
    return messages;
}

// A store whose every operation fails, for the cache's own failure handling.
class FailingStationDayStore final : public StationDayStore {
public:
    std::optional<StationDay> load(const QString &) const override { throw std::runtime_error("disk gone"); }
    Task<> save(QString, StationDay) override
    {
        throw std::runtime_error("disk gone");
        // Control does not get here, but a co_return in the body is what makes save() a coroutine.
        // The exception then passes through the task's own handling instead of leaving a plain
        // function call. The same holds for clear() below.
        co_return;
    }
    Task<> clear(QString, std::optional<QString>) override
    {
        throw std::runtime_error("disk gone");
        co_return;
    }
    Task<> clearAll() override { co_return; }
};

// Members are built from the ones above them, so the order of declaration must stay: service,
// transport and clock before datasource and repository, preferences before store, store before
// cache, and the loader last.
struct Fixture {
    QTemporaryDir dir;
    InstalledLogger log;
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ManualTime time{at("2026-01-01T07:00:00Z")};
    StationRemoteDatasource remote{transport, time};
    StationRepositoryImpl repository{remote, time};
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    SharedPrefsStationDayStore store{preferences, log.logger.scoped(singleDeviceLogProvenance(kDevice))};
    std::optional<QString> pairedDeviceId = kDevice;
    // The cache gets the device id through a function, not as a value, so a test can unpair the
    // device later by resetting the field. The function captures this, which means the fixture
    // must stay where it was created.
    StationPlaybackCache cache{store, [this] { return pairedDeviceId; },
                               log.logger.scoped(singleDeviceLogProvenance(kDevice))};
    StationPlaybackLoader loader{repository, cache};

    void answer(const v1::StationPlayback &playback)
    {
        v1::GetStationPlaybackResponse response;
        *response.mutable_playback() = playback;
        // Replies are queued for this one call path, so a test queues one before each load that is
        // to reach the service.
        service.enqueue(kPlayback, FakeReply::message(response));
    }
    // An unavailable service counts as a network failure and may be covered by the stored day. The
    // notFound reply below is turned into an unpublished station, which may not.
    void offline() { service.enqueue(kPlayback, FakeReply::error(ConnectCode::unavailable, QStringLiteral("no route"))); }
    void unpublished() { service.enqueue(kPlayback, FakeReply::error(ConnectCode::notFound, QStringLiteral("gone"))); }
    void storeDay(const StationDay &day) { await(store.save(kDevice, day)); }
};

StationDay loadedDay(const StationLoadResult &result)
{
    // Throwing on the other outcome makes a test fail here instead of going on with a day that was
    // not loaded.
    if (const auto *loaded = std::get_if<StationLoaded>(&result))
        return loaded->day;
    throw std::runtime_error("not loaded");
}

QString unpublishedStation(const StationLoadResult &result)
{
    if (const auto *unpublished = std::get_if<StationUnpublished>(&result))
        return unpublished->error.stationId();
    // This text matches no station id used in the tests, so a comparison with the expected id
    // fails visibly when a day was loaded.
    return QStringLiteral("<loaded>");
}

} // namespace

class TestStationPlaybackLoader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aFetchedDayIsStoredAndAnswered()
    {
        Fixture f;
        f.answer(wireStationPlayback("st-1", 6));
        const StationDay day = loadedDay(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1"))));
        QCOMPARE(day.stationVersion, 6);
        // The store is keyed by device, not by station or version, so one device holds one chain:
        // the load of version 7 below replaces version 6 under the same key.
        QCOMPARE(f.store.load(kDevice), std::optional(day));
        f.answer(wireStationPlayback("st-1", 7));
        QCOMPARE(loadedDay(await(f.loader.loadFresh(QStringLiteral("st-1")))).stationVersion, 7);
        QCOMPARE(f.store.load(kDevice)->stationVersion, 7);
    }

    void offlineFallsBackToTheSameStationsStoredDay()
    {
        Fixture f;
        const StationDay stored = sampleStationDay(QStringLiteral("st-1"));
        f.storeDay(stored);
        f.offline();
        StationDay expected = stored;
        // The whole day is compared: apart from the clock offset, which is pinned here to minus
        // two seconds, the answer equals the day that was stored.
        expected.serverClockOffset = std::chrono::milliseconds(-2000);
        QCOMPARE(loadedDay(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1")))), expected);
    }

    void offlineWithAnotherStationsDayRaisesTheNetworkFailure()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-2")));
        f.offline();
        // The network error itself is raised, not one about the cache. A stored day is a
        // substitute only if its station is the one asked for.
        QCOMPARE(failureOf<ConnectError>(f.loader.loadWithCacheFallback(QStringLiteral("st-1"))),
                 QStringLiteral("[unavailable] no route"));
        // The other station's day is left as it was.
        QCOMPARE(f.store.load(kDevice)->stationId, QStringLiteral("st-2"));
    }

    void aTimedOutFetchFallsBackToo()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-1")));
        // The reply is delayed by 31 s while the test moves the manual clock by 30 s, so the load
        // ends through its time limit and not through an answer. That counts as a network failure
        // and falls back to the stored day.
        f.service.enqueue(kPlayback, FakeReply::message(v1::GetStationPlaybackResponse()).withDelay(31000));
        TaskProbe<StationLoadResult> probe(f.loader.loadWithCacheFallback(QStringLiteral("st-1")));
        f.time.advance(30s);
        QVERIFY(probe.succeeded());
        QCOMPARE(loadedDay(*probe.value()).stationId, QStringLiteral("st-1"));
    }

    // loadFresh() writes to the store like the other load but does not read it as a substitute, so
    // the network error is raised even with a matching day at hand.
    void aFreshLoadNeverUsesTheStoredDay()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-1")));
        f.offline();
        QCOMPARE(failureOf<ConnectError>(f.loader.loadFresh(QStringLiteral("st-1"))),
                 QStringLiteral("[unavailable] no route"));
    }

    void anUnpublishedStationIsReportedByBothLoadsAndNothingIsStored()
    {
        Fixture f;
        f.unpublished();
        // Being unpublished is a result and not an exception; it carries the id of the station
        // that was asked for.
        QCOMPARE(unpublishedStation(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1")))),
                 QStringLiteral("st-1"));
        f.unpublished();
        QCOMPARE(unpublishedStation(await(f.loader.loadFresh(QStringLiteral("st-1")))), QStringLiteral("st-1"));
        QCOMPARE(f.store.load(kDevice), std::nullopt);
        // Even with a stored day of that station, unpublished is not a network failure to cover up.
        f.storeDay(sampleStationDay(QStringLiteral("st-1")));
        f.unpublished();
        QCOMPARE(unpublishedStation(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1")))),
                 QStringLiteral("st-1"));
    }

    void anAnswerForAnotherStationFallsBackToTheSameStationsStoredDay()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-1"), 3));
        // Version 99 is far above the stored 3, so the checks would notice if the other station's
        // day were answered or had replaced the stored one.
        f.answer(wireStationPlayback("st-2", 99));
        const StationDay day = loadedDay(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1"))));
        QCOMPARE(day.stationId, QStringLiteral("st-1"));
        QCOMPARE(day.stationVersion, 3);
        // The wrong station's day is never stored.
        QCOMPARE(f.store.load(kDevice)->stationId, QStringLiteral("st-1"));

        f.answer(wireStationPlayback("", 99));
        QCOMPARE(loadedDay(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1")))).stationVersion, 3);

        // loadFresh() has no fallback, so here the mismatch reaches the caller as a format error.
        f.answer(wireStationPlayback("st-2", 99));
        QCOMPARE(failureOf<StationDayFormatError>(f.loader.loadFresh(QStringLiteral("st-1"))),
                 QStringLiteral("station playback for st-1 answered for another station"));
    }

    void aMismatchWithoutAStoredDayRaisesTheFormatError()
    {
        Fixture f;
        f.answer(wireStationPlayback("st-2"));
        QCOMPARE(failureOf<StationDayFormatError>(f.loader.loadWithCacheFallback(QStringLiteral("st-1"))),
                 QStringLiteral("station playback for st-1 answered for another station"));
    }

    void aNewerStoredDayIsKeptButTheFetchedDayIsAnswered()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-1"), 5));
        f.answer(wireStationPlayback("st-1", 4));
        // The caller gets version 4, which the service gave just now, while the store refuses to
        // go back from 5. The answer therefore has to come from the fetch and must not be read
        // back from the store.
        QCOMPARE(loadedDay(await(f.loader.loadFresh(QStringLiteral("st-1")))).stationVersion, 4);
        QCOMPARE(f.store.load(kDevice)->stationVersion, 5);
    }

    void withoutAPairedDeviceNothingIsReadOrWritten()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-1"), 1));
        // The day is stored under the device id first, then the pairing is dropped. From here on
        // the cache has no key to work with: the load writes nothing, the offline load finds
        // nothing and clear() removes nothing.
        f.pairedDeviceId.reset();
        f.answer(wireStationPlayback("st-1", 8));
        QCOMPARE(loadedDay(await(f.loader.loadWithCacheFallback(QStringLiteral("st-1")))).stationVersion, 8);
        QCOMPARE(f.store.load(kDevice)->stationVersion, 1);
        f.offline();
        QCOMPARE(failureOf<ConnectError>(f.loader.loadWithCacheFallback(QStringLiteral("st-1"))),
                 QStringLiteral("[unavailable] no route"));
        await(f.cache.clear());
        QVERIFY(f.store.load(kDevice));
    }

    void cacheClearFiltersByStation()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-2")));
        // A clear with a station id removes the chain only if it belongs to that station; without
        // one it removes the chain of whatever station is stored.
        await(f.cache.clear(QStringLiteral("st-1")));
        QVERIFY(f.cache.cachedFor(QStringLiteral("st-2")));
        QCOMPARE(f.cache.cachedFor(QStringLiteral("st-1")), std::nullopt);
        await(f.cache.clear());
        QCOMPARE(f.cache.cachedFor(QStringLiteral("st-2")), std::nullopt);
    }

    void storeFailuresAreLoggedAndNeverReachTheCaller()
    {
        Fixture f;
        // The fixture's own cache sits on a working store, so this test builds a second cache and
        // loader around the failing one and shares only the repository and the log.
        FailingStationDayStore failing;
        StationPlaybackCache cache(failing, [] { return std::optional<QString>(kDevice); },
                                   f.log.logger.scoped(singleDeviceLogProvenance(kDevice)));
        StationPlaybackLoader loader(f.repository, cache);
        f.answer(wireStationPlayback("st-1"));
        QCOMPARE(loadedDay(await(loader.loadWithCacheFallback(QStringLiteral("st-1")))).stationId, QStringLiteral("st-1"));
        f.offline();
        // Two failures meet here, one from the network and one from the store. The caller sees the
        // network error, and the store's goes to the log only.
        QCOMPARE(failureOf<ConnectError>(loader.loadWithCacheFallback(QStringLiteral("st-1"))),
                 QStringLiteral("[unavailable] no route"));
        await(cache.clear());
        // One warning for each operation, in call order: the save after the first load, the read
        // for the offline fallback, then the clear.
        QCOMPARE(warningsOf(f.log.sink, QStringLiteral("station.playback")),
                 (QStringList{"persisting the station chain failed", "cached station chain read failed",
                              "clearing the stopped chain failed"}));
        for (const LogRecord &record : f.log.sink.records) {
            if (record.tag == QStringLiteral("station.playback"))
                QVERIFY(record.error && record.error->contains(QStringLiteral("disk gone")));
        }
    }

    // takePending() empties the slot as it reads, so one deferred stop cannot be applied twice,
    // and clearPending() drops it unread. These calls do not run the stop steps, so the policy
    // needs no hooks here.
    void aDeferredStopIsTakenOnce()
    {
        Fixture f;
        StationStopPolicy policy(f.cache, {});
        QCOMPARE(policy.takePending(), std::nullopt);
        policy.defer();
        QCOMPARE(policy.takePending(), std::optional(StationStopReason::unpublished));
        QCOMPARE(policy.takePending(), std::nullopt);
        policy.defer();
        policy.clearPending();
        QCOMPARE(policy.takePending(), std::nullopt);
    }

    void theStopStepsReachThePlayerTheAttributionAndThePrefetchBeforeTheChainIsCleared()
    {
        Fixture f;
        f.storeDay(sampleStationDay(QStringLiteral("st-9")));
        QStringList steps;
        Promise<void> prefetchStopped;
        StationStopPolicy policy(f.cache, {[&steps]() -> Task<> {
                                               steps.push_back(QStringLiteral("pause"));
                                               co_return;
                                           },
                                           [&steps] { steps.push_back(QStringLiteral("attribution")); },
                                           [&steps, &prefetchStopped]() -> Task<> {
                                               steps.push_back(QStringLiteral("prefetch"));
                                               // The future is kept in a named variable so that it
                                               // lives on while the coroutine is suspended.
                                               const auto stopped = prefetchStopped.future();
                                               co_await stopped;
                                           }});
        await(policy.pausePlayer());
        policy.clearAttribution();
        // The task runs at once as far as the prefetch hook and then stays suspended on the
        // promise, which is why the third step is already recorded while the chain is still
        // stored.
        TaskProbe<> clearing(policy.cancelPrefetchAndClearPersistedChain());
        QCOMPARE(steps, (QStringList{"pause", "attribution", "prefetch"}));
        // The chain stays until the prefetch has stopped.
        QVERIFY(!clearing.done());
        QVERIFY(f.store.load(kDevice));
        prefetchStopped.setValue();
        // After the promise is fulfilled the rest of the task still has to run and clear the
        // store, so the test waits for its end, with five seconds as the limit.
        QVERIFY(clearing.waitDone(5000ms));
        QVERIFY(clearing.succeeded());
        QCOMPARE(f.store.load(kDevice), std::nullopt);
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationPlaybackLoader)
#include "tst_station_playback_loader.moc"
