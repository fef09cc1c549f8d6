// The program's application object as the last line behind the event loop: a throw from a timer's
// handler, a signal's handler or a posted call is recorded as an error naming the receiver's class
// and the event, and the event loop goes on delivering.

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "core/logging/guarded_application.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <stdexcept>

using namespace qavi;
using namespace qavi::test;

namespace {

// A signal of our own, connected to a throwing handler.
class Announcer : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void announced();
};

// The app.crash errors recorded so far.
std::vector<LogRecord> crashesIn(const RecordingSink &sink)
{
    std::vector<LogRecord> found;
    for (const auto &record : sink.records)
        if (record.tag == u"app.crash" && record.level == LogLevel::error)
            found.push_back(record);
    return found;
}

} // namespace

class TestGuardedApplication : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aThrowFromAnEventHandlerIsRecordedWithItsPlaceAndTheLoopGoesOn_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("place");
        QTest::newRow("a timer's handler") << u"timer"_qs << u"QTimer (event Timer)"_qs;
        QTest::newRow("the scheduler's timer") << u"scheduler"_qs << u"qavi::SystemScheduler (event Timer)"_qs;
        QTest::newRow("a signal's handler") << u"signal"_qs << u"QTimer (event Timer)"_qs;
        QTest::newRow("a queued signal's handler") << u"queued signal"_qs << u"Announcer (event MetaCall)"_qs;
        QTest::newRow("a posted call") << u"posted call"_qs << u"QObject (event MetaCall)"_qs;
    }

    void aThrowFromAnEventHandlerIsRecordedWithItsPlaceAndTheLoopGoesOn()
    {
        QFETCH(QString, path);
        QFETCH(QString, place);
        InstalledLogger log;
        const auto thrower = [] { throw std::runtime_error("handler broke"); };

        QTimer timer;
        timer.setSingleShot(true);
        timer.setInterval(1);
        Announcer announcer;
        QObject context;
        Scheduler::Timer scheduled;
        if (path == u"timer") {
            connect(&timer, &QTimer::timeout, &context, thrower);
            timer.start();
        } else if (path == u"scheduler") {
            scheduled = Scheduler::system().singleShot(std::chrono::milliseconds(1), thrower);
        } else if (path == u"signal") {
            // Emitted from a timer: the handler runs inside the timer's event.
            connect(&announcer, &Announcer::announced, &context, thrower);
            connect(&timer, &QTimer::timeout, &announcer, &Announcer::announced);
            timer.start();
        } else if (path == u"queued signal") {
            connect(&announcer, &Announcer::announced, &announcer, thrower, Qt::QueuedConnection);
            Q_EMIT announcer.announced();
        } else {
            QMetaObject::invokeMethod(&context, thrower, Qt::QueuedConnection);
        }

        QTRY_COMPARE(crashesIn(log.sink).size(), std::size_t(1));
        const LogRecord record = crashesIn(log.sink).front();
        QVERIFY2(record.message.contains(place), qPrintable(record.message));
        QCOMPARE(record.error, std::optional<QString>(u"handler broke"_qs));

        // The loop goes on: what comes next is delivered, and nothing more was recorded.
        bool later = false;
        QTimer::singleShot(1, &context, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(crashesIn(log.sink).size(), std::size_t(1));
    }

    void aThrowOnAnotherThreadIsRecordedOnTheApplicationsThread()
    {
        InstalledLogger log;
        QThread worker;
        auto *onWorker = new QObject;
        onWorker->moveToThread(&worker);
        connect(&worker, &QThread::finished, onWorker, &QObject::deleteLater);
        worker.start();
        QMetaObject::invokeMethod(
            onWorker, [] { throw std::runtime_error("worker broke"); }, Qt::QueuedConnection);
        QTRY_COMPARE(crashesIn(log.sink).size(), std::size_t(1));
        QCOMPARE(crashesIn(log.sink).front().error, std::optional<QString>(u"worker broke"_qs));
        // The worker's loop goes on too.
        std::atomic<bool> later = false;
        QMetaObject::invokeMethod(onWorker, [&later] { later = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(later.load());
        worker.quit();
        worker.wait();
    }
};

QAVI_TEST_MAIN_WITH(qavi::GuardedApplication<QCoreApplication>, TestGuardedApplication)
#include "tst_guarded_application.moc"
