// Device control on virtual time: publication, the command stream, reconciliation with the
// support session controller, the local-override drain and the teardown.
#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/device_control/data/device_control.h"
#include "features/device_control/data/live_log_session.h"
#include "features/device_control/support_gateway_fake.h"
#include "features/support/domain/support_session_controller.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

// The DeviceControl, the support session controller and the commands from supportCommand share
// this id, so those commands are addressed to the instance under test. The first test compares the
// published id with the literal "proc-1", so the two must change together.
const QString kInstance = QStringLiteral("proc-1");

// Builds a DeviceControl whose outside world is made of closures over the rig's own fields. A test
// sets a field such as engineVolume or station, prods the control, then reads states, calls or
// gateway.published. The closures capture this, so a rig must stay where it was built.
struct Rig {
    explicit Rig(bool withSupport = true)
    {
        // Both stamps are the same instant, so the scripted answer reports no offset between the
        // service's clock and virtual time. They are taken once, when the rig is built, and do not
        // move as a test advances the time.
        gateway.reconciliation.serverTime = time.utcNow();
        gateway.reconciliation.receivedAt = time.utcNow();
        // Without support the controller pointer stays null and the control also gets a null
        // serverClock further down. The gateway is passed either way, so a refused support command
        // can still be answered.
        if (withSupport) {
            SupportSessionController::Dependencies deps;
            deps.gateway = &gateway;
            deps.clock = &serverClock;
            deps.scheduler = &time;
            deps.clientInstanceId = kInstance;
            deps.pairingId = [] { return QStringLiteral("device-1"); };
            // Capture, rollback and restoration finish without suspending, so a session change in
            // these tests is not held up by audio work.
            deps.activation.capture = [](SupportSession) -> Task<bool> { co_return true; };
            deps.activation.rollback = [](SupportSession) -> Task<> { co_return; };
            deps.restoration.restore = [](SupportSession,
                                          SupportLifecycleCommand) -> Task<SupportSessionRestorationOutcome> {
                co_return SupportSessionRestorationOutcome::restored;
            };
            support = std::make_unique<SupportSessionController>(std::move(deps), log.logger.scoped(provenance));
        }
        // The live log session is a real one; only its ports are stubbed. Consent and the
        // temporary permission are granted throughout, so whether it runs depends on the commands
        // and calls a test makes.
        LiveLogSession::Ports ports;
        ports.publish = [](std::vector<v1::LogLine>, int) -> Task<GatewayLogDelivery> { co_return {true, true}; };
        ports.standingConsent = [] { return true; };
        ports.temporaryPermitted = [](const QString &) { return true; };
        ports.logger = [this]() -> AppLogger * { return &log.logger; };
        liveLog = std::make_unique<LiveLogSession>(provenance, std::nullopt, std::move(ports), time);

        DeviceControl::Dependencies deps;
        deps.clock = &time;
        deps.scheduler = &time;
        deps.clientInstanceId = kInstance;
        // No stream is opened here: the two callbacks are kept, and the test plays the gateway by
        // calling them. A rebuild listens again and replaces them, so later deliveries reach the
        // newest build.
        deps.listen = [this](DeviceControl::CommandListener onCommand, DeviceControl::ConnectedCallback onConnected) {
            ++listens;
            commandListener = std::move(onCommand);
            connected = std::move(onConnected);
        };
        // Records its call in the same list as the stream hooks and the rebuild's release step,
        // which lets a test check their order and not just that they ran.
        deps.stopListening = [this]() -> Task<> {
            calls << QStringLiteral("stop-listening");
            co_return;
        };
        deps.publishState = [this](v1::DeviceState state) { states.push_back(state); };
        // Three cases can be played: a level, no engine (an empty optional), and a read that
        // throws while engineVolumeFails is set.
        deps.engineVolume = [this] {
            if (engineVolumeFails)
                throw StateError(QStringLiteral("the Device audio engine is being rebound"));
            return engineVolume;
        };
        deps.station = [this] { return station; };
        deps.support = support.get();
        deps.serverClock = withSupport ? &serverClock : nullptr;
        deps.supportGateway = &gateway;
        deps.liveLog = liveLog.get();
        deps.direct.refreshSchedule = [this] { calls << QStringLiteral("schedule-refresh"); };
        // Two hooks rather than one, so a test can see that both run and in which order.
        deps.onStreamEstablished = {[this] { calls << QStringLiteral("hook-1"); },
                                    [this] { calls << QStringLiteral("hook-2"); }};
        control = std::make_unique<DeviceControl>(std::move(deps), log.logger.scoped(provenance));
    }
    ~Rig()
    {
        // The teardown runs in the destructor body because the closures write to calls and states,
        // which are declared after control and so are destroyed before it. Here they still exist.
        // Tests that have already closed the control rely on a second close doing nothing.
        if (control)
            test::await(control->closeRuntimeStreams());
    }

