// What a host finds in its generation files at start-up, and how a manifest whose newest generation
// no longer reads is rebuilt, over real files in a temporary folder.

#include "features/playback_host/coordinator/host_manifest_loader.h"
#include "features/playback_host/storage/host_generation_files.h"
#include "features/playback_host/storage/host_manifest_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include "../host_records_fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace qavi;
using namespace qavi::test;

namespace {

// The folder must be declared before the store, whose initializer reads dir.path(). Being
// destroyed in reverse order, the store also goes before the folder is deleted.
struct Folder {
    QTemporaryDir dir;
    HostManifestStore store{HostGenerationFiles(dir.path())};
    const HostGenerationFiles &files() const { return store.files(); }

    // Commits generation n with descriptors "a" (and "b" from generation 2 on).
    HostManifestLoaded commit(std::int64_t generation)
    {
        // "a" stays at descriptor generation 1 throughout, while "b" takes the number of the
        // manifest. commit(3) therefore refers to a at 1 and b at 3, which makes the descriptors
        // of any two generations differ.
        std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(QStringLiteral("a"), 1, QStringLiteral("a"))};
        if (generation >= 2)
            descriptors.push_back(sampleDescriptor(QStringLiteral("b"), generation, QStringLiteral("b")));
        HostManifest manifest = manifestOf(generation, descriptors);
        await(store.commit(descriptors, manifest));
        // Returns what was handed to the store, not what was read back, so comparing it with a
        // later load checks the reading as well.
        return {manifest, descriptors};
    }

    // Creates the file if it is not there, which the stray files below rely on. QVERIFY in a
    // helper returns only from the helper: the case is marked failed but runs on.
    void overwrite(const QString &file, const QByteArray &bytes)
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }
    // The object is never closed, so the bytes do not even parse as JSON. The file name still
    // counts as a generation.
    void damageManifest(std::int64_t generation) { overwrite(files().manifestFile(generation), "{\"damaged\":"); }
};

bool sameLoad(const HostManifestLoaded &a, const HostManifestLoaded &b)
{
    return a.manifest == b.manifest && a.descriptors == b.descriptors;
}

} // namespace

