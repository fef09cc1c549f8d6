/*
 * Drives the coroutine building blocks step by step: a Gate finishes a piece of work when the test
 * sets its promise, and ManualTime moves timers when the test advances it. Tasks start running as
 * soon as they are created, and setting a promise resumes its waiters before the call returns, so
 * most checks stand directly after the trigger with no event loop between. Tasks still waiting are
 * kept in local variables until the checks are done. The system scheduler test is the exception
 * and uses real timers.
 */
#include "core/async/cancellation.h"
#include "core/async/promise.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_task.h"
#include "core/async/single_flight.h"
#include "core/async/spawn.h"
#include "core/async/system_scheduler.h"
#include "core/async/with_timeout.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::ManualTime;

namespace {

// A step that completes when the test says so.
struct Gate {
    // Must stay declared before the future, whose initialiser calls promise.future(); members are
    // initialised in declaration order.
    Promise<int> promise;
    Future<int> future = promise.future();
    Task<int> wait() const
    {
        // The copy lives in the coroutine's own frame, so once it is taken the waiting step no
        // longer reads the Gate through "this".
        const auto f = future;
        co_return co_await f;
    }
};

} // namespace

class TestAsyncKit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void promiseResumesEveryWaiterWithACopy()
    {
        Promise<QString> promise;
        auto future = promise.future();
        QStringList seen;
        // The name is taken by value because the coroutine outlives the call. The captures belong
        // to the lambda object, so "waiter" has to stay alive until both coroutines end.
        auto waiter = [&](QString name) -> Task<> { seen << name + u':' + co_await future; };
        auto a = waiter(QStringLiteral("a"));
        auto b = waiter(QStringLiteral("b"));
        QVERIFY(seen.isEmpty());
        promise.setValue(QStringLiteral("x"));
        // The first value wins: a second setValue() neither throws nor reaches the waiters.
        promise.setValue(QStringLiteral("ignored"));
        QCOMPARE(seen, (QStringList{QStringLiteral("a:x"), QStringLiteral("b:x")}));
    }

    void brokenPromiseCancelsWaiters()
    {
        // Held by pointer so that the promise can be destroyed while a waiter is still suspended
        // on its future.
        auto promise = std::make_unique<Promise<int>>();
        auto future = promise->future();
        bool cancelled = false;
        auto waiter = coInvoke([&]() -> Task<> {
            try {
                co_await future;
            } catch (const OperationCancelled &) {
                cancelled = true;
            }
        });
        // Destroying a promise without a value resumes the waiter with OperationCancelled, inside
        // reset() itself.
        promise.reset();
        QVERIFY(cancelled);
    }

    void cancellationTokenRunsCallbacksOnce()
    {
        CancellationToken token;
        int calls = 0;
        auto registration = token.onCancel([&] { ++calls; });
        {
            // The registration ends with its scope, which removes the callback. Its weight of 100
            // would make a wrong call plain: 101 instead of 1.
            auto dropped = token.onCancel([&] { calls += 100; });
        }
        // Copies share one state, so cancelling the copy cancels the original, and the second
        // cancel() runs nothing again.
        const CancellationToken copy = token;
        copy.cancel();
        token.cancel();
        QCOMPARE(calls, 1);
        QVERIFY(token.isCancelled());
        QVERIFY_THROWS_EXCEPTION(OperationCancelled, token.throwIfCancelled());
        // Registering on a cancelled token runs at once.
        auto late = token.onCancel([&] { ++calls; });
        QCOMPARE(calls, 2);
    }

    void serialChainRunsInOrderAndIsolatesFailures()
    {
        SerialChain chain;
        Gate first;
        QStringList log;
        bool secondFailed = false;
        int thirdResult = 0;

        // The chain is idle, so this step starts within run() and stops at the gate; the next two
        // are queued behind it.
        auto a = chain.run([&]() -> Task<int> {
            log << QStringLiteral("first start");
            const int v = co_await first.wait();
            log << QStringLiteral("first end");
            co_return v;
        });
        auto b = coInvoke([&]() -> Task<> {
            try {
                co_await chain.run([&]() -> Task<> {
                    log << QStringLiteral("second");
                    throw std::runtime_error("boom");
                    // Not reached, but it makes the lambda a coroutine: the exception then travels
                    // through the task instead of leaving the call directly.
                    co_return;
                });
            } catch (const std::runtime_error &) {
                secondFailed = true;
            }
        });
        auto c = coInvoke([&]() -> Task<> {
            thirdResult = co_await chain.run([&]() -> Task<int> {
                log << QStringLiteral("third");
                co_return 3;
            });
        });

        // Neither the second nor the third step may begin while the first is still waiting.
        QCOMPARE(log, QStringList{QStringLiteral("first start")});
        QVERIFY(!chain.isIdle());
        // Opening the gate drains the whole queue before setValue() returns. The second step's
        // failure reaches its own caller and the third still runs.
        first.promise.setValue(1);
        QCOMPARE(log, (QStringList{QStringLiteral("first start"), QStringLiteral("first end"), QStringLiteral("second"),
                                   QStringLiteral("third")}));
        QVERIFY(secondFailed);
        QCOMPARE(thirdResult, 3);
        QVERIFY(chain.isIdle());
    }

    void sharedTaskRunsOnceForManyAwaiters()
    {
        int runs = 0;
        Gate gate;
        // The lambda is a temporary that is gone after this statement, so its captures are used
        // only before the first wait. co_await binds tighter than "*", so 21 from the gate becomes
        // 42.
        SharedTask<int> shared([&]() -> Task<int> {
            ++runs;
            co_return co_await gate.wait() * 2;
        }());
        int x = 0, y = 0;
        // Both awaiters arrive before the result exists, and each receives it from the one run.
        auto a = coInvoke([&]() -> Task<> { x = co_await shared; });
        auto b = coInvoke([&]() -> Task<> { y = co_await shared; });
        gate.promise.setValue(21);
        QCOMPARE(runs, 1);
        QCOMPARE(x, 42);
        QCOMPARE(y, 42);
        QVERIFY(shared.isDone());
    }

    void singleFlightJoinsARunningCallAndStartsAfreshLater()
    {
        SingleFlight<int> flight;
        int starts = 0;
        Gate gate;
        auto start = [&]() -> Task<int> {
            ++starts;
            co_return co_await gate.wait();
        };
        int a = 0, b = 0;
        // The first call starts the work; the second finds it running and gets the same result
        // without calling "start".
        auto first = coInvoke([&]() -> Task<> { a = co_await flight.run(start); });
        auto second = coInvoke([&]() -> Task<> { b = co_await flight.run(start); });
        QVERIFY(flight.isRunning());
        gate.promise.setValue(7);
        QCOMPARE(starts, 1);
        QCOMPARE(a, 7);
        QCOMPARE(b, 7);

        // A finished result is not kept: the next call runs its own starter and gives 9, not the
        // earlier 7.
        const int c = test::await(flight.run([]() -> Task<int> { co_return 9; }));
        QCOMPARE(c, 9);
    }

    void keyedSingleFlightKeepsKeysApart()
    {
        KeyedSingleFlight<QString, int> flight;
        int starts = 0;
        Gate gate;
        auto start = [&]() -> Task<int> {
            ++starts;
            co_return co_await gate.wait();
        };
        // Two calls for "a" share one run and "b" gets its own, hence two starts for three calls.
        // All wait on the same gate, so one value ends both runs.
        auto a1 = flight.run(QStringLiteral("a"), start);
        auto a2 = flight.run(QStringLiteral("a"), start);
        auto b = flight.run(QStringLiteral("b"), start);
        QCOMPARE(starts, 2);
        QVERIFY(flight.isRunning(QStringLiteral("a")));
        gate.promise.setValue(1);
        QVERIFY(!flight.isRunning(QStringLiteral("a")));
    }

    // A run starts eagerly, and what it does before it first waits may ask the same flight again
    // (a signal handled on the spot): that call joins the run rather than starting a second one.
    void aCallMadeInsideARunBeforeItWaitsJoinsIt_data()
    {
        QTest::addColumn<bool>("keyed");
        QTest::newRow("single flight") << false;
        QTest::newRow("keyed single flight") << true;
    }
    void aCallMadeInsideARunBeforeItWaitsJoinsIt()
    {
        QFETCH(bool, keyed);
        SingleFlight<int> flight;
        KeyedSingleFlight<QString, int> keyedFlight;
        const QString key = QStringLiteral("run-1");
        Gate gate;
        int starts = 0;
        int inner = 0;
        // The inner call is made inside the run but finishes after it, so its task is stored out
        // here to outlive the block that creates it.
        std::optional<Task<>> innerCall;
        // Declared empty because "start" and "ask" refer to each other; it is assigned below,
        // before the first call.
        std::function<Task<int>()> ask;
        const auto start = [&]() -> Task<int> {
            // Only the first run asks again. Without this guard, a flight that wrongly started a
            // second run would recurse without end.
            if (++starts == 1)
                innerCall.emplace(coInvoke([&]() -> Task<> {
                    auto joined = ask();
                    inner = co_await joined;
                }));
            // Adds the number of starts to the gate's value, so an extra run would show in the
            // result as well as in the counter.
            co_return co_await gate.wait() + starts;
        };
        ask = [&] { return keyed ? keyedFlight.run(key, start) : flight.run(start); };

        int outer = 0;
        auto outerCall = coInvoke([&]() -> Task<> {
            auto running = ask();
            outer = co_await running;
        });
        // The nested call has already happened by now, since the run goes as far as the gate
        // before the outer call first waits.
        QCOMPARE(starts, 1);
        QVERIFY(keyed ? keyedFlight.isRunning(key) : flight.isRunning());
        gate.promise.setValue(10);
        // 10 from the gate plus 1 start gives 11 for both callers.
        QCOMPARE(outer, 11);
        QCOMPARE(inner, 11);
        QVERIFY(!(keyed ? keyedFlight.isRunning(key) : flight.isRunning()));
    }

    // The run holds its key before it starts: a start that throws fails that call and frees the key.
    void aStartThatThrowsFailsItsCallAndFreesTheKey()
    {
        KeyedSingleFlight<QString, int> flight;
        const QString key = QStringLiteral("run-1");
        bool failed = false;
        auto failing = coInvoke([&]() -> Task<> {
            try {
                // With no co_await or co_return this lambda is a plain function: it throws while
                // being called, before any task exists. That is a different path from a coroutine
                // that fails later.
                auto running = flight.run(key, []() -> Task<int> { throw std::runtime_error("cannot start"); });
                co_await running;
            } catch (const std::runtime_error &) {
                failed = true;
            }
        });
        QVERIFY(failed);
        QVERIFY(!flight.isRunning(key));
        // The same key can be used again at once, and the earlier failure is not handed to the new
        // call.
        QCOMPARE(test::await(flight.run(key, []() -> Task<int> { co_return 4; })), 4);
    }

    void sleepAndTimeoutRunOnVirtualTime()
    {
        ManualTime time;
        bool slept = false;
        auto sleeper = coInvoke([&]() -> Task<> {
            co_await time.sleep(5s);
            slept = true;
        });
        // One millisecond short of the 5 s sleep, then exactly on it: a timer fires once its due
        // time is reached, not after it is passed.
        time.advance(4999ms);
        QVERIFY(!slept);
        time.advance(1ms);
        QVERIFY(slept);

        // A task that never ends, bounded by a 20 s time-out: it fires without real waiting.
        Gate never;
        // withTimeout() cancels this token when the time runs out, which is how the abandoned work
        // can be told to stop.
        CancellationToken onTimeout;
        bool timedOut = false;
        auto bounded = coInvoke([&]() -> Task<> {
            try {
                co_await withTimeout(never.wait(), 20s, time, onTimeout);
            } catch (const TimeoutError &) {
                timedOut = true;
            }
        });
        // 19 s is still within the limit, and one more second reaches the 20 s.
        time.advance(19s);
        QVERIFY(!timedOut);
        time.advance(1s);
        QVERIFY(timedOut);
        QVERIFY(onTimeout.isCancelled());
        // Neither the finished sleep nor the time-out may leave a timer behind.
        QCOMPARE(time.pendingTimerCount(), 0);
    }

    void withTimeoutPassesResultAndStopsItsTimer()
    {
        ManualTime time;
        Gate gate;
        int result = 0;
        auto bounded = coInvoke([&]() -> Task<> { result = co_await withTimeout(gate.wait(), 20s, time); });
        // The limit is armed as soon as the wait begins.
        QCOMPARE(time.pendingTimerCount(), 1);
        gate.promise.setValue(5);
        QCOMPARE(result, 5);
        // A result in time removes the timer, so no late time-out can follow.
        QCOMPARE(time.pendingTimerCount(), 0);
    }

    void sleepEndsWithCancellation_data()
    {
        QTest::addColumn<bool>("destroyScheduler");
        QTest::newRow("token cancelled") << false;
        QTest::newRow("scheduler destroyed") << true;
    }
    void sleepEndsWithCancellation()
    {
        QFETCH(bool, destroyScheduler);
        // Held by pointer so that one row can destroy the scheduler under a running sleep.
        auto time = std::make_unique<ManualTime>();
        CancellationToken token;
        bool cancelled = false;
        auto sleeper = coInvoke([&]() -> Task<> {
            try {
                // Both ways out reach the sleeper as the same exception, so callers need a single
                // handler; the scheduler's end must not leave it suspended.
                co_await time->sleep(60s, token);
            } catch (const OperationCancelled &) {
                cancelled = true;
            }
        });
        if (destroyScheduler)
            time.reset();
        else
            token.cancel();
        QVERIFY(cancelled);
    }

    void periodicTimerFiresEachInterval()
    {
        ManualTime time;
        int ticks = 0;
        auto timer = time.periodic(60s, [&] { ++ticks; });
        // Ticks fall at 60 s and 120 s; the third would come at 180 s, one second later. A single
        // long advance must deliver each tick that falls within it.
        time.advance(179s);
        QCOMPARE(ticks, 2);
        timer.cancel();
        // An hour would hold 60 more ticks, so an unchanged count proves that the cancelled timer
        // is gone.
        time.advance(1h);
        QCOMPARE(ticks, 2);
    }

    void systemSchedulerFiresOnTheEventLoop()
    {
        SystemScheduler scheduler;
        int fired = 0;
        auto keep = scheduler.singleShot(0ms, [&] { ++fired; });
        // Cancelled before the event loop runs, so its 100 must not appear in the count.
        auto dropped = scheduler.singleShot(0ms, [&] { fired += 100; });
        dropped.cancel();
        // Even a delay of 0 ms fires from the event loop and not inside singleShot(), so the check
        // has to wait.
        QTRY_COMPARE(fired, 1);
        // A single shot that has fired no longer counts as active, though its handle still exists.
        QVERIFY(!keep.isActive());
        test::await(scheduler.sleep(1ms));
    }

    void spawnLogsEscapedFailuresAsCrash()
    {
        // Captures the log records, which are the only trace of a failure in work that nobody
        // awaits.
        test::InstalledLogger installed;
        spawn([]() -> Task<> {
            throw std::runtime_error("kaput");
            co_return;
        }(),
              QStringLiteral("test.work"));
        spawn([]() -> Task<> {
            throw OperationCancelled();
            co_return;
        }(),
              QStringLiteral("test.cancelled"));
        // Two tasks failed but one record is expected: cancellation is a normal way to end and is
        // not logged.
        QCOMPARE(installed.sink.records.size(), std::size_t(1));
        const auto &record = installed.sink.records.front();
        QCOMPARE(record.tag, QStringLiteral("app.crash"));
        QCOMPARE(record.level, LogLevel::error);
        // The label given to spawn() tells which work failed, while the exception's own text goes
        // into the separate error field.
        QVERIFY(record.message.contains(u"test.work"));
        QCOMPARE(record.error, std::optional<QString>(QStringLiteral("kaput")));
    }
};

QAVI_TEST_GUILESS_MAIN(TestAsyncKit)
#include "tst_async_kit.moc"