    // Needs a start() first: until then listen has not run and there is no listener to call.
    void deliver(const v1::DeviceCommand &command) { commandListener(command); }

    // An active session "sess-1" of this device, as the next reconciliation reports it.
    void reconcileToActiveSession(SupportScopes approved, SupportScopes requested = {})
    {
        // Only the gateway's next answer changes here. The controller learns of the session when a
        // reconciliation runs, so call this before start() or before the connected callback.
        SupportSession session;
        session.id = QStringLiteral("sess-1");
        session.deviceId = QStringLiteral("device-1");
        session.phase = SupportSessionPhase::active;
        session.requestedScopes = requested;
        session.approvedScopes = approved;
        // Ten minutes is far beyond the 15 seconds that the longest test with an active session
        // advances, so expiry does not interfere.
        session.expiresAt = time.utcNow() + 600s;
        gateway.reconciliation.session = session;
    }

    // A support command within session "sess-1", aimed at this instance and valid for 60 seconds
    // from virtual now. It carries that session id whether or not such a session exists, which is
    // how tests send commands without a lease. Callers overwrite single fields for their variants.
    v1::DeviceCommand supportCommand(v1::CommandType type, const QString &id)
    {
        v1::DeviceCommand c;
        c.set_type(type);
        c.set_origin(v1::COMMAND_ORIGIN_QAVI_SUPPORT);
        c.set_command_id(id.toStdString());
        c.set_support_session_id("sess-1");
        c.set_target_client_instance_id(kInstance.toStdString());
        *c.mutable_issued_at() = v1::toTimestamp(time.utcNow());
        *c.mutable_expires_at() = v1::toTimestamp(time.utcNow() + 60s);
        return c;
    }

    // Declaration order matters from here on: serverClock is constructed from time, and the
    // controller, the live log and the control keep pointers or references to log, time,
    // serverClock and gateway. Members are destroyed in reverse order, so those four outlive their
    // users.
    InstalledLogger log;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    ManualTime time;
    SupportServerClock serverClock{time};
    FakeSupportGateway gateway;
    std::unique_ptr<SupportSessionController> support;
    std::unique_ptr<LiveLogSession> liveLog;
    std::unique_ptr<DeviceControl> control;
    std::vector<v1::DeviceState> states;
    QStringList calls;
    int listens = 0;
    DeviceControl::CommandListener commandListener;
    DeviceControl::ConnectedCallback connected;
    // Published as 80 percent, the volume the first test expects.
    std::optional<double> engineVolume = 0.8;
    bool engineVolumeFails = false;
    std::optional<DeviceStateStation> station;
};

} // namespace

