#pragma once

#include "features/player/data/cache/ordered_map.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

namespace qavi {

// Which tracks each retention owner (the schedule's pre-download, a host's device clean-up) asks
// the cache to keep, and how many owners hold each track. A retained track is evicted only after
// every unretained one. Retention is independent of caching: an owner may name tracks that are not
// (yet) cached.
class CacheRetentionTable {
public:
    // Replaces the owner's set by `trackIds` (empty texts dropped, duplicates once); an empty set
    // removes the owner. True when anything changed.
    bool replace(const QString &owner, const QStringList &trackIds);
    // Replaces the whole table by the index's "retention" member: an object of owner → array of
    // track ids; members of any other shape are ignored.
    void restore(const nlohmann::ordered_json &value);
    void clear();

    bool isRetainedBy(const QString &owner, const QString &trackId) const;
    bool isRetained(const QString &trackId) const { return m_counts.contains(trackId); }
    bool isEmpty() const { return m_owners.isEmpty(); }
    QStringList owners() const { return m_owners.keys(); }
    // The owner's set in its order; empty when the owner holds none.
    QStringList trackIdsOf(const QString &owner) const;
    // The "retention" member of the index: owner → array of track ids.
    nlohmann::ordered_json toJson() const;

private:
    struct TrackSet {
        QStringList order;
        QSet<QString> members;
    };

    OrderedMap<TrackSet> m_owners;
    QHash<QString, int> m_counts;
};

} // namespace qavi