class TestHostManifestLoader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anEmptyFolderIsUnconfigured()
    {
        Folder folder;
        const HostStartupOutcome outcome = loadHostStartupOutcome(folder.files());
        const auto *unconfigured = std::get_if<HostStartupUnconfigured>(&outcome);
        QVERIFY(unconfigured);
        // With no files there is no number to report, unlike recovery, which names the highest
        // generation it found.
        QVERIFY(!unconfigured->highestGeneration);
    }

    void theHighestGenerationWithItsDescriptorsIsReady()
    {
        Folder folder;
        folder.commit(1);
        // Generation 2 adds "b", so loading generation 1 by mistake would fail the comparison
        // below.
        const HostManifestLoaded second = folder.commit(2);
        const HostStartupOutcome outcome = loadHostStartupOutcome(folder.files());
        const auto *ready = std::get_if<HostStartupReady>(&outcome);
        QVERIFY(ready);
        QVERIFY(sameLoad(ready->loaded, second));
    }

    // Each way the newest generation can fail to read needs recovery; nothing older is used silently.
    void anUnreadableNewestGenerationNeedsRecovery_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("manifest damaged") << QStringLiteral("manifest");
        QTest::newRow("descriptor damaged") << QStringLiteral("descriptor");
        QTest::newRow("descriptor missing") << QStringLiteral("missing");
    }
    void anUnreadableNewestGenerationNeedsRecovery()
    {
        QFETCH(QString, damage);
        Folder folder;
        folder.commit(1);
        folder.commit(2);
        // Only generation 2 refers to this file. Generation 1 needs just "a" and stays readable in
        // every row, so recovery is reported although an older good generation exists.
        const QString descriptor = folder.files().descriptorFile(QStringLiteral("b"), 2);
        if (damage == u"manifest")
            folder.damageManifest(2);
        else if (damage == u"descriptor")
            folder.overwrite(descriptor, "{}");
        else
            QVERIFY(QFile::remove(descriptor));
        QVERIFY(!readHostManifestGeneration(folder.files(), 2));
        const HostStartupOutcome outcome = loadHostStartupOutcome(folder.files());
        const auto *recovery = std::get_if<HostStartupManifestRecovery>(&outcome);
        QVERIFY(recovery);
        // The highest generation is 2 even though it cannot be read: the number does not depend on
        // the contents.
        QCOMPARE(recovery->highestGeneration, 2);
    }

    // The newest readable generation is written again above the damaged one, so the next start
    // reads it as the highest.
    void rebuildingWritesTheNewestReadableGenerationAboveTheHighest()
    {
        Folder folder;
        folder.commit(1);
        const HostManifestLoaded second = folder.commit(2);
        // With 3 damaged, 2 is the newest readable generation. The rebuild takes its contents but
        // counts from the highest number, so it writes 4 and not 3.
        folder.commit(3);
        folder.damageManifest(3);

        const HostManifestRebuild rebuild = await(rebuildHostManifest(folder.store));
        const auto *rebuilt = std::get_if<HostRebuildRebuilt>(&rebuild);
        QVERIFY(rebuilt);
        QCOMPARE(rebuilt->loaded.manifest.generation(), 4);
        // The descriptors are carried over as they were: "b" stays at descriptor generation 2 and
        // is not renumbered to match manifest 4.
        QVERIFY(rebuilt->loaded.descriptors == second.descriptors);
        QVERIFY(rebuilt->loaded.manifest.descriptorReferences() == second.manifest.descriptorReferences());

        const HostStartupOutcome next = loadHostStartupOutcome(folder.files());
        const auto *ready = std::get_if<HostStartupReady>(&next);
        QVERIFY(ready);
        QVERIFY(sameLoad(ready->loaded, rebuilt->loaded));
    }

    // Only the generation files that are there are tried, newest first: a stray file with a large
    // number is one failed read, not a walk through every number below it. Nothing is written
    // above a generation that has the largest number a generation can have.
    void rebuildingTriesTheGenerationFilesThatAreThere_data()
    {
        // The last column lists the generations in the order they are tried. In the last row
        // 99999999999999999999 does not fit into 64 bits, so it is missing from that list, but it
        // still blocks the write: without it 1000001 would be written, as in the first row.
        QTest::addColumn<QStringList>("strays");
        QTest::addColumn<std::int64_t>("written");
        QTest::addColumn<QList<std::int64_t>>("tried");
        QTest::newRow("stray 1000000") << QStringList{QStringLiteral("1000000")} << std::int64_t(1000001)
                                       << QList<std::int64_t>{1000000, 2, 1};
        QTest::newRow("stray 2^62") << QStringList{QStringLiteral("4611686018427387904")}
                                    << std::int64_t(4611686018427387905) << QList<std::int64_t>{4611686018427387904, 2, 1};
        // 0: refused, nothing written.
        QTest::newRow("stray beyond 64 bits")
            << QStringList{QStringLiteral("1000000"), QStringLiteral("99999999999999999999")} << std::int64_t(0)
            << QList<std::int64_t>{1000000, 2, 1};
    }
    void rebuildingTriesTheGenerationFilesThatAreThere()
    {
        QFETCH(QStringList, strays);
        QFETCH(std::int64_t, written);
        QFETCH(QList<std::int64_t>, tried);
        Folder folder;
        folder.commit(1);
        const HostManifestLoaded second = folder.commit(2);
        // Well-formed JSON that is no manifest, so these files parse but still cannot be loaded as
        // a generation.
        for (const QString &stray : strays)
            folder.overwrite(folder.dir.path() + u"/host-manifest." + stray + u".json", "{\"stray\":true}");
        const std::vector<std::int64_t> generations =
            HostGenerationFiles::manifestGenerationsNewestFirst(folder.files().listArtifacts());
        QCOMPARE(QList<std::int64_t>(generations.begin(), generations.end()), tried);

        if (written == 0) {
            QCOMPARE(failureOf(rebuildHostManifest(folder.store)),
                     QStringLiteral("No Host manifest generation can be written above the highest one"));
            // The refusal must leave the list of generations as it was before the call.
            QCOMPARE(HostGenerationFiles::manifestGenerationsNewestFirst(folder.files().listArtifacts()),
                     generations);
            return;
        }
        const HostManifestRebuild rebuild = await(rebuildHostManifest(folder.store));
        const auto *rebuilt = std::get_if<HostRebuildRebuilt>(&rebuild);
        QVERIFY(rebuilt);
        QCOMPARE(rebuilt->loaded.manifest.generation(), written);
        QVERIFY(rebuilt->loaded.descriptors == second.descriptors);
        QVERIFY(rebuilt->loaded.manifest.descriptorReferences() == second.manifest.descriptorReferences());
        const HostStartupOutcome next = loadHostStartupOutcome(folder.files());
        const auto *ready = std::get_if<HostStartupReady>(&next);
        QVERIFY(ready);
        QVERIFY(sameLoad(ready->loaded, rebuilt->loaded));
    }

    // A good generation just below the largest number beside a damaged one of the largest number:
    // nothing can be written above it, so the rebuild refuses (and never counts past the largest).
    void aRebuildNeverCountsPastTheLargestGeneration()
    {
        constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        Folder folder;
        // The store takes these numbers directly, without the generations below them. The one
        // below the largest is readable, so the rebuild has contents to write and lacks only a
        // number.
        folder.commit(largest - 1);
        folder.commit(largest);
        folder.damageManifest(largest);
        const HostStartupOutcome outcome = loadHostStartupOutcome(folder.files());
        QCOMPARE(std::get<HostStartupManifestRecovery>(outcome).highestGeneration, largest);
        // Adding 1 to the largest value would overflow a signed integer, which is undefined in
        // C++, so the limit has to be checked before counting up.
        QCOMPARE(failureOf(rebuildHostManifest(folder.store)),
                 QStringLiteral("No Host manifest generation can be written above the highest one"));
        QCOMPARE(HostGenerationFiles::manifestGenerationsNewestFirst(folder.files().listArtifacts()),
                 (std::vector<std::int64_t>{largest, largest - 1}));
    }

    void rebuildingWithNothingReadableCountsAsSignedOut()
    {
        Folder folder;
        folder.commit(1);
        folder.commit(2);
        // Only the manifests are damaged and the descriptor files are intact. Without a readable
        // manifest they are not enough to rebuild from.
        folder.damageManifest(1);
        folder.damageManifest(2);
        const HostManifestRebuild rebuild = await(rebuildHostManifest(folder.store));
        const auto *signedOut = std::get_if<HostRebuildSignedOut>(&rebuild);
        QVERIFY(signedOut);
        // The highest number is handed back even though nothing could be read.
        QCOMPARE(signedOut->highestGeneration, 2);
        // Nothing was written.
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(folder.files().listArtifacts()), 2);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostManifestLoader)
#include "tst_host_manifest_loader.moc"
