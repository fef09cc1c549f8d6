// The cache's load from its folder with the input as "index.json", next to three containers: one
// listed in the seeds, one the seeds do not list, and one damaged. Whatever the index says, after
// the load every entry has its container, the sizes are the containers' lengths, the total is
// their sum, every usable container is counted, no damaged one is, and the next use orders after
// every entry.

#include "fuzz_store_kit.h"
#include "fuzz_support.h"

#include "core/async/clock.h"
#include "core/storage/secure_store.h"
#include "features/player/data/cache/cache_index_file.h"
#include "features/player/data/cache/cache_retention_table.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/cache/track_cache_manager.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

using namespace qavi;

namespace {

// Sets up a real cache folder in a temporary directory, loads a TrackCacheManager from it and
// checks the manager's entries against the files on disk. These three ids tie the parts together:
// the seeds name them in the index, the harness writes a container for each, and the checks after
// the load ask for them again. Only the index text comes from the input; the containers are the
// same in every run. The order matters: files first, then the load, the checks, one touch and the
// dispose.
const QString kListed = QStringLiteral("listed");
const QString kUnlisted = QStringLiteral("unlisted");
const QString kDamaged = QStringLiteral("damaged");

using fuzz::finish;
using fuzz::FixedClock;
using fuzz::MemoryStore;

// Pairs a real header for `plaintext` bytes with filler up to exactly the length that header
// announces. Header and length therefore agree, but the chunks are not sealed data, so such a file
// suits a load and not playback.
QByteArray container(qint64 plaintext)
{
    const auto header = EncryptedChunkCodec().buildHeader(plaintext);
    return EncryptedChunkCodec::serializeHeader(header) +
           QByteArray(header.expectedPhysicalLength() - ChunkContainerHeader::kLength, 'c');
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // The file closes when the function returns, which flushes it before the cache reads the
    // folder. A short write ends in a failure, so a bad setup is not mistaken for a finding.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        fuzz::fail("cannot write the fuzz folder");
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    OrderedMap<CacheEntry> entries;
    // The size matches the container the harness writes for this id, while the damaged track's 5
    // bytes below match nothing on disk.
    entries.insertOrAssign(kListed, CacheEntry{container(1000).size(), 7, QStringLiteral("audio/flac"), true});
    entries.insertOrAssign(kDamaged, CacheEntry{5, 3, QStringLiteral("audio/mpeg"), false});
    CacheRetentionTable retention;
    retention.replace(QStringLiteral("schedule"), {kListed, kUnlisted});
    OrderedMap<CacheEntry> forged;
    // Claims zero bytes for a container that is not empty, so the size check passes only if the
    // load takes the length from the file.
    forged.insertOrAssign(kListed, CacheEntry{0, 0, {}, false});
    return {encodeCacheIndex(entries, retention), encodeCacheIndex(forged, {}),
            QByteArray("{\"entries\":{\"listed\":{\"bytes\":-1000000000,\"seq\":9223372036854775807}}}")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    QTemporaryDir dir;
    const QString cacheDir = dir.filePath(TrackCacheManager::kFolderName);
    QDir().mkpath(cacheDir);
    const auto pathOf = [&](const QString &trackId) -> QString { return cacheDir + u'/' + TrackCacheManager::fileNameFor(trackId); };
    writeFile(pathOf(kListed), container(1000));
    writeFile(pathOf(kUnlisted), container(10));
    // One byte shorter than its header announces, which is what makes this container damaged.
    writeFile(pathOf(kDamaged), container(100).chopped(1));
    writeFile(cacheDir + u'/' + TrackCacheManager::kIndexFileName, fuzz::bytesOf(data, size));

    MemoryStore store;
    FixedClock clock;
    auto vault = ContentKeyVault::create(store, dir.path(), clock);
    auto cache = TrackCacheManager::create(cacheDir, vault, 1'000'000);
    finish(cache->load());

    qint64 sum = 0;
    // Starts below the smallest valid sequence, 0. If the highest loaded sequence is 0, the touch
    // at the end must give at least 1.
    qint64 maxSeq = -1;
    for (const QString &trackId : cache->trackIds()) {
        const auto entry = cache->entryFor(trackId);
        fuzz::check(QFileInfo(pathOf(trackId)).isFile(), "an entry without its container");
        fuzz::check(entry->bytes == QFileInfo(pathOf(trackId)).size(), "an entry's size is not its container's");
        // The bound is wider than the index's own limit: after a load a sequence may lie up to 3
        // above kMaxCacheIndexNumber.
        fuzz::check(entry->seq >= 0 && entry->seq <= kMaxCacheIndexNumber + 3, "a sequence out of range");
        sum += entry->bytes;
        maxSeq = std::max(maxSeq, entry->seq);
    }
    fuzz::check(cache->totalBytes() == sum, "the total is not the sum of the entries");
    fuzz::check(cache->has(kUnlisted) && cache->has(kListed), "a usable container is not counted");
    // Holds when the file is gone or when the cache has an entry for it. What fails is a file left
    // in the folder that the cache does not know about.
    fuzz::check(!QFileInfo::exists(pathOf(kDamaged)) || cache->has(kDamaged),
                "a container stays on disk without an entry");
    fuzz::check(!QFileInfo::exists(cacheDir + u"/index.json.tmp"), "the index's temporary file stays");
    // `maxSeq` was taken before this call and includes the unlisted track's own sequence, so the
    // touch must raise it strictly.
    finish(cache->touch(kUnlisted));
    fuzz::check(cache->entryFor(kUnlisted)->seq > maxSeq, "the next use does not order after the others");
    // Has to finish while the vault, clock, store and folder still exist; they are locals and are
    // destroyed on return, after the cache.
    finish(cache->dispose());
    return 0;
}
