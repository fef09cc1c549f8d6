// The support command executor on virtual time: validation order, application through the
// action ports, remembered and published results, admission and drain.
#include "core/async/promise.h"
#include "features/device_control/data/support_command_executor.h"
#include "features/support/data/support_session_wire_mapping.h"
#include "features/device_control/support_gateway_fake.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QtTest>


using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

using Status = SupportCommandResultStatus;
using Reason = SupportCommandResultReason;

// The default command and the default lease both carry these two ids, so they match each other. A
// test creates a mismatch by changing one side only, as validation() does with "proc-2" in the
// command and "sess-2" in the lease.
const QString kInstance = QStringLiteral("proc-1");
const QString kSession = QStringLiteral("sess-1");

using FakeGateway = FakeSupportGateway;

// Builds an executor around fakes, plus a command and a lease that pass validation as they stand.
// The action ports write to the counters and lists below, so a test can tell what the executor
// returned from what it really did. Each test creates its own rig, so remembered results never
// leak from one test to the next.
struct Rig {
    Rig()
    {
        // The large offset keeps the two clocks distinguishable: a result stamped with local time
        // by mistake would be 90 s off instead of passing by chance.
        clock.observe(time.utcNow(), time.utcNow() + 90s);   // the service runs 90 s ahead
        SupportSession session;
        session.id = kSession;
        session.deviceId = QStringLiteral("device-1");
        session.phase = SupportSessionPhase::active;
        // Diagnostics is left out here although command() requests it. The plain valid command is
        // still applied, so a requested scope that was not approved does no harm unless the
        // command type needs it.
        session.approvedScopes = SupportScopes{SupportSessionScope::playbackControl, SupportSessionScope::liveLogs};
        // Counted in server time, so the session ends 210 s after the local clock's present. The
        // live log rows depend on these 120 s.
        session.expiresAt = serverNow() + 120s;
        lease = SupportSessionLease{session, kInstance};

        SupportCommandExecutor::Dependencies deps;
        deps.gateway = &gateway;
        deps.clock = &clock;
        deps.clientInstanceId = kInstance;
        // The executor gets a function and not a copy of the lease, so a test can change or reset
        // the lease after construction and the next call returns the new state.
        deps.lease = [this] { return lease; };
        // The counter and the list are updated before the gate is awaited. A count of 1 therefore
        // means the action was started, not that it finished. With no gate set, the action
        // completes without suspending.
        deps.actions.playback = [this](SupportPlaybackCommand command) -> Task<SupportPlaybackApplicationOutcome> {
            ++applications;
            applied.push_back(command);
            if (actionGate) {
                auto gate = actionGate->future();
                co_await gate;
            }
            co_return playbackOutcome;
        };
        // The outcome is whatever the test configured. The list shows whether the port was called
        // at all, which matters for the empty id row.
        deps.actions.station = [this](QString id, qint64) -> Task<SupportActionOutcome> {
            stations << id;
            co_return stationOutcome;
        };
        deps.actions.liveLog = [this](Duration duration) -> Task<SupportActionOutcome> {
            liveLogDurations.push_back(duration);
            co_return SupportActionOutcome::applied;
        };
        // The ports capture this and the dependencies hold pointers to members, so the rig must
        // stay at one address once the executor exists.
        executor = std::make_unique<SupportCommandExecutor>(std::move(deps));
    }

    // Dereferences the estimate without a check, so it may be called only while the clock has one.
    // validation() therefore reads it before it invalidates the clock.
    UtcTime serverNow() const { return *clock.serverNow(); }

    // Returns a command that passes every check: issued 1 s ago, valid for another 60 s, and
    // addressed to the rig's process and session. Calling it twice with the default id gives two
    // deliveries of the same command, so a test that wants a separate execution must pass its own
    // id.
    v1::DeviceCommand command(v1::CommandType type, const QString &id = QStringLiteral("cmd-1"))
    {
        v1::DeviceCommand c;
        c.set_type(type);
        c.set_origin(v1::COMMAND_ORIGIN_QAVI_SUPPORT);
        c.set_command_id(id.toStdString());
        c.set_support_session_id(kSession.toStdString());
        c.set_target_client_instance_id(kInstance.toStdString());
        *c.mutable_issued_at() = v1::toTimestamp(serverNow() - 1s);
        *c.mutable_expires_at() = v1::toTimestamp(serverNow() + 60s);
        c.add_requested_support_scopes(supportScopeToProto(SupportSessionScope::playbackControl));
        c.add_requested_support_scopes(supportScopeToProto(SupportSessionScope::liveLogs));
        c.add_requested_support_scopes(supportScopeToProto(SupportSessionScope::diagnostics));
        return c;
    }

