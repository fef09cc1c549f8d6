/*
 * Tests the on-disk track cache against real files: container naming, admission and eviction, undo
 * of failed installs, full storage, leases, pins, removal and change events. Cache tests build
 * their own CacheFixture with a cache, key vault and folders, so no cache state carries over
 * between them. The usual path is to stage a file, await promote, then compare memory, files, keys
 * and the change count with values noted before. Failures are provoked from outside, by blocking
 * the path a step writes to, making the key store unreadable or filling the device. Table-driven
 * tests take their rows from the slot of the same name ending in _data.
 */
#include "features/player/data/cache/cache_test_fixture.h"

#include "core/storage/file_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/domain/cache_policy.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace qavi;
using namespace qavi::test;

namespace {

const QString kA = QStringLiteral("A");
const QString kB = QStringLiteral("B");
const QString kC = QStringLiteral("C");

// Entries written as "A:400,B:400P": id, bytes and flags (P protected, N pinned, R retained), in
// the order they were installed (older first).
struct Layout {
    // Has to live as long as the protection is needed, since a lease that is destroyed releases
    // its track.
    std::vector<CacheProtectionLease> leases;
};

// Turns a spec into cache state by installing the items from left to right, so the leftmost is the
// oldest and the first eviction candidate. "A:400P,B:400N" installs A with 400 bytes and leases
// it, then installs B with 400 bytes, pinned. An empty spec leaves the cache empty.
Layout build(CacheFixture &fx, const QString &spec)
{
    Layout layout;
    QStringList retained;
    for (const QString &item : spec.split(u',', Qt::SkipEmptyParts)) {
        // Static, so the expression is compiled once for all items. The flags group may be empty
        // and takes the letters in any order; an item that does not match aborts the test run
        // instead of giving a half-built layout.
        static const QRegularExpression pattern(QStringLiteral("^(\\w+):(\\d+)([PNR]*)$"));
        const auto match = pattern.match(item);
        if (!match.hasMatch())
            qFatal("bad layout %s", qPrintable(item));
        const QString id = match.captured(1);
        const QString flags = match.captured(3);
        fx.install(id, match.captured(2).toLongLong(), flags.contains(u'N'));
        if (flags.contains(u'P'))
            layout.leases.push_back(await(fx.cache->protect(id)));
        if (flags.contains(u'R'))
            retained << id;
    }
    // Retention is handed over as one list after the loop, when the retained entries are all
    // installed.
    if (!retained.isEmpty())
        await(fx.cache->setRetention(QStringLiteral("schedule"), retained));
    return layout;
}

} // namespace

