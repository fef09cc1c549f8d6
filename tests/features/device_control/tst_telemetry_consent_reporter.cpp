/*
 * Checks how changes of the telemetry consent are numbered and delivered to a service that may be
 * slow, failing or out of reach. Each call to reportCurrent() reads the consent from the rig, and
 * a changed value gets the next revision. One flush at a time passes the latest value to the fake
 * send port, which records it and suspends until the test calls answer(). The tests therefore go
 * in steps: set the consent, trigger a report, answer it, then compare the recorded reports and
 * the acknowledged value.
 */
#include "core/async/promise.h"
#include "features/device_control/data/telemetry_consent_reporter.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QtTest>

#include <deque>
#include <stdexcept>

using namespace qavi;

namespace {

struct Report {
    qint64 revision;
    TelemetryConsent consent;
    // Lets QCOMPARE check whole lists, so a test covers the order and number of the reports as
    // well as their content.
    bool operator==(const Report &) const = default;
};

// A reporter over a fake service whose answers the test gives one by one.
struct Rig {
    Rig()
    {
        TelemetryConsentReporter::Ports ports;
        ports.send = [this](qint64 revision, TelemetryConsent consent) -> Task<bool> {
            // Recorded before the coroutine suspends, so a test sees the report while its answer
            // is still open. The future is taken at once too, which allows answer() to remove the
            // promise from the queue later.
            sent.push_back({revision, consent});
            answers.emplace_back();
            auto answer = answers.back().future();
            co_return co_await answer;
        };
        ports.consent = [this] { return consent; };
        // With false, nothing is sent and a report still completes successfully; the value waits
        // for a later call.
        ports.sendGate = [this] { return tokenPresent; };
        ports.withdraw = [this] {
            // Counted before the throw, so a failing withdrawal is still visible as an attempt.
            ++withdrawals;
            if (withdrawalFails)
                throw std::runtime_error("live log would not stop");
        };
        reporter = std::make_unique<TelemetryConsentReporter>(std::move(ports));
    }

    // Answers the oldest open report; there must be one, since front() on an empty queue is
    // undefined. The promise is taken out first because setValue() can resume the flush at once,
    // and that may send again and append a new answer to the same queue.
    void answer(bool accepted)
    {
        auto promise = std::move(answers.front());
        answers.pop_front();
        promise.setValue(accepted);
    }

    std::unique_ptr<TelemetryConsentReporter> reporter;
    std::vector<Report> sent;
    std::deque<Promise<bool>> answers;
    TelemetryConsent consent = TelemetryConsent::unset;
    bool tokenPresent = true;
    bool withdrawalFails = false;
    int withdrawals = 0;
};

} // namespace

class TestTelemetryConsentReporter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wireState_data();
    void wireState();
    void freshPairingReportsDeniedAsRevisionOne();
    void aChangeDuringTheSendIsSentNext();
    void aFailedReportWaitsForTheNextTrigger();
    void grantingAgainBeforeTheRetrySendsNothing();
    void withdrawalStopsTheLiveLogEvenOffline();
    void aFailingWithdrawalStillFlushes();
    void concurrentCallersShareOneFlush();
    void disposalStopsSending();
};

// The service knows only granted or not, so a user who has not decided yet is reported like one
// who refused.
void TestTelemetryConsentReporter::wireState_data()
{
    QTest::addColumn<TelemetryConsent>("consent");
    QTest::addColumn<bool>("granted");
    QTest::newRow("granted") << TelemetryConsent::granted << true;
    QTest::newRow("denied") << TelemetryConsent::denied << false;
    QTest::newRow("unset") << TelemetryConsent::unset << false;
}

void TestTelemetryConsentReporter::wireState()
{
    QFETCH(TelemetryConsent, consent);
    QFETCH(bool, granted);
    QCOMPARE(telemetryConsentReportsGranted(consent), granted);
}

// Nothing has been acknowledged at first, which differs from an acknowledged unset. That is why
// even the initial value is sent once, and why the second call sends nothing.
void TestTelemetryConsentReporter::freshPairingReportsDeniedAsRevisionOne()
{
    Rig rig;
    test::TaskProbe<> report(rig.reporter->reportCurrent());
    QCOMPARE(rig.sent, (std::vector<Report>{{1, TelemetryConsent::unset}}));
    QVERIFY(!report.done());
    rig.answer(true);
    QVERIFY(report.succeeded());
    QCOMPARE(rig.reporter->acknowledged(), std::optional(TelemetryConsent::unset));
    // The same value again: nothing to send.
    test::TaskProbe<> again(rig.reporter->reportCurrent());
    QVERIFY(again.succeeded());
    QCOMPARE(rig.sent.size(), std::size_t(1));
}

// The second call only records revision 2, as a send is already under way. When revision 1 fails,
// the flush goes on because a newer value is waiting, and the outdated grant is not repeated.
void TestTelemetryConsentReporter::aChangeDuringTheSendIsSentNext()
{
    Rig rig;
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> first(rig.reporter->reportCurrent());
    rig.consent = TelemetryConsent::denied;
    test::TaskProbe<> second(rig.reporter->reportCurrent());
    QCOMPARE(rig.sent.size(), std::size_t(1));
    rig.answer(false);   // the granted report failed; the new value goes out at once
    QCOMPARE(rig.sent, (std::vector<Report>{{1, TelemetryConsent::granted}, {2, TelemetryConsent::denied}}));
    rig.answer(true);
    QVERIFY(first.succeeded());
    QVERIFY(second.succeeded());
    QCOMPARE(rig.reporter->acknowledged(), std::optional(TelemetryConsent::denied));
}

