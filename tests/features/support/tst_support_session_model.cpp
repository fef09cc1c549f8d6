// The support records: wire mapping both ways, the server clock, the lease, and the lifecycle
// command read from the wire.

#include "core/utils/argument_error.h"
#include "features/support/data/support_session_wire_mapping.h"
#include "features/support/domain/support_session.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <limits>

using namespace qavi;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

// Builds an instant from whole seconds since the epoch, which keeps the expected values short:
// at(1'000) is 1,000,000,000 µs.
UtcTime at(qint64 seconds)
{
    return UtcTime(std::chrono::seconds(seconds));
}

// The base message that the session tests alter. It is complete enough to be accepted, and its one
// approved scope is not among the requested ones, so a mapping that mixed up the two lists would
// be noticed. Approval time, end time and end reason stay unset.
v1::SupportSession wireSession()
{
    v1::SupportSession s;
    s.set_id("ss-1");
    s.set_device_id("dev-1");
    s.set_state(v1::SUPPORT_SESSION_STATE_PENDING);
    s.add_requested_scopes(v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS);
    s.add_requested_scopes(v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
    s.add_approved_scopes(v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS);
    *s.mutable_requested_at() = v1::toTimestamp(at(1'000));
    *s.mutable_expires_at() = v1::toTimestamp(at(2'000));
    // The markup is part of the test: sessionFromWire expects the name back character for
    // character, neither stripped nor escaped.
    s.set_requester_display_name("Lan <b>Support</b>");
    s.set_reason_category(v1::SUPPORT_SESSION_REASON_CATEGORY_PLAYBACK);
    s.set_note("no sound");
    s.set_requested_duration_seconds(900);
    return s;
}

} // namespace

// Qt Test runs a slot once for each row of the function with the same name and the suffix _data.
// The tests cover pure values, with no service involved; the clock tests move a ManualTime by
// hand, so limits can be checked to the microsecond.
class TestSupportSessionModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sessionFromWire()
    {
        const auto session = supportSessionFromProto(wireSession());
        QCOMPARE(session.id, QStringLiteral("ss-1"));
        QCOMPARE(session.deviceId, QStringLiteral("dev-1"));
        QCOMPARE(session.phase, SupportSessionPhase::pending);
        // The list form makes the order of the scopes part of the check, which a comparison of two
        // sets need not do.
        QCOMPARE(session.requestedScopes.inOrder(),
                 (QList{SupportSessionScope::liveLogs, SupportSessionScope::playbackControl}));
        QCOMPARE(session.approvedScopes, (SupportScopes{SupportSessionScope::diagnostics}));
        QCOMPARE(session.requestedAt, at(1'000));
        QCOMPARE(session.expiresAt, at(2'000));
        QCOMPARE(session.requesterDisplayName, QStringLiteral("Lan <b>Support</b>"));
        QCOMPARE(session.reasonCategory, SupportSessionReasonCategory::playback);
        QCOMPARE(session.note, QStringLiteral("no sound"));
        QCOMPARE(session.requestedDuration, 900s);
        // Unset wire fields must become empty optionals rather than zero instants or default
        // enumerators. A pending session has no terminal state either.
        QVERIFY(!session.approvedAt && !session.endedAt && !session.endReason && !session.terminalState);
    }

    // States are given as raw wire numbers so that a number without an enumerator fits in the same
    // table. Three wire states fold into the phase ended and are told apart by the terminal state:
    // 4 gives ended with declined, 6 gives ended with expired.
    void stateMapping_data()
    {
        QTest::addColumn<int>("wire");
        QTest::addColumn<SupportSessionPhase>("phase");
        QTest::addColumn<int>("terminal");   // -1: none
        // An unspecified state does not throw. It reads as ended, so an unclear session is not
        // taken for a live one, and the empty terminal state shows that the service named no
        // outcome. The unknown number 42 is treated the same way.
        QTest::newRow("unspecified") << 0 << SupportSessionPhase::ended << -1;
        QTest::newRow("pending") << 1 << SupportSessionPhase::pending << -1;
        QTest::newRow("approved") << 2 << SupportSessionPhase::approved << -1;
        QTest::newRow("active") << 3 << SupportSessionPhase::active << -1;
        QTest::newRow("declined") << 4 << SupportSessionPhase::ended << int(SupportSessionTerminalState::declined);
        QTest::newRow("ended") << 5 << SupportSessionPhase::ended << int(SupportSessionTerminalState::ended);
        QTest::newRow("expired") << 6 << SupportSessionPhase::ended << int(SupportSessionTerminalState::expired);
        // Restoring has a higher number than the finished states but is not one of them, so a
        // range check such as "4 and above is ended" would be wrong.
        QTest::newRow("restoring") << 7 << SupportSessionPhase::restoring << -1;
        QTest::newRow("unknown number") << 42 << SupportSessionPhase::ended << -1;
    }
    void stateMapping()
    {
        QFETCH(int, wire);
        QFETCH(SupportSessionPhase, phase);
        QFETCH(int, terminal);
        auto message = wireSession();
        message.set_state(static_cast<v1::SupportSessionState>(wire));
        const auto session = supportSessionFromProto(message);
        QCOMPARE(session.phase, phase);
        // The -1 marker works because the terminal enumerators convert to values of zero or more.
        // The guard below keeps an empty optional from being dereferenced.
        QCOMPARE(session.terminalState.has_value(), terminal >= 0);
        if (terminal >= 0)
            QCOMPARE(int(*session.terminalState), terminal);
    }

    // Unlike an unknown state, which is mapped to ended, a missing identity, a missing expiry or a
    // bad scope refuses the whole session. Identity and expiry share one message, and scopes have
    // their own.
    void refusedSessions_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("no id") << 0 << "invalid support session response";
        QTest::newRow("no device id") << 1 << "invalid support session response";
        QTest::newRow("no expiry") << 2 << "invalid support session response";
        QTest::newRow("unknown requested scope") << 3 << "invalid support scope";
        QTest::newRow("unspecified approved scope") << 4 << "invalid support scope";
    }
    void refusedSessions()
    {
        QFETCH(int, fault);
        QFETCH(QString, message);
        auto wire = wireSession();
        switch (fault) {
        case 0: wire.clear_id(); break;
        case 1: wire.clear_device_id(); break;
        case 2: wire.clear_expires_at(); break;
        // The bad scope is appended after two valid ones, so the check has to reach the end of the
        // list, and one bad entry is enough to refuse the session.
        case 3: wire.add_requested_scopes(static_cast<v1::SupportSessionScope>(9)); break;
        // The unspecified value is a named enumerator, yet it is refused just like an unknown
        // number.
        case 4: wire.add_approved_scopes(v1::SUPPORT_SESSION_SCOPE_UNSPECIFIED); break;
        }
        // The template argument ties the refusal to StateError, so the kind of error is checked
        // along with its text.
        QCOMPARE(test::failureText<StateError>([&] { supportSessionFromProto(wire); }), message);
    }

    void defaultsAndEnums()
    {
        auto wire = wireSession();
        // A missing request time is tolerated and becomes the default instant, whereas a missing
        // expiry is refused: without an expiry there would be no limit to hold a lease to.
        wire.clear_requested_at();
        wire.set_reason_category(v1::SUPPORT_SESSION_REASON_CATEGORY_UNSPECIFIED);
        // The state is still pending here, so the end reason and the end time are read from their
        // own fields and do not depend on the state.
        wire.set_end_reason(v1::SUPPORT_SESSION_END_REASON_OWNERSHIP_CHANGED);
        *wire.mutable_ended_at() = v1::toTimestamp(at(1'500));
        const auto session = supportSessionFromProto(wire);
        QCOMPARE(session.requestedAt, UtcTime{});
        QCOMPARE(session.reasonCategory, SupportSessionReasonCategory::other);
        QCOMPARE(session.endReason, SupportSessionEndReason::ownershipChanged);
        QCOMPARE(session.endedAt, at(1'500));
        // An unspecified end reason becomes an empty optional, while the unspecified reason
        // category above becomes other.
        wire.set_end_reason(v1::SUPPORT_SESSION_END_REASON_UNSPECIFIED);
        QVERIFY(!supportSessionFromProto(wire).endReason);
        // Out to the wire in the order of the enums.
        QCOMPARE(supportEndReasonToProto(SupportSessionEndReason::normal), v1::SUPPORT_SESSION_END_REASON_NORMAL);
        QCOMPARE(supportEndReasonToProto(SupportSessionEndReason::localOverride),
                 v1::SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE);
        QCOMPARE(supportEndReasonToProto(SupportSessionEndReason::ownershipChanged),
                 v1::SUPPORT_SESSION_END_REASON_OWNERSHIP_CHANGED);
        QCOMPARE(supportScopesToProto({SupportSessionScope::liveLogs, SupportSessionScope::playbackControl}),
                 (std::vector{v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS, v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL}));
    }

    // The expected wire numbers are written out, so a change to either enum or to the mapping
    // between them shows up. Mind the pairs that are easy to swap: sessionMissing is 3 and
    // sessionExpired is 4.
    void commandResultRoundTrip_data()
    {
        QTest::addColumn<SupportCommandResultStatus>("status");
        QTest::addColumn<SupportCommandResultReason>("reason");
        QTest::addColumn<int>("wireStatus");
        QTest::addColumn<int>("wireReason");
        using S = SupportCommandResultStatus;
        using R = SupportCommandResultReason;
        QTest::newRow("applied none") << S::applied << R::none << 1 << 1;
        QTest::newRow("rejected unsupported") << S::rejected << R::unsupportedCommand << 2 << 2;
        QTest::newRow("expired session") << S::expired << R::sessionExpired << 3 << 4;
        QTest::newRow("duplicate missing") << S::duplicate << R::sessionMissing << 4 << 3;
        QTest::newRow("failed scope") << S::failed << R::scopeMismatch << 5 << 5;
        QTest::newRow("process") << S::rejected << R::processMismatch << 2 << 6;
        QTest::newRow("override") << S::rejected << R::localOverride << 2 << 7;
        QTest::newRow("application failed") << S::failed << R::applicationFailed << 5 << 11;
        QTest::newRow("station") << S::failed << R::stationUnavailable << 5 << 8;
        QTest::newRow("restore failed") << S::failed << R::restoreFailed << 5 << 9;
        QTest::newRow("restore partial") << S::applied << R::restorePartial << 1 << 10;
    }
    void commandResultRoundTrip()
    {
        QFETCH(SupportCommandResultStatus, status);
        QFETCH(SupportCommandResultReason, reason);
        QFETCH(int, wireStatus);
        QFETCH(int, wireReason);
        const SupportCommandResult result{QStringLiteral("cmd-1"), status, reason, at(1'234),
                                          QStringLiteral("ss-1"), QStringLiteral("cid")};
        // The numbers are checked before the way back, because two mappings with the same mistake
        // would still give a perfect round trip.
        const auto wire = supportCommandResultToProto(result);
        QCOMPARE(int(wire.status()), wireStatus);
        QCOMPARE(int(wire.reason()), wireReason);
        QCOMPARE(supportCommandResultFromProto(wire), result);
        // Holds for the row that starts out as duplicate too, so marking a result twice does no
        // harm to its status.
        QCOMPARE(result.asDuplicate().status, SupportCommandResultStatus::duplicate);
    }

    // Each fault is put on its own copy of a message that was accepted just before, so a refusal
    // can come only from the field changed in that copy. The copies are taken after the applied
    // time was cleared, and so they lack it too.
    void commandResultRefused()
    {
        SupportCommandResult ack{QString(), SupportCommandResultStatus::applied, SupportCommandResultReason::none,
                                 at(5), QStringLiteral("ss-1"), QStringLiteral("cid")};
        auto wire = supportCommandResultToProto(ack);
        QCOMPARE(supportCommandResultFromProto(wire).commandId, QString());   // an empty command id is valid
        wire.clear_applied_at();
        // A missing applied time is not a fault. It reads as the default instant, like the request
        // time of a session.
        QCOMPARE(supportCommandResultFromProto(wire).appliedAt, UtcTime{});
        auto noInstance = wire;
        noInstance.clear_client_instance_id();
        QCOMPARE(test::failureText([&] { supportCommandResultFromProto(noInstance); }),
                 QStringLiteral("invalid support command result response"));
        auto noSession = wire;
        noSession.clear_support_session_id();
        QCOMPARE(test::failureText([&] { supportCommandResultFromProto(noSession); }),
                 QStringLiteral("invalid support command result response"));
        auto badStatus = wire;
        // An unspecified status is refused here, whereas an unspecified session state is read as
        // ended.
        badStatus.set_status(v1::COMMAND_RESULT_STATUS_UNSPECIFIED);
        QCOMPARE(test::failureText([&] { supportCommandResultFromProto(badStatus); }),
                 QStringLiteral("invalid support command result status"));
        auto badReason = wire;
        // The highest reason in the round-trip table is 11, so 12 is the first number past it.
        badReason.set_reason(static_cast<v1::CommandResultReason>(12));
        QCOMPARE(test::failureText([&] { supportCommandResultFromProto(badReason); }),
                 QStringLiteral("invalid support command result reason"));
    }

    // Offsets are in microseconds, service time minus local time. The limit is 600 s either way
    // and belongs to the accepted range: 600'000'000 passes, one microsecond more does not.
    void serverClockObservation_data()
    {
        QTest::addColumn<qint64>("offsetUs");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("+600 s") << qint64(600'000'000) << true;
        QTest::newRow("-600 s") << qint64(-600'000'000) << true;
        QTest::newRow("+600 s + 1 µs") << qint64(600'000'001) << false;
        QTest::newRow("-600 s - 1 µs") << qint64(-600'000'001) << false;
        QTest::newRow("zero") << qint64(0) << true;
    }
    void serverClockObservation()
    {
        QFETCH(qint64, offsetUs);
        QFETCH(bool, accepted);
        test::ManualTime time;
        SupportServerClock clock(time);
        // Without an estimate held beforehand, an empty serverNow() after a refusal would prove
        // nothing, since a new clock has none anyway.
        QVERIFY(clock.observe(time.utcNow(), time.utcNow() + 30s));   // a held estimate first
        QVERIFY(clock.serverNow());
        const UtcTime local = time.utcNow();
        // observe() takes the local time of receipt first and the service time second. ManualTime
        // does not move between the calls, so serverNow() must give exactly the local time plus
        // the offset; for the -600 s row that is ten minutes before local time.
        QCOMPARE(clock.observe(local, local + Duration(offsetUs)), accepted);
        if (accepted)
            QCOMPARE(clock.serverNow(), local + Duration(offsetUs));
        else
            QVERIFY(!clock.serverNow());   // a refused observation clears the held estimate
    }

    // A service time far away from the device's, up to the limits of what an instant holds (a
    // wire time of the far past saturates at the lower one): refused, without an overflow.
    void serverClockRefusesTimesOutsideTheRange_data()
    {
        using Limits = std::numeric_limits<qint64>;
        QTest::addColumn<qint64>("receivedUs");
        QTest::addColumn<qint64>("serverUs");
        const qint64 now = 1'774'746'000'000'000;
        // Here the subtraction itself would overflow: the lower limit minus a positive local time
        // lies below what 64 bits hold. In the next row the difference still fits and is merely
        // far too large.
        QTest::newRow("far past from the wire") << now << Limits::min();
        QTest::newRow("far future from the wire") << now << Limits::max();
        // With a local time of -1'000'000 the difference is the lower limit plus 1'000'000. That
        // fits in 64 bits, so this row has to be refused by the 600 s limit and not by an overflow
        // check.
        QTest::newRow("far past, local clock before the epoch") << qint64(-1'000'000) << Limits::min();
        // The difference wraps to +300 s when computed without a check.
        QTest::newRow("opposite ends") << Limits::max() - qint64(100'000'000) << Limits::min() + qint64(200'000'000);
        // The mirror case: the true difference is close to 2^64, and unchecked arithmetic would
        // wrap it to -300,000,001 µs. That is within the 600 s limit and would be accepted.
        QTest::newRow("opposite ends, reversed") << Limits::min() + qint64(100'000'000)
                                                 << Limits::max() - qint64(200'000'000);
    }
    void serverClockRefusesTimesOutsideTheRange()
    {
        QFETCH(qint64, receivedUs);
        QFETCH(qint64, serverUs);
        test::ManualTime time;
        SupportServerClock clock(time);
        QVERIFY(clock.observe(time.utcNow(), time.utcNow() + 30s));   // a held estimate first
        QVERIFY(!clock.observe(UtcTime(Duration(receivedUs)), UtcTime(Duration(serverUs))));
        // A refusal for being out of range also drops the held estimate, just as one for a plain
        // offset that is too large.
        QVERIFY(!clock.serverNow());
    }

    // An estimate is usable from the local instant of its observation until 2100 s later, both
    // ends included. Outside that span serverNow() is empty, so callers have to deal with having
    // no service time.
    void serverClockValidity()
    {
        test::ManualTime time;
        SupportServerClock clock(time);
        QVERIFY(!clock.serverNow());
        const UtcTime observedAt = time.utcNow();
        QVERIFY(clock.observe(observedAt, observedAt + 10s));
        time.advance(2100s);
        // The offset stays at +10 s while local time moves on, so the estimate runs along with the
        // device's clock.
        QCOMPARE(clock.serverNow(), time.utcNow() + 10s);
        // One microsecond past the 2100 s is enough to lose the estimate.
        time.advance(1us);
        QVERIFY(!clock.serverNow());
        // The local clock set back before the observation.
        QVERIFY(clock.observe(time.utcNow(), time.utcNow() + 10s));
        // A local clock that reads earlier than the observation has been set back, so the offset
        // measured against it can't be relied on.
        time.setUtcNow(time.utcNow() - 1us);
        QVERIFY(!clock.serverNow());
        // Back at the observation instant the estimate is there again. Reading it outside its span
        // does not delete it, unlike a refused observation or invalidate().
        time.setUtcNow(time.utcNow() + 1us);
        QVERIFY(clock.serverNow());
        clock.invalidate();
        QVERIFY(!clock.serverNow());
    }

    // A lease permits an action when the session is active, the scope is approved, the instance id
    // matches and a known service time lies before the expiry. Starting from one permitted call,
    // each refusal below changes a single one of these.
    void leasePermits()
    {
        auto session = supportSessionFromProto(wireSession()).copyWith(SupportSessionPhase::active);
        // Replaces the diagnostics scope of the base message, which is why diagnostics is refused
        // further down.
        session.approvedScopes = {SupportSessionScope::playbackControl};
        const SupportSessionLease lease{session, QStringLiteral("cid")};
        // The expiry itself is already too late. With an expiry of 2'000 s, the last permitted
        // instant is one microsecond earlier.
        const auto before = session.expiresAt - 1us;
        QVERIFY(lease.permits(SupportSessionScope::playbackControl, QStringLiteral("cid"), before));
        QVERIFY(!lease.permits(SupportSessionScope::playbackControl, QStringLiteral("cid"), session.expiresAt));
        QVERIFY(!lease.permits(SupportSessionScope::playbackControl, QStringLiteral("other"), before));
        QVERIFY(!lease.permits(SupportSessionScope::diagnostics, QStringLiteral("cid"), before));
        // No service time means no permission. This is the value serverNow() gives when it holds
        // no usable estimate, so losing the clock also blocks the actions of the lease.
        QVERIFY(!lease.permits(SupportSessionScope::playbackControl, QStringLiteral("cid"), std::nullopt));
        // Scope, instance and time are those of the permitted call, so the phase alone causes the
        // refusal.
        SupportSessionLease restoring{session.copyWith(SupportSessionPhase::restoring), QStringLiteral("cid")};
        QVERIFY(!restoring.permits(SupportSessionScope::playbackControl, QStringLiteral("cid"), before));
    }

    void copyWithKeepsOtherFields()
    {
        const auto session = supportSessionFromProto(wireSession());
        const auto ended = session.copyWith(SupportSessionPhase::ended, at(1'900), SupportSessionEndReason::expired);
        QCOMPARE(ended.phase, SupportSessionPhase::ended);
        QCOMPARE(ended.endedAt, at(1'900));
        QCOMPARE(ended.endReason, SupportSessionEndReason::expired);
        // Undoes the three fields that were passed in and compares the whole record, so an
        // unwanted change to another field is caught without naming each one.
        auto back = ended;
        back.phase = session.phase;
        back.endedAt.reset();
        back.endReason.reset();
        QCOMPARE(back, session);
        // An argument left out keeps the old value and does not clear it. The end reason therefore
        // survives a change to another phase, and clearing it takes an explicit reset as above.
        QCOMPARE(ended.copyWith(SupportSessionPhase::restoring).endReason, SupportSessionEndReason::expired);
    }

    // The origin of a command and its type are read independently: the first decides fromSupport,
    // the second the lifecycle type.
    void lifecycleCommandFromWire()
    {
        v1::DeviceCommand command;
        command.set_type(v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED);
        command.set_origin(v1::COMMAND_ORIGIN_QAVI_SUPPORT);
        command.set_command_id("c-1");
        command.set_support_session_id("ss-1");
        command.set_target_client_instance_id("cid");
        *command.mutable_issued_at() = v1::toTimestamp(at(10));
        auto read = supportLifecycleCommandFromProto(command);
        QCOMPARE(read.type, SupportLifecycleCommand::Type::activated);
        QVERIFY(read.fromSupport);
        QCOMPARE(read.issuedAt, at(10));
        // No expiry was set on the wire, and it stays an empty optional rather than becoming the
        // zero instant, which would look long expired.
        QVERIFY(!read.expiresAt);
        command.set_origin(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN);
        // A type that does not belong to the support lifecycle, such as play, is read as other
        // instead of being refused, so the reader can be given ordinary device commands too.
        command.set_type(v1::COMMAND_TYPE_PLAY);
        read = supportLifecycleCommandFromProto(command);
        QVERIFY(!read.fromSupport);
        QCOMPARE(read.type, SupportLifecycleCommand::Type::other);
    }
};

QAVI_TEST_GUILESS_MAIN(TestSupportSessionModel)
#include "tst_support_session_model.moc"