    // For executions that finish without outside help. A closed action gate or a failing
    // publication leaves the probe without a value, and qFatal then ends the whole test program.
    // Tests for those cases hold their own TaskProbe instead.
    SupportCommandResult run(const v1::DeviceCommand &c)
    {
        TaskProbe<SupportCommandResult> probe(executor->execute(c));
        if (!probe.succeeded())
            qFatal("execution did not complete: %s", qPrintable(probe.errorText()));
        return *probe.value();
    }

    ManualTime time;
    // Built from time, so it must be declared after it. The executor comes later still and is
    // destroyed before the clock, the gateway and the lease it refers to.
    SupportServerClock clock{time};
    FakeGateway gateway;
    std::optional<SupportSessionLease> lease;
    std::unique_ptr<SupportCommandExecutor> executor;
    int applications = 0;
    std::vector<SupportPlaybackCommand> applied;
    // Null lets playback actions run straight through. A test that wants to act while a command is
    // in flight sets a promise before calling execute(), since the action looks at the gate only
    // once, when it starts.
    std::shared_ptr<Promise<void>> actionGate;
    SupportPlaybackApplicationOutcome playbackOutcome = SupportPlaybackApplicationOutcome::applied();
    SupportActionOutcome stationOutcome = SupportActionOutcome::applied;
    QStringList stations;
    std::vector<Duration> liveLogDurations;
};

// Each value except none stands for one departure from the valid command, lease or clock. Changing
// one thing at a time ties the expected reason to a single check.
enum class Tweak {
    none,
    noServerTime,
    otherProcess,
    noTarget,
    adminOrigin,
    noIssuedAt,
    expiresNow,
    issuedNow,
    issuedWithinTolerance,
    issuedBeyondTolerance,
    noLease,
    otherSession,
    unsupportedType,
    scopeNotRequested,
    scopeNotApproved,
    leaseOfOtherProcess,
};

} // namespace

// Lets the enum be stored as QTest column data. The macro has to stand at global scope, which is
// why it follows the anonymous namespace.
Q_DECLARE_METATYPE(Tweak)

class TestSupportCommandExecutor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest runs a slot once per row of the slot with the same name and the suffix _data, and once
    // if there is none. A renamed test must take its data slot along, or QFETCH finds no data.
    void validation_data();
    void validation();
    void playbackOutcomes_data();
    void playbackOutcomes();
    void applicationTable_data();
    void applicationTable();
    void stationOutcomes_data();
    void stationOutcomes();
    void liveLogIsClampedToTheSession_data();
    void liveLogIsClampedToTheSession();
    void aDuplicateInFlightIsAppliedOnce();
    void rememberedResultsKeepInsertionOrder();
    void aClosedAdmissionEndsAsLocalOverride();
    void closingDuringTheActionStillRejects();
    void drainWaitsAndIgnoresFailures();
    void anUnpublishedResultIsPublishedOnRedelivery();
    void theResultTimeIsServerTime();
};