// Qt Test runs each private slot as a test of its own. Each one builds a fresh Rig, so no clock,
// session or recorded call carries over to the next.
class TestDeviceControl : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startPublishesAtOnceAndListens();
    void heartbeatAndMaterialChanges();
    void volumeChangesSettleFor500ms();
    void anEngineThatCannotTellItsVolumeCountsAsNone();
    void takeoverShowsUntilDismissed();
    void theStreamRestartsReconciliationAndHooks();
    void aSlowReconciliationLeavesSupportUnreconciled();
    void aLaterReconciliationWins();
    void aCommandInTheFirstFrameWaitsForThatStreamsReconciliation();
    void commandsStampedJustAheadOfTheEstimateAreHeard();
    void localOverrideDrainsAreShared();
    void teardownStopsEverythingOnce();
    void teardownAtUnpairingEndsTheSupportSession();
    void aRebuildStartsAfreshAndKeepsTheSupportSession();
    void withoutSupportSessionsSupportCommandsAreRefused();
};

// The fake reconciliation answers without suspending, so start() has listened, reconciled and
// published by the time it returns, with no turn of the event loop. With no session in the answer,
// the state reads as ended with an empty session id.
void TestDeviceControl::startPublishesAtOnceAndListens()
{
    Rig rig;
    rig.control->start();
    QCOMPARE(rig.listens, 1);
    QCOMPARE(rig.states.size(), std::size_t(1));
    QCOMPARE(rig.states[0].volume(), 80);
    QCOMPARE(rig.states[0].support_session_state(), v1::SUPPORT_SESSION_STATE_ENDED);
    QVERIFY(rig.states[0].active_support_session_id().empty());
    QCOMPARE(rig.states[0].client_instance_id(), "proc-1");
    QVERIFY(rig.control->isReconciled());
}

// Two ways to a publication: a notification sends only if the state differs in something material,
// while the 15-second heartbeat sends regardless. The count goes from 1 to 2 with the station
// change, then to 3 and 4 with two beats.
void TestDeviceControl::heartbeatAndMaterialChanges()
{
    Rig rig;
    rig.control->start();
    rig.control->notifyStateChanged();
    QCOMPARE(rig.states.size(), std::size_t(1));   // nothing material
    rig.station = DeviceStateStation{QStringLiteral("st-1"), 3, QStringLiteral("b"), QStringLiteral("2026-01-01")};
    rig.control->notifyStateChanged();
    QCOMPARE(rig.states.size(), std::size_t(2));
    QCOMPARE(rig.states.back().station_id(), "st-1");
    rig.time.advance(15s);
    QCOMPARE(rig.states.size(), std::size_t(3));
    rig.time.advance(15s);
    QCOMPARE(rig.states.size(), std::size_t(4));
}

// A second change restarts the 500 ms wait. The changes come at 0 and 300 ms, so the check is due
// at 800 ms: nothing is sent at 799 ms, and one state with the last level, 40, goes out a
// millisecond later. A wait that was not restarted would have fired at 500 ms.
void TestDeviceControl::volumeChangesSettleFor500ms()
{
    Rig rig;
    rig.control->start();
    rig.engineVolume = 0.5;
    rig.control->notifyVolumeChanged();
    rig.time.advance(300ms);
    rig.engineVolume = 0.4;
    rig.control->notifyVolumeChanged();
    rig.time.advance(499ms);
    QCOMPARE(rig.states.size(), std::size_t(1));
    rig.time.advance(1ms);
    QCOMPARE(rig.states.size(), std::size_t(2));
    QCOMPARE(rig.states.back().volume(), 40);
}

// The heartbeat (and every publication) goes out whatever the engine is going through: a read of
// its level that throws (a move has it detached) counts as no engine, at full volume.
void TestDeviceControl::anEngineThatCannotTellItsVolumeCountsAsNone()
{
    Rig rig;
    rig.engineVolumeFails = true;
    rig.control->start();
    QCOMPARE(rig.states.size(), std::size_t(1));
    QCOMPARE(rig.states.back().volume(), 100);
    // Four beats with the read still failing: one state from start() plus one per beat makes five.
    // A throw that escaped the publication would break this count.
    for (int beat = 1; beat <= 4; ++beat) {
        rig.time.advance(15s);
        QCOMPARE(rig.states.size(), std::size_t(1 + beat));
        QCOMPARE(rig.states.back().volume(), 100);
    }
    // A change is checked as ever.
    rig.station = DeviceStateStation{QStringLiteral("st-1"), 3, QStringLiteral("b"), QStringLiteral("2026-01-01")};
    rig.control->notifyStateChanged();
    QCOMPARE(rig.states.size(), std::size_t(6));
    QCOMPARE(rig.states.back().volume(), 100);
    QVERIFY(rig.log.sink.hasTag(QStringLiteral("gateway.control")));

    // Its engine back, the level is the engine's again.
    rig.engineVolumeFails = false;
    // The level moves from the published 100 to 80, which is material, so the settled check sends
    // the seventh state.
    rig.control->notifyVolumeChanged();
    rig.time.advance(500ms);
    QCOMPARE(rig.states.size(), std::size_t(7));
    QCOMPARE(rig.states.back().volume(), 80);
}

