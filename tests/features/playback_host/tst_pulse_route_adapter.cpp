// The route adapter over the real routing store and the process's route registry, with fake
// players that record their activations; the routed output is scripted by publishing its traces.

#include "features/playback_host/routing/pulse_route_adapter.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <functional>

using namespace qavi;
using namespace qavi::test;

namespace {

PlaybackHostDeviceId dev(const char *id)
{
    return PlaybackHostDeviceId::parse(QString::fromLatin1(id));
}

EndpointId ep(const char *id)
{
    return EndpointId::parse(QString::fromLatin1(id));
}

AudioSource someSource()
{
    return AudioSource::fromUrl(QUrl::fromLocalFile(QStringLiteral("/nonexistent/check.wav")));
}

// Device "a" routed and verified on "pulse/sink_a"; the adapter under test follows it (or, after
// useCandidate(), a candidate adapter pinned to a verified move of "a" to "pulse/sink_b").
struct Rig {
    // The clock comes first because the store and the players are built on it; members are
    // destroyed in reverse order, so it also outlives them.
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    // One registry serves the whole process, so keys left registered by one rig would still be
    // there for the next row.
    AudioRouteRegistry &registry = AudioRouteRegistry::instance();
    OutputRoutingStore store{time};
    FakeAudioPlayer selected{time, QStringLiteral("selected")};
    FakeAudioPlayer standby{time, QStringLiteral("standby")};
    FakeAudioPlayer decoder{time, QStringLiteral("decoder")};
    // The generation of the first verified route of "a". It is not updated afterwards, so a script
    // can compare it with the store's present one to see whether the active route was touched.
    RoutingGeneration activeGeneration;
    // Empty until useCandidate(); a script that dereferences it must call that first.
    std::optional<CandidateReservation> candidate;
    std::shared_ptr<PulseRouteAdapter> adapter;
    int faults = 0;
    // Declared last and so destroyed first, ahead of the counter that its listener writes to and
    // the adapter that it listens on.
    StreamSubscription faultSubscription;

    // Verification has to come before the first route(): an adapter refuses a source while the
    // device's route is unverified.
    Rig()
    {
        store.reserve({dev("a"), ep("pulse/sink_a")}, {ep("pulse/sink_a"), EndpointPresence::present});
        activeGeneration = store.verifyAndContinue(dev("a"), {ep("pulse/sink_a")}).generation;
        follow(std::make_shared<PulseRouteAdapter>(dev("a"), store, logger));
    }
    // Disposing lets go of the adapter's keys in the process-wide registry. A test that has
    // already disposed the adapter may still end here, since a second dispose() completes as well.
    ~Rig()
    {
        if (adapter)
            await(adapter->dispose());
    }

    // The old adapter is disposed before the new one takes its place, so two never answer the same
    // traces. The counter is reset after that, which leaves `faults` counting for the new adapter
    // alone.
    void follow(std::shared_ptr<PulseRouteAdapter> next)
    {
        if (adapter)
            await(adapter->dispose());
        adapter = std::move(next);
        faults = 0;
        faultSubscription = adapter->faults().listen([this](const OutputRouteFault &) { ++faults; });
    }

    // Reserves and verifies a second endpoint for "a" beside the active one, then follows an
    // adapter built from that request. The active route on "pulse/sink_a" stays as it was, which
    // is what activeEndpointPresent() checks in the candidate rows.
    void useCandidate()
    {
        candidate = store.reserveCandidate(dev("a"), {ep("pulse/sink_b"), EndpointPresence::present});
        const ActivationRequest request = store.verifyCandidate(*candidate, {ep("pulse/sink_b")});
        follow(PulseRouteAdapter::verifiedCandidate(dev("a"), request, store, logger));
    }

    // Waits for setSource() to finish, so the new activation is the last in the player's list when
    // trace() looks for it.
    void route(FakeAudioPlayer &player, RouteRole role) { await(adapter->setSource(player, someSource(), role)); }

    // The routed output's trace on the player's last activation, as it stands or altered.
    void trace(FakeAudioPlayer &player, const char *kind, qint64 generationShift = 0, const char *device = "a")
    {
        // The player must have been routed before, as back() needs a non-empty list. With the
        // default arguments the trace matches the activation in device, key, generation and
        // player; a script alters one of them to see the trace ignored.
        const AudioActivation &activation = player.activations.back();
        registry.publish(AudioRouteTrace{QString::fromLatin1(kind), QString::fromLatin1(device), activation.key,
                                         activation.routingGeneration + generationShift, adapter->playerIdOf(player)});
        // Lets the adapter handle the trace before the script takes its next step.
        drainEvents();
    }

