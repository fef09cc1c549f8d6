// Every write of the provisioning record and of a player's credential record is read back and
// compared; a keyring that keeps something else than what was written fails the write. The keyring
// here is in memory and changes one member of one item as it stores it.

#include "core/json/stored_json.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "support/in_memory_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

const QString kDevice = QStringLiteral("device-7");
const QString kOperationId = QStringLiteral("5b0e7c1a-3d2f-4e6a-9b8c-7d6e5f4a3b2c");

// Stores every item as given, except that in the item whose key ends with `suffix` the text
// `from` becomes `to` (the first time it occurs).
class AlteringKeyring final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override { co_return co_await inner.read(std::move(key)); }
    Task<> write(QString key, QString value) override
    {
        if (!suffix.isEmpty() && key.endsWith(suffix)) {
            const qsizetype at = value.indexOf(from);
            if (at >= 0)
                value.replace(at, from.size(), to);
        }
        co_await inner.write(std::move(key), std::move(value));
    }
    Task<> remove(QString key) override { co_await inner.remove(std::move(key)); }

    test::InMemorySecureStore inner;
    QString suffix;
    QString from;
    QString to;
};

LocalProvisioningOperation operation(LocalProvisioningPhase phase, std::optional<QString> deviceId)
{
    return LocalProvisioningOperation{RecoveryOperationId::parse(kOperationId),
                                      LocalProvisioningKind::registration,
                                      phase,
                                      QStringLiteral("linux"),
                                      QStringLiteral("0.15.1"),
                                      QStringLiteral("zone-1"),
                                      QStringLiteral("Quầy bar"),
                                      std::move(deviceId)};
}

DeviceScopedCredential credential()
{
    return DeviceScopedCredential{
        DeviceProvisioningMetadata(kDevice, QStringLiteral("zone-1"), QStringLiteral("Sảnh chính"),
                                   QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), QStringLiteral("Chi nhánh 1"),
                                   QStringLiteral("Quầy bar"), QStringLiteral("linux"), QStringLiteral("active"),
                                   QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b"), QStringLiteral("Quán Hạnh"), 5),
        QStringLiteral("qdv_first")};
}

} // namespace

