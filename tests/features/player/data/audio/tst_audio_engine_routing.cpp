// The engine's routed output on virtual time: real engines and the engine facade over fake players
// that record their activations, a real route adapter over the real routing store, and the
// process's route registry carrying the (fake) output's reports.

#include "features/playback_host/routing/pulse_route_adapter.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    t.title = id;
    return t;
}

// Store, adapters and reported endpoint changes in these tests all name this one device and sink,
// so a single availability report on kSink affects the route of whichever adapters are live.
const PlaybackHostDeviceId kDevice = PlaybackHostDeviceId::parse(QStringLiteral("device-a"));
const EndpointId kSink = EndpointId::parse(QStringLiteral("pulse/sink_a"));

// Device "device-a" routed and verified on "pulse/sink_a"; a facade whose first engine is routed
// through `adapter` (or not at all, for single-device mode).
struct RoutedRig {
    // Members are destroyed in reverse order of declaration, so the clock, logger, registry and
    // store outlive the facade and adapter that refer to them. Keep anything an engine points at
    // above facade.
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    QueueProjectionConsumerRegistry registry{logger};
    OutputRoutingStore store{time};
    QTemporaryDir dir;
    // The initialiser reads dir, so dir has to stay declared before it.
    QString checkSound = dir.filePath(QStringLiteral("decoder-smoke.wav"));
    // The fake output acknowledges every activation at once unless told otherwise.
    bool acknowledge = true;
    // Players are freed by their engine's disposal.
    std::vector<QPointer<FakeAudioPlayer>> players;
    // Null in single-device mode. The rig keeps its own reference, so tests can still ask the
    // adapter about its state after an engine has disposed it.
    std::shared_ptr<PulseRouteAdapter> adapter;
    std::unique_ptr<ReplaceableAudioEngine> facade;
    QList<OutputRouteFault> faults;
    // Declared last so that it is destroyed first, before the faults list that its callback
    // appends to.
    StreamSubscription faultSubscription;

    explicit RoutedRig(bool routed = true)
    {
        // The players are fakes, so four bytes stand in for a real sound. The file is flushed and
        // closed when the constructor returns, before a test body can start a qualification. A
        // failed write aborts the run, because no test could be trusted on a half-built rig.
        QFile sound(checkSound);
        if (!sound.open(QIODevice::WriteOnly) || sound.write("RIFF") != 4)
            qFatal("cannot write the check sound");
        // The endpoint is reserved as present and then verified before an adapter is created, so
        // the first engine starts on a usable route.
        store.reserve({kDevice, kSink}, {kSink, EndpointPresence::present});
        store.verifyAndContinue(kDevice, {kSink});
        if (routed)
            adapter = newAdapter();
        // Replacement engines go through the same buildEngine as the first one, so they differ
        // only in the adapter passed in. The lambda captures this, so the rig must stay at its
        // address while the facade exists.
        auto builder = [this](std::shared_ptr<OutputRouteAdapter> routeAdapter) -> Task<std::unique_ptr<AudioEngine>> {
            co_return buildEngine(std::move(routeAdapter));
        };
        facade = std::make_unique<ReplaceableAudioEngine>(buildEngine(adapter), builder, logger);
        faultSubscription = facade->outputRouteFaultStream().listen([this](const OutputRouteFault &f) { faults << f; });
    }
    // Disposal is awaited while the store, clock and player list are still alive. A test may
    // already have disposed the facade itself, so this can be the second call.
    ~RoutedRig() { await(facade->dispose()); }

    // Adapters made here share the store but are separate objects, which lets a test tell the old
    // route from its replacement by comparing pointers.
    std::shared_ptr<PulseRouteAdapter> newAdapter() { return std::make_shared<PulseRouteAdapter>(kDevice, store, logger); }

    // Players are recorded in creation order and that order is the index player() takes. The raw
    // pointer is stored before ownership moves into the deck, and the QPointer turns null once the
    // player is deleted.
    std::unique_ptr<PlayerDeck> deck(const QString &name)
    {
        auto player = std::make_unique<FakeAudioPlayer>(time, name);
        player->behaviour.advances = false;
        // The flag is read when a deck is made, not when a source is set. The rig's first selected
        // player is therefore built with acknowledgement on, and a test that clears the flag
        // affects only decks created afterwards.
        if (acknowledge)
            player->behaviour.acknowledgeOn = &AudioRouteRegistry::instance();
        players.emplace_back(player.get());
        return std::make_unique<PlayerDeck>(std::move(player), logger);
    }

