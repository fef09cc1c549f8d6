// The crossfade coordinator on virtual time over fake players: standby lead, the due transition,
// promotion and the equal-power overlap, the resets, and the selected-deck streams.

#include "features/player/data/audio/crossfade_playback_coordinator.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QScopeGuard>
#include <QTest>

#include <map>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Tests drive a real CrossfadePlaybackCoordinator through a Rig, which supplies its clock,
// players, settings, queue registry and source preparation. The usual path is startTrack, then
// publish with the successors, then a position near the end of the first deck, which makes the
// coordinator ask Preparer for the successor's source and later announce a due. promoteSuccessor
// hands that due back, and virtual time then carries the fade along. The first deck's position and
// the virtual clock move separately: tests set the one and advance the other. Results are mostly
// read right after the step that causes them, so the order of the steps is part of what is tested.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    t.title = id;
    return t;
}

// The engine's standby source preparation: one fake lease per request.
struct Preparer {
    QStringList requested;
    // Holds the counter of the latest lease made for a track. The pointer is shared with the
    // lease, so the count can still be read once the lease itself is gone. A track without an
    // entry never got a lease, which some tests check as such.
    std::map<QString, std::shared_ptr<int>> disposals;
    // The cancellation each request was given, by track.
    std::map<QString, PreparationCancellation> cancellations;
    // Makes the requests that come from now on wait at a gate. It does not open a gate that is
    // already there; that takes release(). Tests clear it before they call release(), because the
    // end of one preparation can start the next, which would otherwise wait at a new gate.
    bool hold = false;
    // Plays a source preparation that finishes with a lease although it was cancelled, so that a
    // test can see what becomes of a lease that comes too late.
    bool ignoreCancellation = false;
    std::optional<Promise<void>> gate;

    // Both arguments are taken by value, so the coroutine's frame keeps them over the wait at the
    // gate, when the caller's own track may be gone.
    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack track, PreparationCancellation cancellation)
    {
        // Recorded before the wait, so a test can see the request while its preparation is still
        // held.
        requested << track.id;
        cancellations.insert_or_assign(track.id, cancellation);
        if (hold) {
            // There is room for one gate: a second held request would replace the first one's
            // promise, so tests hold one preparation at a time.
            gate.emplace();
            const auto released = gate->future();
            co_await released;
        }
        // Looked at after the gate, so a cancellation that arrives during the wait counts. It then
        // ends in an exception and no lease is made, hence no entry in disposals.
        if (cancellation.isCancelled() && !ignoreCancellation)
            throw PreparationCancelledException(track.id);
        auto lease = std::make_unique<FakeSourceLease>(track.id);
        disposals[track.id] = lease->disposals;
        co_return lease;
    }
    void release()
    {
        if (!gate)
            return;
        // The promise is moved out and the member emptied before the value is set. Setting it can
        // let the waiting preparation go on and a further request put a new gate in the member,
        // which a later reset would destroy.
        auto g = std::move(*gate);
        gate.reset();
        g.setValue();
    }
    int disposalsOf(const QString &id) const
    {
        // Zero means either no lease or a lease not yet released; tests that must tell the two
        // apart look at disposals itself.
        const auto it = disposals.find(id);
        return it == disposals.end() ? 0 : *it->second;
    }
};