// The last column tells whether the decision is sent to the gateway and also remembered. It is
// false only for the two rows whose target is wrong or absent: such a command is answered to the
// caller but leaves no trace, while the other refusals are published like a success.
void TestSupportCommandExecutor::validation_data()
{
    QTest::addColumn<Tweak>("tweak");
    QTest::addColumn<Status>("status");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<bool>("published");
    QTest::newRow("valid") << Tweak::none << Status::applied << Reason::none << true;
    // The reason is the same as for an overdue command, but the status differs: rejected here,
    // expired there. A caller that looks only at the reason cannot tell the two apart.
    QTest::newRow("no server time") << Tweak::noServerTime << Status::rejected << Reason::sessionExpired << true;
    QTest::newRow("another process") << Tweak::otherProcess << Status::rejected << Reason::processMismatch << false;
    QTest::newRow("no target") << Tweak::noTarget << Status::rejected << Reason::sessionMissing << false;
    QTest::newRow("not from support") << Tweak::adminOrigin << Status::rejected << Reason::sessionMissing << true;
    QTest::newRow("no issue time") << Tweak::noIssuedAt << Status::rejected << Reason::sessionMissing << true;
    // The end is exclusive: a command whose expiry equals the server time is already too late.
    QTest::newRow("expires now") << Tweak::expiresNow << Status::expired << Reason::sessionExpired << true;
    QTest::newRow("issued at the server time") << Tweak::issuedNow << Status::applied << Reason::none << true;
    // This row and the next enclose the tolerance for issue times in the future: 4.9 s ahead still
    // passes and 5.1 s ahead does not. A change of the limit beyond either value makes one of them
    // fail.
    QTest::newRow("issued 4.9 s ahead") << Tweak::issuedWithinTolerance << Status::applied << Reason::none << true;
    QTest::newRow("issued 5.1 s ahead") << Tweak::issuedBeyondTolerance << Status::rejected << Reason::sessionMissing
                                        << true;
    QTest::newRow("no lease") << Tweak::noLease << Status::rejected << Reason::sessionMissing << true;
    QTest::newRow("lease of another session") << Tweak::otherSession << Status::rejected << Reason::sessionMissing
                                              << true;
    // Takeover is a known command type but not one that support may use, so it is refused even
    // though the session and the requested scopes are in order.
    QTest::newRow("no scope for the type") << Tweak::unsupportedType << Status::rejected
                                           << Reason::unsupportedCommand << true;
    QTest::newRow("scope not requested") << Tweak::scopeNotRequested << Status::rejected << Reason::scopeMismatch
                                         << true;
    QTest::newRow("scope not approved") << Tweak::scopeNotApproved << Status::rejected << Reason::scopeMismatch
                                        << true;
    // The command itself names the right process, so this is not a processMismatch. It is the
    // lease that belongs elsewhere, and the decision is published.
    QTest::newRow("lease of another process") << Tweak::leaseOfOtherProcess << Status::rejected
                                              << Reason::scopeMismatch << true;
}

// Starts from a valid command, applies one tweak and then checks the result together with its side
// effects: calls to the action, publications and remembered ids.
void TestSupportCommandExecutor::validation()
{
    QFETCH(Tweak, tweak);
    QFETCH(Status, status);
    QFETCH(Reason, reason);
    QFETCH(bool, published);
    Rig rig;
    auto c = rig.command(v1::COMMAND_TYPE_PLAY);
    // Taken before the switch because the noServerTime case removes the estimate. Virtual time
    // stands still during the test, so the same value is also the expected result time.
    const UtcTime server = rig.serverNow();
    switch (tweak) {
    case Tweak::none:
        break;
    case Tweak::noServerTime:
        rig.clock.invalidate();
        break;
    case Tweak::otherProcess:
        c.set_target_client_instance_id("proc-2");
        break;
    case Tweak::noTarget:
        c.clear_target_client_instance_id();
        break;
    case Tweak::adminOrigin:
        c.set_origin(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN);
        break;
    case Tweak::noIssuedAt:
        c.clear_issued_at();
        break;
    case Tweak::expiresNow:
        *c.mutable_expires_at() = v1::toTimestamp(server);
        break;
    case Tweak::issuedNow:
        *c.mutable_issued_at() = v1::toTimestamp(server);
        break;
    // The estimate trails the service's clock by the travel time of its answer.
    case Tweak::issuedWithinTolerance:
        *c.mutable_issued_at() = v1::toTimestamp(server + 4900ms);
        break;
    case Tweak::issuedBeyondTolerance:
        *c.mutable_issued_at() = v1::toTimestamp(server + 5100ms);
        break;
    case Tweak::noLease:
        rig.lease.reset();
        break;
    case Tweak::otherSession:
        // Only the lease changes; the command still names "sess-1". The lease is active and
        // unexpired, so the session id alone causes the refusal.
        rig.lease->session.id = QStringLiteral("sess-2");
        break;
    case Tweak::unsupportedType:
        c.set_type(v1::COMMAND_TYPE_TAKEOVER);
        break;
    case Tweak::scopeNotRequested:
        c.clear_requested_support_scopes();
        break;
    case Tweak::scopeNotApproved:
        // Play needs playbackControl. The command still requests it, so this row covers the
        // approved side and scopeNotRequested covers the requested side.
        rig.lease->session.approvedScopes = SupportScopes{SupportSessionScope::liveLogs};
        break;
    case Tweak::leaseOfOtherProcess:
        rig.lease->clientInstanceId = QStringLiteral("proc-0");
        break;
    }
    const auto result = rig.run(c);
    QCOMPARE(result.status, status);
    QCOMPARE(result.reason, reason);
    // A refused command must not reach the player at all; checking the status alone would miss an
    // action that ran before its refusal.
    QCOMPARE(rig.applications, status == Status::applied ? 1 : 0);
    QCOMPARE(rig.gateway.published.size(), std::size_t(published ? 1 : 0));
    // Remembering goes together with publishing. A command meant for another process takes no
    // place in the memory.
    QCOMPARE(rig.executor->rememberedCommandIds().size(), published ? 1 : 0);
    QCOMPARE(result.commandId, QStringLiteral("cmd-1"));
    QCOMPARE(result.clientInstanceId, kInstance);
    // Without an estimate the decision carries the local time.
    QCOMPARE(result.appliedAt, tweak == Tweak::noServerTime ? rig.time.utcNow() : server);
}

