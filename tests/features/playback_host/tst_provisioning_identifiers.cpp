/*
 * Checks how provisioning identifiers are parsed, formatted and generated, then how an operation
 * record becomes JSON and survives a round trip through secure storage. The identifier tests go
 * first from UUID text to 16 bytes and back, then through RecoveryOperationId, which accepts
 * version 4 only. The record tests build on those ids: one pins the JSON byte for byte, the others
 * drive SecureProvisioningOperationStore over an in-memory secure store. Failure messages are
 * compared as exact text, so rewording one breaks these tests. Tests share only the constants and
 * the record builder; those that need a store build their own.
 */
#include "core/storage/record_format_error.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/domain/provisioning_identifiers.h"
#include "support/in_memory_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

// The third group starts with 4, the version, and the fourth with 9, binary 1001, whose top bits
// 10 are the variant that version 4 requires.
const QString kV4 = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
// Well-formed UUID text whose third group starts with 1, so it passes the plain UUID check and
// fails only the version 4 one.
const QString kV1 = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Builds a registration record with every optional field set except the last, the device id. The
// id is fixed to kV4, so a test can clear the stored record by parsing kV4 again. The device name
// holds a non-ASCII letter to exercise UTF-8 on the way out and back.
LocalProvisioningOperation registration(LocalProvisioningPhase phase)
{
    return LocalProvisioningOperation{RecoveryOperationId::parse(kV4), LocalProvisioningKind::registration, phase,
                                      QStringLiteral("linux"), QStringLiteral("0.15.1"), QStringLiteral("zone-1"),
                                      QStringLiteral("Quầy bar"), std::nullopt};
}

} // namespace

