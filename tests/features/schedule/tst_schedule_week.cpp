// A week of virtual time: the own schedule loaded from the fake service, its channels' contexts
// cached, and the evaluator driving the real now-playing controller minute by minute through ten
// weekly slots. The service goes away for the last two days and the player restarts while it is
// gone: the stored schedule and the cached contexts keep the music following the schedule.

#include "core/network/connect_error.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/schedule.pb.h"
#include "schedule_evaluator_fixture.h"
#include "support/fake_connect_service.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

// The fake service files its replies and recorded requests under these paths, so they must match
// the paths the player calls exactly.
const QString kGetSchedule = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
// Used both in the schedule reply and in the identity, so the schedule the service returns belongs
// to the device that asks.
const QString kDevice = QStringLiteral("dev-1");

// Bit 0 of the mask is Monday: 21 is 1+4+16, so Monday, Wednesday and Friday. Start and end are
// minutes of the local day. An end below the start lies on the next day, as with c6, from 1380 to
// 120, whose mask names only the day it starts.
struct Slot {
    int mask;
    int start;
    int end;
    const char *channel;
};

// Ten weekly slots in Ho Chi Minh City (UTC+7, no daylight saving).
const Slot kSlots[] = {
    {31, 7 * 60, 11 * 60, "c1"},  // Mon–Fri 07–11
    {31, 11 * 60, 14 * 60, "c2"}, // Mon–Fri 11–14
    {31, 14 * 60, 18 * 60, "c3"}, // Mon–Fri 14–18
    {21, 18 * 60, 22 * 60, "c4"}, // Mon, Wed, Fri 18–22
    {10, 19 * 60, 23 * 60, "c5"}, // Tue, Thu 19–23
    {16, 23 * 60, 2 * 60, "c6"},  // Fri 23 – Sat 02
    {32, 9 * 60, 13 * 60, "c7"},  // Sat 09–13
    {32, 13 * 60, 20 * 60, "c8"}, // Sat 13–20
    {64, 10 * 60, 16 * 60, "c9"}, // Sun 10–16
    {64, 16 * 60, 22 * 60, "c10"}, // Sun 16–22
};

// Turns the slot table into the service's answer, keeping its order. The test's expected sequence
// is written by hand, so a change to the table must be carried over there.
FakeReply scheduleReply()
{
    v1::GetScheduleResponse response;
    auto *schedule = response.mutable_schedule();
    schedule->set_device_id(kDevice.toStdString());
    schedule->set_enabled(true);
    schedule->set_timezone("Asia/Ho_Chi_Minh");
    schedule->set_version(4);
    for (const auto &slot : kSlots) {
        auto *entry = schedule->add_entries();
        entry->set_dow_mask(slot.mask);
        entry->set_start_minute(slot.start);
        entry->set_end_minute(slot.end);
        entry->set_channel_id(slot.channel);
    }
    return FakeReply::message(response);
}

FakeReply channelReply(const std::string &id)
{
    v1::GetChannelResponse response;
    response.mutable_channel()->set_id(id);
    response.mutable_channel()->set_name("Channel " + id);
    for (int i = 0; i < 3; ++i) {
        auto *track = response.add_tracks();
        // Gives ids such as "c1-t0" to "c1-t2". The test lists the same ids as available offline,
        // so the pattern and the number of tracks must agree in both places.
        track->set_id(id + "-t" + std::to_string(i));
        track->set_title("Song");
        track->set_duration_ms(240000);
    }
    return FakeReply::message(response);
}

// The identity stays the same through the restart, so the second run looks for the schedule under
// the device the first run saved it for.
struct Identity final : ScheduleIdentitySource {
    std::optional<ScheduleIdentity> value = ScheduleIdentity{kDevice, 1, QStringLiteral("token"), 1};
    std::optional<ScheduleIdentity> currentIdentity() const override { return value; }
};

// Completes at once and clears nothing, as the test keeps no station days.
struct NoStationDays final : StationDayRecordsClearer {
    Task<> clearAll() override { co_return; }
};

// Accepts every demand without downloading. The test itself declares the tracks available offline.
struct NoAudio final : ScheduleAudioPredownloadPort {
    Task<> sync(const ScheduleAudioDemand &) override { co_return; }
    Task<> release() override { co_return; }
};

// Everything of one start of the player on top of the harness's storage, service and time.
struct PlayerRun {
    // The order of the members is the order of construction, whatever the initializer list says.
    // The transport comes before the classes that call through it, and all that the own schedule
    // receives comes before it. The evaluator is last, so it is destroyed first, while everything
    // it reads still exists.
    EvaluatorHarness &h;
    FakeConnectService &service;
    FakeApiTransport transport;
    ScheduleRepository repository{transport};
    ChannelPlaybackDatasource channels{transport};
    std::shared_ptr<ScheduledChannelsPrefetcher> prefetcher;
    std::shared_ptr<SharedPrefsOwnScheduleStore> store;
    Identity identity;
    std::shared_ptr<NoStationDays> stationDays = std::make_shared<NoStationDays>();
    NoAudio audio;
    OwnSchedule own;
    std::unique_ptr<LocalScheduleEvaluator> evaluator;

