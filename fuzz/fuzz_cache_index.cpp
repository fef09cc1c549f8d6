// "index.json" as a document: an accepted index holds only sizes and sequences in range, and what
// it gives is written and read back unchanged.

#include "fuzz_support.h"

#include "features/player/data/cache/cache_index_file.h"
#include "features/player/data/cache/cache_retention_table.h"

using namespace qavi;

// Decodes the input as a cache index and stops at once when it is refused. An accepted index goes
// through the range checks, is encoded, and is decoded again into a second, empty pair of tables
// that is compared with the first. Entries are compared one by one, the retention table only
// through the final encoding.
std::vector<QByteArray> qaviFuzzSeeds()
{
    OrderedMap<CacheEntry> entries;
    entries.insertOrAssign(QStringLiteral("track-1"), CacheEntry{4096, 3, QStringLiteral("audio/flac"), true});
    // Edge values: a size of zero and a sequence of 2^53, beyond which a double no longer holds
    // every whole number. The id has a slash and a non-ASCII character.
    entries.insertOrAssign(QStringLiteral("tr\xc3\xa4ck/2"), CacheEntry{0, 9007199254740992, QStringLiteral("audio/mpeg"), false});
    CacheRetentionTable retention;
    retention.replace(QStringLiteral("schedule"), {QStringLiteral("track-1"), QStringLiteral("track-3")});
    retention.replace(QStringLiteral("host-cleanup"), {QStringLiteral("track-1")});
    return {encodeCacheIndex(entries, retention), encodeCacheIndex({}, {}),
            QByteArray("{\"entries\":{\"A\":{\"bytes\":12.7,\"seq\":4.9,\"contentType\":null}}}")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // True for whatever id it is asked about, so the outcome depends on the input bytes alone and
    // not on files on disk.
    const auto everyContainer = [](const QString &) { return true; };
    OrderedMap<CacheEntry> entries;
    CacheRetentionTable retention;
    if (!decodeCacheIndex(fuzz::bytesOf(data, size), everyContainer, entries, retention))
        return 0;
    for (const auto &[trackId, entry] : entries) {
        fuzz::check(entry.bytes >= 0 && entry.bytes <= kMaxCacheIndexNumber, "bytes out of range accepted");
        fuzz::check(entry.seq >= 0 && entry.seq <= kMaxCacheIndexNumber, "seq out of range accepted");
    }
    const QByteArray written = encodeCacheIndex(entries, retention);
    OrderedMap<CacheEntry> entriesAgain;
    CacheRetentionTable retentionAgain;
    fuzz::check(decodeCacheIndex(written, everyContainer, entriesAgain, retentionAgain), "written index unreadable");
    fuzz::check(entriesAgain.keys() == entries.keys(), "entries or their order changed");
    // The key lists are compared first because the lookup here is dereferenced without a test.
    for (const auto &[trackId, entry] : entries)
        fuzz::check(*entriesAgain.find(trackId) == entry, "an entry changed");
    fuzz::check(encodeCacheIndex(entriesAgain, retentionAgain) == written, "written index is not stable");
    return 0;
}
