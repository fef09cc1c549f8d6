/*
 * Checks how numbered JSON artifacts are written, found again and refused in a folder tree. A
 * payload goes out as a checksum envelope through a temporary file that is then moved to its final
 * name, and reading it back verifies the digest. The cases cover taken paths, damaged content,
 * device ids that would leave their folder, and which files a listing owns or counts as a manifest
 * generation. The last case forks a child and kills it just before the move, with a pipe to tell
 * when it got there.
 */
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/storage/host_file_io.h"
#include "features/playback_host/storage/host_generation_files.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qavi;

namespace {

// Write end of the pipe to the parent. It is a global because the hook is a plain function that
// receives no context; only the child sets it, so the parent's copy stays -1.
int g_readyPipe = -1;

// Runs in the child at the seam: tells the parent where it stopped, then waits to be killed.
void stopBeforeMove(const QString &)
{
    const char ready = 1;
    [[maybe_unused]] const auto written = ::write(g_readyPipe, &ready, 1);
    // pause() returns once a signal handler has run, so the loop keeps the child from going on to
    // the move.
    for (;;)
        ::pause();
}

// The number goes into the content as well, so payloads for different generations differ in bytes
// and in digest.
Json payloadOf(int n)
{
    return Json::object({{"schema_version", 1}, {"generation", n}});
}

} // namespace

class TestHostGenerationFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writesOnceAndReadsBack()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        // The "host" folder does not exist yet, so the first write has to create the root too.
        const HostGenerationFiles files(dir.path() + u"/host", time);
        const QString manifest = files.manifestFile(1);
        QCOMPARE(manifest, QString(dir.path() + u"/host/host-manifest.1.json"));
        files.writeEnvelope(manifest, payloadOf(1));
        QCOMPARE(test::contentOf(manifest), host::checksumEnvelopeText(payloadOf(1)));
        // The mask keeps just the two read bits; an empty result means neither group nor others
        // may read the file.
        QCOMPARE(QFileInfo(manifest).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        const auto read = files.readEnvelope(manifest);
        QCOMPARE(toCanonicalJson(read.payload), toCanonicalJson(payloadOf(1)));
        QCOMPARE(read.sha256, HostGenerationFiles::sha256(payloadOf(1)));

        // The descriptor folder and its parents are created on the way.
        const QString descriptor = files.descriptorFile(QStringLiteral("dev-1"), 2);
        QCOMPARE(descriptor, QString(dir.path() + u"/host/devices/dev-1/descriptor.2.json"));
        files.writeEnvelope(descriptor, payloadOf(2));
        QCOMPARE(toCanonicalJson(files.readEnvelope(descriptor).payload), toCanonicalJson(payloadOf(2)));
        QCOMPARE(QFileInfo(dir.path() + u"/host/devices").permissions() & QFile::ReadOther, QFile::Permissions());
        // Comparing the whole tree also shows that neither write left its temporary file behind.
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{QStringLiteral("host/devices/dev-1/descriptor.2.json"), QStringLiteral("host/host-manifest.1.json")}));
    }

    void anArtifactIsNeverReplaced()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const HostGenerationFiles files(dir.path(), time);
        const QString path = files.manifestFile(3);
        // These bytes are no valid envelope, so finding them unchanged afterwards proves the
        // refused write did not touch the file.
        test::writeRaw(path, "hand-made");
        QCOMPARE(test::refusalOf([&] { files.writeEnvelope(path, payloadOf(3)); }),
                 QStringLiteral("state: Generation artifact already exists"));
        QCOMPARE(test::contentOf(path), QByteArray("hand-made"));
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("host-manifest.3.json")});
        // A link at the path counts as taken too, even when it points nowhere.
        const QString link = files.manifestFile(4);
        // QFile::exists() follows links and reports a dangling one as absent, so a check built on
        // it alone would take this path for free.
        QVERIFY(QFile::link(dir.path() + u"/nowhere", link));
        QCOMPARE(test::refusalOf([&] { files.writeEnvelope(link, payloadOf(4)); }),
                 QStringLiteral("state: Generation artifact already exists"));
        // The write must not have gone through the link and created its target.
        QVERIFY(!QFile::exists(dir.path() + u"/nowhere"));
    }

    void readingRefusesDamage()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const HostGenerationFiles files(dir.path(), time);
        const QString path = files.manifestFile(1);
        files.writeEnvelope(path, payloadOf(1));
        // Gives the owner write access, so that the file can be overwritten whatever mode the
        // write left it with.
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // One extra line break is still valid JSON with the same payload and digest, so only a
        // comparison of the exact bytes can notice it.
        test::writeRaw(path, test::contentOf(path) + "\n");
        QCOMPARE(test::refusalOf([&] { files.readEnvelope(path); }),
                 QStringLiteral("format: Checksum envelope failed canonical digest verification"));
        QVERIFY(test::refusalOf([&] { files.readEnvelope(files.manifestFile(2)); }).startsWith(u"file: open failed"));
    }

    void descriptorPathsStayInTheirFolder_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("expected");
        const QString refused = QStringLiteral("argument(deviceId): must not be a filesystem path");
        QTest::newRow("plain") << QStringLiteral("a.b-c") << QStringLiteral("ok");
        QTest::newRow("nested") << QStringLiteral("a/b") << refused;
        QTest::newRow("trailing slash") << QStringLiteral("a/") << refused;
        QTest::newRow("absolute") << QStringLiteral("/etc") << refused;
        // There is no slash in "..", so looking for separators is not enough:
        // devices/../descriptor.1.json would land in the root folder.
        QTest::newRow("parent") << QStringLiteral("..") << refused;
        // An empty id would put the descriptor directly into "devices", a place the listing does
        // not own.
        QTest::newRow("empty") << QString() << refused;
    }
    void descriptorPathsStayInTheirFolder()
    {
        QFETCH(QString, deviceId);
        QFETCH(QString, expected);
        const HostGenerationFiles files(QStringLiteral("/root"));
        // refusalOf() gives "ok" when nothing is thrown, which is what the "plain" row expects.
        QCOMPARE(test::refusalOf([&] { files.descriptorFile(deviceId, 1); }), expected);
    }

    void listing_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("owned");
        QTest::addColumn<qint64>("highest");
        QTest::newRow("nothing") << QStringList() << QStringList() << qint64(0);
        // Paths are sorted as text, so "10" comes before "2", while the highest generation
        // compares numbers: 10 wins although it is not the last manifest listed. The descriptors'
        // generations 3 and 1 play no part in it.
        QTest::newRow("manifests and descriptors")
            << QStringList{QStringLiteral("host-manifest.2.json"), QStringLiteral("host-manifest.10.json"),
                           QStringLiteral("devices/b/descriptor.3.json"), QStringLiteral("devices/a/descriptor.1.json")}
            << QStringList{QStringLiteral("devices/a/descriptor.1.json"), QStringLiteral("devices/b/descriptor.3.json"),
                           QStringLiteral("host-manifest.10.json"), QStringLiteral("host-manifest.2.json")}
            << qint64(10);
        // Ownership is wider than counting: zero, a leading zero and a temporary file are all
        // listed, yet none is a generation, so the highest stays 0.
        QTest::newRow("owned but not counted")
            << QStringList{QStringLiteral("host-manifest.0.json"), QStringLiteral("host-manifest.01.json"),
                           QStringLiteral("host-manifest.3.json.tmp.1700000000000000")}
            << QStringList{QStringLiteral("host-manifest.0.json"), QStringLiteral("host-manifest.01.json"),
                           QStringLiteral("host-manifest.3.json.tmp.1700000000000000")}
            << qint64(0);
        // Each name here is in the wrong folder, at the wrong depth or of the wrong kind: a
        // manifest belongs directly in the root, a descriptor exactly one folder below "devices".
        QTest::newRow("not owned")
            << QStringList{QStringLiteral("devices/a/b/descriptor.1.json"), QStringLiteral("devices/a/manifest.1.json"),
                           QStringLiteral("other/a/descriptor.1.json"), QStringLiteral("devices/descriptor.1.json"),
                           QStringLiteral("output-routing-bindings.1.json"), QStringLiteral("x/host-manifest.5.json")}
            << QStringList() << qint64(0);
        QTest::newRow("digits only")
            << QStringList{QStringLiteral("host-manifest.7.json"), QStringLiteral("host-manifest.\u0667.json"),
                           QStringLiteral("host-manifest.+8.json"), QStringLiteral("host-manifest.9.json.bak")}
            << QStringList{QStringLiteral("host-manifest.+8.json"), QStringLiteral("host-manifest.7.json"),
                           QStringLiteral("host-manifest.9.json.bak"), QStringLiteral("host-manifest.\u0667.json")}
            << qint64(7);
        // Twenty digits do not fit in a qint64. The value is capped at the maximum, so such a file
        // is not mistaken for no generation at all.
        QTest::newRow("beyond 64 bits counts as the largest")
            << QStringList{QStringLiteral("host-manifest.99999999999999999999.json")}
            << QStringList{QStringLiteral("host-manifest.99999999999999999999.json")}
            << qint64(std::numeric_limits<qint64>::max());
    }
    void listing()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, owned);
        QFETCH(qint64, highest);
        QTemporaryDir dir;
        for (const QString &path : std::as_const(present))
            test::writeRaw(dir.path() + u'/' + path, "{}");
        const HostGenerationFiles files(dir.path());
        QStringList listed;
        const auto artifacts = files.listArtifacts();
        for (const auto &artifact : artifacts)
            listed << artifact.relativePath;
        QCOMPARE(listed, owned);
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(artifacts), highest);
    }

    void listingSkipsLinksAndMissingRoots()
    {
        QTemporaryDir dir;
        test::writeRaw(dir.path() + u"/elsewhere/descriptor.1.json", "{}");
        test::writeRaw(dir.path() + u"/elsewhere/host-manifest.4.json", "{}");
        QDir().mkpath(dir.path() + u"/root/devices");
        // Both link targets exist and have names that would be owned, so an empty listing can only
        // come from skipping links. Followed, they would add devices/linked/descriptor.1.json and
        // generation 4.
        QVERIFY(QFile::link(dir.path() + u"/elsewhere", dir.path() + u"/root/devices/linked"));
        QVERIFY(QFile::link(dir.path() + u"/elsewhere/host-manifest.4.json", dir.path() + u"/root/host-manifest.4.json"));
        QVERIFY(HostGenerationFiles(dir.path() + u"/root").listArtifacts().empty());
        const HostGenerationFiles missing(dir.path() + u"/absent");
        QVERIFY(missing.listArtifacts().empty());
        // A missing root is no error: it lists as empty, and 0 stands for no manifest.
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(missing.listArtifacts()), std::int64_t(0));
    }

    void anUnreadableFolderFailsTheListing()
    {
        if (::geteuid() == 0)
            QSKIP("permissions do not bind the superuser");
        QTemporaryDir dir;
        test::writeRaw(dir.path() + u"/devices/a/descriptor.1.json", "{}");
        QVERIFY(::chmod(QFile::encodeName(dir.path() + u"/devices").constData(), 0) == 0);
        // The result is only stored here, because a failed check returns from the test at once and
        // would leave the folder locked, so that QTemporaryDir could not remove it. Access is
        // restored first, then the message is checked.
        const QString failure = test::refusalOf([&] { HostGenerationFiles(dir.path()).listArtifacts(); });
        ::chmod(QFile::encodeName(dir.path() + u"/devices").constData(), 0700);
        QVERIFY2(failure.startsWith(u"file: opendir failed"), qPrintable(failure));
    }

    // A process that dies between writing the temporary file and moving it leaves only that file.
    void aWriteStoppedBeforeItsMoveLeavesOnlyTheTemporaryFile()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const HostGenerationFiles files(dir.path(), time);
        // Generation 1 is in place before the fork, so that the highest generation can later be
        // seen to stay at 1.
        files.writeEnvelope(files.manifestFile(1), payloadOf(1));
        const QString target = files.manifestFile(2);

        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            g_readyPipe = fds[1];
            // Set after the fork, the hook exists only in the child's memory; the parent's own
            // write further down runs through to its end.
            host::testing::setBeforeArtifactMoveHook(&stopBeforeMove);
            files.writeEnvelope(target, payloadOf(2));
            ::_exit(3); // the hook never returns
        }
        QVERIFY(child > 0);
        ::close(fds[1]);
        char ready = 0;
        // The parent has closed its write end, so if the child dies early this read returns 0 and
        // the check fails instead of blocking forever.
        QCOMPARE(::read(fds[0], &ready, 1), ssize_t(1));
        ::close(fds[0]);
        // SIGKILL cannot be caught, so no destructor or cleanup in the child gets to remove the
        // temporary file.
        QVERIFY(::kill(child, SIGKILL) == 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // If the hook had returned, the child would have left through _exit(3), which is a normal
        // exit and fails here.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);

        // The number at the end can be written out because the manual clock has not been moved
        // yet.
        const QString tmpName = QStringLiteral("host-manifest.2.json.tmp.1767225600000000");
        QCOMPARE(test::filesBelow(dir.path()), (QStringList{QStringLiteral("host-manifest.1.json"), tmpName}));
        // The temporary file is complete, owned, and not a generation.
        QCOMPARE(test::contentOf(dir.path() + u'/' + tmpName), host::checksumEnvelopeText(payloadOf(2)));
        const auto artifacts = files.listArtifacts();
        // The size is checked before the index below is used, since a failed check ends the test.
        QCOMPARE(artifacts.size(), size_t(2));
        QCOMPARE(artifacts[1].relativePath, tmpName);
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(artifacts), std::int64_t(1));
        // The same write, done again later, succeeds beside the leftover.
        time.advance(std::chrono::microseconds(1));
        // The clock has moved by one microsecond, so this write's temporary name can differ from
        // the leftover's.
        files.writeEnvelope(target, payloadOf(2));
        QCOMPARE(toCanonicalJson(files.readEnvelope(target).payload), toCanonicalJson(payloadOf(2)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostGenerationFiles)
#include "tst_host_generation_files.moc"
