// A process killed between a container's installation (its rename into place) and the index's
// replacement (the rename of "index.json.tmp"): the next load adopts the container when a reader
// would accept it, and deletes it otherwise. The child process installs a track and is held inside
// the index write by a named pipe at "index.json.tmp" (its open blocks until a reader comes, which
// never happens), then killed.

#include "features/player/data/cache/cache_test_fixture.h"

#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

using namespace qavi;
using namespace qavi::test;

namespace {

const char *const kChildVariable = "QAVI_CACHE_KILL_POINT_CHILD";
const QString kResident = QStringLiteral("resident");
const QString kInstalled = QStringLiteral("installed");

QByteArray containerBytes(qint64 plaintext)
{
    const auto header = EncryptedChunkCodec().buildHeader(plaintext);
    return EncryptedChunkCodec::serializeHeader(header) +
           QByteArray(header.expectedPhysicalLength() - ChunkContainerHeader::kLength, 'c');
}

// The child: loads the cache in `root`, blocks the index write, installs the staged container.
// Never returns while the pipe has no reader.
int runChild(const QString &root, bool usable)
{
    InMemorySecureStore store;
    ManualTime time;
    QDir().mkpath(root + u"/child-support");
    auto vault = ContentKeyVault::create(store, root + u"/child-support", time);
    auto cache = TrackCacheManager::create(root + u"/audio_cache", vault, 1'000'000);
    await(cache->load());
    QByteArray staged = containerBytes(1000);
    if (!usable)
        staged.chop(100);
    const QString stagedPath = cache->fileFor(kInstalled) + u".download";
    writeFile(stagedPath, staged);
    if (::mkfifo(QFile::encodeName(root + u"/audio_cache/index.json.tmp").constData(), 0600) != 0)
        return 3;
    await(cache->promote(kInstalled, contentKeyOf(kInstalled), QStringLiteral("audio/flac"), stagedPath));
    return 4; // not reached: the index write waits for a reader
}

} // namespace

class TestCacheKillPoint : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void killBetweenTheTwoRenames_data()
    {
        QTest::addColumn<bool>("usable");
        QTest::newRow("usable container is adopted") << true;
        QTest::newRow("damaged container is removed") << false;
    }
    void killBetweenTheTwoRenames()
    {
        QFETCH(bool, usable);
        QTemporaryDir dir;
        const QString cacheDir = dir.filePath(QStringLiteral("audio_cache"));
        QDir().mkpath(cacheDir);
        const QByteArray resident = containerBytes(500);
        writeFile(cacheDir + u'/' + TrackCacheManager::fileNameFor(kResident), resident);

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), usable ? u"usable"_qs : u"damaged"_qs);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {dir.path()});
        QVERIFY(child.waitForStarted());

        // Held between the renames: the container is in place, the index does not know it yet.
        const QString installed = cacheDir + u'/' + TrackCacheManager::fileNameFor(kInstalled);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installed) && !QFile::exists(installed + u".download") &&
                                     QFile::exists(cacheDir + u"/index.json.tmp"),
                                 20000);
        QCOMPARE(child.state(), QProcess::Running);
        child.kill();
        QVERIFY(child.waitForFinished());
        QVERIFY(!readFile(cacheDir + u"/index.json").contains("\"installed\""));
        // A real kill inside the write leaves a regular, partly written file where the pipe is.
        QVERIFY(QFile::remove(cacheDir + u"/index.json.tmp"));
        writeFile(cacheDir + u"/index.json.tmp", "{\"entries\":{\"res");

        InMemorySecureStore store;
        ManualTime time;
        QDir().mkpath(dir.filePath(QStringLiteral("support")));
        auto vault = ContentKeyVault::create(store, dir.filePath(QStringLiteral("support")), time);
        auto cache = TrackCacheManager::create(cacheDir, vault, 1'000'000);
        await(cache->load());

        QVERIFY(!QFile::exists(cacheDir + u"/index.json.tmp"));
        QVERIFY(cache->has(kResident));
        QCOMPARE(cache->has(kInstalled), usable);
        QCOMPARE(QFile::exists(installed), usable);
        const qint64 installedBytes = usable ? QFileInfo(installed).size() : 0;
        QCOMPARE(cache->totalBytes(), resident.size() + installedBytes);
        if (usable) {
            // The most recent entry, written to the index, and counted against the capacity: a
            // smaller capacity evicts the older resident first.
            QVERIFY(cache->entryFor(kInstalled)->seq > cache->entryFor(kResident)->seq);
            QVERIFY(readFile(cacheDir + u"/index.json").contains("\"installed\""));
            await(cache->resizeMaxBytes(installedBytes));
            QVERIFY(!cache->has(kResident));
            QVERIFY(cache->has(kInstalled));
            QCOMPARE(cache->totalBytes(), installedBytes);
        }
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray child = qgetenv(kChildVariable);
    if (!child.isEmpty() && argc >= 2)
        return runChild(QString::fromLocal8Bit(argv[1]), child == "usable");
    TestCacheKillPoint test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cache_kill_point.moc"
