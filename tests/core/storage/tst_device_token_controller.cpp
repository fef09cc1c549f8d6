/*
 * Checks how a controller for one stored device token orders its writes, chooses which state to
 * publish and recovers from failed reads. The fake store suspends an operation until the test
 * releases it, so a test can fix the exact moment at which a read or write ends. Controller calls
 * run as background tasks that leave their result in a shared Outcome, while a signal connection
 * logs published states. Releasing a gate resumes the suspended coroutine inside the same call,
 * which is why checks can follow a release directly. Retry delays run on a clock that the tests
 * advance by hand.
 */
#include "core/async/promise.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/record_format_error.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <deque>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::ManualTime;

namespace {

// A token store whose operations the test completes one by one, in the order they arrive.
class ScriptedTokenStore final : public DeviceTokenStore {
public:
    // Shared between the queue and the suspended coroutine, so the entry stays alive after it has
    // been taken out of the queue.
    struct Pending {
        QString operation;  // "read", "write:<token>", "clear"
        Promise<void> gate;
        bool fail = false;
    };

    // Answers with what was stored when the read arrived, as a keychain that is slow to answer.
    Task<std::optional<QString>> read() override
    {
        // The copy is taken before the wait. A write that completes while this read is held
        // changes stored but not the answer, which makes it possible to play out a stale read.
        const auto value = stored;
        co_await arrive(QStringLiteral("read"));
        co_return value;
    }
    Task<> write(QString token) override
    {
        co_await arrive(QStringLiteral("write:") + token);
        // Runs after the gate opens. When the operation is made to fail, arrive() throws first and
        // stored keeps its former value.
        stored = token;
    }
    Task<> clear() override
    {
        co_await arrive(QStringLiteral("clear"));
        stored.reset();
    }

    // Lets the oldest waiting operation finish (or fail with a keychain error).
    void complete(bool ok = true)
    {
        // On an empty queue QVERIFY marks the test as failed and returns from this helper only;
        // the calling test function carries on with its next line.
        QVERIFY(!pending.empty());
        auto next = pending.front();
        // The entry leaves the queue and gets its fail flag before the gate opens. Opening it
        // resumes the waiting coroutine at once, and that may let the controller's next operation
        // arrive and be queued before setValue() returns.
        pending.pop_front();
        next->fail = !ok;
        next->gate.setValue();
    }

    std::optional<QString> stored;
    QStringList received;
    std::deque<std::shared_ptr<Pending>> pending;
    // When false, operations finish without suspending and nothing enters pending, so complete()
    // must not be called for them.
    bool gated = true;
    bool failReads = false;

private:
    // The common entry of the three operations: it records the call, then throws, returns at once
    // or waits for its gate. The order of the checks matters: a read under failReads throws even
    // while gated is true and never enters the queue.
    Task<> arrive(QString operation)
    {
        // Recorded before anything can throw, so failed reads count too. The back-off tests use
        // the length of this list as their number of attempts.
        received << operation;
        if (operation == u"read" && failReads)
            throw SecureStoreError(QStringLiteral("collection is locked"));
        if (!gated)
            co_return;
        auto entry = std::make_shared<Pending>();
        entry->operation = operation;
        pending.push_back(entry);
        co_await entry->gate.future();
        // Read after the wait, because complete() decides between success and failure only when it
        // releases the entry.
        if (entry->fail)
            throw SecureStoreError(QStringLiteral("keyring write denied"));
    }
};

// Runs a task in the background and remembers how it ended.
struct Outcome {
    bool done = false;
    QString error;
};
// Takes the task by value so that the coroutine frame owns it until it ends. The exception becomes
// text here, because nobody awaits the outer task and the error would otherwise go unnoticed.
Task<> track(Task<> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await task;
    } catch (const std::exception &error) {
        outcome->error = QString::fromUtf8(error.what());
    }
    // Set after success and failure alike, so done alone does not mean that the operation worked;
    // tests look at error as well.
    outcome->done = true;
}
std::shared_ptr<Outcome> start(Task<> task)
{
    // Shared ownership lets the background coroutine write its result even if the test has already
    // dropped its own pointer.
    auto outcome = std::make_shared<Outcome>();
    track(std::move(task), outcome);
    return outcome;
}