// Qt Test runs each private slot as a test, except the _data ones, which supply rows to the slot
// they are named after.
class TestTrackCacheManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fileNames_data()
    {
        QTest::addColumn<QString>("trackId");
        QTest::addColumn<QString>("fileName");
        // Seven bytes leave one over after two groups of three, hence the two padding signs, which
        // stay in the file name.
        QTest::newRow("padded") << "track-1" << "dHJhY2stMQ==.enc";
        // The backslash only keeps the compiler from reading the three characters as a trigraph;
        // the id is two question marks and a greater-than sign. Its last six bits are 62, which is
        // '-' in the URL alphabet and '+' in the standard one.
        QTest::newRow("url alphabet") << "?\?>" << "Pz8-.enc";
        // The id is encoded as UTF-8: seven characters become nine bytes, which fill twelve base64
        // characters without padding.
        QTest::newRow("utf-8") << QStringLiteral("bài hát") << "YsOgaSBow6F0.enc";
    }
    // Checks both directions, so that a track id can be recovered from the file name alone.
    void fileNames()
    {
        QFETCH(QString, trackId);
        QFETCH(QString, fileName);
        QCOMPARE(TrackCacheManager::fileNameFor(trackId), fileName);
        QCOMPARE(TrackCacheManager::trackIdFromFileName(fileName), std::optional<QString>(trackId));
    }

    void foreignFileNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("no suffix") << "dHJhY2stMQ==";
        // A staged container still carries the extra suffix and must not be taken for a cached
        // one.
        QTest::newRow("staging") << "dHJhY2stMQ==.enc.download";
        // The same id as in the rows above without its padding; refusing it leaves one accepted
        // spelling per id.
        QTest::newRow("unpadded") << "dHJhY2stMQ.enc";
        QTest::newRow("not base64") << "hello world.enc";
        // Decodes to the single byte 0xFF, which cannot occur in UTF-8.
        QTest::newRow("not utf-8") << "_w==.enc";
        QTest::newRow("empty id") << ".enc";
    }
    void foreignFileNames()
    {
        QFETCH(QString, fileName);
        QCOMPARE(TrackCacheManager::trackIdFromFileName(fileName), std::nullopt);
    }

    // Each row gives a starting layout, one install and its result. An empty failure means the
    // install succeeds and removes exactly the tracks in evicted.
    void admission_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("install");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QStringList>("evicted");
        QTest::addColumn<QString>("failure");
        const QStringList none;
        QTest::newRow("larger than the capacity") << qint64(100) << "" << "C" << qint64(101) << none
                                                  << "CacheEntryTooLargeException: C needs 101 bytes but the "
                                                     "configured capacity is 100";
        // 800 + 300 is 100 over the cap, and dropping A's 400 covers it, so B stays.
        QTest::newRow("oldest goes") << qint64(1000) << "A:400,B:400" << "C" << qint64(300) << QStringList{kA} << "";
        QTest::newRow("protected is skipped") << qint64(1000) << "A:400P,B:400" << "C" << qint64(300)
                                              << QStringList{kB} << "";
        QTest::newRow("pinned is skipped") << qint64(1000) << "A:400N,B:400" << "C" << qint64(300) << QStringList{kB}
                                           << "";
        // Again 100 over, but the lease on A and the pin on B leave no candidate, so the whole
        // excess is reported.
        QTest::newRow("nothing eligible") << qint64(1000) << "A:400P,B:400N" << "C" << qint64(300) << none
                                          << "CacheCapacityExceededException: C needs 300 bytes but evicting all "
                                             "eligible entries still leaves 100 over the cap";
        // A is older, yet B goes first, because retained entries are used only after the ordinary
        // ones.
        QTest::newRow("retained goes last") << qint64(1000) << "A:400R,B:400" << "C" << qint64(300)
                                            << QStringList{kB} << "";
        // 1500 bytes are 500 over. B's 400 is not enough, so the retained A follows; retention
        // delays eviction but does not prevent it.
        QTest::newRow("retained when needed") << qint64(1000) << "A:400R,B:400" << "C" << qint64(700)
                                              << QStringList{kB, kA} << "";
        // 1400 bytes are 400 over. A and B free 600, and eviction stops there, so D stays.
        QTest::newRow("as many as needed") << qint64(1000) << "A:300,B:300,D:300" << "C" << qint64(500)
                                           << QStringList{kA, kB} << "";
        // 800 + 200 equals the cap, which is allowed; only going beyond it evicts.
        QTest::newRow("exact fit") << qint64(1000) << "A:400,B:400" << "C" << qint64(200) << none << "";
        // 400 over, and A could free only 300. Because that is not enough, A is kept too: a
        // refused install evicts nothing.
        QTest::newRow("not enough even with all") << qint64(1000) << "A:300,B:500N" << "C" << qint64(600) << none
                                                  << "CacheCapacityExceededException: C needs 600 bytes but evicting "
                                                     "all eligible entries still leaves 100 over the cap";
        // The old container's bytes are given back in the sum: 1000 - 600 + 500 = 900, so nothing
        // has to go.
        QTest::newRow("smaller re-install") << qint64(1000) << "A:600,B:400" << "A" << qint64(500) << none << "";
        // 1000 - 500 + 600 is 100 over. A is older than B, but the track being installed is not
        // its own victim, so B goes.
        QTest::newRow("larger re-install") << qint64(1000) << "A:500,B:500" << "A" << qint64(600) << QStringList{kB}
                                           << "";
    }
    // Notes ids, total and event count before promoting, then follows one of two paths: a refusal
    // must leave all of them as they were, a success must change exactly what the row says.
    void admission()
    {
        QFETCH(qint64, capacity);
        QFETCH(QString, layout);
        QFETCH(QString, install);
        QFETCH(qint64, bytes);
        QFETCH(QStringList, evicted);
        QFETCH(QString, failure);

        CacheFixture fx(capacity);
        // Kept to the end of the test although it is not read again: destroying it would release
        // the P leases and make those entries evictable.
        auto leases = build(fx, layout);
        const QStringList before = fx.cache->trackIds();
        const qint64 totalBefore = fx.cache->totalBytes();
        const qint64 eventsBefore = fx.changeEvents();
        const QString staged = fx.stage(install, bytes, 'n');

        QString seen;
        // Both refusals in the table arrive as CacheAdmissionException. If nothing is thrown, seen
        // stays empty and equals the empty failure of a succeeding row.
        try {
            await(fx.cache->promote(install, contentKeyOf(install), QString(), staged));
        } catch (const CacheAdmissionException &error) {
            seen = QString::fromUtf8(error.what());
            QCOMPARE(error.trackId(), install);
        }
        QCOMPARE(seen, failure);
        if (!failure.isEmpty()) {
            // Refused: the cache is unchanged and the staged file is gone.
            QVERIFY(!QFile::exists(staged));
            QCOMPARE(fx.cache->trackIds(), before);
            QCOMPARE(fx.cache->totalBytes(), totalBefore);
            QCOMPARE(fx.changeEvents(), eventsBefore);
            QVERIFY(!fx.cache->has(install) || before.contains(install));
            return;
        }

        QVERIFY(fx.cache->has(install));
        QCOMPARE(readFile(fx.cache->fileFor(install)), QByteArray(bytes, 'n'));
        QCOMPARE(fx.keyOf(install), std::optional<QByteArray>(contentKeyOf(install)));
        // The install and all its evictions are announced together as one change.
        QCOMPARE(fx.changeEvents(), eventsBefore + 1);
        qint64 total = 0;
        for (const QString &id : before) {
            const bool gone = evicted.contains(id);
            QCOMPARE(fx.cache->has(id), !gone);
            QCOMPARE(QFile::exists(fx.cache->fileFor(id)), !gone || id == install);
            QCOMPARE(fx.keyOf(id).has_value(), !gone);
            // The installed track is left out here because its new size is added below. In the "as
            // many as needed" row only D counts, so the total is 300 + 500 = 800.
            if (!gone && id != install)
                total += *fx.cache->entryBytes(id);
        }
        QCOMPARE(fx.cache->totalBytes(), total + bytes);
        // Old containers and victims are moved aside under this suffix during an install; none may
        // remain once it is complete.
        QVERIFY(fx.filesEndingWith(QStringLiteral(".replaced")).isEmpty());
        QVERIFY(fx.filesEndingWith(QStringLiteral(".download")).isEmpty());
    }

    // Holds the cache above its capacity with pinned entries. After the resize to 700 it still has
    // 1000 bytes, and replacing A with 600 and B with 300 is accepted although 900 is still too
    // much.
    void reinstallNotLargerEvictsNothingOverCapacity()
    {
        CacheFixture fx(1000);
        fx.install(kA, 600, /*pinned=*/true);
        fx.install(kB, 400, /*pinned=*/true);
        QVERIFY(std::holds_alternative<CacheResizeOverCapacity>(await(fx.cache->resizeMaxBytes(700))));
        // Nothing is eligible, yet a container that is not larger than the one it replaces fits.
        fx.install(kA, 600, false, 'n');
        fx.install(kB, 300, false, 'n');
        QCOMPARE(fx.cache->totalBytes(), 900);
        QCOMPARE(readFile(fx.cache->fileFor(kA)), QByteArray(600, 'n'));
        // Two installs, the resize and two re-installs, each announced once.
        QCOMPARE(fx.changeEvents(), 5);
    }

    void reinstallKeepsThePinAndTheContentType()
    {
        CacheFixture fx;
        fx.install(kA, 100, /*pinned=*/true);
        // Passes no pin option, a different key and a new content type, so the checks can tell
        // what is kept from what is replaced.
        await(fx.cache->promote(kA, contentKeyOf(kC), QStringLiteral("audio/ogg"), fx.stage(kA, 120)));
        QVERIFY(fx.cache->entryFor(kA)->pinned);
        QCOMPARE(fx.cache->contentTypeFor(kA), QStringLiteral("audio/ogg"));
        // B was never installed, so this is the answer for a track without an entry.
        QCOMPARE(fx.cache->contentTypeFor(kB), QStringLiteral("audio/mpeg"));
        QCOMPARE(fx.keyOf(kA), std::optional<QByteArray>(contentKeyOf(kC)));
        QCOMPARE(fx.cache->totalBytes(), 120);
    }

    // stagedStays tells how far the install got. Up to and including the rename into place, a
    // failure leaves the staged file for the caller; when the index write fails, the file has
    // already been moved, and undoing the install removes it.
    void rollbackAtEachStep_data()
    {
        QTest::addColumn<bool>("reinstall");
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("stagedStays");
        QTest::newRow("re-install: moving the old container aside") << true << "a" << true;
        QTest::newRow("re-install: moving a victim aside") << true << "b" << true;
        QTest::newRow("re-install: storing the key") << true << "c" << true;
        QTest::newRow("re-install: writing the index") << true << "f" << false;
        QTest::newRow("first install: moving a victim aside") << false << "b" << true;
        QTest::newRow("first install: storing the key") << false << "c" << true;
        // Only for a first install: in a re-install the target path is occupied by the old
        // container, so it could not be blocked this way.
        QTest::newRow("first install: renaming into place") << false << "d" << true;
        QTest::newRow("first install: writing the index") << false << "f" << false;
    }
    // Makes one chosen step of promote fail by blocking the path it writes to, then checks that
    // the earlier steps were undone.
    void rollbackAtEachStep()
    {
        QFETCH(bool, reinstall);
        QFETCH(QString, step);
        QFETCH(bool, stagedStays);

        CacheFixture fx(1000);
        fx.install(kA, 500, false, 'a');
        fx.install(kB, 400, false, 'b');
        const QString track = reinstall ? kA : kC;
        // Re-installing A gives 900 - 500 + 700 = 1100, so B's 400 must go; installing C gives 900
        // + 300 = 1200, so A's 500 must go. Either way there is a victim to restore.
        const qint64 bytes = reinstall ? 700 : 300; // a re-installed A pushes B out; C pushes A out
        const auto entriesBefore = std::vector{*fx.cache->entryFor(kA), *fx.cache->entryFor(kB)};
        const QByteArray indexBefore = readFile(fx.cacheDir + u"/index.json");
        const qint64 eventsBefore = fx.changeEvents();

        // Each step touches a path of its own, so blocking one lets the steps before it run
        // normally.
        QString blocked;
        if (step == u"a")
            blocked = fx.cache->fileFor(kA) + u".replaced";
        else if (step == u"b")
            blocked = fx.cache->fileFor(reinstall ? kB : kA) + u".replaced";
        else if (step == u"c")
            blocked = fx.support + u"/content_keys.enc.tmp";
        else if (step == u"d")
            blocked = fx.cache->fileFor(kC);
        else
            blocked = fx.cacheDir + u"/index.json.tmp";
        blockWithFolder(blocked);

        const QString staged = fx.stage(track, bytes, 'n');
        // A re-installed A gets C's key as well, so a rollback that forgot to put the old key back
        // would show up in the key checks below.
        const QString text = failureOf<FileErrorException>(
            fx.cache->promote(track, contentKeyOf(kC) /* a new key */, QString(), staged));
        QVERIFY2(!text.contains(u"no failure"), qPrintable(text));
        // Must come before the checks, since the blocking folder would itself count as an existing
        // file at C's path, and the install at the end uses these paths again.
        unblock(blocked);

        // Memory, files and keys are as before; the index was not rewritten; no change was announced.
        QCOMPARE(fx.cache->trackIds(), (QStringList{kA, kB}));
        QCOMPARE(*fx.cache->entryFor(kA), entriesBefore[0]);
        QCOMPARE(*fx.cache->entryFor(kB), entriesBefore[1]);
        QCOMPARE(fx.cache->totalBytes(), 900);
        QCOMPARE(readFile(fx.cache->fileFor(kA)), QByteArray(500, 'a'));
        QCOMPARE(readFile(fx.cache->fileFor(kB)), QByteArray(400, 'b'));
        QCOMPARE(fx.keyOf(kA), std::optional<QByteArray>(contentKeyOf(kA)));
        QCOMPARE(fx.keyOf(kB), std::optional<QByteArray>(contentKeyOf(kB)));
        QVERIFY(!fx.cache->has(kC));
        QVERIFY(!QFile::exists(fx.cache->fileFor(kC)));
        QCOMPARE(fx.keyOf(kC), std::nullopt);
        QCOMPARE(readFile(fx.cacheDir + u"/index.json"), indexBefore);
        QCOMPARE(fx.changeEvents(), eventsBefore);
        QVERIFY(fx.filesEndingWith(QStringLiteral(".replaced")).isEmpty());
        QCOMPARE(QFile::exists(staged), stagedStays);

        // The keys on disk agree with memory.
        auto reopened = ContentKeyVault::create(fx.store, fx.support, fx.time);
        // A newly created vault knows nothing of the failed promote, so its answers come from what
        // was written to disk.
        QCOMPARE(await(reopened->get(kA)), std::optional<QByteArray>(contentKeyOf(kA)));
        QCOMPARE(await(reopened->get(kC)), std::nullopt);

        // And the cache still works.
        fx.install(track, bytes, false, 'z');
        QCOMPARE(readFile(fx.cache->fileFor(track)), QByteArray(bytes, 'z'));
    }

    // Shows that a container is not installed when its key cannot be stored. The vault gets its
    // own folder and unreadable store, and the cache its own directory, so the fixture's cache is
    // not involved.
    void unavailableVaultFailsTheInstall()
    {
        CacheFixture fx;
        fx.store.failReads = true;
        auto vault = ContentKeyVault::create(fx.store, fx.support + u"/other", fx.time);
        auto cache = TrackCacheManager::create(fx.cacheDir + u"/../other_cache", vault, 1000);
        await(cache->load());
        const QString staged = cache->fileFor(kA) + u".download";
        writeFile(staged, QByteArray(10, 'x'));
        QVERIFY(failureOf<ContentKeyVaultUnavailableException>(
                    cache->promote(kA, contentKeyOf(kA), QString(), staged)).startsWith(u"ContentKeyVault"));
        QVERIFY(!cache->has(kA));
        // Unlike a refused admission, a vault failure leaves the staged file in place.
        QVERIFY(QFile::exists(staged));
    }

    // Re-installs A while the index cannot be written, expecting a storage error that names the
    // track and the old container, key and size back in place.
    void fullDiskDuringInstall()
    {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        CacheFixture fx;
        fx.install(kA, 100, false, 'a');
        // Whatever is written to the index's temporary file hits a device that is always full.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), fx.cacheDir + u"/index.json.tmp"));
        const QString staged = fx.stage(kA, 200, 'n');
        try {
            await(fx.cache->promote(kA, contentKeyOf(kC), QString(), staged));
            QFAIL("no failure");
        } catch (const CacheStorageExhaustedException &error) {
            QCOMPARE(error.trackId(), kA);
            // The original file error is kept as the cause, so it can still be classified after
            // being wrapped.
            QVERIFY(DeviceStorageExhaustion::describes(error.cause()));
            const QString text = QString::fromUtf8(error.what());
            QVERIFY2(text.startsWith(u"CacheStorageExhaustedException: device out of space while caching A ("),
                     qPrintable(text));
            QVERIFY2(text.endsWith(u"No space left on device)"), qPrintable(text));
        }
        QCOMPARE(readFile(fx.cache->fileFor(kA)), QByteArray(100, 'a'));
        QCOMPARE(fx.keyOf(kA), std::optional<QByteArray>(contentKeyOf(kA)));
        QCOMPARE(fx.cache->entryBytes(kA), std::optional<qint64>(100));
    }

    // Changing mounts needs privileges, so the test skips without them. Making the whole tree
    // private keeps the mount below from spreading outside this process.
    void fullFileSystemDuringInstall()
    {
        // A real small file system that fills up: needs a private mount namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP("cannot make a private mount namespace here");
        CacheFixture fx;
        const QString small = fx.dir.filePath(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(small));
        if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a tmpfs here");
        // Declared after the fixture and before the cache, so on leaving the test the cache goes
        // first, then the mount, then the fixture's folder. MNT_DETACH unmounts even if something
        // is still in use.
        const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); });

        // The capacity is far above the 256k of the file system, so a failure comes from the
        // device and not from admission. The vault is the fixture's, outside the small file
        // system.
        auto cache = TrackCacheManager::create(small + u"/audio_cache", fx.vault, 10'000'000);
        await(cache->load());
        const QString staged = cache->fileFor(kA) + u".download";
        // Written before the filler, while there is still room for it.
        writeFile(staged, QByteArray(100'000, 's'));
        // Fill the rest of the file system.
        {
            QFile filler(small + u"/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            // The flush is needed because QFile buffers: a write can report success before the
            // data reaches the full file system.
            while (filler.write(block) == block.size() && filler.flush()) {
            }
        }
        try {
            await(cache->promote(kA, contentKeyOf(kA), QString(), staged));
            QFAIL("no failure");
        } catch (const CacheStorageExhaustedException &error) {
            QCOMPARE(error.trackId(), kA);
            QVERIFY2(QString::fromUtf8(error.what()).contains(u"No space left on device"), error.what());
        }
        QVERIFY(!cache->has(kA));
        QCOMPARE(cache->totalBytes(), 0);
        QCOMPARE(fx.keyOf(kA), std::nullopt);
    }

    // A full device and an exhausted quota both count as storage exhaustion; a permission error or
    // an error that is not about files does not.
    void storageExhaustionClassifier()
    {
        const auto full = std::make_exception_ptr(FileErrorException(FileError{ENOSPC, QStringLiteral("write"), QStringLiteral("/x")}));
        const auto quota = std::make_exception_ptr(FileErrorException(FileError{EDQUOT, QStringLiteral("write"), QStringLiteral("/x")}));
        const auto denied = std::make_exception_ptr(FileErrorException(FileError{EACCES, QStringLiteral("write"), QStringLiteral("/x")}));
        const auto other = std::make_exception_ptr(std::runtime_error("other"));
        QVERIFY(DeviceStorageExhaustion::describes(full));
        QVERIFY(DeviceStorageExhaustion::describes(quota));
        QVERIFY(!DeviceStorageExhaustion::describes(denied));
        QVERIFY(!DeviceStorageExhaustion::describes(other));
        QVERIFY_THROWS_EXCEPTION(CacheStorageExhaustedException,
                                 std::rethrow_exception(DeviceStorageExhaustion::normalize(full, kA)));
        // Exception pointers compare equal only if they refer to the same exception, so other
        // failures must pass through unwrapped.
        QVERIFY(DeviceStorageExhaustion::normalize(denied, kA) == denied);
        QVERIFY(DeviceStorageExhaustion::normalize(other, kA) == other);
    }

    // The check runs after the staged file's size is known and before the entry exists, with a
    // view that works while the install holds the lock.
    void validationRunsInsideTheLock()
    {
        CacheFixture fx(1000);
        fx.install(kA, 300);
        fx.install(kB, 300, /*pinned=*/true);
        await(fx.cache->setRetention(QStringLiteral("s"), {kA}));
        qint64 seenBytes = -1;
        qint64 seenProtected = -1;
        const ValidateBeforeInstall check = [&](qint64 bytes, CacheInstallationView &view) -> Task<> {
            seenBytes = bytes;
            seenProtected = view.protectedBytes();
            co_await view.touch(kA); // must not wait for the lock its caller holds
        };
        await(fx.cache->promote(kC, contentKeyOf(kC), QString(), fx.stage(kC, 50), PromoteOptions(false, check)));
        QCOMPARE(seenBytes, 50);
        QCOMPARE(seenProtected, 300); // the locked view counts pinned and leased bytes only
        // B was installed after A, so A can only have the higher number through the touch made
        // inside the check.
        QVERIFY(fx.cache->entryFor(kA)->seq > fx.cache->entryFor(kB)->seq);

        TrackCacheRunwayPort port(fx.cache);
        // A's retained 300 plus B's pinned 300. C's 50 are neither, and appear only in the total
        // of 650.
        QCOMPARE(port.protectedBytes(), 600); // the runway counts retained bytes as taken too
        QCOMPARE(port.totalBytes(), 650);
        QCOMPARE(port.maxBytes(), 1000);
        QCOMPARE(port.entryBytes(kC), std::optional<qint64>(50));
        QVERIFY(port.has(kC));

        // A refusing check deletes the staged file and passes its failure on.
        const QString staged = fx.stage(QStringLiteral("D"), 10);
        const ValidateBeforeInstall refuse = [](qint64, CacheInstallationView &) -> Task<> {
            throw std::runtime_error("over budget");
            // Never reached, but its presence makes the lambda a coroutine; otherwise the throw
            // would leave the plain call before any Task existed.
            co_return;
        };
        QCOMPARE(failureOf<std::runtime_error>(fx.cache->promote(QStringLiteral("D"), contentKeyOf(kC), QString(),
                                                                 staged, PromoteOptions(false, refuse))),
                 QStringLiteral("over budget"));
        QVERIFY(!QFile::exists(staged));
        QVERIFY(!fx.cache->has(QStringLiteral("D")));
    }

    // Protection is counted per track: two leases hold A, and only the release of the last one
    // makes it evictable. The resize to 500 therefore leaves A's 600 bytes in place until then.
    void leases()
    {
        CacheFixture fx(1000);
        fx.install(kA, 600);
        auto first = await(fx.cache->protect(kA));
        auto second = await(fx.cache->protect(kA));
        const qint64 events = fx.changeEvents();
        QCOMPARE(events, 2); // the install and the first protection
        QVERIFY(std::holds_alternative<CacheResizeOverCapacity>(await(fx.cache->resizeMaxBytes(500))));
        QVERIFY(fx.cache->has(kA));
        QCOMPARE(fx.cache->protectedBytes(), 600);

        await(first.dispose());
        // If this released again, it would use up the second lease's hold and A would lose its
        // protection too early.
        await(first.dispose()); // once only
        QVERIFY(fx.cache->isProtected(kA));
        QCOMPARE(fx.changeEvents(), events + 1); // the resize only

        await(second.dispose());
        // The last release enforces the capacity, announced once.
        QVERIFY(!fx.cache->has(kA));
        QVERIFY(!fx.cache->isProtected(kA));
        QCOMPARE(fx.changeEvents(), events + 2);
        QCOMPARE(fx.keyOf(kA), std::nullopt);
    }

    // Protection goes by track id and may be taken before there is an entry. Installing B gives
    // 1300 bytes, 300 over, which A's 400 covers.
    void protectionBeforeInstallationKeepsTheEntry()
    {
        CacheFixture fx(1000);
        fx.install(kA, 400);
        auto lease = await(fx.cache->protect(kC));
        fx.install(kC, 400);
        fx.install(kB, 500); // A must go; C is protected
        QVERIFY(fx.cache->has(kC));
        QVERIFY(!fx.cache->has(kA));
    }

    void droppedLeaseReleasesItself()
    {
        CacheFixture fx;
        fx.install(kA, 10);
        {
            auto lease = await(fx.cache->protect(kA));
            QVERIFY(fx.cache->isProtected(kA));
        }
        // The release has already taken effect when the block ends, with nothing awaited in
        // between.
        QVERIFY(!fx.cache->isProtected(kA));

        // A lease that outlives its cache releases nothing and does not fail.
        auto orphan = await(fx.cache->protect(kA));
        std::weak_ptr<TrackCacheManager> weak = fx.cache;
        fx.changes.reset();
        fx.cache.reset();
        // The lease must not own the cache, or the cache would still be alive here.
        QVERIFY(weak.expired());
        await(orphan.dispose());
    }

    void touchAndPin()
    {
        CacheFixture fx(1000);
        fx.install(kA, 400);
        fx.install(kB, 400);
        const qint64 events = fx.changeEvents();

        // An unknown track writes nothing: a write would fail on the blocked temporary file.
        blockWithFolder(fx.cacheDir + u"/index.json.tmp");
        await(fx.cache->touch(QStringLiteral("unknown")));
        unblock(fx.cacheDir + u"/index.json.tmp");

        await(fx.cache->touch(kA)); // A is now the last candidate of its kind
        QCOMPARE(fx.changeEvents(), events);
        // 800 + 300 is 100 over. The touch moved A behind B in the eviction order, so B goes
        // although it was installed later.
        fx.install(kC, 300);
        QVERIFY(fx.cache->has(kA));
        QVERIFY(!fx.cache->has(kB));

        await(fx.cache->setPinned(kA));
        await(fx.cache->setPinned(kA));
        await(fx.cache->setPinned(QStringLiteral("unknown")));
        // Pinning A again and pinning an unknown track announce nothing.
        QCOMPARE(fx.changeEvents(), events + 2); // the install of C and one pin
        QCOMPARE(fx.cache->pinnedTrackIds(), QStringList{kA});
        QCOMPARE(fx.cache->pinnedBytes(), 400);

        // A pin whose index write fails is still announced, and the failure reaches the caller.
        blockWithFolder(fx.cacheDir + u"/index.json.tmp");
        QVERIFY(!failureOf<FileErrorException>(fx.cache->setPinned(kC)).contains(u"no failure"));
        unblock(fx.cacheDir + u"/index.json.tmp");
        QCOMPARE(fx.changeEvents(), events + 3);
        // The pin stays in memory despite the failed write; unlike an install, it is not rolled
        // back.
        QVERIFY(fx.cache->entryFor(kC)->pinned);

        // Unpinning makes an entry evictable again.
        QVERIFY(std::holds_alternative<CacheResizeOverCapacity>(await(fx.cache->resizeMaxBytes(300))));
        await(fx.cache->unpin(kA));
        QVERIFY(!fx.cache->has(kA));
        QVERIFY(fx.cache->has(kC));
    }

    // The entry and its size stay in memory when the file disappears, but has() also looks for the
    // file and says no.
    void hasChecksTheFile()
    {
        CacheFixture fx;
        fx.install(kA, 10);
        QVERIFY(fx.cache->has(kA));
        QFile::remove(fx.cache->fileFor(kA));
        QVERIFY(!fx.cache->has(kA));
        QCOMPARE(fx.cache->entryBytes(kA), std::optional<qint64>(10));
    }

    void removeDropsEntryFileAndKey()
    {
        CacheFixture fx;
        fx.install(kA, 10);
        fx.install(kB, 10);
        const qint64 events = fx.changeEvents();
        await(fx.cache->remove(kA));
        QVERIFY(!fx.cache->has(kA));
        QVERIFY(!QFile::exists(fx.cache->fileFor(kA)));
        QCOMPARE(fx.keyOf(kA), std::nullopt);
        QCOMPARE(fx.changeEvents(), events + 1);
        await(fx.cache->remove(QStringLiteral("never cached")));
        // Removing a track that was never cached is announced too, unlike touching or pinning an
        // unknown one.
        QCOMPARE(fx.changeEvents(), events + 2);

        // With the vault unavailable the entry and file go, the failure is reported and announced.
        auto vault = ContentKeyVault::create(fx.store, fx.support + u"/other", fx.time);
        // A second manager on the same directory picks up B from disk, with a vault that cannot
        // read its store.
        auto cache = TrackCacheManager::create(fx.cacheDir, vault, 1000);
        fx.store.failReads = true;
        await(cache->load()); // the load's key clean-up fails quietly
        // Attached after the load, so only the removal is counted.
        QSignalSpy spy(cache.get(), &TrackCacheManager::changed);
        QVERIFY(failureOf<ContentKeyVaultUnavailableException>(cache->remove(kB)).startsWith(u"ContentKeyVault"));
        QVERIFY(!cache->has(kB));
        QCOMPARE(spy.size(), 1);
    }

    // The handler runs while the install is still in progress and already sees the new entry; the
    // value it receives is the running count of changes.
    void changesAreDeliveredInsideTheOperation()
    {
        CacheFixture fx;
        QList<qint64> seen;
        QObject::connect(fx.cache.get(), &TrackCacheManager::changed, [&](qint64 count) {
            seen << count;
            QVERIFY(fx.cache->entryBytes(kA).has_value()); // the new state is already in place
        });
        fx.install(kA, 10);
        // Nothing is waited for here: the signal has been delivered by the time install returns.
        QCOMPARE(seen, (QList<qint64>{1}));
        QCOMPARE(fx.cache->changeCount(), 1);
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output is included below,
// after the definition it depends on.
QAVI_TEST_GUILESS_MAIN(TestTrackCacheManager)
#include "tst_track_cache_manager.moc"
