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
