/*
 * Keeps each owner's track set together with a count of the owners holding each track. Every
 * change of a set goes through replace, which adjusts both, and restore feeds it one owner at a
 * time after clearing. A count that falls to zero is erased, because a track is taken as retained
 * when it merely has a count.
 */
#include "features/player/data/cache/cache_retention_table.h"

#include "core/json/stored_json.h"

namespace qavi {

bool CacheRetentionTable::replace(const QString &owner, const QStringList &trackIds)
{
    TrackSet next;
    for (const QString &trackId : trackIds) {
        if (trackId.isEmpty() || next.members.contains(trackId))
            continue;
        next.members.insert(trackId);
        next.order << trackId;
    }
    const TrackSet *current = m_owners.find(owner);
    const qsizetype currentSize = current ? current->members.size() : 0;
    // Equal sizes plus containment mean equal sets, so order is ignored: replacing [a, b] by [b,
    // a] reports no change and keeps the old order.
    if (currentSize == next.members.size() && (!current || current->members.contains(next.members)))
        return false;

    // The old set is uncounted before the new one is counted. A track in both, held by this owner
    // alone, goes from 1 to erased and back to 1.
    if (current) {
        for (const QString &trackId : current->order) {
            auto it = m_counts.find(trackId);
            if (it != m_counts.end() && --*it < 1)
                m_counts.erase(it);
        }
    }
    if (next.members.isEmpty()) {
        m_owners.erase(owner);
        return true;
    }
    // Counting has to precede the move below, which empties the new set.
    for (const QString &trackId : std::as_const(next.order))
        ++m_counts[trackId];
    m_owners.insertOrAssign(owner, std::move(next));
    return true;
}

void CacheRetentionTable::restore(const Json &value)
{
    clear();
    if (!value.is_object())
        return;
    for (const auto &[owner, trackIds] : value.items()) {
        if (owner.empty() || !trackIds.is_array())
            continue;
        QStringList ids;
        for (const auto &trackId : trackIds) {
            if (trackId.is_string())
                ids << toQString(trackId.get<std::string>());
        }
        replace(toQString(owner), ids);
    }
}

void CacheRetentionTable::clear()
{
    m_owners.clear();
    m_counts.clear();
}

bool CacheRetentionTable::isRetainedBy(const QString &owner, const QString &trackId) const
{
    const TrackSet *set = m_owners.find(owner);
    return set && set->members.contains(trackId);
}

QStringList CacheRetentionTable::trackIdsOf(const QString &owner) const
{
    const TrackSet *set = m_owners.find(owner);
    return set ? set->order : QStringList();
}

Json CacheRetentionTable::toJson() const
{
    Json retention = Json::object();
    for (const auto &[owner, set] : m_owners) {
        Json ids = Json::array();
        for (const QString &trackId : set.order)
            ids.push_back(toStdString(trackId));
        retention[toStdString(owner)] = std::move(ids);
    }
    return retention;
}

} // namespace qavi
