#pragma once

#include "features/station/domain/station_day.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace qavi {

// Which station, block and source channel a played track belongs to.
struct StationPlayAttribution {
    QString trackId;
    QString stationId;
    QString stationBlockId;
    QString sourceChannelId;

    bool operator==(const StationPlayAttribution &) const = default;
};

// What the station controller knows about the block whose queue the player holds.
struct StationAttributionSnapshot {
    StationDay day;
    StationDayBlock block;
    QString stationId;
    // The position at which the block's context was started.
    int startIndex = 0;

    bool operator==(const StationAttributionSnapshot &) const = default;
};

// The attribution of the last two tracks the player started while a station was active: enough for
// the play report of the track before the current one, which is sent after the next one started.
class StationPlayAttributionLog {
public:
    static constexpr int kCapacity = 2;

    // Records that `trackId` is playing under `contextId`. True when this is a new occurrence (another
    // track or another context than the last call); only then is the track attributed.
    bool stampOccurrence(const QString &trackId, const std::optional<QString> &contextId,
                         const std::optional<StationAttributionSnapshot> &snapshot);
    void stamp(StationPlayAttribution attribution);
    std::optional<StationPlayAttribution> lookup(const QString &trackId) const;
    void clear();

    const QList<StationPlayAttribution> &entries() const { return m_entries; }

private:
    std::optional<std::pair<QString, std::optional<QString>>> m_lastOccurrence;
    // Newest first, one per track.
    QList<StationPlayAttribution> m_entries;
};

} // namespace qavi
