/*
 * Exercises OutputRoutingStore on its own, with a manual clock: which device may use which
 * endpoint, and how reservations, verifications, rebinds, removals and listen test holds affect
 * one another. One generation counter runs through the tests. A new route, a verification, a
 * removal and a routed endpoint going missing move it on, and a rebind or removal prepared before
 * such a move is refused, so many comparisons pin exact numbers. Refusals are compared as text by
 * way of refusalOf(), which yields ok when nothing is thrown; several tests also check that a
 * refusal left the states, the counter or the signals untouched.
 */
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

PlaybackHostDeviceId dev(const char *id)
{
    return PlaybackHostDeviceId::parse(QString::fromLatin1(id));
}

EndpointId ep(const char *id)
{
    return EndpointId::parse(QString::fromLatin1(id));
}

EndpointAvailability present(const char *id)
{
    return {ep(id), EndpointPresence::present};
}

EndpointAvailability missing(const char *id)
{
    return {ep(id), EndpointPresence::missing};
}

OutputBinding binding(const char *device, const char *endpoint)
{
    return {dev(device), ep(endpoint)};
}

// Device a on endpoint "A" and device b on endpoint "B", both verified.
void twoVerifiedRoutes(OutputRoutingStore &store)
{
    // Each of the four steps advances the generation by one: 1 and 2 for a, 3 and 4 for b. The
    // store is left at 4, with a's activation request at 2 and b's at 4; the numbers expected in
    // the tests that start from here build on this.
    store.reserve(binding("a", "A"), present("A"));
    store.verifyAndContinue(dev("a"), {ep("A")});
    store.reserve(binding("b", "B"), present("B"));
    store.verifyAndContinue(dev("b"), {ep("B")});
}

QStringList deviceIdsOf(const OutputRoutingSnapshot &snapshot)
{
    QStringList ids;
    for (const auto &b : snapshot.bindings())
        ids << b.deviceId.text() + u'@' + b.endpointId.text();
    return ids;
}

} // namespace

class TestOutputRoutingStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The reserved names are matched whatever their letter case. An id that merely contains the
    // word, like Speakers Default, is accepted, while a blank at the start, control characters and
    // the empty string are refused as invalid. The last two rows expect ok, meaning no refusal.
    void endpointIdentifiers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString reserved = QStringLiteral("format: default or automatic endpoint is not allowed");
        const QString invalid = QStringLiteral("format: invalid Linux endpoint identifier");
        QTest::newRow("auto") << QStringLiteral("auto") << reserved;
        QTest::newRow("AUTO") << QStringLiteral("AUTO") << reserved;
        QTest::newRow("Default") << QStringLiteral("Default") << reserved;
        QTest::newRow("default-Device") << QStringLiteral("default-Device") << reserved;
        QTest::newRow("SYSTEM-default") << QStringLiteral("SYSTEM-default") << reserved;
        QTest::newRow("leading blank") << QStringLiteral(" speakers") << invalid;
        QTest::newRow("tab inside") << QStringLiteral("spea\tkers") << invalid;
        QTest::newRow("delete character") << QStringLiteral("x\u007f") << invalid;
        QTest::newRow("empty") << QString() << invalid;
        QTest::newRow("letter case kept") << QStringLiteral("Speakers Default") << QStringLiteral("ok");
        QTest::newRow("sink name") << QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo") << QStringLiteral("ok");
    }
    void endpointIdentifiers()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // For an accepted id the lambda also checks that text() returns the input unchanged and
        // that toString() does not reveal it. A refused id throws in parse(), before either
        // comparison.
        QCOMPARE(test::refusalOf([&] {
                     const auto id = EndpointId::parse(text);
                     QCOMPARE(id.text(), text);
                     QCOMPARE(id.toString(), QStringLiteral("EndpointId(<redacted>)"));
                 }),
                 expected);
    }

    void deviceIdentifiers()
    {
        QCOMPARE(test::refusalOf([] { PlaybackHostDeviceId::parse(QStringLiteral("dev\n")); }),
                 QStringLiteral("format: invalid device identifier"));
        // The word default, reserved as an endpoint, is a valid device identifier.
        QCOMPARE(test::refusalOf([] { PlaybackHostDeviceId::parse(QStringLiteral("default")); }), QStringLiteral("ok"));
        QCOMPARE(test::refusalOf([] { OutputRoutingSnapshot(-1, {}); }),
                 QStringLiteral("argument(generation): must not be negative"));
        // Bindings are kept in device order, whatever order they come in.
        QCOMPARE(deviceIdsOf(OutputRoutingSnapshot(1, {binding("b", "X"), binding("B", "Y"), binding("a", "Z")})),
                 (QStringList{QStringLiteral("B@Y"), QStringLiteral("a@Z"), QStringLiteral("b@X")}));
    }

    void aNewStore()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        // With no route yet the snapshot stands at 0, but a listen test is given 1. Once the
        // counter has moved on the two agree, as the 3 at the end of the next test shows.
        QCOMPARE(store.diagnosticGeneration().value, std::int64_t(1));
        QCOMPARE(store.snapshot(), OutputRoutingSnapshot(0, {}));
        QVERIFY(store.states().empty());
    }

    void firstBindingThenVerification()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        // Three steps, three generations, three signals: the reservation takes 1 and carries no
        // request, the first verification takes 2, the second 3. The request with 2 stops being
        // current once the one with 3 is issued, although the binding is the same.
        const auto state = store.reserve(binding("a", "A"), present("A"));
        QCOMPARE(state.generation.value, std::int64_t(1));
        QVERIFY(!state.activationRequest && !state.verification);
        const auto request = store.verifyAndContinue(dev("a"), {ep("A")});
        QCOMPARE(request, (ActivationRequest{binding("a", "A"), {2}}));
        QVERIFY(store.isActivationRequestCurrent(dev("a"), request));
        // Verifying again issues a new request and retires the old one.
        const auto again = store.verifyAndContinue(dev("a"), {ep("A")});
        QCOMPARE(again.generation.value, std::int64_t(3));
        QVERIFY(!store.isActivationRequestCurrent(dev("a"), request));
        QCOMPARE(changes.count(), 3);
        QCOMPARE(store.snapshot(), OutputRoutingSnapshot(3, {binding("a", "A")}));
        QCOMPARE(store.diagnosticGeneration().value, std::int64_t(3));
    }

    void restoredRoutesWaitForTheInventoryAndAVerification()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        // Restoring publishes one change per route. The routes keep the saved generation 7 but
        // count as missing until the inventory reports their endpoints, so a verification is
        // refused at this point.
        store.restore(OutputRoutingSnapshot(7, {binding("b", "B"), binding("a", "A")}));
        QCOMPARE(changes.count(), 2);
        const auto restored = *store.stateFor(dev("a"));
        QCOMPARE(restored.availability, missing("A"));
        QCOMPARE(restored.generation.value, std::int64_t(7));
        QCOMPARE(test::refusalOf([&] { store.verifyAndContinue(dev("a"), {ep("A")}); }),
                 QStringLiteral("state: endpoint is unavailable"));

        // Endpoint A becomes present without using up a generation, so the verification afterwards
        // gets 7 + 1 = 8. The route still has no activation request: presence alone does not issue
        // one, the verification does. An endpoint without a route, like elsewhere, is passed over.
        store.reconcilePresentEndpoints({QStringLiteral("A"), QStringLiteral("elsewhere")});
        const auto reconciled = *store.stateFor(dev("a"));
        QCOMPARE(reconciled.availability, present("A"));
        QCOMPARE(reconciled.generation.value, std::int64_t(7));
        QVERIFY(!reconciled.activationRequest);
        QCOMPARE(store.stateFor(dev("b"))->availability, missing("B")); // unchanged, not published again
        QCOMPARE(changes.count(), 3);
        QCOMPARE(store.currentGeneration().value, std::int64_t(7));
        QCOMPARE(store.verifyAndContinue(dev("a"), {ep("A")}).generation.value, std::int64_t(8));
    }

    void restoreRefusals_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two routes of one device") << QStringLiteral("device twice")
                                                  << QStringLiteral("format: persisted output bindings are not exclusive");
        QTest::newRow("one endpoint twice") << QStringLiteral("endpoint twice")
                                            << QStringLiteral("format: persisted output bindings are not exclusive");
        QTest::newRow("already initialized") << QStringLiteral("initialized")
                                             << QStringLiteral("state: routing store has already been initialized");
        QTest::newRow("a listen test counts") << QStringLiteral("diagnostic")
                                              << QStringLiteral("state: routing store has already been initialized");
        QTest::newRow("backwards") << QStringLiteral("backwards")
                                   << QStringLiteral("state: routing generation cannot move backwards");
    }
    void restoreRefusals()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        test::ManualTime time;
        OutputRoutingStore store(time);
        // Generation 4 is ahead of what the initialized and diagnostic rows leave in the store, so
        // in those rows it is not the counter that gets the restore refused.
        std::vector<OutputBinding> bindings{binding("a", "A")};
        std::int64_t generation = 4;
        if (scenario == u"device twice")
            bindings.push_back(binding("a", "B"));
        else if (scenario == u"endpoint twice")
            bindings.push_back(binding("b", "A"));
        else if (scenario == u"initialized")
            store.restore(OutputRoutingSnapshot(1, {}));
        else if (scenario == u"diagnostic")
            store.reserveDiagnostic(ep("Z"));
        if (scenario == u"initialized")
            store.reserve(binding("z", "Z"), present("Z"));
        if (scenario == u"backwards") {
            // An empty store whose counter moved on: a route came and went.
            store.reserve(binding("z", "Z"), present("Z"));
            // The reservation takes generation 1 and the removal 2, so a snapshot with generation
            // 1 would set the counter back although no route is left.
            store.commitRemoval(store.prepareRemoval(dev("z")));
            generation = 1;
        }
        const auto before = store.states();
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        // The snapshot is built inside the lambda, so a refusal by its constructor is caught in
        // the same way as one by restore(). In either case the routes have to stay as they were,
        // with nothing published.
        QCOMPARE(test::refusalOf([&] { store.restore(OutputRoutingSnapshot(generation, bindings)); }), expected);
        QCOMPARE(store.states(), before);
        QCOMPARE(changes.count(), 0);
    }

    void missingTwiceAdvancesOnce()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        store.reserve(binding("a", "A"), present("A"));
        const auto request = store.verifyAndContinue(dev("a"), {ep("A")});
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        // The reservation and the verification used 1 and 2, so the loss takes 3. It also drops
        // the verification and the activation request, so a request issued before the endpoint
        // went away is no longer good for playing.
        const auto gone = store.reportAvailability(missing("A"));
        QVERIFY(gone);
        QCOMPARE(gone->generation.value, std::int64_t(3));
        QVERIFY(!gone->activationRequest && !gone->verification);
        QVERIFY(!store.isActivationRequestCurrent(dev("a"), request));
        // A repeated report changes nothing: the same state comes back and no second signal is
        // sent, so a source that keeps reporting a missing endpoint does not use up generations.
        QCOMPARE(store.reportAvailability(missing("A")), gone);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(store.currentGeneration().value, std::int64_t(3));
        // Back again: same generation, unverified.
        const auto back = store.reportAvailability(present("A"));
        QCOMPARE(back->generation.value, std::int64_t(3));
        QVERIFY(!back->activationRequest);
        QCOMPARE(changes.count(), 2);
        // Endpoints nobody holds are ignored.
        QCOMPARE(store.reportAvailability(missing("elsewhere")), std::nullopt);
    }

    // Each row alters one condition of a request that would otherwise be accepted: device b on the
    // free, present endpoint B. The last four differ in what is in the way: the device's own
    // route, another device's route, a listen test or a reserved candidate.
    void reserveRefusals_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("endpoint missing") << QStringLiteral("missing") << QStringLiteral("argument(availability): endpoint is unavailable");
        QTest::newRow("availability of another endpoint") << QStringLiteral("other")
                                                          << QStringLiteral("argument(availability): endpoint is unavailable");
        QTest::newRow("device already routed") << QStringLiteral("routed") << QStringLiteral("state: device already owns an output route");
        QTest::newRow("endpoint of another device") << QStringLiteral("taken")
                                                    << QStringLiteral("state: Linux endpoint is already reserved");
        QTest::newRow("endpoint held by a listen test") << QStringLiteral("listen")
                                                        << QStringLiteral("state: Linux endpoint is already reserved");
        QTest::newRow("endpoint held by a candidate") << QStringLiteral("candidate")
                                                      << QStringLiteral("state: Linux endpoint is already reserved");
    }
    void reserveRefusals()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        test::ManualTime time;
        OutputRoutingStore store(time);
        store.reserve(binding("a", "A"), present("A"));
        OutputBinding wanted = binding("b", "B");
        EndpointAvailability availability = present("B");
        if (scenario == u"missing")
            availability = missing("B");
        else if (scenario == u"other")
            availability = present("C");
        else if (scenario == u"routed")
            wanted = binding("a", "B");
        else if (scenario == u"taken")
            wanted = binding("b", "A"), availability = present("A");
        else if (scenario == u"listen")
            store.reserveDiagnostic(ep("B"));
        else if (scenario == u"candidate")
            store.reserveCandidate(dev("a"), present("B"));
        // Taken after the row has set up its obstacle, so the comparisons below show what the
        // refused reserve() itself changed, which has to be nothing, the counter included.
        const auto before = store.states();
        const auto generation = store.currentGeneration();
        QCOMPARE(test::refusalOf([&] { store.reserve(wanted, availability); }), expected);
        QCOMPARE(store.states(), before);
        QCOMPARE(store.currentGeneration(), generation);
    }

    void verifyRefusals()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        QCOMPARE(test::refusalOf([&] { store.verifyAndContinue(dev("a"), {ep("A")}); }),
                 QStringLiteral("state: device has no output route"));
        store.reserve(binding("a", "A"), present("A"));
        // A verification names the endpoint it was made for. One for B does not count for a route
        // on A, and the refusal leaves the generation at 1, where the reservation put it.
        QCOMPARE(test::refusalOf([&] { store.verifyAndContinue(dev("a"), {ep("B")}); }),
                 QStringLiteral("argument(verification): wrong endpoint verification"));
        QCOMPARE(store.currentGeneration().value, std::int64_t(1));
    }

    // A rebind: reserve a candidate, verify it, persist its snapshot, then commit.
    void aCandidateBecomesTheRoute()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        const auto old = store.stateFor(dev("a"))->activationRequest.value();
        // The candidate remembers the generation of a's route, which is 2, not the store's 4. A
        // change to that route can then be told from a change elsewhere.
        const auto reservation = store.reserveCandidate(dev("a"), present("C"));
        QCOMPARE(reservation.baseGeneration.value, std::int64_t(2));
        // While a candidate is reserved the plain snapshot is refused: the one to persist comes
        // from prepareCandidatePersist(), which has the move already worked in.
        QCOMPARE(test::refusalOf([&] { store.snapshot(); }),
                 QStringLiteral("state: an output transaction requires its prepared snapshot"));
        QCOMPARE(test::refusalOf([&] { store.prepareCandidatePersist(reservation); }),
                 QStringLiteral("state: candidate requires explicit verification"));
        // Reserving did not advance the counter, so the verification takes it from 4 to 5. That 5
        // then stays for the whole move: the prepared snapshot carries it and the committed route
        // takes it over, with the same request.
        const auto request = store.verifyCandidate(reservation, {ep("C")});
        QCOMPARE(request, (ActivationRequest{binding("a", "C"), {5}}));
        QCOMPARE(test::refusalOf([&] { store.verifyCandidate(reservation, {ep("C")}); }),
                 QStringLiteral("state: candidate has already been verified"));
        // Both the old route and the verified candidate may play during the move.
        QVERIFY(store.isActivationRequestCurrent(dev("a"), request));
        QVERIFY(store.isActivationRequestCurrent(dev("a"), old));

        // The prepared snapshot already shows a on C while the live route is still on A, so it can
        // be saved first. After the commit the store's own snapshot is equal to it, which keeps
        // the saved copy and the store in step.
        const auto prepared = store.prepareCandidatePersist(reservation);
        QCOMPARE(deviceIdsOf(prepared.snapshot), (QStringList{QStringLiteral("a@C"), QStringLiteral("b@B")}));
        QCOMPARE(prepared.snapshot.generation(), std::int64_t(5));
        QCOMPARE(store.commitPreparedCandidate(prepared), request);

        const auto route = *store.stateFor(dev("a"));
        QCOMPARE(route.binding, binding("a", "C"));
        QCOMPARE(route.generation.value, std::int64_t(5));
        QCOMPARE(route.activationRequest, std::optional<ActivationRequest>(request));
        QVERIFY(!route.candidate);
        QVERIFY(!store.isActivationRequestCurrent(dev("a"), old));
        QCOMPARE(store.snapshot(), prepared.snapshot);
        // The old endpoint is free again; the new one is taken.
        store.reserve(binding("c", "A"), present("A"));
        QCOMPARE(test::refusalOf([&] { store.reserveDiagnostic(ep("C")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
    }

    void aStaleCandidateCommitIsRefused_data()
    {
        QTest::addColumn<QString>("disappearing");
        QTest::addColumn<QString>("expected");
        // The store is at 5 after the candidate's verification. Losing B moves it to 6, past the 5
        // in the prepared snapshot; losing C takes the verification from the candidate; losing A
        // moves a's route off the generation 2 the candidate was based on. Each loss is refused
        // with its own text.
        QTest::newRow("another device's endpoint") << QStringLiteral("B")
                                                   << QStringLiteral("state: prepared candidate generation is stale");
        QTest::newRow("the candidate endpoint") << QStringLiteral("C") << QStringLiteral("state: prepared candidate is stale");
        QTest::newRow("the device's own endpoint") << QStringLiteral("A")
                                                   << QStringLiteral("state: candidate is stale for its active route");
    }
    void aStaleCandidateCommitIsRefused()
    {
        QFETCH(QString, disappearing);
        QFETCH(QString, expected);
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        const auto reservation = store.reserveCandidate(dev("a"), present("C"));
        store.verifyCandidate(reservation, {ep("C")});
        const auto prepared = store.prepareCandidatePersist(reservation);

        store.reportAvailability({EndpointId::parse(disappearing), EndpointPresence::missing});
        const auto before = store.states();
        QCOMPARE(test::refusalOf([&] { store.commitPreparedCandidate(prepared); }), expected);
        QCOMPARE(store.states(), before);
        QCOMPARE(store.stateFor(dev("a"))->binding, binding("a", "A"));
        // The candidate can always be rolled back, which frees its endpoint.
        store.rollbackCandidate(reservation);
        // A refused commit does not end the transaction; the rollback does. C can then be held by
        // a listen test, and rolling back a second time is refused because the candidate is gone.
        QVERIFY(!store.stateFor(dev("a"))->candidate);
        store.reserveDiagnostic(ep("C"));
        QCOMPARE(test::refusalOf([&] { store.rollbackCandidate(reservation); }),
                 QStringLiteral("state: candidate is not reserved"));
    }

    void candidateRefusals()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        QCOMPARE(test::refusalOf([&] { store.reserveCandidate(dev("a"), present("A")); }),
                 QStringLiteral("argument(availability): candidate must differ from the active endpoint"));
        QCOMPARE(test::refusalOf([&] { store.reserveCandidate(dev("a"), missing("C")); }),
                 QStringLiteral("argument(availability): endpoint is unavailable"));
        QCOMPARE(test::refusalOf([&] { store.reserveCandidate(dev("a"), present("B")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        QCOMPARE(test::refusalOf([&] { store.reserveCandidate(dev("x"), present("C")); }),
                 QStringLiteral("state: device has no output route"));
        const auto reservation = store.reserveCandidate(dev("a"), present("C"));
        QCOMPARE(test::refusalOf([&] { store.reserveCandidate(dev("a"), present("D")); }),
                 QStringLiteral("state: device already has a candidate"));
        QCOMPARE(test::refusalOf([&] { store.verifyCandidate(reservation, {ep("A")}); }),
                 QStringLiteral("argument(verification): wrong endpoint verification"));
        // A candidate endpoint that goes away cannot be verified, and one that was verified loses it.
        store.reportAvailability(missing("C"));
        QCOMPARE(test::refusalOf([&] { store.verifyCandidate(reservation, {ep("C")}); }),
                 QStringLiteral("state: endpoint is unavailable"));
        // The reservation outlives the loss of its endpoint: once C is present again the same one
        // can be verified.
        store.reportAvailability(present("C"));
        const auto request = store.verifyCandidate(reservation, {ep("C")});
        // Another verification of the route itself moves the counter past the candidate's request.
        store.verifyAndContinue(dev("b"), {ep("B")});
        // The counter is past the candidate's number, so the candidate may not be persisted. Its
        // request stays current all the same, as the next check shows: being allowed to play and
        // being fit to save are separate rules.
        QCOMPARE(test::refusalOf([&] { store.prepareCandidatePersist(reservation); }),
                 QStringLiteral("state: candidate generation is stale"));
        QVERIFY(store.isActivationRequestCurrent(dev("a"), request));
        // A route whose own endpoint goes missing makes its candidate stale.
        store.reportAvailability(missing("A"));
        QVERIFY(!store.isActivationRequestCurrent(dev("a"), request));
        QCOMPARE(test::refusalOf([&] { store.verifyCandidate(reservation, {ep("C")}); }),
                 QStringLiteral("state: candidate is stale for its active route"));
    }

    void removal()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        // The prepared snapshot leaves a out and takes the next generation, 4 + 1 = 5, but the
        // removal takes effect with the commit. In between, a second removal and the plain
        // snapshot are refused.
        auto removal = store.prepareRemoval(dev("a"));
        QCOMPARE(removal.snapshot, OutputRoutingSnapshot(5, {binding("b", "B")}));
        QCOMPARE(test::refusalOf([&] { store.prepareRemoval(dev("b")); }),
                 QStringLiteral("state: another output transaction is already active"));
        QCOMPARE(test::refusalOf([&] { store.snapshot(); }),
                 QStringLiteral("state: an output transaction requires its prepared snapshot"));
        // An aborted removal is used up: neither committing nor aborting it works afterwards, and
        // a new one has to be prepared.
        store.abortRemoval(removal);
        QCOMPARE(test::refusalOf([&] { store.commitRemoval(removal); }), QStringLiteral("state: route removal is not active"));
        QCOMPARE(test::refusalOf([&] { store.abortRemoval(removal); }), QStringLiteral("state: route removal is not active"));

        removal = store.prepareRemoval(dev("a"));
        // Losing B changes the routing after the snapshot was made, so the prepared snapshot no
        // longer describes the store. The refused commit leaves the removal open, and it is
        // aborted before the next one is prepared.
        store.reportAvailability(missing("B"));
        QCOMPARE(test::refusalOf([&] { store.commitRemoval(removal); }),
                 QStringLiteral("state: routing changed while route removal was prepared"));
        store.abortRemoval(removal);

        removal = store.prepareRemoval(dev("a"));
        // The count is read after the preparation, so the comparison covers the commit alone. Code
        // that has to know of a removal cannot wait for the changed signal.
        const int published = changes.count();
        store.commitRemoval(removal);
        QCOMPARE(changes.count(), published); // nothing published
        QVERIFY(!store.stateFor(dev("a")));
        QCOMPARE(store.snapshot(), removal.snapshot);
        store.reserve(binding("c", "A"), present("A")); // the endpoint is free
        QCOMPARE(test::refusalOf([&] { store.prepareRemoval(dev("a")); }), QStringLiteral("state: device has no output route"));
    }

    void aListenTestIsNoOutputTransaction()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        // The hold leaves the counter at 4 and does not stand in the way of preparing a removal. A
        // candidate on the same endpoint does: it blocks the removal of b until it is rolled back.
        const auto hold = store.reserveDiagnostic(ep("C"));
        QCOMPARE(store.currentGeneration().value, std::int64_t(4)); // not advanced
        const auto removal = store.prepareRemoval(dev("a"));
        store.abortRemoval(removal);
        store.releaseDiagnostic(hold);
        const auto reservation = store.reserveCandidate(dev("a"), present("C"));
        QCOMPARE(test::refusalOf([&] { store.prepareRemoval(dev("b")); }),
                 QStringLiteral("state: another output transaction is already active"));
        store.rollbackCandidate(reservation);
        store.prepareRemoval(dev("b"));
    }

    // The hold of a listen test ends 2 s after it began on the monotonic clock, whatever the wall
    // clock does meanwhile.
    void aListenTestHoldsItsEndpointForTwoSeconds_data()
    {
        QTest::addColumn<qint64>("wallClockShiftSeconds");
        QTest::newRow("steady wall clock") << qint64(0);
        QTest::newRow("wall clock set back an hour") << qint64(-3600);
        QTest::newRow("wall clock set forward an hour") << qint64(3600);
    }
    void aListenTestHoldsItsEndpointForTwoSeconds()
    {
        QFETCH(qint64, wallClockShiftSeconds);
        test::ManualTime time;
        OutputRoutingStore store(time);
        const auto hold = store.reserveDiagnostic(ep("A"));
        // A hold timed by the wall clock would end about an hour late in one shifted row and far
        // too early in the other.
        time.setUtcNow(time.utcNow() + std::chrono::seconds(wallClockShiftSeconds));
        time.advance(1999ms);
        QCOMPARE(test::refusalOf([&] { store.reserve(binding("a", "A"), present("A")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        // No release is needed: at 2000 ms the hold has run out and the reservation goes through,
        // which gives the endpoint a new owner before the old token is handed back.
        time.advance(1ms);
        store.reserve(binding("a", "A"), present("A"));
        // Releasing an expired hold does not touch the endpoint's new owner.
        store.releaseDiagnostic(hold);
        QCOMPARE(test::refusalOf([&] { store.reserveDiagnostic(ep("A")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
    }

    // A listen test made for a player may play on the endpoint of that player's own route; every
    // other holder still refuses it.
    void aListenTestForAPlayerMayUseItsOwnRoute_data()
    {
        QTest::addColumn<QString>("forDevice"); // empty: a test for no player
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("refusal"); // empty: held
        const QString reserved = QStringLiteral("state: Linux endpoint is already reserved");
        // Device a has its route on A and a candidate on C; b is on B, and D is free. The
        // exception covers a's route alone: its own candidate on C still refuses the test.
        QTest::newRow("a's own output, for a") << "a" << "A" << QString();
        QTest::newRow("a's output, for no player") << QString() << "A" << reserved;
        QTest::newRow("b's output, for a") << "a" << "B" << reserved;
        QTest::newRow("a's candidate, for a") << "a" << "C" << reserved;
        QTest::newRow("a free output, for a") << "a" << "D" << QString();
    }
    void aListenTestForAPlayerMayUseItsOwnRoute()
    {
        QFETCH(QString, forDevice);
        QFETCH(QString, endpoint);
        QFETCH(QString, refusal);
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        store.reserveCandidate(dev("a"), present("C"));
        const std::int64_t generation = store.currentGeneration().value;
        const std::optional<PlaybackHostDeviceId> player =
            forDevice.isEmpty() ? std::nullopt : std::optional(PlaybackHostDeviceId::parse(forDevice));
        const EndpointId tested = EndpointId::parse(endpoint);
        if (!refusal.isEmpty()) {
            QCOMPARE(test::refusalOf([&] { store.reserveDiagnostic(tested, player); }), refusal);
            return;
        }
        const auto hold = store.reserveDiagnostic(tested, player);
        QCOMPARE(store.currentGeneration().value, generation); // not advanced
        // A second test on it waits for this one, for the player too.
        QCOMPARE(test::refusalOf([&] { store.reserveDiagnostic(tested, player); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        // In the row for A the route would refuse device e anyway; in the row for D it is the hold
        // that does. The QByteArray from toLatin1() lives until the end of the full expression,
        // long enough for binding() to copy the characters.
        QCOMPARE(test::refusalOf([&] { store.reserve(binding("e", endpoint.toLatin1().constData()), {tested, EndpointPresence::present}); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        store.releaseDiagnostic(hold);
        store.releaseDiagnostic(store.reserveDiagnostic(tested, player)); // free for the next test
        QCOMPARE(store.stateFor(dev("a"))->binding.endpointId.text(), QStringLiteral("A"));
    }

    // The player's route goes while its own listen test plays: the test's hold still keeps every
    // other player off the endpoint until it ends.
    void anOwnRouteListenTestOutlastsItsRoute()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        twoVerifiedRoutes(store);
        const auto hold = store.reserveDiagnostic(ep("A"), dev("a"));
        // A listen test hold is no transaction, so the route can be removed under it. With the
        // route gone, the hold is what keeps c away from A.
        store.commitRemoval(store.prepareRemoval(dev("a")));
        QVERIFY(!store.stateFor(dev("a")));
        QCOMPARE(test::refusalOf([&] { store.reserve(binding("c", "A"), present("A")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        time.advance(2s);
        store.reserve(binding("c", "A"), present("A"));
        store.releaseDiagnostic(hold); // expired: nothing of the new owner is touched
        // The exception goes by who owns the route now: a, which the earlier test was for, is
        // refused, and c may test on its new route.
        QCOMPARE(test::refusalOf([&] { store.reserveDiagnostic(ep("A"), dev("a")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        store.releaseDiagnostic(store.reserveDiagnostic(ep("A"), dev("c")));
    }

    void aReleasedHoldFreesItsEndpointAtOnce()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        // The clock stands still throughout, so expiry plays no part: what frees A is the release,
        // and a release counts only with the token of the hold in place.
        const auto first = store.reserveDiagnostic(ep("A"));
        store.releaseDiagnostic(first);
        const auto second = store.reserveDiagnostic(ep("A"));
        store.releaseDiagnostic(first); // another token: the second hold stays
        QCOMPARE(test::refusalOf([&] { store.reserve(binding("a", "A"), present("A")); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        store.releaseDiagnostic(second);
        store.reserve(binding("a", "A"), present("A"));
    }

    void theGenerationEndsAtTheLargest64BitValue()
    {
        test::ManualTime time;
        OutputRoutingStore store(time);
        // A snapshot may carry the largest value, but a change that needs one more is refused
        // rather than wrapping round to a negative number, which a snapshot would not accept.
        const std::int64_t last = std::numeric_limits<std::int64_t>::max();
        QCOMPARE(last, std::int64_t(9223372036854775807));
        store.restore(OutputRoutingSnapshot(last, {binding("a", "A")}));
        QSignalSpy changes(&store, &OutputRoutingStore::changed);
        QCOMPARE(test::refusalOf([&] { store.reserve(binding("b", "B"), present("B")); }),
                 QStringLiteral("state: routing generation is exhausted"));
        QVERIFY(!store.stateFor(dev("b")));
        store.reserveDiagnostic(ep("B")); // the endpoint was not taken by the refused reserve
        // No new generation is needed for an endpoint that is reported present, so this report
        // succeeds and sends the one signal counted at the end. Losing A or removing its route
        // would need one; both are refused and A stays present.
        store.reportAvailability(present("A")); // coming back keeps the generation
        QCOMPARE(test::refusalOf([&] { store.reportAvailability(missing("A")); }),
                 QStringLiteral("state: routing generation is exhausted"));
        QCOMPARE(store.stateFor(dev("a"))->availability, present("A"));
        QCOMPARE(test::refusalOf([&] { store.prepareRemoval(dev("a")); }),
                 QStringLiteral("state: routing generation is exhausted"));
        QCOMPARE(changes.count(), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestOutputRoutingStore)
#include "tst_output_routing_store.moc"
