/*
 * Checks the vault that keeps content keys in an encrypted file, sealed under a master key held in
 * a secure store. A vault opens its files on first use, so the cases prepare the store and folder
 * first and then create a vault; a second vault over the same folder stands for a new process.
 * gcm, openKeyFile and sealKeyFile read and forge those files without the vault's code. ManualTime
 * drives the retry wait, and ControlledStore holds back reads or ignores deletions to expose
 * ordering and partial failure.
 */
#include "core/async/promise.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/content_key_vault.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::InMemorySecureStore;
using qavi::test::ManualTime;

namespace {

// A content key of the required 32 bytes. Different fills make it plain which key came back.
QByteArray keyOf(char fill)
{
    return QByteArray(32, fill);
}

// A missing or unreadable file gives an empty array, the same as an empty file, so cases that care
// about existence ask QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content. The parent folder must already exist, as opening does not create it.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// AES-256-GCM straight from OpenSSL, independent of the code under test.
QByteArray gcm(bool encrypt, const QByteArray &key, const QByteArray &nonce, const QByteArray &input,
               const QByteArray &aad, QByteArray *tag)
{
    // The tag is filled when sealing and read when opening, so the pointer must be valid both
    // ways. Output is as long as input, because GCM adds no padding.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const auto *k = reinterpret_cast<const uchar *>(key.constData());
    const auto *n = reinterpret_cast<const uchar *>(nonce.constData());
    // No nonce length is set, so the nonce must have the GCM default of 12 bytes.
    encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n)
            : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n);
    int len = 0;
    QByteArray out(input.size(), '\0');
    auto *o = reinterpret_cast<uchar *>(out.data());
    const auto *in = reinterpret_cast<const uchar *>(input.constData());
    const auto *a = reinterpret_cast<const uchar *>(aad.constData());
    bool ok = true;
    if (encrypt) {
        // A null output marks these bytes as additional data: covered by the tag but not
        // encrypted. They have to go in before the payload.
        EVP_EncryptUpdate(ctx, nullptr, &len, a, int(aad.size()));
        EVP_EncryptUpdate(ctx, o, &len, in, int(input.size()));
        EVP_EncryptFinal_ex(ctx, o + len, &len);
        // The tag exists only after the final call, so it is fetched last.
        tag->resize(16);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    } else {
        EVP_DecryptUpdate(ctx, nullptr, &len, a, int(aad.size()));
        EVP_DecryptUpdate(ctx, o, &len, in, int(input.size()));
        // The expected tag must be set before the final call, which does the comparison.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
        ok = EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    // The marker has 12 characters, so a caller that expects a single byte can tell failure by the
    // size.
    return ok ? out : QByteArray("TAG MISMATCH");
}

// The JSON document inside a key file, read by the format's definition.
QByteArray openKeyFile(const QByteArray &file, const QByteArray &masterKey)
{
    // A key file is 5 header bytes, a 12-byte nonce, the ciphertext and a 16-byte tag.
    QByteArray tag = file.right(16);
    // 33 is the overhead of 5 + 12 + 16, so a 45-byte file holds 12 bytes of ciphertext. The
    // header goes in as additional data, and a changed version byte would break the tag.
    return gcm(false, masterKey, file.mid(5, 12), file.mid(17, file.size() - 33), file.left(5), &tag);
}

// A key file sealed by hand around `json`.
QByteArray sealKeyFile(const QByteArray &json, const QByteArray &masterKey, char version = 2)
{
    const QByteArray header = QByteArray("QAKV") + version;
    // The nonce is stored in the file and read from there, so a fixed one opens just like a drawn
    // one.
    const QByteArray nonce(12, '\x42');
    QByteArray tag;
    const QByteArray ciphertext = gcm(true, masterKey, nonce, json, header, &tag);
    return header + nonce + ciphertext + tag;
}

