// The support session controller on virtual time, against a scripted service.

#include "core/logging/log_record.h"
#include "features/support/domain/support_session_controller.h"
#include "support/manual_time.h"
#include "support/test_main.h"
#include "support_fakes.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"

#include <QTest>

#include <algorithm>
#include <limits>

using namespace qavi;
using namespace std::chrono_literals;
using test::FakeSupportGateway;

namespace {

// The instance the controller under test runs as. Commands are addressed to it, and one for
// another instance is dropped.
const QString kInstance = QStringLiteral("cid-now");
const QString kDevice = QStringLiteral("dev-1");
// The service's clock runs two minutes ahead of the device's.
constexpr auto kServerAhead = 120s;

// Builds a controller over fakes that share one virtual clock. The order of the members matters:
// `clock` refers to `time`, and `controller` comes last so that it is destroyed first, while all
// it points to still exists. The callbacks capture `this`, so a Rig has to stay where it was
// constructed.
struct Rig {
    test::ManualTime time;
    SupportServerClock clock{time};
    FakeSupportGateway gateway;
    test::InstalledLogger logs;
    QString pairingId = kDevice;
    std::vector<QString> captures;
    std::vector<QString> rollbacks;
    std::vector<QString> restores;
    // Read when the capture callback runs, so a test can change it after the Rig is built and
    // before the activation. `restoreOutcome` works the same way for the restoration.
    bool captureResult = true;
    SupportSessionRestorationOutcome restoreOutcome = SupportSessionRestorationOutcome::restored;
    std::unique_ptr<SupportSessionController> controller;

    Rig()
    {
        // Without this observation there is no server time, `server()` would have nothing to
        // return, and the controller would drop each command.
        clock.observe(time.utcNow(), time.utcNow() + kServerAhead);
        SupportSessionController::Dependencies deps;
        deps.gateway = &gateway;
        deps.clock = &clock;
        // The same object supplies the time and runs the timers, so `time.advance` moves the clock
        // and fires an expiry that falls due.
        deps.scheduler = &time;
        deps.clientInstanceId = kInstance;
        deps.pairingId = [this] { return pairingId; };
        // The session is taken by value, so the coroutine frame owns its copy. The captured `this`
        // lives in the closure and not in the frame, so the stored callback must outlive a running
        // call.
        deps.activation.capture = [this](SupportSession s) -> Task<bool> {
            captures.push_back(s.id);
            co_return captureResult;
        };
        deps.activation.rollback = [this](SupportSession s) -> Task<> {
            rollbacks.push_back(s.id);
            co_return;
        };
        // Records each call, which lets the tests tell a repeated restoration from one that was
        // skipped. The command is not looked at.
        deps.restoration.restore = [this](SupportSession s, SupportLifecycleCommand) -> Task<SupportSessionRestorationOutcome> {
            restores.push_back(s.id);
            co_return restoreOutcome;
        };
        controller = std::make_unique<SupportSessionController>(std::move(deps),
                                                                logs.logger.scoped(logs.logger.defaultProvenance()));
    }

    // Requires a valid estimate, since it dereferences the optional. Once the clock has been
    // invalidated or a reconciliation has refused the server's time, it must not be called.
    UtcTime server() const { return *clock.serverNow(); }

    // The expiry is fixed from the server time at the moment of this call, so a session built
    // after `time.advance` expires correspondingly later. A `validFor` of zero or less gives one
    // that has already expired. Only a pending session is without approved scopes.
    SupportSession session(SupportSessionPhase phase, const QString &id = QStringLiteral("ss-1"),
                           Duration validFor = 600s)
    {
        SupportSession s;
        s.id = id;
        s.deviceId = kDevice;
        s.phase = phase;
        s.requestedScopes = {SupportSessionScope::playbackControl, SupportSessionScope::diagnostics};
        s.approvedScopes = phase == SupportSessionPhase::pending ? SupportScopes{} : s.requestedScopes;
        s.expiresAt = server() + validFor;
        s.requesterDisplayName = QStringLiteral("Lan");
        return s;
    }

    // The result is admissible as it stands: from support, for this instance, issued now and valid
    // for 60 s of virtual time. Tests of a refusal spoil one of these conditions.
    SupportLifecycleCommand command(SupportLifecycleCommand::Type type, const QString &id = QStringLiteral("ss-1"),
                                    const QString &commandId = QStringLiteral("c-1"))
    {
        SupportLifecycleCommand c;
        c.type = type;
        c.fromSupport = true;
        c.commandId = commandId;
        c.supportSessionId = id;
        c.targetClientInstanceId = kInstance;
        c.issuedAt = server();
        c.expiresAt = server() + 60s;
        return c;
    }