// A takeover's reason becomes the message in remoteControlState and stays until dismissTakeover
// clears it. Both commands here are sent without origin, id or session, and both take effect
// directly.
void TestDeviceControl::takeoverShowsUntilDismissed()
{
    Rig rig;
    rig.control->start();
    v1::DeviceCommand takeover;
    takeover.set_type(v1::COMMAND_TYPE_TAKEOVER);
    takeover.set_reason("Announcement from head office");
    rig.deliver(takeover);
    QCOMPARE(rig.control->remoteControlState().value().takeoverMessage,
             std::optional(QStringLiteral("Announcement from head office")));
    rig.control->dismissTakeover();
    QVERIFY(!rig.control->remoteControlState().value().takeoverMessage);

    v1::DeviceCommand refresh;
    refresh.set_type(v1::COMMAND_TYPE_SCHEDULE_UPDATED);
    rig.deliver(refresh);
    // The stream hooks write to this list too; they are absent because the test never calls
    // connected.
    QCOMPARE(rig.calls, QStringList{QStringLiteral("schedule-refresh")});
}

void TestDeviceControl::theStreamRestartsReconciliationAndHooks()
{
    Rig rig;
    rig.control->start();
    QCOMPARE(rig.gateway.reconciles, 1);
    // Admission is opened by hand so that the check after connected() proves the new stream closed
    // it, rather than finding it closed all along.
    rig.control->executor()->openAdmission();
    rig.connected();
    QVERIFY(!rig.control->executor()->admissionOpen());
    // One reconciliation came from start(), the second from the stream being established.
    QCOMPARE(rig.gateway.reconciles, 2);
    QCOMPARE(rig.calls, (QStringList{QStringLiteral("hook-1"), QStringLiteral("hook-2")}));
}

void TestDeviceControl::aSlowReconciliationLeavesSupportUnreconciled()
{
    Rig rig;
    // Gives the clock an estimate beforehand. Without one, the later check that serverNow() is
    // empty would prove nothing.
    rig.serverClock.observe(rig.time.utcNow(), rig.time.utcNow() + 5s);
    auto gate = std::make_shared<Promise<void>>();
    // The gate has to be in place before start(), which reconciles at once. The fake hands it to
    // that one call only; the test's own pointer is what later completes it.
    rig.gateway.reconcileGate = gate;
    rig.control->start();
    QVERIFY(!rig.control->isReconciled());

    // A lifecycle command of the customer's admin waits for the reconciliation, then is dropped.
    v1::DeviceCommand request;
    request.set_type(v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION);
    request.set_origin(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN);
    rig.deliver(request);
    // Support's own command goes to the executor, which answers without a lease.
    rig.deliver(rig.supportCommand(v1::COMMAND_TYPE_PLAY, QStringLiteral("c1")));
    // Both commands are held back while the reconciliation is still open, so not even a refusal
    // has gone out.
    QVERIFY(rig.gateway.published.empty());

    // Five seconds is the limit for a reconciliation. When it passes, the waiting commands are
    // settled: the play command is answered as expired, and the admin's request leaves no result,
    // which is why exactly one is published.
    rig.time.advance(5s);
    QVERIFY(!rig.control->isReconciled());
    QVERIFY(!rig.serverClock.serverNow());   // the estimate is no longer trusted
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
    QCOMPARE(rig.gateway.published[0].reason, SupportCommandResultReason::sessionExpired);
    QCOMPARE(rig.support->state().phase, SupportSessionPhase::ended);

    // The service answers at last, as a real call always ends: the late answer decides nothing.
    gate->setValue();
    // Runs whatever the late answer may have queued on the event loop, so that an unwanted effect
    // would show before the check.
    QCoreApplication::processEvents();
    QVERIFY(!rig.control->isReconciled());
}

