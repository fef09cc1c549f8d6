// The support gateway port over the real gateway client and the fake service on 127.0.0.1.

#include "features/gateway/gateway_test_kit.h"
#include "features/support/data/gateway_support_session_gateway.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
namespace v1 = qavi::music::v1;
using namespace v1;  // wire names; domain enums are spelled qavi::
using namespace std::chrono_literals;

namespace {

// The method name is appended directly, so the trailing slash has to stay. The same string keys
// both the queued reply and the lookup of the recorded request.
const QString kPath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/");

// Decodes a request body recorded by the fake service, so the assertions look at what really went
// over the wire rather than at the gateway's own types.
template<typename Message>
Message parsed(const QByteArray &bytes)
{
    Message message;
    message.ParseFromArray(bytes.constData(), int(bytes.size()));
    return message;
}

// Id, device id and expiry are set because the session mapping refuses a message that lacks one of
// them. The requested time stays unset, which the mapping accepts.
v1::SupportSession wireSession(v1::SupportSessionState state)
{
    v1::SupportSession s;
    s.set_id("ss-1");
    s.set_device_id("dev-1");
    s.set_state(state);
    s.add_requested_scopes(SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
    s.add_approved_scopes(SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
    *s.mutable_expires_at() = toTimestamp(test::ManualTime::defaultStart() + 600s);
    return s;
}

} // namespace

// Each slot builds its own rig, so queued replies and recorded requests do not carry over between
// tests. The pattern is to queue a wire reply, await the gateway call, then check the mapped
// answer and, where it matters, the request that was sent.
class TestSupportSessionGateway : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void respondAndEnd()
    {
        test::GatewayRig rig;
        GatewaySupportSessionGateway gateway(*rig.client);
        RespondSupportSessionResponse respond;
        *respond.mutable_session() = wireSession(SUPPORT_SESSION_STATE_APPROVED);
        // The reply has to be queued before the call, because the await below runs until the
        // service has answered.
        rig.service.enqueue(kPath + u"RespondSupportSession", test::FakeReply::message(respond));
        const auto approved = test::await(gateway.respond(
            true, {qavi::SupportSessionScope::liveLogs, qavi::SupportSessionScope::playbackControl}, u"ss-1"_qs));
        QCOMPARE(approved.phase, qavi::SupportSessionPhase::approved);
        const auto sent =
            parsed<RespondSupportSessionRequest>(rig.service.requestsTo(kPath + u"RespondSupportSession").front().message());
        QCOMPARE(sent.session_id(), std::string("ss-1"));
        QVERIFY(sent.approve());
        // Two scopes went in, while the queued reply approves one. The count of 2 therefore proves
        // that the request carries the caller's choice.
        QCOMPARE(sent.approved_scopes_size(), 2);
        QCOMPARE(sent.approved_scopes(0), int(SUPPORT_SESSION_SCOPE_LIVE_LOGS));
        QCOMPARE(sent.approved_scopes(1), int(SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL));

        EndSupportSessionResponse end;
        *end.mutable_session() = wireSession(SUPPORT_SESSION_STATE_RESTORING);
        rig.service.enqueue(kPath + u"EndSupportSession", test::FakeReply::message(end));
        const auto restoring = test::await(gateway.end(qavi::SupportSessionEndReason::localOverride, u"ss-1"_qs));
        // Ending does not have to yield an ended session at once: the gateway hands on the phase
        // of the reply, here restoring.
        QCOMPARE(restoring.phase, qavi::SupportSessionPhase::restoring);
        const auto ended =
            parsed<EndSupportSessionRequest>(rig.service.requestsTo(kPath + u"EndSupportSession").front().message());
        QCOMPARE(ended.reason(), SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE);
        // The caller passes no instance id to end(), so this shows that it is filled in below the
        // port.
        QCOMPARE(QString::fromStdString(ended.client_instance_id()), test::kTestInstanceId);
    }

    void getRefusesUnknownScopeWhole()
    {
        test::GatewayRig rig;
        GatewaySupportSessionGateway gateway(*rig.client);
        GetSupportSessionResponse answer;
        *answer.mutable_session() = wireSession(SUPPORT_SESSION_STATE_ACTIVE);
        // The cast is needed because 7 has no named scope here. The session still holds one valid
        // approved scope, yet the call fails as a whole instead of dropping the unknown entry.
        answer.mutable_session()->add_approved_scopes(static_cast<v1::SupportSessionScope>(7));
        rig.service.enqueue(kPath + u"GetSupportSession", test::FakeReply::message(answer));
        QCOMPARE(test::failureOf(gateway.get(u"ss-1"_qs)), QStringLiteral("invalid support scope"));
        // A reply without a session is a valid answer and gives an empty result, not a failure.
        rig.service.enqueue(kPath + u"GetSupportSession", test::FakeReply::message(GetSupportSessionResponse()));
        QVERIFY(!test::await(gateway.get(u"ss-1"_qs)));
    }

    void publishResultAndReconcile()
    {
        test::GatewayRig rig;
        GatewaySupportSessionGateway gateway(*rig.client);
        const qavi::SupportCommandResult ack{QString(), qavi::SupportCommandResultStatus::applied, qavi::SupportCommandResultReason::none,
                                       test::ManualTime::defaultStart(), u"ss-1"_qs, test::kTestInstanceId};
        PublishCommandResultResponse echoed;
        *echoed.mutable_result() = [&] {
            // The command id is left unset and reads back as an empty string, which equals the
            // null QString in ack. The whole-record comparison below depends on that.
            CommandResult r;
            r.set_status(COMMAND_RESULT_STATUS_APPLIED);
            r.set_reason(COMMAND_RESULT_REASON_NONE);
            *r.mutable_applied_at() = toTimestamp(ack.appliedAt);
            r.set_support_session_id("ss-1");
            r.set_client_instance_id(test::kTestInstanceId.toStdString());
            return r;
        }();
        rig.service.enqueue(kPath + u"PublishCommandResult", test::FakeReply::message(echoed));
        QCOMPARE(test::await(gateway.publishResult(ack)), ack);
        const auto sent =
            parsed<PublishCommandResultRequest>(rig.service.requestsTo(kPath + u"PublishCommandResult").front().message());
        QCOMPARE(sent.result().command_id(), std::string());
        QCOMPARE(sent.result().status(), COMMAND_RESULT_STATUS_APPLIED);

        ReconcileSupportSessionResponse reconcile;
        *reconcile.mutable_server_time() = toTimestamp(test::ManualTime::defaultStart() + 90s);
        *reconcile.mutable_session() = wireSession(SUPPORT_SESSION_STATE_ACTIVE);
        rig.service.enqueue(kPath + u"ReconcileSupportSession", test::FakeReply::message(reconcile));
        const auto answer = test::await(gateway.reconcile());
        // The answer keeps two instants apart: the service's time, 90 s ahead here, and the
        // device's time of receipt. An offset between the clocks can be taken from the pair.
        QCOMPARE(answer.serverTime, test::ManualTime::defaultStart() + 90s);
        QCOMPARE(answer.receivedAt, rig.time.utcNow());
        // QVERIFY leaves the slot on failure, so the dereference on the next line is not reached
        // with an empty session.
        QVERIFY(answer.session);
        QCOMPARE(answer.session->phase, qavi::SupportSessionPhase::active);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included after
// the definition.
QAVI_TEST_GUILESS_MAIN(TestSupportSessionGateway)
#include "tst_support_session_gateway.moc"
