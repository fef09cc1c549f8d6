#pragma once

// The stand-in's weekly schedule as a timeline of the seven local days: slots are laid over it
// (cutting what they cover away), and it is written out as the service's schedule entries.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace qavi::standin {

// A half-open stretch [start, end) of minutes of one weekday (0 = Monday); end may be 1440.
struct DayStretch {
    int day = 0;
    int start = 0;
    int end = 0;
    QString channelId;

    bool operator==(const DayStretch &) const = default;
};

// One schedule entry as the wire carries it (bit 0 of the mask is Monday; an end at or before the
// start runs across midnight).
struct WireEntry {
    int dowMask = 0;
    int startMinute = 0;
    int endMinute = 0;
    QString channelId;

    bool operator==(const WireEntry &) const = default;
};

class WeekTimeline {
public:
    // Every minute of the week on one channel.
    static WeekTimeline wholeWeek(const QString &channelId);
    // The stretches that a list of wire entries covers (later entries do not override earlier ones:
    // a minute that two entries cover keeps the first).
    static WeekTimeline fromEntries(const QList<WireEntry> &entries);

    // Lays `minutes` minutes of `channelId` from `localStart` (a wall time of the schedule's zone)
    // over the timeline; a slot past midnight goes on into the next day.
    void addSlot(const QDateTime &localStart, int minutes, const QString &channelId);
    void add(DayStretch stretch);

    const QList<DayStretch> &stretches() const { return m_stretches; }
    // The wire entries: equal stretches of different days share one entry; a stretch to midnight
    // ends at minute 0 (across midnight); a whole day is two halves, as an entry cannot start and
    // end at the same minute.
    QList<WireEntry> entries() const;
    // The channel at a local wall time; none in a gap.
    std::optional<QString> channelAt(const QDateTime &localTime) const;

private:
    QList<DayStretch> m_stretches;
};

} // namespace qavi::standin
