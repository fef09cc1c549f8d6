// Pairing an installed container with its key while another transfer may re-install it: a key that
// changed while the header was read is looked up again, three changes in a row give up.

#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/installed_container_generation.h"
#include "features/player/data/cache/content_key_vault.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

// The vault answers keys[i] on the i-th lookup (the last one after that); every header read is
// of a container whose plaintext length is 1000 × (reads so far).
struct Installed {
    QList<std::optional<QByteArray>> keys;
    int lookups = 0;
    int headerReads = 0;
    bool degraded = false;

    InstalledContainerAccess access()
    {
        InstalledContainerAccess a;
        a.lookupKey = [this]() -> Task<ContentKeyLookup> {
            ContentKeyLookup lookup;
            lookup.degraded = degraded;
            lookup.key = keys.at(std::min<qsizetype>(lookups++, keys.size() - 1));
            co_return lookup;
        };
        a.readHeader = [this] { return EncryptedChunkCodec().buildHeader(1000 * ++headerReads); };
        return a;
    }
};

QString failureOf(Task<InstalledContainerGeneration> task)
{
    try {
        test::await(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("none");
}

QByteArray key(char c)
{
    return QByteArray(32, c);
}

} // namespace

class TestInstalledContainerGeneration : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aStableKeyPairsAtOnce()
    {
        Installed installed{{key('a')}};
        const auto generation = test::await(openInstalledContainerGeneration(QStringLiteral("t1"), installed.access()));
        QCOMPARE(generation.contentKey, key('a'));
        QCOMPARE(generation.header.plaintextLength, qint64(1000));
        QCOMPARE(installed.lookups, 2);
    }

    void aKeyThatChangedOnceIsReadAgainUnderTheNewKey()
    {
        // Re-installed between the first lookup and the second: the header read in between may be
        // either container's, so it is read again.
        Installed installed{{key('a'), key('b'), key('b'), key('b')}};
        const auto generation = test::await(openInstalledContainerGeneration(QStringLiteral("t1"), installed.access()));
        QCOMPARE(generation.contentKey, key('b'));
        QCOMPARE(generation.header.plaintextLength, qint64(2000));
        QCOMPARE(installed.headerReads, 2);
    }

    void aKeyThatKeepsChangingGivesUpAfterThreeAttempts()
    {
        Installed installed{{key('a'), key('b'), key('c'), key('d'), key('e'), key('f'), key('g')}};
        QCOMPARE(failureOf(openInstalledContainerGeneration(QStringLiteral("t1"), installed.access())),
                 QStringLiteral("cache entry for t1 kept changing while reading"));
        QCOMPARE(installed.headerReads, 3);
        QCOMPARE(installed.lookups, 6);
    }

    void noKeyIsUnavailable_data()
    {
        QTest::addColumn<bool>("missingFirst");
        QTest::newRow("before the header") << true;
        QTest::newRow("after the header") << false;
    }

    void noKeyIsUnavailable()
    {
        QFETCH(bool, missingFirst);
        Installed installed;
        installed.degraded = true;
        installed.keys = missingFirst ? QList<std::optional<QByteArray>>{std::nullopt}
                                      : QList<std::optional<QByteArray>>{key('a'), std::nullopt};
        QCOMPARE(failureOf(openInstalledContainerGeneration(QStringLiteral("t1"), installed.access())),
                 QStringLiteral("SharedContentKeyUnavailableException: no vault key for t1 (degraded: true)"));
    }

    void anUnreadableHeaderPropagates()
    {
        Installed installed{{key('a')}};
        auto access = installed.access();
        access.readHeader = []() -> ChunkContainerHeader { throw std::runtime_error("header unreadable"); };
        QCOMPARE(failureOf(openInstalledContainerGeneration(QStringLiteral("t1"), std::move(access))),
                 QStringLiteral("header unreadable"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestInstalledContainerGeneration)
#include "tst_installed_container_generation.moc"
