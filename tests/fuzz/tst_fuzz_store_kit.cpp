// The helpers that fuzz targets over stores share: a task run to its end gives its value, and a
// failing one its error at once (a replay that hits an error must show it, not wait for ever).

#include "../../fuzz/fuzz_store_kit.h"
#include "support/test_main.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <stdexcept>

using namespace qavi;

namespace {

// Suspends once on the event loop before it ends, as store operations do.
Task<int> afterATurn(bool fail)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (fail)
        throw std::runtime_error("store failed");
    co_return 7;
}

Task<> voidAfterATurn(bool fail)
{
    const int value = co_await afterATurn(fail);
    Q_UNUSED(value);
}

} // namespace

class TestFuzzStoreKit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // A finish() that went on waiting would otherwise show only as the test's time-out.
        m_watchdog.setSingleShot(true);
        QObject::connect(&m_watchdog, &QTimer::timeout, [] { qFatal("finish() did not return"); });
        m_watchdog.start(10'000);
    }
    void cleanup() { m_watchdog.stop(); }

    void finishGivesTheValue()
    {
        QCOMPARE(fuzz::finish(afterATurn(false)), 7);
        fuzz::finish(voidAfterATurn(false));
    }

    void finishRethrowsAFailureAfterASuspension_data()
    {
        QTest::addColumn<bool>("returnsValue");
        QTest::newRow("Task<int>") << true;
        QTest::newRow("Task<void>") << false;
    }
    void finishRethrowsAFailureAfterASuspension()
    {
        QFETCH(bool, returnsValue);
        if (returnsValue)
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, fuzz::finish(afterATurn(true)));
        else
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, fuzz::finish(voidAfterATurn(true)));
    }

private:
    QTimer m_watchdog;
};

QAVI_TEST_GUILESS_MAIN(TestFuzzStoreKit)
#include "tst_fuzz_store_kit.moc"
