// The standby controller on its own: the readiness gate, one preparation at a time, hand-over,
// and every way of giving up releasing the lease and freeing the deck exactly once.

#include "features/player/data/audio/crossfade_standby_controller.h"
#include "features/player/data/audio/dual_deck_session.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Drives a CrossfadeStandbyController over a real DualDeckSession with fake players, so that load
// timing and failures can be scripted. A request passes the readiness gate, obtains a source
// lease, installs it on the second deck and ends as a reservation. Tests break that path at a
// chosen step, then compare the reservation, the deck's role and the lease's disposal count. The
// controller reports failures through the log rather than to the awaiting caller, so log messages
// are compared too.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    return t;
}

// Shared fixture. The callbacks capture this, so a Rig has to stay where it was built. Members are
// destroyed in reverse order, which makes the controller go before the decks it was given by
// reference.
struct Rig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    // Copied into the second player when the deck factory runs, so a test must set it before the
    // first preparation.
    FakeAudioPlayer::Behaviour secondBehaviour;
    FakeAudioPlayer *second = nullptr;
    std::unique_ptr<DualDeckSession> decks;

    // Empty means the gate opens at once; a test that emplaces a promise keeps the gate shut until
    // it sets the value.
    std::optional<Promise<void>> readiness;
    std::exception_ptr readinessFailure;
    int readinessCalls = 0;
    QStringList requested;
    std::exception_ptr prepareFailure;
    std::vector<std::shared_ptr<int>> disposals;
    bool wanted = true;
    int preparedHooks = 0;
    std::unique_ptr<CrossfadeStandbyController> standby;

    Rig()
    {
        decks = std::make_unique<DualDeckSession>(
            std::make_unique<PlayerDeck>(std::make_unique<FakeAudioPlayer>(time, QStringLiteral("first")), logger),
            [this] {
                auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("second"));
                player->behaviour = secondBehaviour;
                // The deck takes ownership of the player; this raw pointer lets a test finish
                // loads and inspect calls. It stays null until the factory has run.
                second = player.get();
                return std::make_unique<PlayerDeck>(std::move(player), logger);
            },
            logger);
        standby = std::make_unique<CrossfadeStandbyController>(
            *decks,
            [this](const PlayerTrack &t, qint64, PreparationCancellation) -> Task<std::unique_ptr<PreparedSourceLease>> {
                // Recorded before the failure check, so a failed attempt still shows up as a
                // request.
                requested << t.id;
                if (prepareFailure)
                    std::rethrow_exception(prepareFailure);
                auto lease = std::make_unique<FakeSourceLease>(t.id);
                // The counter is shared with the lease, so it can still be read after the lease is
                // destroyed.
                disposals.push_back(lease->disposals);
                co_return lease;
            },
            [this]() -> Task<> {
                ++readinessCalls;
                if (readinessFailure)
                    std::rethrow_exception(readinessFailure);
                if (readiness) {
                    const auto ready = readiness->future();
                    co_await ready;
                }
            },
            [this](const PlayerTrack &) { return wanted; }, [this] { ++preparedHooks; }, logger);
    }

    ~Rig()
    {
        // Disposal is a task, so it is awaited here while the decks, players and logger still
        // exist.
        if (standby)
            test::await(standby->dispose());
    }

    bool logged(const QString &message) const
    {
        return std::any_of(log.sink.records.begin(), log.sink.records.end(),
                           [&](const LogRecord &r) { return r.message == message; });
    }
};

} // namespace

