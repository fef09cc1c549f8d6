// The own schedule controller and the scheduled channels prefetcher: stored copy first, the
// service's copy when not older, identity changes that clear the records first, coalesced
// refreshes, and channel contexts kept for offline starts.

#include "core/network/connect_error.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/own_schedule_record.h"
#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "qavi/music/v1/channel.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <deque>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

// The full method path is the key under which the fake service queues replies and counts requests,
// so each channel fetch in these tests is scripted and counted through it.
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");

// Builds an enabled schedule with one entry per channel, in the order given. Entries are 30 long
// and start 60 apart, so they never overlap: {"c1", "c1", "", "c2"} gives 0-30, 60-90, 120-150 and
// 180-210. Repeated and empty channel ids go in unchanged, because the prefetcher's handling of
// them is under test.
DeviceSchedule schedule(qint64 version, QStringList channels = {QStringLiteral("c1")})
{
    DeviceSchedule s{true, version, QStringLiteral("Asia/Ho_Chi_Minh"), {}};
    int start = 0;
    for (const auto &channel : channels) {
        s.entries << ScheduleEntry{1, start, start + 30, channel, {}};
        start += 60;
    }
    return s;
}

// Every text is derived from the id, so "c1" gives the name "Channel c1" and the track "c1-t1".
// Tests use the name to tell a freshly fetched context from one that was cached before.
FakeReply channelReply(const std::string &id)
{
    v1::GetChannelResponse response;
    response.mutable_channel()->set_id(id);
    response.mutable_channel()->set_name("Channel " + id);
    auto *track = response.add_tracks();
    track->set_id(id + "-t1");
    track->set_title("Song");
    track->set_duration_ms(200000);
    return FakeReply::message(response);
}

// The identity that tests swap by hand. Changing a field notifies nobody, so a test calls build()
// again to make the controller act on the new value.
struct Identity final : ScheduleIdentitySource {
    std::optional<ScheduleIdentity> value;
    // Separates the two meanings of an empty value: settled means signed out, which clears the
    // records, while not settled means the credentials are still being read, which must leave them
    // alone.
    bool settled = true;
    std::optional<ScheduleIdentity> currentIdentity() const override { return value; }
    bool isSettled() const override { return settled; }
};

// Events of every collaborator in the order they happened.
using Events = QStringList;

// Logs each call and hands it on to the real store. The event is added at the call, before the
// inner work completes, so the list shows the order in which steps were started. Both references
// must outlive this object.
struct RecordingStore final : OwnScheduleStore {
    RecordingStore(OwnScheduleStore &inner, Events &events) : inner(inner), events(events) {}
    Task<std::optional<DeviceSchedule>> load(QString deviceId) override
    {
        events << u"load " + deviceId;
        return inner.load(deviceId);
    }
    Task<> save(QString deviceId, DeviceSchedule s) override
    {
        // Gives text such as "save dev-1 v7". The tests count writes by filtering events on
        // "save", so no other event may contain that word.
        events << u"save " + deviceId + u" v" + QString::number(s.version);
        return inner.save(deviceId, s);
    }
    Task<> clearAll() override
    {
        events << QStringLiteral("schedules cleared");
        return inner.clearAll();
    }
    OwnScheduleStore &inner;
    Events &events;
};

// Has no records behind it: it only leaves a mark in the shared event list, which is enough to
// check whether and when the controller asks for the clear.
struct StationDays final : StationDayRecordsClearer {
    explicit StationDays(Events &events) : events(events) {}
    Task<> clearAll() override
    {
        events << QStringLiteral("station days cleared");
        co_return;
    }
    Events &events;
};

// Logs the channel ids of a demand in their given order, as in "audio sync [c1,c2]", and "audio
// sync []" for a demand without contexts. Tests also wait for this text as the sign that a refresh
// has got as far as the audio.
struct Audio final : ScheduleAudioPredownloadPort {
    explicit Audio(Events &events) : events(events) {}
    Task<> sync(const ScheduleAudioDemand &demand) override
    {
        QStringList ids;
        for (const auto &c : demand.contexts)
            ids << c.channelId;
        events << u"audio sync [" + ids.join(u',') + u"]";
        co_return;
    }
    Task<> release() override
    {
        events << QStringLiteral("audio release");
        co_return;
    }
    Events &events;
};

