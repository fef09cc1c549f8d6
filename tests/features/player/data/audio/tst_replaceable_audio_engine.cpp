// The engine facade over real engines with fake players on virtual time: forwarding, streams that
// survive a replacement, stale events dropped, the fault and disposal states.

#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QPointer>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// The id doubles as the title; every other field keeps its default.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    t.title = id;
    return t;
}

// Everything a facade under test needs. The fake players refer to the clock and journal, and each
// engine to the registry, so those members are declared before the facade and outlive it: members
// are destroyed in reverse order of declaration.
struct FacadeRig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    QueueProjectionConsumerRegistry registry{logger};
    // Players are freed by their engine's disposal; the journal outlives them.
    std::vector<FakeAudioPlayer *> players;
    QStringList journal;
    // Counts runs of the callback given to the facade as its last constructor argument.
    int mediaSessionDisposals = 0;
    std::unique_ptr<ReplaceableAudioEngine> facade;

    FacadeRig()
    {
        // Engines built later come from the same function as the first one, so each adds its
        // player to the list: index 0 is the starting engine and index 1 the first replacement.
        // The route adapter is ignored, which is why the tests can pass nullptr for it.
        auto builder = [this](std::shared_ptr<OutputRouteAdapter>) -> Task<std::unique_ptr<AudioEngine>> { co_return buildEngine(); };
        facade = std::make_unique<ReplaceableAudioEngine>(buildEngine(), builder, logger, [this]() -> Task<> {
            ++mediaSessionDisposals;
            co_return;
        });
    }
    // Blocks until disposal has finished, while the clock, registry and journal are still alive. A
    // test may have disposed the facade already; the repeated call then has to complete as well.
    ~FacadeRig() { await(facade->dispose()); }

    std::unique_ptr<AudioEngine> buildEngine()
    {
        // The name uses the list size before the player is appended, so the first is p0 and its
        // journal entries begin with "p0: ".
        auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("p%1").arg(players.size()));
        // Positions are set by hand through setPosition, so a value that a test looks for comes
        // from that call.
        player->behaviour.advances = false;
        player->journal = &journal;
        // The raw pointer must be taken before the player is moved into the deck below; afterwards
        // the local unique_ptr is null.
        players.push_back(player.get());
        AudioEngine::Inputs in(logger);
        in.selectedDeck = std::make_unique<PlayerDeck>(std::move(player), logger);
        // Standby players are neither listed nor given the journal, so list indexes keep matching
        // engines and journal counts cover the selected decks alone.
        in.standbyDeckFactory = [this] {
            auto second = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("standby"));
            second->behaviour.advances = false;
            return std::make_unique<PlayerDeck>(std::move(second), logger);
        };
        in.preparer = std::make_unique<ImmediateSourcePreparer>();
        in.evictCachedTrack = [](const QString &) -> Task<> { co_return; };
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.crossfadeEnabled = [] { return false; };
        in.queue = &registry;
        in.trackGainDb = [](const QString &) { return std::optional<double>(); };
        // Clock and scheduler are the same object, so the time an engine reads and the time its
        // timers run on cannot drift apart.
        in.clock = &time;
        in.scheduler = &time;
        return std::make_unique<AudioEngine>(std::move(in));
    }
};

} // namespace

class TstReplaceableAudioEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Follows one replacement from start to end: load, release of the old engine, the gap without
    // an engine, build, promotion, load again. Both subscriptions are made once, before the first
    // load, and never renewed, so events of the second player can reach them only through the
    // facade.
    void subscribersKeepTheirStreamsAcrossAReplacement()
    {
        FacadeRig rig;
        QList<Duration> positions;
        int snapshots = 0;
        auto subscription = rig.facade->positionStream().listen([&](const Duration &d) { positions << d; });
        auto snapshotSubscription =
            rig.facade->snapshotStream().listen([&](const EnginePlaybackSnapshot &) { ++snapshots; });
        await(rig.facade->load(track(u"a"_qs), 1));
        rig.players[0]->setPosition(1s);
        QVERIFY(positions.contains(Duration(1s)));
        // A QPointer turns null when its object is destroyed, whereas the raw pointer in the list
        // would dangle. The check after the release therefore holds whether the player was freed
        // or merely disposed.
        QPointer<FakeAudioPlayer> oldPlayer = rig.players[0];

        // The old engine reports its stop while it is released; it is no longer current by then.
        const int snapshotsBefore = snapshots;
        await(rig.facade->disposeCurrentAfterAdmissionClosed());
        QCOMPARE(snapshots, snapshotsBefore);
        QVERIFY(!rig.facade->hasCurrentEngine());
        QVERIFY(!oldPlayer || oldPlayer->isDisposed());
        // In the gap a play request fails at once with a message of its own, different from those
        // of the faulted and disposed states.
        QCOMPARE(failureOf(rig.facade->play()), u"the Device audio engine is being rebound"_qs);

        // Building and promoting are separate steps: the new engine belongs to the caller until
        // promotion hands it to the facade.
        auto replacement = await(rig.facade->buildPausedEngine(nullptr));
        rig.facade->promotePausedEngine(std::move(replacement));
        // The generation reads 3 after one release and one promotion.
        QCOMPARE(rig.facade->bindGeneration(), 3);
        await(rig.facade->load(track(u"b"_qs), 2));
        rig.players[1]->setPosition(3s);
        QVERIFY(positions.contains(Duration(3s)));
        QVERIFY(snapshots > snapshotsBefore);

        // A second engine cannot be promoted over a current one.
        auto extra = await(rig.facade->buildPausedEngine(nullptr));
        // The refusal is an exception and comes from the engine that is already current, since the
        // same call succeeded above while there was none.
        QVERIFY_THROWS_EXCEPTION(StateError, rig.facade->promotePausedEngine(std::move(extra)));
        // Replacing an engine must leave the media session alone; its callback is tied to disposal
        // of the facade.
        QCOMPARE(rig.mediaSessionDisposals, 0);
    }

    // The engine that replaces the current one plays at the level last set on the facade (0.0
    // while muted), also one set while no engine was current.
    void aReplacementPlaysAtTheLevelLastSet_data()
    {
        // A level of -1.0 means that setVolume is not called at that point. Zero cannot serve as
        // the marker because it is the muted level, which has rows of its own.
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("duringTheMove");
        QTest::addColumn<double>("expected");
        QTest::newRow("never set") << -1.0 << -1.0 << 1.0;
        QTest::newRow("set before the move") << 0.4 << -1.0 << 0.4;
        QTest::newRow("muted before the move") << 0.0 << -1.0 << 0.0;
        // The later level wins: 0.4 is set on the old engine, 0.7 in the gap, and the replacement
        // ends at 0.7.
        QTest::newRow("set while no engine is current") << 0.4 << 0.7 << 0.7;
    }
    void aReplacementPlaysAtTheLevelLastSet()
    {
        QFETCH(double, before);
        QFETCH(double, duringTheMove);
        QFETCH(double, expected);
        FacadeRig rig;
        if (before >= 0) {
            await(rig.facade->setVolume(before));
            QCOMPARE(rig.facade->volume(), before);
        }
        await(rig.facade->disposeCurrentAfterAdmissionClosed());
        if (duringTheMove >= 0)
            await(rig.facade->setVolume(duringTheMove));
        auto replacement = await(rig.facade->buildPausedEngine(nullptr));
        // A freshly built engine is at full level whatever was set before, so the kept level is
        // not handed over while building. It has to be in force once promotion returns.
        QCOMPARE(replacement->volume(), 1.0);
        rig.facade->promotePausedEngine(std::move(replacement));
        QCOMPARE(rig.facade->volume(), expected);
    }

    // A fault is final for playback: after it the facade refuses to play, to build a replacement
    // and to release an engine, each with its own message.
    void faultMakesTheFacadeUnusable()
    {
        FacadeRig rig;
        QPointer<FakeAudioPlayer> player = rig.players[0];
        rig.facade->faultOutputRebind(u"output lost"_qs);
        QCOMPARE(failureOf(rig.facade->play()), u"the Device output requires recovery before playback"_qs);
        rig.facade->reopenAudioAdmission(); // does nothing
        rig.facade->applyIntent(PlaybackIntent::playing);
        // Faulting returns without a task to await, so the release of the old player is waited for
        // here, for at most five seconds.
        QVERIFY(QTest::qWaitFor([&] { return !player || player->isDisposed(); }, 5000));
        QVERIFY(!rig.facade->hasCurrentEngine());
        QCOMPARE(failureOf(rig.facade->buildPausedEngine(nullptr)), u"the Device cannot build a routed replacement"_qs);
        rig.facade->faultOutputRebind(u"again"_qs); // recorded once; ignored
        QCOMPARE(failureOf(rig.facade->disposeCurrentAfterAdmissionClosed()),
                 u"there is no current engine to replace"_qs);
    }

    void disposeRunsOnceAndClosesTheStreams()
    {
        FacadeRig rig;
        bool done = false;
        // The last argument is the completion callback; it sets the flag when the stream is
        // closed.
        auto subscription = rig.facade->snapshotStream().listen([](const EnginePlaybackSnapshot &) {}, {},
                                                                [&] { done = true; });
        await(rig.facade->setVolume(0.5));
        QCOMPARE(rig.facade->volume(), 0.5);
        // Both calls are made before either is awaited. Each task must complete, yet the player
        // and the media session are disposed once between them.
        auto first = rig.facade->dispose();
        auto second = rig.facade->dispose();
        await(std::move(first));
        await(std::move(second));
        QVERIFY(done);
        QCOMPARE(rig.mediaSessionDisposals, 1);
        QCOMPARE(rig.journal.count(u"p0: dispose"_qs), 1);
        QCOMPARE(failureOf(rig.facade->play()), u"the Device audio engine is disposed"_qs);
        QCOMPARE(rig.facade->volume(), 0.5);
    }

    // The state heartbeat reads the level at any moment: while a move has the engine detached,
    // after a failed move and after disposal it is the level kept for the next engine (full when
    // none was set), and the read never throws.
    void theLevelReadsWithoutAUsableEngine_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<double>("set");
        QTest::addColumn<double>("expected");
        for (const QString &state : {u"rebinding"_qs, u"faulted"_qs, u"disposed"_qs}) {
            // Three states with three levels give nine rows, named for example "faulted, muted".
            // Again -1.0 stands for a level that was never set.
            QTest::addRow("%s, never set", qPrintable(state)) << state << -1.0 << 1.0;
            QTest::addRow("%s, set", qPrintable(state)) << state << 0.4 << 0.4;
            QTest::addRow("%s, muted", qPrintable(state)) << state << 0.0 << 0.0;
        }
    }
    void theLevelReadsWithoutAUsableEngine()
    {
        QFETCH(QString, state);
        QFETCH(double, set);
        QFETCH(double, expected);
        FacadeRig rig;
        if (set >= 0)
            await(rig.facade->setVolume(set));
        // The faulted branch awaits nothing, so the check below also requires that a fault
        // detaches the engine before it returns.
        if (state == u"rebinding")
            await(rig.facade->disposeCurrentAfterAdmissionClosed());
        else if (state == u"faulted")
            rig.facade->faultOutputRebind(u"output lost"_qs);
        else
            await(rig.facade->dispose());
        QVERIFY(!rig.facade->hasCurrentEngine());
        QCOMPARE(rig.facade->volume(), expected);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QAVI_TEST_MAIN(TstReplaceableAudioEngine)
#include "tst_replaceable_audio_engine.moc"
