// The pending-revoke retrier on virtual time against a queue in memory and a scripted sender.
#include "core/async/promise.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "core/storage/pending_device_revoke_store.h"
#include "features/settings/data/pending_device_revoke_retrier.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Holds the queue in a public list, so tests fill and inspect it directly. As put() replaces by
// device id, the queue keeps one record for each device.
class MemoryRevokeStore final : public PendingDeviceRevokeStore {
public:
    QList<PendingDeviceRevoke> records;
    bool failReads = false;
    int reads = 0;

    // Each gate holds one read, in order; the records are taken when the read is let go.
    QList<std::shared_ptr<Promise<void>>> readGates;

    Task<QList<PendingDeviceRevoke>> readAll() override
    {
        // Counted before the gate, so a read that is still held already shows in `reads`.
        ++reads;
        if (!readGates.isEmpty()) {
            // The gate leaves the list before the wait begins, so a second read arriving meanwhile
            // takes the next one. With no gate left, reads pass straight through.
            const auto gate = readGates.takeFirst();
            auto future = gate->future();
            co_await future;
        }
        if (failReads)
            throw std::runtime_error("keyring locked");
        co_return QList<PendingDeviceRevoke>(records);   // a plain member would be moved out
    }
    Task<> put(PendingDeviceRevoke record) override
    {
        // A replaced record moves to the end of the list, so order in the queue is not stable
        // across retries.
        records.removeIf([&](const auto &r) { return r.deviceId == record.deviceId; });
        records << record;
        co_return;
    }
    Task<> remove(QString deviceId) override
    {
        records.removeIf([&](const auto &r) { return r.deviceId == deviceId; });
        co_return;
    }
    std::optional<PendingDeviceRevoke> find(const QString &deviceId) const
    {
        for (const auto &r : records) {
            if (r.deviceId == deviceId)
                return r;
        }
        return std::nullopt;
    }
};

// The request never got an answer, as opposed to refused(), where the service replied with a code.
// The retrier keeps the record in this case, while a refusal is judged by its code.
std::exception_ptr offline()
{
    return std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("no route")));
}

std::exception_ptr refused(ConnectCode code)
{
    return std::make_exception_ptr(ConnectError(code, QStringLiteral("refused")));
}

// The retrier is declared last because its constructor calls sender() and logger(), which need the
// members above it. It is also destroyed first, while the store and the clock it works with still
// exist.
struct Rig {
    Rig() : retrier(store, sender(), logger(), time, time) {}

    // Records what it sends; held at `gate` when one is set; fails as `failures` say. A member
    // coroutine, not a coroutine lambda: a send on its way outlives the retrier that holds the lambda.
    Task<> send(PendingDeviceRevoke record)
    {
        // Noted before the gate and before any failure, so `sent` counts attempts, including one
        // still on its way, and not confirmations.
        sent << record.deviceId;
        tokens << record.token;
        if (gate) {
            // Emptying the member holds only this one send; the next record in the same pass goes
            // through unless the test sets a new gate.
            auto held = std::exchange(gate, nullptr);
            auto future = held->future();
            co_await future;
        }
        // Looked up after the gate. A device without an entry yields a null exception_ptr, which
        // means that the service confirmed.
        if (auto failure = failures.value(record.deviceId))
            std::rethrow_exception(failure);
    }
    PendingDeviceRevokeRetrier::Sender sender()
    {
        return [this](PendingDeviceRevoke record) { return send(std::move(record)); };
    }
    ScopedAppLogger logger() { return log.logger.scoped(singleDeviceLogProvenance(QStringLiteral("device-1"))); }
    // A second retrier over the same queue, for a test that ends its life early.
    std::unique_ptr<PendingDeviceRevokeRetrier> anotherRetrier()
    {
        return std::make_unique<PendingDeviceRevokeRetrier>(store, sender(), logger(), time, time);
    }

    // The sign-out time is set back from the manual clock, so the age is exact. Each token is
    // derived from its device id, which makes a mixed-up pair visible. One hour by default is far
    // below the age limit of a week.
    PendingDeviceRevoke record(const QString &deviceId, std::int64_t attempts = 0, Duration age = 1h)
    {
        return PendingDeviceRevoke{deviceId, u"qdv_token_" + deviceId, time.utcNow() - age, attempts};
    }
    bool warned(const QString &text) const
    {
        for (const auto &r : log.sink.records) {
            if (r.tag == u"device.revoke.retry" && r.message == text)
                return true;
        }
        return false;
    }
    // Counts every log record under the retrier's tag, whatever its text, so zero means that it
    // said nothing at all.
    int warnings() const
    {
        int n = 0;
        for (const auto &r : log.sink.records)
            n += r.tag == u"device.revoke.retry" ? 1 : 0;
        return n;
    }

