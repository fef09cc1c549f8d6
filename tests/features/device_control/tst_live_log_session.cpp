/*
 * Drives a live log session through its ports, with a clock that moves only when a test advances
 * it, and checks which records leave the device, when, and with what drop count. A Rig holds a
 * real logger, the session and the state behind the port lambdas; a record goes from the logger
 * through the session into the recorded batches. The lambdas read the Rig's flags when they are
 * called, so a test can change consent, the lease or the next answer while a session runs. Publish
 * answers come at once or stay held until the test releases them in publish order.
 */
#include "core/async/promise.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/device_control/data/live_log_session.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QtTest>

#include <deque>

using namespace qavi;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

// What one call of the publish port received: the lines, and the number of records the session
// gave up on before them.
struct Batch {
    std::vector<v1::LogLine> lines;
    int dropped = 0;

    QStringList messages() const
    {
        QStringList out;
        for (const auto &line : lines)
            out << QString::fromStdString(line.message());
        return out;
    }
};

// A device's live log over a fake publish whose answers the test may hold back.
struct Rig {
    Rig()
    {
        // The logger installed before is kept so that the destructor can put it back; the next
        // test would otherwise find a pointer to a destroyed logger.
        previous = AppLogger::installed();
        AppLogger::install(&logger);
    }
    ~Rig()
    {
        // The session goes first. It is declared before the batches, promises and flags its ports
        // use, so plain member destruction would take those away while it still exists.
        session.reset();
        AppLogger::install(previous);
    }

    // Builds the session without starting it. The returned reference is valid until the next
    // make() or the end of the Rig.
    LiveLogSession &make()
    {
        LiveLogSession::Ports ports;
        ports.publish = [this](std::vector<v1::LogLine> lines, int dropped) -> Task<GatewayLogDelivery> {
            // The batch is recorded before any waiting, so a test can inspect it while its answer
            // is still outstanding.
            batches.push_back(Batch{std::move(lines), dropped});
            if (holdAnswers) {
                held.emplace_back();
                auto answer = held.back().future();
                co_return co_await answer;
            }
            co_return nextAnswer;
        };
        ports.standingConsent = [this] { return consent; };
        // Clearing permittedSession withdraws the lease: from then on no non-empty id matches.
        ports.temporaryPermitted = [this](const QString &id) { return id == permittedSession; };
        ports.logger = [this]() -> AppLogger * { return loggerInstalled ? &logger : nullptr; };
        session = std::make_unique<LiveLogSession>(provenance, std::nullopt, std::move(ports), time);
        return *session;
    }

    void deviceLog(const QString &message, const QString &tag = QStringLiteral("player.session"))
    {
        logger.log(provenance, LogLevel::info, tag, message);
    }

    // Needs at least one held answer, since front() on an empty deque is undefined. The promise is
    // taken out of the queue before it is set, because the waiting coroutine may publish again
    // inside setValue and append a new promise to the same queue.
    void answerHeld(GatewayLogDelivery delivery = {true, true})
    {
        auto promise = std::move(held.front());
        held.pop_front();
        promise.setValue(delivery);
    }

    // Looks in the local sink, not in the batches, so it also finds records that the session keeps
    // to itself. The text must match exactly.
    bool recorded(const QString &message) const
    {
        for (const auto &record : recording.records) {
            if (record.message == message)
                return true;
        }
        return false;
    }

    // Members are initialised in this order: the clock and the sink come before the logger, which
    // takes pointers to both.
    test::ManualTime time;
    test::RecordingSink recording;
    AppLogger logger{singleDeviceProcessProvenance(), {&recording}, &time};
    AppLogger *previous = nullptr;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    std::unique_ptr<LiveLogSession> session;
    std::vector<Batch> batches;
    std::deque<Promise<GatewayLogDelivery>> held;
    bool holdAnswers = false;
    // As the tests show, false in the first field makes the batch count as dropped, and false in
    // the second ends the session.
    GatewayLogDelivery nextAnswer{true, true};
    bool consent = true;
    bool loggerInstalled = true;
    QString permittedSession = QStringLiteral("support-1");
};

} // namespace