// Maps what the player reports to what support is told. An invalid argument becomes a rejection as
// unsupportedCommand, while an operation that was tried and went wrong becomes failed with
// applicationFailed.
void TestSupportCommandExecutor::playbackOutcomes_data()
{
    QTest::addColumn<SupportPlaybackApplicationOutcome>("outcome");
    QTest::addColumn<Status>("status");
    QTest::addColumn<Reason>("reason");
    QTest::newRow("applied") << SupportPlaybackApplicationOutcome::applied() << Status::applied << Reason::none;
    QTest::newRow("invalid volume")
        << SupportPlaybackApplicationOutcome::rejected(SupportPlaybackApplicationReason::invalidArgument)
        << Status::rejected << Reason::unsupportedCommand;
    QTest::newRow("failed") << SupportPlaybackApplicationOutcome::failed(SupportPlaybackApplicationReason::operationFailed)
                            << Status::failed << Reason::applicationFailed;
}

void TestSupportCommandExecutor::playbackOutcomes()
{
    QFETCH(SupportPlaybackApplicationOutcome, outcome);
    QFETCH(Status, status);
    QFETCH(Reason, reason);
    Rig rig;
    rig.playbackOutcome = outcome;
    auto c = rig.command(v1::COMMAND_TYPE_SET_VOLUME);
    // The fake ignores the number and returns the row's outcome. As the "applied" row succeeds
    // with 150 too, the executor leaves the range check to the playback port.
    c.set_volume(150);
    const auto result = rig.run(c);
    QCOMPARE(result.status, status);
    QCOMPARE(result.reason, reason);
}

// The type travels as int and is cast back in the test. The rows with false leave every argument
// unset, which must stop the command before it reaches the player.
void TestSupportCommandExecutor::applicationTable_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("withArgument");
    QTest::addColumn<QString>("applied");   // what reached the player; empty: nothing
    QTest::newRow("play") << int(v1::COMMAND_TYPE_PLAY) << true << "play";
    QTest::newRow("pause") << int(v1::COMMAND_TYPE_PAUSE) << true << "pause";
    QTest::newRow("skip") << int(v1::COMMAND_TYPE_SKIP) << true << "skip";
    QTest::newRow("volume") << int(v1::COMMAND_TYPE_SET_VOLUME) << true << "volume:35";
    QTest::newRow("mode") << int(v1::COMMAND_TYPE_SET_MODE) << true << "mode:all,shuffle";
    QTest::newRow("mode without play mode") << int(v1::COMMAND_TYPE_SET_MODE) << false << "";
    QTest::newRow("channel") << int(v1::COMMAND_TYPE_SET_CHANNEL) << true << "channel:ch-9";
    QTest::newRow("empty channel") << int(v1::COMMAND_TYPE_SET_CHANNEL) << false << "";
}