    InstalledLogger log;
    ManualTime time;
    MemoryRevokeStore store;
    QStringList sent;
    QStringList tokens;
    QHash<QString, std::exception_ptr> failures;
    std::shared_ptr<Promise<void>> gate;
    PendingDeviceRevokeRetrier retrier;
};

} // namespace

class TestPendingDeviceRevokeRetrier : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void confirmedRevokesAreRemovedAndUseTheirOwnToken();
    void ageLimitIsStrict();
    void answers_data();
    void answers();
    void attemptsAreCountedUpToTen();
    void backOffFollowsTheFewestAttempts_data();
    void backOffFollowsTheFewestAttempts();
    void theTimerChainEndsWithAnEmptyQueue();
    void concurrentPassesAreShared();
    void nothingIsArmedTwiceOrForAnEmptyQueue();
    void twoSchedulesDuringAHeldReadArmOneTimerWithTheFirstDelay();
    void disposalStopsTimerAndPass();
    void aRetrierDestroyedWhileSendingTouchesNothingLater();
    void anUnreadableQueueWarnsOnce();
};

void TestPendingDeviceRevokeRetrier::confirmedRevokesAreRemovedAndUseTheirOwnToken()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1")), rig.record(QStringLiteral("d2"))};
    test::await(rig.retrier.retryNow());
    QCOMPARE(rig.sent, (QStringList{"d1", "d2"}));
    // Each revoke is authorised with the token of its own record; by then the device may be paired
    // anew under another one.
    QCOMPARE(rig.tokens, (QStringList{"qdv_token_d1", "qdv_token_d2"}));
    QVERIFY(rig.store.records.isEmpty());
    QCOMPARE(rig.warnings(), 0);
}

void TestPendingDeviceRevokeRetrier::ageLimitIsStrict()
{
    Rig rig;
    // 604800 s are seven days. At 604801 s the record is dropped with a warning and never sent; at
    // exactly 604800 s it is still sent. The clock stands still during the pass, so one second
    // decides.
    rig.store.records = {rig.record(QStringLiteral("old"), 0, 604800s + 1s),
                         rig.record(QStringLiteral("week"), 0, 604800s)};
    test::await(rig.retrier.retryNow());
    QCOMPARE(rig.sent, QStringList{"week"});
    QVERIFY(rig.warned(QStringLiteral("pending revoke of old expired unconfirmed")));
    QVERIFY(rig.store.records.isEmpty());
}

void TestPendingDeviceRevokeRetrier::answers_data()
{
    // The number is an index into the `failures` array of answers(), so rows and array must keep
    // the same order.
    QTest::addColumn<int>("kind");   // 0 offline, 1 unavailable, 2 permission denied, 3 unauthenticated, 4 not found
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("warning");
    QTest::newRow("network down") << 0 << true << QString();
    QTest::newRow("unavailable") << 1 << true << QString();
    // The only answer that both drops the record and warns. Retrying would not help, yet the
    // device may still be registered, so someone has to act.
    QTest::newRow("permission denied")
        << 2 << false << QStringLiteral("pending revoke of d1 was refused; a management revoke is needed");
    QTest::newRow("unauthenticated") << 3 << false << QString();
    QTest::newRow("not found") << 4 << false << QString();
}

void TestPendingDeviceRevokeRetrier::answers()
{
    QFETCH(int, kind);
    QFETCH(bool, kept);
    QFETCH(QString, warning);
    Rig rig;
    // Starting at 2 shows that the count is raised by one to 3, and not merely set.
    rig.store.records = {rig.record(QStringLiteral("d1"), 2)};
    const std::exception_ptr failures[] = {offline(), refused(ConnectCode::unavailable),
                                           refused(ConnectCode::permissionDenied),
                                           refused(ConnectCode::unauthenticated), refused(ConnectCode::notFound)};
    // The other answers in the array are built but unused; only the one for this row is given to
    // d1.
    rig.failures.insert(QStringLiteral("d1"), failures[kind]);
    test::await(rig.retrier.retryNow());
    QCOMPARE(bool(rig.store.find(QStringLiteral("d1"))), kept);
    if (kept)
        QCOMPARE(rig.store.find(QStringLiteral("d1"))->attempts, 3);
    if (warning.isEmpty())
        QCOMPARE(rig.warnings(), 0);
    else
        QVERIFY(rig.warned(warning));
}

void TestPendingDeviceRevokeRetrier::attemptsAreCountedUpToTen()
{
    Rig rig;
    // One failed pass takes 8 to 9, which stays queued, and 9 to 10, which reaches the limit: that
    // record is removed with a warning.
    rig.store.records = {rig.record(QStringLiteral("eight"), 8), rig.record(QStringLiteral("nine"), 9)};
    rig.failures.insert(QStringLiteral("eight"), offline());
    rig.failures.insert(QStringLiteral("nine"), offline());
    test::await(rig.retrier.retryNow());
    QCOMPARE(rig.store.find(QStringLiteral("eight"))->attempts, 9);
    QVERIFY(!rig.store.find(QStringLiteral("nine")));
    QVERIFY(rig.warned(QStringLiteral("pending revoke of nine gave up after 10 attempts")));
}

