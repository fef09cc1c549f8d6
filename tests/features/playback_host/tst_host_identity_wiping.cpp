// The installation identity store leaves no copy of the installation secret in memory that it
// frees: this program puts its own free() in front of the C library's and, while a store
// operation runs, keeps the first bytes of every block given back. Afterwards they are searched
// for the secret in each form the store handles it in: its 32 bytes, its text as a Qt string
// (UTF-16), the stored JSON member ("secret":"…") and the padded text a decoder works on ("…=").
// The keyring is in memory, so its own copies are not freed while the store works.

#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "support/in_memory_secure_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <atomic>
#include <cstring>
#include <malloc.h>

using namespace qavi;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QAVI_WIPE_CHECK_AVAILABLE 0
#else
#define QAVI_WIPE_CHECK_AVAILABLE 1
#endif

#if QAVI_WIPE_CHECK_AVAILABLE

namespace {

// Freed blocks, each as its length followed by up to kKeptBytes of its content. No allocation
// happens here: the arena is static.
constexpr std::size_t kKeptBytes = 2048;
constexpr std::size_t kArenaBytes = std::size_t(32) << 20;
char g_arena[kArenaBytes];
std::atomic<std::size_t> g_used{0};
std::atomic<bool> g_keeping{false};
std::atomic<bool> g_overflow{false};

void keepFreedBlock(void *block)
{
    const std::size_t size = std::min(malloc_usable_size(block), kKeptBytes);
    const std::size_t need = sizeof(std::size_t) + size;
    const std::size_t at = g_used.fetch_add(need);
    if (at + need > kArenaBytes) {
        g_overflow = true;
        return;
    }
    std::memcpy(g_arena + at, &size, sizeof size);
    std::memcpy(g_arena + at + sizeof size, block, size);
}

} // namespace

extern "C" void __libc_free(void *block);

extern "C" void free(void *block)
{
    if (block && g_keeping.load(std::memory_order_relaxed))
        keepFreedBlock(block);
    __libc_free(block);
}

namespace {

// Keeps the blocks freed while it lives.
struct FreedBlocks {
    FreedBlocks()
    {
        g_used = 0;
        g_overflow = false;
        g_keeping = true;
    }
    ~FreedBlocks() { g_keeping = false; }

    void stop() { g_keeping = false; }

    // How many freed blocks held `pattern`.
    int holding(const QByteArray &pattern) const
    {
        int found = 0;
        const std::size_t used = std::min<std::size_t>(g_used, kArenaBytes);
        std::size_t at = 0;
        while (at + sizeof(std::size_t) <= used) {
            std::size_t size = 0;
            std::memcpy(&size, g_arena + at, sizeof size);
            at += sizeof size;
            if (at + size > used)
                break;
            if (memmem(g_arena + at, size, pattern.constData(), std::size_t(pattern.size())))
                ++found;
            at += size;
        }
        return found;
    }
};

// Every form of the secret that must not be left in freed memory, by name.
std::vector<std::pair<QString, QByteArray>> formsOf(const QByteArray &secret)
{
    const QByteArray text = base64UrlUnpaddedBytes(secret);
    const QString wide = QString::fromLatin1(text);
    return {
        {QStringLiteral("bytes"), secret},
        {QStringLiteral("Qt text"), QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2)},
        {QStringLiteral("stored member"), "\"secret\":\"" + text},
        {QStringLiteral("padded text"), text + '='},
    };
}

QStringList leftIn(const FreedBlocks &blocks, const QByteArray &secret)
{
    QStringList left;
    for (const auto &[form, pattern] : formsOf(secret)) {
        if (const int count = blocks.holding(pattern))
            left << QStringLiteral("%1 (%2 blocks)").arg(form).arg(count);
    }
    return left;
}

const QString kHost = QStringLiteral("Quầy bar");

} // namespace

#endif

class TestHostIdentityWiping : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#if !QAVI_WIPE_CHECK_AVAILABLE
        QSKIP("A sanitizer owns free(); this check runs in the usual build");
#endif
    }

    // moc does not see the compiler's sanitizer macros, so every slot is declared in every build
    // and its body is left empty where initTestCase() skipped the program.

    // The check itself: a secret freed without wiping is found in every form.
    void aSecretFreedUnwipedIsFound()
    {
#if QAVI_WIPE_CHECK_AVAILABLE
        const QByteArray secret = hostSecureRandomBytes(32);
        FreedBlocks blocks;
        {
            QByteArray copy(secret.constData(), secret.size());
            QString wide = QString::fromLatin1(base64UrlUnpaddedBytes(secret));
            QByteArray member = "{\"secret\":\"" + base64UrlUnpaddedBytes(secret) + "\"}";
            QByteArray padded = base64UrlUnpaddedBytes(secret) + '=';
        }
        blocks.stop();
        QVERIFY(!g_overflow);
        for (const auto &[form, pattern] : formsOf(secret))
            QVERIFY2(blocks.holding(pattern) > 0, qPrintable(form));
#endif
    }

    // Reading a stored identity, valid or refused: nothing freed holds the secret.
    void readingLeavesNoCopy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
#if QAVI_WIPE_CHECK_AVAILABLE
        QTest::newRow("valid") << kHost << true;
        QTest::newRow("name too long") << QString(129, u'n') << false;
#endif
    }
    void readingLeavesNoCopy()
    {
#if QAVI_WIPE_CHECK_AVAILABLE
        QFETCH(QString, name);
        QFETCH(bool, valid);
        const QByteArray secret = hostSecureRandomBytes(32);
        test::InMemorySecureStore keyring;
        keyring.items.insert(SecureHostInstallationIdentityStore::kItem,
                             QStringLiteral("{\"id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"name\":\"%1\",\"secret\":\"%2\"}")
                                 .arg(name, QString::fromLatin1(base64UrlUnpaddedBytes(secret))));
        SecureHostInstallationIdentityStore store(keyring);
        FreedBlocks blocks;
        std::optional<HostInstallationIdentity> identity;
        QString failure;
        try {
            identity = test::await(store.read());
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        blocks.stop();
        QVERIFY(!g_overflow);
        QCOMPARE(failure.isEmpty(), valid);
        if (identity) {
            QCOMPARE(identity->secret(), secret);
            identity->wipe();
        }
        QCOMPARE(leftIn(blocks, secret), QStringList());
#endif
    }

    // Making the identity: the secret is made, written, read back and compared; nothing freed
    // on the way holds it.
    void makingLeavesNoCopy()
    {
#if QAVI_WIPE_CHECK_AVAILABLE
        test::InMemorySecureStore keyring;
        SecureHostInstallationIdentityStore store(keyring);
        FreedBlocks blocks;
        HostInstallationIdentity identity = test::await(store.readOrCreate(kHost));
        blocks.stop();
        QVERIFY(!g_overflow);
        const QByteArray secret(identity.secret().constData(), identity.secret().size());
        identity.wipe();
        QCOMPARE(leftIn(blocks, secret), QStringList());
        QVERIFY(keyring.items.value(SecureHostInstallationIdentityStore::kItem)
                    .contains(QString::fromLatin1(base64UrlUnpaddedBytes(secret))));
#endif
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostIdentityWiping)
#include "tst_host_identity_wiping.moc"
