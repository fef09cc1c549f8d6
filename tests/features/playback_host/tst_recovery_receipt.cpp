/*
 * Checks the application side of recovery keys without a real keyring: parsing of sealed receipts,
 * strict base64url decoding, the form of device tokens, and the key owner's handling of stored
 * secrets and platform answers. Receipts are sealed for one fixed operation id, then damaged or
 * given another header, and the outcome is compared as text. The key owner talks to a scripted
 * handler on the recovery-key channel and keeps its secrets in memory. Its error test is one long
 * sequence in which later steps build on the answers and items set earlier.
 */
#include "core/platform/method_channel.h"
#include "core/storage/record_format_error.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/data/recovery_receipt.h"
#include "support/in_memory_secure_store.h"
#include "support/recovery_receipt_sealer.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

// Lower case and with letters in it, so that its upper-case form is a different text for the "kid"
// row.
const QString kOperation = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
const QString kRefused = QStringLiteral("The provisioning receipt is invalid or cannot be decrypted.");

// Generated at the first call and then kept, since making a 3072-bit RSA key is slow. The public
// half is enough: these tests seal receipts but never open one.
QByteArray hostKey()
{
    static const QByteArray key = test::generateRsaPublicKeyDer(3072);
    return key;
}

// An empty header leaves the sealer to write its own, which the parser accepts. Each call mints a
// new token, so two receipts differ even with equal arguments.
QString seal(const QByteArray &header = {}, const QByteArray &key = hostKey())
{
    return test::sealRecoveryReceipt(key, kOperation, test::mintDeviceToken().toUtf8(), header);
}

// Segments count from 0: header, encrypted key, IV, ciphertext, tag. The index must exist in the
// receipt.
QString withSegment(const QString &receipt, int index, const QString &segment)
{
    QStringList segments = receipt.split(u'.');
    segments[index] = segment;
    return segments.join(u'.');
}

// Gives the exception's text, or "<no failure>" when the receipt parses, so that good and bad
// receipts fit in one column.
QString parseOutcome(const QString &receipt)
{
    return test::failureText<RecoveryReceiptException>(
        [&] { CompactRecoveryJwe::parse(receipt, RecoveryOperationId::parse(kOperation)); });
}

// A platform side that answers each method as the test says.
struct ScriptedKeyHandler {
    // A method without an entry is answered with notImplemented; inserting again under the same
    // name replaces the earlier answer.
    QHash<QString, MethodResult> answers;
    // Written before the answer is chosen, so an empty list proves that the platform side was not
    // asked at all.
    QStringList calls;
    Task<MethodResult> handle(MethodCall call)
    {
        calls.append(call.method);
        co_return answers.value(call.method, MethodResult::notImplemented());
    }
};

} // namespace

