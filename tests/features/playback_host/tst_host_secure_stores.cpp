/*
 * Runs the device credential sink and the installation identity store against a real keyring and
 * checks both what they answer and which items they leave behind. Most tests plant raw items
 * through the shared keyring member, build a new sink or store over it, read through that and
 * compare the value or the refusal text; the others write through the sink or store and then look
 * at the raw items. The keyring is the only state that outlasts a test, so cleanup empties it
 * after every data row and each row may assume it starts with nothing stored. The asynchronous
 * calls are run to their end by the test helpers, so the steps of a test happen in the order
 * written.
 */
#include "core/storage/qtkeychain_secure_store.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

const QString kDevice = QStringLiteral("device-7");
const QString kCustomer = QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b");
const QString kBranch = QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9");
// The tests compare whole messages, so a change of wording in the stores must be repeated here. An
// id of the wrong size gives the first text, a stored record that breaks a rule the second. The
// third covers both an unusable stored identity and a request under another name.
const QString kUnavailable = QStringLiteral("Device credential storage is unavailable.");
const QString kDamaged = QStringLiteral("Device credential record is damaged.");
const QString kNoIdentity = QStringLiteral("Host installation identity is unavailable.");

// Describes the same player as metadataJson() does by default. Change the two together, or planted
// records and typed credentials stop meaning the same player.
DeviceProvisioningMetadata metadata(const QString &deviceId = kDevice)
{
    return DeviceProvisioningMetadata(deviceId, QStringLiteral("zone-1"), QStringLiteral("Sảnh chính"), kBranch,
                                      QStringLiteral("Chi nhánh 1"), QStringLiteral("Quầy bar"), QStringLiteral("linux"),
                                      QStringLiteral("active"), kCustomer, QStringLiteral("Quán Hạnh"), 5);
}

// The text is joined by hand without JSON escaping, so a device id with a quote or backslash would
// break it. maxDevices goes in as raw JSON rather than as a number, which lets a row put in a
// value such as 0 that the record must not hold.
QByteArray metadataJson(const QString &deviceId = kDevice, const QByteArray &maxDevices = "5")
{
    return "{\"deviceId\":\"" + deviceId.toUtf8()
        + "\",\"zoneId\":\"zone-1\",\"zoneName\":\"Sảnh chính\",\"branchId\":\"" + kBranch.toLatin1()
        + "\",\"branchName\":\"Chi nhánh 1\",\"name\":\"Quầy bar\",\"platform\":\"linux\",\"status\":\"active\",\"customerId\":\""
        + kCustomer.toLatin1() + "\",\"customerName\":\"Quán Hạnh\",\"maxDevices\":" + maxDevices + "}";
}

// Takes the key prefix from the sink itself, so planted items land where the sink looks. It is
// fixed to kDevice; items of another player cannot be reached through it.
QString itemOf(const QString &suffix)
{
    return SecureDeviceCredentialSink::deviceKey(kDevice) + suffix;
}

} // namespace

