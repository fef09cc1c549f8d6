// The station queue runtime on virtual time: block starts from the clock, boundaries, the exhausted
// chain's back-off, refreshes that renew or wait for the next track, repairs after navigation, the
// start-up restore, and the small throttles; over the real loader and stored chain.

#include "station_runtime_kit.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kStation = QStringLiteral("st-1");

// Block times, clock settings and expected ends are all counted from this instant, which is where
// the manual clock starts unless a test passes another time to the harness.
UtcTime base()
{
    return ManualTime::defaultStart();
}

// b1 08:00-09:00 style: three one-hour blocks from the start, 4-minute tracks.
StationDay threeBlocks(qint64 version = 4, const QString &stationId = kStation)
{
    // Each block starts where the one before it ends, so on the full hour the later block is on
    // air. The version goes into the context id of a started block, as in b1@4.
    return makeDay(stationId, version, base(),
                   {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2}},
                    {QStringLiteral("b2"), 1h, 2h, {3, 4}},
                    {QStringLiteral("b3"), 2h, 3h, {5, 0}}});
}

// Waits for the outcome, so the player and the runtime can be checked right after the call. The
// top-up callback does no work; the harness counts the top-up requests on its own. The defaults
// describe a station that is held and playing.
StationRuntimeOutcome tick(RuntimeHarness &h, std::optional<QString> currentBlock, bool hasStation = true,
                           bool isActive = true)
{
    return await(h.runtime->onTick(std::move(currentBlock), hasStation, isActive, [] { return Task<>(); }));
}

} // namespace