// A secure store whose reads wait until the test lets them through, and whose deletions of some
// items do not take effect.
class ControlledStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override
    {
        // Counted before the wait, so a case can see that a read has begun while it is still held.
        ++reads;
        if (holdReads) {
            Promise<void> gate;
            // Moving the promise into the list lets releaseReads() complete it later; the future
            // is taken from the stored promise before the coroutine suspends.
            gates.push_back(std::move(gate));
            const auto waiting = gates.back().future();
            co_await waiting;
        }
        // Looked up after the wait, so a held read returns what the store contains when it
        // resumes. Going to the items directly passes by the counter and failure switches of the
        // inner store.
        co_return inner.items.contains(key) ? std::optional<QString>(inner.items.value(key)) : std::nullopt;
    }
    Task<> write(QString key, QString value) override
    {
        inner.items.insert(key, value);
        co_return;
    }
    Task<> remove(QString key) override
    {
        // A sticky item stays although the removal reports success, so a caller notices only by
        // reading it again.
        if (!sticky.contains(key))
            inner.items.remove(key);
        co_return;
    }
    void releaseReads()
    {
        // Cleared before the gates open, so a read started by resumed code does not wait again.
        holdReads = false;
        // The list is moved out first, because completing a gate can resume code that adds to
        // gates while the loop runs.
        auto waiting = std::move(gates);
        for (auto &gate : waiting)
            gate.setValue();
    }

    InMemorySecureStore inner;
    // Names of items whose removal has no effect.
    QSet<QString> sticky;
    bool holdReads = false;
    // One gate for each read that is held, in order of arrival.
    std::vector<Promise<void>> gates;
    int reads = 0;
};

// Runs the task to its end and tells whether it threw E. An exception of another type passes
// through and fails the calling case, so a wrong error is not taken for the right one.
template<typename E>
bool fails(Task<> &&task)
{
    try {
        test::await(std::move(task));
    } catch (const E &) {
        return true;
    }
    return false;
}

} // namespace

// The members are shared by the slots. init() renews the store and the folder name before each
// one, while the clock runs on, so cases may rely on time differences but not on absolute times.
class TestContentKeyVault : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    ManualTime m_time;
    // The vaults made by newVault() work on this object, so a case can change its switches or
    // items while a vault is in use.
    InMemorySecureStore m_store;
    QString m_support;

    // A new vault over the same store and folder knows nothing of what an earlier one held in
    // memory, so what it returns came from the files and the store.
    std::shared_ptr<ContentKeyVault> newVault() { return ContentKeyVault::create(m_store, m_support, m_time); }
    QString path(const QString &name) const { return m_support + u'/' + name; }
    QByteArray masterKey() const
    {
        // The default decoding skips characters that are not base64, so a result is no proof of a
        // valid item; the cases check for 32 bytes.
        return QByteArray::fromBase64(m_store.items.value(ContentKeyVault::kMasterKeyItem).toLatin1());
    }

