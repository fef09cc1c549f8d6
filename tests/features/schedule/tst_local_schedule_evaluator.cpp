// The schedule evaluator on virtual time with the real now-playing controller over a scripted
// engine: cold starts, slot changes, gaps, adopt-only starts, the support hold, returns to the
// foreground, unknown zones, cache misses, and the conversion into the schedule's zone.

#include "core/async/spawn.h"
#include "schedule_evaluator_fixture.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kZone = QStringLiteral("Asia/Ho_Chi_Minh"); // UTC+7, no daylight saving
const QString kC1 = QStringLiteral("c1");
const QString kC2 = QStringLiteral("c2");
const QString kC3 = QStringLiteral("c3");

// Monday to Friday: 08:00–12:00 c1, 12:00–18:00 c2; silence otherwise.
DeviceSchedule weekdays()
{
    return DeviceSchedule{true, 3, kZone, {{31, 480, 720, kC1, {}}, {31, 720, 1080, kC2, {}}}};
}

// Monday 2026-01-05 at the given local time in Ho Chi Minh City.
UtcTime mondayLocal(int hour, int minute)
{
    return utcAt(2026, 1, 5, hour, minute) - 7h;
}

const QString kColdMidSlotC1 = QStringLiteral("schedule: cold start mid-slot \u2014 asserting c1");
const QString kColdGap = QStringLiteral("schedule: cold start in a gap \u2014 staying silent");

} // namespace

