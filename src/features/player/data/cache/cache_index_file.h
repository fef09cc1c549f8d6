#pragma once

// The cache's index file "index.json": one entry per cached track and the retention owners.

#include "features/player/data/cache/ordered_map.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace qavi {

class CacheRetentionTable;

// One cached track. Immutable in use: a change makes a new entry.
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
// False when the document, or any member that is read, has the wrong shape; the outputs are then
// partly filled and must be discarded.
bool decodeCacheIndex(QByteArrayView document, const std::function<bool(const QString &trackId)> &containerExists,
                      OrderedMap<CacheEntry> &entries, CacheRetentionTable &retention);

} // namespace qavi