    std::unique_ptr<AudioEngine> buildEngine(std::shared_ptr<OutputRouteAdapter> routeAdapter)
    {
        // Uses the number of players made so far, captured once so both decks of an engine carry
        // the same number. The first engine gets 0; if its standby was never made, the next one
        // gets 1, with its decks at indices 1 and 2.
        const int engineNumber = int(players.size());
        AudioEngine::Inputs in(logger);
        in.selectedDeck = deck(QStringLiteral("selected%1").arg(engineNumber));
        // The standby deck is made on demand, so an engine that never needs one adds a single
        // entry to players.
        in.standbyDeckFactory = [this, engineNumber] { return deck(QStringLiteral("standby%1").arg(engineNumber)); };
        in.preparer = std::make_unique<ImmediateSourcePreparer>();
        in.evictCachedTrack = [](const QString &) -> Task<> { co_return; };
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.crossfadeEnabled = [] { return false; };
        in.queue = &registry;
        in.trackGainDb = [](const QString &) { return std::optional<double>(); };
        // Clock and scheduler are the same manual time, so the engine's timeouts expire only when
        // a test advances it.
        in.clock = &time;
        in.scheduler = &time;
        in.routeAdapter = std::move(routeAdapter);
        in.routeCheckSoundPath = checkSound;
        return std::make_unique<AudioEngine>(std::move(in));
    }

    // An index past the end throws, but a player already freed with its engine leaves a null
    // pointer here, so ask only for players whose engine is still alive.
    FakeAudioPlayer &player(std::size_t index) { return *players.at(index); }
};

} // namespace