void TestSupportCommandExecutor::applicationTable()
{
    QFETCH(int, type);
    QFETCH(bool, withArgument);
    QFETCH(QString, applied);
    Rig rig;
    auto c = rig.command(v1::CommandType(type));
    // Every argument is set whatever the type, so a row also shows that the executor picks the
    // field belonging to its type: "volume" must arrive as "volume:35" and not be disturbed by the
    // channel or the mode.
    if (withArgument) {
        c.set_volume(35);
        c.mutable_play_mode()->set_loop(v1::LOOP_MODE_ALL);
        c.mutable_play_mode()->set_shuffle(true);
        c.set_channel_id("ch-9");
    }
    const auto result = rig.run(c);
    QString reached;
    // If the port was not called, the text stays empty and matches the rows that expect nothing.
    if (!rig.applied.empty()) {
        reached = std::visit(
            [](const auto &command) -> QString {
                using T = std::decay_t<decltype(command)>;
                // The final else takes whatever remains and reads channelId. A new kind of command
                // without that member fails to compile here and needs its own branch.
                if constexpr (std::is_same_v<T, SupportPlaybackPlay>)
                    return QStringLiteral("play");
                else if constexpr (std::is_same_v<T, SupportPlaybackPause>)
                    return QStringLiteral("pause");
                else if constexpr (std::is_same_v<T, SupportPlaybackSkip>)
                    return QStringLiteral("skip");
                else if constexpr (std::is_same_v<T, SupportPlaybackSetVolume>)
                    return QStringLiteral("volume:%1").arg(command.percent);
                else if constexpr (std::is_same_v<T, SupportPlaybackSetMode>)
                    return QStringLiteral("mode:%1,%2")
                        .arg(command.loopAll ? "all" : "off", command.shuffle ? "shuffle" : "order");
                else
                    return u"channel:" + command.channelId;
            },
            rig.applied.front());
    }
    QCOMPARE(reached, applied);
    // The expected status follows from the expected text: an empty one means a rejection,
    // otherwise the command was applied.
    QCOMPARE(result.status, applied.isEmpty() ? Status::rejected : Status::applied);
    if (applied.isEmpty())
        QCOMPARE(result.reason, Reason::unsupportedCommand);
}

void TestSupportCommandExecutor::stationOutcomes_data()
{
    QTest::addColumn<QString>("stationId");
    QTest::addColumn<SupportActionOutcome>("outcome");
    QTest::addColumn<Status>("status");
    QTest::addColumn<Reason>("reason");
    QTest::newRow("applied") << "st-1" << SupportActionOutcome::applied << Status::applied << Reason::none;
    QTest::newRow("unavailable or stopped") << "st-1" << SupportActionOutcome::unavailable << Status::rejected
                                            << Reason::stationUnavailable;
    // The port is set to answer applied, yet the result is a rejection. The empty id is therefore
    // caught before the port is asked, which the count of recorded stations confirms.
    QTest::newRow("empty id") << "" << SupportActionOutcome::applied << Status::rejected << Reason::stationUnavailable;
    QTest::newRow("failed") << "st-1" << SupportActionOutcome::failed << Status::failed << Reason::applicationFailed;
}

void TestSupportCommandExecutor::stationOutcomes()
{
    QFETCH(QString, stationId);
    QFETCH(SupportActionOutcome, outcome);
    QFETCH(Status, status);
    QFETCH(Reason, reason);
    Rig rig;
    rig.stationOutcome = outcome;
    auto c = rig.command(v1::COMMAND_TYPE_SET_STATION);
    c.set_station_id(stationId.toStdString());
    const auto result = rig.run(c);
    QCOMPARE(result.status, status);
    QCOMPARE(result.reason, reason);
    QCOMPARE(rig.stations.size(), stationId.isEmpty() ? 0 : 1);
}

