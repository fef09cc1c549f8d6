#include "core/storage/qtkeychain_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// Without a Secret Service every operation is an error, never "absent". A process of its own: the
// keyring library keeps its bus connection for the life of the process.
class TestQtKeychainUnavailable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A bus address where nothing listens.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qavi-test-bus");
        qunsetenv("DISPLAY");
    }

    void everyOperationFailsWithSecureStoreError()
    {
        QtKeychainSecureStore store;
        const QString key = QStringLiteral("qavi_test_unavailable");
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.read(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.write(key, QStringLiteral("x"))));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, test::await(store.remove(key)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestQtKeychainUnavailable)
#include "tst_qtkeychain_unavailable.moc"