class TestCrossfadeStandby : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preparesOnceAndIgnoresFurtherRequests()
    {
        Rig rig;
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 4));
        QVERIFY(rig.standby->holds(QStringLiteral("B")));
        QCOMPARE(rig.standby->reservation()->queueGeneration, qint64(4));
        QCOMPARE(rig.preparedHooks, 1);
        // B is already held, so the request for C is dropped, not queued.
        rig.standby->requestPreparation(track(QStringLiteral("C")), 5);
        QCOMPARE(rig.requested, QStringList{QStringLiteral("B")});
        QVERIFY(!rig.standby->targets(QStringLiteral("C")));
        // Revalidating moves the reservation's generation from 4 to 6 without preparing the source
        // again.
        rig.standby->revalidate(6);
        QCOMPARE(rig.standby->reservation()->queueGeneration, qint64(6));
    }

    void theReadinessGateIsWaitedForOnce()
    {
        Rig rig;
        rig.readiness.emplace();
        rig.standby->requestPreparation(track(QStringLiteral("B")), 1);
        QVERIFY(rig.standby->isPreparing());
        QVERIFY(rig.standby->targets(QStringLiteral("B")));
        // The request has run as far as the gate: B is already the target, but no source has been
        // asked for.
        QVERIFY(rig.requested.isEmpty());
        rig.readiness->setValue();
        QVERIFY(rig.standby->holds(QStringLiteral("B")));
        // B has to be given up first, since a held reservation would make the controller ignore C.
        test::await(rig.standby->release());
        test::await(rig.standby->prepare(track(QStringLiteral("C")), 2));
        QCOMPARE(rig.readinessCalls, 1);
        QCOMPARE(rig.requested, (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
    }

    void aFailedReadinessTurnsPreparationOff()
    {
        Rig rig;
        rig.readinessFailure = std::make_exception_ptr(std::runtime_error("index unreadable"));
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        QVERIFY(rig.standby->isPreparationOff());
        QVERIFY(rig.logged(QStringLiteral("cache reconciliation readiness failed; standby preparation is off")));
        // With the failure removed the gate would now succeed, so a call count still at 1 shows
        // that preparation stays off after one failure.
        rig.readinessFailure = nullptr;
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 2));
        QVERIFY(rig.requested.isEmpty());
        QCOMPARE(rig.readinessCalls, 1);
    }

    void aFailedPreparationLeavesNoReservation()
    {
        Rig rig;
        // This fails before a lease exists, so there is nothing to dispose of, and unlike a
        // readiness failure it does not turn preparation off.
        rig.prepareFailure = std::make_exception_ptr(std::runtime_error("no stream url for B"));
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        QVERIFY(!rig.standby->reservation());
        QVERIFY(rig.logged(QStringLiteral("standby preparation failed for B")));
        QCOMPARE(rig.decks->role(), SecondDeckRole::free);
        // Tried again on the next request.
        rig.prepareFailure = nullptr;
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        QVERIFY(rig.standby->holds(QStringLiteral("B")));
    }

    void aFailedInstallationStopsTheDeckAndReleasesTheLease()
    {
        Rig rig;
        // Here the lease has been obtained and the deck claimed when the load fails, so both must
        // be given back.
        rig.secondBehaviour.loadError = std::make_exception_ptr(std::runtime_error("not audio"));
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        QVERIFY(!rig.standby->reservation());
        QCOMPARE(rig.decks->role(), SecondDeckRole::free);
        QCOMPARE(rig.second->calls.back(), QStringLiteral("stop"));
        QCOMPARE(*rig.disposals.at(0), 1);
        QVERIFY(rig.logged(QStringLiteral("installing the standby source failed for B")));
    }

    void aTrackNoLongerWantedAfterInstallationIsReleasedQuietly()
    {
        Rig rig;
        rig.secondBehaviour.loadCompletes = false;
        rig.standby->requestPreparation(track(QStringLiteral("B")), 1);
        QVERIFY(rig.second);
        // Changed while the load is still pending, so the track was wanted at the start and is
        // rejected once the load finishes.
        rig.wanted = false;
        rig.second->finishLoad();
        QVERIFY(!rig.standby->reservation());
        QCOMPARE(*rig.disposals.at(0), 1);
        QCOMPARE(rig.decks->role(), SecondDeckRole::free);
        QVERIFY(!rig.logged(QStringLiteral("installing the standby source failed for B")));
    }

    void noFreeDeckReleasesTheLease()
    {
        Rig rig;
        // Occupies the second deck beforehand. The lease is still obtained, as its disposal count
        // shows, but has no deck to go to.
        rig.decks->claimForStandby();
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        QVERIFY(!rig.standby->reservation());
        QCOMPARE(*rig.disposals.at(0), 1);
    }

    void takeHandsTheReservationOver()
    {
        Rig rig;
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        // Asking for another id yields nothing and leaves the reservation in place, so the next
        // call can still take B.
        QVERIFY(!rig.standby->take(QStringLiteral("C")));
        auto taken = rig.standby->take(QStringLiteral("B"));
        QVERIFY(taken);
        QVERIFY(!rig.standby->reservation());
        test::await(rig.standby->release());
        // Released by whoever took it, not by the controller.
        QCOMPARE(*rig.disposals.at(0), 0);
        // After the hand-over, release() finds no reservation, so the deck keeps its standby role
        // for the new owner.
        QCOMPARE(rig.decks->role(), SecondDeckRole::standby);
    }

    void releaseStopsTheDeckAndReleasesTheLeaseOnce()
    {
        Rig rig;
        test::await(rig.standby->prepare(track(QStringLiteral("B")), 1));
        test::await(rig.standby->release());
        // The second call has nothing left to release, so the disposal and stop counts both stay
        // at 1.
        test::await(rig.standby->release());
        QCOMPARE(*rig.disposals.at(0), 1);
        QCOMPARE(rig.second->countOf(QStringLiteral("stop")), 1);
        QCOMPARE(rig.decks->role(), SecondDeckRole::free);
    }

    void releaseWaitsForTheRunningPreparation()
    {
        Rig rig;
        rig.secondBehaviour.loadCompletes = false;
        rig.standby->requestPreparation(track(QStringLiteral("B")), 1);
        // The load is held open, so release() cannot complete yet. Finishing the load lets the
        // preparation end, and the lease is then disposed of once instead of remaining as a
        // reservation.
        TaskProbe<> releasing(rig.standby->release());
        QVERIFY(!releasing.done());
        rig.second->finishLoad();
        QVERIFY(releasing.succeeded());
        QVERIFY(!rig.standby->reservation());
        QCOMPARE(*rig.disposals.at(0), 1);
        QCOMPARE(rig.decks->role(), SecondDeckRole::free);
    }
};

QAVI_TEST_GUILESS_MAIN(TestCrossfadeStandby)
#include "tst_crossfade_standby.moc"
