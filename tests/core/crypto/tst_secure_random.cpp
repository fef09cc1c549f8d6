#include "core/crypto/secure_random.h"
#include "support/test_main.h"

#include <QTest>

#include <algorithm>

using namespace qavi;

namespace {

bool allZero(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

} // namespace

class TestSecureRandom : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void drawsHaveTheAskedSizeAndDiffer()
    {
        QVERIFY(secureRandomBytes(0).isEmpty());
        QVERIFY(secureRandomBytes(-3).isEmpty());

        const QByteArray a = secureRandomBytes(32);
        const QByteArray b = secureRandomBytes(32);
        QCOMPARE(a.size(), 32);
        QCOMPARE(b.size(), 32);
        // 256 random bits each: equal or all-zero draws mean the source is not random.
        QVERIFY(a != b);
        QVERIFY(!allZero(a));
        QVERIFY(!allZero(b));
    }

    // The kernel hands out just under 32 MiB per request: a larger fill takes more than one, and the
    // end of the buffer must be filled too, not left as it was.
    void largeFillReachesTheEnd()
    {
        QByteArray buffer(33 * 1024 * 1024 + 5, '\0');
        fillSecureRandom(buffer.data(), buffer.size());
        QVERIFY(!allZero(QByteArrayView(buffer).last(4096)));
        QVERIFY(!allZero(QByteArrayView(buffer).first(4096)));
    }

    void secureZeroClearsOnlyTheRange()
    {
        QByteArray bytes(64, '\x7f');
        secureZero(bytes.data() + 8, 48);
        QVERIFY(allZero(QByteArrayView(bytes).sliced(8, 48)));
        QCOMPARE(bytes.first(8), QByteArray(8, '\x7f'));
        QCOMPARE(bytes.last(8), QByteArray(8, '\x7f'));
    }
};

QAVI_TEST_GUILESS_MAIN(TestSecureRandom)
#include "tst_secure_random.moc"