// Members are destroyed in reverse order, so the coordinator goes before the clock, the registry,
// the preparer and the journal it reaches through pointers and captures. Keep it declared after
// them.
struct Rig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    QueueProjectionConsumerRegistry registry{logger};
    // The coordinator reads this setting through a callback. Changing it alone does not announce
    // the switch, so tests set it first and then call applyCrossfadeEnabled with the same value.
    bool crossfade = true;
    Preparer preparer;
    // Copied into the second player when its factory runs, so it must be set before the first
    // preparation asks for a second deck. Later changes go to second->behaviour.
    FakeAudioPlayer::Behaviour secondBehaviour;
    std::map<QString, double> gains;
    // Calls of both players in one list, prefixed with the player's name, as in "first: stop". It
    // shows the order between decks, which the separate lists of calls cannot.
    QStringList journal;
    // These two point at players owned by the coordinator's decks. The second stays null until a
    // second deck has been made.
    FakeAudioPlayer *first = nullptr;
    FakeAudioPlayer *second = nullptr;
    std::unique_ptr<CrossfadePlaybackCoordinator> coordinator;

    std::vector<CrossfadeTransitionDue> dues;
    std::vector<SelectedDeckIdentity> completions;
    StreamSubscription dueSubscription;
    StreamSubscription completionSubscription;

    explicit Rig(std::optional<Duration> trackLength = 40s)
    {
        auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("first"));
        // The first player's position stays where a test puts it, however far virtual time is
        // advanced. A test can so run out a fade or a time limit without moving track A towards
        // its end.
        player->behaviour.advances = false;
        player->behaviour.loadedDuration = trackLength;
        player->journal = &journal;
        // Taken before the player is moved into its deck further down; afterwards the local
        // pointer is empty.
        first = player.get();

        CrossfadePlaybackCoordinator::Inputs in(logger);
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.secondDeckFactory = [this] {
            auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("second"));
            player->behaviour = secondBehaviour;
            player->journal = &journal;
            second = player.get();
            return std::make_unique<PlayerDeck>(std::move(player), logger);
        };
        in.crossfadeEnabled = [this] { return crossfade; };
        in.prepareStandbySource = [this](const PlayerTrack &t, qint64, PreparationCancellation c) {
            return preparer.prepare(t, c);
        };
        in.queue = &registry;
        in.firstDeck = std::make_unique<PlayerDeck>(std::move(player), logger);
        // A track without a stored gain gives no value, and its full volume is then 1.0, as the
        // fade tests expect.
        in.trackGainDb = [this](const QString &id) -> std::optional<double> {
            const auto it = gains.find(id);
            return it == gains.end() ? std::nullopt : std::optional<double>(it->second);
        };
        in.clock = &time;
        in.scheduler = &time;
        coordinator = std::make_unique<CrossfadePlaybackCoordinator>(std::move(in));
        dueSubscription = coordinator->transitionDueStream().listen([this](const auto &due) { dues.push_back(due); });
        completionSubscription = coordinator->selectedCompletions().listen([this](const auto &id) { completions.push_back(id); });
    }

    // The subscriptions end first, so nothing emitted during disposal reaches the vectors.
    // Disposal is awaited while the clock and the players still exist. A preparation or volume
    // write still held here could keep it from ending, so tests release what they hold.
    ~Rig()
    {
        dueSubscription.cancel();
        completionSubscription.cancel();
        if (coordinator)
            test::await(coordinator->dispose());
    }

    // The cast holds because the players of both decks are made in this Rig as FakeAudioPlayer.
    // The answer changes with a promotion: after it, this is the second player.
    FakeAudioPlayer &selected() const { return static_cast<FakeAudioPlayer &>(coordinator->decks().selectedDeck().player()); }

    // The order starts with the current track, while the successors leave it out. A higher
    // generation stands for a newer state of the queue, even when the tracks are the same.
    void publish(qint64 generation, const QString &current, const QStringList &successors)
    {
        EffectiveQueueProjection projection;
        projection.generation = generation;
        projection.currentTrackId = current;
        projection.order << track(current);
        for (const auto &id : successors) {
            projection.order << track(id);
            projection.successors << track(id);
        }
        registry.publish(projection);
    }

    // Installs `id` on the selected deck and starts it: playing, at 0.1 s.
    bool startTrack(const QString &id, qint64 epoch)
    {
        // The identity is adopted before the source goes in, so what the deck reports from this
        // source on can be tied to this track and epoch.
        coordinator->adoptSelectedIdentity(id, epoch, std::make_shared<AudioSourceBinding>(id, epoch, PlaybackSourceType::cacheHit));
        test::await(coordinator->installSelected(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>())));
        coordinator->applyIntent(PlaybackIntent::playing);
        // The start is probed and not awaited: it ends once the position moves, and on this deck
        // that takes the setPosition on the next line. Awaiting it here would leave nobody to move
        // the position.
        TaskProbe<> start(coordinator->play());
        selected().setPosition(100ms);
        return start.succeeded();
    }

    // A/B prepared: A plays with 30 s left and B waits on the second deck.
    bool prepareSuccessor()
    {
        if (!startTrack(QStringLiteral("A"), 1))
            return false;
        publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        first->setPosition(10s);
        return coordinator->standby().holds(QStringLiteral("B"));
    }

    // A/B with the due announced and committed; returns the promotion (the fade starts at its end).
    TaskProbe<std::optional<PromotedStandby>> promoteSuccessor()
    {
        first->setPosition(37100ms);
        // Without an announced due, an empty one is passed on instead of calling back() on an
        // empty vector, which is undefined. The test then fails on its own checks.
        const auto due = dues.empty() ? CrossfadeTransitionDue{} : dues.back();
        TaskProbe<std::optional<PromotedStandby>> promotion(coordinator->promote(due, 2));
        // Gives the incoming deck time to get going, which the promotion waits for. With
        // secondBehaviour.advances off, the promotion is still running when this returns.
        time.advance(100ms);
        return promotion;
    }

    bool logged(const QString &message) const
    {
        return std::any_of(log.sink.records.begin(), log.sink.records.end(),
                           [&](const LogRecord &r) { return r.message == message; });
    }
};