void TestDeviceControl::aLaterReconciliationWins()
{
    Rig rig;
    auto first = std::make_shared<Promise<void>>();
    // Taken by the reconciliation in start(). The one that connected() starts finds no gate and
    // can finish first, which puts the two answers out of order.
    rig.gateway.reconcileGate = first;
    rig.control->start();
    rig.connected();   // a reconnect starts a second reconciliation, which completes at once
    QVERIFY(rig.control->isReconciled());
    rig.time.advance(5s);   // the first one times out: it no longer decides anything
    QVERIFY(rig.control->isReconciled());
    // In the slow case a timeout discards the clock estimate. Here the timeout belongs to an
    // overtaken reconciliation, so the estimate from the later one must survive it.
    QVERIFY(rig.serverClock.serverNow());
    first->setValue();   // its late answer neither
    QCoreApplication::processEvents();
    QVERIFY(rig.control->isReconciled());
}

// The first frame of a new stream carries a support command: the stream's connected callback runs
// first and starts the stream's reconciliation, and the command is judged only once that one has
// confirmed the session (not by the earlier stream's reconciliation, nor unreconciled).
void TestDeviceControl::aCommandInTheFirstFrameWaitsForThatStreamsReconciliation()
{
    Rig rig;
    const SupportScopes liveLogs{SupportSessionScope::liveLogs};
    rig.reconcileToActiveSession(liveLogs, liveLogs);
    rig.control->start();
    QVERIFY(rig.control->isReconciled());
    // The first reconciliation has confirmed the session and granted a lease, so the command sent
    // below does not wait for want of one.
    QVERIFY(rig.support->state().lease);

    auto gate = std::make_shared<Promise<void>>();
    // Set only after start(), so the first reconciliation passes freely and the second, started by
    // connected(), is the one that waits.
    rig.gateway.reconcileGate = gate;
    v1::DeviceCommand live = rig.supportCommand(v1::COMMAND_TYPE_SET_LIVE_LOG, QStringLiteral("c1"));
    // The scope matches the one approved for the session, so that once the command is judged
    // nothing but the reconciliation stands in its way.
    live.add_requested_support_scopes(v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS);
    live.set_live_log_seconds(60);
    // As the gateway delivers a first frame: connected, then the frame's command.
    rig.connected();
    rig.deliver(live);
    QCOMPARE(rig.gateway.reconciles, 2);
    // The reconciliation count is already 2 while the command has neither been answered nor
    // started the live log: it is waiting for the second answer.
    QVERIFY(rig.gateway.published.empty());
    QVERIFY(!rig.liveLog->isRunning());

    gate->setValue();
    QCoreApplication::processEvents();
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
    QCOMPARE(rig.gateway.published[0].status, SupportCommandResultStatus::applied);
    QCOMPARE(rig.gateway.published[0].reason, SupportCommandResultReason::none);
    // Being published as applied is not enough. The live log must also be running on behalf of
    // this support session.
    QVERIFY(rig.liveLog->isTemporarySession(QStringLiteral("sess-1")));
}

