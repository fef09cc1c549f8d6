// The schedule's identity read from the real token and paired-device controllers: none without
// both, and a new identity for every save, also of the same values (a re-pairing).

#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/schedule/data/controller_schedule_identity.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

PairedDeviceInfo device(const QString &id)
{
    PairedDeviceInfo info;
    info.deviceId = id;
    return info;
}

} // namespace

class TestControllerScheduleIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void followsTheControllers()
    {
        ManualTime time;
        InMemorySecureStore secure;
        SecureDeviceTokenStore tokenStore{secure};
        SecurePairedDeviceStore pairedStore{secure};
        SeededDeviceTokenController tokens{tokenStore, time, SeedToken{}};
        PairedDeviceController paired{pairedStore, time};
        QVERIFY(QTest::qWaitFor([&] { return paired.state().hasData(); }, 5000));
        ControllerScheduleIdentity identity(paired, tokens);
        QSignalSpy changes(&identity, &ControllerScheduleIdentity::changed);
        QCOMPARE(identity.currentIdentity(), std::nullopt);

        await(tokens.save(QStringLiteral("token-1")));
        QCOMPARE(identity.currentIdentity(), std::nullopt); // no paired device yet
        await(paired.save(device(QStringLiteral("dev-1"))));
        const auto first = identity.currentIdentity();
        QVERIFY(first);
        QCOMPARE(first->deviceId, QStringLiteral("dev-1"));
        QCOMPARE(first->deviceToken, QStringLiteral("token-1"));
        QVERIFY(changes.size() >= 2);

        // Paired again to the same device with a new token: another identity.
        await(tokens.clear());
        QCOMPARE(identity.currentIdentity(), std::nullopt);
        await(tokens.save(QStringLiteral("token-2")));
        await(paired.save(device(QStringLiteral("dev-1"))));
        const auto second = identity.currentIdentity();
        QVERIFY(second && *second != *first);
        QCOMPARE(second->deviceId, QStringLiteral("dev-1"));

        await(paired.save(device(QString())));
        QCOMPARE(identity.currentIdentity(), std::nullopt); // an empty device id counts as none
    }
};

QAVI_TEST_GUILESS_MAIN(TestControllerScheduleIdentity)
#include "tst_controller_schedule_identity.moc"