bool near(double a, double b)
{
    // The tolerance allows for expected gains written with four decimals: 0.7071 stands for
    // 0.70710678.
    return std::abs(a - b) < 1e-3;
}

} // namespace

// The class has no fields: each test builds its own Rig, so neither the order of the tests nor an
// early return from a failed check reaches another test.
class TestCrossfadeCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theSuccessorIsPreparedInTheLastThirtySeconds()
    {
        Rig rig;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        // The track is 40 s long: at 9 s there are 31 s left and nothing is requested, at 10 s
        // exactly 30 s are left and the successor is.
        rig.first->setPosition(9s);
        QVERIFY(rig.preparer.requested.isEmpty());
        rig.first->setPosition(10s);
        QCOMPARE(rig.preparer.requested, QStringList{QStringLiteral("B")});
        QVERIFY(rig.coordinator->standby().holds(QStringLiteral("B")));
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::standby);
        // Silenced before its source was installed.
        QCOMPARE(rig.second->calls.mid(0, 2), (QStringList{QStringLiteral("volume 0"), QStringLiteral("setSource")}));
        QVERIFY(rig.logged(QStringLiteral("standby prepared for B (generation 1)")));
        // Further position reports within the last thirty seconds do not request the same
        // successor again.
        rig.first->setPosition(11s);
        QCOMPARE(rig.preparer.requested.size(), 1);
    }

    void aDueIsAnnouncedOnceInTheLastThreeSeconds()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        // At 36.8 s there are 3.2 s left, which is too early. At 37.1 s there are 2.9 s left and
        // the due comes; the two later positions must not announce it again.
        rig.first->setPosition(36800ms);
        QVERIFY(rig.dues.empty());
        rig.first->setPosition(37100ms);
        rig.first->setPosition(37500ms);
        rig.first->setPosition(39s);
        QCOMPARE(rig.dues.size(), size_t(1));
        QCOMPARE(rig.dues.front(), (CrossfadeTransitionDue{QStringLiteral("A"), 1, QStringLiteral("B"), 1}));
    }

    void aTrackOfUnknownLengthNeverAnnouncesADue()
    {
        // With no length there is no remaining time to compare, so neither the preparation nor the
        // due starts, however far the position gets.
        Rig rig(std::nullopt);
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(100s);
        QVERIFY(rig.preparer.requested.isEmpty());
        QVERIFY(rig.dues.empty());
    }

    void anotherFirstSuccessorReplacesTheStandby()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        // The position stays at 10 s, inside the last thirty seconds, so C is requested on the
        // publish itself, without a new position. B is still in the queue, but no longer first,
        // and its lease is released once.
        rig.publish(2, QStringLiteral("A"), {QStringLiteral("C"), QStringLiteral("B")});
        QCOMPARE(rig.preparer.requested, (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        QVERIFY(rig.coordinator->standby().holds(QStringLiteral("C")));
        rig.first->setPosition(37100ms);
        QCOMPARE(rig.dues.size(), size_t(1));
        QCOMPARE(rig.dues.front().nextTrackId, QStringLiteral("C"));
        QCOMPARE(rig.dues.front().queueGeneration, qint64(2));
    }

    void aRepublishedQueueKeepsTheReservation()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        // The same first successor under a newer generation: the lease is kept and the reservation
        // moves to generation 2. The due must carry that number too, and not the one B was
        // prepared under.
        rig.publish(2, QStringLiteral("A"), {QStringLiteral("B")});
        QCOMPARE(rig.preparer.requested.size(), 1);
        QCOMPARE(rig.coordinator->standby().reservation()->queueGeneration, qint64(2));
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 0);
        rig.first->setPosition(37100ms);
        QCOMPARE(rig.dues.front().queueGeneration, qint64(2));
    }

    void aPreparationThatEndsAfterASkipReleasesItsLease()
    {
        Rig rig;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.preparer.hold = true;
        rig.preparer.ignoreCancellation = true;
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(10s);
        QCOMPARE(rig.preparer.requested, QStringList{QStringLiteral("B")});
        // C is not requested while B's preparation runs. When that ends, its lease is released, as
        // B is no longer wanted, and C is prepared.
        rig.publish(2, QStringLiteral("A"), {QStringLiteral("C")});
        rig.preparer.hold = false;
        rig.preparer.release();
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        QVERIFY(rig.logged(QStringLiteral("standby prepared for C (generation 2)")));
        QVERIFY(rig.coordinator->standby().holds(QStringLiteral("C")));
    }

    void aRunningPreparationOfAReplacedSuccessorIsCancelled()
    {
        Rig rig;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.preparer.hold = true;
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(10s);
        rig.publish(2, QStringLiteral("A"), {QStringLiteral("C")});
        rig.preparer.hold = false;
        rig.preparer.release();
        // B's preparation saw its cancellation and made no lease; C took its place.
        QCOMPARE(rig.preparer.requested, (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
        QCOMPARE(rig.preparer.disposals.count(QStringLiteral("B")), size_t(0));
        QVERIFY(rig.coordinator->standby().holds(QStringLiteral("C")));
        // A cancelled preparation ends in an exception as well, but it is an expected end and must
        // not be logged as a failure.
        QVERIFY(!rig.logged(QStringLiteral("standby preparation failed for B")));
    }

    void withoutCrossfadeNothingIsPrepared()
    {
        Rig rig;
        rig.crossfade = false;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(37100ms);
        QVERIFY(rig.preparer.requested.isEmpty());
        QVERIFY(rig.dues.empty());
        // An explicit selection obeys the setting too: the task succeeds with an empty token,
        // which tells the caller that there is nothing to fade to.
        TaskProbe<std::optional<qint64>> selection(rig.coordinator->prepareSelection(track(QStringLiteral("B")), 1));
        QVERIFY(selection.succeeded());
        QVERIFY(!selection.value()->has_value());
    }

    void switchingTheCrossfadeOffReleasesTheStandby()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        QVERIFY(rig.coordinator->isWatchingPosition());
        rig.crossfade = false;
        test::await(rig.coordinator->applyCrossfadeEnabled(false));
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        QVERIFY(rig.second->calls.contains(QStringLiteral("stop")));
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
        QVERIFY(!rig.coordinator->isWatchingPosition());
        rig.first->setPosition(37100ms);
        QVERIFY(rig.dues.empty());
    }

    // Switched off, a preparation of the successor still running is cancelled there and then: not
    // once it has ended on its own, nor once the volume writes queued before the switch (which
    // the end of a fade waits for) have gone through. No standby comes of it.
    void switchingOffCancelsARunningPreparationAtOnce_data()
    {
        QTest::addColumn<bool>("volumeWriteHeld");
        QTest::newRow("no volume write on its way") << false;
        QTest::newRow("a volume change still on its way") << true;
    }
    void switchingOffCancelsARunningPreparationAtOnce()
    {
        QFETCH(bool, volumeWriteHeld);
        Rig rig;
        // Whatever the outcome, nothing stays held when the rig is torn down.
        const auto letGo = qScopeGuard([&rig] {
            // The guard is declared after the rig, so it runs before the rig's destructor awaits
            // disposal, also when a failed check returns early. Clearing the flags first keeps new
            // work from being held again.
            rig.preparer.hold = false;
            rig.preparer.release();
            rig.first->behaviour.holdVolumeWrites = false;
            rig.first->releaseVolumeWrites();
        });
        rig.preparer.hold = true;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(10s);
        QVERIFY(rig.coordinator->standby().isPreparing());
        // A copy of the cancellation handed to the preparer. Copies share their state, so it turns
        // cancelled here when the coordinator cancels the preparation.
        const PreparationCancellation preparation = rig.preparer.cancellations.at(QStringLiteral("B"));
        QVERIFY(!preparation.isCancelled());
        if (volumeWriteHeld) {
            rig.first->behaviour.holdVolumeWrites = true;
            // The task ends although the write is held in the player, so the new volume is still
            // on its way when the crossfade is switched off. The next check confirms that.
            test::await(rig.coordinator->setMasterVolume(0.5));
            QVERIFY(rig.first->volumes.back() != 0.5);
        }

        rig.crossfade = false;
        TaskProbe<> off(rig.coordinator->applyCrossfadeEnabled(false));
        // The preparer still holds the preparation, so the switch has not ended yet.
        QVERIFY(!off.done());
        QVERIFY(preparation.isCancelled());
        QVERIFY(!rig.coordinator->isWatchingPosition());
        QVERIFY(!rig.coordinator->standby().holds(QStringLiteral("B")));
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
        QVERIFY(rig.preparer.disposals.empty());

        // When it ends, it made no lease and claimed no deck; nothing is prepared again.
        rig.preparer.hold = false;
        rig.preparer.release();
        rig.first->behaviour.holdVolumeWrites = false;
        rig.first->releaseVolumeWrites();
        QVERIFY(off.succeeded());
        // The held write is delayed, not dropped: 0.5 arrives once it is let go. In the other row
        // the volume was not touched and stays at 1.0.
        QCOMPARE(rig.first->volume(), volumeWriteHeld ? 0.5 : 1.0);
        QVERIFY(!rig.coordinator->standby().isPreparing());
        QVERIFY(!rig.coordinator->standby().reservation());
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
        QVERIFY(rig.preparer.disposals.empty());
        rig.first->setPosition(37100ms);
        QCOMPARE(rig.preparer.requested, QStringList{QStringLiteral("B")});
        QVERIFY(rig.dues.empty());
    }

    // A switch that follows the previous one before it has ended: the last one decides, whatever
    // the order in which their steps finish.
    void theLastOfQuickSwitchesDecides_data()
    {
        QTest::addColumn<bool>("endsOn");
        QTest::newRow("off, then on at once") << true;
        QTest::newRow("off, on, then off at once") << false;
    }
    void theLastOfQuickSwitchesDecides()
    {
        QFETCH(bool, endsOn);
        Rig rig;
        // The successor's source is still being prepared when the switches come.
        rig.preparer.hold = true;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        rig.first->setPosition(10s);
        QVERIFY(rig.coordinator->standby().isPreparing());
        rig.crossfade = false;
        TaskProbe<> off(rig.coordinator->applyCrossfadeEnabled(false));
        // Switched off, the position is no longer watched at once.
        const bool watchStoppedAtOnce = !rig.coordinator->isWatchingPosition();
        // The first switch still waits for the held preparation when the second one is called, so
        // its remaining steps finish after newer switches were made and must not undo them.
        rig.crossfade = true;
        TaskProbe<> on(rig.coordinator->applyCrossfadeEnabled(true));
        std::optional<TaskProbe<>> offAgain;
        if (!endsOn) {
            rig.crossfade = false;
            offAgain.emplace(rig.coordinator->applyCrossfadeEnabled(false));
        }
        // The preparation that held the first switch up ends only now.
        rig.preparer.hold = false;
        rig.preparer.release();
        rig.time.advance(100ms);
        QVERIFY(off.succeeded() && on.succeeded());
        QVERIFY(!offAgain || offAgain->succeeded());
        // Gives the coordinator a fresh position with 29 s left, so a crossfade that ended up on
        // has what it needs to prepare B again.
        rig.first->setPosition(11s);
        QCOMPARE(rig.coordinator->isWatchingPosition(), endsOn);
        QCOMPARE(rig.coordinator->standby().holds(QStringLiteral("B")), endsOn);
        rig.first->setPosition(37100ms);
        QCOMPARE(rig.dues.size(), size_t(endsOn ? 1 : 0));
        QVERIFY(watchStoppedAtOnce);
    }

    // The fade lasts 3 s, so x is the time since the promotion divided by 3000 ms: 750 ms gives
    // 0.25. The incoming gain is sin(x·π/2) = sin(22.5°) = 0.3827 and the outgoing one cos(22.5°)
    // = 0.9239. Their squares add up to 1, which keeps the power level.
    void thePromotedDeckFadesInWithEqualPowerGains_data()
    {
        QTest::addColumn<int>("atMs");
        QTest::addColumn<double>("incoming");
        QTest::addColumn<double>("outgoing");
        QTest::newRow("x = 0.25") << 750 << 0.3827 << 0.9239;
        QTest::newRow("x = 0.5") << 1500 << 0.7071 << 0.7071;
        QTest::newRow("x = 0.75") << 2250 << 0.9239 << 0.3827;
    }

    void thePromotedDeckFadesInWithEqualPowerGains()
    {
        QFETCH(int, atMs);
        QFETCH(double, incoming);
        QFETCH(double, outgoing);
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        auto promotion = rig.promoteSuccessor();
        QVERIFY(promotion.succeeded());
        QVERIFY(promotion.value()->has_value());
        // The probe's value is a pointer to an optional, hence the two stars. The reference stays
        // valid as long as the probe does.
        auto &promoted = **promotion.value();
        QCOMPARE(promoted.lease->trackId(), QStringLiteral("B"));
        QCOMPARE(&rig.selected(), rig.second);
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::retiring);
        QCOMPARE(rig.coordinator->selectedIdentity()->trackId, QStringLiteral("B"));
        QCOMPARE(rig.coordinator->selectedIdentity()->selectionEpoch, qint64(2));
        QVERIFY(rig.coordinator->isOverlapping());

        rig.time.advance(std::chrono::milliseconds(atMs));
        QVERIFY2(near(rig.second->volume(), incoming), qPrintable(QString::number(rig.second->volume())));
        QVERIFY2(near(rig.first->volume(), outgoing), qPrintable(QString::number(rig.first->volume())));

        rig.time.advance(3s);
        QVERIFY(promoted.overlapFinished.isDone());
        QCOMPARE(rig.second->volume(), 1.0);
        QCOMPARE(rig.first->volume(), 0.0);
        QCOMPARE(rig.first->calls.back(), QStringLiteral("stop"));
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
        // The outgoing track's lease belongs to the engine; the coordinator never released it.
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 0);
    }

    void aDueOfAnotherSelectionIsNotPromoted()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        rig.first->setPosition(37100ms);
        auto due = rig.dues.front();
        // The selected track has epoch 1, so this due no longer fits it. The refusal costs
        // nothing: the standby stays prepared and its deck was not started.
        due.selectionEpoch = 99;
        TaskProbe<std::optional<PromotedStandby>> promotion(rig.coordinator->promote(due, 2));
        QVERIFY(promotion.succeeded());
        QVERIFY(!promotion.value()->has_value());
        QVERIFY(!rig.second->calls.contains(QStringLiteral("play")));
        QVERIFY(rig.coordinator->standby().holds(QStringLiteral("B")));
        QCOMPARE(&rig.selected(), rig.first);
    }

    void anIncomingDeckThatNeverStartsIsPausedAndTheOldOnePlaysOn()
    {
        Rig rig;
        rig.secondBehaviour.advances = false;
        QVERIFY(rig.prepareSuccessor());
        auto promotion = rig.promoteSuccessor();
        QVERIFY(!promotion.done());
        // The incoming deck's position never moves, so the promotion waits until its 30 s limit
        // ends it with an empty result. Track A stays selected at full volume throughout.
        rig.time.advance(30s);
        QVERIFY(promotion.succeeded());
        QVERIFY(!promotion.value()->has_value());
        QVERIFY(rig.logged(QStringLiteral("starting the incoming deck failed for B")));
        QCOMPARE(rig.second->calls.back(), QStringLiteral("pause"));
        QCOMPARE(&rig.selected(), rig.first);
        QVERIFY(rig.first->playing());
        QCOMPARE(rig.first->volume(), 1.0);
    }

    void aPauseDuringThePromotionBacksItOut()
    {
        Rig rig;
        // Keeps the promotion waiting for the incoming deck, so that the pause falls in between.
        rig.secondBehaviour.advances = false;
        QVERIFY(rig.prepareSuccessor());
        auto promotion = rig.promoteSuccessor();
        TaskProbe<> pausing(rig.coordinator->pause());
        QVERIFY(pausing.succeeded());
        QVERIFY(!rig.first->playing());
        // The incoming deck starts after all, but playback is paused by now. The promotion must
        // look at that again after its wait: it stops the deck, releases B's lease and leaves A
        // selected.
        rig.second->setPosition(100ms);
        QVERIFY(promotion.succeeded());
        QVERIFY(!promotion.value()->has_value());
        QCOMPARE(rig.second->calls.back(), QStringLiteral("stop"));
        QVERIFY(rig.second->calls.contains(QStringLiteral("pause")));
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        QCOMPARE(&rig.selected(), rig.first);
    }

    void installingDuringAnOverlapEndsItFirst()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        auto promotion = rig.promoteSuccessor();
        rig.time.advance(1s);
        // Drops what came before, so that the positions found below belong to the install. A
        // missing entry gives -1 and fails one of the two comparisons.
        rig.journal.clear();
        test::await(rig.coordinator->installSelected(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>())));
        QVERIFY((**promotion.value()).overlapFinished.isDone());
        QCOMPARE(rig.second->volume(), 1.0);
        const auto stopAt = rig.journal.indexOf(QStringLiteral("first: stop"));
        const auto installAt = rig.journal.indexOf(QStringLiteral("second: setSource"));
        QVERIFY(stopAt >= 0);
        QVERIFY(stopAt < installAt);
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
    }

    void afterOutputLossNoVolumeIsWritten()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        auto promotion = rig.promoteSuccessor();
        rig.time.advance(500ms);
        test::await(rig.coordinator->stopForOutputLoss());
        QCOMPARE(rig.first->volume(), 0.0);
        QCOMPARE(rig.second->volume(), 0.0);
        const auto firstWrites = rig.first->volumes.size();
        const auto secondWrites = rig.second->volumes.size();
        // At 0.5 s into the fade 2.5 s were left, so five seconds would cover the rest of its
        // volume steps. Neither these nor the pause may write a volume, since that could raise the
        // silenced decks again.
        rig.time.advance(5s);
        test::await(rig.coordinator->pause());
        QCOMPARE(rig.first->volumes.size(), firstWrites);
        QCOMPARE(rig.second->volumes.size(), secondWrites);
        QVERIFY((**promotion.value()).overlapFinished.isDone());
        QVERIFY(!rig.coordinator->selectedIdentity());
    }

    void anExplicitSelectionIsPreparedAndFadedIn()
    {
        Rig rig;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.publish(1, QStringLiteral("A"), {QStringLiteral("B")});
        // With 35 s left the automatic preparation of B has not begun, so the second deck is free
        // and C is the one request.
        rig.first->setPosition(5s);
        TaskProbe<std::optional<qint64>> prepared(rig.coordinator->prepareSelection(track(QStringLiteral("C")), 1));
        QVERIFY(prepared.succeeded());
        QVERIFY(prepared.value()->has_value());
        QCOMPARE(rig.preparer.requested, QStringList{QStringLiteral("C")});
        TaskProbe<std::optional<PromotedStandby>> promotion(
            rig.coordinator->promoteSelection(QStringLiteral("C"), 2, **prepared.value()));
        rig.time.advance(100ms);
        QVERIFY(promotion.succeeded());
        QVERIFY(promotion.value()->has_value());
        QCOMPARE(rig.coordinator->selectedIdentity()->trackId, QStringLiteral("C"));
        // A stale token promotes nothing.
        TaskProbe<std::optional<PromotedStandby>> stale(rig.coordinator->promoteSelection(QStringLiteral("C"), 3, 0));
        QVERIFY(stale.succeeded());
        QVERIFY(!stale.value()->has_value());
    }

    void eachIdentityCompletesOnce()
    {
        Rig rig;
        std::vector<SelectedDeckReport> reports;
        auto early = rig.coordinator->reportStream().listen([&](const auto &r) { reports.push_back(r); });
        QVERIFY(reports.empty());
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.first->setStateValue(AudioProcessingState::completed);
        // Leaving the completed state and reaching it again under the same identity must not count
        // as a second end. Once a new identity is adopted, the same change of state counts again.
        rig.first->setStateValue(AudioProcessingState::ready);
        rig.first->setStateValue(AudioProcessingState::completed);
        QCOMPARE(rig.completions.size(), size_t(1));
        QCOMPARE(rig.completions.front().trackId, QStringLiteral("A"));

        rig.coordinator->adoptSelectedIdentity(QStringLiteral("A2"), 2, nullptr);
        rig.first->setStateValue(AudioProcessingState::ready);
        rig.first->setStateValue(AudioProcessingState::completed);
        QCOMPARE(rig.completions.size(), size_t(2));
        QVERIFY(std::any_of(reports.begin(), reports.end(), [](const auto &r) { return r.identity.trackId == u"A2"; }));

        // A late listener first gets the current report.
        std::vector<SelectedDeckReport> late;
        auto subscription = rig.coordinator->reportStream().listen([&](const auto &r) { late.push_back(r); });
        QCOMPARE(late.size(), size_t(1));
        QCOMPARE(late.front().identity.trackId, QStringLiteral("A2"));
        QCOMPARE(late.front().state.phase, DeckProcessingPhase::completed);
    }

    void failuresCarryTheIdentityTheyWereAttachedUnder()
    {
        Rig rig;
        std::vector<SelectedDeckFailure> failures;
        auto subscription = rig.coordinator->failureStream().listen([&](const auto &f) { failures.push_back(f); });
        // Without an identity nothing is forwarded.
        test::await(rig.coordinator->installSelected(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>())));
        TaskProbe<> start(rig.coordinator->play());
        rig.first->setPosition(100ms);
        QVERIFY(start.succeeded());
        // This failure has no identity to carry, so it is dropped; it is not kept and delivered
        // once a track is adopted later.
        rig.first->failPlayback(std::make_exception_ptr(std::runtime_error("early")));
        QVERIFY(failures.empty());

        QVERIFY(rig.startTrack(QStringLiteral("A"), 7));
        rig.first->setPosition(2s);
        rig.first->failPlayback(std::make_exception_ptr(std::runtime_error("decoder broke")));
        QCOMPARE(failures.size(), size_t(1));
        QCOMPARE(failures.front().identity.trackId, QStringLiteral("A"));
        QCOMPARE(failures.front().identity.selectionEpoch, qint64(7));
        QCOMPARE(describeException(failures.front().error), QStringLiteral("decoder broke"));
        QCOMPARE(failures.front().position, Duration(2s));
        QCOMPARE(failures.front().state, DeckState::readyPlaying());
    }

    void theStoredGainOfTheTrackIsApplied()
    {
        Rig rig;
        rig.gains[QStringLiteral("A")] = -6.0;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        // -6 dB is 10^(-6/20) = 0.5012 as a factor. The master volume multiplies it: 0.5 × 0.5012
        // = 0.2506.
        QVERIFY(near(rig.first->volume(), 0.5012));
        test::await(rig.coordinator->setMasterVolume(0.5));
        QVERIFY(near(rig.first->volume(), 0.2506));
    }

    void stopAndReleaseForReuseReturnsToTheStart()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        test::await(rig.coordinator->stopAndReleaseForReuse());
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        QVERIFY(!rig.coordinator->selectedIdentity());
        QCOMPARE(rig.coordinator->selectedState(), DeckState::idleStopped());
        QCOMPARE(rig.first->processingState(), AudioProcessingState::idle);
        QCOMPARE(rig.coordinator->decks().role(), SecondDeckRole::free);
        // Usable again.
        QVERIFY(rig.startTrack(QStringLiteral("C"), 3));
    }

    void aStartThatNeverProducesAudioIsBounded()
    {
        Rig rig;
        test::await(rig.coordinator->installSelected(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>())));
        TaskProbe<> start(rig.coordinator->play());
        // The deck takes the play call but its position stays put. The start is still open after
        // 29 s and fails at 30 s, and the deck is paused so that it cannot begin to sound later.
        rig.time.advance(29s);
        QVERIFY(!start.done());
        rig.time.advance(1s);
        QVERIFY(start.failed());
        QVERIFY(rig.first->calls.contains(QStringLiteral("pause")));
        try {
            // An exception pointer does not show its type, so it is thrown again and sorted by the
            // catch clauses: a TimeoutError passes, anything else fails the test.
            std::rethrow_exception(start.error());
        } catch (const TimeoutError &) {
        } catch (...) {
            QFAIL("not a time-out");
        }
    }

    void aStalledPauseStopsTheDeck()
    {
        Rig rig;
        QVERIFY(rig.startTrack(QStringLiteral("A"), 1));
        rig.first->behaviour.pauseHangs = true;
        TaskProbe<> pausing(rig.coordinator->pause());
        // The player's pause does not finish by itself. After 5 s the coordinator stops the deck
        // instead, and the caller's pause still counts as done.
        rig.time.advance(5s);
        QVERIFY(pausing.succeeded());
        QVERIFY(rig.logged(QStringLiteral("deck stalled pausing; stopping it to let the source go")));
        QCOMPARE(rig.first->calls.back(), QStringLiteral("stop"));
    }

    void disposeTwiceGivesTheSameResult()
    {
        Rig rig;
        QVERIFY(rig.prepareSuccessor());
        bool dueStreamEnded = false;
        // The third callback runs when the stream ends, so this shows that disposal closes the
        // stream and does not just fall silent.
        auto watcher = rig.coordinator->transitionDueStream().listen({}, {}, [&] { dueStreamEnded = true; });
        TaskProbe<> first(rig.coordinator->dispose());
        TaskProbe<> second(rig.coordinator->dispose());
        QVERIFY(first.succeeded());
        QVERIFY(second.succeeded());
        QVERIFY(dueStreamEnded);
        QCOMPARE(rig.first->countOf(QStringLiteral("dispose")), 1);
        QCOMPARE(rig.second->countOf(QStringLiteral("dispose")), 1);
        QCOMPARE(rig.preparer.disposalsOf(QStringLiteral("B")), 1);
        // Commands after disposal do nothing.
        test::await(rig.coordinator->play());
        // The one play counted is from startTrack; the call after disposal returned without
        // reaching the player.
        QCOMPARE(rig.first->countOf(QStringLiteral("play")), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestCrossfadeCoordinator)
#include "tst_crossfade_coordinator.moc"
