// The host's presentation port over the real coordinator and account sessions (files in a
// temporary folder, the test keyring, the fake service on 127.0.0.1), and the providers that hand
// the port and the setup controllers to the screens.

#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/providers/host_presentation_adapter.h"
#include "features/playback_host/presentation/providers/host_presentation_providers.h"
#include "support/test_main.h"

#include "../coordinator/host_coordinator_rig.h"
#include "host_setup_controller_port.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Compares eight accessors one by one. A field added to HostPresentationSnapshot has to be added
// here as well, or the tests below will not notice a difference in it.
bool sameSnapshot(const HostPresentationSnapshot &a, const HostPresentationSnapshot &b)
{
    return a.surface() == b.surface() && a.computerName() == b.computerName() && a.customerName() == b.customerName()
        && a.usageMode() == b.usageMode() && a.devices() == b.devices() && a.zoneQuotas() == b.zoneQuotas()
        && a.zoneQuotasStale() == b.zoneQuotasStale() && a.selectedDeviceId() == b.selectedDeviceId();
}

// Calls on providers built without a port are compared with this text word for word, so a change
// of the message has to be made here too.
const QString kNotOverridden = QStringLiteral("hostPresentationPortProvider must be overridden on Linux");

} // namespace

class TestHostPresentationAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSnapshotWatcherWhileTheHostIsIdleGetsExactlyOneValue()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        HostPresentationAdapter adapter(coordinator, rig.sessions);
        HostPresentationProviders providers(adapter, rig.time);

        QObject screen;
        std::vector<HostPresentationSnapshot> seen;
        providers.watchSnapshots(&screen, [&seen](const HostPresentationSnapshot &snapshot) { seen.push_back(snapshot); });
        // Ten minutes of virtual time and a drained event loop would bring out a repeated or timed
        // delivery. The count of 1 therefore means that watching hands over the present snapshot
        // once and that idle time publishes nothing.
        rig.time.advance(10min);
        drainEvents();
        QCOMPARE(seen.size(), std::size_t(1));
        QVERIFY(sameSnapshot(seen.front(), coordinator.snapshot()));
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(seen.front().surface()));
        QCOMPARE(seen.front().computerName(), kComputer);

        // What the host publishes later follows.
        rig.signIn();
        // Nothing is drained here: the second value is in by the time signIn() returns, and it is
        // a single value for the whole sign-in.
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen.back().customerName(), adapter.currentAuthorization()->customerName);
    }

    void cancellingTheSetupSessionWithoutAPairingChangesNothing()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        HostPresentationAdapter adapter(coordinator, rig.sessions);
        const HostAuthorization signedIn = rig.signIn();
        // The snapshot, the request count and the spy are taken after the sign-in, so its own
        // traffic and changes are not charged to the cancel.
        const HostPresentationSnapshot before = adapter.snapshot();
        const std::size_t requests = rig.service.requests().size();
        QSignalSpy published(&adapter, &HostPresentationPort::changes);

        await(adapter.cancelSetupSession());
        QCOMPARE(published.count(), 0);
        QVERIFY(sameSnapshot(adapter.snapshot(), before));
        QCOMPARE(adapter.currentAuthorization(), std::optional<HostAuthorization>(signedIn));
        QCOMPARE(rig.service.requests().size(), requests);
    }

    void cancellingTheSetupSessionForgetsAPairingCodeInFlight()
    {
        HostRig rig;
        HostPresentationAdapter adapter(rig.startProcess(), rig.sessions);
        const HostPairingChallenge challenge = await(adapter.beginPairing());
        // The code has to answer as waiting first. Without this the expired answer further down
        // could also come from a code that was dead from the start.
        QCOMPARE(await(adapter.pollPairing(challenge.challengeId)).state, HostPairingPollState::waiting);

        await(adapter.cancelSetupSession());
        // Counted after the cancel, so a request that the cancel may send is left out. The poll
        // that follows must be answered as expired without asking the service.
        const std::size_t requests = rig.service.requests().size();
        QCOMPARE(await(adapter.pollPairing(challenge.challengeId)).state, HostPairingPollState::expired);
        QCOMPARE(rig.service.requests().size(), requests);
    }

    void everyListingHandsOutFreshSelectionTokens()
    {
        HostRig rig;
        HostPresentationAdapter adapter(rig.startProcess(), rig.sessions);
        HostPresentationProviders providers(adapter, rig.time);
        // A listing of the two outputs takes two new numbers: the first gives output-selection-1
        // and 2, the second starts at 3. The second goes through the providers, which shows that
        // both ways share one count.
        const QList<HostAudioEndpoint> first = await(adapter.listEndpoints());
        const QList<HostAudioEndpoint> second = await(providers.outputEndpoints());
        QCOMPARE(first.size(), 2);
        QCOMPARE(first.at(0).selectionToken, QStringLiteral("output-selection-1"));
        QCOMPARE(second.at(0).selectionToken, QStringLiteral("output-selection-3"));
        QCOMPARE(second.at(0).label, first.at(0).label);
        QVERIFY(second.at(0).isSystemDefault);

        // A token of the older listing no longer names an output.
        const auto kindOf = [](Task<void> task) {
            // Turns the outcome of the task into text. A HostPresentationFailure is caught;
            // another exception leaves the lambda instead of being reported as a kind.
            try {
                await(std::move(task));
            } catch (const HostPresentationFailure &failure) {
                return hostPresentationFailureKindName(failure.kind());
            }
            return QStringLiteral("<no failure>");
        };
        QCOMPARE(kindOf(adapter.playListenTest(first.at(0).selectionToken, 2s, std::nullopt)), QStringLiteral("outputUnavailable"));
    }

    // The listen test, the binding of an output and the retry reach the coordinator as they are.
    void theOutputOperationsReachTheCoordinator()
    {
        HostRig rig;
        std::vector<QString> heard;
        // Plays nothing and notes the endpoint it was given, so the test sees which output a token
        // was resolved to.
        rig.listenTest = [&heard](HostEndpointOption option, std::optional<QString>) -> Task<> {
            heard.push_back(option.endpointId);
            co_return;
        };
        HostPresentationAdapter adapter(rig.startProcess(), rig.sessions);
        const QList<HostAudioEndpoint> first = await(adapter.listEndpoints());
        const QList<HostAudioEndpoint> second = await(adapter.listEndpoints());
        const QString unavailable = QStringLiteral("HostPresentationFailure(outputUnavailable)");
        // At index 1 the older listing holds output-selection-2 and the newer one
        // output-selection-4. The first is refused, the second plays.
        QCOMPARE(failureOf(adapter.playListenTest(first.at(1).selectionToken, 2s, std::nullopt)), unavailable);
        QCOMPARE(failureOf(adapter.playListenTest(second.at(1).selectionToken, 2s, std::nullopt)), QStringLiteral("<no failure>"));
        // One entry, not two: the refused token did not get as far as the listen test.
        QCOMPARE(heard, std::vector<QString>{QStringLiteral("pulse/alsa_output.patio")});
        QCOMPARE(failureOf(adapter.rebindOutput(QStringLiteral("device-x"), first.at(1).selectionToken)), unavailable);
        // A player without a route has nothing to be retried on, and its row would say so.
        QCOMPARE(failureOf(adapter.retryBoundOutput(QStringLiteral("device-x"))), unavailable);
    }

    void withoutTheHostEveryProviderFailsTheSameWay()
    {
        ManualTime time;
        HostPresentationProviders providers(time);
        QVERIFY(!providers.isHostMode());
        QCOMPARE(failureText<StateError>([&] { providers.port(); }), kNotOverridden);
        QObject screen;
        QCOMPARE(failureText<StateError>([&] { providers.watchSnapshots(&screen, [](const HostPresentationSnapshot &) {}); }),
                 kNotOverridden);
        QCOMPARE(failureText<StateError>([&] { providers.setupController(HostSetupPurpose::initial); }), kNotOverridden);
        // The three calls above throw at once. This one returns a task and its error comes out
        // when the task is awaited, hence failureOf() in place of failureText().
        QCOMPARE(failureOf<StateError>(providers.outputEndpoints()), kNotOverridden);

        ScriptedHostPort port(time, snapshotWith(HostSurfaceUnconfigured{}));
        QVERIFY(HostPresentationProviders(port, time).isHostMode());
    }

    void aSetupControllerLivesWhileAScreenHoldsIt()
    {
        ManualTime time;
        ScriptedHostPort port(time, snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1));
        HostPresentationProviders providers(port, time);

        std::shared_ptr<HostSetupController> adding = providers.setupController(HostSetupPurpose::addDevice);
        // The second handle is a temporary; the controller stays because adding still holds it.
        // Another purpose gets a controller of its own.
        QCOMPARE(providers.setupController(HostSetupPurpose::addDevice).get(), adding.get());
        std::shared_ptr<HostSetupController> changing = providers.setupController(HostSetupPurpose::changeMode);
        QVERIFY(changing.get() != adding.get());
        QCOMPARE(changing->state().purpose, HostSetupPurpose::changeMode);
        QVERIFY(port.calls.isEmpty());

        // A QPointer does not keep the object alive and turns null when it is deleted, so it can
        // watch the controller past its last holder.
        const QPointer<HostSetupController> gone(adding.get());
        adding.reset();
        // Letting go has two stages. The controller is disposed at once, which cancels the setup
        // session on the port; the object itself is deleted once the event loop runs, so gone may
        // still be read here.
        QVERIFY(gone->isDisposed());
        QCOMPARE(port.calls, QStringList{QStringLiteral("cancelSetupSession")});
        drainEvents();
        QVERIFY(gone.isNull());
        QVERIFY(!changing->isDisposed());
        // With the old one gone the same purpose yields a fresh controller. It starts at authorize
        // since the port has no account signed in.
        std::shared_ptr<HostSetupController> again = providers.setupController(HostSetupPurpose::addDevice);
        QVERIFY(!again->isDisposed());
        QCOMPARE(again->state().step, HostSetupStep::authorize);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostPresentationAdapter)
#include "tst_host_presentation_adapter.moc"
