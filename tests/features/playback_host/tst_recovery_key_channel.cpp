#include "core/platform/linux_platform_channels.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/data/recovery_receipt.h"
#include "support/in_memory_secure_store.h"
#include "support/recovery_receipt_sealer.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <climits>
#include <pthread.h>

using namespace qavi;

namespace {

// Every regular file under `folder` that holds `needle`.
QStringList filesHolding(const QString &folder, const QByteArray &needle)
{
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            found.append(path);
    }
    return found;
}

// A thread of the shared pool, and the thread-specific values (pthread keys) that it holds.
struct PoolThread {
    QThread *thread = nullptr;
    QList<pthread_key_t> heldKeys;
};

PoolThread lookAtPoolThread()
{
    PoolThread found;
    QSemaphore done;
    // Not QtConcurrent::run(): waiting for its result may run the work on the waiting thread.
    QThreadPool::globalInstance()->start([&found, &done] {
        found.thread = QThread::currentThread();
        for (pthread_key_t key = 0; key < PTHREAD_KEYS_MAX; ++key) {
            if (pthread_getspecific(key))
                found.heldKeys.append(key);
        }
        done.release();
    });
    done.acquire();
    return found;
}

} // namespace

// The Linux recovery-key owner end to end: the handler that the program registers, its keys in the
// real Secret Service of the private D-Bus session (scripts/with-test-services), and the
// application side's key owner over both.
class TestRecoveryKeyChannel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
    }

    void keysLiveInTheKeyringOnly()
    {
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        QVERIFY(registry.hasHandler(channels::kRecoveryKey.toString()));
        QtKeychainSecureStore keyring;
        RecoveryKeyOwner owner(registry, keyring);
        const RecoveryOperationId id = RecoveryOperationId::generate();

        QCOMPARE(test::await(owner.read(id)), std::nullopt);
        const RecoveryKeyMaterial created = test::await(owner.create(id));
        QCOMPARE(created.publicKey().size(), 422);
        QCOMPARE(created.secret().size(), 32);
        const auto read = test::await(owner.read(id));
        QVERIFY(read);
        QCOMPARE(read->publicKey(), created.publicKey());
        QCOMPARE(read->secret(), created.secret());

        // A receipt sealed to the public key opens to the token.
        const QString token = test::mintDeviceToken();
        const QString receipt = test::sealRecoveryReceipt(created.publicKey(), id.text(), token.toUtf8());
        const QString opened = test::await(owner.decrypt(id, receipt));
        QCOMPARE(opened, token);
        QVERIFY(isServerMintedDeviceToken(opened));

        // One flipped bit of the tag: refused.
        QStringList segments = receipt.split(u'.');
        QByteArray tag = QByteArray::fromBase64(segments[4].toLatin1(), QByteArray::Base64UrlEncoding);
        tag[15] = char(tag[15] ^ 0x01);
        segments[4] = QString::fromLatin1(tag.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QCOMPARE(test::failureOf(owner.decrypt(id, segments.join(u'.'))),
                 QStringLiteral("The provisioning receipt is invalid or cannot be decrypted."));
        // A receipt sealed to another key: refused too.
        const QString foreign = test::sealRecoveryReceipt(test::generateRsaPublicKeyDer(3072), id.text(), token.toUtf8());
        QCOMPARE(test::failureOf(owner.decrypt(id, foreign)),
                 QStringLiteral("The provisioning receipt is invalid or cannot be decrypted."));

        // The private key is in the keyring and in no file under this session's home.
        const auto item = test::await(keyring.read(RecoveryKeyChannelHandler::privateKeyItem(id.text())));
        QVERIFY(item);
        const QByteArray privateDer = QByteArray::fromBase64(item->toLatin1(), QByteArray::Base64UrlEncoding);
        QVERIFY(privateDer.size() > 1000);
        QVERIFY(QDir::homePath().contains(u"qavi-test"));
        QCOMPARE(filesHolding(QDir::homePath(), privateDer.mid(100, 64)), QStringList());
        QCOMPARE(filesHolding(QDir::homePath(), item->toLatin1().mid(200, 64)), QStringList());

        test::await(owner.remove(id));
        QCOMPARE(test::await(owner.read(id)), std::nullopt);
        QCOMPARE(test::await(keyring.read(RecoveryKeyChannelHandler::privateKeyItem(id.text()))), std::nullopt);
        // Deleting again succeeds.
        test::await(owner.remove(id));
    }

    // The key pair is made on a thread of the shared pool, which lives on after the work. It keeps
    // none of the cipher library's per-thread state (random generators, error queue): the library
    // frees that only as the thread ends, and at the exit the pool's threads may still be ending
    // while the process checks its memory for leaks.
    void generationLeavesNoStateOnItsThread()
    {
        QThreadPool &pool = *QThreadPool::globalInstance();
        const int threads = pool.maxThreadCount();
        const int expiry = pool.expiryTimeout();
        const auto restore = qScopeGuard([&] {
            pool.setMaxThreadCount(threads);
            pool.setExpiryTimeout(expiry);
        });
        test::InMemorySecureStore store;
        RecoveryKeyChannelHandler handler(store);
        const auto create = [&handler] {
            const QVariantMap operation{{QStringLiteral("operationId"), RecoveryOperationId::generate().text()}};
            return test::await(handler.handle(MethodCall{RecoveryKeyChannelHandler::kCreate.toString(), operation}))
                .kind();
        };
        // The library's one-time set-up leaves a mark on the thread that runs it: a first key pair,
        // whose thread then ends.
        QCOMPARE(create(), MethodResult::Kind::success);
        pool.waitForDone();
        // A pool of one thread that never expires: the looks before and after the key pair and the
        // key pair itself all run on that thread.
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        const PoolThread before = lookAtPoolThread();
        QVERIFY(before.thread != QThread::currentThread());

        QCOMPARE(create(), MethodResult::Kind::success);
        const PoolThread after = lookAtPoolThread();
        QCOMPARE(after.thread, before.thread);
        QCOMPARE(after.heldKeys, before.heldKeys);
    }

    void callsWithoutAnOperationAreRefused()
    {
        QtKeychainSecureStore keyring;
        RecoveryKeyChannelHandler handler(keyring);
        const auto answer = [&](QString method, QVariant arguments) {
            return test::await(handler.handle(MethodCall{std::move(method), std::move(arguments)}));
        };
        QCOMPARE(answer(QStringLiteral("create"), QVariant()).errorCode(), QStringLiteral("bad_args"));
        QCOMPARE(answer(QStringLiteral("readPublicKey"),
                        QVariantMap{{QStringLiteral("operationId"), QStringLiteral("../../etc")}})
                     .errorCode(),
                 QStringLiteral("bad_args"));
        const QVariantMap unknown{{QStringLiteral("operationId"), RecoveryOperationId::generate().text()}};
        QCOMPARE(answer(QStringLiteral("readPublicKey"), unknown).errorCode(), QStringLiteral("key-not-found"));
        QCOMPARE(answer(QStringLiteral("decrypt"), unknown).errorCode(), QStringLiteral("bad_args"));
        QCOMPARE(answer(QStringLiteral("delete"), unknown).kind(), MethodResult::Kind::success);
        QCOMPARE(answer(QStringLiteral("export"), unknown).kind(), MethodResult::Kind::notImplemented);
    }
};

QAVI_TEST_GUILESS_MAIN(TestRecoveryKeyChannel)
#include "tst_recovery_key_channel.moc"