    PlayerRun(EvaluatorHarness &harness, FakeConnectService &fake)
        : h(harness), service(fake), transport(fake.baseUrl()),
          prefetcher(std::make_shared<ScheduledChannelsPrefetcher>(h.preferences, channels, h.scoped())),
          store(std::make_shared<SharedPrefsOwnScheduleStore>(h.preferences, h.scoped())),
          own(identity, store, stationDays, prefetcher, repository, audio, h.scoped())
    {
        // The two layers of optional differ in meaning. An empty outer one says that the schedule
        // is not known yet, while an empty inner one says that it is known that there is none.
        evaluator = std::make_unique<LocalScheduleEvaluator>(
            [this]() -> std::optional<std::optional<DeviceSchedule>> {
                // Falls back to the previous value, so a refresh that is running or has failed
                // does not take the schedule away from the evaluator. The offline days depend on
                // this.
                if (const auto *value = own.state().valueOrPrevious())
                    return *value;
                return std::nullopt;
            },
            *h.controller, prefetcher.get(), h.time, h.scoped());
        // The evaluator is the receiver of both connections, so they end when it is destroyed. The
        // lambdas use this run, and without that a later tick could reach one that no longer
        // exists.
        QObject::connect(&own, &OwnSchedule::changed, evaluator.get(), [this] { evaluator->onScheduleChanged(); });
        QObject::connect(h.minuteTick.get(), &AppMinuteTick::ticked, evaluator.get(),
                         [this](MinuteTick tick) { evaluator->onMinuteTick(tick); });
    }

    void start()
    {
        // The own schedule is built to the end before the evaluator starts, so the evaluator's
        // first decision can already use the stored copy. After a restart inside a slot, this
        // brings the music back without waiting for the next slot.
        await(own.build());
        evaluator->build(true, false);
        h.settle();
    }
};

QString weekdayName(const QDateTime &local)
{
    // Fixed English names keep the result independent of the system's language. Qt counts the days
    // from 1 for Monday to 7 for Sunday, hence the minus one. The date must be valid, since an
    // invalid one gives day 0 and an index of -1.
    static const char *names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return QString::fromLatin1(names[local.date().dayOfWeek() - 1]);
}

} // namespace

