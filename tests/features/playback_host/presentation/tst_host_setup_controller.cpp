// The setup controller on virtual time against a port whose answers the test scripts.

#include "features/playback_host/presentation/host_setup_controller.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include "host_setup_controller_port.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

// QTest::addColumn() and QFETCH carry their values as Qt metatypes, so the types used as columns
// are declared here. The macro has to stand outside every namespace, which is why the names are
// written in full.
Q_DECLARE_METATYPE(qavi::HostPresentationFailureKind)
Q_DECLARE_METATYPE(qavi::HostSetupCancelExit)
Q_DECLARE_METATYPE(qavi::HostSetupPurpose)
Q_DECLARE_METATYPE(qavi::HostSurface)
Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

// The default id account-1 is what the commit and mode change tests look for in the requests. No
// fixed location or name is set here: that is how an account sign-in differs from a pairing.
HostAuthorization authorizationWith(QList<HostLocationOption> locations, QString id = QStringLiteral("account-1"))
{
    HostAuthorization authorization;
    authorization.authorizationId = std::move(id);
    authorization.customerName = QStringLiteral("Cà phê Sáng");
    authorization.locations = std::move(locations);
    return authorization;
}

// The location and the name are written twice, into the authorization and into the approval around
// it, so that the two agree. A null name means that the pairing leaves the name open.
HostPairingPollResult approvedWith(HostAuthorization authorization, std::optional<QString> location,
                                   std::optional<QString> deviceName)
{
    authorization.fixedLocationId = location;
    authorization.fixedDeviceName = deviceName;
    return HostPairingPollResult{HostPairingPollState::approved,
                                 HostPairingApproval{std::move(authorization), location, deviceName}};
}

// One setup flow: virtual time, the scripted port and the controller over both.
struct Flow {
    // The account goes into the port before the controller is built, because the controller picks
    // its first step from it: an add flow with an account opens at location, one without at
    // authorize.
    explicit Flow(HostPresentationSnapshot snapshot, HostSetupPurpose purpose = HostSetupPurpose::initial,
                  std::optional<HostAuthorization> signedIn = std::nullopt)
        : port(time, std::move(snapshot))
    {
        port.authorization = std::move(signedIn);
        controller = std::make_unique<HostSetupController>(port, purpose, time);
    }

    const HostSetupState &state() const { return controller->state(); }
    QString issue() const { return state().issue ? hostSetupIssueName(*state().issue) : QString(); }
    QString step() const { return hostSetupStepName(state().step); }

    // The output step of a player added to a host in multi mode.
    void toOutputStep(QList<HostAudioEndpoint> outputs)
    {
        // The outputs must be in the port before continueLocation(), which lists them. The flow
        // needs a chosen location too, and an account with a single location supplies it by
        // itself. A failed QCOMPARE leaves this helper only, not the test that called it.
        port.outputs = std::move(outputs);
        await(controller->continueLocation(QStringLiteral("Sân vườn")));
        QCOMPARE(step(), QStringLiteral("output"));
    }

    // The order of the members matters. The port is built on the time and the controller on both,
    // and destruction runs the other way round, so the controller can still cancel its session on
    // a living port.
    ManualTime time;
    ScriptedHostPort port;
    std::unique_ptr<HostSetupController> controller;
};

// Keeps the order in which the lines were logged and filters by tag alone, so a line of another
// level under the same tag is counted too.
QStringList messagesOf(const RecordingSink &sink, const QString &tag)
{
    QStringList messages;
    for (const LogRecord &record : sink.records) {
        if (record.tag == tag)
            messages.append(record.message);
    }
    return messages;
}

// "D" a free system default, "D:<owner>" a default another player owns, "n" any other output.
QList<HostAudioEndpoint> outputsOf(const QString &text)
{
    // Tokens are numbered by position from 1, as the tests name them. "n D:player-b D" gives
    // output-selection-1 as an ordinary output, 2 as a default of player-b and 3 as a free
    // default; mid(2) cuts off the "D:".
    QList<HostAudioEndpoint> outputs;
    int number = 0;
    for (const QString &part : text.split(u' ', Qt::SkipEmptyParts)) {
        const QString token = u"output-selection-" + QString::number(++number);
        if (part == u"n")
            outputs.append(output(token, false));
        else if (part == u"D")
            outputs.append(output(token, true));
        else
            outputs.append(output(token, true, part.mid(2)));
    }
    return outputs;
}

} // namespace

