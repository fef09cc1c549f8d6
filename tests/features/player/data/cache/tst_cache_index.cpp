/*
 * Drives the track cache manager against real temporary folders and compares its in-memory view
 * with index.json, the container files and the keys in the vault. The loading tests mostly lay out
 * the folder by hand, and files, keys and index must be in place before the manager loads, because
 * that is when it reconciles them. The other tests mostly let a fixture install tracks and then
 * change retention, capacity or leases. Calls are awaited before the next check, except where a
 * test holds an unfulfilled promise to keep an operation pending.
 */
#include "features/player/data/cache/cache_test_fixture.h"

#include "core/async/promise.h"
#include "core/json/stored_json.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/cache/track_cache_manager_provider.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;

namespace {

const QString kA = QStringLiteral("A");
const QString kB = QStringLiteral("B");
const QString kC = QStringLiteral("C");
// The owner and track names also appear spelled out inside the JSON literals of the tests, so a
// change here has to be repeated there.
const QString kOwner = QStringLiteral("schedule");
const QString kOther = QStringLiteral("host-cleanup");

// Text that does not parse gives a null value instead of an exception, so a bad index shows up as
// a failed comparison in the calling test.
Json readIndex(const QString &cacheDir)
{
    return parseJson(readFile(cacheDir + u"/index.json")).value_or(Json());
}

// A cache folder prepared by hand, then loaded by a fresh manager.
struct Folder {
    // Members are initialised in declaration order: cacheDir needs dir, and vault needs dir, store
    // and time. Moving vault up would hand it unconstructed objects.
    QTemporaryDir dir;
    InMemorySecureStore store;
    ManualTime time;
    QString cacheDir = dir.filePath(QStringLiteral("audio_cache"));
    std::shared_ptr<ContentKeyVault> vault = ContentKeyVault::create(store, dir.path(), time);

    // Loading would create the folder itself, but the helpers below write into it before any
    // manager exists.
    Folder() { QDir().mkpath(cacheDir); }
    // A container that a reader accepts: a real header for `plaintext` bytes, then as many bytes of
    // chunks and tags as it announces (a load never opens the chunks). Its length on disk.
    qint64 container(const QString &trackId, qint64 plaintext)
    {
        const auto header = EncryptedChunkCodec().buildHeader(plaintext);
        const QByteArray bytes = EncryptedChunkCodec::serializeHeader(header) +
                                 QByteArray(header.expectedPhysicalLength() - ChunkContainerHeader::kLength, 'c');
        // The filler is the announced physical length minus the header, so header and filler
        // together match the announcement exactly. The returned length is larger than `plaintext`;
        // tests must compare sizes with it and not with the number they passed in.
        writeFile(cacheDir + u'/' + TrackCacheManager::fileNameFor(trackId), bytes);
        return bytes.size();
    }
    // A container that no reader accepts.
    void damaged(const QString &trackId, const QByteArray &bytes)
    {
        writeFile(cacheDir + u'/' + TrackCacheManager::fileNameFor(trackId), bytes);
    }
    QString path(const QString &trackId) const { return cacheDir + u'/' + TrackCacheManager::fileNameFor(trackId); }
    void file(const QString &name, const QByteArray &bytes = "x") { writeFile(cacheDir + u'/' + name, bytes); }
    void index(const QByteArray &json) { file(QStringLiteral("index.json"), json); }
    // Creating a manager reads nothing yet, so the load is awaited here and callers see the
    // reconciled state. The default capacity is far above the small containers used in these
    // tests.
    std::shared_ptr<TrackCacheManager> load(qint64 maxBytes = 1'000'000)
    {
        auto cache = TrackCacheManager::create(cacheDir, vault, maxBytes);
        await(cache->load());
        return cache;
    }
};

// True only when awaiting the task throws E or a type derived from it, false when the task
// completes. Any other exception leaves the function and fails the test, so a wrong error type is
// not taken for the expected one.
template<typename E>
bool fails(Task<> &&task)
{
    try {
        await(std::move(task));
    } catch (const E &) {
        return true;
    }
    return false;
}

} // namespace