    // Waits for the command to be handled completely. Tests that must act while a call is still
    // open use a `TaskProbe` instead.
    void run(SupportLifecycleCommand c) { test::await(controller->handleGatewayCommand(std::move(c))); }
    SupportSessionPhase phase() const { return controller->state().phase; }

    // A session made active through request, approval and activation.
    void activate(const QString &id = QStringLiteral("ss-1"))
    {
        // The service already holds the session as approved, so the activation command alone takes
        // it to active, with a single fetch. Later checks on the number of fetches count from that
        // one.
        gateway.sessions[id] = session(SupportSessionPhase::approved, id);
        run(command(SupportLifecycleCommand::Type::activated, id, u"act-" + id));
    }
};

using Type = SupportLifecycleCommand::Type;

} // namespace

// Each test builds its own Rig, so neither time nor tombstones nor recorded calls carry over from
// one test to the next.
class TestSupportSessionController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows mark the edges of the time window. A command issued exactly now is admitted, while
    // one that expires exactly now is already too late. An issue time in the future is tolerated
    // at 4.9 s and refused at 5.1 s.
    void admission_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("issued exactly now") << 0 << true;
        QTest::newRow("expires exactly now") << 1 << false;
        QTest::newRow("issued 5.1 s ahead") << 2 << false;
        QTest::newRow("issued 4.9 s ahead") << 9 << true;
        QTest::newRow("another client instance") << 3 << false;
        QTest::newRow("origin customer admin") << 4 << false;
        QTest::newRow("no command id") << 5 << false;
        QTest::newRow("no session id") << 6 << false;
        QTest::newRow("no issue time") << 7 << false;
        QTest::newRow("no server time") << 8 << false;
    }
    void admission()
    {
        QFETCH(int, variant);
        QFETCH(bool, admitted);
        Rig rig;
        // The service has a matching pending session in every row, so a refusal can come only from
        // the command or the clock.
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::pending);
        auto c = rig.command(Type::request);
        switch (variant) {
        case 1: c.expiresAt = rig.server(); break;
        case 2: c.issuedAt = rig.server() + 5100ms; break;
        case 3: c.targetClientInstanceId = QStringLiteral("cid-old"); break;
        case 4: c.fromSupport = false; break;
        case 5: c.commandId.clear(); break;
        case 6: c.supportSessionId.clear(); break;
        case 7: c.issuedAt.reset(); break;
        // The clock is invalidated only after the command is built, because `command()` itself
        // needs the server time.
        case 8: rig.clock.invalidate(); break;
        // The estimate trails the service's clock by the travel time of its answer.
        case 9: c.issuedAt = rig.server() + 4900ms; break;
        default: break;
        }
        rig.run(c);
        // Admission is decided before the service is asked, so a dropped command causes no fetch.
        // The phase then remains `ended`, which is also where a new controller starts.
        QCOMPARE(rig.gateway.gets.size(), admitted ? 1u : 0u);
        QCOMPARE(rig.phase(), admitted ? SupportSessionPhase::pending : SupportSessionPhase::ended);
        QVERIFY(rig.gateway.published.empty());
        // A dropped command leaves a line that says why; an admitted one none.
        const auto dropped = std::count_if(rig.logs.sink.records.begin(), rig.logs.sink.records.end(),
                                           [](const LogRecord &r) {
                                               // The level and the parts of the text are matched
                                               // together, so other records do not count as a
                                               // dropped command.
                                               return r.level == LogLevel::info
                                                   && r.message.startsWith(u"support request command")
                                                   && r.message.contains(u"dropped: ");
                                           });
        QCOMPARE(dropped, admitted ? 0 : 1);
    }

    void aDroppedCommandSaysWhy()
    {
        Rig rig;
        auto c = rig.command(Type::activated, u"ss-1"_qs, u"c-7"_qs);
        // Six seconds ahead is beyond what is tolerated, so the issue time is the one thing wrong
        // with this command.
        c.issuedAt = rig.server() + 6s;
        rig.run(c);
        // Exactly one record is expected, which also makes it sound to take the first one as the
        // explanation.
        QCOMPARE(rig.logs.sink.records.size(), 1u);
        const auto &record = rig.logs.sink.records.front();
        QCOMPARE(record.level, LogLevel::info);
        QCOMPARE(record.message, u"support activation command c-7 dropped: issued after the server time"_qs);
    }

    // The session is valid for 300 s of server time. The device runs 120 s behind, so comparing
    // the expiry with the device's own time would end it only after 420 s.
    void requestExpiresOnServerTime()
    {
        Rig rig;
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::pending, u"ss-1"_qs, 300s);
        rig.run(rig.command(Type::request));
        QCOMPARE(rig.phase(), SupportSessionPhase::pending);
        QVERIFY(rig.controller->expiryTimerActive());
        rig.gateway.endAnswerReason = SupportSessionEndReason::expired;
        // Stops one microsecond short of the expiry, when nothing may have been sent. The next
        // step adds that microsecond and must fire the timer.
        rig.time.advance(300s - 1us);
        QVERIFY(rig.gateway.ends.empty());
        rig.time.advance(1us);
        QCOMPARE(rig.gateway.ends.size(), 1u);
        // At the expiry the controller does not just change its own state; it also tells the
        // service, giving `expired` as the reason.
        QCOMPARE(rig.gateway.ends[0].first, SupportSessionEndReason::expired);
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::expired);
    }

    // When an active session expires, the service's answer to the end call decides the phase, here
    // `restoring`. If that call fails, the controller ends the session by itself, so an
    // unreachable service cannot keep it active.
    void expiryAnswerRestoringAndFailure()
    {
        Rig rig;
        rig.gateway.endPhase = SupportSessionPhase::restoring;
        rig.activate();
        rig.time.advance(600s);
        QCOMPARE(rig.phase(), SupportSessionPhase::restoring);

        Rig failing;
        failing.gateway.failEnd = true;
        failing.activate();
        failing.time.advance(600s);
        QCOMPARE(failing.phase(), SupportSessionPhase::ended);
        QCOMPARE(failing.controller->state().session->endReason, SupportSessionEndReason::expired);
        // Virtual time stands still after the advance, so the end time can be compared exactly. It
        // has to be server time and not the device's.
        QCOMPARE(failing.controller->state().session->endedAt, failing.server());
    }

    // Each variant is a way for the fetch to yield no usable pending session. They share one
    // outcome: the request is not shown, and the session that was current ends as expired.
    void requestWithoutPendingSessionEndsExpired_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("absent") << 0;
        QTest::newRow("not pending") << 1;
        QTest::newRow("already expired") << 2;
        QTest::newRow("another device") << 3;
        QTest::newRow("another session id") << 4;
    }
    void requestWithoutPendingSessionEndsExpired()
    {
        QFETCH(int, variant);
        Rig rig;
        // A first request makes ss-0 current, so that the following request for ss-1 has something
        // to end.
        rig.gateway.sessions[u"ss-0"_qs] = rig.session(SupportSessionPhase::pending, u"ss-0"_qs);
        rig.run(rig.command(Type::request, u"ss-0"_qs));
        QCOMPARE(rig.phase(), SupportSessionPhase::pending);
        auto fetched = rig.session(SupportSessionPhase::pending);
        switch (variant) {
        case 1: fetched.phase = SupportSessionPhase::approved; break;
        // An expiry equal to the server time already counts as passed.
        case 2: fetched.expiresAt = rig.server(); break;
        case 3: fetched.deviceId = QStringLiteral("dev-2"); break;
        // The session is still stored under ss-1, so the fetch succeeds but returns another id.
        // The controller therefore has to check the answer and not only what it asked for.
        case 4: fetched.id = QStringLiteral("ss-9"); break;
        default: break;
        }
        if (variant != 0)
            rig.gateway.sessions[u"ss-1"_qs] = fetched;
        rig.run(rig.command(Type::request));
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QVERIFY(!rig.controller->state().lease);
        // The state still describes ss-0. Nothing of the unusable answer for ss-1 may enter it,
        // and the timer of ss-0 must be stopped as well.
        QCOMPARE(rig.controller->state().session->id, QStringLiteral("ss-0"));
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::expired);
        QVERIFY(!rig.controller->expiryTimerActive());
    }

    // The normal path: the capture runs once, the acknowledgement is published, and the session is
    // active with a lease.
    void activationAcknowledgesWithEmptyCommandId()
    {
        Rig rig;
        rig.activate();
        QCOMPARE(rig.captures, std::vector{u"ss-1"_qs});
        QCOMPARE(rig.gateway.published.size(), 1u);
        const auto &ack = rig.gateway.published[0];
        // The command's id was `act-ss-1`, but the acknowledgement of an activation leaves the
        // field empty. The result of an END does carry its command's id.
        QCOMPARE(ack.commandId, QString());
        QCOMPARE(ack.status, SupportCommandResultStatus::applied);
        QCOMPARE(ack.reason, SupportCommandResultReason::none);
        QCOMPARE(ack.appliedAt, rig.server());
        QCOMPARE(ack.supportSessionId, QStringLiteral("ss-1"));
        QCOMPARE(ack.clientInstanceId, kInstance);
        QCOMPARE(rig.phase(), SupportSessionPhase::active);
        const auto &lease = rig.controller->state().lease;
        QVERIFY(lease);
        QCOMPARE(lease->clientInstanceId, kInstance);
        // The lease is asked with a scope, an instance and a server time, so being active is not
        // by itself a permission.
        QVERIFY(lease->permits(SupportSessionScope::playbackControl, kInstance, rig.clock.serverNow()));
    }

    void activationFailures()
    {
        // The capture refuses: end (normal) and no acknowledgement.
        Rig refused;
        refused.captureResult = false;
        refused.activate();
        QVERIFY(refused.gateway.published.empty());
        // The service was told although it had received no acknowledgement, so it does not go on
        // treating the session as about to start.
        QCOMPARE(refused.gateway.ends.size(), 1u);
        QCOMPARE(refused.gateway.ends[0].first, SupportSessionEndReason::normal);
        QCOMPARE(refused.phase(), SupportSessionPhase::ended);
        QCOMPARE(refused.controller->state().session->endReason, SupportSessionEndReason::normal);

        // The acknowledgement fails: the capture is rolled back, then the session ends.
        Rig unacknowledged;
        // Only one publication is set to fail. By then the capture has succeeded, which is why
        // this path needs a rollback and the refused one above does not.
        unacknowledged.gateway.failPublishCount = 1;
        unacknowledged.gateway.endPhase = SupportSessionPhase::restoring;
        unacknowledged.activate();
        QCOMPARE(unacknowledged.rollbacks, std::vector{u"ss-1"_qs});
        QCOMPARE(unacknowledged.gateway.ends.size(), 1u);
        QCOMPARE(unacknowledged.phase(), SupportSessionPhase::restoring);
        // The phase comes from the service's answer to the end call, but the lease must be gone in
        // `restoring` too.
        QVERIFY(!unacknowledged.controller->state().lease);
    }

    // The fetched session must be approved, belong to this device and have the requested id. If
    // one of these does not hold, the activation is ignored, with no capture and nothing
    // published.
    void activationNotActedOn_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("not approved") << 0;
        QTest::newRow("another device") << 1;
        QTest::newRow("another session id") << 2;
    }
    void activationNotActedOn()
    {
        QFETCH(int, variant);
        Rig rig;
        auto fetched = rig.session(SupportSessionPhase::approved);
        if (variant == 0)
            fetched.phase = SupportSessionPhase::pending;
        if (variant == 1)
            fetched.deviceId = QStringLiteral("dev-2");
        if (variant == 2)
            fetched.id = QStringLiteral("ss-9");
        rig.gateway.sessions[u"ss-1"_qs] = fetched;
        rig.run(rig.command(Type::activated));
        QVERIFY(rig.captures.empty());
        QVERIFY(rig.gateway.published.empty());
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        // There was no session before, and the rejected one must not leave a trace in the state.
        QVERIFY(!rig.controller->state().session);
    }

    void expiredActivationEndsWithoutCapture()
    {
        Rig rig;
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::approved);
        rig.run(rig.command(Type::request));   // current: nothing pending (fetched is approved) → ended
        // With a validity of zero the expiry equals the server time, so the session has expired by
        // the time the activation is handled. It is approved otherwise, which leaves the expiry as
        // the reason for not capturing.
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::approved, u"ss-1"_qs, 0s);
        rig.run(rig.command(Type::activated));
        QVERIFY(rig.captures.empty());
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
    }

    // An END makes the controller fetch the session, and only a service that reports `restoring`
    // leads to a restoration. The result is published under the command's id, and then the session
    // ends.
    void endRestoresOnceAndPublishesResult()
    {
        Rig rig;
        rig.activate();
        auto restoring = rig.session(SupportSessionPhase::restoring);
        restoring.endReason = SupportSessionEndReason::normal;
        rig.gateway.sessions[u"ss-1"_qs] = restoring;
        rig.restoreOutcome = SupportSessionRestorationOutcome::partial;
        QList<SupportSessionPhase> phases;
        // Connected after the activation, so the list holds only the changes caused by the END.
        QObject::connect(&rig.controller->states(), &ValueNotifierBase::changed,
                         [&] { phases << rig.controller->state().phase; });
        rig.run(rig.command(Type::end, u"ss-1"_qs, u"end-1"_qs));
        QCOMPARE(phases, (QList{SupportSessionPhase::restoring, SupportSessionPhase::ended}));
        QCOMPARE(rig.restores.size(), 1u);
        const auto &result = rig.gateway.published.back();
        QCOMPARE(result.commandId, QStringLiteral("end-1"));
        // A partial restoration still counts as applied, and the reason is what tells it from a
        // complete one. Only a failed restoration gives the status `failed`.
        QCOMPARE(result.status, SupportCommandResultStatus::applied);
        QCOMPARE(result.reason, SupportCommandResultReason::restorePartial);
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::normal);
        // The same END again: no second restore.
        const auto publishedBefore = rig.gateway.published.size();
        // The session has ended by now, so the repeated command neither restores nor publishes
        // again. A second restoration could overwrite what has been playing since.
        rig.run(rig.command(Type::end, u"ss-1"_qs, u"end-1"_qs));
        QCOMPARE(rig.restores.size(), 1u);
        QCOMPARE(rig.gateway.published.size(), publishedBefore);
    }

    // The session leaves `restoring` only once its result has been published. A failed publication
    // therefore fails the command and leaves the session where a repeated END can finish the job.
    void endResultFailureKeepsRestoring()
    {
        Rig rig;
        rig.activate();
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::restoring);
        rig.restoreOutcome = SupportSessionRestorationOutcome::failed;
        rig.gateway.failPublishCount = 1;
        QCOMPARE(test::failureOf(rig.controller->handleGatewayCommand(rig.command(Type::end, u"ss-1"_qs, u"e"_qs))),
                 QStringLiteral("publish failed"));
        QCOMPARE(rig.phase(), SupportSessionPhase::restoring);
        QCOMPARE(rig.restores.size(), 1u);
        const auto getsBefore = rig.gateway.gets.size();
        // The repeat has the same command id and is still handled in full: one more fetch and a
        // second restoration. Having seen an id before is thus not enough to skip a command.
        rig.run(rig.command(Type::end, u"ss-1"_qs, u"e"_qs));
        QCOMPARE(rig.gateway.gets.size(), getsBefore + 1);
        QCOMPARE(rig.restores.size(), 2u);
        QCOMPARE(rig.gateway.published.back().status, SupportCommandResultStatus::failed);
        QCOMPARE(rig.gateway.published.back().reason, SupportCommandResultReason::restoreFailed);
        // A failed restoration is reported as such but does not hold the session open; publishing
        // the result was what had been missing.
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
    }

    void endOfOtherSessionOrNotRestoring()
    {
        Rig rig;
        rig.activate();
        rig.run(rig.command(Type::end, u"ss-2"_qs, u"e"_qs));
        QCOMPARE(rig.phase(), SupportSessionPhase::active);   // not the current session
        auto ended = rig.session(SupportSessionPhase::ended);
        // The service says that the session is already over, so the controller takes over its end
        // reason and does not restore.
        ended.endReason = SupportSessionEndReason::consentWithdrawn;
        rig.gateway.sessions[u"ss-1"_qs] = ended;
        rig.run(rig.command(Type::end, u"ss-1"_qs, u"e"_qs));
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::consentWithdrawn);
        QVERIFY(rig.restores.empty());
    }

    // An override by the user ends the session at once and leaves a tombstone on its id. The
    // tombstone blocks that id alone and lasts until the expiry the session had when it was
    // overridden.
    void localOverrideTombstonesUntilExpiry()
    {
        Rig rig;
        rig.activate();
        const auto close = rig.controller->closeAdmissionForLocalOverride();
        QVERIFY(close.admissionWasOpen);
        QCOMPARE(close.epoch, 1);
        QCOMPARE(close.session->id, QStringLiteral("ss-1"));
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::localOverride);
        QCOMPARE(rig.gateway.ends.back().first, SupportSessionEndReason::localOverride);
        // With admission open again, only the tombstone can explain why the next command is
        // ignored.
        rig.controller->reopenAdmissionForFreshSessions();

        // The service now offers ss-1 with 900 s, but that does not lengthen the tombstone, which
        // goes by the original 600 s.
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::approved, u"ss-1"_qs, 900s);
        rig.run(rig.command(Type::activated, u"ss-1"_qs, u"again"_qs));
        QCOMPARE(rig.gateway.gets.size(), 1u);   // ignored: tombstoned
        // A fresh session goes through normally.
        rig.gateway.sessions[u"ss-2"_qs] = rig.session(SupportSessionPhase::pending, u"ss-2"_qs);
        rig.run(rig.command(Type::request, u"ss-2"_qs, u"r2"_qs));
        QCOMPARE(rig.phase(), SupportSessionPhase::pending);
        // Once the overridden session's expiry passed, its commands count again.
        rig.time.advance(600s);
        // Built after the advance, so its 300 s count from the new server time. The session ss-2
        // was given 600 s and so reached its expiry in that same advance.
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::pending, u"ss-1"_qs, 300s);
        rig.run(rig.command(Type::request, u"ss-1"_qs, u"r3"_qs));
        QCOMPARE(rig.controller->state().session->id, QStringLiteral("ss-1"));
        QCOMPARE(rig.phase(), SupportSessionPhase::pending);
    }

    // An override can arrive while a fetch is open, before the fetched session has become the
    // current one. The step has to check again after the wait, or it would start a session the
    // user has just refused.
    void localOverrideDuringFetchMakesStepStale()
    {
        Rig rig;
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::approved);
        // Makes the fetch wait for a value, which keeps the command suspended between asking for
        // the session and acting on it.
        rig.gateway.holdGet.emplace();
        test::TaskProbe<> step(rig.controller->handleGatewayCommand(rig.command(Type::activated)));
        QVERIFY(!step.done());
        rig.controller->closeAdmissionForLocalOverride();   // tombstones the in-flight session
        rig.controller->reopenAdmissionForFreshSessions();
        rig.gateway.holdGet->setValue();
        // A stale step finishes without an error, because being overtaken by an override is not a
        // failure of the command.
        QVERIFY(step.succeeded());
        QVERIFY(rig.captures.empty());
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QVERIFY(rig.controller->isTombstoned(u"ss-1"_qs));
    }

    void respondPaths()
    {
        Rig rig;
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::pending);
        rig.run(rig.command(Type::request));
        // The state follows the session that the service returns, not the answer that was sent.
        rig.gateway.respondAnswer = rig.session(SupportSessionPhase::approved);
        const auto approved = test::await(rig.controller->respond(
            true, {SupportSessionScope::playbackControl, SupportSessionScope::diagnostics}, u"ss-1"_qs));
        QCOMPARE(approved.phase, SupportSessionPhase::approved);
        QCOMPARE(rig.phase(), SupportSessionPhase::approved);
        // Approval is not yet activation, so the timer has to keep running in case the activation
        // never comes.
        QVERIFY(rig.controller->expiryTimerActive());

        Rig declining;
        declining.gateway.sessions[u"ss-1"_qs] = declining.session(SupportSessionPhase::pending);
        declining.run(declining.command(Type::request));
        declining.gateway.respondAnswer = declining.session(SupportSessionPhase::ended);
        test::await(declining.controller->respond(false, {}, u"ss-1"_qs));
        QCOMPARE(declining.phase(), SupportSessionPhase::ended);
        // The service's answer has no end reason here, so the controller supplies
        // `consentWithdrawn` for a refusal.
        QCOMPARE(declining.controller->state().session->endReason, SupportSessionEndReason::consentWithdrawn);
        QVERIFY(declining.gateway.responses[0].scopes.isEmpty());

        // A failed call changes nothing and fails respond.
        Rig failing;
        failing.gateway.sessions[u"ss-1"_qs] = failing.session(SupportSessionPhase::pending);
        failing.run(failing.command(Type::request));
        QCOMPARE(test::failureOf(failing.controller->respond(true, {}, u"ss-1"_qs)), QStringLiteral("respond failed"));
        QCOMPARE(failing.phase(), SupportSessionPhase::pending);
    }

    // Ends the session in the same call, without a task to wait for. Unlike a local override, it
    // leaves admission open and sets no tombstone.
    void endImmediatelySendsEndAndKeepsAdmission()
    {
        Rig rig;
        rig.activate();
        rig.controller->endImmediately(SupportSessionEndReason::normal);
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.gateway.ends.back(), std::make_pair(SupportSessionEndReason::normal, u"ss-1"_qs));
        QVERIFY(rig.controller->admissionOpen());
        QVERIFY(!rig.controller->isTombstoned(u"ss-1"_qs));
        rig.controller->endImmediately(SupportSessionEndReason::normal);
        QCOMPARE(rig.gateway.ends.size(), 1u);   // already ended: nothing more
    }

    // The answer arrives with an expiry one second in the past. Such a session is ended locally
    // without an end call, whereas one that runs out under the timer does cause a call.
    void pastExpiryEndsAtOnceWithoutCall()
    {
        Rig rig;
        rig.gateway.sessions[u"ss-1"_qs] = rig.session(SupportSessionPhase::pending);
        rig.run(rig.command(Type::request));
        rig.gateway.respondAnswer = rig.session(SupportSessionPhase::approved, u"ss-1"_qs, -1s);
        test::await(rig.controller->respond(true, {SupportSessionScope::diagnostics}, u"ss-1"_qs));
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::expired);
        QVERIFY(rig.gateway.ends.empty());
    }

    // Each row pairs a startup answer with the outcome for a local session that is active. An end
    // reason of -2 marks rows where it is not compared, since the test looks only at values from 0
    // up.
    void reconciliation_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<SupportStartupReconciliationStatus>("status");
        QTest::addColumn<SupportSessionPhase>("phase");
        QTest::addColumn<int>("endReason");   // -1: no session in the state
        using S = SupportStartupReconciliationStatus;
        using P = SupportSessionPhase;
        // An offset of 601 s is refused, while the 120 s of the ordinary rows is accepted. Without
        // a usable server time no expiry can be judged, so the local session is ended.
        QTest::newRow("server 601 s away") << 0 << S::clockUnavailable << P::ended << int(SupportSessionEndReason::expired);
        QTest::newRow("no session") << 1 << S::noSession << P::ended << int(SupportSessionEndReason::processChanged);
        QTest::newRow("active") << 2 << S::active << P::active << -2;
        QTest::newRow("restoring") << 3 << S::ended << P::restoring << -2;
        QTest::newRow("ended") << 4 << S::ended << P::ended << int(SupportSessionEndReason::normal);
        QTest::newRow("pending") << 5 << S::ended << P::pending << -2;
        QTest::newRow("expired active") << 6 << S::ended << P::ended << int(SupportSessionEndReason::expired);
        // A session of another device is treated exactly as if the service had reported none, down
        // to the end reason.
        QTest::newRow("another device") << 7 << S::noSession << P::ended << int(SupportSessionEndReason::processChanged);
        // A wire time of the far past saturates at the lower limit of an instant.
        QTest::newRow("server time far in the past") << 8 << S::clockUnavailable << P::ended
                                                     << int(SupportSessionEndReason::expired);
    }
    void reconciliation()
    {
        QFETCH(int, variant);
        QFETCH(SupportStartupReconciliationStatus, status);
        QFETCH(SupportSessionPhase, phase);
        QFETCH(int, endReason);
        Rig rig;
        rig.activate(u"ss-0"_qs);   // a local session that the reconciliation may end
        const UtcTime local = rig.time.utcNow();
        rig.gateway.reconciliation.receivedAt = local;
        rig.gateway.reconciliation.serverTime = local + (variant == 0 ? 601s : kServerAhead);
        if (variant == 8)
            rig.gateway.reconciliation.serverTime = UtcTime(Duration(std::numeric_limits<qint64>::min()));
        // It has the same id as the local session, so the rows differ in what the service says
        // about that session and not in which one it means.
        auto reported = rig.session(SupportSessionPhase::active, u"ss-0"_qs);
        switch (variant) {
        case 3: reported.phase = SupportSessionPhase::restoring; break;
        case 4: reported.phase = SupportSessionPhase::ended; reported.endReason = SupportSessionEndReason::normal; break;
        case 5: reported.phase = SupportSessionPhase::pending; break;
        // Both the Rig's clock and the answer put the server 120 s ahead, so this expiry is
        // exactly the reconciled server time and counts as passed.
        case 6: reported.expiresAt = rig.server(); break;
        case 7: reported.deviceId = QStringLiteral("dev-2"); break;
        default: break;
        }
        // Variants 0 and 1 report no session. Variant 8 does report an active one, and the
        // unusable server time must still win over it.
        if (variant >= 2)
            rig.gateway.reconciliation.session = reported;
        const auto captures = rig.captures.size();
        const auto result = test::await(rig.controller->reconcileOnStartup());
        QCOMPARE(result.status, status);
        QCOMPARE(rig.phase(), phase);
        QCOMPARE(rig.captures.size(), captures);   // never a new capture
        if (endReason >= 0)
            QCOMPARE(int(*rig.controller->state().session->endReason), endReason);
        QCOMPARE(rig.controller->state().lease.has_value(), phase == SupportSessionPhase::active);
        // A refused server time also discards the earlier estimate, although the Rig had started
        // with a valid one.
        if (variant == 0 || variant == 8)
            QVERIFY(!rig.clock.serverNow());
    }

    // The service confirms a session that is already active. The lease is renewed, but the
    // playback captured at activation is still the state to return to, so it must not be captured
    // again.
    void reconciliationReplacesLease()
    {
        Rig rig;
        rig.activate();
        const auto before = rig.controller->state().lease;
        rig.time.advance(60s);
        // The session is built after the advance and so expires 60 s later than the first one,
        // which gives the new lease something to differ in.
        rig.gateway.reconciliation = {rig.time.utcNow() + kServerAhead, rig.time.utcNow(),
                                      rig.session(SupportSessionPhase::active)};
        const auto result = test::await(rig.controller->reconcileOnStartup());
        QCOMPARE(result.status, SupportStartupReconciliationStatus::active);
        QVERIFY(rig.controller->state().lease);
        QVERIFY(rig.controller->state().lease != before);
        QCOMPARE(rig.captures.size(), 1u);
    }

    void reconciliationOfTombstonedSessionChangesNothing()
    {
        Rig rig;
        rig.activate();
        rig.controller->closeAdmissionForLocalOverride();
        rig.controller->reopenAdmissionForFreshSessions();
        // A copy taken before the reconciliation, so that the comparison at the end covers the
        // whole state and not just the phase.
        const auto state = rig.controller->state();
        rig.gateway.reconciliation = {rig.time.utcNow() + kServerAhead, rig.time.utcNow(),
                                      rig.session(SupportSessionPhase::active)};
        const auto result = test::await(rig.controller->reconcileOnStartup());
        // The service reports the session as active, but the tombstone makes the controller answer
        // as if there were none, so startup does not resume it.
        QCOMPARE(result.status, SupportStartupReconciliationStatus::noSession);
        QCOMPARE(rig.controller->state(), state);
    }

    // Signing out ends the active session and tells the service. Until the session expires, a
    // reconciliation that still reports it active (one already on its way when the end came, or
    // one that ran before the service took the end in) must not bring it back.
    void aSessionEndedAtSignOutStaysEnded_data()
    {
        QTest::addColumn<bool>("alreadyOnItsWay");
        QTest::newRow("reconciliation already on its way") << true;
        QTest::newRow("reconciliation after the end") << false;
    }
    void aSessionEndedAtSignOutStaysEnded()
    {
        QFETCH(bool, alreadyOnItsWay);
        Rig rig;
        rig.activate();
        QCOMPARE(rig.phase(), SupportSessionPhase::active);
        rig.gateway.reconciliation = {rig.time.utcNow() + kServerAhead, rig.time.utcNow(),
                                      rig.session(SupportSessionPhase::active)};
        // Optional because only one of the rows starts a reconciliation early, and the probe must
        // live until the held answer is released.
        std::optional<test::TaskProbe<SupportStartupReconciliation>> early;
        if (alreadyOnItsWay) {
            // The hold has to be set before the call, or the reconciliation would finish at once
            // and not be overtaken by the end.
            rig.gateway.holdReconcile.emplace();
            early.emplace(rig.controller->reconcileOnStartup());
            QVERIFY(!early->done());
        }

        // Waits for the service as well, so the end call has been made before the reconciliation
        // is let go on.
        test::await(rig.controller->endAndTellService(SupportSessionEndReason::deviceUnpaired));
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);

        // Thirty seconds is well within the session's 600 s, so its expiry cannot be what keeps it
        // from coming back.
        rig.time.advance(30s);
        rig.gateway.reconciliation.receivedAt = rig.time.utcNow();
        // Moved along with the local time to keep the offset at 120 s. The result then depends on
        // the ended session and not on a refused clock.
        rig.gateway.reconciliation.serverTime = rig.time.utcNow() + kServerAhead;
        std::optional<SupportStartupReconciliation> result;
        if (alreadyOnItsWay) {
            rig.gateway.holdReconcile->setValue();
            QVERIFY(early->succeeded());
            result = *early->value();
        } else {
            result = test::await(rig.controller->reconcileOnStartup());
        }
        QCOMPARE(result->status, SupportStartupReconciliationStatus::noSession);
        QCOMPARE(rig.phase(), SupportSessionPhase::ended);
        QCOMPARE(rig.controller->state().session->id, QStringLiteral("ss-1"));
        // The first reason must survive. An ordinary reconciliation that finds no session would
        // end an active one as `processChanged`.
        QCOMPARE(rig.controller->state().session->endReason, SupportSessionEndReason::deviceUnpaired);
        QVERIFY(!rig.controller->state().lease);
        QVERIFY(!rig.controller->expiryTimerActive());
        QCOMPARE(rig.captures.size(), 1u);
        // The late answer must not cause a second end call for a session that the service has
        // already been told about.
        QCOMPARE(rig.gateway.ends.size(), 1u);
        QCOMPARE(rig.gateway.ends.front(), std::make_pair(SupportSessionEndReason::deviceUnpaired, u"ss-1"_qs));
    }
};

QAVI_TEST_GUILESS_MAIN(TestSupportSessionController)
#include "tst_support_session_controller.moc"
