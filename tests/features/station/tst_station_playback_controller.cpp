// The station playback controller on virtual time with the real runtime, stored chain, warm-up and
// attribution log over a recording player: admission, switches, stops, releases, refresh notices,
// play mode, attribution during a block start, the start-up restore and the audio-data clear.

#include "station_controller_kit.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Drives the station controller through hours of playing without waiting, by moving a manual clock
// and scripting what the repository and the player do. A test starts a station, then advances
// time, queues a repository answer or moves the player, settles pending work and reads the
// published state. Gates, which are promises the fakes wait on, hold a step half-way so that
// events arriving in that window can be tested. Context ids join block and version, as in b1@4,
// and the player's channel is compared with them to see whether the queue still belongs to the
// station.
const QString kStation = QStringLiteral("st-1");

UtcTime base()
{
    return ManualTime::defaultStart();
}

// The blocks meet without gaps at 1 h and 2 h after the base time, so a single minute is enough to
// cross from one to the next. b1 and b2 share no track, while t0 is in both b1 and b3.
StationDay threeBlocks(qint64 version = 4, const QString &stationId = kStation)
{
    return makeDay(stationId, version, base(),
                   {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2}},
                    {QStringLiteral("b2"), 1h, 2h, {3, 4}},
                    {QStringLiteral("b3"), 2h, 3h, {5, 0}}});
}

// The harness is constructed from the repository and the player, so both must be declared before
// it. Members are destroyed in reverse order, which lets the harness go first.
struct Fixture {
    ScriptedStationRepository repository;
    FakeStationPlayer player;
    ControllerHarness h{repository, player};

    void playStation(const QString &id = kStation, qint64 version = 4)
    {
        repository.enqueue(id, threeBlocks(version, id));
        await(h.controller->play(id));
    }
};

} // namespace