// QtTest runs each private slot as a test of its own. No state passes between them, because each
// builds its own fixtures.
class TestLiveLogSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replayOfAFullRingSendsOldestThenNewestWithDroppedCount();
    void recordsWaitForTheFlushDelay();
    void ownRecordsAreNeverSent();
    void recordsAreRedactedAndCarryTheirError();
    void otherProvenancesAreNotSent();
    void liveFalseStopsTheSession();
    void theTimerStopsAndDetaches();
    void startWithoutConsentIsIgnoredAndLogged();
    void applyZeroWhileIdleDoesNothing();
    void noLoggerNoSession();
    void anotherProvenanceIsRefused();
    void temporarySessionFollowsItsLease();
    void consentWithdrawnStopsOnlyTheStandingSession();
    void lostAuthorizationDiscardsWaitingRecords();
    void aFailedBatchIsCountedAsDroppedInTheNext();
    void aNewStartReplacesTheRunningSession();
};

void TestLiveLogSession::replayOfAFullRingSendsOldestThenNewestWithDroppedCount()
{
    // The numbers account for every record: 50 sent in the first batch, 400 dropped while its
    // answer was held, and the newest 50 in the second batch make the 500 logged.
    Rig rig;
    for (int i = 0; i < 500; ++i)
        rig.deviceLog(QStringLiteral("m%1").arg(i));
    // Set before start(), because the replay publishes inside start() itself, with no time
    // advanced.
    rig.holdAnswers = true;
    rig.make().start(60s);

    QCOMPARE(rig.batches.size(), std::size_t(1));
    QCOMPARE(rig.batches[0].lines.size(), std::size_t(50));
    QCOMPARE(rig.batches[0].messages().first(), QStringLiteral("m0"));
    QCOMPARE(rig.batches[0].messages().last(), QStringLiteral("m49"));
    QCOMPARE(rig.batches[0].dropped, 0);

    // Answering the first batch sends the second from within this call, and that one is held in
    // turn.
    rig.answerHeld();
    QCOMPARE(rig.batches.size(), std::size_t(2));
    QCOMPARE(rig.batches[1].messages().first(), QStringLiteral("m450"));
    QCOMPARE(rig.batches[1].messages().last(), QStringLiteral("m499"));
    QCOMPARE(rig.batches[1].dropped, 400);
    rig.answerHeld();
    QCOMPARE(rig.batches.size(), std::size_t(2));
}