// The host's secure stores on the real Secret Service of the private D-Bus session.
class TestHostSecureStores : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A skip raised here makes Qt Test pass over all the test functions, so a run without a
    // session bus reports a skip instead of a row of keyring failures.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
    }

    // Qt Test calls this after each data row, not just after each function. Rows share the same
    // item names, so a leftover record or identity would decide the outcome of the next row.
    void cleanup()
    {
        SecureDeviceCredentialSink sink(m_keyring);
        // A failure while clearing the credential is swallowed so that the identity item below is
        // still removed.
        try {
            test::await(sink.clear(kDevice));
        } catch (...) {
        }
        test::await(m_keyring.remove(SecureHostInstallationIdentityStore::kItem));
    }

    // The size is counted in UTF-8 bytes. U+1EA1 takes three bytes, so 86 of them make 258 bytes
    // although the string has only 86 characters; a count of characters would let that row
    // through.
    void deviceIdsOfTheWrongSize_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("257 bytes") << QString(257, u'd');
        QTest::newRow("86 three-byte characters") << QString(86, QChar(0x1EA1));
        QTest::newRow("empty") << QString();
    }
    void deviceIdsOfTheWrongSize()
    {
        QFETCH(QString, deviceId);
        SecureDeviceCredentialSink sink(m_keyring);
        // Reading under a bad id is a failure, not the empty answer that a valid id without a
        // credential gets. The id is checked on all four calls, so none of them can work on an
        // item that the others would refuse.
        QCOMPARE(test::failureOf(sink.read(deviceId)), kUnavailable);
        QCOMPARE(test::failureOf(sink.readCredentialGeneration(deviceId)), kUnavailable);
        QCOMPARE(test::failureOf(sink.clear(deviceId)), kUnavailable);
        // Here the id reaches the sink inside the metadata. The metadata is built before failureOf
        // is entered, so the refusal compared is that of the write, not of the constructor.
        QCOMPARE(test::failureOf(sink.write(DeviceScopedCredential{metadata(deviceId), QStringLiteral("qdv_t")})),
                 kUnavailable);
    }

    // Apart from the cut-off JSON, each damaged row differs from the valid record in one point, so
    // its refusal can come from that point alone.
    void currentRecords_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("outcome"); // the token read, or the failure
        // Ends with a comma because it is spliced between the generation and the metadata.
        const QByteArray token = "\"token\":\"qdv_t1\",";
        QTest::newRow("valid") << QByteArray("{\"version\":1,\"generation\":3," + token + "\"metadata\":" + metadataJson() + "}")
                               << "qdv_t1";
        // Members the sink does not know are ignored, so a record with additions still gives its
        // token.
        QTest::newRow("a further member")
            << QByteArray("{\"version\":1,\"generation\":3," + token + "\"metadata\":" + metadataJson() + ",\"x\":1}")
            << "qdv_t1";
        QTest::newRow("version 2") << QByteArray("{\"version\":2,\"generation\":3," + token + "\"metadata\":"
                                                 + metadataJson() + "}")
                                   << kDamaged;
        QTest::newRow("generation 0") << QByteArray("{\"version\":1,\"generation\":0," + token + "\"metadata\":"
                                                    + metadataJson() + "}")
                                      << kDamaged;
        QTest::newRow("empty token") << QByteArray("{\"version\":1,\"generation\":3,\"token\":\"\",\"metadata\":"
                                                   + metadataJson() + "}")
                                     << kDamaged;
        // The record is stored under device-7 but its metadata names device-8. The sink compares
        // the two and refuses, instead of handing one player's token out for another.
        QTest::newRow("another player's metadata")
            << QByteArray("{\"version\":1,\"generation\":3," + token + "\"metadata\":"
                          + metadataJson(QStringLiteral("device-8")) + "}")
            << kDamaged;
        QTest::newRow("maxDevices 0") << QByteArray("{\"version\":1,\"generation\":3," + token + "\"metadata\":"
                                                    + metadataJson(kDevice, "0") + "}")
                                      << kDamaged;
        QTest::newRow("not json") << QByteArray("{\"version\":1") << kDamaged;
    }
    void currentRecords()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, outcome);
        test::await(m_keyring.write(itemOf(QStringLiteral(".credential_record")), QString::fromUtf8(record)));
        SecureDeviceCredentialSink sink(m_keyring);
        QString read;
        try {
            const auto credential = test::await(sink.read(kDevice));
            read = credential ? credential->token : QStringLiteral("<none>");
        } catch (const DeviceCredentialStoreException &error) {
            read = QString::fromUtf8(error.what());
        }
        QCOMPARE(read, outcome);
    }

    // The older layout spreads a credential over three items. Only a complete and valid set is
    // taken over: a missing item, a generation that is not a positive number or metadata that is
    // not an object gives no credential, and no error either.
    void legacyItems_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QString>("generation");
        QTest::addColumn<qint64>("migrated"); // 0: no credential
        QTest::newRow("generation 7") << "qdv_legacy" << metadataJson() << "7" << qint64(7);
        QTest::newRow("token only") << "qdv_legacy" << QByteArray() << QString() << qint64(0);
        QTest::newRow("generation abc") << "qdv_legacy" << metadataJson() << "abc" << qint64(0);
        QTest::newRow("generation 0") << "qdv_legacy" << metadataJson() << "0" << qint64(0);
        QTest::newRow("metadata a list") << "qdv_legacy" << QByteArray("[1]") << "2" << qint64(0);
    }
    void legacyItems()
    {
        QFETCH(QString, token);
        QFETCH(QByteArray, metadata);
        QFETCH(QString, generation);
        QFETCH(qint64, migrated);
        test::await(m_keyring.write(itemOf(QStringLiteral(".token")), token));
        // An empty column means that the item is not stored at all, which is a different case from
        // an item with empty text.
        if (!metadata.isEmpty())
            test::await(m_keyring.write(itemOf(QStringLiteral(".metadata")), QString::fromUtf8(metadata)));
        if (!generation.isEmpty())
            test::await(m_keyring.write(itemOf(QStringLiteral(".credential_generation")), generation));
        SecureDeviceCredentialSink sink(m_keyring);
        const auto credential = test::await(sink.read(kDevice));
        QCOMPARE(bool(credential), migrated > 0);
        // The old items must be gone whether or not they were taken over. A rejected set is
        // dropped as well, so it is not looked at again on a later read.
        for (const char *suffix : {".token", ".metadata", ".credential_generation"})
            QCOMPARE(test::await(m_keyring.read(itemOf(QString::fromLatin1(suffix)))), std::nullopt);
        if (migrated == 0)
            return;
        QCOMPARE(credential->token, token);
        // The generation is carried over, not started again: the row with "7" must read back 7,
        // whereas a first write into an empty keyring gives 1.
        QCOMPARE(test::await(sink.readCredentialGeneration(kDevice)), std::optional<std::int64_t>(migrated));
        // A later write keeps the generation.
        test::await(sink.write(DeviceScopedCredential{this->metadataOf(), QStringLiteral("qdv_new")}));
        QCOMPARE(test::await(sink.readCredentialGeneration(kDevice)), std::optional<std::int64_t>(migrated));
        QCOMPARE(test::await(sink.read(kDevice))->token, QStringLiteral("qdv_new"));
    }

    void writeReadAndClear()
    {
        SecureDeviceCredentialSink sink(m_keyring);
        QCOMPARE(test::await(sink.read(kDevice)), std::nullopt);
        const DeviceScopedCredential credential{metadata(), QStringLiteral("qdv_first")};
        test::await(sink.write(credential));
        QVERIFY(test::await(sink.read(kDevice))->sameAs(credential));
        // The first write for a player without a record gives generation 1.
        QCOMPARE(test::await(sink.readCredentialGeneration(kDevice)), std::optional<std::int64_t>(1));
        const auto stored = test::await(m_keyring.read(itemOf(QStringLiteral(".credential_record"))));
        // Pins the member order and the compact form of the stored text, not only its values.
        QVERIFY(stored->startsWith(QStringLiteral("{\"version\":1,\"generation\":1,\"token\":\"qdv_first\",\"metadata\":{\"deviceId\":\"device-7\",")));
        // Plants an item that no call in this test writes through the sink, to show that clear()
        // also removes a leftover of the migration, not just the current record.
        test::await(m_keyring.write(itemOf(QStringLiteral(".migration_staged_token")), QStringLiteral("x")));
        test::await(sink.clear(kDevice));
        QCOMPARE(test::await(sink.read(kDevice)), std::nullopt);
        QCOMPARE(test::await(m_keyring.read(itemOf(QStringLiteral(".migration_staged_token")))), std::nullopt);
    }

    // A stored secret must be exactly 32 bytes in unpadded base64url, which is 43 characters. With
    // one '=' it has 44 and is refused although the padding adds no data; 31 bytes give 42
    // characters and are refused for their size.
    void storedIdentities_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("outcome");
        const QString secret = base64UrlUnpadded(QByteArray(32, '\x11'));
        const QString id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        // An empty idText stands for the valid id, so most rows need to name only the secret they
        // try.
        const auto identity = [&](const QString &secretText, const QString &idText = {}) {
            return QStringLiteral("{\"id\":\"%1\",\"name\":\"Quầy\",\"secret\":\"%2\"}")
                .arg(idText.isEmpty() ? id : idText, secretText);
        };
        QTest::newRow("valid") << identity(secret) << "Quầy";
        QTest::newRow("padded secret") << identity(secret + u'=') << kNoIdentity;
        QTest::newRow("31 bytes") << identity(base64UrlUnpadded(QByteArray(31, '\x11'))) << kNoIdentity;
        // This id is well formed, but its third group starts with 1 where the accepted id has 4.
        // The version digit is checked, not just the shape.
        QTest::newRow("version 1 id") << identity(secret, QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))
                                      << kNoIdentity;
        QTest::newRow("secret a number") << QStringLiteral("{\"id\":\"%1\",\"name\":\"Quầy\",\"secret\":7}").arg(id)
                                         << kNoIdentity;
        QTest::newRow("further member") << QStringLiteral("{\"id\":\"%1\",\"name\":\"Quầy\",\"secret\":\"%2\",\"v\":2}").arg(id, secret)
                                        << "Quầy";
    }
    void storedIdentities()
    {
        QFETCH(QString, stored);
        QFETCH(QString, outcome);
        test::await(m_keyring.write(SecureHostInstallationIdentityStore::kItem, stored));
        SecureHostInstallationIdentityStore store(m_keyring);
        QString read;
        try {
            auto identity = test::await(store.read());
            read = identity->name();
            QCOMPARE(identity->secret(), QByteArray(32, '\x11'));
            // wipe() overwrites the secret in place: its length stays 32 and only the bytes
            // change, so the size alone does not tell whether an identity was wiped.
            identity->wipe();
            QCOMPARE(identity->secret(), QByteArray(32, '\0'));
        } catch (const HostInstallationIdentityException &error) {
            read = QString::fromUtf8(error.what());
        }
        QCOMPARE(read, outcome);
    }

    // The second readOrCreate() must find the first one's item. If it made a new identity instead,
    // the id and the secret would both differ.
    void identityIsMadeOnceAndKeepsItsName()
    {
        SecureHostInstallationIdentityStore store(m_keyring);
        QCOMPARE(test::await(store.read()), std::nullopt);
        auto made = test::await(store.readOrCreate(QStringLiteral("Quầy bar")));
        QCOMPARE(made.secret().size(), 32);
        QCOMPARE(made.wireId().size(), 16);
        auto again = test::await(store.readOrCreate(QStringLiteral("Quầy bar")));
        QCOMPARE(again.id(), made.id());
        QCOMPARE(again.secret(), made.secret());
        const auto stored = test::await(m_keyring.read(SecureHostInstallationIdentityStore::kItem));
        QVERIFY(stored->startsWith(QStringLiteral("{\"id\":\"") + made.id() + QStringLiteral("\",\"name\":\"Quầy bar\",\"secret\":\"")));

        // Another name: refused, the stored identity stays.
        QCOMPARE(test::failureOf(store.readOrCreate(QStringLiteral("Kitchen"))), kNoIdentity);
        QCOMPARE(test::await(store.read())->id(), made.id());
    }

    // The limit is 128 bytes of UTF-8, not characters: 42 three-byte characters make 126 bytes and
    // pass, 43 make 129 and are refused.
    void hostNamesAreCountedInBytes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("128 bytes") << QString(128, u'n') << true;
        QTest::newRow("129 bytes") << QString(129, u'n') << false;
        QTest::newRow("43 three-byte characters") << QString(43, QChar(0x1EA1)) << false;
        QTest::newRow("42 three-byte characters") << QString(42, QChar(0x1EA1)) << true;
        QTest::newRow("empty") << QString() << false;
    }
    void hostNamesAreCountedInBytes()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        SecureHostInstallationIdentityStore store(m_keyring);
        // "<no failure>" is what failureOf gives for a task that ends normally. An accepted name
        // does store an identity, which cleanup removes before the next row.
        const QString failure = test::failureOf<ArgumentError>(store.readOrCreate(name));
        if (accepted) {
            QCOMPARE(failure, QStringLiteral("<no failure>"));
        } else {
            QCOMPARE(failure, QStringLiteral("Invalid argument (hostName): must be 1–128 UTF-8 bytes"));
            // Refused before anything was read or written.
            QCOMPARE(test::await(m_keyring.read(SecureHostInstallationIdentityStore::kItem)), std::nullopt);
        }
    }

private:
    // In legacyItems() the fetched column named metadata hides the free function of that name;
    // this member reaches the function from there.
    DeviceProvisioningMetadata metadataOf() const { return metadata(); }

    // Shared by all the tests, while sinks and stores are built anew inside each one. A value read
    // back has therefore come from the keyring and not from an object kept since an earlier test.
    QtKeychainSecureStore m_keyring;
};

QAVI_TEST_GUILESS_MAIN(TestHostSecureStores)
#include "tst_host_secure_stores.moc"
