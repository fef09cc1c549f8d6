#include "core/platform/linux_platform_channels.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// Without a Secret Service no recovery key can be kept, so provisioning is refused. A process of
// its own: the keyring library keeps its bus connection for the life of the process.
class TestRecoveryKeyWithoutKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A bus address where nothing listens.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qavi-test-bus");
        qunsetenv("DISPLAY");
    }

    void everyOperationIsRefused()
    {
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        QtKeychainSecureStore keyring;
        RecoveryKeyOwner owner(registry, keyring);
        const RecoveryOperationId id = RecoveryOperationId::generate();
        const QString unavailable = QStringLiteral("Linux recovery-key material is unavailable.");
        QCOMPARE(test::failureOf(owner.create(id)), unavailable);
        QCOMPARE(test::failureOf(owner.read(id)), unavailable);
        QCOMPARE(test::failureOf(owner.remove(id)), unavailable);
    }
};

QAVI_TEST_GUILESS_MAIN(TestRecoveryKeyWithoutKeyring)
#include "tst_recovery_key_without_keyring.moc"