// Tests share no state: they build their own folder or fixture as locals. A slot ending in _data
// supplies the rows for the slot of the same name, which then runs once per row.
class TestCacheIndex : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- loading ----

    void emptyFolderGetsAnEmptyIndex()
    {
        QTemporaryDir dir;
        InMemorySecureStore store;
        ManualTime time;
        // Neither "support" nor "audio_cache" exists yet, so the load has to create the parent
        // folder as well.
        const QString cacheDir = dir.filePath(QStringLiteral("support/audio_cache"));
        auto cache = TrackCacheManager::create(cacheDir, ContentKeyVault::create(store, dir.path(), time), 1000);
        await(cache->load());
        // Compared byte for byte: with no owners the index has no "retention" member at all, not
        // an empty one.
        QCOMPARE(readFile(cacheDir + u"/index.json"), QByteArray("{\"entries\":{}}"));
        QCOMPARE(cache->totalBytes(), 0);
    }

    void indexRoundTrip()
    {
        CacheFixture fx;
        fx.install(kA, 100, /*pinned=*/true);
        fx.install(kB, 200);
        // Installing gave A sequence 0 and B sequence 1. The touch moves A to 2, so A is now the
        // more recent of the two.
        await(fx.cache->touch(kA));
        await(fx.cache->setRetention(kOwner, {kB, kC}));
        // The literal fixes member order and spacing as well as values. C is listed under
        // retention although it was never installed, because retention names tracks and does not
        // require an entry.
        const QByteArray expected = "{\"entries\":{\"A\":{\"bytes\":100,\"seq\":2,\"contentType\":\"audio/flac\","
                                    "\"pinned\":true},\"B\":{\"bytes\":200,\"seq\":1,\"contentType\":\"audio/flac\","
                                    "\"pinned\":false}},\"retention\":{\"schedule\":[\"B\",\"C\"]}}";
        QCOMPARE(readFile(fx.cacheDir + u"/index.json"), expected);

        // A second manager on the same folder and vault knows only what was written to disk, so
        // the checks below prove that the file carries the whole state.
        auto again = TrackCacheManager::create(fx.cacheDir, fx.vault, 1000);
        await(again->load());
        QCOMPARE(again->trackIds(), (QStringList{kA, kB}));
        QCOMPARE(*again->entryFor(kA), (CacheEntry{100, 2, QStringLiteral("audio/flac"), true}));
        QCOMPARE(again->totalBytes(), 300);
        QVERIFY(again->isRetainedBy(kOwner, kC));
        await(again->touch(kB));
        // The largest sequence read back is A's 2, so the next use gets 3.
        QCOMPARE(again->entryFor(kB)->seq, 3);
    }

    void tolerantEntries()
    {
        Folder folder;
        const qint64 a = folder.container(kA, 10);
        const qint64 b = folder.container(kB, 20);
        // Fractions are cut off, so 4.9 becomes 4. A missing or null content type becomes
        // "audio/mpeg" and a missing pinned flag becomes false; none of these makes the index
        // count as damaged.
        folder.index("{\"entries\":{\"A\":{\"bytes\":12.7,\"seq\":4.9},"
                     "\"B\":{\"bytes\":20,\"seq\":1,\"contentType\":null,\"pinned\":true},"
                     "\"C\":{\"bytes\":30,\"seq\":9}}}");
        auto cache = folder.load();
        // C has no container and is dropped; the next sequence is one above the largest kept. The
        // sizes are the containers' own, whatever the index recorded, and the index is corrected.
        QCOMPARE(cache->trackIds(), (QStringList{kA, kB}));
        QCOMPARE(*cache->entryFor(kA), (CacheEntry{a, 4, QStringLiteral("audio/mpeg"), false}));
        QCOMPARE(*cache->entryFor(kB), (CacheEntry{b, 1, QStringLiteral("audio/mpeg"), true}));
        QCOMPARE(cache->totalBytes(), a + b);
        QCOMPARE(readIndex(folder.cacheDir)["entries"]["A"]["bytes"].get<qint64>(), a);
        await(cache->touch(kB));
        // The kept sequences are 4 and 1, which makes the next one 5. Counting the dropped C's 9
        // would have given 10.
        QCOMPARE(cache->entryFor(kB)->seq, 5);
    }

    void indexWithoutEntriesIsTrusted()
    {
        Folder folder;
        const qint64 a = folder.container(kA, 10);
        // A missing "entries" member is accepted as an empty list, unlike one of the wrong type,
        // which unreadableIndexIsRebuilt covers. Retention surviving the load is the sign that no
        // rebuild took place.
        folder.index("{\"retention\":{\"schedule\":[\"A\"]}}");
        auto cache = folder.load();
        // No rebuild (the retention stays); the container it does not list is adopted.
        QCOMPARE(cache->trackIds(), (QStringList{kA}));
        QCOMPARE(cache->totalBytes(), a);
        QVERIFY(cache->isRetainedBy(kOwner, kA));
    }

    // Recorded numbers that cannot be right mark the whole index as damaged (rebuilt: pinning is
    // lost, sequences restart); a wrong but possible size is only corrected.
    void damagedIndexNumbers_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("negative bytes") << QByteArray("\"bytes\":-1000000000,\"seq\":7") << true;
        QTest::newRow("bytes at the int64 limit") << QByteArray("\"bytes\":9223372036854775807,\"seq\":7") << true;
        // This is 2^64 - 1. Narrowed to a signed 64-bit number it would turn into -1, so the range
        // has to be checked before any conversion.
        QTest::newRow("bytes above the int64 limit") << QByteArray("\"bytes\":18446744073709551615,\"seq\":7") << true;
        QTest::newRow("bytes as a vast float") << QByteArray("\"bytes\":9.2e18,\"seq\":7") << true;
        // 2^53 + 1 has no exact double. A reader that went through floating point would round it
        // down to 2^53 and let it pass, so integers must be compared as integers.
        QTest::newRow("bytes just above 2^53") << QByteArray("\"bytes\":9007199254740993,\"seq\":7") << true;
        // One more than this sequence does not fit in 64 signed bits, so accepting it would leave
        // no number for the next use.
        QTest::newRow("seq at the int64 limit") << QByteArray("\"bytes\":5,\"seq\":9223372036854775807") << true;
        QTest::newRow("negative seq") << QByteArray("\"bytes\":5,\"seq\":-1") << true;
        QTest::newRow("seq as a vast float") << QByteArray("\"bytes\":5,\"seq\":1e300") << true;
        QTest::newRow("wrong but possible bytes") << QByteArray("\"bytes\":5,\"seq\":7") << false;
        // The accepting side of the limit: 9007199254740992 is 2^53, and a sequence of that size
        // is kept.
        QTest::newRow("zero bytes, largest seq") << QByteArray("\"bytes\":0,\"seq\":9007199254740992") << false;
    }
    void damagedIndexNumbers()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, rebuilt);
        Folder folder;
        const qint64 a = folder.container(kA, 100);
        const qint64 b = folder.container(kB, 200);
        // Only A's numbers vary between the rows. B's entry is correct and A is pinned, so A
        // losing its pin can only come from a rebuild of the whole index.
        folder.index("{\"entries\":{\"A\":{" + entry + ",\"pinned\":true},\"B\":{\"bytes\":" +
                     QByteArray::number(b) + ",\"seq\":2}}}");
        auto cache = folder.load();
        QCOMPARE(cache->totalBytes(), a + b);
        QCOMPARE(*cache->entryBytes(kA), a);
        QCOMPARE(cache->entryFor(kA)->pinned, !rebuilt);
        // Sequences stay far from the int64 limit, so that the next use still orders after the others.
        await(cache->touch(kB));
        // With A at 7, touching B gives 8; after a rebuild the sequences start at 0 again and the
        // touch still lands above A's. In the row with 2^53 the touch gives 2^53 + 1, the reason
        // for the one extra allowed below.
        QVERIFY(cache->entryFor(kB)->seq > cache->entryFor(kA)->seq);
        QVERIFY(cache->entryFor(kB)->seq <= kMaxCacheIndexNumber + 1);
    }

    // If the recorded -1000000000 were believed, the total would stay far below 5000 whatever was
    // added, and nothing would ever be evicted.
    void aForgedSizeDoesNotLetTheCacheOutgrowItsCapacity()
    {
        Folder folder;
        folder.container(kA, 1000);
        folder.index("{\"entries\":{\"A\":{\"bytes\":-1000000000,\"seq\":0}}}");
        auto cache = folder.load(5000);
        // The unreadable index was rebuilt; no downloads need reconciling in this folder.
        QVERIFY(cache->isEvictionHeld());
        // A rebuild leaves eviction on hold. The hold has to be released first, because the
        // promotions below depend on evicting to stay within capacity.
        await(cache->releaseEvictionHold());
        for (int i = 0; i < 5; ++i) {
            const QString trackId = u"T"_qs + QString::number(i);
            // The staging file sits next to its final place under the container's name plus
            // ".download", the form that promotions in these tests start from.
            const QString staged = cache->fileFor(trackId) + u".download";
            writeFile(staged, QByteArray(1000, 's'));
            await(cache->promote(trackId, contentKeyOf(trackId), {}, staged));
        }
        qint64 onDisk = 0;
        for (const QFileInfo &info : QDir(folder.cacheDir).entryInfoList({QStringLiteral("*.enc")}, QDir::Files))
            onDisk += info.size();
        // A's container is larger than its 1000 bytes of plaintext, so the fourth promotion
        // already passes 5000 and forces an eviction. Comparing with the sizes on disk catches
        // both a wrong running total and an evicted file left behind.
        QCOMPARE(cache->totalBytes(), onDisk);
        QVERIFY(onDisk <= 5000);
    }

    // Containers the index does not know (a process ended between a container's installation and
    // the index write): a usable one is adopted as the most recent entry; a damaged one is deleted
    // with its key; a name that is no track's stays, as in a rebuild.
    void containersMissingFromTheIndex_data()
    {
        QTest::addColumn<bool>("usable");
        QTest::newRow("usable") << true;
        QTest::newRow("truncated") << false;
    }
    void containersMissingFromTheIndex()
    {
        QFETCH(bool, usable);
        Folder folder;
        const qint64 a = folder.container(kA, 100);
        // Stays 0 in the truncated row, so that a + b is the expected total in both rows.
        qint64 b = 0;
        if (usable) {
            b = folder.container(kB, 300);
        } else {
            folder.container(kB, 300);
            // The header still announces the full length while the file now ends after 200 bytes,
            // and that mismatch is what makes the container unusable.
            QFile(folder.path(kB)).resize(200);
        }
        folder.file(QStringLiteral("not-a-track.enc"));
        await(folder.vault->put(kA, contentKeyOf(kA)));
        // Both tracks have a key before the load. Afterwards B's key must share the fate of B's
        // container while A's stays, which shows that keys are removed one by one.
        await(folder.vault->put(kB, contentKeyOf(kB)));
        folder.index("{\"entries\":{\"A\":{\"bytes\":" + QByteArray::number(a) +
                     ",\"seq\":4}},\"retention\":{\"schedule\":[\"A\"]}}");
        auto cache = folder.load();

        QVERIFY(cache->isRetainedBy(kOwner, kA));
        QVERIFY(QFile::exists(folder.cacheDir + u"/not-a-track.enc"));
        QCOMPARE(cache->has(kB), usable);
        QCOMPARE(QFile::exists(folder.path(kB)), usable);
        QCOMPARE(cache->totalBytes(), a + b);
        QCOMPARE(await(folder.vault->get(kB)).has_value(), usable);
        QVERIFY(await(folder.vault->get(kA)).has_value());
        if (usable) {
            // The index holds A at 4, so the adopted container gets 5. The index never described
            // it, hence the default content type and no pin.
            QCOMPARE(*cache->entryFor(kB), (CacheEntry{b, 5, QStringLiteral("audio/mpeg"), false}));
            QCOMPARE(readIndex(folder.cacheDir)["entries"]["B"]["bytes"].get<qint64>(), b);
        }
    }

    void keysWithoutAContainerAreDropped()
    {
        Folder folder;
        folder.container(kA, 100);
        await(folder.vault->put(kA, contentKeyOf(kA)));
        await(folder.vault->put(kB, contentKeyOf(kB)));
        // B is listed in the index and has a key, but has no file. The missing container decides:
        // both the entry and the key go.
        folder.index("{\"entries\":{\"A\":{\"bytes\":1,\"seq\":0},\"B\":{\"bytes\":1,\"seq\":1}}}");
        auto cache = folder.load();
        QCOMPARE(cache->trackIds(), (QStringList{kA}));
        QVERIFY(await(folder.vault->get(kA)).has_value());
        QVERIFY(!await(folder.vault->get(kB)).has_value());
    }

    void unreadableIndexIsRebuilt_data()
    {
        QTest::addColumn<QByteArray>("index");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not json") << QByteArray("{entries");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("entries not an object") << QByteArray("{\"entries\":[]}");
        // One field of the wrong type condemns the whole index. The tolerance for absent values
        // covers contentType and pinned only; the next row shows that bytes is required.
        QTest::newRow("pinned as text") << QByteArray("{\"entries\":{\"A\":{\"bytes\":10,\"seq\":3,\"pinned\":\"yes\"}}}");
        QTest::newRow("bytes missing") << QByteArray("{\"entries\":{\"A\":{\"seq\":3}}}");
        QTest::newRow("seq as text") << QByteArray("{\"entries\":{\"A\":{\"bytes\":10,\"seq\":\"3\"}}}");
        QTest::newRow("entry not an object") << QByteArray("{\"entries\":{\"A\":7}}");
    }
    void unreadableIndexIsRebuilt()
    {
        QFETCH(QByteArray, index);
        Folder folder;
        // D is left out of the sum because its file is deleted during the load.
        const qint64 total = folder.container(kA, 10) + folder.container(kB, 20) + folder.container(kC, 30);
        folder.damaged(QStringLiteral("D"), "not a container");
        folder.file(QStringLiteral("not-a-track.enc"));
        folder.file(QStringLiteral("notes.txt"));
        // The row named "missing" writes no index file at all.
        if (!index.isEmpty())
            folder.index(index);
        auto cache = folder.load();

        // All unpinned, sequences in listing order, the default content type, no retention.
        const QStringList ids = cache->trackIds();
        // Compared as a set, because the order follows the folder listing of encoded file names
        // and not the track names.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()), (QSet<QString>{kA, kB, kC}));
        // The first track listed gets sequence 0, the second 1 and the third 2, so the sequence
        // has to equal the position in the list.
        for (qsizetype i = 0; i < ids.size(); ++i)
            QCOMPARE(*cache->entryFor(ids[i]), (CacheEntry{*cache->entryBytes(ids[i]), i, "audio/mpeg", false}));
        QCOMPARE(cache->totalBytes(), total);
        QVERIFY(cache->retentionOwners().isEmpty());
        // The rebuilt index is written, a container no reader accepts is gone, and a name that
        // does not decode stays on disk.
        QCOMPARE(readIndex(folder.cacheDir)["entries"].size(), 3u);
        QVERIFY(!QFile::exists(folder.path(QStringLiteral("D"))));
        QVERIFY(QFile::exists(folder.cacheDir + u"/not-a-track.enc"));
    }

    void leftoversOfInterruptedWorkAreDeleted()
    {
        Folder folder;
        folder.container(kA, 10);
        const QString a = TrackCacheManager::fileNameFor(kA);
        folder.file(a + u".replaced");
        folder.file(a + u".download");
        folder.file(a + u".tmp");
        // B has no container beside this file. The leftover is deleted all the same and is not
        // turned back into a container.
        folder.file(TrackCacheManager::fileNameFor(kB) + u".replaced");
        folder.file(QStringLiteral("index.json.replaced"));
        folder.file(QStringLiteral("index.json.tmp"));
        // The suffix alone does not mark a leftover. What comes before it must be a container's
        // name or "index.json", so these two files stay.
        folder.file(QStringLiteral("keep.tmp"));
        folder.file(QStringLiteral("keep.download"));
        auto cache = folder.load();
        // The whole folder is listed, so an unexpected extra file fails the test just as a
        // surviving leftover does.
        const QStringList names = QDir(folder.cacheDir).entryList(QDir::Files, QDir::Name);
        QCOMPARE(names, (QStringList{a, QStringLiteral("index.json"), QStringLiteral("keep.download"),
                                     QStringLiteral("keep.tmp")}));
        QVERIFY(cache->has(kA));
    }

    void loadFailsWhenTheFolderCannotBeMade()
    {
        QTemporaryDir dir;
        InMemorySecureStore store;
        ManualTime time;
        // A regular file takes the place of the parent folder, so creating the path below it has
        // to fail.
        writeFile(dir.filePath(QStringLiteral("blocked")), "a file where the folder should be");
        auto cache = TrackCacheManager::create(dir.filePath(QStringLiteral("blocked/audio_cache")),
                                               ContentKeyVault::create(store, dir.path(), time), 1000);
        QVERIFY(fails<FileErrorException>(cache->load()));
    }

    // ---- retention ----

    void retentionTable()
    {
        CacheFixture fx(10'000);
        fx.install(kA, 100);
        fx.install(kB, 200, /*pinned=*/true);
        fx.install(kC, 400);
        // Installing announces changes too, so later counts are measured from this point.
        const qint64 events = fx.changeEvents();

        // The empty name is ignored and the second A adds nothing, which leaves the set of A and
        // B.
        await(fx.cache->setRetention(kOwner, {kA, kB, QString(), kA}));
        QCOMPARE(fx.changeEvents(), events + 1);
        const QByteArray written = readFile(fx.cacheDir + u"/index.json");

        // The same set again writes nothing and announces nothing.
        blockWithFolder(fx.cacheDir + u"/index.json.tmp");
        await(fx.cache->setRetention(kOwner, {kB, kA}));
        // A list holding only an empty name amounts to no retention, so this owner is not
        // recorded.
        await(fx.cache->setRetention(kOther, {QString()}));
        unblock(fx.cacheDir + u"/index.json.tmp");
        QCOMPARE(fx.changeEvents(), events + 1);
        QCOMPARE(readFile(fx.cacheDir + u"/index.json"), written);
        QCOMPARE(fx.cache->retentionOwners(), QStringList{kOwner});

        // A track that is not cached may be named and adds no bytes, so this owner's share is A's
        // 100.
        await(fx.cache->setRetention(kOther, {kA, QStringLiteral("not cached")}));
        // A is retained by two owners and counted once; B is pinned and counts as pinned.
        QCOMPARE(fx.cache->retainedBytes(), 100);
        // The figure per owner includes pinned tracks, 100 + 200, while the overall retained
        // figure leaves B out so that its bytes are not counted both as pinned and as retained.
        QCOMPARE(fx.cache->retainedBytesOf(kOwner), 300);
        QCOMPARE(fx.cache->retainedBytesOf(kOther), 100);
        QCOMPARE(fx.cache->pinnedBytes(), 200);
        QCOMPARE(fx.cache->protectedBytes(), 200);
        auto lease = await(fx.cache->protect(kC));
        // Retention does not protect: before the lease only the pinned B's 200 counted. The lease
        // on C adds 400.
        QCOMPARE(fx.cache->protectedBytes(), 600);

        await(fx.cache->releaseRetention(kOwner));
        QCOMPARE(fx.cache->retentionOwners(), QStringList{kOther});
        QVERIFY(fx.cache->isRetainedBy(kOther, kA)); // still held by the other owner
        QVERIFY(!fx.cache->isRetainedBy(kOwner, kA));
        QCOMPARE(fx.cache->retainedBytes(), 100);
        await(fx.cache->releaseRetention(kOther));
        QCOMPARE(fx.cache->retainedBytes(), 0);
        // When the last owner leaves, the member disappears from the index instead of staying as
        // an empty object.
        QVERIFY(!readIndex(fx.cacheDir).contains("retention"));
    }

    void retainedEntriesAreEvictedLast()
    {
        CacheFixture fx(1000);
        fx.install(kA, 300);
        fx.install(kB, 300);
        await(fx.cache->setRetention(kOwner, {kA}));
        QVERIFY(std::holds_alternative<CacheResizeApplied>(await(fx.cache->resizeMaxBytes(300))));
        // B (unretained) went although A is older.
        QVERIFY(fx.cache->has(kA));
        QVERIFY(!fx.cache->has(kB));
        // A new list replaces the owner's old one, so A is no longer retained. The capacity of 299
        // is one byte below A's size and pushes it out.
        await(fx.cache->setRetention(kOwner, {kB}));
        QVERIFY(std::holds_alternative<CacheResizeApplied>(await(fx.cache->resizeMaxBytes(299))));
        QVERIFY(!fx.cache->has(kA));
    }

    // ---- maintenance ----

    void clearEvictable()
    {
        CacheFixture fx(10'000);
        QCOMPARE(await(fx.cache->clearEvictable()), 0);
        fx.install(kA, 100, /*pinned=*/true);
        fx.install(kB, 200);
        // The lease has to stay in a variable: B must still be protected when both clearing calls
        // run.
        auto lease = await(fx.cache->protect(kB));
        const qint64 events = fx.changeEvents();
        QCOMPARE(await(fx.cache->clearEvictable()), 0); // only pinned and protected entries
        QCOMPARE(fx.changeEvents(), events);

        fx.install(kC, 300);
        fx.install(QStringLiteral("D"), 400);
        await(fx.cache->setRetention(kOwner, {kC}));
        // The result is the number of bytes freed, here 300 for C and 400 for D.
        QCOMPARE(await(fx.cache->clearEvictable()), 700); // retained entries go too
        QCOMPARE(fx.cache->trackIds(), (QStringList{kA, kB}));
        QVERIFY(!QFile::exists(fx.cache->fileFor(kC)));
        QCOMPARE(fx.keyOf(kC), std::nullopt);
        QVERIFY(fx.cache->isRetainedBy(kOwner, kC)); // owners keep naming what they want back
        QCOMPARE(readIndex(fx.cacheDir)["entries"].size(), 2u);
    }

    void resize()
    {
        CacheFixture fx(10'000);
        fx.install(kA, 400, /*pinned=*/true);
        fx.install(kB, 300);
        fx.install(kC, 300);
        const qint64 events = fx.changeEvents();
        // The three entries add up to exactly 1000, so the new capacity fits without an eviction;
        // the change of capacity alone is announced.
        QVERIFY(std::holds_alternative<CacheResizeApplied>(await(fx.cache->resizeMaxBytes(1000))));
        QCOMPARE(fx.changeEvents(), events + 1);
        // Below the pinned bytes every evictable entry goes, and the cache stays over.
        QVERIFY(std::holds_alternative<CacheResizeOverCapacity>(await(fx.cache->resizeMaxBytes(300))));
        QCOMPARE(fx.cache->trackIds(), QStringList{kA});
        // The new capacity is kept even though the pinned 400 bytes exceed it. Being over capacity
        // is a result and not an error, and the two evictions and the change share one
        // announcement.
        QCOMPARE(fx.cache->maxBytes(), 300);
        QCOMPARE(fx.changeEvents(), events + 2);
    }

    void resizeRefusesNonPositiveAtOnce()
    {
        CacheFixture fx;
        // Hold the chain with an installation whose check waits.
        Promise<void> gate;
        // The installation awaits this future inside its check, so it stays unfinished, along with
        // work queued behind it, until the gate is set.
        const auto opened = gate.future();
        const ValidateBeforeInstall wait = [opened](qint64, CacheInstallationView &) -> Task<> { co_await opened; };
        auto pending = fx.cache->promote(kA, contentKeyOf(kA), QString(), fx.stage(kA, 10), PromoteOptions(false, wait));
        bool refused = false;
        try {
            auto resize = fx.cache->resizeMaxBytes(0);
            // A resize that queued behind the held installation would not be ready, and awaiting
            // it would hang because the gate opens only later. Checking first turns that case into
            // a failed test; a refusal thrown by the call or held in a finished task reaches the
            // catch either way.
            if (resize.isReady())
                await(std::move(resize));
        } catch (const ArgumentError &error) {
            refused = error.name() == u"newMaxBytes" && error.message() == u"must be positive";
        }
        QVERIFY(refused);
        gate.setValue();
        await(std::move(pending));
        QVERIFY(fx.cache->has(kA));
    }

    void purge()
    {
        CacheFixture fx(10'000);
        fx.install(kA, 10);
        fx.install(kB, 20);
        await(fx.cache->setRetention(kOwner, {kA}));
        writeFile(fx.cacheDir + u"/" + TrackCacheManager::fileNameFor(kC) + u".download", "staging");
        writeFile(fx.cacheDir + u"/x.enc.tmp", "staging");
        writeFile(fx.cacheDir + u"/index.json.tmp", "half");
        writeFile(fx.cacheDir + u"/readme.txt", "not ours");

        // B is leased before A, and the error message names the tracks in that order.
        auto first = await(fx.cache->protect(kB));
        auto second = await(fx.cache->protect(kA));
        try {
            await(fx.cache->purge());
            QFAIL("no failure");
        } catch (const CacheProtectionLeakException &error) {
            QCOMPARE(QByteArray(error.what()),
                     QByteArray("CacheProtectionLeakException: active protection leases remain for B, A"));
        }
        // The refused purge removed nothing: 30 is 10 + 20, and the final 6 matches two
        // containers, two staging files, the index and its temporary file. readme.txt is not
        // counted, which is why the later snapshot is all zeros while that file remains.
        QCOMPARE(await(fx.cache->snapshot()), (TrackCacheSnapshot{30, 2, 2, 6}));

        // Both leases must be given back before the second purge, since one remaining lease is
        // enough to have it refused.
        await(first.dispose());
        await(second.dispose());
        const qint64 events = fx.changeEvents();
        await(fx.cache->purge());
        QCOMPARE(fx.changeEvents(), events + 1);
        QCOMPARE(await(fx.cache->snapshot()), (TrackCacheSnapshot{0, 0, 0, 0}));
        QCOMPARE(QDir(fx.cacheDir).entryList(QDir::Files), QStringList{QStringLiteral("readme.txt")});
        QVERIFY(fx.cache->retentionOwners().isEmpty());
        // The vault is not touched by a purge.
        QCOMPARE(fx.keyOf(kA), std::optional<QByteArray>(contentKeyOf(kA)));

        // Usable at once: the next installation writes a new index.
        fx.install(kC, 5);
        // Sequences start over at 0, because a purge leaves no entry whose order would have to be
        // respected.
        QCOMPARE(readIndex(fx.cacheDir)["entries"]["C"]["seq"].get<qint64>(), 0);
    }

    void snapshotOfAMissingFolder()
    {
        QTemporaryDir dir;
        InMemorySecureStore store;
        ManualTime time;
        auto cache = TrackCacheManager::create(dir.filePath(QStringLiteral("none")),
                                               ContentKeyVault::create(store, dir.path(), time), 1000);
        // The manager was never loaded and its folder does not exist; the snapshot reports zeros
        // instead of failing.
        QCOMPARE(await(cache->snapshot()), (TrackCacheSnapshot{0, 0, 0, 0}));
    }

    // ---- disposal and building ----

    void disposal()
    {
        CacheFixture fx;
        QSignalSpy closed(fx.cache.get(), &TrackCacheManager::changesClosed);
        // Both disposals are started before either is awaited, so the second overlaps the first.
        // Both must complete, and the closing signal must still come once.
        auto first = fx.cache->dispose();
        auto second = fx.cache->dispose();
        await(std::move(first));
        await(std::move(second));
        QCOMPARE(closed.size(), 1);
        // Operations still run, but no change is announced any more.
        fx.install(kA, 10);
        QVERIFY(fx.cache->has(kA));
        QCOMPARE(fx.changeEvents(), 0);
    }

    void disposalWaitsForQueuedWork()
    {
        CacheFixture fx;
        Promise<void> gate;
        const auto opened = gate.future();
        const ValidateBeforeInstall wait = [opened](qint64, CacheInstallationView &) -> Task<> { co_await opened; };
        auto pending = fx.cache->promote(kA, contentKeyOf(kA), QString(), fx.stage(kA, 10), PromoteOptions(false, wait));
        auto disposal = fx.cache->dispose();
        QVERIFY(!disposal.isReady());
        gate.setValue();
        await(std::move(disposal));
        // The installation itself is never awaited here. That it is ready once the disposal
        // finishes proves that the disposal waited its turn behind it.
        QVERIFY(pending.isReady());
        QVERIFY(fx.cache->has(kA));
        QCOMPARE(fx.changeEvents(), 0); // the installation finished after disposal began
    }

    void buildLoadsTheCacheInTheSharedFolder()
    {
        QTemporaryDir dir;
        InMemorySecureStore store;
        ManualTime time;
        auto vault = ContentKeyVault::create(store, dir.path(), time);
        const auto readCapacity = []() -> Task<CacheCapacity> { co_return CacheCapacity::mib512; };
        auto cache = await(buildTrackCacheManager(dir.path(), vault, readCapacity, CancellationToken()));
        QCOMPARE(cache->directory(), dir.path() + u"/audio_cache");
        // 512 * 1024 * 1024 bytes.
        QCOMPARE(cache->maxBytes(), 536'870'912);
        QVERIFY(QFile::exists(dir.path() + u"/audio_cache/index.json"));
        QVERIFY(!cache->isDisposed());
    }

    void buildDisposedBeforeTheCapacityArrives()
    {
        QTemporaryDir dir;
        InMemorySecureStore store;
        ManualTime time;
        auto vault = ContentKeyVault::create(store, dir.path(), time);
        Promise<CacheCapacity> capacity;
        const auto arrived = capacity.future();
        const auto readCapacity = [arrived]() -> Task<CacheCapacity> { co_return co_await arrived; };
        CancellationToken disposal;
        auto building = buildTrackCacheManager(dir.path(), vault, readCapacity, disposal);
        // The order matters: the build is waiting for the capacity when the token is cancelled,
        // and the value arrives only afterwards, so the build has to look at the token after its
        // wait.
        disposal.cancel();
        capacity.setValue(CacheCapacity::gib1);
        auto cache = await(std::move(building));
        // The caller still receives a manager, one already disposed, and neither a null pointer
        // nor an exception.
        QVERIFY(cache);
        QVERIFY(cache->isDisposed());
        QVERIFY(!QFile::exists(dir.path() + u"/audio_cache")); // never loaded
    }
};

// The class uses Q_OBJECT inside a source file, so the .moc file has to be included after its
// definition for the slots to be found.
QAVI_TEST_GUILESS_MAIN(TestCacheIndex)
#include "tst_cache_index.moc"