void TestPendingDeviceRevokeRetrier::backOffFollowsTheFewestAttempts_data()
{
    QTest::addColumn<QList<qint64>>("attempts");
    QTest::addColumn<int>("seconds");
    QTest::newRow("0 and 5") << QList<qint64>{0, 5} << 30;
    QTest::newRow("1") << QList<qint64>{1} << 120;
    // The larger count stands first in the queue, so taking the first record instead of the
    // smallest count would fail here.
    QTest::newRow("2 and 9") << QList<qint64>{9, 2} << 600;
    QTest::newRow("3 and 7") << QList<qint64>{3, 7} << 3600;
}

void TestPendingDeviceRevokeRetrier::backOffFollowsTheFewestAttempts()
{
    QFETCH(QList<qint64>, attempts);
    QFETCH(int, seconds);
    Rig rig;
    for (int i = 0; i < attempts.size(); ++i)
        rig.store.records << rig.record(QStringLiteral("d%1").arg(i), attempts[i]);
    // Awaited, so the queue has been read and the timer armed before the clock moves.
    test::await(rig.retrier.scheduleRetry());
    QVERIFY(rig.retrier.timerArmed());
    // One millisecond short of the delay nothing may be sent; the next one completes it. For
    // attempts 0 and 5 that is 29.999 s and then 30 s.
    rig.time.advance(std::chrono::seconds(seconds) - 1ms);
    QVERIFY(rig.sent.isEmpty());
    rig.time.advance(1ms);
    // The timer starts a pass over the whole queue: the record with more attempts is sent along on
    // the shorter delay.
    QCOMPARE(rig.sent.size(), attempts.size());
}

void TestPendingDeviceRevokeRetrier::theTimerChainEndsWithAnEmptyQueue()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1"))};
    rig.failures.insert(QStringLiteral("d1"), offline());
    // onResumed() makes a pass and then schedules from what is left. The failed send leaves d1
    // with one attempt, so there is something to arm for.
    test::await(rig.retrier.onResumed());
    QCOMPARE(rig.sent.size(), 1);
    QVERIFY(rig.retrier.timerArmed());   // one attempt counted: 120 s
    rig.time.advance(120s);
    QCOMPARE(rig.sent.size(), 2);
    // Without an entry in `failures`, the next send counts as confirmed and empties the queue.
    rig.failures.clear();
    rig.time.advance(600s);   // two attempts: 600 s, and this time the service confirms
    QCOMPARE(rig.sent.size(), 3);
    QVERIFY(rig.store.records.isEmpty());
    QVERIFY(!rig.retrier.timerArmed());
    // A day is longer than the longest delay tested, so a forgotten timer would have sent again by
    // now.
    rig.time.advance(24h);
    QCOMPARE(rig.sent.size(), 3);
}

void TestPendingDeviceRevokeRetrier::concurrentPassesAreShared()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1"))};
    rig.gate = std::make_shared<Promise<void>>();
    // A pointer of the test's own is needed, because send() empties `rig.gate` when it takes the
    // promise.
    auto held = rig.gate;
    TaskProbe<> first(rig.retrier.onResumed());
    TaskProbe<> second(rig.retrier.onResumed());
    // The first pass waits inside its send when the second call arrives. A single read shows that
    // the second call joined it instead of starting over.
    QCOMPARE(rig.store.reads, 1);
    held->setValue();
    QVERIFY(first.succeeded() && second.succeeded());
    QCOMPARE(rig.sent, QStringList{"d1"});
}

void TestPendingDeviceRevokeRetrier::nothingIsArmedTwiceOrForAnEmptyQueue()
{
    Rig rig;
    // With an empty queue the read happens, but there is no delay to work out and no timer is set.
    test::await(rig.retrier.scheduleRetry());
    QVERIFY(!rig.retrier.timerArmed());
    rig.store.records = {rig.record(QStringLiteral("d1"))};
    test::await(rig.retrier.scheduleRetry());
    const int reads = rig.store.reads;
    test::await(rig.retrier.scheduleRetry());
    QCOMPARE(rig.store.reads, reads);   // an armed timer: nothing read, nothing armed
    QCOMPARE(rig.time.pendingTimerCount(), 1);
}