class TestLocalScheduleEvaluator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void coldStartMidSlotAssertsFromTheCacheAndPlays()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QVERIFY(h.repository.calls.isEmpty()); // started from the stored context
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::scheduleChannel);
        QCOMPARE(h.controller->sourceAttribution().value().scheduleEntryKey, QStringLiteral("31|480|720|c1"));
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|480|720|c1"));
    }

    void coldStartInAGapStaysSilent()
    {
        EvaluatorHarness h(mondayLocal(19, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.messages(), QStringList{kColdGap});
        QVERIFY(!h.controller->settled());
        QVERIFY(h.engine.calls.isEmpty()); // neither started nor paused
        QCOMPARE(h.evaluator->lastKey(), QString(""));
    }

    void aColdStartOnTheSlotsRestoredChannelMakesItPlay()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        // The saved queue came back paused on the slot's own channel, its track loaded.
        spawn(h.controller->applyContext(channelContext(kC1), std::nullopt, PlaybackIntent::paused), u"test"_qs);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.intent(), PlaybackIntent::paused);
        const int loads = h.engine.count(QStringLiteral("load:"));
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        // Asserting the current channel changes nothing; making sure it plays resumes it.
        QCOMPARE(h.engine.count(QStringLiteral("load:")), loads);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::scheduleChannel);
    }

    // A start in the middle of the slot whose channel the saved queue holds, while the player
    // still restores that queue (its channel asked of the service): the evaluator waits for it, so
    // the saved track resumes at its position instead of the channel starting over. A selection
    // slower than the limit is not waited for.
    void aColdStartWaitsForTheSavedQueue_data()
    {
        QTest::addColumn<int>("serviceAnswersAfterS");
        QTest::addColumn<int>("trackPlaying");
        QTest::newRow("restored in time: the saved track") << 3 << 2;
        QTest::newRow("restored too late: the slot's first track") << 30 << 0;
    }
    void aColdStartWaitsForTheSavedQueue()
    {
        QFETCH(int, serviceAnswersAfterS);
        QFETCH(int, trackPlaying);
        const Duration serviceAnswersAfter = std::chrono::seconds(serviceAnswersAfterS);
        EvaluatorHarness h(mondayLocal(10, 0));
        const PlaybackContext c1 = channelContext(kC1);
        h.cache({c1});
        h.serve({c1});
        h.stored.point = ResumePoint{kC1, c1.tracks[2].id};
        h.stored.snapshot = PlaybackQueueSnapshot{kC1, c1.tracks, c1.tracks[2].id, 40s};
        auto serviceAnswer = std::make_shared<Promise<void>>();
        h.repository.gate = serviceAnswer;
        auto answering = h.time.singleShot(serviceAnswersAfter, [serviceAnswer] { serviceAnswer->setValue(); });
        h.evaluator->waitForFirstSelection(h.controller->firstSelection(), 10s, h.time);
        spawn(h.controller->build(), u"test"_qs);
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QVERIFY(h.messages().isEmpty()); // waiting for the saved queue

        h.advance(serviceAnswersAfter);
        h.advance(1s);
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        QCOMPARE(h.channel(), kC1);
        QVERIFY(h.controller->settled());
        QCOMPARE(h.controller->settled()->track.id, c1.tracks[trackPlaying].id);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|480|720|c1"));
    }

    void minuteTicksSwitchAtTheSlotChangeAndPauseInTheGap()
    {
        EvaluatorHarness h(mondayLocal(11, 58));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        const int loadsBefore = h.engine.count(QStringLiteral("load:"));

        h.advance(60s); // 11:59: same slot, nothing happens
        QCOMPARE(h.engine.count(QStringLiteral("load:")), loadsBefore);
        QCOMPARE(h.messages().size(), 1);

        h.advance(60s); // 12:00: c2's slot
        QCOMPARE(h.messages().last(), QStringLiteral("schedule: slot changed to c2"));
        QCOMPARE(h.channel(), kC2);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QCOMPARE(h.controller->sourceAttribution().value().scheduleEntryKey, QStringLiteral("31|720|1080|c2"));

        h.advance(6h); // 18:00: the gap
        QCOMPARE(h.messages().last(), QStringLiteral("schedule: slot changed to a gap"));
        QCOMPARE(h.intent(), PlaybackIntent::paused);
        QCOMPARE(h.evaluator->lastKey(), QString(""));
        // One change message per change, not one per minute.
        QCOMPARE(h.messages().size(), 3);
    }

    void anOutputRecoveryRestartOnlyAdoptsTheSlot()
    {
        EvaluatorHarness h(mondayLocal(11, 58));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = weekdays();
        h.evaluator->build(true, true);
        h.settle();
        QVERIFY(h.messages().isEmpty());
        QVERIFY(!h.controller->settled());
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|480|720|c1"));
        h.advance(60s);
        QVERIFY(!h.controller->settled()); // the same slot stays adopted
        h.advance(60s);
        QCOMPARE(h.messages(), QStringList{QStringLiteral("schedule: slot changed to c2")});
        QCOMPARE(h.channel(), kC2);
    }

    void anOrdinaryRestartAfterARecoveryBuildAssertsAgain()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, true);
        h.settle();
        QVERIFY(!h.controller->settled());
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        QCOMPARE(h.channel(), kC1);
    }

    void theSupportHoldOnlyRemembersSlots()
    {
        EvaluatorHarness h(mondayLocal(11, 59));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        h.evaluator->holdForSupport();
        h.advance(60s); // 12:00 under the hold
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|720|1080|c2"));
        h.evaluator->releaseSupportHold();
        h.settle();
        h.advance(60s); // the slot that began during the hold is not asserted on a plain tick
        QCOMPARE(h.channel(), kC1);
        Q_EMIT h.lifecycle.resumed(); // but a return to the foreground asserts it
        h.settle();
        QCOMPARE(h.channel(), kC2);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
    }

    void aReturnToTheForegroundReassertsAndResumes()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        h.controller->pause(); // staff paused by hand
        h.controller->markManualChannelSource();
        h.advance(60s);
        QCOMPARE(h.intent(), PlaybackIntent::paused); // a plain tick in the same slot does nothing
        const int loads = h.engine.count(QStringLiteral("load:"));
        Q_EMIT h.lifecycle.resumed();
        h.settle();
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QCOMPARE(h.engine.count(QStringLiteral("load:")), loads); // the channel was current already
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::scheduleChannel);
    }

    void anUnknownZoneKeepsTheKeyAndWarnsEveryTick()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        auto broken = weekdays();
        broken.timezone = QStringLiteral("Mars/Olympus_Mons");
        h.publish(broken);
        h.advance(60s);
        h.advance(60s);
        QCOMPARE(h.messages().count(QStringLiteral("schedule: unresolvable timezone Mars/Olympus_Mons")), 3);
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|480|720|c1"));
        QCOMPARE(h.channel(), kC1);
    }

    void aCacheMissLoadsTheChannelFromTheService()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC2)});
        h.serve({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.repository.calls, QStringList{kC1});
        QCOMPARE(h.channel(), kC1);
    }

    void anUnreadableCacheLoadsFromTheServiceToo()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.preferences.setString(h.prefetcher.storageKey(), QStringLiteral("{not json"));
        h.serve({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.repository.calls, QStringList{kC1});
        QCOMPARE(h.channel(), kC1);
    }

    void withoutACacheEveryAssertionGoesToTheService()
    {
        EvaluatorHarness h(mondayLocal(10, 0), false);
        h.serve({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QVERIFY(h.messages().contains(QStringLiteral("schedule: prefetcher unavailable this tick")));
        QCOMPARE(h.repository.calls, QStringList{kC1});
        QCOMPARE(h.channel(), kC1);
    }

    void aChannelThatCannotBeHadIsSkippedUntilTheNextChange()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.published = weekdays(); // nothing cached, and the service knows no channel
        h.evaluator->build(true, false);
        h.settle();
        QVERIFY(h.messages().contains(QStringLiteral("schedule: slot channel c1 did not take effect \u2014 skipping")));
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|480|720|c1"));
        h.advance(60s);
        QCOMPARE(h.repository.calls, QStringList{kC1}); // not tried again every minute
        Q_EMIT h.lifecycle.resumed();
        h.settle();
        QCOMPARE(h.repository.calls, (QStringList{kC1, kC1}));
    }

    void switchingTheScheduleOffAndOnMakesAColdStart()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        auto off = weekdays();
        off.enabled = false;
        h.publish(off);
        QCOMPARE(h.evaluator->lastKey(), std::nullopt);
        QCOMPARE(h.channel(), kC1); // switching off does not stop the music
        h.publish(weekdays());
        QCOMPARE(h.messages().count(kColdMidSlotC1), 2);
    }

    // The app comes back to the foreground in a new slot whose channel cannot be had: the slot's
    // channel is skipped, but the player is still made to play what it holds.
    void aForegroundSlotChangeThatCannotApplyStillEnsuresPlaying()
    {
        EvaluatorHarness h(mondayLocal(11, 58));
        h.cache({channelContext(kC1)}); // c2 is neither cached nor known to the service
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        h.controller->pause(); // staff paused by hand
        QCOMPARE(h.intent(), PlaybackIntent::paused);

        h.time.setUtcNow(mondayLocal(12, 30)); // away over the slot change; no minute tick ran
        Q_EMIT h.lifecycle.resumed();
        h.settle();
        QCOMPARE(h.messages().mid(1), (QStringList{QStringLiteral("schedule: slot changed to c2"),
                                                   QStringLiteral("schedule: slot channel c2 did not take effect \u2014 skipping")}));
        QCOMPARE(h.evaluator->lastKey(), QStringLiteral("31|720|1080|c2"));
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
    }

    // Switching the schedule off and on within a slot is a cold start without the start-up's
    // assertion: the slot's channel is asserted, but a pause that staff made stays.
    void aColdStartWithoutAssertNextLeavesAStaffPauseAlone()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        h.controller->pause();
        const int plays = h.engine.count(QStringLiteral("play"));
        auto off = weekdays();
        off.enabled = false;
        h.publish(off);
        h.publish(weekdays());
        QCOMPARE(h.messages().count(kColdMidSlotC1), 2);
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.intent(), PlaybackIntent::paused);
        QCOMPARE(h.engine.count(QStringLiteral("play")), plays);
    }

    void aTickBeforeTheScheduleLoadsKeepsTheAssertionArmed()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.evaluator->build(true, false); // never loaded yet
        h.advance(60s);
        QVERIFY(h.messages().isEmpty());
        h.publish(weekdays());
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        QCOMPARE(h.intent(), PlaybackIntent::playing);
    }

    // A fresh pairing: no schedule is stored yet, so the ticks before the service's copy arrives
    // find none; that copy's slot still starts playing, also when the player already holds the
    // slot's channel, paused.
    void aFreshPairingPlaysTheFirstSchedulesSlot()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        spawn(h.controller->applyContext(channelContext(kC1), std::nullopt, PlaybackIntent::paused), u"test"_qs);
        h.settle();
        QCOMPARE(h.intent(), PlaybackIntent::paused);
        h.publish(std::nullopt);
        h.evaluator->build(true, false);
        h.advance(60s);
        QVERIFY(h.messages().isEmpty());
        h.publish(weekdays());
        QCOMPARE(h.messages(), QStringList{kColdMidSlotC1});
        QCOMPARE(h.intent(), PlaybackIntent::playing);
    }

    void withoutADeviceTokenNothingIsFollowed()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC1)});
        h.published = weekdays();
        h.evaluator->build(false, false);
        h.advance(120s);
        QVERIFY(!h.evaluator->isActive());
        QVERIFY(!h.controller->settled());
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        h.evaluator->holdForSupport();
        h.evaluator->teardown();
        QVERIFY(!h.evaluator->supportHold());
        QCOMPARE(h.evaluator->lastKey(), std::nullopt);
    }

    void runNowPlaysTheChannelThroughTheGate()
    {
        EvaluatorHarness h(mondayLocal(10, 0));
        h.cache({channelContext(kC3)});
        int gated = 0;
        LocalPlaybackActionGate gate = [&gated](std::function<Task<>()> action) -> Task<> {
            ++gated;
            auto run = action();
            co_await std::move(run);
        };
        await(runOwnScheduleEntryNow(QString(), *h.controller, [&h] { return &h.prefetcher; }, gate, h.scoped()));
        QCOMPARE(gated, 1);
        QVERIFY(!h.controller->settled()); // an empty channel id does nothing
        await(runOwnScheduleEntryNow(kC3, *h.controller, [&h] { return &h.prefetcher; }, gate, h.scoped()));
        QCOMPARE(h.channel(), kC3);
        QCOMPARE(h.intent(), PlaybackIntent::playing);
        QVERIFY(h.repository.calls.isEmpty());
        QVERIFY(h.controller->sourceAttribution().value().kind != PlaybackSourceKind::scheduleChannel);

        // Without the cache it loads from the service.
        h.serve({channelContext(kC2)});
        await(runOwnScheduleEntryNow(
            kC2, *h.controller,
            []() -> const ScheduledChannelsPrefetcher * { throw std::runtime_error("cache closed"); }, gate,
            h.scoped()));
        QVERIFY(h.messages(QStringLiteral("schedule.runNow"))
                    .contains(QStringLiteral("schedule: prefetcher unavailable for run-now")));
        QCOMPARE(h.repository.calls, QStringList{kC2});
        QCOMPARE(h.channel(), kC2);
    }

    void runNowWinsUntilTheNextSlotChange()
    {
        EvaluatorHarness h(mondayLocal(11, 58));
        h.cache({channelContext(kC1), channelContext(kC2), channelContext(kC3)});
        h.published = weekdays();
        h.evaluator->build(true, false);
        h.settle();
        await(runOwnScheduleEntryNow(kC3, *h.controller, [&h] { return &h.prefetcher; }, {}, h.scoped()));
        h.advance(60s);
        QCOMPARE(h.channel(), kC3);
        h.advance(60s);
        QCOMPARE(h.channel(), kC2);
    }

    void localTimeInTheSchedulesZone_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<QDateTime>("local");
        const auto utc = [](int d, int m, int h, int min) {
            return QDateTime(QDate(2026, m, d), QTime(h, min), Qt::UTC);
        };
        const auto wall = [](int d, int m, int h, int min) { return QDateTime(QDate(2026, m, d), QTime(h, min)); };
        const QString berlin = QStringLiteral("Europe/Berlin");
        QTest::newRow("winter") << berlin << utc(15, 1, 9, 30) << wall(15, 1, 10, 30);
        QTest::newRow("before spring forward") << berlin << utc(29, 3, 0, 59) << wall(29, 3, 1, 59);
        QTest::newRow("after spring forward") << berlin << utc(29, 3, 1, 0) << wall(29, 3, 3, 0);
        QTest::newRow("first 02:30 of fall back") << berlin << utc(25, 10, 0, 30) << wall(25, 10, 2, 30);
        QTest::newRow("second 02:30 of fall back") << berlin << utc(25, 10, 1, 30) << wall(25, 10, 2, 30);
        QTest::newRow("across the date line") << QStringLiteral("Pacific/Auckland") << utc(31, 12, 11, 0)
                                              << QDateTime(QDate(2027, 1, 1), QTime(0, 0));
    }
    void localTimeInTheSchedulesZone()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, utc);
        QFETCH(QDateTime, local);
        const auto at = scheduleLocalTime(UtcTime(std::chrono::milliseconds(utc.toMSecsSinceEpoch())), zone);
        QCOMPARE(at.date(), local.date());
        QCOMPARE(at.time(), local.time());
    }

    void unknownZonesAreRefused()
    {
        QVERIFY_THROWS_EXCEPTION(UnresolvableTimeZone, scheduleLocalTime(utcAt(2026, 1, 1, 0, 0), QString()));
        QVERIFY_THROWS_EXCEPTION(UnresolvableTimeZone,
                                 scheduleLocalTime(utcAt(2026, 1, 1, 0, 0), QStringLiteral("Nowhere/Town")));
    }

    void daylightSavingMovesTheSlotBoundaries()
    {
        // Sunday 29 March 2026 in Berlin: 02:00 does not exist; a 03:00 slot starts one hour after
        // 01:59, which is only one minute of virtual time later.
        EvaluatorHarness h(utcAt(2026, 3, 29, 0, 58));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = DeviceSchedule{true, 1, QStringLiteral("Europe/Berlin"),
                                     {{64, 0, 180, kC1, {}}, {64, 180, 600, kC2, {}}}};
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.channel(), kC1);
        h.advance(60s); // 00:59Z = 01:59 CET
        QCOMPARE(h.channel(), kC1);
        h.advance(60s); // 01:00Z = 03:00 CEST
        QCOMPARE(h.channel(), kC2);
        QCOMPARE(h.messages().last(), QStringLiteral("schedule: slot changed to c2"));
    }

    void fallBackRepeatsAnHourInTheSameSlot()
    {
        // Sunday 25 October 2026 in Berlin: 02:00–02:59 happens twice; a slot 02:00–03:00 holds
        // for two real hours, with no change in between.
        EvaluatorHarness h(utcAt(2026, 10, 24, 23, 59));
        h.cache({channelContext(kC1), channelContext(kC2)});
        h.published = DeviceSchedule{true, 1, QStringLiteral("Europe/Berlin"),
                                     {{64, 120, 180, kC1, {}}, {64, 180, 300, kC2, {}}}};
        h.evaluator->build(true, false);
        h.settle();
        QCOMPARE(h.messages(), QStringList{kColdGap});
        h.advance(60s); // 00:00Z = 02:00 CEST
        QCOMPARE(h.channel(), kC1);
        h.advance(119min); // 01:59Z = 02:59 CET
        QCOMPARE(h.channel(), kC1);
        QCOMPARE(h.messages().size(), 2);
        h.advance(60s); // 02:00Z = 03:00 CET
        QCOMPARE(h.channel(), kC2);
    }
};

QAVI_TEST_GUILESS_MAIN(TestLocalScheduleEvaluator)
#include "tst_local_schedule_evaluator.moc"
