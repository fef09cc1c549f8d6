/*
 * Checks AES-256-GCM sealing and opening against fixed answers, through the one-shot calls and
 * through an opener that keeps its key. Sealed bytes are the ciphertext followed by a 16-byte tag,
 * and the tests build, cut and damage them on that basis. Two kinds of failure are kept apart:
 * input that does not verify gives an empty or false result, while a key or nonce of the wrong
 * length throws CipherError. The same vectors serve the plain, damaged and multi-threaded cases.
 */
#include "features/player/data/cache/aes_gcm.h"
#include "support/test_main.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace qavi;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped constant gives other
// bytes and not an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The sizes matter to the tests below: the key is 32 bytes, the nonce 12, plaintext and ciphertext
// 64 each, and the additional data 20.
const char *const kKeyB = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char *const kNonceB = "cafebabefacedbaddecaf888";
const char *const kPlainB = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char *const kCipherB = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                             "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
const char *const kAdditionalB = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The published AES-256-GCM test vectors with 96-bit nonces: what files written by any earlier
// build of the cache hold must still open, and what this build writes must be the same bytes.
void addKnownAnswers()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QByteArray>("additional");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("ciphertext");
    QTest::addColumn<QByteArray>("tag");

    const QByteArray zeroKey(32, '\0');
    const QByteArray zeroNonce(12, '\0');
    // With no plaintext the sealed form is the tag alone, 16 bytes.
    QTest::newRow("empty plaintext") << zeroKey << zeroNonce << QByteArray() << QByteArray() << QByteArray()
                                     << hex("530f8afbc74536b9a963b4f1c4cb738b");
    QTest::newRow("one block") << zeroKey << zeroNonce << QByteArray() << QByteArray(16, '\0')
                               << hex("cea7403d4d606b6e074ec5d3baf39d18") << hex("d0d1c8a799996bf0265b98b5d48ab919");
    QTest::newRow("four blocks") << hex(kKeyB) << hex(kNonceB) << QByteArray() << hex(kPlainB) << hex(kCipherB)
                                 << hex("b094dac5d93471bdec1a502270e3cc6c");
    // The last block is partial here, 12 of 16 bytes. GCM encrypts in counter mode, so the first
    // 60 ciphertext bytes equal those of the full vector; the tag covers length and additional
    // data and is therefore a different one.
    QTest::newRow("60 bytes with additional data")
        << hex(kKeyB) << hex(kNonceB) << hex(kAdditionalB) << hex(kPlainB).first(60) << hex(kCipherB).first(60)
        << hex("76fc6ece0f4e1768cddf8853bb2d551b");
}

// Works on its own copy, so the caller's bytes stay intact and can be used again for the next row.
QByteArray flipBit(QByteArray bytes, qsizetype index)
{
    bytes[index] = char(bytes.at(index) ^ 0x01);
    return bytes;
}

} // namespace