// The service's schedule answers, each held until the test gives it.
struct ScriptedRepository final : ScheduleRepository {
    // The base class needs a transport to be constructed, but the getSchedule override answers
    // from promises and sends nothing through it.
    explicit ScriptedRepository(ApiTransport &unused) : ScheduleRepository(unused) {}
    Task<DeviceSchedule> getSchedule(QString deviceId) override
    {
        asked << deviceId;
        // The future is taken before the promise moves into the deque, and an automatic answer is
        // set before the wait, so such a call has its result at once. autoAnswer wins over
        // offline; with neither set, the call stays suspended until answer() is called for it.
        Promise<DeviceSchedule> promise;
        const auto answer = promise.future();
        if (autoAnswer)
            promise.setValue(*autoAnswer);
        else if (offline)
            promise.setError(ConnectError(ConnectCode::unavailable, QStringLiteral("offline")));
        pending.push_back(std::move(promise));
        co_return co_await answer;
    }
    // Calls are numbered from 0 in the order they were made. Naming a call that has not been made
    // yet throws std::out_of_range, so a test first makes sure that the request is out.
    void answer(std::size_t call, DeviceSchedule s) { pending.at(call).setValue(std::move(s)); }

    QStringList asked;
    // Never shortened, so index n here and in asked stays the same call for the whole test,
    // whether or not it has been answered.
    std::deque<Promise<DeviceSchedule>> pending;
    std::optional<DeviceSchedule> autoAnswer;
    bool offline = false;
};

// Members are constructed from top to bottom and destroyed in reverse, and later ones hold
// references to earlier ones. The order is therefore part of the design: own comes last so that it
// goes before everything it uses, and dir comes first so that the preferences file has a directory
// throughout.
struct Fixture {
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    InstalledLogger log;
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ChannelPlaybackDatasource channels{transport};
    Events events;
    Identity identity;
    SharedPrefsOwnScheduleStore realStore{preferences, scoped()};
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(realStore, events);
    std::shared_ptr<StationDays> stationDays = std::make_shared<StationDays>(events);
    std::shared_ptr<ScheduledChannelsPrefetcher> prefetcher =
        std::make_shared<ScheduledChannelsPrefetcher>(preferences, channels, scoped());
    ScriptedRepository repository{transport};
    Audio audio{events};
    OwnSchedule own{identity, store, stationDays, prefetcher, repository, audio, scoped()};

    Fixture() { identity.value = ScheduleIdentity{QStringLiteral("dev-1"), 1, QStringLiteral("token-1"), 1}; }

    ScopedAppLogger scoped() { return log.logger.scoped(singleDeviceLogProvenance(std::nullopt)); }
    // Reads through realStore and not through the recording store, so checking what is stored adds
    // no "load" event to the list under test.
    std::optional<DeviceSchedule> stored(const QString &device = QStringLiteral("dev-1"))
    {
        return await(realStore.load(device));
    }
    // Enough when the repository answers without the network. A test whose refresh also fetches
    // channels first waits for the matching "audio sync" event, because one turn of the event loop
    // need not cover a round trip to the fake service.
    void settle()
    {
        // The spawned refresh and the audio jobs run on the event loop.
        QTest::qWait(0);
        await(own.whenAudioIdle());
    }
    int warnings(const QString &message) const
    {
        int count = 0;
        // The whole condition is a bool, so each record adds 1 or 0. Both the level and the exact
        // text must match.
        for (const auto &r : log.sink.records)
            count += r.level == LogLevel::warn && r.message == message;
        return count;
    }
};


// One step of a purge that the test holds after its removals, as a slow disk would.
struct Hold {
    // Set before the purge starts. When it stays false, pass() goes straight through but still
    // sets reached.
    bool held = false;
    bool reached = false;
    // Set by the owner of the step after pass() returns, so it stays false for as long as the gate
    // is closed.
    bool finished = false;
    std::shared_ptr<Promise<void>> gate = std::make_shared<Promise<void>>();
    Task<> pass()
    {
        reached = true;
        if (!held)
            co_return;
        // The future is a local of the coroutine, so nothing is read from this Hold after the
        // wait. Opening the gate early is harmless to the order: a later wait finds the future
        // already completed.
        const auto open = gate->future();
        co_await open;
    }
};