// Both calls find no timer before their read; the first to read arms it, and the second, reading
// a queue that would now give another delay, sees the armed timer after its read and leaves it.
void TestPendingDeviceRevokeRetrier::twoSchedulesDuringAHeldReadArmOneTimerWithTheFirstDelay()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1"))};
    const auto firstRead = std::make_shared<Promise<void>>();
    const auto secondRead = std::make_shared<Promise<void>>();
    // Gates are handed out in the order of the reads, so the first schedule waits on firstRead and
    // the second on secondRead.
    rig.store.readGates = {firstRead, secondRead};
    TaskProbe<> first(rig.retrier.scheduleRetry());
    TaskProbe<> second(rig.retrier.scheduleRetry());
    // Two reads under way prove that both calls got past their first look at the timer while none
    // was armed.
    QCOMPARE(rig.store.reads, 2);
    QVERIFY(!first.done() && !second.done());

    firstRead->setValue();
    QVERIFY(first.succeeded());
    QVERIFY(rig.retrier.timerArmed());
    rig.store.records = {rig.record(QStringLiteral("d1"), 3)};   // alone it would wait 3600 s
    secondRead->setValue();
    QVERIFY(second.succeeded());
    QCOMPARE(rig.time.pendingTimerCount(), 1);

    // 29 s plus 1 s make the 30 s of a record with no attempts, the delay chosen by the first
    // schedule.
    rig.time.advance(29s);
    QVERIFY(rig.sent.isEmpty());
    rig.time.advance(1s);
    QCOMPARE(rig.sent, QStringList{"d1"});
    QVERIFY(rig.store.records.isEmpty());
    // Two hours exceed the 3600 s which the second schedule would have chosen, so a second timer
    // would have fired within them.
    rig.time.advance(2h);
    QCOMPARE(rig.sent, QStringList{"d1"});
}

void TestPendingDeviceRevokeRetrier::disposalStopsTimerAndPass()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1")), rig.record(QStringLiteral("d2"))};
    // Arms the 30 s timer first, so that disposal has both a timer and a running pass to stop.
    test::await(rig.retrier.scheduleRetry());
    rig.gate = std::make_shared<Promise<void>>();
    auto held = rig.gate;
    TaskProbe<> pass(rig.retrier.retryNow());
    // The pass is suspended in the send of d1 at this point. It has to notice the disposal when it
    // goes on, before it takes up d2.
    rig.retrier.dispose();
    held->setValue();
    QVERIFY(pass.succeeded());
    QCOMPARE(rig.sent, QStringList{"d1"});   // the running record finishes, the next is not started
    // Well past the 30 s, so a timer that survived the disposal would have sent d2.
    rig.time.advance(1h);
    QCOMPARE(rig.sent, QStringList{"d1"});
    // Disposal is final: scheduling afterwards ends normally but arms nothing, although d2 is
    // still queued.
    test::await(rig.retrier.scheduleRetry());
    QVERIFY(!rig.retrier.timerArmed());
}

// Its owner does not wait for a revoke on its way. When the answer comes after the retrier is gone,
// nothing of it is touched: the record stays queued for the next start, nothing more is sent, and
// no timer is armed.
void TestPendingDeviceRevokeRetrier::aRetrierDestroyedWhileSendingTouchesNothingLater()
{
    Rig rig;
    rig.store.records = {rig.record(QStringLiteral("d1")), rig.record(QStringLiteral("d2"))};
    // A retrier of its own, since the one in the Rig lives as long as the Rig and could not be
    // destroyed here.
    auto retrier = rig.anotherRetrier();
    rig.gate = std::make_shared<Promise<void>>();
    auto held = rig.gate;
    TaskProbe<> resumed(retrier->onResumed());
    QCOMPARE(rig.sent, QStringList{"d1"});
    retrier.reset();
    // The suspended send belongs to the Rig, so it can still finish. What follows it in the pass
    // must first find out that the retrier is gone.
    held->setValue();
    QVERIFY(resumed.succeeded());
    QCOMPARE(rig.sent, QStringList{"d1"});
    // Even d1 stays, though its send succeeded: removing it was the work of the retrier. It will
    // be sent a second time, which does no harm, since an "unauthenticated" or "not found" answer
    // also drops the record.
    QCOMPARE(rig.store.records.size(), 2);
    QCOMPARE(rig.time.pendingTimerCount(), 0);
}

void TestPendingDeviceRevokeRetrier::anUnreadableQueueWarnsOnce()
{
    Rig rig;
    rig.store.failReads = true;
    // The await returns normally: a failing read ends in a warning and does not reach the caller.
    test::await(rig.retrier.onResumed());
    QVERIFY(rig.warned(QStringLiteral("pending device revokes could not be read")));
    QCOMPARE(rig.warnings(), 2);   // the pass and the scheduling each tried once
    // Without a readable queue no delay can be chosen, so the next try has to come from another
    // call and not from a timer.
    QVERIFY(!rig.retrier.timerArmed());
}

QAVI_TEST_GUILESS_MAIN(TestPendingDeviceRevokeRetrier)
#include "tst_pending_device_revoke_retrier.moc"
