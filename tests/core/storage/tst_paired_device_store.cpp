/*
 * Checks how the record of a paired device is turned into JSON, stored under one key and read
 * back, and how its controller behaves on top of that. Tests plant text directly in an in-memory
 * keychain or inspect what a write left there, so the stored format itself is fixed and not just
 * the round trip. Reading has three outcomes: a record, no record, or a format error that leaves
 * the stored text alone. The controller tests then cover queued saves and the error state after
 * such a format error.
 */
#include "core/json/stored_json.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/record_format_error.h"
#include "core/time/iso8601.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QTest>
#include <QTimeZone>

using namespace qavi;
using qavi::test::InMemorySecureStore;

namespace {

// Spelled out here so that a changed key in the store makes these tests fail; records saved under
// the old key would no longer be found.
const QString kItem = QStringLiteral("qavi_paired_device");

// Holds non-ASCII names and a time with milliseconds, so a round trip also shows that neither text
// encoding nor the fraction of a second is lost.
PairedDeviceInfo sample()
{
    return PairedDeviceInfo{QStringLiteral("dev-7"),  QStringLiteral("zone-3"), QStringLiteral("Tầng 2"),
                            QStringLiteral("Quầy"),   QStringLiteral("linux"),  QStringLiteral("active"),
                            parseIsoInstant(u"2026-03-29T01:00:00.123Z")};
}

// Builds a new keychain for each call, so one row's text cannot influence the next.
std::optional<PairedDeviceInfo> readText(const QString &text)
{
    InMemorySecureStore secure;
    secure.items.insert(kItem, text);
    SecurePairedDeviceStore store(secure);
    return test::await(store.read());
}

} // namespace

class TestPairedDeviceStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writesTheDocumentInKeyOrder()
    {
        InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        test::await(store.write(sample()));
        // Compares the whole text, so the order of the keys, the three-digit milliseconds and the
        // unescaped non-ASCII letters are all part of what is fixed here.
        QCOMPARE(secure.items.value(kItem),
                 QStringLiteral(R"({"deviceId":"dev-7","zoneId":"zone-3","zoneName":"Tầng 2","name":"Quầy",)"
                                R"("platform":"linux","status":"active","pairedAt":"2026-03-29T01:00:00.123Z"})"));
        QCOMPARE(test::await(store.read()), std::optional<PairedDeviceInfo>(sample()));

        auto withoutTime = sample();
        // A missing time leaves the key out altogether; it is not written as null.
        withoutTime.pairedAt.reset();
        test::await(store.write(withoutTime));
        QVERIFY(!secure.items.value(kItem).contains(u"pairedAt"));
    }

    void pairedAtIsWrittenInUtcWhateverZoneItCameFrom()
    {
        // 08:30 in Ho Chi Minh City is 01:30 UTC.
        const QDateTime local(QDate(2026, 3, 29), QTime(8, 30), QTimeZone("Asia/Ho_Chi_Minh"));
        auto info = sample();
        // Milliseconds since the epoch carry no time zone, so the local zone is gone from here on.
        // The text shows ".000" even though the fraction is zero.
        info.pairedAt = UtcTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
        const auto json = info.toJson();
        QCOMPARE(QString::fromStdString(json["pairedAt"].get<std::string>()), QStringLiteral("2026-03-29T01:30:00.000Z"));
    }

    void readsStoredDocuments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<PairedDeviceInfo>>("expected");

        // The fields not set here keep their defaults. The matching document lacks those keys too,
        // so the row also shows that missing keys are accepted.
        PairedDeviceInfo legacy;
        legacy.deviceId = QStringLiteral("dev-1");
        legacy.zoneId = QStringLiteral("branch-9");
        legacy.zoneName = QStringLiteral("Lobby");
        QTest::newRow("older branchId stands in for zoneId")
            << QStringLiteral(R"({"deviceId":"dev-1","branchId":"branch-9","zoneName":"Lobby"})") << std::optional(legacy);

        auto zoneWins = legacy;
        zoneWins.zoneId = QStringLiteral("zone-1");
        QTest::newRow("zoneId wins over branchId")
            << QStringLiteral(R"({"deviceId":"dev-1","zoneId":"zone-1","branchId":"branch-9","zoneName":"Lobby"})")
            << std::optional(zoneWins);
        QTest::newRow("null zoneId falls back too")
            << QStringLiteral(R"({"deviceId":"dev-1","zoneId":null,"branchId":"branch-9","zoneName":"Lobby"})")
            << std::optional(legacy);

        // A pairedAt string that cannot be parsed costs only that field; the rest of the record is
        // kept. A pairedAt of the wrong JSON type is treated differently and fails the whole read.
        auto noTime = sample();
        noTime.pairedAt.reset();
        QTest::newRow("pairedAt that is no date-time is absent")
            << QStringLiteral(R"({"deviceId":"dev-7","zoneId":"zone-3","zoneName":"Tầng 2","name":"Quầy",)"
                              R"("platform":"linux","status":"active","pairedAt":"yesterday"})")
            << std::optional(noTime);

        QTest::newRow("empty text") << QString() << std::optional<PairedDeviceInfo>();
        // An array, a string and null are valid JSON but not objects. They read as "no record" and
        // do not raise a format error.
        QTest::newRow("JSON array") << QStringLiteral("[1,2]") << std::optional<PairedDeviceInfo>();
        QTest::newRow("JSON string") << QStringLiteral(R"("dev-1")") << std::optional<PairedDeviceInfo>();
        QTest::newRow("JSON null") << QStringLiteral("null") << std::optional<PairedDeviceInfo>();
        // An object without any keys is still a record, with all fields at their defaults, and so
        // differs from the "no record" rows above.
        QTest::newRow("empty object") << QStringLiteral("{}") << std::optional(PairedDeviceInfo{});
    }
    void readsStoredDocuments()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<PairedDeviceInfo>, expected);
        QCOMPARE(readText(text), expected);
    }

    // Apart from the text that is not JSON, these rows hold a value of the wrong type for a known
    // key. Such a value is not treated as missing, and the branchId fallback is checked in the
    // same way.
    void undecodableDocumentsFail_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << QStringLiteral("{deviceId:");
        QTest::newRow("number as deviceId") << QStringLiteral(R"({"deviceId":42})");
        QTest::newRow("object as status") << QStringLiteral(R"({"status":{}})");
        QTest::newRow("number as pairedAt") << QStringLiteral(R"({"pairedAt":1700000000})");
        QTest::newRow("number as branchId when zoneId missing") << QStringLiteral(R"({"branchId":7})");
    }
    void undecodableDocumentsFail()
    {
        QFETCH(QString, text);
        InMemorySecureStore secure;
        secure.items.insert(kItem, text);
        SecurePairedDeviceStore store(secure);
        // The exception comes out of awaiting the read, so the caller can tell a damaged record
        // from an absent one.
        QVERIFY_THROWS_EXCEPTION(RecordFormatError, test::await(store.read()));
        // Nothing repairs or deletes the item.
        QCOMPARE(secure.items.value(kItem), text);
    }

    void copyWith()
    {
        const auto info = sample();
        // Without arguments the copy equals the original. With a time, pairedAt is replaced and
        // the checked fields deviceId and status stay as they were.
        QCOMPARE(info.copyWith(), info);
        const auto later = UtcTime(std::chrono::seconds(1800000000));
        const auto copy = info.copyWith(later);
        QCOMPARE(copy.pairedAt, std::optional<UtcTime>(later));
        QCOMPARE(copy.deviceId, info.deviceId);
        QCOMPARE(copy.status, info.status);
    }

    void controllerWritesInCallOrder()
    {
        test::ManualTime time;
        InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        PairedDeviceController controller(store, time);
        // The in-memory store answers without suspending, so the first read has already finished
        // when the constructor returns and no waiting is needed.
        QCOMPARE(controller.state(), PairedDeviceController::State::data(std::nullopt));

        std::vector<PairedDeviceController::State> published;
        connect(&controller, &StoredValueControllerBase::changed, this,
                [&] { published.push_back(controller.state()); });
        auto first = sample();
        auto second = sample();
        second.name = QStringLiteral("Quầy 2");
        // Both saves are started before either is awaited, which makes the order of the calls, not
        // the order of awaiting, decide what is stored last.
        auto a = controller.save(first);
        auto b = controller.save(second);
        test::await(std::move(a));
        test::await(std::move(b));
        // Two writes are expected: the older save is not skipped although a newer one follows it.
        QCOMPARE(secure.writes, 2);
        QCOMPARE(test::await(store.read()), std::optional(second));
        QVERIFY(!published.empty());
        // Only the last published state is checked, so this test leaves open whether the first
        // save is published as well.
        QCOMPARE(published.back(), PairedDeviceController::State::data(second));

        test::await(controller.clear());
        QVERIFY(!secure.items.contains(kItem));
        QCOMPARE(controller.current(), std::nullopt);
    }

    void controllerEndsInErrorOnAnUndecodableRecord()
    {
        test::ManualTime time;
        InMemorySecureStore secure;
        secure.items.insert(kItem, QStringLiteral("{not json"));
        SecurePairedDeviceStore store(secure);
        PairedDeviceController controller(store, time);
        // The stored text is not valid JSON, so the first read ends in an error during
        // construction. No retry is scheduled, since the same text would fail again.
        QVERIFY(controller.state().hasError());
        QVERIFY(!controller.retryPending());
    }
};

QAVI_TEST_GUILESS_MAIN(TestPairedDeviceStore)
#include "tst_paired_device_store.moc"