// With no newer value, a refused report ends the flush without an error and without a retry of its
// own. The value has not changed, so the next attempt keeps revision 1.
void TestTelemetryConsentReporter::aFailedReportWaitsForTheNextTrigger()
{
    Rig rig;
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> first(rig.reporter->reportCurrent());
    rig.answer(false);
    QVERIFY(first.succeeded());
    QCOMPARE(rig.sent.size(), std::size_t(1));
    // The next trigger (say, the gateway stream came up) sends the same revision again.
    test::TaskProbe<> retry(rig.reporter->reportCurrent());
    rig.answer(true);
    QCOMPARE(rig.sent, (std::vector<Report>{{1, TelemetryConsent::granted}, {1, TelemetryConsent::granted}}));
}

// Revision 1 was acknowledged as granted and revision 2 failed. Going back to granted makes
// revision 3, but its value equals the acknowledged one, so there is nothing to send.
void TestTelemetryConsentReporter::grantingAgainBeforeTheRetrySendsNothing()
{
    Rig rig;
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> granted(rig.reporter->reportCurrent());
    rig.answer(true);
    rig.consent = TelemetryConsent::denied;
    test::TaskProbe<> denied(rig.reporter->reportCurrent());
    rig.answer(false);
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> again(rig.reporter->reportCurrent());
    QVERIFY(again.succeeded());
    QCOMPARE(rig.sent, (std::vector<Report>{{1, TelemetryConsent::granted}, {2, TelemetryConsent::denied}}));
    QCOMPARE(rig.reporter->desiredRevision(), 3);
}

// The withdrawal takes effect locally and does not depend on the send gate. Granting is revision 1
// and denying is 2; as neither could be sent, the service first hears of revision 2.
void TestTelemetryConsentReporter::withdrawalStopsTheLiveLogEvenOffline()
{
    Rig rig;
    rig.tokenPresent = false;
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> granted(rig.reporter->reportCurrent());
    QCOMPARE(rig.withdrawals, 0);
    rig.consent = TelemetryConsent::denied;
    test::TaskProbe<> denied(rig.reporter->reportCurrent());
    QCOMPARE(rig.withdrawals, 1);
    QVERIFY(denied.succeeded());
    QVERIFY(rig.sent.empty());
    // The token appears: the latest value goes out with its own revision.
    rig.tokenPresent = true;
    test::TaskProbe<> online(rig.reporter->reportCurrent());
    // The consent is still denied, so the new trigger sends it but does not withdraw a second
    // time.
    QCOMPARE(rig.withdrawals, 1);
    QCOMPARE(rig.sent, (std::vector<Report>{{2, TelemetryConsent::denied}}));
    rig.answer(true);
    QVERIFY(online.succeeded());
}

void TestTelemetryConsentReporter::aFailingWithdrawalStillFlushes()
{
    Rig rig;
    rig.withdrawalFails = true;
    rig.consent = TelemetryConsent::denied;
    test::TaskProbe<> report(rig.reporter->reportCurrent());
    // The caller gets the error while the send is still unanswered. The failure neither prevents
    // the report nor keeps its later answer from being acknowledged.
    QVERIFY(report.failed());
    QCOMPARE(report.errorText(), QStringLiteral("live log would not stop"));
    QCOMPARE(rig.sent, (std::vector<Report>{{1, TelemetryConsent::denied}}));
    rig.answer(true);
    QCOMPARE(rig.reporter->acknowledged(), std::optional(TelemetryConsent::denied));
}

// With an unchanged value the second caller joins the running flush, and one answer completes
// both.
void TestTelemetryConsentReporter::concurrentCallersShareOneFlush()
{
    Rig rig;
    test::TaskProbe<> a(rig.reporter->reportCurrent());
    test::TaskProbe<> b(rig.reporter->reportCurrent());
    QVERIFY(rig.reporter->isFlushing());
    QCOMPARE(rig.sent.size(), std::size_t(1));
    rig.answer(true);
    QVERIFY(a.succeeded() && b.succeeded());
    QVERIFY(!rig.reporter->isFlushing());
}

// Revision 2 is already waiting when the shutdown begins. The shutdown lets the current send
// finish but drops what is waiting, and a later call succeeds without sending.
void TestTelemetryConsentReporter::disposalStopsSending()
{
    Rig rig;
    rig.consent = TelemetryConsent::granted;
    test::TaskProbe<> report(rig.reporter->reportCurrent());
    rig.consent = TelemetryConsent::denied;
    test::TaskProbe<> changed(rig.reporter->reportCurrent());
    test::TaskProbe<> shutdown(rig.reporter->shutdown());
    QVERIFY(!shutdown.done());
    rig.answer(true);   // the flush ends after its current send
    QVERIFY(shutdown.succeeded());
    QCOMPARE(rig.sent.size(), std::size_t(1));
    test::TaskProbe<> late(rig.reporter->reportCurrent());
    QVERIFY(late.succeeded());
    QCOMPARE(rig.sent.size(), std::size_t(1));
}

QAVI_TEST_GUILESS_MAIN(TestTelemetryConsentReporter)
#include "tst_telemetry_consent_reporter.moc"