    // The names come in the fixed order selected, standby, decoder, whatever the order of the
    // traces, so expected lists must be written that way.
    QStringList acknowledged() const
    {
        QStringList names;
        for (const FakeAudioPlayer *player : {&selected, &standby, &decoder}) {
            if (adapter->isAcknowledged(*player))
                names << player->name();
        }
        return names;
    }

    // Reads the active route of "a", not a candidate's. The dereference relies on the constructor
    // having reserved that device.
    bool activeEndpointPresent() const { return store.stateFor(dev("a"))->availability.isPresent(); }
};

using Script = std::function<void(Rig &)>;

const char *const ack = route_trace::endpointAcknowledged;
const char *const invalidated = route_trace::routeInvalidated;
const char *const rejected = route_trace::rejected;

void bothDecksRouted(Rig &rig)
{
    rig.route(rig.selected, RouteRole::selected);
    rig.route(rig.standby, RouteRole::standby);
}

} // namespace

// Needed for a Script to travel in a test data column. The macro specialises a Qt template, so it
// stands at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Script)

class TstPulseRouteAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row holds a script and the state expected after it. Nothing runs here: scriptedTraces()
    // calls the script on a fresh Rig, so the lambdas capture nothing from this function.
    void scriptedTraces_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("acknowledged");
        QTest::addColumn<bool>("qualified");
        QTest::addColumn<int>("faults");
        QTest::addColumn<bool>("activeEndpointPresent");

        const QStringList none;
        const QStringList both{u"selected"_qs, u"standby"_qs};
        QTest::newRow("both decks acknowledged under their own keys") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
        }) << both << true << 0 << true;
        // The key is right and only the generation differs, by -1. That alone keeps the selected
        // deck unacknowledged, while the standby deck's matching trace still counts.
        QTest::newRow("an acknowledgement one generation below is ignored") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack, -1);
            rig.trace(rig.standby, ack);
        }) << QStringList{u"standby"_qs} << false << 0 << true;
        // The store's report invalidates the adapter and causes the single fault. The decks' last
        // activations still carry their old key and generation, yet their acknowledgements no
        // longer count.
        QTest::newRow("a late acknowledgement after the endpoint went missing is ignored") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::missing});
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
        }) << none << false << 1 << false;
        QTest::newRow("an acknowledgement under a superseded key is ignored") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.route(rig.selected, RouteRole::selected);
            // The second route() gave the selected deck a new key, so front() is the superseded
            // activation. trace() always uses the last one, hence the trace built by hand here.
            const AudioActivation first = rig.selected.activations.front();
            rig.registry.publish(AudioRouteTrace{QString::fromLatin1(ack), u"a"_qs, first.key, first.routingGeneration,
                                                 rig.adapter->playerIdOf(rig.selected)});
            drainEvents();
            rig.trace(rig.standby, ack);
        }) << QStringList{u"standby"_qs} << false << 0 << true;
        QTest::newRow("a trace of another device is ignored") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack, 0, "b");
            // A rejection of a deck would fault if it were taken for device "a", so the expected
            // count of 0 shows that the device is compared too.
            rig.trace(rig.standby, rejected, 0, "b");
        }) << none << false << 0 << true;
        QTest::newRow("one key for selected and standby is not qualified") << Script([](Rig &rig) {
            // The issuer is replaced before the decks are routed, so both activations get the same
            // key. Both are then acknowledged, and still the crossfade is not qualified: it takes
            // two different keys as well.
            rig.adapter->setKeyIssuerForTest([] { return u"shared-key"_qs; });
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
        }) << both << false << 0 << true;
        QTest::newRow("route_invalidated of the decoder check drops its route and reports nothing") << Script([](Rig &rig) {
            rig.route(rig.selected, RouteRole::selected);
            rig.route(rig.decoder, RouteRole::decoderSmoke);
            rig.trace(rig.selected, ack);
            rig.trace(rig.decoder, ack);
            // Proves that the decoder was acknowledged first; without this its absence from the
            // final list would not show that the invalidation removed it.
            QCOMPARE(rig.acknowledged(), (QStringList{u"selected"_qs, u"decoder"_qs}));
            rig.trace(rig.decoder, invalidated);
            // An unchanged generation shows that the decoder's invalidation did not reach the
            // store, in contrast to the selected deck's in the next row.
            QCOMPARE(rig.store.stateFor(dev("a"))->generation, rig.activeGeneration);
        }) << QStringList{u"selected"_qs} << false << 0 << true;
        QTest::newRow("route_invalidated of the selected deck marks its endpoint missing") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
            rig.trace(rig.selected, invalidated);
            // The trace passes through the adapter into the store, which marks the endpoint
            // missing and raises the generation. The standby deck shares that endpoint, so its
            // acknowledgement goes too, with one fault for both.
            QVERIFY(rig.store.stateFor(dev("a"))->generation > rig.activeGeneration);
        }) << none << false << 1 << false;
        // Unlike an invalidation, a rejection leaves the endpoint present and the other deck's
        // acknowledgement in place.
        QTest::newRow("rejected of the selected deck faults once") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.standby, ack);
            rig.trace(rig.selected, rejected);
        }) << QStringList{u"standby"_qs} << false << 1 << true;
        QTest::newRow("rejected of the standby deck faults once") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
            // The standby deck was acknowledged before, so this also shows that a rejection takes
            // an acknowledgement back.
            rig.trace(rig.standby, rejected);
        }) << QStringList{u"selected"_qs} << false << 1 << true;
        QTest::newRow("rejected of the decoder check does not fault") << Script([](Rig &rig) {
            rig.route(rig.decoder, RouteRole::decoderSmoke);
            rig.trace(rig.decoder, rejected);
        }) << none << false << 0 << true;
        QTest::newRow("a route change after invalidation emits no second fault") << Script([](Rig &rig) {
            bothDecksRouted(rig);
            // This first loss gives the one fault. The endpoint then returns, is verified again
            // and is lost once more, but an invalidated adapter does not recover and so has
            // nothing further to report.
            rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::missing});
            rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::present});
            rig.store.verifyAndContinue(dev("a"), {ep("pulse/sink_a")});
            rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::missing});
        }) << none << false << 1 << false;
        QTest::newRow("a candidate adapter ignores another device's route change") << Script([](Rig &rig) {
            rig.useCandidate();
            bothDecksRouted(rig);
            // Makes sure that the decks play on the candidate's endpoint; on "pulse/sink_a" the
            // rest of the row would prove nothing about candidates.
            QCOMPARE(rig.selected.activations.back().outputEndpointId, u"pulse/sink_b"_qs);
            rig.trace(rig.selected, ack);
            rig.trace(rig.standby, ack);
            // Takes device "b" through reserving, verifying and losing its endpoint. Each step
            // changes the same store that the adapter for "a" watches.
            rig.store.reserve({dev("b"), ep("pulse/sink_c")}, {ep("pulse/sink_c"), EndpointPresence::present});
            rig.store.verifyAndContinue(dev("b"), {ep("pulse/sink_c")});
            rig.store.reportAvailability({ep("pulse/sink_c"), EndpointPresence::missing});
        }) << both << true << 0 << true;
        QTest::newRow("a candidate adapter faults when its candidate is rolled back") << Script([](Rig &rig) {
            rig.useCandidate();
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            // The rollback comes between the two acknowledgements: it cancels the selected deck's
            // earlier one and makes the standby deck's later one count for nothing.
            rig.store.rollbackCandidate(*rig.candidate);
            rig.trace(rig.standby, ack);
        }) << none << false << 1 << true;
        QTest::newRow("a candidate adapter stays valid through its commit") << Script([](Rig &rig) {
            rig.useCandidate();
            bothDecksRouted(rig);
            rig.trace(rig.selected, ack);
            // The commit falls between the acknowledgements on purpose. The standby deck's trace
            // carries the generation from before the commit and is still accepted, so the decks
            // need no new activation.
            rig.store.commitPreparedCandidate(rig.store.prepareCandidatePersist(*rig.candidate));
            rig.trace(rig.standby, ack);
        }) << both << true << 0 << true;
        QTest::newRow("route_invalidated of a candidate's deck faults the candidate only") << Script([](Rig &rig) {
            rig.useCandidate();
            bothDecksRouted(rig);
            // The fault concerns "pulse/sink_b"; the active route on "pulse/sink_a" remains
            // present, so the device can go on playing there.
            rig.trace(rig.selected, invalidated);
        }) << none << false << 1 << true;
    }

    void scriptedTraces()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, acknowledged);
        QFETCH(bool, qualified);
        QFETCH(int, faults);
        QFETCH(bool, activeEndpointPresent);

        Rig rig;
        script(rig);
        // A failed QCOMPARE or QVERIFY inside a script returns from the lambda only, so the
        // failure has to be looked for here before the final checks.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rig.acknowledged(), acknowledged);
        QCOMPARE(rig.adapter->crossfadeQualified(), qualified);
        QCOMPARE(rig.faults, faults);
        QCOMPARE(rig.activeEndpointPresent(), activeEndpointPresent);
    }

    // Each source is a fresh activation of the current request, registered with the device and
    // the player before the player gets it.
    void everySourceIsAFreshRegisteredActivation()
    {
        Rig rig;
        bothDecksRouted(rig);
        rig.route(rig.selected, RouteRole::selected);
        QCOMPARE(rig.selected.calls, (QStringList{u"setRoutedSource"_qs, u"setRoutedSource"_qs}));
        // These are references into the players' lists, taken after the last route() so that no
        // later activation can move them.
        const auto &first = rig.selected.activations.front();
        const auto &second = rig.selected.activations.back();
        const auto &standby = rig.standby.activations.back();
        QCOMPARE(first.outputEndpointId, u"pulse/sink_a"_qs);
        QCOMPARE(first.routingGeneration, rig.activeGeneration.value);
        QVERIFY(first.key != second.key && second.key != standby.key);
        // The superseded key is let go; the current ones stay registered.
        QVERIFY(!rig.registry.isRegistered(first.key));
        QVERIFY(rig.registry.isRegistered(second.key) && rig.registry.isRegistered(standby.key));
        QVERIFY(rig.adapter->playerIdOf(rig.selected) != rig.adapter->playerIdOf(rig.standby));
        QCOMPARE(rig.adapter->roleOf(rig.standby), std::optional<RouteRole>(RouteRole::standby));

        // The output's report by key reaches the adapter as a trace naming the player.
        rig.selected.reportRoute(QString::fromLatin1(ack));
        drainEvents();
        QVERIFY(rig.adapter->isAcknowledged(rig.selected));

        // Forgetting a player clears its acknowledgement and role and lets its key go, without
        // disposing the adapter.
        rig.adapter->forgetPlayer(rig.selected);
        QVERIFY(!rig.adapter->isAcknowledged(rig.selected));
        QVERIFY(!rig.adapter->roleOf(rig.selected));
        QVERIFY(!rig.registry.isRegistered(second.key));
    }

    // Walks through two different refusals, an invalidated adapter and an unverified route, and
    // then a source that is accepted.
    void noSourceWithoutAUsableRoute()
    {
        Rig rig;
        rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::missing});
        QCOMPARE(failureOf(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected)),
                 u"the Device output route is no longer valid"_qs);

        // Back and verified again: this adapter stays invalidated; a new one routes.
        rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::present});
        QCOMPARE(failureOf(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected)),
                 u"the Device output route is no longer valid"_qs);
        rig.follow(std::make_shared<PulseRouteAdapter>(dev("a"), rig.store, rig.logger));
        QCOMPARE(failureOf(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected)),
                 u"the Device has no verified output route"_qs);
        // The adapter was built before this verification and routes after it, so it looks at the
        // store when a source is set and not just at its creation.
        rig.store.verifyAndContinue(dev("a"), {ep("pulse/sink_a")});
        rig.route(rig.selected, RouteRole::selected);
        // A single call shows that the three refused attempts never reached the player.
        QCOMPARE(rig.selected.calls, QStringList{u"setRoutedSource"_qs});
    }

    void disposeEndsTheFaultStreamAndForgetsEveryKey()
    {
        Rig rig;
        bool ended = false;
        // A second listener beside the rig's own; its last callback runs when the stream ends.
        auto subscription = rig.adapter->faults().listen([](const OutputRouteFault &) {}, {}, [&] { ended = true; });
        bothDecksRouted(rig);
        const QString key = rig.selected.activations.back().key;
        await(rig.adapter->dispose());
        // Repeated on purpose: disposing twice must complete, and the rig's destructor will do it
        // once more.
        await(rig.adapter->dispose());
        QVERIFY(ended);
        QVERIFY(!rig.registry.isRegistered(key));
        // A loss that would have faulted a live adapter; after dispose() the count stays at 0.
        rig.store.reportAvailability({ep("pulse/sink_a"), EndpointPresence::missing});
        QCOMPARE(rig.faults, 0);
        QCOMPARE(failureOf(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected)),
                 u"the output route adapter is disposed"_qs);
    }
};

QAVI_TEST_MAIN(TstPulseRouteAdapter)
#include "tst_pulse_route_adapter.moc"