void TestLiveLogSession::recordsWaitForTheFlushDelay()
{
    Rig rig;
    rig.make().start(60s);
    rig.deviceLog(QStringLiteral("one"));
    rig.time.advance(100ms);
    rig.deviceLog(QStringLiteral("two"));   // the timer of the first record keeps running
    // 100 + 199 = 299 ms after the first record nothing has been sent; one more millisecond
    // completes the 300 ms delay. A timer restarted by the second record would fire only at 400
    // ms.
    rig.time.advance(199ms);
    QVERIFY(rig.batches.empty());
    rig.time.advance(1ms);
    QCOMPARE(rig.batches.size(), std::size_t(1));
    QCOMPARE(rig.batches[0].messages(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

// Records about live logging itself stay local: the session's own start and stop messages, and
// those tagged gateway.livelog. If they were sent, a failed publish would log a record that itself
// has to be published.
void TestLiveLogSession::ownRecordsAreNeverSent()
{
    Rig rig;
    auto &session = rig.make();
    session.start(5s);
    rig.deviceLog(QStringLiteral("kept"));
    rig.deviceLog(QStringLiteral("gateway publishLogs failed (batch dropped)"), QStringLiteral("gateway.livelog"));
    rig.time.advance(300ms);
    QVERIFY(rig.recorded(QStringLiteral("live log session started for 5s")));
    QCOMPARE(rig.batches.size(), std::size_t(1));
    QCOMPARE(rig.batches[0].messages(), QStringList{QStringLiteral("kept")});
    session.stop();
    QVERIFY(rig.recorded(QStringLiteral("live log session stopped")));
}

void TestLiveLogSession::recordsAreRedactedAndCarryTheirError()
{
    Rig rig;
    rig.make().start(60s);
    // The three texts fare differently: the bearer token is removed from the message, the error is
    // appended after " | error: ", and the stack line is left out.
    rig.logger.log(rig.provenance, LogLevel::error, QStringLiteral("net"),
                   QStringLiteral("call with Bearer abcdefghijklmnopqrstuvwxyz0123456789 failed"),
                   QStringLiteral("refused"), QStringLiteral("stack line"));
    rig.time.advance(300ms);
    QCOMPARE(rig.batches.size(), std::size_t(1));
    const auto &line = rig.batches[0].lines.at(0);
    const auto message = QString::fromStdString(line.message());
    QVERIFY2(!message.contains(u"abcdefghijklmnopqrstuvwxyz0123456789"), qPrintable(message));
    QVERIFY(message.endsWith(u" | error: refused"));
    QVERIFY(!message.contains(u"stack line"));
    QCOMPARE(line.level(), v1::LOG_LEVEL_ERROR);
    QCOMPARE(QString::fromStdString(line.tag()), QStringLiteral("net"));
    // The line carries the time of logging, not of sending, so the 300 ms advanced since then are
    // subtracted. Only whole seconds are compared.
    QCOMPARE(line.at().seconds(), std::chrono::duration_cast<std::chrono::seconds>(
                                      rig.time.utcNow().time_since_epoch() - 300ms).count());
}

void TestLiveLogSession::otherProvenancesAreNotSent()
{
    Rig rig;
    rig.make().start(60s);
    rig.logger.log(singleDeviceProcessProvenance(), LogLevel::info, QStringLiteral("app"), QStringLiteral("host"));
    rig.logger.log(singleDeviceLogProvenance(QStringLiteral("device-2")), LogLevel::info, QStringLiteral("app"),
                   QStringLiteral("other device"));
    // One second is well past the 300 ms flush delay, so an empty list means the records were
    // filtered out and not just waiting.
    rig.time.advance(1s);
    QVERIFY(rig.batches.empty());
}

void TestLiveLogSession::liveFalseStopsTheSession()
{
    Rig rig;
    // The batch itself is accepted; only the second field tells the session that it is no longer
    // wanted.
    rig.nextAnswer = GatewayLogDelivery{true, false};
    auto &session = rig.make();
    session.start(60s);
    rig.deviceLog(QStringLiteral("first"));
    rig.time.advance(300ms);
    QCOMPARE(rig.batches.size(), std::size_t(1));
    QVERIFY(!session.isRunning());
    rig.deviceLog(QStringLiteral("after"));
    rig.time.advance(1s);
    QCOMPARE(rig.batches.size(), std::size_t(1));
}

void TestLiveLogSession::theTimerStopsAndDetaches()
{
    Rig rig;
    auto &session = rig.make();
    session.start(10s);
    rig.time.advance(9s);
    QVERIFY(session.isRunning());
    // 9 s + 1 s reaches the 10 s limit exactly, and the session ends at that moment, not after it.
    rig.time.advance(1s);
    QVERIFY(!session.isRunning());
    QVERIFY(!session.authorization());
    rig.deviceLog(QStringLiteral("late"));
    rig.time.advance(1s);
    QVERIFY(rig.batches.empty());
}

void TestLiveLogSession::startWithoutConsentIsIgnoredAndLogged()
{
    Rig rig;
    rig.consent = false;
    auto &session = rig.make();
    // Two separate refusals: the standing session lacks consent, and the temporary one below names
    // an id that differs from the permitted one.
    session.apply(30);
    QVERIFY(!session.isRunning());
    QVERIFY(rig.recorded(QStringLiteral("live log request ignored: diagnostic consent not granted")));
    session.startTemporary(30s, QStringLiteral("someone-else"));
    QVERIFY(!session.isRunning());
}

void TestLiveLogSession::applyZeroWhileIdleDoesNothing()
{
    Rig rig;
    auto &session = rig.make();
    // Counted after make(), so the comparison covers just the two calls below. Neither a zero
    // duration nor an empty session id may leave a log record.
    const auto before = rig.recording.records.size();
    session.apply(0);
    session.startTemporary(30s, QString());
    QCOMPARE(rig.recording.records.size(), before);
    QVERIFY(!session.isRunning());
    QVERIFY(rig.batches.empty());
}

void TestLiveLogSession::noLoggerNoSession()
{
    Rig rig;
    // Consent stays granted, so the missing logger is the only reason for the refusal.
    rig.loggerInstalled = false;
    auto &session = rig.make();
    session.start(30s);
    QVERIFY(!session.isRunning());
}

void TestLiveLogSession::anotherProvenanceIsRefused()
{
    test::ManualTime time;
    try {
        // All ports are empty here, yet the exception names the provenance.
        LiveLogSession session(singleDeviceProcessProvenance(), std::nullopt, {}, time);
        QFAIL("a host provenance was accepted");
    } catch (const ArgumentError &error) {
        QCOMPARE(error.name(), QStringLiteral("provenance"));
        QCOMPARE(error.message(), QStringLiteral("Live log sessions require Device provenance"));
    }
    try {
        // The publisher makes the same check on its own and words its message differently, so it
        // refuses a host provenance even when no session is involved.
        LiveLogPublisher::create({singleDeviceProcessProvenance(), std::nullopt, {}, {}, {}, &time});
        QFAIL("a host provenance was accepted");
    } catch (const ArgumentError &error) {
        QCOMPARE(error.message(), QStringLiteral("Live logging requires Device provenance"));
    }
}

void TestLiveLogSession::temporarySessionFollowsItsLease()
{
    Rig rig;
    // Without standing consent the session can run on its lease alone.
    rig.consent = false;
    auto &session = rig.make();
    session.startTemporary(60s, QStringLiteral("support-1"));
    QVERIFY(session.isTemporarySession(QStringLiteral("support-1")));
    QVERIFY(!session.usesStandingTelemetry());

    // A stop for another id must leave the running session as it is.
    session.stopTemporary(QStringLiteral("support-2"));
    QVERIFY(session.isRunning());

    session.onSupportStateChanged();
    QVERIFY(session.isRunning());

    // The change takes effect through onSupportStateChanged(); the same call just above left the
    // session running because the lease was still valid.
    rig.permittedSession.clear();
    session.onSupportStateChanged();
    QVERIFY(!session.isRunning());
}

void TestLiveLogSession::consentWithdrawnStopsOnlyTheStandingSession()
{
    Rig rig;
    auto &session = rig.make();
    session.startTemporary(60s, QStringLiteral("support-1"));
    rig.consent = false;
    session.onStandingConsentChanged();
    QVERIFY(session.isTemporarySession(QStringLiteral("support-1")));

    rig.consent = true;
    // Starting while the temporary session runs turns it into a standing one, which then does end
    // when consent is withdrawn.
    session.start(60s);
    QVERIFY(session.usesStandingTelemetry());
    rig.consent = false;
    session.onStandingConsentChanged();
    QVERIFY(!session.isRunning());
}

void TestLiveLogSession::lostAuthorizationDiscardsWaitingRecords()
{
    Rig rig;
    auto &session = rig.make();
    session.start(60s);
    rig.deviceLog(QStringLiteral("waiting"));
    rig.consent = false;   // the watcher has not run yet
    // Consent is checked again when the delay ends, so the waiting record is discarded although
    // nobody has told the session of the change.
    rig.time.advance(300ms);
    QVERIFY(rig.batches.empty());
    rig.consent = true;
    rig.deviceLog(QStringLiteral("next"));
    rig.time.advance(300ms);
    QCOMPARE(rig.batches.size(), std::size_t(1));
    // "waiting" does not come back with the consent: it was thrown away, not postponed. The
    // session kept running throughout and needs no new start.
    QCOMPARE(rig.batches[0].messages(), QStringList{QStringLiteral("next")});
    QVERIFY(session.isRunning());
}

void TestLiveLogSession::aFailedBatchIsCountedAsDroppedInTheNext()
{
    Rig rig;
    rig.nextAnswer = GatewayLogDelivery{false, true};
    rig.make().start(60s);
    rig.deviceLog(QStringLiteral("a"));
    rig.deviceLog(QStringLiteral("b"));
    rig.time.advance(300ms);
    // Changed only after the first batch was answered, so "a" and "b" are the lost ones. They are
    // not sent again; they appear as dropped = 2 beside "c".
    rig.nextAnswer = GatewayLogDelivery{true, true};
    rig.deviceLog(QStringLiteral("c"));
    rig.time.advance(300ms);
    QCOMPARE(rig.batches.size(), std::size_t(2));
    QCOMPARE(rig.batches[1].messages(), QStringList{QStringLiteral("c")});
    QCOMPARE(rig.batches[1].dropped, 2);
}

void TestLiveLogSession::aNewStartReplacesTheRunningSession()
{
    Rig rig;
    rig.holdAnswers = true;
    auto &session = rig.make();
    session.start(60s);
    // Fifty records fill a batch, which goes out at once without the flush delay, as no time is
    // advanced here.
    for (int i = 0; i < 50; ++i)
        rig.deviceLog(QStringLiteral("x%1").arg(i));
    QCOMPARE(rig.batches.size(), std::size_t(1));   // in flight
    session.start(5s);
    // The old publisher is closed; its batch's late answer sends nothing more.
    rig.deviceLog(QStringLiteral("new"));
    // This answer would end the session it belongs to. It arrives after the replacement and must
    // leave the new session running.
    rig.answerHeld(GatewayLogDelivery{true, false});
    QVERIFY(session.isRunning());
    // The new session's 5 s apply; with the old 60 s timer still in charge it would go on running.
    rig.time.advance(5s);
    QVERIFY(!session.isRunning());
}

// The class with Q_OBJECT is declared in this .cpp file, so its generated meta-object code has to
// be included below; it would otherwise be missing at link time.
QAVI_TEST_GUILESS_MAIN(TestLiveLogSession)
#include "tst_live_log_session.moc"