// Virtual time moves when a test advances it and at no other moment, so the tests can count polls
// and timers exactly, and an hour of waiting costs nothing.
class TestHostSetupController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aPairingCodeThatExpiresStopsPollingAndANewCodePollsEveryTwoSeconds()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        QCOMPARE(flow.step(), QStringLiteral("welcome"));

        await(flow.controller->beginPairing());
        QCOMPARE(flow.step(), QStringLiteral("pairing"));
        QCOMPARE(flow.state().pairingChallenge->code, QStringLiteral("CODE-1"));
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::single);
        // The first poll comes a full two seconds after the code, not at once: at 1999 ms nothing
        // was asked, one millisecond later the first question is out.
        flow.time.advance(1999ms);
        QVERIFY(flow.port.polledChallenges.empty());
        flow.time.advance(1ms);
        QCOMPARE(flow.port.polledChallenges, std::vector<QString>{QStringLiteral("challenge-1")});

        // The first poll had no scripted answer and left the flow waiting. This answer is used by
        // the second tick, at four seconds.
        flow.port.pollAnswers.push_back(HostPairingPollResult{HostPairingPollState::expired, std::nullopt});
        flow.time.advance(2s);
        QCOMPARE(flow.issue(), QStringLiteral("pairingExpired"));
        QCOMPARE(flow.port.polledChallenges.size(), std::size_t(2));
        // A minute would hold thirty more ticks. The count stays at 2, so an expired code ends the
        // polling instead of merely showing the issue.
        flow.time.advance(60s);
        QCOMPARE(flow.port.polledChallenges.size(), std::size_t(2));

        // Asking for a new code clears the issue and starts a new two-second wait, counted from
        // the new code and not from the old ticks.
        await(flow.controller->beginPairing());
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.state().pairingChallenge->challengeId, QStringLiteral("challenge-2"));
        flow.time.advance(1999ms);
        QCOMPARE(flow.port.polledChallenges.size(), std::size_t(2));
        flow.time.advance(1ms);
        flow.time.advance(2s);
        // Two polls for the expired code and two for the new one. An old timer that still ran
        // would show up here as an extra entry.
        const std::vector<QString> expected{QStringLiteral("challenge-1"), QStringLiteral("challenge-1"),
                                            QStringLiteral("challenge-2"), QStringLiteral("challenge-2")};
        QCOMPARE(flow.port.polledChallenges, expected);
    }

    void anApprovalStopsPollingAndANewCodeResetsTheOnSiteConfirmation()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // Two zones, so that zone-2 below can only have come from the approval. With one zone the
        // controller could have chosen it without being told.
        const HostAuthorization approved = authorizationWith(
            {locationOption(QStringLiteral("zone-1"), 0, 1), locationOption(QStringLiteral("zone-2"), 0, 2)},
            QStringLiteral("pairing-1"));
        flow.port.pollAnswers.push_back(approvedWith(approved, QStringLiteral("zone-2"), QStringLiteral("Quầy chính")));
        flow.time.advance(2s);
        QCOMPARE(flow.state().authorization->authorizationId, QStringLiteral("pairing-1"));
        QCOMPARE(flow.state().selectedLocationId, QStringLiteral("zone-2"));
        QCOMPARE(flow.state().deviceName, QStringLiteral("Quầy chính"));
        // The approval fills in the account, the zone and the name but does not move the flow. The
        // step waits for the confirmation on site and for continuePairing().
        QCOMPARE(flow.step(), QStringLiteral("pairing"));
        flow.time.advance(10s);
        // Ten seconds are five ticks without a question: an approved code is not asked about
        // again.
        QCOMPARE(flow.port.polledChallenges.size(), std::size_t(1));

        flow.controller->confirmPairingOnsite(true);
        QVERIFY(flow.state().pairingOnsiteConfirmed);
        // The confirmation belongs to one code. If it outlived the code, the next pairing could be
        // continued without anyone confirming it.
        await(flow.controller->beginPairing());
        QVERIFY(!flow.state().pairingOnsiteConfirmed);
        flow.time.advance(2s);
        QCOMPARE(flow.port.polledChallenges.back(), QStringLiteral("challenge-2"));
    }

    void leavingTheCodeForTheSignInOrCancellingStopsThePoll_data()
    {
        QTest::addColumn<bool>("cancelling");
        QTest::newRow("account sign-in chosen") << false;
        QTest::newRow("setup cancelled") << true;
    }
    void leavingTheCodeForTheSignInOrCancellingStopsThePoll()
    {
        QFETCH(bool, cancelling);
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // The one timer is the poll for the code. It must be gone after either way out, or it
        // would go on ticking for a code the flow has forgotten.
        QCOMPARE(flow.time.pendingTimerCount(), 1);
        if (cancelling)
            QCOMPARE(await(flow.controller->cancel()), HostSetupCancelExit::stay);
        else
            flow.controller->beginAccountAuthentication();
        QCOMPARE(flow.state().pairingChallenge, std::nullopt);
        QCOMPARE(flow.time.pendingTimerCount(), 0);
        // Besides the timer count this looks at the effect: five ticks' worth of time passes and
        // the port is not asked once.
        flow.time.advance(10s);
        QVERIFY(flow.port.polledChallenges.empty());
    }

    void aFailedPollShowsItsIssueAndTheNextTickPollsAgain_data()
    {
        QTest::addColumn<int>("answer"); // 0: a failure of the kind, 1: any other error, 2: approved without data
        QTest::addColumn<HostPresentationFailureKind>("kind");
        QTest::addColumn<QString>("issue");

        // The kind matters for answer 0 alone. The rows with 1 and 2 name unknown because the
        // column needs a value, and unknown is also the issue they expect.
        QTest::newRow("network") << 0 << HostPresentationFailureKind::networkUnavailable
                                 << QStringLiteral("networkUnavailable");
        QTest::newRow("rate limited") << 0 << HostPresentationFailureKind::rateLimited << QStringLiteral("rateLimited");
        QTest::newRow("not a port failure") << 1 << HostPresentationFailureKind::unknown << QStringLiteral("unknown");
        QTest::newRow("approved without approval")
            << 2 << HostPresentationFailureKind::unknown << QStringLiteral("unknown");
    }
    void aFailedPollShowsItsIssueAndTheNextTickPollsAgain()
    {
        QFETCH(int, answer);
        QFETCH(HostPresentationFailureKind, kind);
        QFETCH(QString, issue);

        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // An entry of pollAnswers is either a result or an exception, so a failed poll is scripted
        // in the same queue as an answered one.
        if (answer == 0)
            flow.port.pollAnswers.push_back(failureOfKind(kind));
        else if (answer == 1)
            flow.port.pollAnswers.push_back(std::make_exception_ptr(std::runtime_error("socket closed")));
        else
            flow.port.pollAnswers.push_back(HostPairingPollResult{HostPairingPollState::approved, std::nullopt});
        flow.time.advance(2s);
        // A failed poll is shown and nothing more: the flow keeps its step, is not busy and goes
        // on ticking, so a short network fault does not cost the user the code.
        QCOMPARE(flow.issue(), issue);
        QCOMPARE(flow.step(), QStringLiteral("pairing"));
        QVERIFY(!flow.state().busy);

        // The queue is empty again, so this tick brings no approval and only shows that polling
        // went on. The approval is queued for the third tick, at six seconds, and takes the issue
        // away.
        flow.time.advance(2s);
        QCOMPARE(flow.port.polledChallenges.size(), std::size_t(2));
        const HostAuthorization approved =
            authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 1)}, QStringLiteral("pairing-1"));
        flow.port.pollAnswers.push_back(approvedWith(approved, QStringLiteral("zone-1"), std::nullopt));
        flow.time.advance(2s);
        QCOMPARE(flow.issue(), QString());
        QVERIFY(flow.state().authorization);
    }

    // A tick that comes while a transaction runs (here a new code on its way) asks nothing; the
    // ticks after it ask about the new code.
    void aPollTickWhileBusyAsksNothing()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // With the promise in place the port does not answer beginPairing() until setValue(),
        // which keeps the controller busy for as long as the test likes.
        flow.port.holdPairings = std::make_unique<Promise<void>>();
        TaskProbe<void> newCode(flow.controller->beginPairing());
        QVERIFY(flow.state().busy);
        // Four seconds would be two ticks for the old code. Asking about it now would be useless,
        // since its successor is already on the way.
        flow.time.advance(2s);
        flow.time.advance(2s);
        QVERIFY(flow.port.polledChallenges.empty());

        // Releasing the promise finishes the transaction within this call: the probe has succeeded
        // and the flow is idle without any time passing.
        flow.port.holdPairings->setValue();
        QVERIFY(newCode.succeeded());
        QVERIFY(!flow.state().busy);
        QCOMPARE(flow.state().pairingChallenge->challengeId, QStringLiteral("challenge-2"));
        flow.time.advance(2s);
        QCOMPARE(flow.port.polledChallenges, std::vector<QString>{QStringLiteral("challenge-2")});
    }

    // The answer to a poll that arrives after its code was replaced says nothing of the new code:
    // an approval of the old code is not taken, and the new code is still waited for.
    void anAnswerForAReplacedCodeIsIgnored()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // Holds the answer, not the question: the port notes challenge-1 as polled at two seconds,
        // and the approval stays on the way until the promise is set.
        flow.port.holdPolls = std::make_unique<Promise<void>>();
        const HostAuthorization approved =
            authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 1)}, QStringLiteral("pairing-1"));
        flow.port.pollAnswers.push_back(approvedWith(approved, QStringLiteral("zone-1"), QStringLiteral("Quầy")));
        flow.time.advance(2s);
        QCOMPARE(flow.port.polledChallenges, std::vector<QString>{QStringLiteral("challenge-1")});

        // A poll on its way does not make the flow busy. If it did, this call would be dropped and
        // there would be no second code.
        await(flow.controller->beginPairing());
        QCOMPARE(flow.state().pairingChallenge->challengeId, QStringLiteral("challenge-2"));
        // The approval of challenge-1 arrives now, with challenge-2 on the screen. Account, zone
        // and issue stay empty, because the answer is judged by the code it was asked for and not
        // by the time it comes.
        flow.port.holdPolls->setValue();
        QVERIFY(!flow.state().authorization);
        QCOMPARE(flow.state().selectedLocationId, std::nullopt);
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("pairing"));
        // The new code keeps being asked about.
        flow.time.advance(2s);
        QCOMPARE(flow.port.polledChallenges.back(), QStringLiteral("challenge-2"));
    }

    void continuingFromTheLocationChecksBeforeAskingThePort_data()
    {
        QTest::addColumn<int>("locations");
        QTest::addColumn<int>("registered");
        QTest::addColumn<int>("allowed");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("issue");
        QTest::addColumn<QStringList>("calls");

        // A zone is full from the point where registered reaches allowed: 3 of 3 and 4 of 3 are
        // refused, 2 of 3 in the last row goes through.
        QTest::newRow("zone full") << 1 << 3 << 3 << QStringLiteral("Bar") << QStringLiteral("quotaExceeded")
                                   << QStringList();
        QTest::newRow("zone over its limit")
            << 1 << 4 << 3 << QStringLiteral("Bar") << QStringLiteral("quotaExceeded") << QStringList();
        // The name is trimmed before it is checked, so three spaces count as no name. The last row
        // shows the other side: its spaces are cut off and Bar remains.
        QTest::newRow("blank name") << 1 << 0 << 3 << QStringLiteral("   ") << QStringLiteral("enterDeviceName")
                                    << QStringList();
        // With two locations none is chosen in advance. The rows with one location do not meet
        // this check, because the single one is taken by itself.
        QTest::newRow("no location chosen")
            << 2 << 0 << 3 << QStringLiteral("Bar") << QStringLiteral("selectLocation") << QStringList();
        QTest::newRow("one free place") << 1 << 2 << 3 << QStringLiteral("  Bar  ") << QString()
                                        << QStringList{QStringLiteral("listEndpoints")};
    }
    void continuingFromTheLocationChecksBeforeAskingThePort()
    {
        QFETCH(int, locations);
        QFETCH(int, registered);
        QFETCH(int, allowed);
        QFETCH(QString, typed);
        QFETCH(QString, issue);
        QFETCH(QStringList, calls);

        // The second zone has plenty of room, so the row with two zones can fail for want of a
        // choice and not for a full zone.
        QList<HostLocationOption> options{locationOption(QStringLiteral("zone-1"), registered, allowed)};
        if (locations == 2)
            options.append(locationOption(QStringLiteral("zone-2"), 0, 9));
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith(options));
        QCOMPARE(flow.step(), QStringLiteral("location"));
        // An add flow takes over the mode of the host, where a first setup begins with single.
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::multi);

        await(flow.controller->continueLocation(typed));
        QCOMPARE(flow.issue(), issue);
        // The refused rows expect no calls at all: the checks use what the flow already knows and
        // come before the outputs are listed.
        QCOMPARE(flow.port.calls, calls);
        // A refusal leaves the flow where the user can correct the entry; the empty issue is the
        // one case that moves on.
        QCOMPARE(flow.step(), issue.isEmpty() ? QStringLiteral("output") : QStringLiteral("location"));
        if (issue.isEmpty())
            QCOMPARE(flow.state().deviceName, QStringLiteral("Bar"));
    }

    void oneModeRegistersOnlyOnTheOneFreeSystemDefaultOutput_data()
    {
        QTest::addColumn<QString>("outputs");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("committedToken");

        // The log line counts all the system defaults, then those that are free, then names the
        // owners. With no owner it ends in a space, which belongs to the expected text.
        QTest::newRow("no default") << QStringLiteral("n n")
                                    << QStringLiteral("setup stopped before registering: 0 system default output(s), "
                                                      "0 free, owners ")
                                    << QString();
        QTest::newRow("two free defaults")
            << QStringLiteral("D D n")
            << QStringLiteral("setup stopped before registering: 2 system default output(s), 2 free, owners ")
            << QString();
        QTest::newRow("the default is taken")
            << QStringLiteral("D:player-a n")
            << QStringLiteral("setup stopped before registering: 1 system default output(s), 0 free, owners player-a")
            << QString();
        // Two defaults are acceptable as long as exactly one is free. The free one stands third in
        // the listing, so its token is output-selection-3 and not that of the first default.
        QTest::newRow("two defaults, one free")
            << QStringLiteral("n D:player-b D") << QString() << QStringLiteral("output-selection-3");
    }
    void oneModeRegistersOnlyOnTheOneFreeSystemDefaultOutput()
    {
        QFETCH(QString, outputs);
        QFETCH(QString, logged);
        QFETCH(QString, committedToken);

        // Declared before the flow, so the sink is there from the first line the controller writes
        // until after the controller is gone.
        InstalledLogger log;
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        flow.controller->beginAccountAuthentication();
        flow.port.authenticateAnswer = authorizationWith({locationOption(QStringLiteral("zone-1"), 1, 5)});
        // The spaces around the address are cut off before the port sees it, as the recorded call
        // shows.
        await(flow.controller->authenticate(QStringLiteral("  staff@example.com "), QStringLiteral("secret")));
        QCOMPARE(flow.port.calls, QStringList{QStringLiteral("authenticate staff@example.com")});
        QCOMPARE(flow.step(), QStringLiteral("location"));
        // The account offers one location with 1 of 5 places taken, so it is chosen without a call
        // to selectLocation().
        QCOMPARE(flow.state().selectedLocationId, QStringLiteral("zone-1"));

        flow.port.outputs = outputsOf(outputs);
        await(flow.controller->continueLocation(QStringLiteral("typed but not used")));
        const QStringList warnings = messagesOf(log.sink, QStringLiteral("playback_host.provisioning"));
        // All the refused rows end the same way: nothing is committed, the user stays at the
        // location with an issue, and the one warning says what the outputs looked like.
        if (committedToken.isEmpty()) {
            QCOMPARE(flow.issue(), QStringLiteral("outputUnavailable"));
            QCOMPARE(flow.step(), QStringLiteral("location"));
            QVERIFY(flow.port.commits.empty());
            QCOMPARE(warnings, QStringList{logged});
            return;
        }
        QVERIFY(warnings.isEmpty());
        // In single mode there is no output or review step: continueLocation() lists the outputs,
        // picks the free default and commits, all in one call.
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QCOMPARE(flow.port.commits.size(), std::size_t(1));
        const HostSetupCommitRequest &request = flow.port.commits.front();
        QCOMPARE(request.selectionToken, committedToken);
        // The typed name is passed over. In single mode without a pairing the player gets a
        // made-up name, which is also why an empty entry is accepted there.
        QCOMPARE(request.deviceName, QStringLiteral("QAVI Player (Quầy bar)"));
        QCOMPARE(request.usageMode, UsageMode::single);
        QCOMPARE(request.authorizationId, QStringLiteral("account-1"));
        // Null because this account came from a sign-in. After a pairing the id of the challenge
        // goes along with the commit.
        QCOMPARE(request.pairingChallengeId, std::nullopt);
        QCOMPARE(flow.state().completion->deviceId, QStringLiteral("player-new"));
    }

    void aPairingApprovalsNameIsCommittedWhateverWasTyped()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // Both zones have room, so the approved zone-2 is not the only one possible and the commit
        // has to carry it because the approval named it.
        const HostAuthorization approved = authorizationWith(
            {locationOption(QStringLiteral("zone-1"), 0, 1), locationOption(QStringLiteral("zone-2"), 0, 1)},
            QStringLiteral("pairing-1"));
        flow.port.pollAnswers.push_back(approvedWith(approved, QStringLiteral("zone-2"), QStringLiteral("Quầy chính")));
        flow.time.advance(2s);
        // Called too early continuePairing() does nothing, not even raise an error; the same call
        // after the confirmation moves on.
        flow.controller->continuePairing();
        QCOMPARE(flow.step(), QStringLiteral("pairing")); // not confirmed on site yet
        flow.controller->confirmPairingOnsite(true);
        flow.controller->continuePairing();
        QCOMPARE(flow.step(), QStringLiteral("location"));

        flow.port.outputs = outputsOf(QStringLiteral("D n"));
        // Here too the typed name loses, this time to the one in the approval. What the pairing
        // fixed cannot be overwritten at the location step.
        await(flow.controller->continueLocation(QStringLiteral("Tên khác")));
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        const HostSetupCommitRequest &request = flow.port.commits.at(0);
        QCOMPARE(request.deviceName, QStringLiteral("Quầy chính"));
        // The commit names the challenge that was approved, so the registration is tied to that
        // pairing as well as to its account.
        QCOMPARE(request.pairingChallengeId, QStringLiteral("challenge-1"));
        QCOMPARE(request.location.locationId, QStringLiteral("zone-2"));
        QCOMPARE(request.authorizationId, QStringLiteral("pairing-1"));
    }

    void anUpgradeThatNeverFinishesIsTriedEightTimesThenShownStalled()
    {
        InstalledLogger log;
        Flow flow(snapshotWith(HostSurfaceUpgradeResuming{}, UsageMode::single, 1));
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        // The moment the flow opened is the zero point for the first gap below; the controller has
        // planned its first attempt by now but not made it.
        const MonotonicTime opened = flow.time.monotonicNow();

        // The eight waits add up to 1185 seconds, so an hour leaves ample room in which a ninth
        // attempt would be seen.
        flow.time.advance(3600s);
        QCOMPARE(flow.port.recoveryTimes.size(), std::size_t(8));
        QList<qint64> gaps;
        MonotonicTime previous = opened;
        // Turns the times of the attempts into the waits before them, the first measured from the
        // opening of the flow.
        for (const MonotonicTime &at : flow.port.recoveryTimes) {
            gaps.append(std::chrono::duration_cast<std::chrono::seconds>(at - previous).count());
            previous = at;
        }
        // The wait starts at 15 seconds, doubles up to 240 and stays there. The first entry shows
        // that the first attempt is not made at once either.
        QCOMPARE(gaps, (QList<qint64>{15, 30, 60, 120, 240, 240, 240, 240}));
        QVERIFY(flow.state().legacyUpgradeStalled);
        // The failures of the automatic attempts are not put before the user as an issue. What is
        // shown after the last one is the stalled mark alone.
        QCOMPARE(flow.issue(), QString());
        QVERIFY(!flow.state().busy);
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        // With the attempts used up nothing is left that could start another by itself.
        QCOMPARE(flow.time.pendingTimerCount(), 0);

        const QStringList lines = messagesOf(log.sink, QStringLiteral("playback_host.startup"));
        // Two lines for each of the eight attempts, the start and then the outcome. Attempt n has
        // the indexes 2n-2 and 2n-1, so index 9 is the end of the fifth and 15 that of the last.
        QCOMPARE(lines.size(), 16);
        QCOMPARE(lines.at(0), QStringLiteral("resuming the upgrade of the existing player (attempt 1 of 8)"));
        QCOMPARE(lines.at(1), QStringLiteral("upgrade attempt 1 did not finish; trying again in 30s"));
        QCOMPARE(lines.at(9), QStringLiteral("upgrade attempt 5 did not finish; trying again in 240s"));
        QCOMPARE(lines.at(14), QStringLiteral("resuming the upgrade of the existing player (attempt 8 of 8)"));
        QCOMPARE(lines.at(15), QStringLiteral("gave up resuming the upgrade after 8 attempts; the Customer is now "
                                              "asked to start the next one"));

        // Only the user's "Try again" tries once more; the automatic attempts do not start again.
        await(flow.controller->recover());
        // Another hour, to see that the failed ninth attempt did not plan a tenth. Unlike the
        // automatic ones it leaves its issue on the page, since the user asked for it and waits
        // for the answer.
        flow.time.advance(3600s);
        QCOMPARE(flow.port.recoveryTimes.size(), std::size_t(9));
        QCOMPARE(flow.issue(), QStringLiteral("networkUnavailable"));
    }

    void anUpgradeThatFinishesOnItsThirdAttemptCompletesTheFlow()
    {
        InstalledLogger log;
        Flow flow(snapshotWith(HostSurfaceUpgradeResuming{}, UsageMode::single, 1));
        const auto failed = failureOfKind(HostPresentationFailureKind::networkUnavailable);
        // The answers are used in order, one for each attempt: two failures and then the
        // completion.
        flow.port.recoveryAnswers = {failed, failed,
                                     HostSetupCompletion{QStringLiteral("player-1"), QStringLiteral("Quầy"),
                                                         QStringLiteral("Zone A")}};
        // By the waits of 15, 30 and 60 seconds the third attempt falls at 105 seconds. The rest
        // of the hour shows that a finished upgrade plans no further attempt.
        flow.time.advance(3600s);
        QCOMPARE(flow.port.recoveryTimes.size(), std::size_t(3));
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QVERIFY(flow.state().upgradeFinished);
        QCOMPARE(flow.state().deviceName, QStringLiteral("Quầy"));
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::single);
        QVERIFY(!flow.state().busy);
        QCOMPARE(messagesOf(log.sink, QStringLiteral("playback_host.startup")).last(),
                 QStringLiteral("the upgrade of the existing player finished after 3 attempt(s)"));
        // The upgraded player goes straight to complete. A player brought back by recover() after
        // an unfinished setup is led through the choice of an output instead, and that begins with
        // a listing.
        QVERIFY(!flow.port.calls.contains(QStringLiteral("listEndpoints")));
    }

    void choosingOnePlayerOnAHostWithTwoIsRefused()
    {
        // Two players and no account: the refusal depends on the number of players the snapshot
        // shows and comes before any sign-in.
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 2), HostSetupPurpose::changeMode);
        QCOMPARE(flow.step(), QStringLiteral("authorize"));
        flow.controller->selectUsageMode(UsageMode::single);
        QCOMPARE(flow.issue(), QStringLiteral("singleRequiresOneDevice"));
        // The choice is refused as a whole: the earlier mode stays selected beside the issue, so
        // the state does not hold a mode that could not be carried out.
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::multi);
        QVERIFY(flow.port.calls.isEmpty());
    }

    void aFailedListenTestLeavesItUnpassedAndReviewStaysPossible()
    {
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)}));
        // The default belongs to player-1, which leaves the second output as the one that can be
        // chosen.
        flow.toOutputStep(outputsOf(QStringLiteral("D:player-1 n")));

        flow.controller->selectEndpoint(QStringLiteral("output-selection-1")); // another player's
        // An output in use by another player is ignored and selects nothing, so a later listen
        // test or commit cannot pick it up.
        QCOMPARE(flow.state().selectedEndpointId, std::nullopt);
        flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
        flow.port.listenTestFailure = failureOfKind(HostPresentationFailureKind::outputUnavailable);
        await(flow.controller->runListenTest());
        // The port is given the token of the selected output and a length of 2000 milliseconds.
        QCOMPARE(flow.port.calls.last(), QStringLiteral("playListenTest output-selection-2 2000"));
        QCOMPARE(flow.issue(), QStringLiteral("outputUnavailable"));
        QVERIFY(!flow.state().listenTestPassed);
        // A failed test has to end the testing state as well; reviewSetup() waits while a test
        // runs and would otherwise stay shut.
        QVERIFY(!flow.state().testingOutput);

        // Hearing the test sound is not a condition for going on. The commit passes on that it was
        // not confirmed instead of being blocked by it.
        flow.controller->reviewSetup();
        QCOMPARE(flow.step(), QStringLiteral("review"));
        await(flow.controller->commitSetup());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QCOMPARE(flow.port.commits.at(0).selectionToken, QStringLiteral("output-selection-2"));
        QVERIFY(!flow.port.commits.at(0).listenTestAcknowledged);
        QCOMPARE(flow.port.commits.at(0).deviceName, QStringLiteral("Sân vườn"));
    }

    void aListenTestPassesOnlyForTheOutputStillSelected_data()
    {
        QTest::addColumn<bool>("changeSelection");
        QTest::newRow("same output") << false;
        QTest::newRow("another output chosen meanwhile") << true;
    }
    void aListenTestPassesOnlyForTheOutputStillSelected()
    {
        QFETCH(bool, changeSelection);
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)}));
        flow.toOutputStep(outputsOf(QStringLiteral("D n")));
        flow.controller->selectEndpoint(QStringLiteral("output-selection-1"));
        // Holds the test on the port, so that the calls below meet a flow whose listen test is
        // still running.
        flow.port.holdListenTests = std::make_unique<Promise<void>>();
        TaskProbe<void> test(flow.controller->runListenTest());
        QVERIFY(flow.state().testingOutput);
        // Returns at once, or this await would hang on the held promise. The second test is turned
        // down with an issue and the port still counts one.
        await(flow.controller->runListenTest()); // one test at a time
        QCOMPARE(flow.issue(), QStringLiteral("outputUnavailable"));
        QCOMPARE(flow.port.listenTests.size(), std::size_t(1));
        flow.controller->reviewSetup(); // waits for the test
        QCOMPARE(flow.step(), QStringLiteral("output"));
        // The selection may change while the sound plays. The answer that comes later is then
        // about output-selection-1, while output-selection-2 is selected.
        if (changeSelection)
            flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));

        flow.port.holdListenTests->setValue();
        QVERIFY(test.succeeded());
        QVERIFY(!flow.state().testingOutput);
        // A pass is given to the output that was tested. Taken for the newly chosen one it would
        // vouch for speakers nobody has heard.
        QCOMPARE(flow.state().listenTestPassed, !changeSelection);
        // The user's confirmation rests on a passed test: without one the call has no effect, so a
        // sound from the earlier output cannot be confirmed for the new one.
        flow.controller->acknowledgeListenTest(true);
        QCOMPARE(flow.state().listenTestAcknowledged, !changeSelection);
    }

    void cancellingARoutingRecovery_data()
    {
        QTest::addColumn<int>("players");
        QTest::addColumn<HostSetupCancelExit>("exit");
        QTest::addColumn<QString>("step");

        // With a player set up there is somewhere to go, so cancel() tells the screen to leave and
        // keeps the step. Without one it stays and starts again at welcome.
        QTest::newRow("players set up") << 1 << HostSetupCancelExit::leaveSetup << QStringLiteral("recovery");
        QTest::newRow("no players") << 0 << HostSetupCancelExit::stay << QStringLiteral("welcome");
    }
    void cancellingARoutingRecovery()
    {
        QFETCH(int, players);
        QFETCH(HostSetupCancelExit, exit);
        QFETCH(QString, step);

        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::routing}, UsageMode::multi, players));
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(await(flow.controller->cancel()), exit);
        // Both rows cancel the session on the port; the number of players changes what the screen
        // does next and not what is forgotten.
        QCOMPARE(flow.port.calls, QStringList{QStringLiteral("cancelSetupSession")});
        QCOMPARE(flow.step(), step);
    }

    void aRecoveryThatFindsNothingToRecoverStartsTheFlowAgain()
    {
        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));
        // Set directly and not published, so the controller still shows the recovery. It learns of
        // the change when its own attempt is answered with recoveryRequired and it looks at the
        // host again.
        flow.port.current = snapshotWith(HostSurfaceUnconfigured{});
        flow.port.lastRecoveryAnswer = failureOfKind(HostPresentationFailureKind::recoveryRequired);
        await(flow.controller->recover());
        QCOMPARE(flow.step(), QStringLiteral("welcome"));
        // The failure is not passed on as an issue: with nothing left to recover it would describe
        // a state that is over.
        QCOMPARE(flow.issue(), QString());
        QVERIFY(!flow.state().busy);
    }

    // Setting aside a setup whose draft cannot be read starts the flow again as the host now is:
    // a first setup, or the add flow; a first-setup flow on a host with players leaves for the list.
    void settingAsideAnUnreadableSetupStartsTheFlowAgain_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<int>("players");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<HostSetupCancelExit>("exit");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("issue");

        // The account is signed in, yet the first setup begins at welcome again: its start does
        // not depend on the account, unlike that of the add flow.
        QTest::newRow("first setup") << HostSetupPurpose::initial << 0 << true << false << HostSetupCancelExit::stay
                                     << QStringLiteral("welcome") << QString();
        QTest::newRow("first setup, players set up") << HostSetupPurpose::initial << 1 << true << false
                                                     << HostSetupCancelExit::leaveSetup << QStringLiteral("welcome")
                                                     << QString();
        QTest::newRow("adding, signed in") << HostSetupPurpose::addDevice << 1 << true << false
                                           << HostSetupCancelExit::stay << QStringLiteral("location") << QString();
        // Adding a player goes on with the sign-in, never the first setup's welcome.
        QTest::newRow("adding, not signed in") << HostSetupPurpose::addDevice << 1 << false << false
                                               << HostSetupCancelExit::stay << QStringLiteral("authorize") << QString();
        // The expected text is built with the same two functions the flow uses, so the row holds
        // even if the name of the issue changes.
        QTest::newRow("refused") << HostSetupPurpose::addDevice << 1 << true << true << HostSetupCancelExit::stay
                                 << QStringLiteral("recovery")
                                 << hostSetupIssueName(hostSetupIssueOf(HostPresentationFailureKind::recoveryRequired));
    }
    void settingAsideAnUnreadableSetupStartsTheFlowAgain()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(int, players);
        QFETCH(bool, signedIn);
        QFETCH(bool, refused);
        QFETCH(HostSetupCancelExit, exit);
        QFETCH(QString, step);
        QFETCH(QString, issue);

        // A host without players has no mode yet, so the two go together: no players, no mode.
        const std::optional<UsageMode> mode = players ? std::optional(UsageMode::multi) : std::nullopt;
        // The draft is marked as damaged, which is the case for setting it aside. Whatever the
        // purpose, this surface opens the flow at recovery.
        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning,
                                                               HostSetupLeftover{HostSetupLeftover::Draft::damaged}}, mode, players),
                  purpose,
                  signedIn ? std::optional(authorizationWith({locationOption(QStringLiteral("zone-a"), 0, 3)}))
                           : std::nullopt);
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        // The answer is either a failure or the snapshot of the host afterwards. The flow reads
        // its new start from that snapshot, so it has to fit the number of players.
        if (refused)
            flow.port.setAsideAnswer = failureOfKind(HostPresentationFailureKind::recoveryRequired);
        else
            flow.port.setAsideAnswer = snapshotWith(players ? HostSurface(HostSurfaceRunning{})
                                                            : HostSurface(HostSurfaceUnconfigured{}),
                                                    mode, players);
        // The return value tells the screen whether to stay. A refusal stays as well: the
        // unfinished setup is still there and its page has to remain.
        QCOMPARE(await(flow.controller->setAsideUnfinishedSetup()), exit);
        QCOMPARE(flow.port.calls, QStringList{QStringLiteral("setAsideUnfinishedSetup")});
        QCOMPARE(flow.step(), step);
        QCOMPARE(flow.issue(), issue);
        QVERIFY(!flow.state().busy);
    }

    // A setup that the host refuses because an unfinished setup must be recovered first, while the
    // host asks for that recovery: the flow is on the recovery step at once, and nothing repeats on
    // its page what it says. Any other failure, or a refusal while the host asks for nothing it
    // can recover here, stays the step's issue.
    void aSetupHeldUpByAnUnfinishedSetupGoesToItsRecovery_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<HostPresentationFailureKind>("kind");
        QTest::addColumn<HostSurface>("surface");
        QTest::addColumn<bool>("moves");

        using K = HostPresentationFailureKind;
        // Kept in a variable of the type HostSurface because the rows stream into a column of
        // exactly that type.
        const HostSurface recovery = HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning};
        QTest::newRow("review, refused for an unfinished setup")
            << HostSetupPurpose::addDevice << K::recoveryRequired << recovery << true;
        QTest::newRow("one player, refused at the location")
            << HostSetupPurpose::initial << K::recoveryRequired << recovery << true;
        // The refusal alone does not move the flow, and in the next row the surface alone does
        // not. Both have to hold together.
        QTest::newRow("refused, the host asks for nothing")
            << HostSetupPurpose::addDevice << K::recoveryRequired << HostSurface(HostSurfaceRunning{}) << false;
        QTest::newRow("the network fails, the host asks for recovery")
            << HostSetupPurpose::addDevice << K::networkUnavailable << recovery << false;
        // A resuming upgrade also opens at the recovery step when a flow starts, but it is no
        // reason to pull a flow over from its review.
        QTest::newRow("refused, the host resumes an upgrade")
            << HostSetupPurpose::addDevice << K::recoveryRequired << HostSurface(HostSurfaceUpgradeResuming{}) << false;
    }
    void aSetupHeldUpByAnUnfinishedSetupGoesToItsRecovery()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(HostPresentationFailureKind, kind);
        QFETCH(HostSurface, surface);
        QFETCH(bool, moves);

        const HostAuthorization account = authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)});
        const bool adding = purpose == HostSetupPurpose::addDevice;
        // The add rows need the account from the start to begin at location. The first setup gets
        // its account through the sign-in further down.
        Flow flow(adding ? snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1)
                         : snapshotWith(HostSurfaceUnconfigured{}),
                  purpose, adding ? std::optional(account) : std::nullopt);
        flow.port.outputs = outputsOf(QStringLiteral("D n"));
        // The commit does two things on the port: it publishes the given surface and it fails with
        // the given kind. The flow has to weigh the two together.
        flow.port.commitAnswer = failureOfKind(kind);
        flow.port.commitPublishes = snapshotWith(surface, adding ? std::optional(UsageMode::multi) : std::nullopt,
                                                 adding ? 1 : 0);
        if (adding) {
            flow.toOutputStep(outputsOf(QStringLiteral("D n")));
            flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
            flow.controller->reviewSetup();
            // In multi mode the refusal meets the user on the review step, after the choice of an
            // output.
            await(flow.controller->commitSetup());
        } else {
            // One player: the location step commits at once.
            flow.controller->beginAccountAuthentication();
            flow.port.authenticateAnswer = account;
            await(flow.controller->authenticate(QStringLiteral("staff@example.com"), QStringLiteral("secret")));
            // The empty name passes because single mode does not use it, and the refusal comes out
            // of this call since it commits by itself.
            await(flow.controller->continueLocation(QString()));
        }
        // One commit was sent in both branches, so the outcome below is the host's answer and not
        // one of the flow's own checks.
        QCOMPARE(flow.port.commits.size(), std::size_t(1));
        QVERIFY(!flow.state().busy);
        QCOMPARE(flow.state().surface, surface);
        // The step on which the commit was made. The flow stays there with its issue in the rows
        // that do not move.
        const QString stayed = adding ? QStringLiteral("review") : QStringLiteral("location");
        QCOMPARE(flow.step(), moves ? QStringLiteral("recovery") : stayed);
        QCOMPARE(flow.issue(), moves ? QString() : hostSetupIssueName(hostSetupIssueOf(kind)));
        // The mark tells a flow that was interrupted on its way from one that opened on the
        // recovery, so that it can later go on where it was.
        QCOMPARE(flow.state().heldUp, moves);
    }

    // A recovery that fails while the host offers the set-aside (alone, or beside the recovery
    // again): the step's page says why and what is offered, and an issue would only repeat or
    // contradict it ("Setup failed. Try again" beside a page that offers no retry). A refusal
    // after which recovery alone is what the host offers stays the issue.
    void aFailedRecoveryThatOffersTheSetAsideShowsNoIssue_data()
    {
        QTest::addColumn<HostPresentationFailureKind>("kind");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("issue");

        using K = HostPresentationFailureKind;
        // This row and the next have the same failure and differ in the offer alone, so it is the
        // offer that silences the issue and not the kind.
        QTest::newRow("refused, the set-aside offered") << K::recoveryRequired << true << QString();
        QTest::newRow("refused, recovery still offered") << K::recoveryRequired << false
                                                         << QStringLiteral("recoveryRequired");
        // The page says why and offers the recovery again: a banner would only repeat it.
        QTest::newRow("the network fails, the recovery offered again beside the set-aside")
            << K::networkUnavailable << true << QString();
        QTest::newRow("refused without the player gone, the recovery offered again beside the set-aside")
            << K::unknown << true << QString();
    }
    void aFailedRecoveryThatOffersTheSetAsideShowsNoIssue()
    {
        QFETCH(HostPresentationFailureKind, kind);
        QFETCH(bool, offered);
        QFETCH(QString, issue);

        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}, UsageMode::multi, 1));
        // What the host publishes as left behind: a draft it can read and the player that belongs
        // to it.
        HostSetupLeftover leftover{HostSetupLeftover::Draft::readable, true,
                                   HostLeftoverPlayer{QStringLiteral("player-9"), QStringLiteral("Quầy bar"),
                                                      QStringLiteral("Zone A")}};
        // The published surface has to tell the same story as the failure: a network fault goes
        // with unreachable, the unknown kind with refused. For recoveryRequired the retry keeps
        // its default.
        if (kind == HostPresentationFailureKind::networkUnavailable)
            leftover.retry = HostRecoveryRetry::unreachable;
        else if (kind == HostPresentationFailureKind::unknown)
            leftover.retry = HostRecoveryRetry::refused;
        flow.port.lastRecoveryAnswer = failureOfKind(kind);
        // Where nothing is offered nothing is published, and the flow keeps the surface it opened
        // with, which has no leftover.
        if (offered)
            flow.port.recoveryPublishes = snapshotWith(
                HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning, leftover}, UsageMode::multi, 1);
        await(flow.controller->recover());
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(flow.issue(), issue);
        QVERIFY(!flow.state().busy);
        const auto *required = std::get_if<HostSurfaceRecoveryRequired>(&flow.state().surface);
        // get_if() returns null for another surface, so this check also guards the access below
        // it.
        QVERIFY(required);
        QCOMPARE(required->leftover.has_value(), offered);
    }

    // A flow held up by an unfinished setup on its way to a player goes on with that player once
    // the unfinished setup is set aside: back at the location, signed in, the name, the zone and
    // the mode as they were. With the account signed out meanwhile it starts again as its purpose
    // starts: the first setup at its welcome, the add flow at its sign-in.
    void aFlowHeldUpGoesOnWithItsPlayerAfterTheSetAside_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<UsageMode>("mode");
        QTest::addColumn<bool>("stillSignedIn");
        QTest::addColumn<QString>("step");

        // The rows with several players and with one differ in where the commit fails, at the
        // review or at the location, but both must come back to the location.
        QTest::newRow("first setup of several players")
            << HostSetupPurpose::initial << UsageMode::multi << true << QStringLiteral("location");
        QTest::newRow("first setup of one player")
            << HostSetupPurpose::initial << UsageMode::single << true << QStringLiteral("location");
        QTest::newRow("adding a player") << HostSetupPurpose::addDevice << UsageMode::multi << true
                                         << QStringLiteral("location");
        // With the account gone there is nobody to register the player for, so the kept entries
        // are of no use and the flow starts over.
        QTest::newRow("first setup, signed out meanwhile")
            << HostSetupPurpose::initial << UsageMode::multi << false << QStringLiteral("welcome");
        QTest::newRow("adding, signed out meanwhile")
            << HostSetupPurpose::addDevice << UsageMode::multi << false << QStringLiteral("authorize");
    }
    void aFlowHeldUpGoesOnWithItsPlayerAfterTheSetAside()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(UsageMode, mode);
        QFETCH(bool, stillSignedIn);
        QFETCH(QString, step);

        // Two zones with room, and the later one is picked by hand. Finding zone-2 again at the
        // end proves that the choice was kept and not made anew.
        const HostAuthorization account = authorizationWith(
            {locationOption(QStringLiteral("zone-1"), 0, 4), locationOption(QStringLiteral("zone-2"), 1, 4)});
        const bool adding = purpose == HostSetupPurpose::addDevice;
        const int players = adding ? 1 : 0;
        const std::optional<UsageMode> hostMode = adding ? std::optional(UsageMode::multi) : std::nullopt;
        Flow flow(snapshotWith(adding ? HostSurface(HostSurfaceRunning{}) : HostSurface(HostSurfaceUnconfigured{}),
                               hostMode, players),
                  purpose, adding ? std::optional(account) : std::nullopt);
        if (!adding) {
            // The two ways into the sign-in set the mode: the first stands for several players,
            // the second for one.
            if (mode == UsageMode::multi)
                flow.controller->beginMultiDeviceAuthentication();
            else
                flow.controller->beginAccountAuthentication();
            flow.port.authenticateAnswer = account;
            await(flow.controller->authenticate(QStringLiteral("staff@example.com"), QStringLiteral("secret")));
            // The port is told by hand that the account is signed in. After the set-aside the flow
            // asks the host for its account, and the rows signed out meanwhile take it away again.
            flow.port.authorization = account;
        }
        flow.controller->selectLocation(QStringLiteral("zone-2"));
        flow.port.outputs = outputsOf(QStringLiteral("D n"));
        flow.port.commitAnswer = failureOfKind(HostPresentationFailureKind::recoveryRequired);
        flow.port.commitPublishes =
            snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}, hostMode, players);
        // For one player this call already commits and ends on the recovery step. For several it
        // stops at the output, and the block below goes on to the commit.
        await(flow.controller->continueLocation(QStringLiteral("Quầy sân")));
        if (mode == UsageMode::multi) {
            flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
            flow.controller->reviewSetup();
            await(flow.controller->commitSetup());
        }
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        // Read from the state and not spelled out, because with one player the name is not the one
        // typed above.
        const QString name = flow.state().deviceName;
        QVERIFY(!name.isEmpty());

        if (!stillSignedIn)
            flow.port.authorization.reset();
        // The host is answered back into the state it had before the commit, so the difference
        // between the rows comes from the flow and the account.
        flow.port.setAsideAnswer = snapshotWith(
            adding ? HostSurface(HostSurfaceRunning{}) : HostSurface(HostSurfaceUnconfigured{}), hostMode, players);
        QCOMPARE(await(flow.controller->setAsideUnfinishedSetup()), HostSetupCancelExit::stay);
        QCOMPARE(flow.step(), step);
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.state().purpose, purpose);
        // The rest concerns a flow that went on. One that started over has no entries to compare.
        if (step != u"location")
            return;
        QCOMPARE(flow.state().authorization, std::optional(account));
        QCOMPARE(flow.state().deviceName, name);
        QCOMPARE(flow.state().selectedLocationId, QStringLiteral("zone-2"));
        QCOMPARE(flow.state().selectedUsageMode, mode);
        QVERIFY(!flow.state().completion);
        // The player's data is kept but the old list of outputs is not, so a token from before the
        // set-aside cannot be chosen by mistake.
        QVERIFY(flow.state().endpoints.isEmpty());
    }

    // Adding a player and changing the mode work on the host that is set up: without an account
    // signed in they start at the sign-in, which has no step before it.
    void theFlowsOfASetUpHostStartAtTheSignIn_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<QString>("signedIn");
        // The second column is the step after the sign-in: a new player goes on to its location, a
        // change of mode to the choice of the mode.
        QTest::newRow("adding a player") << HostSetupPurpose::addDevice << QStringLiteral("location");
        QTest::newRow("changing the mode") << HostSetupPurpose::changeMode << QStringLiteral("mode");
    }
    void theFlowsOfASetUpHostStartAtTheSignIn()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(QString, signedIn);
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 2), purpose);
        QCOMPARE(flow.step(), QStringLiteral("authorize"));
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::multi);
        // This must not lead to welcome, which belongs to the first setup; on a host with players
        // it would begin that setup a second time.
        flow.controller->back();
        QCOMPARE(flow.step(), QStringLiteral("authorize"));
        flow.port.authenticateAnswer = authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)});
        await(flow.controller->authenticate(QStringLiteral("staff@example.com"), QStringLiteral("secret")));
        QCOMPARE(flow.step(), signedIn);
        // The sign-in leaves the mode alone. In a first setup the account way stands for single,
        // and carried over here it would propose a change nobody asked for.
        QCOMPARE(flow.state().selectedUsageMode, UsageMode::multi);
    }

    void aRecoveredPlayerIsBoundAgainInsteadOfRegisteredAgain()
    {
        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}, UsageMode::multi, 1));
        flow.port.lastRecoveryAnswer =
            HostSetupCompletion{QStringLiteral("player-1"), QStringLiteral("Quầy"), QStringLiteral("Zone A")};
        // Both defaults have an owner. The first belongs to the player being recovered, so being
        // owned is not enough to rule an output out: it has to be owned by another player.
        flow.port.outputs = outputsOf(QStringLiteral("D:player-1 D:player-2"));
        await(flow.controller->recover());
        // The completion names a player that exists, but its output is not settled, so the flow
        // goes to the choice of one and not to complete.
        QCOMPARE(flow.step(), QStringLiteral("output"));
        // Its own output is offered, another player's is not.
        flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
        QCOMPARE(flow.state().selectedEndpointId, std::nullopt);
        flow.controller->selectEndpoint(QStringLiteral("output-selection-1"));
        await(flow.controller->commitSetup());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        // The player is registered already. A commit would register a second one, so the chosen
        // output is bound to the existing id instead.
        QVERIFY(flow.port.commits.empty());
        QCOMPARE(flow.port.rebinds.size(), std::size_t(1));
        QCOMPARE(flow.port.rebinds.front().first, QStringLiteral("player-1"));
        QCOMPARE(flow.port.rebinds.front().second, QStringLiteral("output-selection-1"));
    }

    // A player the recovery finished plays on the output it was set up with: confirming that
    // output finishes the flow without a move onto it, which would be refused; another free output
    // is still a move.
    void aRecoveredPlayerConfirmingTheOutputItPlaysOnIsNotMoved_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<int>("rebinds");
        // Both choices end at complete without an issue; the number of rebinds is the whole
        // difference.
        QTest::newRow("the output it plays on") << QStringLiteral("output-selection-1") << 0;
        QTest::newRow("a free output") << QStringLiteral("output-selection-2") << 1;
    }
    void aRecoveredPlayerConfirmingTheOutputItPlaysOnIsNotMoved()
    {
        QFETCH(QString, chosen);
        QFETCH(int, rebinds);
        Flow flow(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}, UsageMode::multi));
        flow.port.lastRecoveryAnswer =
            HostSetupCompletion{QStringLiteral("player-1"), QStringLiteral("Quầy"), QStringLiteral("Zone A")};
        // The snapshot that comes with the recovery lists player-1 as running. In the test before
        // this one no such snapshot is published, and there the same choice of the player's own
        // output does rebind.
        HostDeviceView playing;
        playing.deviceId = QStringLiteral("player-1");
        playing.deviceName = QStringLiteral("Quầy");
        playing.runtime = DeviceRuntimeRunningView{};
        // Published by the recovery and not set at the start, since until then the flow has no
        // player that runs.
        flow.port.recoveryPublishes = HostPresentationSnapshot(HostSurfaceRunning{}, QStringLiteral("Quầy bar"),
                                                               std::nullopt, UsageMode::multi, {playing});
        flow.port.outputs = outputsOf(QStringLiteral("D:player-1 n"));
        await(flow.controller->recover());
        QCOMPARE(flow.step(), QStringLiteral("output"));
        flow.controller->selectEndpoint(chosen);
        flow.controller->reviewSetup();
        // The same call serves both rows: whether it moves the player is decided inside it, from
        // the chosen output and the player's state.
        await(flow.controller->commitSetup());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(int(flow.port.rebinds.size()), rebinds);
        QVERIFY(flow.port.commits.empty());
    }

    void aGuardedCallWhileBusyIsDroppedAndAResultAfterDisposalIsIgnored()
    {
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)}));
        flow.toOutputStep(outputsOf(QStringLiteral("D n")));
        flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
        flow.controller->reviewSetup();
        // The commit stays open until setValue(), so the two calls after it find the controller
        // busy.
        flow.port.holdCommits = std::make_unique<Promise<void>>();
        TaskProbe<void> first(flow.controller->commitSetup());
        QVERIFY(flow.state().busy);
        // Dropped calls return at once and without an error; if they reached the port, the held
        // commit would keep this await from returning.
        await(flow.controller->commitSetup());
        await(flow.controller->continueLocation(QStringLiteral("Khác")));
        QCOMPARE(flow.port.commits.size(), std::size_t(1));
        // The one listing is that of toOutputStep(). The second continueLocation() did not add
        // another and did not change the name either way out.
        QCOMPARE(flow.port.calls.count(QStringLiteral("listEndpoints")), 1);

        // The first commit goes on undisturbed by the dropped calls and leads to complete.
        flow.port.holdCommits->setValue();
        QVERIFY(first.succeeded());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QVERIFY(!flow.state().busy);

        // The same commit again, but the screen leaves before the host answers.
        Flow left(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)}));
        left.toOutputStep(outputsOf(QStringLiteral("D n")));
        left.controller->selectEndpoint(QStringLiteral("output-selection-1"));
        left.port.holdCommits = std::make_unique<Promise<void>>();
        TaskProbe<void> pending(left.controller->commitSetup());
        // Created after the commit has begun, so the change to busy is not counted. From here on
        // any signal would be one sent after the disposal.
        QSignalSpy changed(left.controller.get(), &HostSetupController::stateChanged);
        left.controller->dispose();
        left.port.holdCommits->setValue();
        // The task still ends, so whoever awaits it is not left hanging; its result is just not
        // written into the state.
        QVERIFY(pending.succeeded());
        QCOMPARE(changed.count(), 0);
        // The step is the one from before the commit. Without the check for disposal it would read
        // complete, as in the first half.
        QCOMPARE(left.step(), QStringLiteral("output"));
        left.controller.reset();
    }

    void aControllerDestroyedDuringACommitIsNotTouchedByItsAnswer()
    {
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::addDevice,
                  authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)}));
        flow.toOutputStep(outputsOf(QStringLiteral("n")));
        flow.controller->selectEndpoint(QStringLiteral("output-selection-1"));
        flow.port.holdCommits = std::make_unique<Promise<void>>();
        TaskProbe<void> pending(flow.controller->commitSetup());
        // Goes further than dispose(): the object is gone while its own task is suspended on the
        // port. The destructor cancels the session, as the last recorded call shows.
        flow.controller.reset();
        QCOMPARE(flow.port.calls.last(), QStringLiteral("cancelSetupSession"));
        // The task resumes without its controller. It has to find that out before it touches a
        // member, or it would write into freed memory.
        flow.port.holdCommits->setValue();
        QVERIFY(pending.succeeded());
    }

    void backGoesOneStepBack_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<QString>("path"); // how the flow gets there
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");

        using P = HostSetupPurpose;
        // The path names what the test does to get to the from step, so several rows can share one
        // way and differ in purpose.
        QTest::newRow("authorize") << P::initial << QStringLiteral("account") << QStringLiteral("authorize")
                                   << QStringLiteral("welcome");
        QTest::newRow("pairing") << P::initial << QStringLiteral("pairing") << QStringLiteral("pairing")
                                 << QStringLiteral("welcome");
        QTest::newRow("location after sign-in")
            << P::initial << QStringLiteral("account signed in") << QStringLiteral("location")
            << QStringLiteral("authorize");
        // The step before the location depends on how the account came in: after a sign-in it is
        // authorize, after a pairing the code.
        QTest::newRow("location after pairing")
            << P::initial << QStringLiteral("pairing approved") << QStringLiteral("location")
            << QStringLiteral("pairing");
        QTest::newRow("output") << P::addDevice << QStringLiteral("output") << QStringLiteral("output")
                                << QStringLiteral("location");
        QTest::newRow("review") << P::addDevice << QStringLiteral("review") << QStringLiteral("review")
                                << QStringLiteral("output");
        QTest::newRow("mode") << P::changeMode << QStringLiteral("account signed in") << QStringLiteral("mode")
                              << QStringLiteral("authorize");
        // The review of a mode change goes back to the mode, where the review of a new player goes
        // back to the output.
        QTest::newRow("mode review") << P::changeMode << QStringLiteral("review") << QStringLiteral("review")
                                     << QStringLiteral("mode");
        QTest::newRow("welcome stays") << P::initial << QString() << QStringLiteral("welcome")
                                       << QStringLiteral("welcome");
    }
    void backGoesOneStepBack()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(QString, path);
        QFETCH(QString, from);
        QFETCH(QString, to);

        const HostAuthorization account = authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)});
        // The host has one player in all the rows, also for the first setup. The account is there
        // from the start for the add flow alone, since the others have to pass through the
        // sign-in.
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), purpose,
                  purpose == HostSetupPurpose::addDevice ? std::optional(account) : std::nullopt);
        flow.port.authenticateAnswer = account;
        flow.port.outputs = outputsOf(QStringLiteral("D n"));
        if (path == u"account")
            flow.controller->beginAccountAuthentication();
        // For the first setup this signs in straight from welcome, without
        // beginAccountAuthentication() before it; the flow still ends at the location.
        if (path == u"account signed in" || (purpose == HostSetupPurpose::changeMode && path == u"review"))
            await(flow.controller->authenticate(QStringLiteral("staff@example.com"), QStringLiteral("secret")));
        // Takes in both pairing rows. The approved one goes on below with a poll, the confirmation
        // and the step to the location.
        if (path.startsWith(u"pairing"))
            await(flow.controller->beginPairing());
        if (path == u"pairing approved") {
            flow.port.pollAnswers.push_back(approvedWith(account, QStringLiteral("zone-1"), std::nullopt));
            flow.time.advance(2s);
            flow.controller->confirmPairingOnsite(true);
            flow.controller->continuePairing();
        }
        // Both rows of the add flow pass through the output step, so this needs no look at the
        // path.
        if (purpose == HostSetupPurpose::addDevice)
            await(flow.controller->continueLocation(QStringLiteral("Bar")));
        if (path == u"review" && purpose == HostSetupPurpose::addDevice) {
            flow.controller->selectEndpoint(QStringLiteral("output-selection-2"));
            flow.controller->reviewSetup();
        }
        if (path == u"review" && purpose == HostSetupPurpose::changeMode)
            flow.controller->reviewModeChange();
        QCOMPARE(flow.step(), from);
        // A listen test without a selected output fails, and that is used here to leave an issue
        // behind on the step. back() has to clear it, also on welcome where the step itself does
        // not change.
        if (!flow.state().selectedEndpoint()) {
            await(flow.controller->runListenTest());
            QCOMPARE(flow.issue(), QStringLiteral("outputUnavailable"));
        }
        flow.controller->back();
        QCOMPARE(flow.step(), to);
        QCOMPARE(flow.issue(), QString());
    }

    void aModeChangeIsAppliedAndTheSetupSessionForgotten()
    {
        Flow flow(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1), HostSetupPurpose::changeMode);
        flow.port.authenticateAnswer = authorizationWith({locationOption(QStringLiteral("zone-1"), 0, 4)});
        await(flow.controller->authenticate(QStringLiteral("staff@example.com"), QStringLiteral("secret")));
        QCOMPARE(flow.step(), QStringLiteral("mode"));
        // Allowed since the host has one player. With two the same choice is refused.
        flow.controller->selectUsageMode(UsageMode::single);
        flow.controller->reviewModeChange();
        await(flow.controller->commitModeChange());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        // The order is part of the check: the mode is changed with the account first, and the
        // session is forgotten afterwards. The other way round the change would have no account to
        // stand on.
        QCOMPARE(flow.port.calls, (QStringList{QStringLiteral("authenticate staff@example.com"),
                                               QStringLiteral("changeUsageMode account-1 single"),
                                               QStringLiteral("cancelSetupSession")}));
    }

    void disposalStopsPollingAndForgetsThePairingSessions()
    {
        Flow flow(snapshotWith(HostSurfaceUnconfigured{}));
        await(flow.controller->beginPairing());
        // The object is only disposed and not destroyed, so its state can still be read at the
        // end.
        flow.controller->dispose();
        QCOMPARE(flow.port.calls, (QStringList{QStringLiteral("beginPairing"), QStringLiteral("cancelSetupSession")}));
        // Five ticks' worth of time: a timer left running would ask the port about a code whose
        // session has just been cancelled.
        flow.time.advance(10s);
        QVERIFY(flow.port.polledChallenges.empty());
        // The host publishes on after the screen has left. The state keeps the surface from before
        // the disposal, so the controller no longer follows the port.
        flow.port.publish(snapshotWith(HostSurfaceRunning{}));
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(flow.state().surface));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostSetupController)
#include "tst_host_setup_controller.moc"