class TestHostRecordReadBacks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The provisioning record read back must have the operation id, the phase and the device id
    // that were written; the other members are not compared.
    void theOperationRecordIsReadBack_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("refused");
        QTest::newRow("as written") << QString() << QString() << false;
        QTest::newRow("another phase") << QStringLiteral("\"phase\":\"committed\"")
                                       << QStringLiteral("\"phase\":\"dispatching\"") << true;
        QTest::newRow("another device id") << QStringLiteral("\"deviceId\":\"device-7\"")
                                           << QStringLiteral("\"deviceId\":\"device-8\"") << true;
        QTest::newRow("another operation id") << QStringLiteral("5b0e7c1a-3d2f-4e6a")
                                              << QStringLiteral("6b0e7c1a-3d2f-4e6a") << true;
        QTest::newRow("another zone (not compared)") << QStringLiteral("\"zoneId\":\"zone-1\"")
                                                     << QStringLiteral("\"zoneId\":\"zone-2\"") << false;
    }
    void theOperationRecordIsReadBack()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, refused);
        AlteringKeyring keyring;
        SecureProvisioningOperationStore store(keyring, QStringLiteral("host"));
        keyring.suffix = store.item();
        keyring.from = from;
        keyring.to = to;
        const QString failure =
            test::failureOf(store.write(operation(LocalProvisioningPhase::committed, kDevice)));
        QCOMPARE(failure, refused ? QStringLiteral("Provisioning operation state is unavailable.")
                                  : QStringLiteral("<no failure>"));
        if (!from.isEmpty())
            QVERIFY(keyring.inner.items.value(store.item()).contains(to));
    }

    // A record set aside is kept, as it was stored, at the end of the set-aside list: one that does
    // not decode too. Its own item is removed only once the list reads back with it; a list that
    // reads back otherwise refuses the move and the record stays where it was. A damaged list is
    // kept as it was under a name of its own, and a new list takes the record.
    void aRecordSetAsideIsKeptAsStored_data()
    {
        QTest::addColumn<QString>("damagedList");
        QTest::addColumn<QString>("alteredTo");
        QTest::addColumn<bool>("refused");
        QTest::newRow("kept") << QString() << QString() << false;
        QTest::newRow("the list reads back otherwise") << QString() << QStringLiteral("\"setAsideAt\":2") << true;
        QTest::newRow("a damaged list is kept beside") << QStringLiteral("[{\"setAsideAt\":") << QString() << false;
    }
    void aRecordSetAsideIsKeptAsStored()
    {
        QFETCH(QString, damagedList);
        QFETCH(QString, alteredTo);
        QFETCH(bool, refused);
        AlteringKeyring keyring;
        SecureProvisioningOperationStore store(keyring, QStringLiteral("host"));
        // Set aside earlier: a record that no longer decodes.
        keyring.inner.items.insert(store.item(), QStringLiteral("{\"operationId\":"));
        QCOMPARE(test::await(store.setAside(1))->operation, std::nullopt);
        if (!damagedList.isEmpty())
            keyring.inner.items.insert(store.setAsideItem(), damagedList);
        const QString listBefore = keyring.inner.items.value(store.setAsideItem());
        keyring.suffix = store.setAsideItem();
        keyring.from = QStringLiteral("\"setAsideAt\":7");
        keyring.to = alteredTo;
        if (alteredTo.isEmpty())
            keyring.suffix.clear();

        test::await(store.write(operation(LocalProvisioningPhase::committed, kDevice)));
        const QString stored = keyring.inner.items.value(store.item());
        std::optional<ProvisioningOperationSetAside> kept;
        QString failure = QStringLiteral("<no failure>");
        try {
            kept = test::await(store.setAside(7));
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        QCOMPARE(failure, refused ? QStringLiteral("Provisioning operation state is unavailable.")
                                  : QStringLiteral("<no failure>"));
        if (refused) {
            QCOMPARE(keyring.inner.items.value(store.item()), stored);
            if (!damagedList.isEmpty())
                QCOMPARE(keyring.inner.items.value(store.setAsideItem()), listBefore);
            return;
        }
        QCOMPARE(kept->item, store.setAsideItem());
        QCOMPARE(kept->operation->operationId, RecoveryOperationId::parse(kOperationId));
        QVERIFY(!keyring.inner.items.contains(store.item()));
        std::vector<ProvisioningOperationSetAsideEntry> listed{{1, QStringLiteral("{\"operationId\":")}, {7, stored}};
        if (!damagedList.isEmpty()) {
            const QString keptAs = store.setAsideItem() + u".unreadable-7";
            QCOMPARE(kept->unreadableListKeptAs, std::optional<QString>(keptAs));
            QCOMPARE(keyring.inner.items.value(keptAs), damagedList);
            listed.erase(listed.begin());
        } else {
            QCOMPARE(kept->unreadableListKeptAs, std::nullopt);
        }
        QCOMPARE(parseProvisioningSetAsideList(keyring.inner.items.value(store.setAsideItem()).toUtf8()), listed);
        const std::vector<LocalProvisioningOperation> records = test::await(store.readSetAside());
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records.front().deviceId, std::optional<QString>(kDevice));
    }

    // A record set aside is lent back as the stored record only when none is stored; the list keeps
    // it, unchanged, until its operation is forgotten there.
    void aRecordSetAsideIsTakenBack()
    {
        AlteringKeyring keyring;
        SecureProvisioningOperationStore store(keyring, QStringLiteral("host"));
        const LocalProvisioningOperation record = operation(LocalProvisioningPhase::committed, kDevice);
        test::await(store.write(record));
        test::await(store.setAside(1));
        keyring.inner.items.insert(store.item(), QStringLiteral("{\"operationId\":"));
        test::await(store.setAside(2));

        const RecoveryOperationId other = RecoveryOperationId::generate();
        const QString list = keyring.inner.items.value(store.setAsideItem());
        QCOMPARE(test::failureOf(store.takeBackSetAside(other)),
                 QStringLiteral("Provisioning operation state is unavailable."));
        test::await(store.write(operation(LocalProvisioningPhase::prepared, std::nullopt)));
        QCOMPARE(test::failureOf(store.takeBackSetAside(record.operationId)),
                 QStringLiteral("Provisioning operation state is unavailable."));
        test::await(keyring.remove(store.item()));

        test::await(store.takeBackSetAside(record.operationId));
        const std::optional<LocalProvisioningOperation> restored = test::await(store.read());
        QVERIFY(restored);
        QCOMPARE(restored->phase, LocalProvisioningPhase::committed);
        QCOMPARE(restored->deviceId, std::optional<QString>(kDevice));
        QCOMPARE(keyring.inner.items.value(store.setAsideItem()), list);

        test::await(store.forgetSetAside(record.operationId));
        QCOMPARE(parseProvisioningSetAsideList(keyring.inner.items.value(store.setAsideItem()).toUtf8()),
                 (std::vector<ProvisioningOperationSetAsideEntry>{{2, QStringLiteral("{\"operationId\":")}}));
    }

    // A player's credential record read back must have the generation, the token and the metadata
    // that were written.
    void theCredentialRecordIsReadBack_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("refused");
        QTest::newRow("as written") << QString() << QString() << false;
        QTest::newRow("another generation") << QStringLiteral("\"generation\":1")
                                            << QStringLiteral("\"generation\":2") << true;
        QTest::newRow("another token") << QStringLiteral("qdv_first") << QStringLiteral("qdv_other") << true;
        QTest::newRow("another zone name") << QStringLiteral("Sảnh chính") << QStringLiteral("Sân sau") << true;
    }
    void theCredentialRecordIsReadBack()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, refused);
        AlteringKeyring keyring;
        keyring.suffix = QStringLiteral(".credential_record");
        keyring.from = from;
        keyring.to = to;
        SecureDeviceCredentialSink sink(keyring);
        QCOMPARE(test::failureOf(sink.write(credential())),
                 refused ? QStringLiteral("Device credential storage is unavailable.") : QStringLiteral("<no failure>"));
        if (!from.isEmpty())
            QVERIFY(keyring.inner.items.value(SecureDeviceCredentialSink::deviceKey(kDevice) + u".credential_record")
                        .contains(to));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostRecordReadBacks)
#include "tst_host_record_read_backs.moc"