class TestAesGcm : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void knownAnswers_data() { addKnownAnswers(); }
    void knownAnswers()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, nonce);
        QFETCH(QByteArray, additional);
        QFETCH(QByteArray, plaintext);
        QFETCH(QByteArray, ciphertext);
        QFETCH(QByteArray, tag);
        const QByteArray sealed = ciphertext + tag;

        QCOMPARE(aesGcmSeal(key, nonce, plaintext, additional).toHex(), sealed.toHex());

        const auto opened = aesGcmOpen(key, nonce, sealed, additional);
        QVERIFY(opened);
        QCOMPARE(opened->toHex(), plaintext.toHex());

        // The filler differs from the expected bytes, so a call that reports success without
        // writing is noticed, also for the vector whose plaintext is all zeros. The buffer has
        // room for the plaintext only, not the tag.
        QByteArray out(plaintext.size(), '\x5a');
        QVERIFY(aesGcmOpenInto(key, nonce, sealed, out.data(), additional));
        QCOMPARE(out.toHex(), plaintext.toHex());

        // The opener is called without additional data, so a vector that has some would not verify
        // through it.
        if (additional.isEmpty()) {
            // The opener keeps its key across pieces: each piece starts afresh from its nonce, also
            // after a piece that did not verify.
            AesGcmOpener opener(key);
            // The second round is the point: its successful open follows the failed one that ended
            // the first round.
            for (int round = 0; round < 2; ++round) {
                QByteArray piece(plaintext.size(), '\x5a');
                QVERIFY(opener.openInto(nonce, sealed, piece.data()));
                QCOMPARE(piece.toHex(), plaintext.toHex());
                // The last byte belongs to the tag, so the ciphertext is unchanged and
                // verification alone must refuse the piece.
                QVERIFY(!opener.openInto(nonce, flipBit(sealed, sealed.size() - 1), piece.data()));
            }
        }
    }

    void damagedInputDoesNotOpen_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<QByteArray>("additional");
        QTest::addColumn<QByteArray>("nonce");

        const QByteArray sealed = hex(kCipherB).first(60) + hex("76fc6ece0f4e1768cddf8853bb2d551b");
        const QByteArray additional = hex(kAdditionalB);
        // The sealed input is 60 + 16 = 76 bytes, so index 76 - 16 = 60 is the first byte of the
        // tag.
        QTest::newRow("damaged tag") << flipBit(sealed, sealed.size() - 16) << additional << hex(kNonceB);
        QTest::newRow("damaged additional data") << sealed << flipBit(additional, 19) << hex(kNonceB);
        QTest::newRow("additional data left out") << sealed << QByteArray() << hex(kNonceB);
        QTest::newRow("damaged ciphertext") << flipBit(sealed, 0) << additional << hex(kNonceB);
        QTest::newRow("other nonce") << sealed << additional << flipBit(hex(kNonceB), 11);
        // Fifteen bytes cannot hold a tag. This counts as input that does not open, not as a wrong
        // shape that throws.
        QTest::newRow("shorter than a tag") << sealed.first(15) << additional << hex(kNonceB);
    }
    void damagedInputDoesNotOpen()
    {
        QFETCH(QByteArray, sealed);
        QFETCH(QByteArray, additional);
        QFETCH(QByteArray, nonce);
        const QByteArray key = hex(kKeyB);

        QVERIFY(!aesGcmOpen(key, nonce, sealed, additional));
        // Room for the plaintext, clamped for the short row: 76 bytes give 60, while 15 would give
        // -1 and become 0.
        QByteArray out(qMax<qsizetype>(sealed.size() - 16, 0), '\0');
        QVERIFY(!aesGcmOpenInto(key, nonce, sealed, out.data(), additional));
        // The same thread's next call is not disturbed by the failure.
        QVERIFY(aesGcmOpen(key, hex(kNonceB), QByteArray(hex(kCipherB) + hex("b094dac5d93471bdec1a502270e3cc6c"))));
    }

    // Lengths one off are tried as well as 8 and 16 bytes, sizes that other uses of AES accept:
    // only a 32-byte key and a 12-byte nonce pass.
    void wrongShapesAreCipherErrors()
    {
        const QByteArray key(32, '\0');
        const QByteArray nonce(12, '\0');
        QVERIFY_THROWS_EXCEPTION(CipherError, aesGcmSeal(key.first(31), nonce, "x"));
        QVERIFY_THROWS_EXCEPTION(CipherError, aesGcmSeal(key, nonce.first(8), "x"));
        QVERIFY_THROWS_EXCEPTION(CipherError, aesGcmOpen(QByteArray(33, '\0'), nonce, QByteArray(20, '\0')));
        // The opener checks its key on construction, and its nonce on each call, as the last check
        // here shows.
        QVERIFY_THROWS_EXCEPTION(CipherError, AesGcmOpener(key.first(16)));
        AesGcmOpener opener(key);
        // Four bytes are what 20 sealed bytes hold after the tag: 20 - 16.
        char out[4];
        QVERIFY_THROWS_EXCEPTION(CipherError, opener.openInto(nonce.first(11), QByteArray(20, '\0'), out));
    }

    // The one-shot calls share nothing between threads: several threads sealing and opening
    // under different keys at once all get the published answers.
    void threadsDoNotDisturbEachOther()
    {
        const QByteArray sealedB = hex(kCipherB) + hex("b094dac5d93471bdec1a502270e3cc6c");
        const QByteArray sealedZero = hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
        // The workers only count mismatches, because a failing QCOMPARE merely returns from the
        // function it stands in, here the lambda. The count is atomic since all of them may raise
        // it.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    // Even threads use one key and odd threads the other, so state shared by
                    // mistake would mix two different keys.
                    if (t % 2 == 0) {
                        // An open that fails returns an empty optional, which is unequal to any
                        // bytes and so is counted as wrong too.
                        if (aesGcmSeal(hex(kKeyB), hex(kNonceB), hex(kPlainB)) != sealedB ||
                            aesGcmOpen(hex(kKeyB), hex(kNonceB), sealedB) != hex(kPlainB))
                            ++wrong;
                    } else {
                        const QByteArray zeros(32, '\0');
                        if (aesGcmSeal(zeros, zeros.first(12), zeros.first(16)) != sealedZero ||
                            aesGcmOpen(zeros, zeros.first(12), sealedZero) != zeros.first(16))
                            ++wrong;
                    }
                }
            });
        }
        // All threads end before the count is read and before the sealed bytes they hold by
        // reference go out of scope.
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TestAesGcm)
#include "tst_aes_gcm.moc"