class TestStationPlaybackController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void playPublishesTheBlockAndTicksFollowBoundaries()
    {
        Fixture f;
        f.playStation();
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b1")));
        QCOMPARE(f.h.state().timezone, QStringLiteral("Asia/Ho_Chi_Minh"));
        QVERIFY(f.h.controller->isActive());
        // 59 minutes is still inside b1. The next minute lands exactly on the boundary, and that
        // instant already belongs to b2.
        f.h.time.advance(59min);
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b1")));
        f.h.time.advance(1min);
        f.h.settle();
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b2")));
        QCOMPARE(f.player.lastChannel(), QStringLiteral("b2@4"));
        // Warm runs followed the block starts.
        QCOMPARE(f.h.warmedTracks.mid(0, 3), QStringList({"t0", "t1", "t2"}));
    }

    void closedAdmissionQueuesNothing()
    {
        Fixture f;
        f.playStation();
        // A refresh that waits on the network holds the lock, so the drain waits for it.
        f.repository.gate = std::make_shared<Promise<void>>();
        // This copy keeps the promise reachable for setValue() whatever the repository does with
        // its own pointer.
        auto gate = f.repository.gate;
        f.repository.enqueue(kStation, threeBlocks(4));
        f.h.controller->reconcileOnReconnect();
        TaskProbe<StationAudioMaintenanceSnapshot> first(f.h.controller->closeAndDrainForAudioClear());
        // A second close during the drain joins it: both finish once the refresh lets go of the
        // lock.
        TaskProbe<StationAudioMaintenanceSnapshot> second(f.h.controller->closeAndDrainForAudioClear());
        QVERIFY(!first.done());
        // Reopening is refused with an exception until the drain is over, and the refusal does not
        // disturb the two waiting calls, which succeed below.
        QCOMPARE(failureText([&f] { f.h.controller->reopenAdmissionAfterAudioClear(); }),
                 QStringLiteral("cannot reopen station admission while draining"));
        gate->setValue();
        f.h.settle();
        QVERIFY(first.succeeded() && second.succeeded());
        QCOMPARE(*first.value(), (StationAudioMaintenanceSnapshot{true, true}));
        QCOMPARE(f.h.state(), StationPlaybackState{});
        QVERIFY(!f.h.prefetch.admissionOpen());

        // Counted after the close, so that a request started by one of the following events would
        // show as a difference.
        const auto requests = f.repository.requests.size();
        QCOMPARE(failureOf<StationAudioAdmissionClosedException>(f.h.controller->play(kStation)),
                 QStringLiteral("StationAudioAdmissionClosedException"));
        f.h.controller->reconcileOnReconnect();
        f.h.controller->onStationUpdated(kStation, 9);
        // Three hours pass every block boundary of the day, so a tick still at work would have
        // changed the state.
        f.h.time.advance(3h);
        f.h.settle();
        QCOMPARE(f.repository.requests.size(), requests);
        QCOMPARE(f.h.state(), StationPlaybackState{});
        // The support route turns the closed admission into a failed outcome, where play() throws.
        QCOMPARE(await(f.h.controller->playForSupport(kStation)),
                 SupportPlaybackApplicationOutcome::failed(SupportPlaybackApplicationReason::operationFailed));

        // Reopening only allows new starts. The station that played before the close does not come
        // back, not even after another minute on the clock.
        f.h.controller->reopenAdmissionAfterAudioClear();
        QVERIFY(f.h.prefetch.admissionOpen());
        QCOMPARE(f.h.state(), StationPlaybackState{});
        f.h.time.advance(1min);
        QCOMPARE(f.h.state(), StationPlaybackState{});
    }

    // With a station playing, a refused switch has to be without effect: play() throws, and both
    // the state and the player's channel stay as they were. From idle, as in the next test, the
    // same answer lets play() complete normally and is shown as a stop.
    void anUnpublishedSwitchKeepsTheOldStation()
    {
        Fixture f;
        f.playStation();
        const auto before = f.h.state();
        f.repository.unpublished(QStringLiteral("gone"));
        QCOMPARE(failureOf<StationUnavailableException>(f.h.controller->play(QStringLiteral("gone"))),
                 QStringLiteral("StationUnavailableException(gone)"));
        QCOMPARE(f.h.state(), before);
        QCOMPARE(f.player.channel, QStringLiteral("b1@4"));
        // The spaces around the id make no difference, and the refusal arrives as an outcome
        // instead of an exception.
        QCOMPARE(await(f.h.controller->playForSupport(QStringLiteral(" gone "))),
                 SupportPlaybackApplicationOutcome::rejected(SupportPlaybackApplicationReason::stationUnavailable));
    }

    void anUnpublishedStartShowsTheStopUntilDismissed()
    {
        Fixture f;
        f.repository.unpublished(QStringLiteral("gone"));
        await(f.h.controller->play(QStringLiteral("gone")));
        // No station was held, so the id stays empty and only the reason is published. A running
        // station that gets stopped keeps its id in the state.
        QCOMPARE(f.h.state().stationId, std::nullopt);
        QCOMPARE(f.h.state().stopReason, std::optional(StationStopReason::unpublished));
        f.h.controller->dismissStop();
        QCOMPARE(f.h.state(), StationPlaybackState{});
    }

    void supportStartsAreMappedToOutcomes()
    {
        Fixture f;
        using Outcome = SupportPlaybackApplicationOutcome;
        using Reason = SupportPlaybackApplicationReason;
        // A blank id is turned down before the repository is asked, as the empty request list
        // shows.
        QCOMPARE(await(f.h.controller->playForSupport(QStringLiteral("  "))), Outcome::rejected(Reason::invalidArgument));
        QVERIFY(f.repository.requests.isEmpty());
        f.repository.offline(QStringLiteral("st-9"));
        // No day of st-9 has been stored to fall back on, so being offline gives a failed outcome,
        // not a rejected one.
        QCOMPARE(await(f.h.controller->playForSupport(QStringLiteral("st-9"))), Outcome::failed(Reason::operationFailed));
        f.repository.enqueue(kStation, threeBlocks());
        QCOMPARE(await(f.h.controller->playForSupport(kStation)), Outcome::applied());
        // Re-starting the held station after it was unpublished: it stops.
        f.repository.unpublished(kStation);
        // The reason is stationStopped because this id is the held station; an unpublished station
        // that is not held gives stationUnavailable, as in the switch test above.
        QCOMPARE(await(f.h.controller->playForSupport(kStation)), Outcome::rejected(Reason::stationStopped));
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
    }

    // An unpublished answer to a refresh is only noted at first: the music goes on and the stored
    // chain stays. The next track change applies the stop, which pauses the player once, publishes
    // the reason and clears the stored chain and the attribution log.
    void anUnpublishedRefreshStopsAtTheNextTrackChange()
    {
        Fixture f;
        f.playStation();
        f.h.time.advance(1min);
        f.repository.unpublished(kStation);
        f.h.controller->reconcileOnReconnect();
        f.h.settle();
        QCOMPARE(f.h.state().stopReason, std::nullopt);
        QCOMPARE(f.player.pauses, 0);
        QVERIFY(f.h.store.load(kStationDevice).has_value());

        f.player.moveTo(QStringLiteral("t1"), PlayerTransitionCause::naturalCompletion);
        f.h.settle();
        QCOMPARE(f.player.pauses, 1);
        QCOMPARE(f.h.state().stopReason, std::optional(StationStopReason::unpublished));
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
        QCOMPARE(f.h.store.load(kStationDevice), std::nullopt);
        QVERIFY(f.h.attribution.entries().isEmpty());
        // Stopped: ticks leave it alone.
        f.h.time.advance(2h);
        // The clock stands at 2 h 1 min, inside b3, yet the state still names b1: a stopped
        // station no longer follows the boundaries.
        f.h.settle();
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b1")));
        f.h.controller->dismissStop();
        QCOMPARE(f.h.state(), StationPlaybackState{});
    }

    // Staff skipped within the station queue, so the next natural change would put the queue back on
    // the clock. Once the unpublished station's stop is applied, that repair is forgotten: letting
    // the stopped queue play on must not start the unpublished block again.
    void anAppliedStopForgetsTheRepairAfterNavigation()
    {
        Fixture f;
        f.playStation();
        f.h.time.advance(1min);
        f.h.settle();
        // An explicit skip leaves the queue out of step with the clock, so the runtime notes b1@4
        // as the context to repair.
        f.player.moveTo(QStringLiteral("t2"), PlayerTransitionCause::explicitSkip);
        f.h.settle();
        QCOMPARE(f.h.runtime->repairContextId(), std::optional<QString>(QStringLiteral("b1@4")));

        f.repository.unpublished(kStation);
        f.h.controller->reconcileOnReconnect();
        f.h.settle();
        QCOMPARE(f.h.state().stopReason, std::nullopt);

        // The next track change applies the stop (a state of the new track; no transition event, so
        // nothing but the stop touches the repair).
        f.player.select(f.player.queue.at(1));
        f.h.settle();
        QCOMPARE(f.h.state().stopReason, std::optional(StationStopReason::unpublished));
        QCOMPARE(f.player.pauses, 1);
        QCOMPARE(f.h.runtime->repairContextId(), std::nullopt);
        // Staff resume the queue; it plays on to its next track without being reseated.
        const auto applied = f.player.applied.size();
        // With the repair note still in place, this natural change would apply the block again and
        // the count taken above would grow.
        f.player.moveTo(QStringLiteral("t2"), PlayerTransitionCause::naturalCompletion);
        f.h.settle();
        QCOMPARE(f.player.applied.size(), applied);
        QCOMPARE(f.h.state().stopReason, std::optional(StationStopReason::unpublished));
    }

    // A release differs from a stop. The player has already gone to another channel, so the
    // controller empties its state, the runtime and the stored chain but must not pause, since
    // that would silence the channel just chosen.
    void playingALibraryChannelReleasesTheStation()
    {
        Fixture f;
        f.playStation();
        QVERIFY(f.h.store.load(kStationDevice).has_value());
        f.player.playOtherChannel(QStringLiteral("library-42"));
        f.h.settle();
        QCOMPARE(f.h.state(), StationPlaybackState{});
        QCOMPARE(f.h.runtime->contextId(), std::nullopt);
        QCOMPARE(f.h.store.load(kStationDevice), std::nullopt);
        QVERIFY(f.h.logged(QStringLiteral(
            "player moved to channel \"library-42\" while the station owned \"b1@4\"; releasing the station queue")));
        // The player goes on with the other channel.
        QCOMPARE(f.player.channel, QStringLiteral("library-42"));
        QCOMPARE(f.player.pauses, 0);
    }

    // While the hand-over is held, the runtime already has b2@4 as its pending start. In this
    // window both that id and the old b1@4 have to count as the station's own; accepting just one
    // of them would release the station in the middle of a normal block change.
    void aBlockStartIsNotAMoveAwayAndItsFirstTrackBelongsToTheNewBlock()
    {
        Fixture f;
        f.playStation();
        f.h.time.advance(59min);
        f.h.settle();
        // The hand-over of b2 waits; meanwhile the player publishes the old track, then b2's first.
        f.player.handOverGate = std::make_shared<Promise<void>>();
        auto gate = f.player.handOverGate;
        f.player.channel = QStringLiteral("b1@4");
        f.h.time.advance(1min);
        QCOMPARE(f.h.runtime->pendingStart()->contextId, QStringLiteral("b2@4"));
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
        QCOMPARE(f.player.channel, QStringLiteral("b2@4"));
        // t3 opens b2, and it is credited to b2 although the hand-over has not finished.
        QCOMPARE(f.h.attribution.lookup(QStringLiteral("t3")),
                 std::optional(StationPlayAttribution{QStringLiteral("t3"), kStation, QStringLiteral("b2"),
                                                      QStringLiteral("src-3")}));
        // A state of the old context published in the window releases nothing either.
        f.player.channel = QStringLiteral("b1@4");
        f.player.select(PlayerTrack{.id = QStringLiteral("t2")});
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
        f.player.channel = QStringLiteral("b2@4");
        gate->setValue();
        f.h.settle();
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b2")));
        QCOMPARE(f.h.runtime->pendingStart(), std::nullopt);
    }

    // The slot for the next block is asked for before the hand-over; while the service answers,
    // the player still shows the old block and may publish a state of it (a track change, a
    // position). That is no move away: the station must not let its queue go.
    void aStateOfTheOldBlockWhileTheSlotIsAskedForReleasesNothing()
    {
        Fixture f;
        f.playStation();
        f.h.time.advance(59min);
        f.h.settle();
        const auto slot = std::make_shared<Promise<void>>();
        // This gate holds an earlier step than the hand-over gate of the previous test: the slot
        // for b2@4 has been requested but not granted, so the player still shows b1@4.
        f.player.slotGate = slot;
        f.player.channel = QStringLiteral("b1@4");
        f.h.time.advance(1min);
        QCOMPARE(f.player.slotRequests.last(), QStringLiteral("b2@4"));
        f.player.select(PlayerTrack{.id = QStringLiteral("t2")});
        // Queued handlers get their turn here, so a release that was merely posted would show
        // before the checks.
        QCoreApplication::processEvents();
        QCOMPARE(f.h.state().stationId, std::optional<QString>(kStation));
        QVERIFY(!f.h.logged(QStringLiteral("releasing the station queue")));

        slot->setValue();
        f.h.settle();
        QCOMPARE(f.player.channel, QStringLiteral("b2@4"));
        QCOMPARE(f.h.state().blockId, std::optional<QString>(QStringLiteral("b2")));
        QCOMPARE(f.h.runtime->pendingStart(), std::nullopt);
    }

    void stationUpdatedNoticesRefreshAfterTheJitter()
    {
        Fixture f;
        // A day long enough that no horizon top-up refreshes it meanwhile.
        const auto longDay = [](qint64 version) {
            return makeDay(kStation, version, base(),
                           {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2}}, {QStringLiteral("b2"), 1h, 24h, {3, 4}}});
        };
        f.repository.enqueue(kStation, longDay(4));
        await(f.h.controller->play(kStation));
        const auto requests = [&f] { return f.repository.requests.size(); };
        // This local hides the function base() from here on. longDay is written above it and so
        // still uses the function.
        const auto base = requests();
        // None of these three notices causes a request: one names a different station, one an
        // older version than the one held, and one the held version while its chain has the
        // current date.
        f.h.controller->onStationUpdated(QStringLiteral("other"), 9);
        f.h.controller->onStationUpdated(kStation, 3);
        // Same version, chain dated today in the station's zone.
        f.h.controller->onStationUpdated(kStation, 4);
        f.h.time.advance(3min);
        f.h.settle();
        QCOMPARE(requests(), base);

        f.repository.enqueue(kStation, longDay(5));
        // The jitter is the wait between the notice and the refresh. With 120000 ms there is no
        // request at 119999 ms, and the last millisecond brings it.
        f.h.jitterMs = 120000;
        f.h.controller->onStationUpdated(kStation, 5);
        f.h.time.advance(119999ms);
        QCOMPARE(requests(), base);
        f.h.time.advance(1ms);
        f.h.settle();
        QCOMPARE(requests(), base + 1);
        QCOMPARE(f.h.state().stationVersion, 5);

        // Same version with an older chain: refreshed too; a second notice replaces the first timer.
        StationDay older = longDay(6);
        // The date alone decides here: the notice below repeats version 6, and the older chain
        // date is what makes it worth a request.
        older.chainLocalDate = QStringLiteral("2025-12-20");
        f.repository.enqueue(kStation, older);
        await(f.h.controller->play(kStation));
        QCOMPARE(f.h.state().chainLocalDate, std::optional<QString>(QStringLiteral("2025-12-20")));
        f.repository.enqueue(kStation, longDay(6));
        f.h.jitterMs = 60000;
        f.h.controller->onStationUpdated(kStation, 6);
        // The first timer is due after 60 s, the second at once. Two minutes pass both, so a first
        // timer left alive would add a request. The total of base + 3 is one for version 5, one
        // for play() and one for the two notices together.
        f.h.jitterMs = 0;
        f.h.controller->onStationUpdated(kStation, 6);
        f.h.time.advance(2min);
        f.h.settle();
        QCOMPARE(requests(), base + 3);
    }

    void theUpdateJitterSpreadsOverTwoMinutes()
    {
        qint64 low = StationPlaybackController::kMaxUpdateJitterMs;
        qint64 high = 0;
        for (int i = 0; i < 2000; ++i) {
            const qint64 delay = drawStationUpdateJitterMs();
            QVERIFY(delay >= 0 && delay <= 120000);
            low = std::min(low, delay);
            high = std::max(high, delay);
        }
        // Two thousand draws that all miss the first or last tenth would mean no spread at all.
        QVERIFY(low < 12000);
        // With evenly spread draws, each one misses a given tenth of the range with a chance of
        // 0.9, and 2000 in a row do so with 0.9 to the power of 2000, below 10 to the power of
        // -90. Bad luck will not fail this test.
        QVERIFY(high > 108000);
    }

    // Refreshes are limited by elapsed time: the call at 0 s asks, the one at 10 s is dropped, and
    // the one at 30 s asks again. Two answers are queued so that each request finds one.
    void twoReconnectsTenSecondsApartRefreshOnce()
    {
        Fixture f;
        f.playStation();
        f.repository.enqueue(kStation, threeBlocks(4));
        f.repository.enqueue(kStation, threeBlocks(4));
        const auto before = f.repository.requests.size();
        f.h.controller->reconcileOnReconnect();
        f.h.time.advance(10s);
        f.h.controller->reconcileOnReconnect();
        f.h.settle();
        QCOMPARE(f.repository.requests.size(), before + 1);
        f.h.time.advance(20s);
        f.h.controller->reconcileOnReconnect();
        f.h.settle();
        QCOMPARE(f.repository.requests.size(), before + 2);
    }

    // The options are put back within the call that changes them, as the checks follow without
    // settling. Shuffle off and loop all hold while a station plays; after clearStation() the
    // player keeps what was chosen.
    void shuffleAndLoopChangesAreUndoneWhileAStationPlays()
    {
        Fixture f;
        f.playStation();
        f.player.setShuffle(true);
        QVERIFY(!f.player.currentOptions.shuffleEnabled);
        f.player.setLoopAll(false);
        QCOMPARE(f.player.currentOptions.loopMode, VenueLoopMode::all);
        f.h.controller->clearStation();
        f.player.setShuffle(true);
        QVERIFY(f.player.currentOptions.shuffleEnabled);
    }

    // A refresh that changes the playing block is held back as pendingApply, so t0 is not cut off.
    // When t0 completes, the new version of b1 is applied from t1 on, under the new context id
    // b1@5.
    void aChangedBlockStartsAtTheNextTrackChange()
    {
        Fixture f;
        f.playStation();
        f.h.time.advance(2min);
        f.repository.enqueue(kStation, makeDay(kStation, 5, base(),
                                               {{QStringLiteral("b1"), 0h, 1h, {0, 1, 2, 3}},
                                                {QStringLiteral("b2"), 1h, 2h, {3, 4}}}));
        f.h.controller->reconcileOnReconnect();
        f.h.settle();
        QVERIFY(f.h.state().pendingApply);
        // Still the single start from playStation(); the refresh has sent no new queue to the
        // player.
        QCOMPARE(f.player.applied.size(), 1);
        f.player.moveTo(QStringLiteral("t1"), PlayerTransitionCause::naturalCompletion);
        f.h.settle();
        QVERIFY(!f.h.state().pendingApply);
        QCOMPARE(f.h.state().stationVersion, 5);
        QCOMPARE(f.player.lastChannel(), QStringLiteral("b1@5"));
        // The track after the one playing when the refresh arrived (t0).
        QCOMPARE(f.player.applied.last().firstTrackId, QStringLiteral("t1"));
    }

    // 70 minutes after the base time lies in b2, so the restore has to pick the block by the clock
    // and not take the first one. The chain must be in the store, and the unpublished answer
    // scripted, before build() starts the controller.
    void startUpRestoresTheStoredChainPaused()
    {
        ScriptedStationRepository repository;
        FakeStationPlayer player;
        ControllerHarness h(repository, player, base() + 70min, false);
        h.storeDay(threeBlocks(4));
        repository.unpublished(kStation);
        h.build();
        h.settle();
        QCOMPARE(h.state().blockId, std::optional<QString>(QStringLiteral("b2")));
        QCOMPARE(player.applied.size(), 1);
        QCOMPARE(player.applied[0].intent, PlaybackIntent::paused);
        QVERIFY(player.slotRequests.isEmpty());
        // The background freshening found the station unpublished: stopped, without a pause.
        QCOMPARE(h.state().stopReason, std::optional(StationStopReason::unpublished));
        // Nothing was playing, so the stop takes effect without waiting for a track change, and
        // there is nothing to pause.
        QCOMPARE(player.pauses, 0);
    }

    // Two hours cross two block starts, yet the player has only the first start on record, so
    // disposal has ended the block changes. A later play() is refused with the same exception as
    // during the audio clear.
    void disposalStopsEverything()
    {
        Fixture f;
        f.playStation();
        f.h.controller->dispose();
        f.h.time.advance(2h);
        QCOMPARE(f.player.applied.size(), 1);
        QCOMPARE(f.h.runtime->contextId(), std::nullopt);
        QCOMPARE(failureOf<StationAudioAdmissionClosedException>(f.h.controller->play(kStation)),
                 QStringLiteral("StationAudioAdmissionClosedException"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationPlaybackController)
#include "tst_station_playback_controller.moc"