// The duration passed on is the smaller of the requested time and the time left in the session,
// with 0 standing for no limit of its own. With 120 s left, 600 becomes 120, 30 stays 30 and 0
// becomes 120.
void TestSupportCommandExecutor::liveLogIsClampedToTheSession_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<qint64>("expectedSeconds");
    QTest::newRow("0: the rest of the session") << 0 << qint64(120);
    QTest::newRow("600 with 120 left") << 600 << qint64(120);
    QTest::newRow("30") << 30 << qint64(30);
    QTest::newRow("exactly what is left") << 120 << qint64(120);
}

void TestSupportCommandExecutor::liveLogIsClampedToTheSession()
{
    QFETCH(int, seconds);
    QFETCH(qint64, expectedSeconds);
    Rig rig;
    auto c = rig.command(v1::COMMAND_TYPE_SET_LIVE_LOG);
    c.set_live_log_seconds(seconds);
    const auto result = rig.run(c);
    QCOMPARE(result.status, Status::applied);
    QCOMPARE(rig.liveLogDurations.size(), std::size_t(1));
    QCOMPARE(std::chrono::duration_cast<std::chrono::seconds>(rig.liveLogDurations.front()).count(),
             expectedSeconds);
}

// Two deliveries of "cmd-1" overlap while the action is held. The second waits for the first
// instead of starting the action again or answering early, and then reports duplicate.
void TestSupportCommandExecutor::aDuplicateInFlightIsAppliedOnce()
{
    Rig rig;
    rig.actionGate = std::make_shared<Promise<void>>();
    TaskProbe<SupportCommandResult> first(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PAUSE)));
    TaskProbe<SupportCommandResult> second(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PAUSE)));
    QVERIFY(!first.done() && !second.done());
    // Releasing the promise completes both executions within this call, so the results can be
    // checked without running an event loop.
    rig.actionGate->setValue();
    QVERIFY(first.succeeded() && second.succeeded());
    QCOMPARE(rig.applications, 1);
    QCOMPARE(first.value()->status, Status::applied);
    QCOMPARE(second.value()->status, Status::duplicate);
    QCOMPARE(second.value()->reason, Reason::none);
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
    // Redelivered later: answered from memory, nothing applied or published.
    QCOMPARE(rig.run(rig.command(v1::COMMAND_TYPE_PAUSE)).status, Status::duplicate);
    QCOMPARE(rig.applications, 1);
    QCOMPARE(rig.gateway.published.size(), std::size_t(1));
}

// The memory holds 128 results and drops the oldest inserted one, not the one used least recently.
// The ids c0 to c127 fill it exactly.
void TestSupportCommandExecutor::rememberedResultsKeepInsertionOrder()
{
    Rig rig;
    for (int i = 0; i < 128; ++i)
        rig.run(rig.command(v1::COMMAND_TYPE_SKIP, QStringLiteral("c%1").arg(i)));
    // A duplicate hit does not move the entry.
    QCOMPARE(rig.run(rig.command(v1::COMMAND_TYPE_SKIP, QStringLiteral("c0"))).status, Status::duplicate);
    QCOMPARE(rig.executor->rememberedCommandIds().first(), QStringLiteral("c0"));
    // The 129th id pushes out c0 although c0 was asked for a moment ago; with eviction by last use
    // c1 would have gone instead.
    rig.run(rig.command(v1::COMMAND_TYPE_SKIP, QStringLiteral("c128")));
    QCOMPARE(rig.executor->rememberedCommandIds().size(), 128);
    QCOMPARE(rig.executor->rememberedCommandIds().first(), QStringLiteral("c1"));
    QCOMPARE(rig.executor->rememberedCommandIds().last(), QStringLiteral("c128"));
    // The pushed-out command is executed again when it comes back.
    const int before = rig.applications;
    // By now 129 actions have run, c0 to c128, as the duplicate added none. Executing c0 again
    // makes it 130: protection against repeats reaches only as far back as the memory.
    QCOMPARE(rig.run(rig.command(v1::COMMAND_TYPE_SKIP, QStringLiteral("c0"))).status, Status::applied);
    QCOMPARE(rig.applications, before + 1);
}

