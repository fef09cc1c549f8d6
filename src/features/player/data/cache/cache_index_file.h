#pragma once

// The cache's index file "index.json": one entry per cached track and the retention owners.

#include "features/player/data/cache/ordered_map.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace qavi {

class CacheRetentionTable;

// One cached track. Immutable in use: a change makes a new entry.
// The largest "bytes" or "seq" an index may record (2^53, exact in any JSON reader). Anything above
// it, or below 0, marks the index as damaged: sums and "seq + 1" then stay far from the int64 limit.
inline constexpr qint64 kMaxCacheIndexNumber = qint64(1) << 53;

struct CacheEntry {
    qint64 bytes = 0;           // the container's length on disk, header and tags included
    qint64 seq = 0;             // use sequence; higher = used more recently
    QString contentType;        // the audio MIME type
    bool pinned = false;        // downloaded explicitly; never evicted
    bool operator==(const CacheEntry &) const = default;
};

// {"entries": {id: {"bytes", "seq", "contentType", "pinned"}}, "retention": {owner: [ids]}};
// "retention" only when an owner exists.
QByteArray encodeCacheIndex(const OrderedMap<CacheEntry> &entries, const CacheRetentionTable &retention);

// Reads an index document into `entries` and `retention`. Entries whose container does not exist
// (`containerExists` says no) are skipped; missing "contentType" and "pinned" take their defaults.
// False when the document, or any member that is read, has the wrong shape or a "bytes" or "seq"
// outside [0, kMaxCacheIndexNumber]; the outputs are then partly filled and must be discarded.
// The recorded "bytes" are only what the index says: the loader takes the container's length.
bool decodeCacheIndex(QByteArrayView document, const std::function<bool(const QString &trackId)> &containerExists,
                      OrderedMap<CacheEntry> &entries, CacheRetentionTable &retention);

} // namespace qavi