// Each slot builds its own rig, so player indices and fault counts start from zero. The route
// registry is shared by the whole process.
class TstAudioEngineRouting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With no adapter the deck must use the plain setSource call and record no routed activation.
    void singleDeviceDecksSetSourcesOnTheirPlayers()
    {
        RoutedRig rig(false);
        QVERIFY(!rig.facade->currentRouteAdapter());
        await(rig.facade->load(track(u"a"_qs), 1));
        QCOMPARE(rig.player(0).countOf(u"setSource"_qs), 1);
        QVERIFY(rig.player(0).activations.empty());
    }

    void decksSetSourcesThroughTheAdapterWithTheirRoles()
    {
        RoutedRig rig;
        QCOMPARE(rig.facade->currentRouteAdapter(), std::shared_ptr<OutputRouteAdapter>(rig.adapter));
        await(rig.facade->load(track(u"a"_qs), 1));
        FakeAudioPlayer &selected = rig.player(0);
        QCOMPARE(selected.countOf(u"setRoutedSource"_qs), 1);
        QCOMPARE(selected.countOf(u"setSource"_qs), 0);
        QCOMPARE(selected.activations.back().outputEndpointId, u"pulse/sink_a"_qs);
        QCOMPARE(rig.adapter->roleOf(selected), std::optional<RouteRole>(RouteRole::selected));
        // The role is known once the load has finished, while the acknowledgement is checked only
        // after pending events have run.
        drainEvents();
        QVERIFY(rig.adapter->isAcknowledged(selected));
    }

    // A paused engine built over a new adapter plays the check sound on both decks, silenced,
    // through their routes, and qualifies once the output acknowledged both.
    void aReplacementIsBuiltOverItsAdapterAndQualified()
    {
        RoutedRig rig;
        const auto first = rig.adapter;
        bool firstEnded = false;
        // The third callback runs when the stream ends. Both first and rig.adapter keep the
        // adapter alive here, so the end can only come from its disposal, not from its
        // destruction.
        auto firstEnd = first->faults().listen([](const OutputRouteFault &) {}, {}, [&] { firstEnded = true; });
        await(rig.facade->disposeCurrentAfterAdmissionClosed());
        QVERIFY(firstEnded); // the old engine disposed its adapter
        QVERIFY(!rig.facade->currentRouteAdapter());

        const auto next = rig.newAdapter();
        auto engine = await(rig.facade->buildPausedEngine(next));
        QCOMPARE(engine->routeAdapter(), std::shared_ptr<OutputRouteAdapter>(next));
        await(engine->qualifyRoutedOutput());
        // The first engine made only player 0, so the replacement's selected deck is player 1 and
        // its standby is player 2.
        FakeAudioPlayer &selected = rig.player(1);
        FakeAudioPlayer &standby = rig.player(2);
        QCOMPARE(next->roleOf(selected), std::optional<RouteRole>(RouteRole::selected));
        QCOMPARE(next->roleOf(standby), std::optional<RouteRole>(RouteRole::standby));
        // The lists are compared whole: volume drops to 0 before the source is set, so the check
        // sound cannot be heard, and no other call is allowed.
        QCOMPARE(selected.calls, (QStringList{u"volume 0"_qs, u"setRoutedSource"_qs}));
        QCOMPARE(standby.calls, (QStringList{u"volume 0"_qs, u"setRoutedSource"_qs}));
        QVERIFY(next->crossfadeQualified());

        rig.facade->promotePausedEngine(std::move(engine));
        QCOMPARE(rig.facade->currentRouteAdapter(), std::shared_ptr<OutputRouteAdapter>(next));
    }

    void qualificationFailsUnlessBothDecksAreAcknowledged()
    {
        RoutedRig rig;
        // Cleared after the rig is built but before the new engine is, so both of that engine's
        // players stay silent until the test reports for them.
        rig.acknowledge = false;
        auto engine = await(rig.facade->buildPausedEngine(rig.newAdapter()));
        auto qualification = engine->qualifyRoutedOutput();
        drainEvents();
        // Only the selected deck reports. The qualification must stay pending until the bound
        // expires and then fail, since one acknowledgement does not count for the other deck.
        rig.player(1).reportRoute(QString::fromLatin1(route_trace::endpointAcknowledged));
        drainEvents();
        QVERIFY(!qualification.isReady());
        rig.time.advance(AudioEngine::kRouteAcknowledgementBound);
        QCOMPARE(failureOf(std::move(qualification)), u"selected and standby routes were not independently acknowledged"_qs);
        // This engine was never promoted, so the rig's destructor will not dispose it.
        await(engine->dispose());
    }

    void qualificationWaitsForALateAcknowledgement()
    {
        RoutedRig rig;
        rig.acknowledge = false;
        auto engine = await(rig.facade->buildPausedEngine(rig.newAdapter()));
        auto qualification = engine->qualifyRoutedOutput();
        rig.player(1).reportRoute(QString::fromLatin1(route_trace::endpointAcknowledged));
        // One millisecond short of the bound the qualification is still open, so the second report
        // completes it; the previous test shows that reaching the bound fails it.
        rig.time.advance(AudioEngine::kRouteAcknowledgementBound - 1ms);
        rig.player(2).reportRoute(QString::fromLatin1(route_trace::endpointAcknowledged));
        await(std::move(qualification));
        await(engine->dispose());
    }

    void qualificationRefusals()
    {
        RoutedRig single(false);
        auto unrouted = await(single.facade->buildPausedEngine(nullptr));
        QCOMPARE(failureOf(unrouted->qualifyRoutedOutput()), u"a routed output qualification requires a route adapter"_qs);
        await(unrouted->dispose());

        RoutedRig rig;
        auto engine = await(rig.facade->buildPausedEngine(rig.newAdapter()));
        engine->applyIntent(PlaybackIntent::playing);
        QCOMPARE(failureOf(engine->qualifyRoutedOutput()), u"only a newly paused audio engine can be qualified"_qs);
        // Back to paused, so that the next refusal is caused by the load alone and not by the
        // playing intent.
        engine->applyIntent(PlaybackIntent::paused);
        await(engine->load(track(u"a"_qs), 1));
        QCOMPARE(failureOf(engine->qualifyRoutedOutput()), u"only a newly paused audio engine can be qualified"_qs);
        await(engine->dispose());
        QCOMPARE(failureOf(engine->qualifyRoutedOutput()), u"only a newly paused audio engine can be qualified"_qs);
    }

    // The route goes away while a track plays: the engine pauses and releases its audio for good,
    // and the fault reaches the facade's stream within the store's call.
    void aRouteFaultPausesTheEngineAndReachesTheFacade()
    {
        RoutedRig rig;
        await(rig.facade->load(track(u"a"_qs), 1));
        rig.facade->applyIntent(PlaybackIntent::playing);
        rig.store.reportAvailability({kSink, EndpointPresence::missing});
        // Checked without draining events, which proves the fault is delivered inside
        // reportAvailability. It carries no rebindFault; only a fault raised through
        // faultOutputRebind does.
        QCOMPARE(rig.faults.size(), 1);
        QVERIFY(!rig.faults.front().rebindFault);
        const AudioEngine *engine = rig.facade->currentEngine();
        QVERIFY(engine->outputLost());
        QVERIFY(!engine->audioAdmissionOpen());

        // Admission closes at once, but the release is asynchronous, so loads and leases are
        // checked after awaiting it.
        const auto released = await(rig.facade->stopAndReleaseAudio());
        QVERIFY(released.noLoadInFlight && released.noLeaseHeld);
        QVERIFY(!engine->currentLease());
        QVERIFY(rig.player(0).countOf(u"stop"_qs) >= 1);

        // Nothing reopens or plays it again.
        rig.facade->reopenAudioAdmission();
        rig.facade->applyIntent(PlaybackIntent::playing);
        QVERIFY(!engine->audioAdmissionOpen());
        QCOMPARE(engine->decks().intent(), PlaybackIntent::paused);
        // The later load must complete without touching the player, so the count is compared with
        // its earlier value instead of a fixed number.
        const int sourcesBefore = rig.player(0).countOf(u"setRoutedSource"_qs);
        await(rig.facade->load(track(u"b"_qs), 2));
        QCOMPARE(rig.player(0).countOf(u"setRoutedSource"_qs), sourcesBefore);

        // The endpoint back and verified again: the engine stays lost, no second fault.
        rig.store.reportAvailability({kSink, EndpointPresence::present});
        rig.store.verifyAndContinue(kDevice, {kSink});
        QCOMPARE(rig.faults.size(), 1);
    }

    void theFacadeFaultStreamOutlivesAReplacement()
    {
        RoutedRig rig;
        await(rig.facade->disposeCurrentAfterAdmissionClosed());
        const auto next = rig.newAdapter();
        auto engine = await(rig.facade->buildPausedEngine(next));
        await(engine->qualifyRoutedOutput());
        // A fault of an engine that is not (yet) current is not the facade's.
        rig.store.reportAvailability({kSink, EndpointPresence::missing});
        QCOMPARE(rig.faults.size(), 0);
        QVERIFY(engine->outputLost());
        await(engine->dispose());

        // The sink has to be present and verified again before the third adapter is created, or
        // the next report of it missing would be no change.
        rig.store.reportAvailability({kSink, EndpointPresence::present});
        rig.store.verifyAndContinue(kDevice, {kSink});
        const auto third = rig.newAdapter();
        auto replacement = await(rig.facade->buildPausedEngine(third));
        rig.facade->promotePausedEngine(std::move(replacement));
        // The subscription dates from the rig's constructor, two engines ago, and still receives
        // this fault because it listens to the facade and not to an engine.
        rig.store.reportAvailability({kSink, EndpointPresence::missing});
        QCOMPARE(rig.faults.size(), 1);

        rig.facade->faultOutputRebind(u"rebind failed at commit"_qs);
        // Repeated rebind faults are dropped: the count goes from 1 to 2 for the first call and
        // stays there, with the first reason kept.
        rig.facade->faultOutputRebind(u"again"_qs);
        QCOMPARE(rig.faults.size(), 2);
        QCOMPARE(rig.faults.back().rebindFault, std::optional<QString>(u"rebind failed at commit"_qs));
    }

    void disposalDisposesTheAdapterAndEndsTheFaultStreams()
    {
        RoutedRig rig;
        bool adapterEnded = false;
        bool facadeEnded = false;
        auto adapterEnd = rig.adapter->faults().listen([](const OutputRouteFault &) {}, {}, [&] { adapterEnded = true; });
        auto facadeEnd = rig.facade->outputRouteFaultStream().listen([](const OutputRouteFault &) {}, {},
                                                                     [&] { facadeEnded = true; });
        await(rig.facade->dispose());
        QVERIFY(adapterEnded);
        QVERIFY(facadeEnded);
        // The rig's own subscription is still held, so an empty list shows that a route lost after
        // disposal is no longer reported.
        rig.store.reportAvailability({kSink, EndpointPresence::missing});
        QCOMPARE(rig.faults.size(), 0);
    }
};

QAVI_TEST_MAIN(TstAudioEngineRouting)
#include "tst_audio_engine_routing.moc"