class TestScheduleWeek : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aWeekOfTenSlotsWithTheLastTwoDaysOffline()
    {
        // Monday 2026-01-05 00:00 in Ho Chi Minh City.
        EvaluatorHarness h(utcAt(2026, 1, 4, 17, 0));
        // The harness's own evaluator stays unbuilt; each player run brings its own.
        FakeConnectService service;
        // Queues one schedule and one reply for each channel, in the order of the schedule's
        // entries. This covers the first run's loading and nothing more.
        service.enqueue(kGetSchedule, scheduleReply());
        for (const auto &slot : kSlots)
            service.enqueue(kGetChannel, channelReply(slot.channel));
        for (const auto &slot : kSlots) {
            for (int i = 0; i < 3; ++i)
                h.offline.available << QString::fromLatin1(slot.channel) + u"-t" + QString::number(i);
        }

        // Held by pointer so that the restart can destroy the whole run and build another on the
        // same harness.
        auto run = std::make_unique<PlayerRun>(h, service);
        run->start();
        // Waits in real time, up to ten seconds, while the virtual clock stands still. c10 is the
        // channel of the last slot. Its context has to be cached before the week begins, because
        // it is first played on Sunday, when the service is gone.
        QVERIFY(QTest::qWaitFor([&] { return run->prefetcher->cachedContext(QStringLiteral("c10")).has_value(); },
                                10000));
        QCOMPARE(run->own.current()->entries.size(), 10);

        QStringList sequence;
        QString lastChannel;
        bool lastPlaying = false;
        bool restarted = false;
        // A week has 10080 minutes. The start itself is minute 0, so the loop runs from Monday
        // 00:01 to Sunday 23:59.
        for (int minute = 1; minute < 7 * 24 * 60; ++minute) {
            // Time moves first, so the rest of the pass sees what the player did at the minute
            // just reached.
            h.advance(60s);
            const QDateTime local = scheduleLocalTime(h.time.utcNow(), QStringLiteral("Asia/Ho_Chi_Minh"));
            if (minute == 5 * 24 * 60) {
                // Saturday 00:00: the service is gone for the rest of the week.
                service.setDefault(kGetSchedule, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
                service.setDefault(kGetChannel, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
                // The controller's own source fails for c6 too, the channel playing at this
                // moment. After the restart, c6 can therefore come back only from the cached
                // context.
                h.repository.failures.insert(QStringLiteral("c6"), std::make_exception_ptr(std::runtime_error("down")));
            }
            // Minute 7230. c6 has been playing since Friday 23:00 and has until 02:00, so the new
            // run starts in the middle of a slot that began the day before.
            if (minute == 5 * 24 * 60 + 30) {
                // Saturday 00:30: the player restarts while the service is gone.
                run.reset();
                // The run has to go first, because its evaluator refers to the controller and
                // listens to the minute tick. Only then are those two taken down.
                h.controller->dispose();
                h.controller.reset();
                h.minuteTick.reset();
                NowPlayingDependencies deps;
                // The new controller gets the harness's existing clock, storage and output. Only
                // the player's objects are new, so whatever it knows about the schedule must come
                // from what was stored.
                deps.clock = &h.time;
                deps.scheduler = &h.time;
                deps.projections = &h.registry;
                deps.slots = &h.slots;
                deps.output = &h.output;
                deps.routeRecovery = &h.route;
                deps.offline = &h.offline;
                deps.playReports = &h.reports;
                deps.intentSignal = &h.intentSignal;
                deps.repository = &h.repository;
                deps.stored = &h.stored;
                deps.playheadRestore = &h.restore;
                h.controller = std::make_unique<NowPlayingController>(deps, h.scoped());
                h.controller->bindEngine(&h.engine);
                h.minuteTick = std::make_unique<AppMinuteTick>(h.time, h.lifecycle);
                run = std::make_unique<PlayerRun>(h, service);
                run->start();
                // Waits for the failed refresh to be logged before time goes on. This proves that
                // the new run did ask the unavailable service and carried on with its stored copy.
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        return h.messages(QStringLiteral("schedule.ownSchedule"))
                            .contains(QStringLiteral("own schedule refresh failed; keeping the last known copy"));
                    },
                    10000));
                restarted = true;
            }
            const QString channel = h.channel();
            const bool playing = h.intent() == PlaybackIntent::playing;
            // Only changes are noted. The idle start equals the initial values and adds nothing.
            // The restart adds nothing either if c6 is playing again within the same minute, so a
            // gap there would show up as an extra entry.
            if (channel == lastChannel && playing == lastPlaying)
                continue;
            lastChannel = channel;
            lastPlaying = playing;
            // A pause is written without its channel, since the controller may still name the one
            // that was playing.
            sequence << weekdayName(local) + local.toString(u" HH:mm ") + (playing ? channel : QStringLiteral("pause"));
        }
        // Guards against a loop that never reaches the restart, in which case the checks below
        // would say nothing about it.
        QVERIFY(restarted);

        // A pause appears only where no slot follows directly. On Tuesday c3 ends at 18:00 and c5
        // starts at 19:00, so there is an hour of pause, while on Monday c4 takes over at 18:00
        // without one.
        const QStringList expected = {
            u"Mon 07:00 c1"_qs,  u"Mon 11:00 c2"_qs, u"Mon 14:00 c3"_qs,    u"Mon 18:00 c4"_qs,
            u"Mon 22:00 pause"_qs,
            u"Tue 07:00 c1"_qs,  u"Tue 11:00 c2"_qs, u"Tue 14:00 c3"_qs,    u"Tue 18:00 pause"_qs,
            u"Tue 19:00 c5"_qs,  u"Tue 23:00 pause"_qs,
            u"Wed 07:00 c1"_qs,  u"Wed 11:00 c2"_qs, u"Wed 14:00 c3"_qs,    u"Wed 18:00 c4"_qs,
            u"Wed 22:00 pause"_qs,
            u"Thu 07:00 c1"_qs,  u"Thu 11:00 c2"_qs, u"Thu 14:00 c3"_qs,    u"Thu 18:00 pause"_qs,
            u"Thu 19:00 c5"_qs,  u"Thu 23:00 pause"_qs,
            u"Fri 07:00 c1"_qs,  u"Fri 11:00 c2"_qs, u"Fri 14:00 c3"_qs,    u"Fri 18:00 c4"_qs,
            u"Fri 22:00 pause"_qs, u"Fri 23:00 c6"_qs,
            // Offline from here on, restarted at 00:30 in the middle of c6's slot.
            u"Sat 02:00 pause"_qs, u"Sat 09:00 c7"_qs, u"Sat 13:00 c8"_qs,  u"Sat 20:00 pause"_qs,
            u"Sun 10:00 c9"_qs,  u"Sun 16:00 c10"_qs, u"Sun 22:00 pause"_qs,
        };
        QCOMPARE(sequence, expected);

        // After the restart the stored schedule and the cached contexts did everything.
        QVERIFY(h.messages().contains(QStringLiteral("schedule: cold start mid-slot \u2014 asserting c6")));
        // The controller did not ask its own source once all week, neither online nor offline, so
        // every context came from the prefetcher.
        QVERIFY(h.repository.calls.isEmpty());
        // Ten requests are the first run's one for each channel. The restarted run found all
        // contexts in the cache and added none.
        QCOMPARE(service.requestsTo(kGetChannel).size(), std::size_t(10));
    }
};

QAVI_TEST_GUILESS_MAIN(TestScheduleWeek)
#include "tst_schedule_week.moc"