// The estimate of the service's clock trails it by the travel time of the reconciliation's answer,
// so a command stamped as the service sends it often lies a little after the estimate: it is heard
// all the same, a request for a session as well as a command within the active one.
void TestDeviceControl::commandsStampedJustAheadOfTheEstimateAreHeard()
{
    // Both commands are stamped two seconds after the estimate, which equals virtual now. The
    // first is judged within the active session and the second asks for another one, so both kinds
    // of check meet a stamp that lies ahead.
    Rig rig;
    const SupportScopes liveLogs{SupportSessionScope::liveLogs};
    rig.reconcileToActiveSession(liveLogs, liveLogs);
    rig.control->start();
    QVERIFY(rig.control->isReconciled());

    v1::DeviceCommand live = rig.supportCommand(v1::COMMAND_TYPE_SET_LIVE_LOG, QStringLiteral("c1"));
    live.add_requested_support_scopes(v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS);
    live.set_live_log_seconds(60);
    *live.mutable_issued_at() = v1::toTimestamp(rig.time.utcNow() + 2s);
    rig.deliver(live);
    QCoreApplication::processEvents();
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
    QCOMPARE(rig.gateway.published[0].status, SupportCommandResultStatus::applied);
    QVERIFY(rig.liveLog->isTemporarySession(QStringLiteral("sess-1")));

    v1::DeviceCommand request = rig.supportCommand(v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION, QStringLiteral("c2"));
    // The fake knows no session "sess-2" and answers the lookup with nothing. The recorded lookup
    // is the evidence that the request was heard, since a command dropped for its stamp would not
    // have asked.
    request.set_support_session_id("sess-2");
    *request.mutable_issued_at() = v1::toTimestamp(rig.time.utcNow() + 2s);
    rig.deliver(request);
    QCoreApplication::processEvents();
    QCOMPARE(rig.gateway.gets, std::vector<QString>{QStringLiteral("sess-2")});
}

void TestDeviceControl::localOverrideDrainsAreShared()
{
    Rig rig;
    rig.control->start();
    // Switched on after start(), so the next result stays unanswered until the test completes its
    // promise. The executor counts as busy for that long, whatever the result says.
    rig.gateway.holdPublications = true;
    rig.serverClock.observe(rig.time.utcNow(), rig.time.utcNow());
    // A command whose result is being published keeps the executor busy.
    rig.deliver(rig.supportCommand(v1::COMMAND_TYPE_PLAY, QStringLiteral("c1")));
    QCOMPARE(rig.gateway.heldPublications.size(), std::size_t(1));

    // A probe starts the task and lets the test go on. Awaiting it here would never return,
    // because the drain waits for the publication that this same test releases further down.
    TaskProbe<SupportAudioMaintenanceSnapshot> a(rig.control->closeAndDrainForLocalOverride());
    // Read between the two calls: an unchanged epoch afterwards shows that the second drain joined
    // the first instead of closing admission again.
    const qint64 epoch = rig.control->executor()->admissionEpoch();
    TaskProbe<SupportAudioMaintenanceSnapshot> b(rig.control->closeAndDrainForLocalOverride());
    QCOMPARE(rig.control->executor()->admissionEpoch(), epoch);   // closed once
    QVERIFY(!a.done() && !b.done());
    QVERIFY(!rig.support->admissionOpen());
    // Releasing the one held publication completes both drains directly, with no turn of the event
    // loop in between.
    rig.gateway.heldPublications.front().setValue(rig.gateway.published.front());
    QVERIFY(a.succeeded() && b.succeeded());
    QCOMPARE(*a.value(), (SupportAudioMaintenanceSnapshot{true, true, true}));

    // Closing for a local override also closes the support controller's admission, and this call
    // opens it again.
    rig.control->reopenForFutureSessions();
    QVERIFY(rig.support->admissionOpen());
}

void TestDeviceControl::teardownStopsEverythingOnce()
{
    Rig rig;
    rig.control->start();
    // Started by hand for a minute, so there is a running log session for the teardown to stop.
    rig.liveLog->start(60s);
    test::await(rig.control->closeRuntimeStreams());
    QCOMPARE(rig.calls, QStringList{QStringLiteral("stop-listening")});
    QVERIFY(!rig.liveLog->isRunning());
    QVERIFY(!rig.control->executor()->admissionOpen());
    const auto published = rig.states.size();
    // Sixty seconds would hold four heartbeats, so an unchanged count shows that the timer is
    // gone.
    rig.time.advance(60s);
    QCOMPARE(rig.states.size(), published);   // no heartbeat after the teardown
    // A second close must not stop listening again, so the list keeps its single entry.
    test::await(rig.control->closeRuntimeStreams());
    QCOMPARE(rig.calls.size(), 1);
}