// While admission is closed, a valid command is refused without touching the player.
void TestSupportCommandExecutor::aClosedAdmissionEndsAsLocalOverride()
{
    Rig rig;
    rig.executor->closeAdmission();
    auto result = rig.run(rig.command(v1::COMMAND_TYPE_PLAY));
    QCOMPARE(result.status, Status::rejected);
    QCOMPARE(result.reason, Reason::localOverride);
    QCOMPARE(rig.applications, 0);
    rig.executor->openAdmission();
    // Uses a new id so that the answer must come from a fresh execution and not from what is known
    // about "cmd-1".
    QCOMPARE(rig.run(rig.command(v1::COMMAND_TYPE_PLAY, QStringLiteral("cmd-2"))).status, Status::applied);
}

// The action has already been called when admission closes, so the count stays 1 while the result
// is a rejection. Looking only at whether admission is open at the end would miss this, because it
// has been reopened by then.
void TestSupportCommandExecutor::closingDuringTheActionStillRejects()
{
    Rig rig;
    rig.actionGate = std::make_shared<Promise<void>>();
    TaskProbe<SupportCommandResult> probe(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PLAY)));
    rig.executor->closeAdmission();
    rig.executor->openAdmission();   // reopened, but the epoch moved on
    rig.actionGate->setValue();
    QVERIFY(probe.succeeded());
    QCOMPARE(probe.value()->status, Status::rejected);
    QCOMPARE(probe.value()->reason, Reason::localOverride);
    QCOMPARE(rig.applications, 1);
}

// The execution must be in flight before drain() is called, otherwise there would be nothing to
// wait for. The drain ends when the execution ends, whether that succeeded or failed.
void TestSupportCommandExecutor::drainWaitsAndIgnoresFailures()
{
    Rig rig;
    rig.gateway.failPublications = true;
    rig.actionGate = std::make_shared<Promise<void>>();
    TaskProbe<SupportCommandResult> execution(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PLAY)));
    TaskProbe<> drain(rig.executor->drain());
    QVERIFY(!drain.done());
    rig.actionGate->setValue();
    QVERIFY(execution.failed());   // the publication failed: the caller hears it
    QVERIFY(drain.succeeded());    // the drain does not
}

// Application and publication are remembered separately. If the player acted but the answer could
// not be sent, a redelivery must send the answer without acting again.
void TestSupportCommandExecutor::anUnpublishedResultIsPublishedOnRedelivery()
{
    Rig rig;
    rig.gateway.failPublications = true;
    TaskProbe<SupportCommandResult> first(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PLAY)));
    QVERIFY(first.failed());
    QCOMPARE(rig.applications, 1);
    rig.gateway.failPublications = false;
    const auto again = rig.run(rig.command(v1::COMMAND_TYPE_PLAY));
    // The caller learns that this delivery was a repeat, while the gateway receives the stored
    // result with its status applied.
    QCOMPARE(again.status, Status::duplicate);
    QCOMPARE(rig.applications, 1);   // never applied twice
    // The fake counts attempts: the failed one and the one that got through.
    QCOMPARE(rig.gateway.published.size(), std::size_t(2));
    QCOMPARE(rig.gateway.published.back().status, Status::applied);   // the original answer
    // Now published: a third delivery is answered from memory only.
    rig.run(rig.command(v1::COMMAND_TYPE_PLAY));
    QCOMPARE(rig.gateway.published.size(), std::size_t(2));
}

// The result is stamped when the action ends, not when the command arrives. With local time T at
// the start, the command arrives at server time T + 90 s and, after the 2 s wait, is stamped T +
// 92 s.
void TestSupportCommandExecutor::theResultTimeIsServerTime()
{
    Rig rig;
    rig.actionGate = std::make_shared<Promise<void>>();
    TaskProbe<SupportCommandResult> probe(rig.executor->execute(rig.command(v1::COMMAND_TYPE_PLAY)));
    // Well within the command's 60 s, so the wait itself cannot make it expire.
    rig.time.advance(2s);
    const UtcTime later = rig.serverNow();
    rig.actionGate->setValue();
    QCOMPARE(probe.value()->appliedAt, later);
    QCOMPARE(later, rig.time.utcNow() + 90s);
}

QAVI_TEST_GUILESS_MAIN(TestSupportCommandExecutor)
#include "tst_support_command_executor.moc"
