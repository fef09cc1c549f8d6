/*
 * Checks a short queue of device revocations still to be done, kept as one JSON array under a
 * single keychain key. Changing the queue means reading the array, altering it and writing it
 * back, so the tests look at order, the size limit and calls that overlap. Two kinds of failure
 * are kept apart: content that cannot be decoded is deleted and reads as empty, while an error
 * from the keychain itself reaches the caller. Several tests also make sure that the secret token
 * does not show up in texts meant for people.
 */
#include "core/json/stored_json.h"
#include "core/storage/pending_device_revoke_store.h"
#include "core/storage/record_format_error.h"
#include "core/time/iso8601.h"
#include "support/in_memory_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoroTimer>
#include <QTest>

using namespace qavi;
using qavi::test::InMemorySecureStore;

namespace {

const QString kItem = QStringLiteral("qavi_pending_device_revokes");

// Derives all fields from n, so records are easy to tell apart. The day is n % 9 + 1, for example
// 2 for n = 1 and 7 for n = 6; it stays between 1 and 9 and so fits the single digit after the
// "0". The parse result is dereferenced unchecked and relies on that.
PendingDeviceRevoke record(int n, std::int64_t attempts = 0)
{
    return PendingDeviceRevoke{QStringLiteral("dev-%1").arg(n), QStringLiteral("qdv_secret_token_%1").arg(n),
                               *parseIsoInstant(QStringLiteral("2026-02-0%1T10:00:00Z").arg(n % 9 + 1)), attempts};
}

// Reduces the queue to its ids in stored order, so one comparison covers both content and order.
QStringList deviceIds(const QList<PendingDeviceRevoke> &records)
{
    QStringList ids;
    for (const auto &r : records)
        ids << r.deviceId;
    return ids;
}

} // namespace

class TestPendingDeviceRevokeStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordJsonAndText()
    {
        const auto r = record(1, 2);
        QCOMPARE(QString::fromUtf8(toCompactJson(r.toJson())),
                 QStringLiteral(R"({"deviceId":"dev-1","token":"qdv_secret_token_1",)"
                                R"("signedOutAt":"2026-02-02T10:00:00.000Z","attempts":2})"));
        QCOMPARE(PendingDeviceRevoke::fromJson(r.toJson()), r);
        QCOMPARE(r.toString(), QStringLiteral("PendingDeviceRevoke(deviceId: dev-1, attempts: 2)"));
        // The text form is the one likely to end up in logs, so it names the device and the
        // attempts but leaves the token out. The JSON form above must contain it.
        QVERIFY(!r.toString().contains(r.token));
        // Returns a changed copy: 2 attempts become 3 there, while r is const and keeps its 2.
        QCOMPARE(r.withAttempt().attempts, 3);
        QCOMPARE(r.withAttempt().token, r.token);
    }

    void putKeepsTheNewestFiveAndWarnsWithoutTheToken()
    {
        test::InstalledLogger logger;
        InMemorySecureStore secure;
        SecurePendingDeviceRevokeStore store(secure);
        for (int n = 1; n <= 5; ++n)
            test::await(store.put(record(n)));
        // Five records fit without a warning. The sixth pushes out the oldest, dev-1, and only
        // that loss is logged.
        QVERIFY(logger.sink.records.empty());
        test::await(store.put(record(6)));
        QCOMPARE(deviceIds(test::await(store.readAll())),
                 (QStringList{"dev-2", "dev-3", "dev-4", "dev-5", "dev-6"}));
        QCOMPARE(logger.sink.records.size(), std::size_t(1));
        const auto &warning = logger.sink.records.front();
        QCOMPARE(warning.level, LogLevel::warn);
        QVERIFY(warning.message.contains(u"dev-1"));
        QVERIFY(!warning.message.contains(u"qdv_secret_token"));
        // The error text is logged beside the message and could leak the token just as well, so
        // both are checked.
        QVERIFY(!warning.error.value_or(QString()).contains(u"qdv_secret_token"));
    }

    void putReplacesAndMovesToTheEnd()
    {
        InMemorySecureStore secure;
        SecurePendingDeviceRevokeStore store(secure);
        for (int n = 1; n <= 3; ++n)
            test::await(store.put(record(n)));
        // The same device id replaces the earlier entry instead of adding a second one. The record
        // for dev-1 has the earliest signedOutAt of the three and still ends up last, so the queue
        // is ordered by the latest put and not by that time.
        test::await(store.put(record(1, 4)));
        const auto all = test::await(store.readAll());
        QCOMPARE(deviceIds(all), (QStringList{"dev-2", "dev-3", "dev-1"}));
        QCOMPARE(all.last().attempts, 4);
    }

    void removeWritesOnlyWhenSomethingWent()
    {
        InMemorySecureStore secure;
        SecurePendingDeviceRevokeStore store(secure);
        test::await(store.put(record(1)));
        const int writes = secure.writes;
        test::await(store.remove(QStringLiteral("dev-unknown")));
        // An unknown id leaves the write counter as it was, so a removal without effect does not
        // touch the keychain.
        QCOMPARE(secure.writes, writes);
        QVERIFY(secure.items.contains(kItem));

        // The last record removed: the item goes, no empty array stays.
        test::await(store.remove(QStringLiteral("dev-1")));
        QVERIFY(!secure.items.contains(kItem));
        QVERIFY(test::await(store.readAll()).isEmpty());
    }

    void concurrentPutsDoNotLoseRecords()
    {
        // A keychain that answers later: read-modify-writes would interleave without the chain.
        class SlowStore final : public SecureStore {
        public:
            Task<std::optional<QString>> read(QString key) override
            {
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
                co_return items.contains(key) ? std::optional(items.value(key)) : std::nullopt;
            }
            Task<> write(QString key, QString value) override
            {
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
                items.insert(key, value);
            }
            Task<> remove(QString key) override
            {
                items.remove(key);
                co_return;
            }
            QHash<QString, QString> items;
        } secure;
        // Two store objects share one keychain, so a chain kept inside each object would not be
        // enough. The first two puts would both read an empty queue, and the later write would
        // erase the other's record.
        SecurePendingDeviceRevokeStore a(secure);
        SecurePendingDeviceRevokeStore b(secure);
        // All three puts are started before the first is awaited, so they really overlap. The
        // expected order is the order of these calls.
        auto p1 = a.put(record(1));
        auto p2 = b.put(record(2));
        auto p3 = a.put(record(3));
        test::await(std::move(p1));
        test::await(std::move(p2));
        test::await(std::move(p3));
        QCOMPARE(deviceIds(test::await(a.readAll())), (QStringList{"dev-1", "dev-2", "dev-3"}));
    }

    // Each row holds one defect: a fractional count, a missing key, a wrong outer type and so on.
    // The row with one good record and one null shows that a single bad entry discards the whole
    // queue, not just itself.
    void unreadableQueueIsDeletedAndReadsEmpty_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("attempts 1.5")
            << QStringLiteral(R"([{"deviceId":"d","token":"t","signedOutAt":"2026-01-01T00:00:00Z","attempts":1.5}])");
        QTest::newRow("empty token")
            << QStringLiteral(R"([{"deviceId":"d","token":"","signedOutAt":"2026-01-01T00:00:00Z","attempts":0}])");
        QTest::newRow("missing deviceId")
            << QStringLiteral(R"([{"token":"t","signedOutAt":"2026-01-01T00:00:00Z","attempts":0}])");
        QTest::newRow("signedOutAt no date")
            << QStringLiteral(R"([{"deviceId":"d","token":"t","signedOutAt":"soon","attempts":0}])");
        QTest::newRow("one good, one null")
            << QStringLiteral(R"([{"deviceId":"d","token":"t","signedOutAt":"2026-01-01T00:00:00Z","attempts":0},null])");
        QTest::newRow("object, not array")
            << QStringLiteral(R"({"deviceId":"d","token":"t","signedOutAt":"2026-01-01T00:00:00Z","attempts":0})");
        QTest::newRow("not JSON") << QStringLiteral("[{");
    }
    void unreadableQueueIsDeletedAndReadsEmpty()
    {
        QFETCH(QString, text);
        InMemorySecureStore secure;
        secure.items.insert(kItem, text);
        SecurePendingDeviceRevokeStore store(secure);
        QVERIFY(test::await(store.readAll()).isEmpty());
        // Reading has a side effect here: the undecodable item is removed, so the next put starts
        // from an empty queue.
        QVERIFY(!secure.items.contains(kItem));
    }

    void fromJsonMessages()
    {
        // The expected message is a fixed sentence. It neither names the faulty field nor quotes
        // the record, so the token in it cannot reach a log through the exception.
        const Json bad = Json::parse(R"({"deviceId":"d","token":"t","signedOutAt":"2026","attempts":"1"})");
        try {
            PendingDeviceRevoke::fromJson(bad);
            QFAIL("no error");
        } catch (const RecordFormatError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Malformed pending device revoke record"));
        }
    }

    void keychainFailuresReachTheCaller()
    {
        InMemorySecureStore secure;
        SecurePendingDeviceRevokeStore store(secure);
        secure.failReads = true;
        // A failed read must not pass for an empty queue, or the caller would believe that nothing
        // is left to revoke.
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.readAll()));
        // put() reads before it writes, so a read error stops it too. Going on with an empty queue
        // would overwrite the records that could not be read.
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.put(record(1))));
        secure.failReads = false;
        secure.failWrites = true;
        // Here the read works and the write fails. The record for dev-1 is not kept for later,
        // which is why the final queue holds dev-2 alone.
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.put(record(1))));
        // The chain goes on after failures.
        secure.failWrites = false;
        test::await(store.put(record(2)));
        QCOMPARE(deviceIds(test::await(store.readAll())), QStringList{"dev-2"});
    }
};

QAVI_TEST_GUILESS_MAIN(TestPendingDeviceRevokeStore)
#include "tst_pending_device_revoke_store.moc"
