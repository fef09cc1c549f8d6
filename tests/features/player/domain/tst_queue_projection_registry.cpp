// The registry that hands the latest queue projection to its consumers.

#include "core/async/promise.h"
#include "features/player/domain/queue_projection_registry.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// The track id is derived from the generation, so projection(5) carries "t5". Other fields keep
// their defaults, which leaves the generation as the value these tests tell projections apart by.
EffectiveQueueProjection projection(qint64 generation)
{
    EffectiveQueueProjection p;
    p.generation = generation;
    p.currentTrackId = QStringLiteral("t%1").arg(generation);
    return p;
}

} // namespace

class TestQueueProjectionRegistry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Both kinds of stale publish are covered after the first 5: an equal generation and a lower
    // one. The subscriber must see a single 5, and latest() must still hold it.
    void generationsOnlyGrow()
    {
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        QList<qint64> seen;
        auto subscription = registry.subscribe([&](const auto &p) { seen << p.generation; });
        registry.publish(projection(5));
        registry.publish(projection(5));
        registry.publish(projection(4));
        QCOMPARE(seen, QList<qint64>{5});
        QCOMPARE(registry.latest()->generation, qint64(5));
        int drops = 0;
        // Records are filtered by message instead of counted as a whole, so other log lines do not
        // disturb the result. The repeated 5 and the 4 give the two drops, each naming 5 as the
        // latest.
        for (const auto &record : log.sink.records) {
            if (record.message.startsWith(u"dropped non-monotonic queue projection generation")) {
                ++drops;
                QVERIFY(record.message.endsWith(u"(latest 5)"));
                QCOMPARE(record.tag, QStringLiteral("player.queueProjection"));
            }
        }
        QCOMPARE(drops, 2);
        // The result lies one above the larger of the latest generation and the argument: with 5
        // published, 2 gives 6 and 9 gives 10.
        QCOMPARE(registry.nextGeneration(2), qint64(6));
        QCOMPARE(registry.nextGeneration(9), qint64(10));
    }

    // The throwing consumer is subscribed first, so the healthy one only sees generation 1 if the
    // exception is caught per consumer. It is logged with the generation in the message and what()
    // as the error.
    void aFailingConsumerDoesNotStopTheOthers()
    {
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        auto failing = registry.subscribe([](const auto &) { throw std::runtime_error("consumer broke"); });
        QList<qint64> seen;
        auto healthy = registry.subscribe([&](const auto &p) { seen << p.generation; });
        registry.publish(projection(1));
        QCOMPARE(seen, QList<qint64>{1});
        QCOMPARE(log.sink.records.back().message, QStringLiteral("queue projection consumer failed for generation 1"));
        QCOMPARE(log.sink.records.back().error, std::optional<QString>(QStringLiteral("consumer broke")));
    }

    // Three publishes happen before anyone listens. The subscriber is called inside subscribe()
    // with 3 alone, so there is no replay of 1 and 2.
    void aLateSubscriberGetsOnlyTheLatestAtOnce()
    {
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        registry.publish(projection(1));
        registry.publish(projection(2));
        registry.publish(projection(3));
        QList<qint64> seen;
        auto subscription = registry.subscribe([&](const auto &p) { seen << p.generation; });
        QCOMPARE(seen, QList<qint64>{3});
    }

    void cancellingDuringDeliverySkipsThatConsumer()
    {
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        // Declared ahead of the first consumer because that lambda captures it by reference; the
        // real subscription is assigned two statements later, before anything is published.
        QueueProjectionSubscription second;
        int secondCalls = 0;
        auto first = registry.subscribe([&](const auto &) { second.cancel(); });
        second = registry.subscribe([&](const auto &) { ++secondCalls; });
        // The first consumer cancels the second while this publish is still being delivered. A
        // count of 0 shows that cancellation is looked at right before each call, not just when
        // delivery starts.
        registry.publish(projection(1));
        QCOMPARE(secondCalls, 0);
        second.cancel();
        QVERIFY(second.isCancelled());
    }

    // The consumer's task suspends on the future during publish() and throws only once the promise
    // is fulfilled. Its failure must still be logged with generation 4, the one it was called for.
    void anAsynchronousConsumerFailingLaterIsLogged()
    {
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        Promise<void> later;
        const auto laterFuture = later.future();
        auto failingLater = registry.subscribeAsync([laterFuture](const auto &) -> Task<> {
            co_await laterFuture;
            throw std::runtime_error("consumer broke later");
        });
        QList<qint64> seen;
        auto healthy = registry.subscribe([&](const auto &p) { seen << p.generation; });
        registry.publish(projection(4));
        QCOMPARE(seen, QList<qint64>{4});
        // Taken after publish(), so the one extra record can only come from the resumed task. No
        // event loop runs in between, which means setValue() has to resume the consumer directly.
        const auto before = log.sink.records.size();
        later.setValue();
        QCOMPARE(log.sink.records.size(), before + 1);
        QCOMPARE(log.sink.records.back().message, QStringLiteral("queue projection consumer failed for generation 4"));
        QCOMPARE(log.sink.records.back().error, std::optional<QString>(QStringLiteral("consumer broke later")));
    }
};

QAVI_TEST_GUILESS_MAIN(TestQueueProjectionRegistry)
#include "tst_queue_projection_registry.moc"