// The real stores of the schedule and of the station days, each clear held while the test says.
struct HeldSchedules final : OwnScheduleStore {
    HeldSchedules(PreferencesStore &preferences, ScopedAppLogger logger, std::shared_ptr<Hold> hold)
        : inner(preferences, std::move(logger)), hold(std::move(hold))
    {
    }
    Task<std::optional<DeviceSchedule>> load(QString deviceId) override { return inner.load(deviceId); }
    Task<> save(QString deviceId, DeviceSchedule s) override { return inner.save(deviceId, s); }
    // The removals come first and the wait second, so at the moment a test sees reached, this
    // store's records have been cleared but the purge cannot move on to its next step.
    Task<> clearAll() override
    {
        // Copied into the coroutine before the first suspension, while this object surely exists.
        // The copy also keeps the Hold alive when the store is destroyed during the wait.
        const auto h = hold;
        co_await inner.clearAll();
        // Nothing of this object is touched from here on: the test may destroy it meanwhile.
        co_await h->pass();
        h->finished = true;
    }
    SharedPrefsOwnScheduleStore inner;
    std::shared_ptr<Hold> hold;
};

// Works like HeldSchedules for the station days. Its finished flag has a second use: it tells the
// test that the purge has passed both stores and only the channel cache is left.
struct HeldStationDays final : StationDayRecordsClearer {
    HeldStationDays(PreferencesStore &preferences, ScopedAppLogger logger, std::shared_ptr<Hold> hold)
        : inner(preferences, std::move(logger)), hold(std::move(hold))
    {
    }
    Task<> clearAll() override
    {
        const auto h = hold;
        co_await inner.clearAll();
        // Nothing of this object is touched from here on: the test may destroy it meanwhile.
        co_await h->pass();
        h->finished = true;
    }
    SharedPrefsStationDayStore inner;
    std::shared_ptr<Hold> hold;
};

// The real stores of the schedule and of the station days; the one the test breaks fails its clear
// before it touches anything, as a store whose disk is gone would.
struct BreakableSchedules final : OwnScheduleStore {
    BreakableSchedules(PreferencesStore &preferences, ScopedAppLogger logger) : inner(preferences, std::move(logger)) {}
    Task<std::optional<DeviceSchedule>> load(QString deviceId) override { return inner.load(deviceId); }
    Task<> save(QString deviceId, DeviceSchedule s) override { return inner.save(deviceId, s); }
    // The throw happens inside a coroutine, so the failure reaches whoever awaits the task and not
    // the caller of clearAll(). As it comes before the inner clear, the stored record is left
    // whole, which the test later checks on disk.
    Task<> clearAll() override
    {
        if (broken)
            throw PreferencesWriteError(QStringLiteral("qavi_own_schedule_v1:dev-1"));
        co_await inner.clearAll();
    }
    SharedPrefsOwnScheduleStore inner;
    // Flipped after the first build, so that the controller starts normally and only the purge
    // meets the failure.
    bool broken = false;
};

struct BreakableStationDays final : StationDayRecordsClearer {
    BreakableStationDays(PreferencesStore &preferences, ScopedAppLogger logger) : inner(preferences, std::move(logger))
    {
    }
    Task<> clearAll() override
    {
        if (broken)
            throw PreferencesWriteError(QStringLiteral("qavi_station_day_v2:dev-1"));
        co_await inner.clearAll();
    }
    SharedPrefsStationDayStore inner;
    bool broken = false;
};

// What the end of a pairing tears down: the device's schedule with the holders of its records and
// the channel source; the preferences, the service and the log belong to the process.
struct PairingScope {
    // channels and repository borrow the transport, and audio borrows events, which is declared
    // before it. The repository is set offline before the controller exists, so the refresh that
    // build() starts fails at once and the stored schedule stays in place.
    PairingScope(PreferencesStore &preferences, ApiTransport &transport, const ScopedAppLogger &logger,
                 const std::shared_ptr<Hold> &schedulesHold, const std::shared_ptr<Hold> &stationDaysHold)
        : channels(transport), repository(transport), audio(events)
    {
        identity.value = ScheduleIdentity{QStringLiteral("dev-1"), 1, QStringLiteral("token-1"), 1};
        repository.offline = true;
        schedules = std::make_shared<HeldSchedules>(preferences, logger, schedulesHold);
        stationDays = std::make_shared<HeldStationDays>(preferences, logger, stationDaysHold);
        prefetcher = std::make_shared<ScheduledChannelsPrefetcher>(preferences, channels, logger);
        own = std::make_unique<OwnSchedule>(identity, schedules, stationDays, prefetcher, repository, audio, logger);
    }
    // The body runs before any member is destroyed, so the controller goes and the prefetcher is
    // closed while channels still exists. The prefetcher is shared and may outlive this scope,
    // hence close() instead of relying on its destructor.
    ~PairingScope()
    {
        // As the programme does: the channel source goes with the scope.
        own.reset();
        prefetcher->close();
    }

