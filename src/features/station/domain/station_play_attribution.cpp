/*
 * Remembers which station block and source channel recently started tracks came from.
 * stampOccurrence drops repeated calls, finds the track's place in the block and hands the result
 * to stamp, which keeps the list short and newest first for lookup. clear also forgets the last
 * occurrence, so the same track counts as new again.
 */
#include "features/station/domain/station_play_attribution.h"

namespace qavi {

bool StationPlayAttributionLog::stampOccurrence(const QString &trackId, const std::optional<QString> &contextId,
                                                const std::optional<StationAttributionSnapshot> &snapshot)
{
    std::pair<QString, std::optional<QString>> key{trackId, contextId};
    if (m_lastOccurrence == key)
        return false;
    // Stored before the early returns, so a call without a snapshot uses up the occurrence:
    // repeating it with one returns false and attributes nothing.
    m_lastOccurrence = std::move(key);
    if (!snapshot)
        return true;
    const auto &pool = snapshot->day.tracks;
    qsizetype poolIndex = -1;
    for (qsizetype i = 0; i < pool.size(); ++i) {
        if (pool[i].id == trackId) {
            poolIndex = i;
            break;
        }
    }
    if (poolIndex < 0)
        return true;
    const auto &block = snapshot->block;
    const qsizetype n = block.trackIndexes.size();
    if (n == 0)
        return true;
    // Wraps the start into 0 to n - 1 even when negative: with n = 5, -2 becomes 3. Searching from
    // there picks the first occurrence at or after the start when a track is listed twice.
    const qsizetype start = ((snapshot->startIndex % n) + n) % n;
    for (qsizetype step = 0; step < n; ++step) {
        const qsizetype position = (start + step) % n;
        if (block.trackIndexes[position] != poolIndex)
            continue;
        const QString source = position < block.trackSourceChannelIds.size() ? block.trackSourceChannelIds[position]
                                                                               : QString();
        stamp(StationPlayAttribution{trackId, snapshot->stationId, block.blockId, source});
        return true;
    }
    return true;
}

void StationPlayAttributionLog::stamp(StationPlayAttribution attribution)
{
    const QString trackId = attribution.trackId;
    m_entries.removeIf([&trackId](const StationPlayAttribution &entry) { return entry.trackId == trackId; });
    m_entries.prepend(std::move(attribution));
    while (m_entries.size() > kCapacity)
        m_entries.removeLast();
}

std::optional<StationPlayAttribution> StationPlayAttributionLog::lookup(const QString &trackId) const
{
    for (const auto &entry : m_entries) {
        if (entry.trackId == trackId)
            return entry;
    }
    return std::nullopt;
}

void StationPlayAttributionLog::clear()
{
    m_entries.clear();
    m_lastOccurrence.reset();
}

} // namespace qavi
