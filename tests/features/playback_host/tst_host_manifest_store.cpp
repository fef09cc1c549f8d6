/*
 * Runs HostManifestStore commits against temporary directories and checks both the outcome and the
 * exact files left behind. A commit takes device descriptors plus a manifest that refers to them
 * by digest; the expectations cover a good commit, refusals of mismatched input, generations that
 * do not increase, descriptors already on disk, and commits started back to back. The commit tests
 * build a store on their own QTemporaryDir, so no files carry over between tests or data rows.
 * Refusals are compared as text, and the directory is then examined to show what the refused
 * commit did or did not write.
 */
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/storage/host_file_io.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace qavi;

namespace {

// Runs the commit to its end inside refusalOf, so the result is the refusal as text. The expected
// values show two forms: "argument(descriptors): ..." for input that does not fit together and
// "other: HostManifestStorageException(commit)" for a failure at the storage level.
QString commitFailure(HostManifestStore &store, std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest)
{
    return test::refusalOf([&] { test::await(store.commit(std::move(descriptors), std::move(manifest))); });
}

// Identifies the file behind a path, so a test can tell a kept file from one replaced by a new
// file with the same bytes. The result is 0 when stat fails.
ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows for the slot of the same
// name, which Qt Test runs once per row, with QFETCH reading the columns by name.
class TestHostManifestStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCommitWritesDescriptorsThenTheManifest()
    {
        QTemporaryDir dir;
        // Declared before the store, so it is destroyed after it.
        test::ManualTime time;
        HostManifestStore store(HostGenerationFiles(dir.path(), time));
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 1, QStringLiteral("dev-a"));
        const auto b = test::sampleDescriptor(QStringLiteral("dev-b"), 1);
        const auto manifest = test::manifestOf(1, {a, b});
        // The descriptors are passed in the opposite order to the manifest's references: they have
        // to be matched by device, not by position.
        test::await(store.commit({b, a}, manifest));