    Events events;
    Identity identity;
    ChannelPlaybackDatasource channels;
    ScriptedRepository repository;
    Audio audio;
    std::shared_ptr<HeldSchedules> schedules;
    std::shared_ptr<HeldStationDays> stationDays;
    std::shared_ptr<ScheduledChannelsPrefetcher> prefetcher;
    std::unique_ptr<OwnSchedule> own;
};
} // namespace

// Every slot builds its own fixture or its own stores on a temporary directory, so no test sees
// records or events of another. A slot ending in _data supplies the rows for the slot of the same
// name without the ending.
class TestOwnSchedule : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The stored schedule names c1, yet the expected event is "audio sync []": no context for c1
    // is cached, so there is nothing to ask audio for.
    void offlineStartKeepsTheStoredCopy()
    {
        Fixture f;
        await(f.realStore.save(QStringLiteral("dev-1"), schedule(3)));
        f.repository.offline = true;
        await(f.own.build());
        // Checked before settle(): build() has to return with the stored copy already published,
        // without depending on the refresh.
        QCOMPARE(f.own.current(), schedule(3));
        f.settle();
        QCOMPARE(f.repository.asked, QStringList{QStringLiteral("dev-1")});
        QCOMPARE(f.warnings(QStringLiteral("own schedule refresh failed; keeping the last known copy")), 1);
        QCOMPARE(f.own.current(), schedule(3));
        QCOMPARE(f.stored(), schedule(3));
        // Nothing of this identity was cleared; the stored schedule's audio was synced.
        QCOMPARE(f.events, (Events{"load dev-1", "audio sync []"}));
    }

    void aNewerServerCopyIsStoredPublishedAndPrefetched()
    {
        Fixture f;
        // Replies are served in the order queued, so this order must match the order in which the
        // schedule first names the channels.
        f.service.enqueue(kGetChannel, channelReply("c1"));
        f.service.enqueue(kGetChannel, channelReply("c2"));
        f.repository.autoAnswer = schedule(7, {"c1", "c1", "", "c2"});
        await(f.own.build());
        QVERIFY(QTest::qWaitFor([&] { return f.events.contains(u"audio sync [c1,c2]"); }, 5000));
        QCOMPARE(f.own.current(), schedule(7, {"c1", "c1", "", "c2"}));
        QCOMPARE(f.stored()->version, qint64(7));
        // A channel named twice is fetched once; the empty id is skipped.
        QCOMPARE(f.service.requestsTo(kGetChannel).size(), std::size_t(2));
        QCOMPARE(f.prefetcher->cachedContext(QStringLiteral("c2"))->channelName, QStringLiteral("Channel c2"));
    }

    void anOlderServerCopyIsIgnored_data()
    {
        QTest::addColumn<qint64>("held");
        QTest::addColumn<qint64>("server");
        QTest::addColumn<bool>("applied");
        QTest::newRow("v5 while v6 is held") << qint64(6) << qint64(5) << false;
        // The rule is server version >= held version. An equal version still replaces the held
        // copy, and the row can show it because the two copies name different channels, "old" and
        // "new".
        QTest::newRow("equal is applied") << qint64(6) << qint64(6) << true;
        QTest::newRow("newer is applied") << qint64(6) << qint64(8) << true;
    }
    void anOlderServerCopyIsIgnored()
    {
        QFETCH(qint64, held);
        QFETCH(qint64, server);
        QFETCH(bool, applied);
        Fixture f;
        await(f.realStore.save(QStringLiteral("dev-1"), schedule(held, {"old"})));
        f.service.setDefault(kGetChannel, channelReply("new"));
        await(f.own.build());
        // After build() the request is out and unanswered, which is what lets answer(0) below
        // decide the outcome.
        QCOMPARE(f.repository.pending.size(), std::size_t(1));
        f.repository.answer(0, schedule(server, {"new"}));
        if (applied)
            QVERIFY(QTest::qWaitFor([&] { return f.events.contains(u"audio sync [new]"); }, 5000));
        f.settle();
        QCOMPARE(f.own.current()->entries[0].channelId, applied ? QStringLiteral("new") : QStringLiteral("old"));
        QCOMPARE(f.stored()->version, applied ? server : held);
        QCOMPARE(f.events.filter(u"save").size(), applied ? 1 : 0);
        // A refused copy must not cost a channel fetch. The expected 0 also shows that loading
        // "old" from the store fetches nothing by itself.
        QCOMPARE(f.service.requestsTo(kGetChannel).size(), std::size_t(applied ? 1 : 0));
    }

    // Three calls during run one lead to a single second run, so the repository is asked 2 times
    // and not 4. The callers finish only with the second answer, since the first request had
    // already gone out when they asked.
    void refreshesDuringARunCoalesceIntoOneMore()
    {
        Fixture f;
        await(f.own.build()); // starts the first run
        QCOMPARE(f.repository.asked.size(), 1);
        std::vector<TaskProbe<void>> callers;
        for (int i = 0; i < 3; ++i)
            callers.emplace_back(f.own.refresh());
        QCOMPARE(f.repository.asked.size(), 1);
        // Completes the first run only. The callers are checked as still waiting after the second
        // request has gone out.
        f.repository.answer(0, schedule(1, {}));
        QVERIFY(QTest::qWaitFor([&] { return f.repository.asked.size() == 2; }, 5000));
        for (const auto &caller : callers)
            QVERIFY(!caller.done());
        f.repository.answer(1, schedule(2, {}));
        QVERIFY(QTest::qWaitFor([&] { return callers[0].done() && callers[1].done() && callers[2].done(); }, 5000));
        for (const auto &caller : callers)
            QVERIFY(caller.succeeded());
        QCOMPARE(f.repository.asked.size(), 2);
        QCOMPARE(f.own.current()->version, qint64(2));
        // A refresh after the loop ended starts a new one.
        f.repository.autoAnswer = schedule(3, {});
        await(f.own.refresh());
        QCOMPARE(f.repository.asked.size(), 3);
    }

    void rePairingClearsBothStoresBeforeLoading()
    {
        Fixture f;
        f.repository.offline = true;
        await(f.own.build());
        f.settle();
        // Written behind the controller's back, as a leftover of the earlier pairing. The device
        // id does not change, so the record key does not either, and loading before clearing would
        // bring version 4 into the new pairing.
        await(f.realStore.save(QStringLiteral("dev-1"), schedule(4)));
        f.events.clear();
        // The same device id paired again with a new token.
        f.identity.value = ScheduleIdentity{QStringLiteral("dev-1"), 2, QStringLiteral("token-2"), 2};
        await(f.own.build());
        f.settle();
        // The hold on cached tracks goes first: the clearing waits for the disk, and the player may be gone
        // by the time it ends.
        QCOMPARE(f.events.mid(0, 4), (Events{"audio release", "schedules cleared", "station days cleared", "load dev-1"}));
        // The repository is offline, so nothing can refill the schedule after the clear: both the
        // published and the stored copy must be empty.
        QCOMPARE(f.own.current(), std::nullopt);
        QCOMPARE(f.stored(), std::nullopt);
    }

    void signingOutClearsEverything()
    {
        Fixture f;
        f.repository.offline = true;
        await(f.realStore.save(QStringLiteral("dev-1"), schedule(4)));
        // A second device's record shows that signing out clears the schedules of all devices, not
        // just the one of the last identity.
        await(f.realStore.save(QStringLiteral("dev-other"), schedule(4)));
        // An empty map still creates the key, which gives the later contains() check something to
        // see removed.
        ScheduledChannelsRecord::writeAll(f.preferences, f.prefetcher->storageKey(), {});
        await(f.own.build());
        f.settle();
        f.identity.value.reset();
        await(f.own.build());
        f.settle();
        QCOMPARE(f.own.state(), OwnSchedule::State::data(std::nullopt));
        QCOMPARE(f.stored(), std::nullopt);
        QCOMPARE(f.stored(QStringLiteral("dev-other")), std::nullopt);
        QVERIFY(!f.preferences.contains(f.prefetcher->storageKey()));
        QVERIFY(f.events.contains(u"station days cleared"));
        // Needed beside the next check: indexOf gives -1 for a missing event, and -1 would pass as
        // earlier than the clear.
        QVERIFY(f.events.indexOf(u"audio release") >= 0);
        QVERIFY(f.events.indexOf(u"audio release") < f.events.indexOf(u"schedules cleared"));
    }

    // A paired player's start: the credentials are not read yet when the schedule first builds.
    void credentialsStillLoadingKeepEverything()
    {
        Fixture f;
        f.repository.offline = true;
        await(f.realStore.save(QStringLiteral("dev-1"), schedule(5)));
        ScheduledChannelsRecord::writeAll(f.preferences, f.prefetcher->storageKey(), {});
        const ScheduleIdentity identity = *f.identity.value;
        f.identity.value.reset();
        // With the value empty as well, this flag is all that keeps build() from treating the
        // state as a sign-out. The controller stays in loading, asks the service nothing and
        // leaves every record in place.
        f.identity.settled = false;
        await(f.own.build());
        f.settle();
        QVERIFY(f.own.state().isLoading());
        QCOMPARE(f.stored(), schedule(5));
        QVERIFY(f.preferences.contains(f.prefetcher->storageKey()));
        QVERIFY(!f.events.contains(u"station days cleared"));
        QVERIFY(f.repository.asked.isEmpty());

        // Read: the stored copy is the schedule, offline as online.
        f.identity.value = identity;
        f.identity.settled = true;
        await(f.own.build());
        f.settle();
        QCOMPARE(f.own.current(), schedule(5));
        QCOMPARE(f.stored(), schedule(5));
    }

    void aRefreshUnderAnOldIdentityStoresNothing()
    {
        Fixture f;
        await(f.own.build());
        // The token changes while the request is pending, and build() is not called again. The
        // answer must therefore be held against the identity of the moment it arrives, not only
        // the one it was asked under; the device id alone would still match.
        f.identity.value = ScheduleIdentity{QStringLiteral("dev-1"), 1, QStringLiteral("token-9"), 2};
        f.repository.answer(0, schedule(9));
        f.settle();
        QCOMPARE(f.events.filter(u"save").size(), 0);
        QCOMPARE(f.own.current(), std::nullopt);
    }

    void destroyingTheControllerMidRefreshTouchesNothing()
    {
        Fixture f;
        // A second controller on the fixture's collaborators, which all outlive it. The fixture's
        // own controller is never built here, so call 0 of the repository belongs to this one.
        auto own = std::make_unique<OwnSchedule>(f.identity, f.store, f.stationDays, f.prefetcher, f.repository, f.audio,
                                                 f.scoped());
        await(own->build());
        TaskProbe<void> caller(own->refresh());
        own.reset();
        f.repository.answer(0, schedule(5));
        // The caller's task has to end even though its controller is gone. Whether it ends in
        // success or in error is left open; what counts is that nothing is saved.
        QVERIFY(caller.waitDone(std::chrono::seconds(5)));
        QCOMPARE(f.events.filter(u"save").size(), 0);
        QCOMPARE(f.stored(), std::nullopt);
    }

    // The pairing ends (no token) and the scope goes while the purge waits at one of its steps:
    // the purge still clears every record of the pairing, on disk.
    void thePairingsEndClearsEverythingWhenTheScopeGoesMeanwhile_data()
    {
        QTest::addColumn<int>("heldStep");
        QTest::newRow("the schedules' clear") << 0;
        QTest::newRow("the station days' clear") << 1;
        QTest::newRow("the channel cache's clear, behind a refresh") << 2;
    }
    void thePairingsEndClearsEverythingWhenTheScopeGoesMeanwhile()
    {
        QFETCH(int, heldStep);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("prefs.ini"));
        PreferencesStore preferences(file);
        InstalledLogger log;
        const ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        FakeConnectService service;
        FakeApiTransport transport(service.baseUrl());
        // The channel's answer does not come within the test: the refresh holds the cache's chain.
        service.setDefault(kGetChannel, channelReply("c1").withDelay(3'600'000));

        // One record for each step of the purge, in the order of the steps: schedules, station
        // days, channel cache.
        const QStringList records{SharedPrefsOwnScheduleStore::storageKey(QStringLiteral("dev-1")),
                                  SharedPrefsStationDayStore::storageKey(QStringLiteral("dev-1")),
                                  ScheduledChannelsRecord::storageKey(std::nullopt)};
        preferences.setString(records[0], QString::fromUtf8(OwnScheduleRecord::encode(schedule(4))));
        preferences.setString(records[1], QStringLiteral("{}"));
        ScheduledChannelsRecord::writeAll(preferences, records[2], {});
        // The records must be in the file before the pairing ends, or their absence at the end
        // would prove nothing.
        await(preferences.saved());

        auto schedulesHold = std::make_shared<Hold>();
        auto stationDaysHold = std::make_shared<Hold>();
        // At most one store is held. In row 2 neither is, and the running channel refresh does the
        // blocking.
        schedulesHold->held = heldStep == 0;
        stationDaysHold->held = heldStep == 1;
        auto scope = std::make_unique<PairingScope>(preferences, transport, logger, schedulesHold, stationDaysHold);
        await(scope->own->build());
        QCOMPARE(scope->own->current(), schedule(4));
        TaskProbe<void> refreshing;
        if (heldStep == 2) {
            refreshing = TaskProbe<void>(scope->prefetcher->refresh({QStringLiteral("c1")}));
            // Waits until the channel request has reached the service, so that the refresh is
            // truly under way before the purge queues its clear behind it.
            QVERIFY(QTest::qWaitFor([&] { return !service.requestsTo(kGetChannel).empty(); }, 5000));
        }

        scope->identity.value.reset();
        TaskProbe<void> ending(scope->own->build());
        // The purge is at the held step (or queued behind the refresh) when the scope goes.
        const Hold &atStep = heldStep == 0 ? *schedulesHold : *stationDaysHold;
        // In rows 0 and 1 the purge stands at the closed gate. In row 2 the station days' clear
        // being finished means both stores are done and just the cache's clear remains.
        QVERIFY(QTest::qWaitFor([&] { return heldStep == 2 ? atStep.finished : atStep.reached; }, 5000));
        scope.reset();

        // Both gates are opened in every row; for a step that was not held this has no effect. The
        // purge resumes only now, after the scope with its controller is gone.
        schedulesHold->gate->setValue();
        stationDaysHold->gate->setValue();
        // The channel's call ends, cancelled, and the refresh resumes.
        transport.dropNetwork();
        // In rows 0 and 1 no refresh was started, so the condition does not ask the empty probe
        // whether it is done.
        QVERIFY(QTest::qWaitFor([&] { return ending.done() && (heldStep != 2 || refreshing.done()); }, 5000));
        await(preferences.saved());
        // A new store on the same file shows what is on disk, while the first one could answer
        // from memory. The wait for saved() before it makes sure that the removals have been
        // written.
        const PreferencesStore reread(file);
        for (const QString &key : records)
            QVERIFY2(!reread.contains(key), qPrintable(key + u" is still stored"));
    }

    void aFailedChannelKeepsItsPriorContext()
    {
        Fixture f;
        PlaybackContext prior;
        prior.channelId = QStringLiteral("c2");
        prior.channelName = QStringLiteral("Before");
        PlayerTrack t;
        t.id = QStringLiteral("old");
        prior.tracks << t;
        // Only c2 has an earlier context. That makes the two failures below differ: c2 keeps
        // "Before", while c3 has nothing to fall back on and stays empty.
        ScheduledChannelsRecord::writeAll(f.preferences, f.prefetcher->storageKey(), {{QStringLiteral("c2"), prior}});
        f.service.enqueue(kGetChannel, channelReply("c1"));
        f.service.enqueue(kGetChannel, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        f.service.enqueue(kGetChannel, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        // Four ids meet three queued replies: c1 succeeds, the empty id uses up no reply, and c2
        // and c3 both get the error. The refresh itself still completes without throwing, and each
        // failure is reported as its own warning.
        await(f.prefetcher->refresh({QStringLiteral("c1"), QStringLiteral("c2"), QString(), QStringLiteral("c3")}));
        QCOMPARE(f.prefetcher->cachedContext(QStringLiteral("c1"))->channelName, QStringLiteral("Channel c1"));
        QCOMPARE(f.prefetcher->cachedContext(QStringLiteral("c2")), prior);
        QCOMPARE(f.prefetcher->cachedContext(QStringLiteral("c3")), std::nullopt);
        QCOMPARE(f.warnings(QStringLiteral("schedule: prefetch failed for channel c2 (keeping prior cache)")), 1);
        QCOMPARE(f.warnings(QStringLiteral("schedule: prefetch failed for channel c3 (keeping prior cache)")), 1);
        // A channel no longer scheduled leaves with the next refresh.
        f.service.enqueue(kGetChannel, channelReply("c1"));
        await(f.prefetcher->refresh({QStringLiteral("c1")}));
        QCOMPARE(f.prefetcher->cachedContext(QStringLiteral("c2")), std::nullopt);
    }

    void demandFollowsTheScheduleOrder()
    {
        Fixture f;
        f.service.enqueue(kGetChannel, channelReply("b"));
        f.service.enqueue(kGetChannel, channelReply("a"));
        await(f.prefetcher->refresh({QStringLiteral("b"), QStringLiteral("a")}));
        // Resolves to b, a. The channel "missing" has no cached context and is left out, and the
        // second b adds nothing to the first. As b comes before a, a result sorted by id would
        // fail the check.
        auto s = schedule(1, {"b", "missing", "a", "b"});
        QStringList ids;
        for (const auto &c : resolveScheduleAudioDemand(s, *f.prefetcher).contexts)
            ids << c.channelId;
        QCOMPARE(ids, (QStringList{"b", "a"}));
        // A disabled schedule asks for no audio even though its entries and the cached contexts
        // are unchanged.
        s.enabled = false;
        QCOMPARE(resolveScheduleAudioDemand(s, *f.prefetcher), ScheduleAudioDemand::none());
    }

    // A step of the pairing's purge that fails does not keep the later steps from running: the
    // records that could go are gone, and the failure is the build's.
    void aFailedStepOfThePairingsPurgeLeavesTheOthersToRun_data()
    {
        // The number is also the index of the record that is expected to survive, so it must
        // follow the order of the records list below.
        QTest::addColumn<int>("brokenStep");
        QTest::newRow("the schedules' clear fails") << 0;
        QTest::newRow("the station days' clear fails") << 1;
    }
    void aFailedStepOfThePairingsPurgeLeavesTheOthersToRun()
    {
        QFETCH(int, brokenStep);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("prefs.ini"));
        PreferencesStore preferences(file);
        InstalledLogger log;
        const ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        FakeConnectService service;
        FakeApiTransport transport(service.baseUrl());
        const QStringList records{SharedPrefsOwnScheduleStore::storageKey(QStringLiteral("dev-1")),
                                  SharedPrefsStationDayStore::storageKey(QStringLiteral("dev-1")),
                                  ScheduledChannelsRecord::storageKey(std::nullopt)};
        preferences.setString(records[0], QString::fromUtf8(OwnScheduleRecord::encode(schedule(4))));
        preferences.setString(records[1], QStringLiteral("{}"));
        ScheduledChannelsRecord::writeAll(preferences, records[2], {});
        await(preferences.saved());

        Events events;
        Identity identity;
        identity.value = ScheduleIdentity{QStringLiteral("dev-1"), 1, QStringLiteral("token-1"), 1};
        ChannelPlaybackDatasource channels(transport);
        ScriptedRepository repository(transport);
        repository.offline = true;
        Audio audio(events);
        auto schedules = std::make_shared<BreakableSchedules>(preferences, logger);
        auto stationDays = std::make_shared<BreakableStationDays>(preferences, logger);
        auto prefetcher = std::make_shared<ScheduledChannelsPrefetcher>(preferences, channels, logger);
        OwnSchedule own(identity, schedules, stationDays, prefetcher, repository, audio, logger);
        await(own.build());
        QCOMPARE(own.current(), schedule(4));

        schedules->broken = brokenStep == 0;
        stationDays->broken = brokenStep == 1;
        identity.value.reset();
        // The await returns normally although a step failed: the controller reports the failure
        // through its state and does not throw it at the caller of build().
        await(own.build());
        QVERIFY(own.state().hasError());
        await(preferences.saved());
        const PreferencesStore reread(file);
        for (int step = 0; step < records.size(); ++step) {
            const bool kept = reread.contains(records[step]);
            // A record may be kept only where its own clear failed. With brokenStep 0 the schedule
            // is still on disk, while the station day and the channel cache, whose steps come
            // later, are gone.
            QVERIFY2(kept == (step == brokenStep), qPrintable(records[step] + (kept ? u" is kept" : u" is gone")));
        }
        // Closed by hand while channels is still alive, the same order as in PairingScope's
        // destructor.
        prefetcher->close();
    }
};

QAVI_TEST_GUILESS_MAIN(TestOwnSchedule)
#include "tst_own_schedule.moc"