class TestRecoveryReceipt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void receiptForms_data()
    {
        QTest::addColumn<QString>("receipt");
        QTest::addColumn<QString>("outcome");
        const QString good = seal();
        const QString ok = QStringLiteral("<no failure>");
        QTest::newRow("sealed for the operation") << good << ok;
        QTest::newRow("12001 characters") << QString(12001, u'a') << kRefused;
        // Keeps fields 0 to 3 and so drops the tag.
        QTest::newRow("four segments") << good.section(u'.', 0, 3) << kRefused;
        QTest::newRow("six segments") << (good + u".AAAA") << kRefused;
        QTest::newRow("an empty segment") << withSegment(good, 2, QString()) << kRefused;
        // The tag's 16 bytes make 22 characters, and "==" is the padding that would fill them up
        // to 24. Even correct padding is refused.
        QTest::newRow("padding in a segment") << withSegment(good, 4, good.section(u'.', 4, 4) + u"==") << kRefused;
        QTest::newRow("a fourth header member")
            << seal("{\"alg\":\"RSA-OAEP-256\",\"enc\":\"A256GCM\",\"kid\":\"" + kOperation.toLatin1() + "\",\"zip\":\"DEF\"}")
            << kRefused;
        QTest::newRow("kid in upper case")
            << seal("{\"alg\":\"RSA-OAEP-256\",\"enc\":\"A256GCM\",\"kid\":\"" + kOperation.toUpper().toLatin1() + "\"}")
            << kRefused;
        QTest::newRow("another enc")
            << seal("{\"alg\":\"RSA-OAEP-256\",\"enc\":\"A128GCM\",\"kid\":\"" + kOperation.toLatin1() + "\"}") << kRefused;
        QTest::newRow("an escaped quotation mark")
            << seal("{\"alg\":\"RSA-OAEP-256\",\"enc\":\"A256GCM\",\"kid\":\"" + kOperation.toLatin1() + "\",\"x\\\"\":\"y\"}")
            << kRefused;
        // Three members, as in a good header, but "alg" stands twice and "enc" is absent, so
        // counting members would not be enough.
        QTest::newRow("a repeated key")
            << seal("{\"alg\":\"RSA-OAEP-256\",\"alg\":\"RSA-OAEP-256\",\"kid\":\"" + kOperation.toLatin1() + "\"}")
            << kRefused;
        QTest::newRow("blanks and line breaks around members")
            << seal(" \r\n{ \"alg\" :\t\"RSA-OAEP-256\" ,\n \"enc\": \"A256GCM\",\"kid\"\n:\"" + kOperation.toLatin1()
                    + "\" }\n")
            << ok;
        // An RSA-2048 key gives an encrypted key of 256 bytes where 384 are expected.
        QTest::newRow("a 2048-bit key") << seal({}, test::generateRsaPublicKeyDer(2048)) << kRefused;
        const QByteArray members = "{\"alg\":\"RSA-OAEP-256\",\"enc\":\"A256GCM\",\"kid\":\"" + kOperation.toLatin1() + "\"";
        // The members take 82 bytes, so 429 blanks and the closing brace make exactly 512. The
        // next row has one blank more and is refused for its length alone.
        QTest::newRow("a header of 512 bytes") << seal(members + QByteArray(512 - members.size() - 1, ' ') + "}") << ok;
        QTest::newRow("a header of 513 bytes")
            << seal(members + QByteArray(513 - members.size() - 1, ' ') + "}") << kRefused;
    }
    void receiptForms()
    {
        QFETCH(QString, receipt);
        QFETCH(QString, outcome);
        QCOMPARE(parseOutcome(receipt), outcome);
    }

    void aReceiptForAnotherOperationIsRefused()
    {
        // The receipt itself is good; only its kid differs from the newly generated operation id.
        QCOMPARE(test::failureText<RecoveryReceiptException>(
                     [] { CompactRecoveryJwe::parse(seal(), RecoveryOperationId::generate()); }),
                 kRefused);
        const auto jwe = CompactRecoveryJwe::parse(seal(), RecoveryOperationId::parse(kOperation));
        // 3072 bits are 384 bytes.
        QCOMPARE(jwe.encryptedKey.size(), 384);
        QCOMPARE(jwe.iv.size(), 12);
        QCOMPARE(jwe.tag.size(), 16);
        // GCM keeps the length of the plaintext: "qdv_" is 4 characters and 32 bytes in unpadded
        // base64url are 43, together 47.
        QCOMPARE(jwe.ciphertext.size(), 47);
    }

    void strictBase64Url_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes"); // empty: refused
        // Three characters carry 18 bits: two bytes, and two unused bits that must be zero.
        QTest::newRow("two bytes") << "AQI" << QByteArray("\x01\x02", 2);
        QTest::newRow("url alphabet") << "-_8" << QByteArray::fromHex("fbff");
        // Five characters leave one over after a group of four, and its 6 bits cannot make a byte.
        QTest::newRow("length 5") << "AAAAA" << QByteArray();
        // "A" is 000000 and "B" is 000001: the first 8 bits give a zero byte, and the remaining
        // 0001 is not zero. Accepting it would give one value several spellings.
        QTest::newRow("non-zero unused bits") << "AB" << QByteArray();
        QTest::newRow("padding") << "AQ==" << QByteArray();
        // These would be the bytes of "-_8" in the standard alphabet.
        QTest::newRow("standard alphabet") << "+/8" << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
        QTest::newRow("blank") << "AQ I" << QByteArray();
    }
    void strictBase64Url()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        try {
            QCOMPARE(decodeBase64UrlStrict(text), bytes);
            // Catches a text that should be refused but was decoded to nothing: the comparison
            // above would pass with both sides empty.
            QVERIFY(!bytes.isEmpty());
        } catch (const RecordFormatError &) {
            // Reached when decoding throws, which is right only for rows without expected bytes.
            QVERIFY2(bytes.isEmpty(), "a valid text was refused");
        }
    }

    void deviceTokens_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("accepted");
        const QString body = base64UrlUnpadded(QByteArray(32, '\x5a'));
        QTest::newRow("minted") << test::mintDeviceToken() << true;
        QTest::newRow("32 bytes") << (u"qdv_" + body) << true;
        // One byte less gives 42 characters in place of 43.
        QTest::newRow("31 bytes") << (u"qdv_" + base64UrlUnpadded(QByteArray(31, '\x5a'))) << false;
        QTest::newRow("prefix in upper case") << (u"QDV_" + body) << false;
        // Here "=" is the regular padding from 43 to 44 characters, and it is still refused.
        QTest::newRow("padding") << (u"qdv_" + body + u'=') << false;
        QTest::newRow("no prefix") << body << false;
        QTest::newRow("another prefix") << (u"qsv_" + body) << false;
    }
    void deviceTokens()
    {
        QFETCH(QString, token);
        QFETCH(bool, accepted);
        QCOMPARE(isServerMintedDeviceToken(token), accepted);
    }

    // The key owner's answers to what the platform side says.
    void keyOwnerAnswers_data()
    {
        // A QVariant column, so that a row can also hand over a value of the wrong type.
        QTest::addColumn<QVariant>("publicKey");
        QTest::addColumn<QString>("failure");
        const QString state = QStringLiteral("Linux recovery-key material is incomplete or invalid.");
        // The rows mark both ends of the accepted size: 350 to 1024 bytes, each limit included.
        QTest::newRow("349 bytes") << QVariant(QByteArray(349, 'k')) << state;
        QTest::newRow("1025 bytes") << QVariant(QByteArray(1025, 'k')) << state;
        // The length would fit, but the type is wrong. That counts as a platform failure and gets
        // the other message.
        QTest::newRow("text instead of bytes")
            << QVariant(QString(422, u'k')) << QStringLiteral("Linux recovery-key material is unavailable.");
        QTest::newRow("350 bytes") << QVariant(QByteArray(350, 'k')) << QStringLiteral("<no failure>");
        QTest::newRow("1024 bytes") << QVariant(QByteArray(1024, 'k')) << QStringLiteral("<no failure>");
    }
    void keyOwnerAnswers()
    {
        QFETCH(QVariant, publicKey);
        QFETCH(QString, failure);
        MethodChannelRegistry registry;
        ScriptedKeyHandler handler;
        handler.answers.insert(QStringLiteral("create"), MethodResult::success(publicKey));
        handler.answers.insert(QStringLiteral("readPublicKey"), MethodResult::success(publicKey));
        registry.setHandler(channels::kRecoveryKey.toString(), [&](MethodCall call) { return handler.handle(call); });
        test::InMemorySecureStore store;
        RecoveryKeyOwner owner(registry, store);
        const auto id = RecoveryOperationId::parse(kOperation);
        QCOMPARE(test::failureOf(owner.create(id)), failure);
        // Only an accepted key can be read back. The read joins the public key from the platform
        // with the secret that create() put in the store.
        if (failure == u"<no failure>") {
            const auto material = test::await(owner.read(id));
            QVERIFY(material);
            QCOMPARE(material->publicKey(), publicKey.toByteArray());
            QCOMPARE(material->secret().size(), 32);
            // The secret is stored as text: 32 bytes in unpadded base64url are 43 characters.
            QCOMPARE(store.items.value(RecoveryKeyOwner::secretItem(id)).size(), 43);
        }
    }

    void storedSecrets_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("failure");
        const QString state = QStringLiteral("Linux recovery-key material is incomplete or invalid.");
        // 33 bytes fill 44 characters without padding, so the text is well formed and just the
        // decoded length is wrong.
        QTest::newRow("33 bytes") << base64UrlUnpadded(QByteArray(33, 's')) << state;
        QTest::newRow("padded") << (base64UrlUnpadded(QByteArray(32, 's')) + u'=') << state;
        QTest::newRow("32 bytes") << base64UrlUnpadded(QByteArray(32, 's')) << QStringLiteral("<no failure>");
    }
    void storedSecrets()
    {
        QFETCH(QString, stored);
        QFETCH(QString, failure);
        MethodChannelRegistry registry;
        ScriptedKeyHandler handler;
        // A public key of an accepted size, so the stored secret alone decides the outcome.
        handler.answers.insert(QStringLiteral("readPublicKey"), MethodResult::success(QByteArray(422, 'k')));
        registry.setHandler(channels::kRecoveryKey.toString(), [&](MethodCall call) { return handler.handle(call); });
        test::InMemorySecureStore store;
        const auto id = RecoveryOperationId::parse(kOperation);
        store.items.insert(RecoveryKeyOwner::secretItem(id), stored);
        RecoveryKeyOwner owner(registry, store);
        QCOMPARE(test::failureOf(owner.read(id)), failure);
    }

    void keyOwnerErrors()
    {
        MethodChannelRegistry registry;
        test::InMemorySecureStore store;
        const auto id = RecoveryOperationId::parse(kOperation);
        const QString unsupported = QStringLiteral("Linux recovery-key provisioning is unsupported on this platform.");
        // No platform handler.
        RecoveryKeyOwner owner(registry, store);
        QCOMPARE(test::failureOf(owner.create(id)), unsupported);
        // Not the host's platform: refused before anything is asked.
        ScriptedKeyHandler handler;
        // The owner above was made before this handler was registered and still reaches it later,
        // so it looks the handler up at each call.
        registry.setHandler(channels::kRecoveryKey.toString(), [&](MethodCall call) { return handler.handle(call); });
        // The third argument tells whether this is the host's platform; answering false must stop
        // a call before the channel.
        RecoveryKeyOwner elsewhere(registry, store, [] { return false; });
        QCOMPARE(test::failureOf(elsewhere.read(id)), unsupported);
        QCOMPARE(test::failureOf(elsewhere.remove(id)), unsupported);
        QVERIFY(handler.calls.isEmpty());

        // Nothing stored: none; a secret without key: incomplete.
        handler.answers.insert(QStringLiteral("readPublicKey"),
                               MethodResult::error(QStringLiteral("key-not-found"), QStringLiteral("none")));
        // A secret without a key would fail as incomplete, so "none" also shows that the refused
        // create() above left no secret behind.
        QCOMPARE(test::await(owner.read(id)), std::nullopt);
        store.items.insert(RecoveryKeyOwner::secretItem(id), base64UrlUnpadded(QByteArray(32, 's')));
        QCOMPARE(test::failureOf(owner.read(id)),
                 QStringLiteral("Linux recovery-key material is incomplete or invalid."));
        // The keyring refusing: unavailable.
        handler.answers.insert(QStringLiteral("create"),
                               MethodResult::error(QStringLiteral("keyring-unavailable"), QStringLiteral("locked")));
        QCOMPARE(test::failureOf(owner.create(id)), QStringLiteral("Linux recovery-key material is unavailable."));
        // A receipt the platform cannot open, and one that does not parse (never sent).
        handler.answers.insert(QStringLiteral("decrypt"),
                               MethodResult::error(QStringLiteral("invalid-receipt"), QStringLiteral("no")));
        QCOMPARE(test::failureOf(owner.decrypt(id, seal())), kRefused);
        // Cleared so that the check below sees only what the unparsable receipt causes.
        handler.calls.clear();
        QCOMPARE(test::failureOf(owner.decrypt(id, QStringLiteral("a.b.c"))), kRefused);
        QVERIFY(handler.calls.isEmpty());
        // Plaintext that is not a device token of the service's form.
        handler.answers.insert(QStringLiteral("decrypt"), MethodResult::success(QByteArray("qdv_short")));
        // The platform opened the receipt, but the owner checks the plaintext itself and refuses
        // with the same text as for a bad receipt.
        QCOMPARE(test::failureOf(owner.decrypt(id, seal())), kRefused);
        const QString token = test::mintDeviceToken();
        handler.answers.insert(QStringLiteral("decrypt"), MethodResult::success(token.toUtf8()));
        QCOMPARE(test::await(owner.decrypt(id, seal())), token);
        // Deleting what is gone succeeds; the secret goes too.
        handler.answers.insert(QStringLiteral("delete"),
                               MethodResult::error(QStringLiteral("key-not-found"), QStringLiteral("none")));
        // The platform's "key-not-found" counts as done, so a removal can be repeated, and the
        // owner still goes on to delete its own secret.
        test::await(owner.remove(id));
        QVERIFY(!store.items.contains(RecoveryKeyOwner::secretItem(id)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestRecoveryReceipt)
#include "tst_recovery_receipt.moc"
