/*
 * Checks the cache settings and the wording of the cache errors. Each capacity is turned into its
 * storage key and its byte count, and the key is read back to the same capacity; a stored value
 * that matches no key gives the default. The error texts are compared in full, so a change in
 * wording has to be made here too. The last test throws and catches the admission errors through
 * their common base, the way a caller would handle them together.
 */
#include "core/storage/file_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/domain/cache_policy.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// Registers the enum with Qt's metatype system, through which test columns pass. The macro belongs
// at global scope, hence the qualified name.
Q_DECLARE_METATYPE(qavi::CacheCapacity)

class TestCachePolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The sizes are binary: 1 GiB is 1024 * 1024 * 1024 = 1,073,741,824 bytes. From 2 GiB on they
    // no longer fit a signed 32-bit int, whose maximum is 2,147,483,647, so the column and the
    // result are 64 bits wide.
    void capacities_data()
    {
        QTest::addColumn<CacheCapacity>("capacity");
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("512 MiB") << CacheCapacity::mib512 << "512mib" << qint64(536'870'912);
        QTest::newRow("1 GiB") << CacheCapacity::gib1 << "1gib" << qint64(1'073'741'824);
        QTest::newRow("2 GiB") << CacheCapacity::gib2 << "2gib" << qint64(2'147'483'648);
        QTest::newRow("5 GiB") << CacheCapacity::gib5 << "5gib" << qint64(5'368'709'120);
        QTest::newRow("10 GiB") << CacheCapacity::gib10 << "10gib" << qint64(10'737'418'240);
    }
    void capacities()
    {
        QFETCH(CacheCapacity, capacity);
        QFETCH(QString, key);
        QFETCH(qint64, bytes);
        QCOMPARE(cacheCapacityStorageKey(capacity), key);
        QCOMPARE(cacheCapacityBytes(capacity), bytes);
        // Closes the circle: the key written for a capacity must read back as that same capacity,
        // or a saved setting would be lost.
        QCOMPARE(cacheCapacityFromStorage(key), capacity);
    }

    // Absent and empty are separate rows, since an optional can hold an empty string. Matching is
    // exact, including case: "5gib" is a valid key, but "5GIB" falls back to 2 GiB.
    void unknownStoredCapacityIsTheDefault_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::newRow("absent") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("other text") << std::optional<QString>(QStringLiteral("3gib"));
        QTest::newRow("other case") << std::optional<QString>(QStringLiteral("5GIB"));
    }
    void unknownStoredCapacityIsTheDefault()
    {
        QFETCH(std::optional<QString>, stored);
        QCOMPARE(cacheCapacityFromStorage(stored), CacheCapacity::gib2);
        // Pins the constant as well, so the fallback and the declared default cannot drift apart.
        QCOMPARE(kDefaultCacheCapacity, CacheCapacity::gib2);
    }

    // Each text is copied into a QString within its own statement, while the temporary exception
    // that owns what() is still alive.
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The underlying file error, passed on as the cause. Its operation, path and system
        // message reappear in brackets in the "exhausted" text below.
        const auto full = std::make_exception_ptr(
            FileErrorException(FileError{ENOSPC, QStringLiteral("write"), QStringLiteral("/cache/x.enc")}));
        QTest::newRow("too large") << QString::fromUtf8(CacheEntryTooLargeException(QStringLiteral("t1"), 101, 100).what())
                                   << "CacheEntryTooLargeException: t1 needs 101 bytes but the configured capacity is 100";
        // The second number is what remains over the cap after eviction, not the capacity as in
        // the row above.
        QTest::newRow("exceeded")
            << QString::fromUtf8(CacheCapacityExceededException(QStringLiteral("t1"), 300, 100).what())
            << "CacheCapacityExceededException: t1 needs 300 bytes but evicting all eligible entries still leaves 100 "
               "over the cap";
        QTest::newRow("exhausted")
            << QString::fromUtf8(CacheStorageExhaustedException(QStringLiteral("t1"), full).what())
            << "CacheStorageExhaustedException: device out of space while caching t1 (write failed for /cache/x.enc: "
               "No space left on device)";
        // Several leaking ids are joined with a comma and a space.
        QTest::newRow("leak") << QString::fromUtf8(CacheProtectionLeakException({QStringLiteral("a"), QStringLiteral("b")}).what())
                              << "CacheProtectionLeakException: active protection leases remain for a, b";
        QTest::newRow("unavailable") << QString::fromUtf8(ContentKeyVaultUnavailableException().what())
                                     << "ContentKeyVaultUnavailableException: the secure store is unavailable, so "
                                        "content keys cannot be written";
        QTest::newRow("unverifiable") << QString::fromUtf8(ContentKeyVaultUnverifiableException().what())
                                      << "ContentKeyVaultUnverifiableException: content-key state cannot be verified";
        // The two lengths given here do not appear in the text, which is just the class name.
        QTest::newRow("length") << QString::fromUtf8(EncryptedContainerLengthException(54, 53).what())
                                << "EncryptedContainerLengthException";
        QTest::newRow("aborted") << QString::fromUtf8(EncryptedContainerWriteAborted().what())
                                 << "EncryptedContainerWriteAborted";
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void admissionFailuresShareTheirBase()
    {
        // An exception_ptr can only be inspected by rethrowing it. Catching the base by reference
        // keeps the derived object whole, so trackId() is read from the original; any other
        // exception type gives false.
        const auto isAdmission = [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const CacheAdmissionException &admission) {
                return admission.trackId() == u"t";
            } catch (...) {
                return false;
            }
        };
        QVERIFY(isAdmission(std::make_exception_ptr(CacheEntryTooLargeException(QStringLiteral("t"), 2, 1))));
        QVERIFY(isAdmission(std::make_exception_ptr(CacheCapacityExceededException(QStringLiteral("t"), 2, 1))));
        // Built with an empty cause, since only the base type and the track id matter here.
        QVERIFY(isAdmission(std::make_exception_ptr(CacheStorageExhaustedException(QStringLiteral("t"), {}))));
    }
};

QAVI_TEST_GUILESS_MAIN(TestCachePolicy)
#include "tst_cache_policy.moc"