class TestProvisioningIdentifiers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before uuidTexts and runs that test once per row. The two failure columns
    // are separate because a text may be a sound UUID without being version 4.
    void uuidTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("bytesFailure");
        QTest::addColumn<QString>("v4Failure");
        QTest::newRow("canonical v4") << kV4 << "<no failure>" << "<no failure>";
        // Upper case is refused rather than folded, so an identifier has a single accepted
        // spelling and texts can be compared directly.
        QTest::newRow("upper case") << kV4.toUpper() << "invalid UUID" << "invalid UUID";
        QTest::newRow("braces") << (u'{' + kV4 + u'}') << "invalid UUID" << "invalid UUID";
        QTest::newRow("trailing line break") << (kV4 + u'\n') << "invalid UUID" << "invalid UUID";
        QTest::newRow("version 1") << kV1 << "<no failure>" << "invalid UUIDv4";
        // Still 36 characters with the same hex digits, but the first hyphen sits at index 9
        // instead of 8, so checking length and digits alone would let it through.
        QTest::newRow("hyphen moved") << QStringLiteral("3f2504e04-f89-41d3-9a0c-0305e82c3301") << "invalid UUID"
                                      << "invalid UUID";
        QTest::newRow("empty") << QString() << "invalid UUID" << "invalid UUID";
        // The fourth group starts with 7, binary 0111, so its top bits are 01 instead of 10. The
        // version digit is still 4, which shows that the variant is checked on its own.
        QTest::newRow("wrong variant") << QStringLiteral("3f2504e0-4f89-41d3-7a0c-0305e82c3301") << "<no failure>"
                                       << "invalid UUIDv4";
    }
    void uuidTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, bytesFailure);
        QFETCH(QString, v4Failure);
        QCOMPARE(test::failureText<RecordFormatError>([&] { uuidBytes(text); }), bytesFailure);
        QCOMPARE(test::failureText<RecordFormatError>([&] { uuidV4Bytes(text); }), v4Failure);
        // Rows that parse must also format back to the very same text; rows that fail have no
        // bytes to format.
        if (bytesFailure == u"<no failure>")
            QCOMPARE(uuidText(uuidBytes(text)), text);
    }

    void uuidTextOfBytes()
    {
        QCOMPARE(uuidText(QByteArray(16, '\0')), QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QCOMPARE(test::failureText<RecordFormatError>([] { uuidText(QByteArray(15, '\0')); }),
                 QStringLiteral("invalid UUID"));
    }

    void wireIdentifiers()
    {
        // The bytes have the right length but carry version 1. The message differs from the
        // "invalid UUIDv4" of the text functions, because fromWire reports under its own wording.
        QCOMPARE(test::failureText<RecordFormatError>([] { RecoveryOperationId::fromWire(uuidBytes(kV1)); }),
                 QStringLiteral("invalid provisioning operation identifier"));
        QCOMPARE(test::failureText<RecordFormatError>([] { RecoveryOperationId::fromWire(QByteArray(17, '\x40')); }),
                 QStringLiteral("invalid provisioning operation identifier"));
        const RecoveryOperationId id = RecoveryOperationId::fromWire(uuidBytes(kV4));
        QCOMPARE(id.text(), kV4);
        QVERIFY(id == RecoveryOperationId::parse(kV4));
        // Each call hands out a copy of its own.
        QByteArray first = id.wireBytes();
        // Overwrites the returned array; the id must still give its old bytes afterwards.
        first.fill('\0');
        QCOMPARE(id.wireBytes(), uuidBytes(kV4));
    }

    void generatedIdsAreVersion4()
    {
        for (int i = 0; i < 500; ++i) {
            const QString text = RecoveryOperationId::generate().text();
            // Index 14 is the first digit of the third group, the version. Index 19 is the first
            // digit of the fourth, where top bits 10 leave only 8, 9, a or b.
            QCOMPARE(text.at(14), QLatin1Char('4'));
            QVERIFY2(QStringLiteral("89ab").contains(text.at(19)), qPrintable(text));
            QCOMPARE(RecoveryOperationId::parse(text).text(), text);
        }
        // Whatever the random source gives, the version and variant bits are forced.
        const auto ones = [](QByteArray &buffer) { buffer.fill('\xff'); };
        // With every bit set, byte 6 goes from ff to 4f and byte 8 from ff to bf, while the other
        // bytes stay as the source filled them.
        QCOMPARE(RecoveryOperationId::generate(ones).text(), QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
        const auto zeros = [](QByteArray &buffer) { buffer.fill('\0'); };
        QCOMPARE(RecoveryOperationId::generate(zeros).text(), QStringLiteral("00000000-0000-4000-8000-000000000000"));
    }

    void recordJson()
    {
        // Compared as bytes, so member order matters as well as content, and the device name must
        // appear as raw UTF-8 rather than as an escape.
        QCOMPARE(toCompactJson(registration(LocalProvisioningPhase::prepared).toJson()),
                 QByteArray("{\"operationId\":\"" + kV4.toLatin1()
                            + "\",\"kind\":\"registration\",\"phase\":\"prepared\",\"platform\":\"linux\",\"appVersion\":\"0.15.1\","
                              "\"zoneId\":\"zone-1\",\"deviceName\":\"Quầy bar\"}"));
        const LocalProvisioningOperation pairing{RecoveryOperationId::parse(kV4), LocalProvisioningKind::pairing,
                                                 LocalProvisioningPhase::pairingStarting, QStringLiteral("linux"),
                                                 QStringLiteral("0.15.1"), std::nullopt, std::nullopt, std::nullopt};
        // Empty optionals are left out altogether, not written as null.
        QCOMPARE(toCompactJson(pairing.toJson()),
                 QByteArray("{\"operationId\":\"" + kV4.toLatin1()
                            + "\",\"kind\":\"pairing\",\"phase\":\"pairingStarting\",\"platform\":\"linux\",\"appVersion\":\"0.15.1\"}"));
        const auto committed = pairing.copyWith(LocalProvisioningPhase::committed, QStringLiteral("device-1"));
        QCOMPARE(committed.deviceId, std::optional<QString>(QStringLiteral("device-1")));
        // Leaving out the device id keeps the one already there, so a later phase change doesn't
        // lose it.
        QCOMPARE(committed.copyWith(LocalProvisioningPhase::acknowledged).deviceId, committed.deviceId);
    }

    // What the operation store makes of stored texts.
    void storedRecords_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("phase"); // the phase read, or the failure
        const QByteArray id = kV4.toLatin1();
        // Starts with the quote that closes the phase value and ends without a brace, so a row
        // stops right after the phase name and can append more members before closing the object.
        const QByteArray tail = "\",\"platform\":\"linux\",\"appVersion\":\"0.15.1\"";
        QTest::newRow("prepared") << QByteArray("{\"operationId\":\"" + id + "\",\"kind\":\"pairing\",\"phase\":\"prepared"
                                                 + tail + "}")
                                  << "prepared";
        QTest::newRow("capitalised phase")
            << QByteArray("{\"operationId\":\"" + id + "\",\"kind\":\"pairing\",\"phase\":\"Prepared" + tail + "}")
            << "Provisioning operation state is unavailable.";
        QTest::newRow("missing kind") << QByteArray("{\"operationId\":\"" + id + "\",\"phase\":\"prepared" + tail + "}")
                                      << "Provisioning operation state is unavailable.";
        // A null optional member and an unknown one are both tolerated, while the next row shows
        // that an optional member of the wrong type rejects the whole record.
        QTest::newRow("zone id null, extra member")
            << QByteArray("{\"operationId\":\"" + id + "\",\"kind\":\"registration\",\"phase\":\"committed" + tail
                          + ",\"zoneId\":null,\"deviceId\":\"d\",\"extra\":[1]}")
            << "committed";
        QTest::newRow("device id a number")
            << QByteArray("{\"operationId\":\"" + id + "\",\"kind\":\"pairing\",\"phase\":\"committed" + tail
                          + ",\"deviceId\":7}")
            << "Provisioning operation state is unavailable.";
        QTest::newRow("version 1 operation id")
            << QByteArray("{\"operationId\":\"" + kV1.toLatin1() + "\",\"kind\":\"pairing\",\"phase\":\"prepared" + tail
                          + "}")
            << "Provisioning operation state is unavailable.";
        QTest::newRow("not json") << QByteArray("{") << "Provisioning operation state is unavailable.";
        QTest::newRow("a list") << QByteArray("[]") << "Provisioning operation state is unavailable.";
    }
    void storedRecords()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, phase);
        test::InMemorySecureStore secure;
        SecureProvisioningOperationStore store(secure, QStringLiteral("host"));
        // Pins the key, whose last part is the name given to the constructor. Changing it would
        // leave records stored under the old key unfound.
        QCOMPARE(store.item(), QStringLiteral("qavi.playback_host.provisioning.operation.host"));
        // Puts the text straight into the backing store, since write() takes a record and couldn't
        // produce malformed JSON.
        secure.items.insert(store.item(), QString::fromUtf8(stored));
        QString read;
        try {
            const auto record = test::await(store.read());
            read = provisioningPhaseName(record->phase);
        } catch (const ProvisioningOperationStoreException &error) {
            // A failure lands in the same variable as a phase name, so one column serves both
            // outcomes. Only the store's own exception type is caught; a parser error leaking
            // through would fail the test.
            read = QString::fromUtf8(error.what());
        }
        QCOMPARE(read, phase);
    }

    void storeWritesReadsAndClears()
    {
        test::InMemorySecureStore secure;
        SecureProvisioningOperationStore store(secure, QStringLiteral("host"));
        QCOMPARE(test::await(store.read()), std::nullopt);
        // Clearing with nothing stored succeeds.
        test::await(store.clear(RecoveryOperationId::generate()));

        test::await(store.write(registration(LocalProvisioningPhase::dispatching)));
        const auto read = test::await(store.read());
        QVERIFY(read);
        QCOMPARE(read->phase, LocalProvisioningPhase::dispatching);
        QCOMPARE(read->zoneId, std::optional<QString>(QStringLiteral("zone-1")));
        QCOMPARE(read->deviceName, std::optional<QString>(QStringLiteral("Quầy bar")));

        // Another operation's clear fails and keeps the record.
        QCOMPARE(test::failureOf(store.clear(RecoveryOperationId::generate())),
                 QStringLiteral("Provisioning operation state is unavailable."));
        QVERIFY(test::await(store.read()));
        test::await(store.clear(RecoveryOperationId::parse(kV4)));
        QCOMPARE(test::await(store.read()), std::nullopt);
        // The entry itself must be gone, not merely blanked so that it reads as absent.
        QVERIFY(!secure.items.contains(store.item()));
    }

    void storeFailuresAreItsOwn()
    {
        test::InMemorySecureStore secure;
        SecureProvisioningOperationStore store(secure, QStringLiteral("host"));
        secure.failWrites = true;
        QCOMPARE(test::failureOf(store.write(registration(LocalProvisioningPhase::prepared))),
                 QStringLiteral("Provisioning operation state is unavailable."));
        // Writes are restored before reads are made to fail, so each failure is provoked alone.
        // Both must surface as the store's single message.
        secure.failWrites = false;
        secure.failReads = true;
        QCOMPARE(test::failureOf(store.read()), QStringLiteral("Provisioning operation state is unavailable."));
    }
};

// Q_OBJECT is used in a .cpp here, so the moc output has to be included after the class; without
// it the meta-object code would be missing at link time.
QAVI_TEST_GUILESS_MAIN(TestProvisioningIdentifiers)
#include "tst_provisioning_identifiers.moc"
