/*
 * Drives the device's keyring storage against a live Secret Service, first directly and then
 * through the token and paired-device stores laid over it. Each operation is a task that
 * test::await runs to its end before the next one starts, so a read sees the finished effect of
 * the write or removal before it. The keyring outlives a test function, so each test removes the
 * keys it wrote, and the checks that expect nothing rely on that.
 */
#include "core/storage/device_token_store.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// Round trips through the real Secret Service (gnome-keyring in the private D-Bus session that
// scripts/with-test-services starts).
class TestQtKeychainSecureStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A skip raised here skips the whole class, so a machine without a session bus reports skips
    // and not failures. Only the variable is looked at: with an address where nothing answers the
    // tests still run.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
    }

    void roundTripThroughTheKeyring()
    {
        QtKeychainSecureStore store;
        const QString key = QStringLiteral("qavi_test_round_trip");
        // Needs a keyring without this key. A run stopped before the removal below leaves its
        // value behind, and a later run on the same keyring then fails here.
        QCOMPARE(test::await(store.read(key)), std::nullopt);

        test::await(store.write(key, QStringLiteral("qdv_Nguyễn_Thị_Ánh_123")));
        QCOMPARE(test::await(store.read(key)), std::optional<QString>(QStringLiteral("qdv_Nguyễn_Thị_Ánh_123")));

        test::await(store.write(key, QStringLiteral("replaced")));
        QCOMPARE(test::await(store.read(key)), std::optional<QString>(QStringLiteral("replaced")));

        test::await(store.remove(key));
        QCOMPARE(test::await(store.read(key)), std::nullopt);
        // Deleting what is not there succeeds.
        test::await(store.remove(key));
    }

    void itemsOfOtherServicesAreApart()
    {
        QtKeychainSecureStore ours;
        // Both stores use the same key, so only the service name given here can keep their items
        // apart.
        QtKeychainSecureStore other(QStringLiteral("Qavi BGM test neighbour"));
        const QString key = QStringLiteral("qavi_test_shared_key");
        test::await(ours.write(key, QStringLiteral("ours")));
        // Read before the neighbour writes anything: a store that ignored its service name would
        // answer "ours" here.
        QCOMPARE(test::await(other.read(key)), std::nullopt);
        test::await(other.write(key, QStringLiteral("theirs")));
        QCOMPARE(test::await(ours.read(key)), std::optional<QString>(QStringLiteral("ours")));
        // Two separate items exist under the one key by now, so each store has to remove its own.
        test::await(ours.remove(key));
        test::await(other.remove(key));
    }

    void credentialStoresOverTheKeyring()
    {
        QtKeychainSecureStore keychain;
        SecureDeviceTokenStore tokens(keychain);
        test::await(tokens.write(QStringLiteral("qdv_0123456789abcdef")));
        QCOMPARE(test::await(tokens.read()), std::optional<QString>(QStringLiteral("qdv_0123456789abcdef")));
        test::await(tokens.clear());
        QCOMPARE(test::await(tokens.read()), std::nullopt);

        SecurePairedDeviceStore paired(keychain);
        PairedDeviceInfo info{QStringLiteral("dev-1"), QStringLiteral("zone-1"), QStringLiteral("Sảnh chính"),
                              QStringLiteral("Quầy bar"), QStringLiteral("linux"), QStringLiteral("active"),
                              UtcTime(std::chrono::seconds(1767225600))};
        test::await(paired.write(info));
        QCOMPARE(test::await(paired.read()), std::optional<PairedDeviceInfo>(info));
        test::await(paired.clear());
        QCOMPARE(test::await(paired.read()), std::nullopt);
    }

    // Start-up's first read of a paired player: the keyring answers on a later turn of the loop, so
    // the read really suspends (an in-memory store never does). Read several times over, so a token
    // freed twice shows as a crash or a wrong value even without a sanitizer.
    void seedTokenReadOverTheKeyring()
    {
        QtKeychainSecureStore keychain;
        SecureDeviceTokenStore tokens(keychain);
        const QString token = QStringLiteral("qdv_seed_%1").arg(QString(64, QLatin1Char('x')));
        test::await(tokens.write(token));
        for (int i = 0; i < 5; ++i) {
            const SeedToken seed = test::await(readSeedToken(tokens));
            QCOMPARE(seed.token, std::optional<QString>(token));
            // The error is checked as well as the token. After the clear below both are empty, so
            // an absent token does not count as a failed read.
            QCOMPARE(seed.readError, std::nullopt);
        }
        test::await(tokens.clear());
        const SeedToken none = test::await(readSeedToken(tokens));
        QCOMPARE(none.token, std::nullopt);
        QCOMPARE(none.readError, std::nullopt);
    }
};

QAVI_TEST_GUILESS_MAIN(TestQtKeychainSecureStore)
#include "tst_qtkeychain_secure_store.moc"