private Q_SLOTS:
    void init()
    {
        m_store = InMemorySecureStore();
        // Just a name under the temporary folder. The folder itself is not created here, so a case
        // that writes a file before a vault has done so must make it first.
        m_support = m_dir.filePath(QString::number(QRandomGenerator::global()->generate()));
    }

    void keyFileAndReceiptRoundTrip()
    {
        auto vault = newVault();
        test::await(vault->put(QStringLiteral("track-1"), keyOf('a')));
        test::await(vault->put(QStringLiteral("track-2"), keyOf('b')));
        // Replaces the first value. The key keeps its place, which is why track-1 still stands
        // before track-2 in the expected document.
        test::await(vault->put(QStringLiteral("track-1"), keyOf('c')));
        QCOMPARE(test::await(vault->lookup(QStringLiteral("track-1"))), (ContentKeyLookup{false, keyOf('c')}));

        // The master key is 32 random bytes kept as base64 in the secure store.
        QCOMPARE(masterKey().size(), 32);

        // The key file opens by the format alone; members in their fixed order, keys in insertion order.
        const QByteArray file = readAll(path(QStringLiteral("content_keys.enc")));
        QVERIFY(file.startsWith(QByteArray("QAKV\x02", 5)));
        // Compared as bytes, so the order of members and the absence of spaces are part of the
        // check.
        const QByteArray expected = "{\"migrated\":true,\"keys\":{\"track-1\":\"" + keyOf('c').toBase64() +
                                    "\",\"track-2\":\"" + keyOf('b').toBase64() +
                                    "\"},\"legacyAliases\":[],\"legacyEnumerationComplete\":true}";
        QCOMPARE(openKeyFile(file, masterKey()), expected);

        // The receipt: magic, version 1, nonce, one sealed byte and its tag, 34 bytes.
        const QByteArray receipt = readAll(path(QStringLiteral("content_key_migration.receipt")));
        QCOMPARE(receipt.size(), 34);
        QVERIFY(receipt.startsWith(QByteArray("QAKR\x01", 5)));
        QByteArray tag = receipt.right(16);
        // The content of the sealed byte is left open. A size of 1 is enough, since a failed tag
        // would return the longer marker.
        QCOMPARE(gcm(false, masterKey(), receipt.mid(5, 12), receipt.mid(17, 1), receipt.left(5), &tag).size(), 1);
        QVERIFY(!QFile::exists(path(QStringLiteral("content_keys.enc.tmp"))));

        // A new process reads the keys back from the file.
        auto again = newVault();
        QCOMPARE(test::await(again->get(QStringLiteral("track-2"))), std::optional<QByteArray>(keyOf('b')));
        QCOMPARE(test::await(again->get(QStringLiteral("unknown"))), std::nullopt);
        test::await(again->initialize());
        // Two keys, a key file, neither a backup nor a temporary file, and no legacy aliases.
        QCOMPARE(test::await(again->snapshot()), (ContentKeyVaultSnapshot{2, true, false, false, 0}));
    }

    void putRefusesAWrongLength()
    {
        auto vault = newVault();
        try {
            test::await(vault->put(QStringLiteral("t"), QByteArray(31, 'k')));
            QFAIL("no failure");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.name(), QStringLiteral("key.length"));
            QCOMPARE(error.message(), QStringLiteral("content key must be exactly 32 bytes"));
        }
        // No read of the store means that the length is checked before the vault opens.
        QCOMPARE(m_store.reads, 0); // refused before the vault was even opened
        // With an unreadable store the wrong length must still be the error reported, ahead of the
        // vault being unavailable.
        m_store.failReads = true;
        QVERIFY(fails<ArgumentError>(vault->put(QStringLiteral("t"), QByteArray(33, 'k'))));
    }

    void malformedKeyTextsAreNoKey()
    {
        // Writing one key makes the vault create its master key, which the forged file below has
        // to be sealed with.
        test::await(newVault()->put(QStringLiteral("seed"), keyOf('s')));
        // Four entries: text that is not base64, a valid text of 16 bytes, a number, and one good
        // key. The bad ones must read as no key without degrading the vault or hiding the good
        // one.
        const QByteArray json = "{\"migrated\":true,\"keys\":{\"bad\":\"!!not base64!!\",\"short\":\"" +
                                QByteArray(16, 'x').toBase64() + "\",\"number\":5,\"good\":\"" +
                                keyOf('g').toBase64() + "\"},\"legacyAliases\":[],\"legacyEnumerationComplete\":true}";
        writeAll(path(QStringLiteral("content_keys.enc")), sealKeyFile(json, masterKey()));
        auto vault = newVault();
        QCOMPARE(test::await(vault->lookup(QStringLiteral("bad"))), (ContentKeyLookup{false, std::nullopt}));
        QCOMPARE(test::await(vault->lookup(QStringLiteral("short"))), (ContentKeyLookup{false, std::nullopt}));
        QCOMPARE(test::await(vault->lookup(QStringLiteral("number"))), (ContentKeyLookup{false, std::nullopt}));
        QCOMPARE(test::await(vault->lookup(QStringLiteral("good"))), (ContentKeyLookup{false, keyOf('g')}));
        test::await(vault->initialize());
        // The two unusable texts are still counted; the number was dropped on loading.
        QCOMPARE(test::await(vault->snapshot()).keys, 3); // only string values are kept
    }

    void degradedVaultRetriesAfterThirtySeconds()
    {
        m_store.failReads = true;
        auto vault = newVault();
        // A lookup reports the failure as degraded instead of throwing, so a caller can tell
        // "cannot know" from "no key".
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))), (ContentKeyLookup{true, std::nullopt}));
        QCOMPARE(m_store.reads, 1);

        // Writes fail at once without touching the store again.
        QVERIFY(fails<ContentKeyVaultUnavailableException>(vault->put(QStringLiteral("t"), keyOf('k'))));
        QVERIFY(fails<ContentKeyVaultUnavailableException>(vault->remove(QStringLiteral("t"))));
        QVERIFY(fails<ContentKeyVaultUnavailableException>(vault->removeAll({QStringLiteral("t")})));
        QVERIFY(fails<ContentKeyVaultUnavailableException>(vault->initialize()));
        QCOMPARE(m_store.reads, 1);

        // The store works again, but one second of the wait is left, so the vault must not look
        // yet.
        m_time.advance(29s);
        m_store.failReads = false;
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))).degraded, true);
        QCOMPARE(m_store.reads, 1);

        // The wall clock jumping forward does not shorten the wait: intervals are monotonic.
        m_time.setUtcNow(m_time.utcNow() + 24h);
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))).degraded, true);

        // Completes 30 seconds since the failed open, and this lookup tries again: the second read
        // of the store.
        m_time.advance(1s);
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))), (ContentKeyLookup{false, std::nullopt}));
        QCOMPARE(m_store.reads, 2);
        test::await(vault->put(QStringLiteral("t"), keyOf('k')));
        QCOMPARE(test::await(vault->get(QStringLiteral("t"))), std::optional<QByteArray>(keyOf('k')));
    }

    void failedRetryRestartsTheWait()
    {
        // The read itself succeeds but finds no master key, and storing a new one fails. That
        // degrades the vault just as a failed read does.
        m_store.failWrites = true; // no master key yet, and it cannot be created
        auto vault = newVault();
        QVERIFY(test::await(vault->lookup(QStringLiteral("t"))).degraded);
        m_time.advance(30s);
        QVERIFY(test::await(vault->lookup(QStringLiteral("t"))).degraded);
        QCOMPARE(m_store.reads, 2);
        m_store.failWrites = false;
        // 50 seconds after the first failure but 20 after the failed retry, so the vault still
        // waits although the store would now accept the write.
        m_time.advance(20s);
        QVERIFY(test::await(vault->lookup(QStringLiteral("t"))).degraded);
        QCOMPARE(m_store.reads, 2);
        // 30 seconds after the failed retry, so this lookup opens the vault.
        m_time.advance(10s);
        QVERIFY(!test::await(vault->lookup(QStringLiteral("t"))).degraded);
    }

    void unreadableKeyFileIsBackedUpOnce_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        // Shorter than the 33 bytes of header, nonce and tag, so it cannot be split into its
        // parts.
        QTest::newRow("20 bytes") << QByteArray(20, 'z');
        QTest::newRow("bad magic") << QByteArray("QAKX\x02").append(40, '\x01');
        QTest::newRow("version 3") << QByteArray("QAKV\x03").append(40, '\x01');
        // The header is right and 40 bytes follow, enough for a nonce, 12 bytes of ciphertext and
        // a tag, so the damage shows only when the tag is checked.
        QTest::newRow("bad tag") << QByteArray("QAKV\x02").append(40, '\x01');
    }
    void unreadableKeyFileIsBackedUpOnce()
    {
        QFETCH(QByteArray, damaged);
        // Creates the folder and a good master key first, so the key file is the one thing that is
        // damaged.
        test::await(newVault()->put(QStringLiteral("old"), keyOf('o')));
        writeAll(path(QStringLiteral("content_keys.enc")), damaged);

        auto vault = newVault();
        // The key may still be in the backup: the answer is "degraded", not "no key".
        QCOMPARE(test::await(vault->lookup(QStringLiteral("old"))), (ContentKeyLookup{true, std::nullopt}));
        QCOMPARE(readAll(path(QStringLiteral("content_keys.enc.bak"))), damaged);
        // Opening worked far enough for new writes, but the old content is unknown, so operations
        // that must vouch for the whole state refuse.
        QVERIFY(fails<ContentKeyVaultUnverifiableException>(vault->initialize()));
        QVERIFY(fails<ContentKeyVaultUnverifiableException>(vault->clear()));

        // The next write replaces the damaged file.
        test::await(vault->put(QStringLiteral("new"), keyOf('n')));
        QCOMPARE(test::await(newVault()->get(QStringLiteral("new"))), std::optional<QByteArray>(keyOf('n')));

        // A second damaged file never overwrites the first backup.
        writeAll(path(QStringLiteral("content_keys.enc")), QByteArray(25, 'y'));
        QVERIFY(test::await(newVault()->lookup(QStringLiteral("new"))).degraded);
        QCOMPARE(readAll(path(QStringLiteral("content_keys.enc.bak"))), damaged);
    }

    void unreadableFileThatCannotBeReadAtAllDegrades()
    {
        // Unlike a damaged file there are no bytes to back up here, so the vault is unavailable
        // and a write is refused instead of replacing what is there.
        test::await(newVault()->put(QStringLiteral("t"), keyOf('t')));
        // A folder in place of the key file: it exists but cannot be read as a file.
        QFile::remove(path(QStringLiteral("content_keys.enc")));
        QVERIFY(QDir().mkdir(path(QStringLiteral("content_keys.enc"))));
        auto vault = newVault();
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))), (ContentKeyLookup{true, std::nullopt}));
        QVERIFY(!QFile::exists(path(QStringLiteral("content_keys.enc.bak"))));
        QVERIFY(fails<ContentKeyVaultUnavailableException>(vault->put(QStringLiteral("x"), keyOf('x'))));
    }

    void receiptIsRewrittenWhenInvalid_data()
    {
        QTest::addColumn<QByteArray>("receipt");
        // A receipt has 34 bytes: 5 of header, 12 of nonce, one sealed byte and 16 of tag. These
        // rows are one short, one long, and two of the right size that fail on tag or version.
        QTest::newRow("33 bytes") << QByteArray("QAKR\x01").append(28, '\x05');
        QTest::newRow("35 bytes") << QByteArray("QAKR\x01").append(30, '\x05');
        QTest::newRow("34 bytes, bad tag") << QByteArray("QAKR\x01").append(29, '\x05');
        QTest::newRow("version 2") << QByteArray("QAKR\x02").append(29, '\x05');
    }
    void receiptIsRewrittenWhenInvalid()
    {
        QFETCH(QByteArray, receipt);
        // No vault has run in this folder yet, so it has to be made before the receipt can be
        // placed.
        QVERIFY(QDir().mkpath(m_support));
        writeAll(path(QStringLiteral("content_key_migration.receipt")), receipt);
        auto vault = newVault();
        // A bad receipt is simply replaced and does not degrade the vault, unlike a bad key file,
        // which may still hold keys.
        QVERIFY(!test::await(vault->lookup(QStringLiteral("t"))).degraded);
        const QByteArray rewritten = readAll(path(QStringLiteral("content_key_migration.receipt")));
        QCOMPARE(rewritten.size(), 34);
        QVERIFY(rewritten != receipt);
        QCOMPARE(test::await(vault->snapshot()), (ContentKeyVaultSnapshot{0, false, false, false, 0}));
    }

    void anotherMasterKeyInvalidatesTheFiles()
    {
        test::await(newVault()->put(QStringLiteral("t"), keyOf('t')));
        const QByteArray firstReceipt = readAll(path(QStringLiteral("content_key_migration.receipt")));
        // Decoded leniently this text gives 10 bytes, so finding 32 afterwards proves that the
        // vault stored a new key.
        m_store.items.insert(ContentKeyVault::kMasterKeyItem, QStringLiteral("not base64 at all!"));
        auto vault = newVault();
        // The old key file cannot be opened under the new master key, so it is treated as damaged:
        // a degraded answer and a backup.
        QCOMPARE(test::await(vault->lookup(QStringLiteral("t"))), (ContentKeyLookup{true, std::nullopt}));
        QCOMPARE(masterKey().size(), 32); // replaced by a new random key
        const QByteArray receipt = readAll(path(QStringLiteral("content_key_migration.receipt")));
        QCOMPARE(receipt.size(), 34);
        QVERIFY(receipt != firstReceipt);
        QVERIFY(QFile::exists(path(QStringLiteral("content_keys.enc.bak"))));
    }

    void removeWritesOnlyWhenAKeyWasPresent()
    {
        auto vault = newVault();
        test::await(vault->put(QStringLiteral("a"), keyOf('a')));
        test::await(vault->put(QStringLiteral("b"), keyOf('b')));
        const QByteArray before = readAll(path(QStringLiteral("content_keys.enc")));
        // None of these names is present, so the file must stay as it was, byte for byte.
        test::await(vault->removeAll({QStringLiteral("x"), QStringLiteral("y")}));
        test::await(vault->remove(QStringLiteral("z")));
        QCOMPARE(readAll(path(QStringLiteral("content_keys.enc"))), before); // a write draws a new nonce
        // One unknown name among known ones does not stop the removal.
        test::await(vault->removeAll({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x")}));
        QVERIFY(readAll(path(QStringLiteral("content_keys.enc"))) != before);
        QCOMPARE(test::await(newVault()->get(QStringLiteral("a"))), std::nullopt);
    }

    void failedKeyFileWriteKeepsTheKeyInMemory()
    {
        auto vault = newVault();
        test::await(vault->put(QStringLiteral("a"), keyOf('a')));
        // A folder where the temporary file must go makes the write fail.
        QVERIFY(QDir().mkdir(path(QStringLiteral("content_keys.enc.tmp"))));
        // The write fails after the key has entered the vault's memory: the caller sees the error,
        // yet the key can be used at once.
        QVERIFY(fails<FileErrorException>(vault->put(QStringLiteral("b"), keyOf('b'))));
        QCOMPARE(test::await(vault->get(QStringLiteral("b"))), std::optional<QByteArray>(keyOf('b')));
        QVERIFY(QDir().rmdir(path(QStringLiteral("content_keys.enc.tmp"))));
        // The file is written from the full set in memory, so storing c also saves b, which the
        // new vault then finds.
        test::await(vault->put(QStringLiteral("c"), keyOf('c')));
        QCOMPARE(test::await(newVault()->get(QStringLiteral("b"))), std::optional<QByteArray>(keyOf('b')));
    }

    void legacyAliasesAreReadTolerantly()
    {
        test::await(newVault()->put(QStringLiteral("seed"), keyOf('s')));
        // Of the five entries the number, the repeated name and the name without the qavi.cek.
        // prefix are dropped, which leaves two.
        const QByteArray json = "{\"migrated\":true,\"keys\":{},\"legacyAliases\":[5,\"qavi.cek.a\",\"qavi.cek.a\","
                                "\"other.name\",\"qavi.cek.b\"],\"legacyEnumerationComplete\":true}";
        writeAll(path(QStringLiteral("content_keys.enc")), sealKeyFile(json, masterKey()));
        auto vault = newVault();
        test::await(vault->initialize());
        QCOMPARE(test::await(vault->snapshot()).legacyAliases, 2);
    }

    void documentThatIsNotAnObjectIsEmpty()
    {
        test::await(newVault()->put(QStringLiteral("seed"), keyOf('s')));
        // The seal is valid and only the content has the wrong shape. That counts as a vault
        // without keys, so the lookup is not degraded and no backup is made.
        writeAll(path(QStringLiteral("content_keys.enc")), sealKeyFile("[1,2,3]", masterKey()));
        auto vault = newVault();
        QCOMPARE(test::await(vault->lookup(QStringLiteral("seed"))), (ContentKeyLookup{false, std::nullopt}));
        QVERIFY(!QFile::exists(path(QStringLiteral("content_keys.enc.bak"))));
    }

    void snapshotBeforeAnyOpenIsUnverifiable()
    {
        auto vault = newVault();
        try {
            // A snapshot does not open the vault by itself, so before a first use there is no
            // state to report.
            test::await(vault->snapshot());
            QFAIL("no failure");
        } catch (const ContentKeyVaultUnverifiableException &error) {
            QCOMPARE(QByteArray(error.what()),
                     QByteArray("ContentKeyVaultUnverifiableException: content-key state cannot be verified"));
        }
        test::await(vault->initialize());
        QCOMPARE(test::await(vault->snapshot()), (ContentKeyVaultSnapshot{0, false, false, false, 0}));
    }

    void clearDeletesEverything()
    {
        ControlledStore store;
        // This vault exists to create the folder and the master key, so that the files below can
        // be sealed by hand and placed beside it.
        auto seed = ContentKeyVault::create(store, m_support, m_time);
        test::await(seed->put(QStringLiteral("seed"), keyOf('s')));
        const QByteArray master = QByteArray::fromBase64(store.inner.items.value(ContentKeyVault::kMasterKeyItem).toLatin1());
        const QByteArray json = "{\"migrated\":true,\"keys\":{\"a\":\"" + keyOf('a').toBase64() +
                                "\"},\"legacyAliases\":[\"qavi.cek.a\",\"qavi.cek.b\"],\"legacyEnumerationComplete\":true}";
        writeAll(path(QStringLiteral("content_keys.enc")), sealKeyFile(json, master));
        writeAll(path(QStringLiteral("content_keys.enc.bak")), "old backup");
        writeAll(path(QStringLiteral("content_keys.enc.tmp")), "stale");
        store.inner.items.insert(QStringLiteral("qavi.cek.a"), QStringLiteral("legacy"));
        store.inner.items.insert(QStringLiteral("qavi.cek.b"), QStringLiteral("legacy"));

        auto vault = ContentKeyVault::create(store, m_support, m_time);
        test::await(vault->initialize());
        // One key, then the key file, the backup and the temporary file all present, and two
        // legacy aliases.
        QCOMPARE(test::await(vault->snapshot()), (ContentKeyVaultSnapshot{1, true, true, true, 2}));

        // An item that survives its deletion stops the clear before any file is touched.
        store.sticky.insert(QStringLiteral("qavi.cek.b"));
        QVERIFY(fails<ContentKeyVaultUnverifiableException>(vault->clear()));
        QVERIFY(QFile::exists(path(QStringLiteral("content_keys.enc"))));
        QVERIFY(!store.inner.items.contains(QStringLiteral("qavi.cek.a")));
        // The alias that did go is no longer listed, so a repeated clear has just qavi.cek.b left
        // to delete.
        QCOMPARE(test::await(vault->snapshot()).legacyAliases, 1);

        store.sticky.clear();
        test::await(vault->clear());
        QCOMPARE(test::await(vault->snapshot()), (ContentKeyVaultSnapshot{0, false, false, false, 0}));
        QVERIFY(!store.inner.items.contains(QStringLiteral("qavi.cek.b")));
        // The receipt is there after a clear, while the other files are gone.
        QVERIFY(QFile::exists(path(QStringLiteral("content_key_migration.receipt"))));
        QCOMPARE(test::await(vault->get(QStringLiteral("a"))), std::nullopt);
    }

    void clearReportsTheFirstFileErrorAfterTheOthers()
    {
        auto vault = newVault();
        test::await(vault->put(QStringLiteral("a"), keyOf('a')));
        test::await(vault->initialize());
        writeAll(path(QStringLiteral("content_keys.enc.tmp")), "stale");
        // A non-empty folder in place of the backup cannot be deleted as a file.
        QVERIFY(QDir().mkpath(path(QStringLiteral("content_keys.enc.bak/x"))));
        // The error is thrown only after the remaining files were dealt with: the key file and the
        // temporary file are gone below, and so is the key in memory.
        QVERIFY(fails<FileErrorException>(vault->clear()));
        QVERIFY(!QFile::exists(path(QStringLiteral("content_keys.enc"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("content_keys.enc.tmp"))));
        QCOMPARE(test::await(vault->get(QStringLiteral("a"))), std::nullopt);
    }

    void operationsRunOneAtATime()
    {
        ControlledStore store;
        // Keeps the put waiting inside its first read of the store, which gives the lookup a
        // chance to overtake it.
        store.holdReads = true;
        auto vault = ContentKeyVault::create(store, m_support, m_time);
        std::vector<QString> order;
        auto first = coInvoke([&]() -> Task<> {
            co_await vault->put(QStringLiteral("a"), keyOf('a'));
            order.push_back(QStringLiteral("put"));
        });
        auto second = coInvoke([&]() -> Task<> {
            const auto lookup = co_await vault->lookup(QStringLiteral("a"));
            // Records what the lookup saw. Had it run ahead of the put, the entry would be "lookup
            // missed", so the text proves the order.
            order.push_back(lookup.key ? QStringLiteral("lookup found") : QStringLiteral("lookup missed"));
        });
        QCOMPARE(store.reads, 1); // the lookup waits behind the put's open
        QVERIFY(order.empty());
        // Lets the put finish opening and writing, after which the waiting lookup gets its turn.
        store.releaseReads();
        test::await(std::move(first));
        test::await(std::move(second));
        // The lookup ran only after the put had stored and written the key.
        QCOMPARE(order.size(), 2u);
        QVERIFY(std::find(order.begin(), order.end(), QStringLiteral("lookup found")) != order.end());
    }

    void vaultOutlivesItsLastOwnerWhileWorking()
    {
        // The vault works on this store by reference, so it is declared first and outlives the
        // pending task.
        ControlledStore store;
        store.holdReads = true;
        auto vault = ContentKeyVault::create(store, m_support, m_time);
        auto pending = vault->put(QStringLiteral("a"), keyOf('a'));
        // Drops the only reference held here while the put is suspended. The running operation has
        // to keep the vault alive by itself, or resuming would touch a destroyed object.
        vault.reset();
        store.releaseReads();
        test::await(std::move(pending));
        // The file shows that the put ran to its end after the last outside owner was gone.
        QVERIFY(QFile::exists(path(QStringLiteral("content_keys.enc"))));
    }
};

QAVI_TEST_GUILESS_MAIN(TestContentKeyVault)
#include "tst_content_key_vault.moc"