using TokenState = DeviceTokenController::State;

// Every state the controller publishes, in order.
struct StateLog {
    // The lambda keeps the address of this log, so the object must stay in place while the
    // controller can publish. States from before the connection, such as the seeded one, are not
    // in the list.
    explicit StateLog(DeviceTokenController &controller)
    {
        QObject::connect(&controller, &StoredValueControllerBase::changed, &controller,
                         [this, &controller] { states.push_back(controller.state()); });
    }
    std::vector<TokenState> states;
};

TokenState data(std::optional<QString> token)
{
    return TokenState::data(std::move(token));
}

} // namespace

// Qt Test runs each private slot as a test of its own, except that a slot ending in _data supplies
// the rows for the slot of the same name. Stores and controllers are built inside the slots, so no
// state carries over.
class TestDeviceTokenController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hydratesFromTheStore()
    {
        ManualTime time;
        ScriptedTokenStore store;
        store.stored = QStringLiteral("qdv_one");
        DeviceTokenController controller(store, time);
        // Construction has already sent the read to the store, where it is held. Until it is
        // released the controller reports loading and has no token to offer.
        QVERIFY(controller.state().isLoading());
        QCOMPARE(controller.currentToken(), std::nullopt);
        store.complete();
        QCOMPARE(controller.currentToken(), std::optional<QString>(QStringLiteral("qdv_one")));
    }

    void seededControllerStartsWithItsSeedAndNeverReads()
    {
        ManualTime time;
        ScriptedTokenStore store;
        // An empty seed holds neither token nor error. It counts as a settled "no token", unlike
        // the loading state of a controller that must read first.
        SeededDeviceTokenController none(store, time, SeedToken{});
        QCOMPARE(none.state(), data(std::nullopt));
        SeededDeviceTokenController some(store, time, SeedToken{QStringLiteral("qdv_seed"), std::nullopt});
        QCOMPARE(some.currentToken(), std::optional<QString>(QStringLiteral("qdv_seed")));
        QVERIFY(store.received.isEmpty());
    }

    void savesReachTheStoreInCallOrderAndOnlyTheNewestPublishes()
    {
        ManualTime time;
        ScriptedTokenStore store;
        SeededDeviceTokenController controller(store, time, SeedToken{});
        StateLog log(controller);

        auto a = start(controller.save(QStringLiteral("qdv_a")));
        auto b = start(controller.save(QStringLiteral("qdv_b")));
        // B waits for A: the chain runs one write at a time.
        QCOMPARE(store.received, QStringList{QStringLiteral("write:qdv_a")});
        // Finishing A does two things within this call: it ends A's task and lets B's write reach
        // the store, which the checks below rely on.
        store.complete();
        QVERIFY(a->done);
        QVERIFY(a->error.isEmpty());
        QVERIFY(log.states.empty());  // A is no longer the newest call
        QCOMPARE(store.received, (QStringList{QStringLiteral("write:qdv_a"), QStringLiteral("write:qdv_b")}));
        store.complete();
        QVERIFY(b->done && b->error.isEmpty());
        // Exactly one state is expected for two successful saves. Publishing A's token as well
        // would briefly show a value that was already superseded.
        QCOMPARE(log.states, std::vector<TokenState>{data(QStringLiteral("qdv_b"))});
        QVERIFY(!controller.writeInFlight());
    }

    void failedOlderSaveNeverShowsAFallback()
    {
        ManualTime time;
        ScriptedTokenStore store;
        SeededDeviceTokenController controller(store, time, SeedToken{QStringLiteral("qdv_old"), std::nullopt});
        StateLog log(controller);

        auto a = start(controller.save(QStringLiteral("qdv_a")));
        auto b = start(controller.save(QStringLiteral("qdv_b")));
        // A fails while B is queued behind it. The error has to reach A's caller, B's write must
        // still run, and the log must not show a return to "qdv_old" in between.
        store.complete(false);
        QVERIFY(a->done);
        QVERIFY(a->error.contains(u"denied"));
        store.complete();
        QVERIFY(b->done && b->error.isEmpty());
        QCOMPARE(log.states, std::vector<TokenState>{data(QStringLiteral("qdv_b"))});
    }

    // The seed is empty in both rows, so the rows differ only in whether "qdv_good" was written
    // before the failure: without it the state stays at no token, with it the state returns to
    // "qdv_good".
    void failedSaveFallsBackToTheLastSuccessfulWrite_data()
    {
        QTest::addColumn<bool>("earlierWriteSucceeded");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("first-ever write fails: state unchanged") << false << std::optional<QString>();
        QTest::newRow("after a successful write") << true << std::optional<QString>(QStringLiteral("qdv_good"));
    }
    void failedSaveFallsBackToTheLastSuccessfulWrite()
    {
        QFETCH(bool, earlierWriteSucceeded);
        QFETCH(std::optional<QString>, expected);
        ManualTime time;
        ScriptedTokenStore store;
        SeededDeviceTokenController controller(store, time, SeedToken{});
        if (earlierWriteSucceeded) {
            auto good = start(controller.save(QStringLiteral("qdv_good")));
            store.complete();
            QVERIFY(good->done && good->error.isEmpty());
        }
        auto bad = start(controller.save(QStringLiteral("qdv_bad")));
        store.complete(false);
        QVERIFY(bad->done);
        QVERIFY(!bad->error.isEmpty());
        QCOMPARE(controller.state(), data(expected));
        // A failed write must also end the in-flight status. If it stuck, clearIfCurrent() would
        // go on refusing to clear, as the in-flight row of its own test shows.
        QVERIFY(!controller.writeInFlight());
    }

    // The rejected token is the one a request was made with. Clearing needs both conditions: it
    // still equals the current token, and no save is running that is about to replace it.
    void clearIfCurrentClearsOnlyAnUnchangedSettledToken_data()
    {
        QTest::addColumn<QString>("rejected");
        QTest::addColumn<bool>("writeInFlight");
        QTest::addColumn<bool>("clears");
        QTest::newRow("same token, nothing in flight") << QStringLiteral("qdv_current") << false << true;
        QTest::newRow("token replaced since the request") << QStringLiteral("qdv_older") << false << false;
        QTest::newRow("same token while a save is in flight") << QStringLiteral("qdv_current") << true << false;
    }
    void clearIfCurrentClearsOnlyAnUnchangedSettledToken()
    {
        QFETCH(QString, rejected);
        QFETCH(bool, writeInFlight);
        QFETCH(bool, clears);
        ManualTime time;
        ScriptedTokenStore store;
        SeededDeviceTokenController controller(store, time, SeedToken{QStringLiteral("qdv_current"), std::nullopt});
        std::shared_ptr<Outcome> save;
        if (writeInFlight)
            save = start(controller.save(QStringLiteral("qdv_next")));
        // Counted after the save has reached the store, so in the in-flight row the number is
        // already 1. An unchanged count then proves that no clear was sent.
        const auto received = store.received.size();

        auto clear = start(controller.clearIfCurrent(rejected));
        if (clears) {
            QCOMPARE(store.received.last(), QStringLiteral("clear"));
            store.complete();
            QVERIFY(clear->done && clear->error.isEmpty());
            QCOMPARE(controller.state(), data(std::nullopt));
        } else {
            // The refused call ends by itself, without any store operation being released.
            QVERIFY(clear->done);
            QCOMPARE(store.received.size(), received);
        }
        if (save) {
            store.complete();
            // The save that was running during the refused clear still completes and publishes its
            // token.
            QCOMPARE(controller.currentToken(), std::optional<QString>(QStringLiteral("qdv_next")));
        }
    }

    void replacedStoreDuringASaveYieldsTheSavedToken()
    {
        ManualTime time;
        ScriptedTokenStore first;
        // Ungated at first so that the initial read finishes without help. The gate is closed only
        // afterwards, to hold the save.
        first.gated = false;
        DeviceTokenController controller(first, time);
        QTRY_VERIFY(controller.state().hasData());

        ScriptedTokenStore second;
        second.stored = QStringLiteral("qdv_before");
        first.gated = true;
        auto save = start(controller.save(QStringLiteral("qdv_saved")));
        controller.replaceStore(second);
        QVERIFY(controller.state().isLoading());
        // The new store answers its read with the value from before the save.
        QCOMPARE(second.received, QStringList{QStringLiteral("read")});
        second.complete();
        // The new store's answer, "qdv_before", is older than the running save. The controller
        // must not publish it, and stays loading until the save in the first store has ended.
        QVERIFY(controller.state().isLoading());
        first.complete();
        QVERIFY(save->done && save->error.isEmpty());
        QCOMPARE(controller.state(), data(QStringLiteral("qdv_saved")));
    }

    void hydrationThatReadBeforeACompletedWriteYieldsTheWrite()
    {
        ManualTime time;
        ScriptedTokenStore store;
        store.stored = QStringLiteral("qdv_stale");
        DeviceTokenController controller(store, time);
        QCOMPARE(store.received, QStringList{QStringLiteral("read")});
        // A save runs and completes while the read is still out.
        auto save = start(controller.save(QStringLiteral("qdv_fresh")));
        // The read was first in the queue: hold it, finish the write first.
        auto read = store.pending.front();
        store.pending.pop_front();
        store.complete();
        QVERIFY(save->done && save->error.isEmpty());
        // The read now returns "qdv_stale", copied when it arrived, although the store already
        // holds "qdv_fresh". Publishing the late answer would undo the save in the controller's
        // state.
        read->gate.setValue();
        QCOMPARE(controller.state(), data(QStringLiteral("qdv_fresh")));
    }

    void unreadableKeychainIsReadAgainWithBackOff()
    {
        test::InstalledLogger logger;
        ManualTime time;
        ScriptedTokenStore store;
        store.gated = false;
        store.failReads = true;
        // The seed carries a read error instead of a token, so the controller starts in the error
        // state with a retry scheduled, and has not read the store itself.
        SeededDeviceTokenController controller(store, time,
                                               SeedToken{std::nullopt, QStringLiteral("collection is locked")});
        QVERIFY(controller.state().hasError());
        QCOMPARE(controller.currentToken(), std::nullopt);
        QVERIFY(controller.retryPending());

        // The two advances bracket the deadline: nothing at 1999 ms, one read at 2000 ms. The
        // later reads follow at 6 s and 14 s in total, as each delay is double the one before.
        time.advance(1999ms);
        QCOMPARE(store.received.size(), 0);
        time.advance(1ms);
        QCOMPARE(store.received.size(), 1);  // 2 s
        time.advance(4s);
        QCOMPARE(store.received.size(), 2);  // then 4 s
        time.advance(7999ms);
        QCOMPARE(store.received.size(), 2);
        time.advance(1ms);
        QCOMPARE(store.received.size(), 3);  // then 8 s
        QVERIFY(controller.state().hasError());

        // The keyring unlocks: the next read publishes the stored token, and nothing runs after.
        store.failReads = false;
        store.stored = QStringLiteral("qdv_after_login");
        // The fourth delay is 16 s. This read succeeds, which ends the retries and leaves no timer
        // behind.
        time.advance(16s);
        QCOMPARE(controller.state(), data(QStringLiteral("qdv_after_login")));
        QVERIFY(!controller.retryPending());
        QCOMPARE(time.pendingTimerCount(), 0);

        int warnings = 0;
        for (const auto &record : logger.sink.records)
            warnings += record.level == LogLevel::warn ? 1 : 0;
        // The seed's error and three failed retries together give a single warning, so a keyring
        // that stays locked does not fill the log.
        QCOMPARE(warnings, 1);
    }

    void retryDelayStopsGrowingAtFiveMinutes()
    {
        ManualTime time;
        ScriptedTokenStore store;
        store.gated = false;
        store.failReads = true;
        SeededDeviceTokenController controller(store, time, SeedToken{std::nullopt, QStringLiteral("locked")});
        // These eight delays add up to 510 s, and the one advance fires all eight reads. Doubling
        // again would give 512 s, but the delay is capped at 300 s, so the next two advances of
        // 300 s bring one read each.
        time.advance(2s + 4s + 8s + 16s + 32s + 64s + 128s + 256s);
        QCOMPARE(store.received.size(), 8);
        time.advance(300s);
        QCOMPARE(store.received.size(), 9);
        time.advance(300s);
        QCOMPARE(store.received.size(), 10);
    }

    void saveWhileUnreadableSettlesTheValue()
    {
        ManualTime time;
        ScriptedTokenStore store;
        store.gated = false;
        store.failReads = true;
        SeededDeviceTokenController controller(store, time, SeedToken{std::nullopt, QStringLiteral("locked")});
        auto save = start(controller.save(QStringLiteral("qdv_paired_again")));
        QVERIFY(save->done && save->error.isEmpty());
        QCOMPARE(controller.state(), data(QStringLiteral("qdv_paired_again")));
        // A successful save makes the value known, so the pending retry is dropped. The ten
        // minutes that follow exceed the longest retry delay and still bring no read.
        QVERIFY(!controller.retryPending());
        time.advance(10min);
        QCOMPARE(store.received, QStringList{QStringLiteral("write:qdv_paired_again")});
    }

    void undecodableValueIsAnErrorWithoutRetry()
    {
        // A store that fails its read with something other than a keychain error.
        class BrokenStore final : public DeviceTokenStore {
        public:
            Task<std::optional<QString>> read() override
            {
                throw RecordFormatError(QStringLiteral("broken"));
                // Never reached, but co_return is what makes this function a coroutine. The
                // exception is therefore kept in the task and appears when it is awaited, not at
                // the call itself.
                co_return std::nullopt;
            }
            Task<> write(QString) override { co_return; }
            Task<> clear() override { co_return; }
        } store;
        ManualTime time;
        DeviceTokenController controller(store, time);
        QTRY_VERIFY(controller.state().hasError());
        // Reading again would meet the same undecodable value, so this error schedules no retry,
        // unlike a keychain error.
        QVERIFY(!controller.retryPending());
    }

    void secureStoreBackedTokenStoreUsesItsItem()
    {
        test::InMemorySecureStore secure;
        SecureDeviceTokenStore store(secure);
        test::await(store.write(QStringLiteral("qdv_1234")));
        QCOMPARE(secure.items.value(QStringLiteral("qavi_device_token")), QStringLiteral("qdv_1234"));
        QCOMPARE(test::await(store.read()), std::optional<QString>(QStringLiteral("qdv_1234")));
        test::await(store.clear());
        QVERIFY(secure.items.isEmpty());

        secure.failReads = true;
        // readSeedToken() turns the keychain failure into data instead of throwing. The readError
        // value is what separates "could not be read" from "no token stored".
        const auto seed = test::await(readSeedToken(store));
        QCOMPARE(seed.token, std::nullopt);
        QVERIFY(seed.readError.has_value());
    }
};

// The moc output is included below because the class with Q_OBJECT is defined in this .cpp file,
// and it has to come after that definition.
QAVI_TEST_GUILESS_MAIN(TestDeviceTokenController)
#include "tst_device_token_controller.moc"