        // Comparing the whole list, not just the presence of three files, also fails on anything
        // extra left in the directory.
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{QStringLiteral("devices/dev-a/descriptor.1.json"),
                              QStringLiteral("devices/dev-b/descriptor.1.json"), QStringLiteral("host-manifest.1.json")}));
        const HostGenerationFiles &files = store.files();
        QCOMPARE(hostManifestFromJson(files.readEnvelope(files.manifestFile(1)).payload), manifest);
        // The same digest has to appear in three places: in the stored envelope, from
        // descriptorDigest, and in the manifest's reference. A change to how one of them is
        // computed breaks the link from manifest to file.
        const auto storedA = files.readEnvelope(files.descriptorFile(QStringLiteral("dev-a"), 1));
        QCOMPARE(deviceRuntimeDescriptorFromJson(storedA.payload), a);
        QCOMPARE(storedA.sha256, HostManifestStore::descriptorDigest(a));
        QCOMPARE(manifest.descriptorReferences()[0].sha256(), HostManifestStore::descriptorDigest(a));

        // The next generation revises one player and keeps the other's descriptor as it is.
        const auto revoked = b.asRevoked();
        // Descriptor a is handed over again although its file from the first commit exists;
        // identical content must not stop the commit. The revoked descriptor goes to a new file,
        // descriptor.2.json, beside the old one.
        test::await(store.commit({a, revoked}, test::manifestOf(2, {a, revoked})));
        // Manifests 1 and 2 are both on disk now, so the highest generation in the listing is 2.
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(files.listArtifacts()), std::int64_t(2));
        QVERIFY(QFile::exists(files.descriptorFile(QStringLiteral("dev-b"), 2)));
    }

    // Validation refuses before anything is written.
    void refusalsLeaveTheDiskUntouched_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        const QString count = QStringLiteral("argument(descriptors): Every manifest descriptor reference requires one descriptor");
        const QString mismatch = QStringLiteral("argument(descriptors): Descriptor does not match its Host manifest reference");
        QTest::newRow("two references, three descriptors") << QStringLiteral("extra descriptor") << count;
        QTest::newRow("one descriptor for two references") << QStringLiteral("missing descriptor") << count;
        // Two descriptors for two references would pass a plain size comparison. The count message
        // is still expected, because {a, a} covers one device and leaves dev-b without a
        // descriptor.
        QTest::newRow("two descriptors of one device") << QStringLiteral("duplicate descriptor") << count;
        QTest::newRow("descriptor of another device") << QStringLiteral("other device") << mismatch;
        QTest::newRow("descriptor without customer context") << QStringLiteral("legacy") << mismatch;
        QTest::newRow("verification time 1 ms off") << QStringLiteral("time") << mismatch;
        QTest::newRow("other customer name") << QStringLiteral("customer name") << mismatch;
        QTest::newRow("output binding without binding reference") << QStringLiteral("unbound") << mismatch;
        QTest::newRow("binding reference without output binding") << QStringLiteral("binding only") << mismatch;
        QTest::newRow("other binding id") << QStringLiteral("binding id") << mismatch;
        QTest::newRow("other generation") << QStringLiteral("generation") << mismatch;
        QTest::newRow("other host") << QStringLiteral("host") << mismatch;
        QTest::newRow("other content, same generation") << QStringLiteral("digest") << mismatch;
    }
    void refusalsLeaveTheDiskUntouched()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        HostManifestStore store{HostGenerationFiles(dir.path())};
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 1, QStringLiteral("dev-a"));
        const auto b = test::sampleDescriptor(QStringLiteral("dev-b"));
        const auto c = test::sampleDescriptor(QStringLiteral("dev-c"));
        const auto manifest = test::manifestOf(3, {a, b});
        std::vector<DeviceRuntimeDescriptor> descriptors{a, b};
        // Scenarios change the descriptors, the manifest or both. Where the manifest is rebuilt
        // from the changed descriptor, its reference fits that descriptor, so the refusal has to
        // come from another comparison, such as customer or host. Where the manifest stays as it
        // is, the reference itself no longer fits.
        HostManifest committed = manifest;
        // Rebuilds a descriptor with the same device, generation, customer and status but another
        // output binding; the remaining fields come from the fixture.
        const auto withBinding = [&](const DeviceRuntimeDescriptor &d, std::optional<QString> binding) {
            return test::sampleDescriptor(d.deviceId(), d.generation(), std::move(binding), d.customerContext(), d.status());
        };
        if (scenario == u"extra descriptor") {
            descriptors.push_back(c);
        } else if (scenario == u"missing descriptor") {
            descriptors.pop_back();
        } else if (scenario == u"duplicate descriptor") {
            descriptors = {a, a};
        } else if (scenario == u"other device") {
            // The count is right here, two for two, but dev-c has no reference and dev-b has no
            // descriptor, so the mismatch message is expected instead of the count message.
            descriptors = {a, c};
        } else if (scenario == u"legacy") {
            // A player whose identity predates verification cannot be committed against a customer.
            const auto legacy = test::sampleDescriptor(QStringLiteral("dev-b"), 1, std::nullopt, std::nullopt,
                                                       DeviceRuntimeStatus::legacyIdentityUnverified);
            descriptors = {a, legacy};
            committed = test::manifestOf(3, {a, legacy});
        } else if (scenario == u"time") {
            // One millisecond after the 1767225600000 used in the customer name scenario;
            // verification times are compared exactly, without tolerance.
            const auto late = test::sampleDescriptor(QStringLiteral("dev-b"), 1, std::nullopt, test::sampleCustomer(1767225600001));
            descriptors = {a, late};
            committed = test::manifestOf(3, {a, late});
        } else if (scenario == u"customer name") {
            const auto other = test::sampleDescriptor(QStringLiteral("dev-b"), 1, std::nullopt,
                                                      VerifiedCustomerContext(QStringLiteral("cust-1"), QStringLiteral("Other"), 1767225600000));
            descriptors = {a, other};
            committed = test::manifestOf(3, {a, other});
        } else if (scenario == u"unbound") {
            const auto bound = withBinding(b, QStringLiteral("dev-b"));
            descriptors = {a, bound};
            // Written out by hand so that the descriptor references match the bound descriptor
            // while the binding list names dev-a alone.
            committed = HostManifest(1, 3, QStringLiteral("host-1"), test::sampleCustomer(), UsageMode::multi,
                                     QStringLiteral("dev-a"), {test::referenceTo(a), test::referenceTo(bound)}, {},
                                     {HostBindingReference(QStringLiteral("dev-a"), QStringLiteral("dev-a"))});
        } else if (scenario == u"binding only") {
            // The reverse case: the list names a binding for dev-b, whose descriptor carries none.
            committed = HostManifest(1, 3, QStringLiteral("host-1"), test::sampleCustomer(), UsageMode::multi,
                                     QStringLiteral("dev-a"), manifest.descriptorReferences(), {},
                                     {HostBindingReference(QStringLiteral("dev-a"), QStringLiteral("dev-a")),
                                      HostBindingReference(QStringLiteral("dev-b"), QStringLiteral("dev-b"))});
        } else if (scenario == u"binding id") {
            // Both sides have a binding for dev-a here, but the descriptor says "dev-a" and the
            // manifest says "other", so checking for presence alone would not be enough.
            committed = HostManifest(1, 3, QStringLiteral("host-1"), test::sampleCustomer(), UsageMode::multi,
                                     QStringLiteral("dev-a"), manifest.descriptorReferences(), {},
                                     {HostBindingReference(QStringLiteral("dev-a"), QStringLiteral("other"))});
        } else if (scenario == u"generation") {
            const auto later = test::sampleDescriptor(QStringLiteral("dev-b"), 2);
            // The manifest still refers to b as first built, while the descriptor offered is
            // generation 2 of the same device.
            descriptors = {a, later};
        } else if (scenario == u"host") {
            const DeviceRuntimeDescriptor foreign(1, 1, QStringLiteral("host-2"), QStringLiteral("dev-b"),
                                                  QStringLiteral("zone-1"), QStringLiteral("Bar"), QStringLiteral("Main floor"),
                                                  QStringLiteral("branch-1"), QStringLiteral("District 1"),
                                                  QStringLiteral("linux"), test::sampleCustomer(),
                                                  test::namespacesOf(QStringLiteral("dev-b")), std::nullopt,
                                                  DeviceRuntimeStatus::active);
            descriptors = {a, foreign};
            // Rebuilt from the foreign descriptor, so the host id is what is left to differ.
            committed = test::manifestOf(3, {a, foreign});
        } else if (scenario == u"digest") {
            const DeviceRuntimeDescriptor renamed(1, 1, QStringLiteral("host-1"), QStringLiteral("dev-b"),
                                                  QStringLiteral("zone-1"), QStringLiteral("Terrace"), QStringLiteral("Main floor"),
                                                  QStringLiteral("branch-1"), QStringLiteral("District 1"),
                                                  QStringLiteral("linux"), test::sampleCustomer(),
                                                  test::namespacesOf(QStringLiteral("dev-b")), std::nullopt,
                                                  DeviceRuntimeStatus::active);
            // Same device and generation as the reference, but the name "Terrace" changes the
            // content, so only the digest can tell the two apart.
            descriptors = {a, renamed};
        } else {
            // Stops a row whose scenario text has no branch; without it the unchanged, matching
            // input would be committed.
            QFAIL("unknown scenario");
        }
        QCOMPARE(commitFailure(store, descriptors, committed), expected);
        QCOMPARE(test::filesBelow(dir.path()), QStringList());
    }

    void aGenerationThatDoesNotIncreaseWritesNothing_data()
    {
        QTest::addColumn<QString>("existing");
        QTest::newRow("same generation") << QStringLiteral("host-manifest.3.json");
        QTest::newRow("higher generation") << QStringLiteral("host-manifest.4.json");
    }
    void aGenerationThatDoesNotIncreaseWritesNothing()
    {
        QFETCH(QString, existing);
        QTemporaryDir dir;
        // The content is not a manifest, so the generation can be learned only from the file name.
        test::writeRaw(dir.filePath(existing), "older commit");
        HostManifestStore store{HostGenerationFiles(dir.path())};
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 3);
        QCOMPARE(commitFailure(store, {a}, test::manifestOf(3, {a})), QStringLiteral("other: HostManifestStorageException(commit)"));
        // No descriptor for dev-a may appear either, so the generation has to be checked before
        // the descriptors are written.
        QCOMPARE(test::filesBelow(dir.path()), QStringList{existing});
        QCOMPARE(test::contentOf(dir.filePath(existing)), QByteArray("older commit"));
    }

    // A retry of a commit that stopped after its descriptors finds them identical and goes on.
    void anIdenticalExistingDescriptorIsKeptAndOnlyTheManifestWritten()
    {
        QTemporaryDir dir;
        HostManifestStore store{HostGenerationFiles(dir.path())};
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 1);
        const auto b = test::sampleDescriptor(QStringLiteral("dev-b"), 1);
        const QString fileA = store.files().descriptorFile(QStringLiteral("dev-a"), 1);
        // Sets up the state of an interrupted commit: a's descriptor is stored, b's descriptor and
        // the manifest are not.
        store.files().writeEnvelope(fileA, a.toJson());
        const ino_t before = inodeOf(fileA);
        const QByteArray bytes = test::contentOf(fileA);

        test::await(store.commit({a, b}, test::manifestOf(1, {a, b})));
        // An unchanged inode shows that the file was not swapped for a new one; the byte
        // comparison after it covers a rewrite in place.
        QCOMPARE(inodeOf(fileA), before);
        QCOMPARE(test::contentOf(fileA), bytes);
        // The kept descriptor of a, the new descriptor of b and the manifest.
        QCOMPARE(test::filesBelow(dir.path()).size(), 3);
        QVERIFY(QFile::exists(store.files().manifestFile(1)));
    }

    void anExistingDescriptorWithOtherContentStopsTheCommit_data()
    {
        QTest::addColumn<QByteArray>("existing");
        const auto other = test::sampleDescriptor(QStringLiteral("dev-a"), 1, QStringLiteral("dev-a"), test::sampleCustomer(),
                                                  DeviceRuntimeStatus::active);
        // A well-formed envelope for the same device and generation that differs by its output
        // binding, so the checksum holds and only a comparison with the new descriptor can refuse
        // it. The next row is cut-off JSON that cannot be parsed.
        QTest::newRow("other descriptor") << host::checksumEnvelopeText(other.toJson());
        QTest::newRow("damaged file") << QByteArray("{\"payload\":");
    }
    void anExistingDescriptorWithOtherContentStopsTheCommit()
    {
        QFETCH(QByteArray, existing);
        QTemporaryDir dir;
        HostManifestStore store{HostGenerationFiles(dir.path())};
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 1);
        const QString fileA = store.files().descriptorFile(QStringLiteral("dev-a"), 1);
        test::writeRaw(fileA, existing);
        QCOMPARE(commitFailure(store, {a}, test::manifestOf(1, {a})), QStringLiteral("other: HostManifestStorageException(commit)"));
        // The manifest must be missing: written here, it would refer to a descriptor whose file
        // holds something else.
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("devices/dev-a/descriptor.1.json")});
        QCOMPARE(test::contentOf(fileA), existing);
    }

    void commitsRunInOrderAndAFailureNeverBlocksTheNext()
    {
        QTemporaryDir dir;
        HostManifestStore store{HostGenerationFiles(dir.path())};
        const auto a = test::sampleDescriptor(QStringLiteral("dev-a"), 1);
        const auto b = test::sampleDescriptor(QStringLiteral("dev-b"), 2);
        // Occupies generation 1, so the first commit fails while the second, at generation 2, is
        // still higher than what is on disk.
        test::writeRaw(store.files().manifestFile(1), "taken");
        // Started back to back: the first fails on its generation, the second still runs after it.
        test::TaskProbe<> first(store.commit({a}, test::manifestOf(1, {a})));
        test::TaskProbe<> second(store.commit({a, b}, test::manifestOf(2, {a, b})));
        test::TaskProbe<> third(store.commit({a}, test::manifestOf(2, {a})));
        // Waiting for the last commit is enough, since the commits run in order and the earlier
        // two must have ended by then.
        QTRY_VERIFY(third.done());
        QVERIFY(first.failed());
        QCOMPARE(first.errorText(), QStringLiteral("HostManifestStorageException(commit)"));
        QVERIFY(second.succeeded());
        QVERIFY(third.failed()); // the second one took generation 2
        // Generation 2 must hold the second commit's two devices, not the single device of the
        // third, so the failed commit did not overwrite it.
        QCOMPARE(hostManifestFromJson(store.files().readEnvelope(store.files().manifestFile(2)).payload),
                 test::manifestOf(2, {a, b}));
    }

    void theStorageExceptionNamesItsOperation()
    {
        const HostManifestStorageException error(QStringLiteral("commit"));
        QCOMPARE(error.operation(), QStringLiteral("commit"));
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("HostManifestStorageException(commit)"));
    }
};

// The class is declared with Q_OBJECT in a source file, so the moc output has to be included after
// it.
QAVI_TEST_GUILESS_MAIN(TestHostManifestStore)
#include "tst_host_manifest_store.moc"