class TestStationQueueRuntime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void playStartsTheTrackTheStationClockPutsOnAir_data()
    {
        QTest::addColumn<int>("deviceSeconds");
        QTest::addColumn<int>("offsetSeconds");
        QTest::addColumn<QString>("firstTrack");
        QTest::newRow("start") << 0 << 0 << "t0";
        // Tracks last 240 seconds, so second 540 is past two full tracks and 60 seconds into the
        // third.
        QTest::newRow("third track") << 540 << 0 << "t2";
        // The service's clock runs 2 s ahead: 7:58 on the device is 8:00 on the station, track three.
        QTest::newRow("2 s server offset") << 478 << 2 << "t2";
        // Second 478 is two seconds before the change at 480, so the second track is still on air.
        // This is the pair of the row above: the offset alone makes the difference.
        QTest::newRow("same instant without offset") << 478 << 0 << "t1";
        // The block's list repeats: 12 minutes in is the first track again.
        QTest::newRow("wraps") << 720 << 0 << "t0";
    }
    void playStartsTheTrackTheStationClockPutsOnAir()
    {
        QFETCH(int, deviceSeconds);
        QFETCH(int, offsetSeconds);
        QFETCH(QString, firstTrack);
        RuntimeHarness h;
        StationDay day = threeBlocks();
        // The offset travels with the fetched day and is added to the device time when the
        // position in the block is worked out.
        day.serverClockOffset = std::chrono::seconds(offsetSeconds);
        h.repository.enqueue(kStation, day);
        h.time.advance(std::chrono::seconds(deviceSeconds));
        // Both values are the opposite of what is expected afterwards, so the later check proves
        // that the start sets each of them.
        h.player.currentOptions = {VenueLoopMode::off, true};

        const auto outcome = await(h.runtime->play(kStation, false, false));

        QCOMPARE(outcomeText(outcome), QStringLiteral("projected st-1/b1"));
        const auto &projection = std::get<StationRuntimeProjected>(outcome).projection;
        QCOMPARE(projection.blockName, std::optional<QString>(QStringLiteral("Block b1")));
        // The projection is valid until the end of the block, not until the end of the track or of
        // the chain.
        QCOMPARE(projection.blockValidUntil, std::optional<UtcTime>(base() + 1h));
        QCOMPARE(h.player.applied.size(), 1);
        // The context id joins block and version, so the same block from another version of the
        // day gets a different id.
        QCOMPARE(h.player.applied[0].channelId, QStringLiteral("b1@4"));
        QCOMPARE(h.player.applied[0].firstTrackId, firstTrack);
        QCOMPARE(h.player.applied[0].intent, PlaybackIntent::playing);
        QCOMPARE(h.player.slotRequests, QStringList{QStringLiteral("b1@4")});
        QCOMPARE(h.player.currentOptions, (PlayerPlaybackOptions{VenueLoopMode::all, false}));
        // A start also begins the warm-up, from the block that was started.
        QCOMPARE(h.prefetch.warmed, QStringList{QStringLiteral("st-1/b1")});
        QCOMPARE(h.runtime->contextId(), std::optional<QString>(QStringLiteral("b1@4")));
        QCOMPARE(h.runtime->heldBlock()->blockId, QStringLiteral("b1"));
        // The fetched day is the stored chain now.
        QCOMPARE(h.store.load(kStationDevice)->stationVersion, 4);
    }

    void aNewBlockTakesOverOnTheFirstTickAtOrAfterItsStart()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks());
        await(h.runtime->play(kStation, false, false));
        // One second before the boundary b1 still holds. The tick changes nothing in the player,
        // yet it gives the horizon top-up its chance.
        h.time.advance(59min + 59s);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
        QCOMPARE(h.prefetch.topUps, 1);
        h.time.advance(1s);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/b2"));
        QCOMPARE(h.player.lastChannel(), QStringLiteral("b2@4"));
        // At the exact start of b2 the position is zero, so its first track plays.
        QCOMPARE(h.player.applied.last().firstTrackId, QStringLiteral("t3"));
        QCOMPARE(h.runtime->heldBlock()->blockId, QStringLiteral("b2"));
        // The change of block is served from the held day; the one request is that of the start.
        QCOMPARE(h.repository.requests.size(), 1);
    }

    void anExhaustedChainIsRefetchedWithBackoff_data()
    {
        QTest::addColumn<bool>("storedFallback");
        QTest::newRow("stored day of the station") << true;
        QTest::newRow("nothing stored") << false;
    }
    void anExhaustedChainIsRefetchedWithBackoff()
    {
        QFETCH(bool, storedFallback);
        RuntimeHarness h;
        h.repository.enqueue(kStation, makeDay(kStation, 4, base(), {{QStringLiteral("b1"), 0h, 1h, {0, 1}}}));
        await(h.runtime->play(kStation, false, false));
        // Without the paired device the stored day cannot serve as a fallback, which is what
        // separates the two rows.
        if (!storedFallback)
            h.pairedDeviceId.reset();
        h.repository.offline(kStation);
        QList<qint64> refetchSeconds;
        // One tick a minute from the end of the only block. A minute is noted when its tick sent a
        // request, so the list shows the back-off and not the ticks.
        for (int minute = 60; minute <= 160; ++minute) {
            h.time.setUtcNow(base() + std::chrono::minutes(minute));
            const auto before = h.repository.requests.size();
            QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
            if (h.repository.requests.size() > before)
                refetchSeconds << minute * 60;
        }
        QList<qint64> gaps;
        for (qsizetype i = 1; i < refetchSeconds.size(); ++i)
            gaps << refetchSeconds[i] - refetchSeconds[i - 1];
        QCOMPARE(refetchSeconds.first(), 3600);
        // The wait doubles from one minute to sixteen and is then held at thirty. Requests go out
        // at minutes 60, 61, 63, 67, 75, 91, 121 and 151.
        QCOMPARE(gaps, (QList<qint64>{60, 120, 240, 480, 960, 1800, 1800}));
        // The player keeps the block it holds.
        QCOMPARE(h.player.applied.size(), 1);
        // The warning belongs to the case with nothing to fall back on. With a stored day the
        // refetch problem is not reported by this message.
        QCOMPARE(h.warnings(QStringLiteral("chain exhausted and refetch failed; holding the current block")) > 0,
                 !storedFallback);

        // A fetched day with a block on air starts it and resets the back-off.
        h.repository.enqueue(kStation, makeDay(kStation, 5, base() + 160min, {{QStringLiteral("n1"), 0h, 1h, {2}}}));
        // The last request was at minute 151, so the next is due at 181. At 180 the new day is
        // ready to be served but is not asked for yet.
        h.time.setUtcNow(base() + 180min);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
        h.time.setUtcNow(base() + 181min);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/n1"));
        // No retry time is left, so a later exhausted chain would begin again with the short
        // waits.
        QCOMPARE(h.runtime->exhaustedRetryAt(), std::nullopt);
    }

    void aRefreshRenewsOrWaitsForTheNextTrack()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks(4));
        await(h.runtime->play(kStation, false, false));
        // The clock now puts t1 on air, which makes it visible below whether a position comes from
        // the clock or from the list.
        h.time.advance(5min);

        // Same block, same tracks in the same order, same shuffle flag: renewed in place.
        StationDay renewed = threeBlocks(5);
        renewed.chainLocalDate = QStringLiteral("2026-01-02");
        h.repository.enqueue(kStation, renewed);
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("renewed v5 2026-01-02"));
        QCOMPARE(h.player.applied.size(), 1);
        // The queue in the player was not replaced, so it keeps the id it was started with,
        // although the held day is already version 5.
        QCOMPARE(h.runtime->contextId(), std::optional<QString>(QStringLiteral("b1@4")));
        QCOMPARE(h.runtime->heldDay()->stationVersion, 5);
        QCOMPARE(h.stationListRefreshes, 1);

        // One track more: waits for the next track change and resumes after the one playing (t1).
        StationDay longer = makeDay(kStation, 6, base(),
                                    {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2, 3}},
                                     {QStringLiteral("b2"), 1h, 2h, {3, 4}}});
        // The position to resume from is taken from the player, so the track that plays has to be
        // set before the pending day is applied.
        h.player.moveTo(QStringLiteral("t1"), PlayerTransitionCause::naturalCompletion);
        h.repository.enqueue(kStation, longer);
        // The refresh leaves the player alone. The new list waits until drainPendingApply is
        // called, so the playing track is not cut off.
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("pending"));
        QCOMPARE(h.player.applied.size(), 1);
        QVERIFY(h.runtime->hasPendingApply());
        QCOMPARE(outcomeText(await(h.runtime->drainPendingApply())), QStringLiteral("projected st-1/b1"));
        QCOMPARE(h.player.applied.last().channelId, QStringLiteral("b1@6"));
        // The clock would give t1 at minute five; t2 shows that the queue goes on after the
        // playing track instead.
        QCOMPARE(h.player.applied.last().firstTrackId, QStringLiteral("t2"));
        QVERIFY(!h.runtime->hasPendingApply());

        // The shuffle flag changed and the playing track is not in the list: position 0.
        StationDay shuffled = makeDay(kStation, 7, base(),
                                      {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2, 3}, true},
                                       {QStringLiteral("b2"), 1h, 2h, {3, 4}}});
        h.player.select(PlayerTrack{.id = QStringLiteral("elsewhere")});
        h.repository.enqueue(kStation, shuffled);
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("pending"));
        QCOMPARE(outcomeText(await(h.runtime->drainPendingApply())), QStringLiteral("projected st-1/b1"));
        // Again not the clock's t1: a playing track that the new list lacks sends the queue to its
        // beginning.
        QCOMPARE(h.player.applied.last().firstTrackId, QStringLiteral("t0"));
    }

    void aRefreshThatFailsFindsNoBlockOrAnUnpublishedStation()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks(4));
        await(h.runtime->play(kStation, false, false));

        // A failed refresh costs one warning and nothing else; the held chain goes on.
        h.repository.enqueue(kStation, std::make_exception_ptr(std::runtime_error("timed out")));
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("unchanged"));
        QCOMPARE(h.warnings(QStringLiteral("refresh failed for st-1; keeping the held chain")), 1);

        // No block on air in the fresh day: held as it is, evaluated on the next tick.
        h.repository.enqueue(kStation, makeDay(kStation, 5, base(), {{QStringLiteral("later"), 30min, 2h, {4}}}));
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("unchanged"));
        // The fetched day is set aside and does not replace the held one while none of its blocks
        // is on air.
        QCOMPARE(h.runtime->heldDay()->stationVersion, 4);
        // In the held version 4, b1 runs for another half hour. The tick starts the new block all
        // the same, so the day set aside comes before the held one once it has a block on air.
        h.time.advance(30min);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/later"));
        QCOMPARE(h.player.lastChannel(), QStringLiteral("later@5"));

        h.repository.enqueue(kStation, std::make_exception_ptr(StationUnavailableException(kStation)));
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("unchanged"));
        // The refresh does not stop the player itself. It leaves the reason with the stop policy,
        // and its own outcome stays unchanged.
        QCOMPARE(h.stopPolicy.pending(), std::optional(StationStopReason::unpublished));
    }

    // A fetched day waiting for its block: a tick whose start of that block fails keeps the fetched
    // day, and the next tick starts the block from it (the held day does not know that block).
    void aFailedStartKeepsTheStagedDayForTheNextTick()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks(4));
        await(h.runtime->play(kStation, false, false));
        h.repository.enqueue(kStation, makeDay(kStation, 5, base(), {{QStringLiteral("later"), 30min, 2h, {4}}}));
        QCOMPARE(outcomeText(await(h.runtime->refreshAndApply(kStation))), QStringLiteral("unchanged"));
        QCOMPARE(h.runtime->heldDay()->stationVersion, 4);

        h.time.advance(30min);
        // The failure stays set until it is cleared, so each hand-over before that fails.
        h.player.handOverFailure = std::make_exception_ptr(std::runtime_error("engine gone"));
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
        QCOMPARE(h.warnings(QStringLiteral("applying block later failed; retrying on the next tick")), 1);
        // The runtime takes over the new block after a successful hand-over. Until then it reports
        // the block that the player really has.
        QCOMPARE(h.runtime->heldBlock()->blockId, QStringLiteral("b1"));

        h.player.handOverFailure = nullptr;
        h.time.advance(1min);
        // The staged day must have survived the failure: version 4 has no such block, and no
        // further answer was put in the repository.
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/later"));
        QCOMPARE(h.player.lastChannel(), QStringLiteral("later@5"));
        QCOMPARE(h.runtime->heldDay()->stationVersion, 5);
    }

    void aRefusedOrFailedHandOverKeepsThePreviousBlock_data()
    {
        QTest::addColumn<bool>("denied");
        QTest::newRow("slot denied") << true;
        QTest::newRow("hand-over failed") << false;
    }
    void aRefusedOrFailedHandOverKeepsThePreviousBlock()
    {
        QFETCH(bool, denied);
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks());
        await(h.runtime->play(kStation, false, false));
        h.time.advance(1h);
        // The rows fail at different steps. A denied slot stops the change before the hand-over
        // and pauses the player; a failed hand-over happens later and leaves the player as it is.
        if (denied)
            h.player.slotAnswer = PlaybackSlotAuthoritativeDenied{std::make_exception_ptr(std::runtime_error("full"))};
        else
            h.player.handOverFailure = std::make_exception_ptr(std::runtime_error("engine gone"));

        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
        QCOMPARE(h.player.pauses, denied ? 1 : 0);
        // Both the context id and the held block stay with b1, so the next tick sees b2 as still
        // to be started.
        QCOMPARE(h.runtime->contextId(), std::optional<QString>(QStringLiteral("b1@4")));
        QCOMPARE(h.runtime->heldBlock()->blockId, QStringLiteral("b1"));
        // Warming for b2 is begun even though the start did not succeed, so its tracks can be on
        // their way before the next try.
        QCOMPARE(h.prefetch.warmed.last(), QStringLiteral("st-1/b2"));
        QCOMPARE(h.warnings(QStringLiteral("station slot denied")), denied ? 1 : 0);
        QCOMPARE(h.warnings(QStringLiteral("applying block b2 failed; retrying on the next tick")), denied ? 0 : 1);

        // The next tick tries again.
        h.player.slotAnswer = PlaybackSlotTransientFailure{std::make_exception_ptr(std::runtime_error("timeout"))};
        h.player.handOverFailure = nullptr;
        h.time.advance(1min);
        // A slot request that fails for a passing reason does not hold the block back, unlike a
        // denial: the change goes on with a warning.
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/b2"));
        QCOMPARE(h.warnings(QStringLiteral("station slot unavailable; continuing the transition")), 1);
    }

    void anEmptyBlockHoldsTheQueueAndWarnsOnce()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, makeDay(kStation, 4, base(),
                                               {{QStringLiteral("b1"), 0h, 1h, {0, 1}},
                                                {QStringLiteral("quiet"), 1h, 2h, {}},
                                                {QStringLiteral("b3"), 2h, 3h, {2}}}));
        await(h.runtime->play(kStation, false, false));
        h.time.advance(1h);
        // The ticks fall on minutes 60, 61 and 62, all inside the empty block, so a warning for
        // each tick would show up as three.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("unchanged"));
            h.time.advance(1min);
        }
        QCOMPARE(h.player.applied.size(), 1);
        QCOMPARE(h.runtime->contextId(), std::optional<QString>(QStringLiteral("b1@4")));
        // The two values part here on purpose: the held block follows the schedule, while the
        // context id still names b1, whose tracks remain in the player.
        QCOMPARE(h.runtime->heldBlock()->blockId, QStringLiteral("quiet"));
        QCOMPARE(h.warnings(QStringLiteral("station st-1: block quiet resolves to zero tracks")), 1);
        // The clock stood at minute 63 after the loop, so this is minute 123 and b3 is on air.
        h.time.advance(1h);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b1"))), QStringLiteral("projected st-1/b3"));

        // Started with no station held, an empty block is projected without name and end.
        RuntimeHarness fresh;
        // With no earlier queue to hold, the start is still reported but nothing is handed to the
        // player.
        fresh.repository.enqueue(kStation, makeDay(kStation, 4, base(), {{QStringLiteral("quiet"), 0h, 1h, {}}}));
        QCOMPARE(outcomeText(await(fresh.runtime->play(kStation, false, false))),
                 QStringLiteral("projected st-1/quiet (empty)"));
        QVERIFY(fresh.player.applied.isEmpty());
    }

    void afterNavigationTheNextNaturalChangeReturnsToTheClock()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks());
        await(h.runtime->play(kStation, false, false));
        h.time.advance(1min); // t0 is on air

        // The player's state and the event given to the runtime are separate here, so a test has
        // to set both to describe one skip.
        h.player.moveTo(QStringLiteral("t1"), PlayerTransitionCause::explicitSkip);
        await(h.runtime->onPlayerTransition(PlayerTransitionEvent{PlayerTransitionCause::explicitSkip, 1,
                                                                  QStringLiteral("t0"), QStringLiteral("t1")},
                                            true));
        // The skip itself is respected. It notes the context to be repaired, and the return to the
        // clock waits for the next natural change.
        QCOMPARE(h.runtime->repairContextId(), std::optional<QString>(QStringLiteral("b1@4")));
        // The player moves on from t1 to t2 by itself: the queue is re-seated at the clock's track.
        const auto outcome = await(h.runtime->onPlayerTransition(
            PlayerTransitionEvent{PlayerTransitionCause::naturalCompletion, 2, QStringLiteral("t1"),
                                  QStringLiteral("t2")},
            true));
        QCOMPARE(outcomeText(outcome), QStringLiteral("projected st-1/b1"));
        QCOMPARE(h.player.applied.size(), 2);
        QVERIFY(h.player.applied.last().reseat);
        // The clock stands at minute one, so the return goes to t0, although the player was moving
        // on to t2.
        QCOMPARE(h.player.applied.last().firstTrackId, QStringLiteral("t0"));
        QCOMPARE(h.runtime->repairContextId(), std::nullopt);

        // When the player already plays the clock's track, nothing is reloaded.
        h.time.advance(4min); // t1 is on air
        // Choosing a track in the queue arms the repair in the same way as a skip. At minute five
        // the natural change to t1 then matches the clock and clears it.
        await(h.runtime->onPlayerTransition(PlayerTransitionEvent{PlayerTransitionCause::queueSelection, 3,
                                                                  QStringLiteral("t0"), QStringLiteral("t2")},
                                            true));
        QCOMPARE(outcomeText(await(h.runtime->onPlayerTransition(
                     PlayerTransitionEvent{PlayerTransitionCause::naturalCompletion, 4, QStringLiteral("t2"),
                                           QStringLiteral("t1")},
                     true))),
                 QStringLiteral("unchanged"));
        QCOMPARE(h.player.applied.size(), 2);
        QCOMPARE(h.runtime->repairContextId(), std::nullopt);

        // A skip while the station is stopped arms nothing.
        await(h.runtime->onPlayerTransition(PlayerTransitionEvent{PlayerTransitionCause::explicitSkip, 5,
                                                                  QStringLiteral("t1"), QStringLiteral("t2")},
                                            false));
        QCOMPARE(h.runtime->repairContextId(), std::nullopt);
    }

    // The rows differ in what the network answers after the restore. The restored block is the
    // same in each, because it comes from the stored day.
    void startUpRestoresTheStoredBlockPausedWithoutASlot_data()
    {
        QTest::addColumn<QString>("network");
        QTest::addColumn<bool>("stopsAsUnpublished");
        QTest::newRow("fresh day") << "day" << false;
        QTest::newRow("offline") << "offline" << false;
        QTest::newRow("unpublished") << "unpublished" << true;
    }
    void startUpRestoresTheStoredBlockPausedWithoutASlot()
    {
        QFETCH(QString, network);
        QFETCH(bool, stopsAsUnpublished);
        RuntimeHarness h;
        h.storeDay(threeBlocks(4));
        if (network == u"day")
            h.repository.enqueue(kStation, threeBlocks(5));
        else if (network == u"offline")
            h.repository.offline(kStation);
        else
            h.repository.unpublished(kStation);
        // Minute 70 lies in b2, so the restore has to choose the block by the clock and not take
        // the first one stored.
        h.time.advance(70min);

        auto result = await(h.runtime->restore());

        QCOMPARE(outcomeText(result.outcome), QStringLiteral("projected st-1/b2"));
        QCOMPARE(h.player.applied.size(), 1);
        QCOMPARE(h.player.applied[0].intent, PlaybackIntent::paused);
        // A paused restore plays nothing, so it asks for no slot and the queue is handed over
        // without one.
        QVERIFY(!h.player.applied[0].hadSlot);
        QVERIFY(h.player.slotRequests.isEmpty());
        QVERIFY(h.runtime->followPlayerIntent());
        // The network refresh is returned as a separate future, so the stored block can be shown
        // without waiting for the answer.
        QVERIFY(result.freshen.has_value());
        // The lambda turns the future into a task that can be awaited. The future is passed as a
        // parameter and not captured, because parameters live in the coroutine while the temporary
        // lambda is gone after this statement.
        const auto reason = await([](Future<std::optional<StationStopReason>> f) -> Task<std::optional<StationStopReason>> {
            co_return co_await f;
        }(*result.freshen));
        QCOMPARE(reason.has_value(), stopsAsUnpublished);
        // Version 5 is held when the fetch gave a day. After a failure or an unpublished answer
        // the stored version stays.
        QCOMPARE(h.runtime->heldDay()->stationVersion, network == u"day" ? 5 : 4);

        // Block starts that follow keep the player's intent (paused here) and take no slot.
        h.time.advance(50min);
        QCOMPARE(outcomeText(tick(h, QStringLiteral("b2"))), QStringLiteral("projected st-1/b3"));
        QCOMPARE(h.player.applied.last().intent, PlaybackIntent::paused);
        QVERIFY(h.player.slotRequests.isEmpty());
    }

    void aStoredDayThatIsOverIsRetriedOnEachTickAndStartsPaused()
    {
        RuntimeHarness h;
        h.storeDay(makeDay(kStation, 4, base(), {{QStringLiteral("b1"), 0h, 1h, {0}}}));
        h.repository.offline(kStation);
        h.time.advance(2h);
        auto result = await(h.runtime->restore());
        QCOMPARE(outcomeText(result.outcome), QStringLiteral("unchanged"));
        // There is no restored block to freshen; the station is remembered instead, so that later
        // ticks can try again.
        QVERIFY(!result.freshen);
        QCOMPARE(h.runtime->restoreStationId(), std::optional<QString>(kStation));
        QCOMPARE(h.repository.requests.size(), 1);

        // Not active: every tick retries the station, throttled by the back-off.
        h.time.advance(1min);
        tick(h, std::nullopt, false, false);
        QCOMPARE(h.repository.requests.size(), 2);
        // The request a minute ago was the second failure, so the next wait is two minutes and
        // this tick sends nothing.
        h.time.advance(1min);
        tick(h, std::nullopt, false, false);
        QCOMPARE(h.repository.requests.size(), 2);

        h.repository.enqueue(kStation, makeDay(kStation, 5, base() + 2h, {{QStringLiteral("n1"), 0h, 2h, {1, 2}}}));
        // Two minutes have now passed since the last request, and the new day has a block on air
        // from hour two to hour four.
        h.time.advance(1min);
        QCOMPARE(outcomeText(tick(h, std::nullopt, false, false)), QStringLiteral("projected st-1/n1"));
        // The block starts paused even though it came from a tick, because the station was being
        // restored and nobody had pressed play.
        QCOMPARE(h.player.applied.last().intent, PlaybackIntent::paused);
        QCOMPARE(h.runtime->restoreStationId(), std::nullopt);
        QVERIFY(h.runtime->followPlayerIntent());
    }

    void unpublishedAndFailedStarts()
    {
        RuntimeHarness h;
        h.repository.unpublished(QStringLiteral("gone"));
        // With no station held, an unpublished one is reported as an outcome and not thrown.
        QCOMPARE(outcomeText(await(h.runtime->play(QStringLiteral("gone"), false, false))), QStringLiteral("stop due"));

        h.repository.enqueue(kStation, threeBlocks());
        await(h.runtime->play(kStation, false, false));
        // With st-1 held and both flags set, the same answer is thrown to the caller, and the
        // running station is left as it was.
        QCOMPARE(failureOf<StationUnavailableException>(h.runtime->play(QStringLiteral("gone"), true, true)),
                 QStringLiteral("StationUnavailableException(gone)"));
        QCOMPARE(h.runtime->contextId(), std::optional<QString>(QStringLiteral("b1@4")));

        // Offline with nothing stored for that station: the fetch failure reaches the caller.
        h.repository.offline(QStringLiteral("st-2"));
        QCOMPARE(failureOf(h.runtime->play(QStringLiteral("st-2"), true, true)), QStringLiteral("network unreachable"));
        // The failed start must not have replaced the day of the station that is held.
        QCOMPARE(h.runtime->heldDay()->stationId, kStation);
    }

    void aResetVoidsAStepThatWaits()
    {
        RuntimeHarness h;
        h.repository.enqueue(kStation, threeBlocks());
        // Set before the start, so that the fetch waits and the reset falls in the middle of it.
        h.repository.gate = std::make_shared<Promise<void>>();
        auto gate = h.repository.gate;
        TaskProbe<StationRuntimeOutcome> probe(h.runtime->play(kStation, false, false));
        QCOMPARE(outcomeText(h.runtime->reset()), QStringLiteral("cleared"));
        gate->setValue();
        QTRY_VERIFY(probe.done()); // the station day is saved first
        QVERIFY(probe.succeeded());
        // The step goes on after the gate opens, finds that it was voided and drops its result.
        // The day may reach the store, but neither the player nor the runtime takes it up.
        QCOMPARE(outcomeText(*probe.value()), QStringLiteral("unchanged"));
        QVERIFY(h.player.applied.isEmpty());
        QCOMPARE(h.runtime->heldDay(), std::nullopt);

        // A reset during the hand-over drops its result too.
        h.repository.enqueue(kStation, threeBlocks());
        h.player.handOverGate = std::make_shared<Promise<void>>();
        auto handOver = h.player.handOverGate;
        TaskProbe<StationRuntimeOutcome> second(h.runtime->play(kStation, false, false));
        // The reset has to come after the hand-over began. Without this wait it could fall in the
        // earlier step, which is the case already covered above.
        QTRY_VERIFY(h.runtime->pendingStart().has_value()); // once the station day is saved
        QCOMPARE(h.runtime->pendingStart()->contextId, QStringLiteral("b1@4"));
        h.runtime->reset();
        handOver->setValue();
        QTRY_VERIFY(second.done());
        QCOMPARE(outcomeText(*second.value()), QStringLiteral("unchanged"));
        // The hand-over itself succeeded, yet its late result must not bring back a context that
        // the reset has cleared.
        QCOMPARE(h.runtime->contextId(), std::nullopt);
        QCOMPARE(h.runtime->pendingStart(), std::nullopt);
    }

    void chainCurrencyInTheStationsZone_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<bool>("covers");
        // 2026-01-01T20:00Z is already 2026-01-02 03:00 in Ho Chi Minh City.
        QTest::newRow("today there") << "2026-01-02" << "Asia/Ho_Chi_Minh" << true;
        // A chain dated yesterday still counts as current, so a station is not treated as outdated
        // right after its midnight.
        QTest::newRow("yesterday there") << "2026-01-01" << "Asia/Ho_Chi_Minh" << true;
        QTest::newRow("two days ago") << "2025-12-31" << "Asia/Ho_Chi_Minh" << false;
        // The same date is only yesterday in UTC.
        QTest::newRow("yesterday in UTC") << "2025-12-31" << "UTC" << true;
        QTest::newRow("malformed") << "2026-1" << "Asia/Ho_Chi_Minh" << false;
        // The text has the right shape but names no real day, so checking the pattern alone would
        // not be enough.
        QTest::newRow("not a date") << "2026-02-30" << "Asia/Ho_Chi_Minh" << false;
        QTest::newRow("unknown zone") << "2026-01-02" << "Mars/Olympus" << false;
        QTest::newRow("no zone") << "2026-01-02" << "" << false;
    }
    void chainCurrencyInTheStationsZone()
    {
        QFETCH(QString, date);
        QFETCH(QString, zone);
        QFETCH(bool, covers);
        // Twenty hours after the start, which is the 20:00Z that the rows are worked out for.
        RuntimeHarness h(base() + 20h);
        QVERIFY(!h.runtime->chainCoversNow(date, zone)); // nothing held yet
        // The block lasts the whole day so that one is on air at hour 20 and the start has
        // something to hold. Its own date plays no part, since the date to judge is passed in.
        h.repository.enqueue(kStation, makeDay(kStation, 4, base(), {{QStringLiteral("b1"), 0h, 24h, {0}}}));
        await(h.runtime->play(kStation, false, false));
        QCOMPARE(h.runtime->chainCoversNow(date, zone), covers);
        QVERIFY(!h.runtime->chainCoversNow(std::nullopt, zone));
    }

    void reconnectsAreThrottledAndRefreshTimersReplaceEachOther()
    {
        RuntimeHarness h;
        QVERIFY(h.runtime->shouldReconcileOnReconnect(base()));
        QVERIFY(!h.runtime->shouldReconcileOnReconnect(base() + 29s));
        // The thirty seconds count from the last accepted call. Had the refused call at 29 seconds
        // started the time anew, this one would be refused too.
        QVERIFY(h.runtime->shouldReconcileOnReconnect(base() + 30s));

        QStringList fired;
        h.runtime->armJitteredRefresh(100s, [&fired] { fired << QStringLiteral("first"); });
        // Arming again drops the earlier timer, even though the new one is due sooner.
        h.runtime->armJitteredRefresh(20s, [&fired] { fired << QStringLiteral("second"); });
        // Long enough for both delays, so the missing first entry means that its timer was
        // replaced and not that it is still to come.
        h.time.advance(120s);
        QCOMPARE(fired, QStringList{QStringLiteral("second")});
        h.runtime->armJitteredRefresh(10s, [&fired] { fired << QStringLiteral("third"); });
        // A reset also drops an armed refresh, so a station that was left is not refreshed later.
        h.runtime->reset();
        h.time.advance(20s);
        QCOMPARE(fired.size(), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationQueueRuntime)
#include "tst_station_queue_runtime.moc"