void TestDeviceControl::teardownAtUnpairingEndsTheSupportSession()
{
    Rig rig;
    rig.reconcileToActiveSession(SupportScopes{SupportSessionScope::liveLogs});
    rig.control->start();
    QCOMPARE(rig.support->state().phase, SupportSessionPhase::active);
    QCOMPARE(rig.states.back().active_support_session_id(), "sess-1");

    // With true, the teardown also ends the session locally, with deviceUnpaired as the reason.
    // The session's ten minutes have not run out, so expiry cannot be the cause.
    test::await(rig.control->closeRuntimeStreams(true));
    QCOMPARE(rig.support->state().phase, SupportSessionPhase::ended);
    QCOMPARE(rig.support->state().session->endReason, std::optional(SupportSessionEndReason::deviceUnpaired));
}

// A new device token: the old build is torn down (ending no support session), the old stream is
// released, and a new build listens, reconciles and publishes again, without the takeover message.
void TestDeviceControl::aRebuildStartsAfreshAndKeepsTheSupportSession()
{
    Rig rig;
    rig.reconcileToActiveSession(SupportScopes{SupportSessionScope::playbackControl});
    rig.control->start();
    v1::DeviceCommand takeover;
    takeover.set_type(v1::COMMAND_TYPE_TAKEOVER);
    takeover.set_reason("Announcement");
    rig.deliver(takeover);
    QVERIFY(rig.control->remoteControlState().value().takeoverMessage);
    const auto published = rig.states.size();

    // The release step runs after the old stream has stopped, as the order in calls shows. It is
    // the place to let go of the old stream before the new build uses the new token.
    test::await(rig.control->rebuild([&rig]() -> Task<> {
        rig.calls << QStringLiteral("release");
        co_return;
    }));
    QCOMPARE(rig.calls, (QStringList{QStringLiteral("stop-listening"), QStringLiteral("release")}));
    QCOMPARE(rig.listens, 2);
    QCOMPARE(rig.gateway.reconciles, 2);
    QVERIFY(rig.control->isReconciled());
    QVERIFY(!rig.control->remoteControlState().value().takeoverMessage);
    // The new build publishes once on starting, which gives the extra state.
    QCOMPARE(rig.states.size(), published + 1);
    QCOMPARE(rig.support->state().phase, SupportSessionPhase::active);
    QCOMPARE(rig.states.back().active_support_session_id(), "sess-1");
    rig.time.advance(15s);
    QCOMPARE(rig.states.size(), published + 2);   // one heartbeat, not one per build

    // Once closed for good, a rebuild starts nothing.
    test::await(rig.control->closeRuntimeStreams());
    // The release step may be empty. The listen count stays at 2 because the final close outranks
    // a rebuild.
    test::await(rig.control->rebuild({}));
    QCOMPARE(rig.listens, 2);
}

void TestDeviceControl::withoutSupportSessionsSupportCommandsAreRefused()
{
    // With no controller there is nothing to reconcile, so the control counts as reconciled at
    // once and the command is judged without waiting.
    Rig rig(false);
    rig.control->start();
    QVERIFY(rig.control->isReconciled());
    rig.deliver(rig.supportCommand(v1::COMMAND_TYPE_PAUSE, QStringLiteral("c1")));
    // No estimate of the service's clock exists without support sessions: refused, and answered.
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
    QCOMPARE(rig.gateway.published[0].status, SupportCommandResultStatus::rejected);
    QCOMPARE(rig.gateway.published[0].reason, SupportCommandResultReason::sessionExpired);
}

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header; without it the class's meta-object code would be missing.
QAVI_TEST_GUILESS_MAIN(TestDeviceControl)
#include "tst_device_control.moc"
