/*
 * Keeps a week as minute stretches per weekday and converts between them and the wire's schedule
 * entries. Everything that lays time on the week, fromEntries() and addSlot() included, goes
 * through add(), which cuts away what lies beneath and keeps the stretches sorted and free of
 * overlap. entries() and channelAt() read that list.
 */
#include "stand_in_schedule.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace qavi::standin {

namespace {

constexpr int kMinutesPerDay = 1440;

} // namespace

WeekTimeline WeekTimeline::wholeWeek(const QString &channelId)
{
    WeekTimeline timeline;
    for (int day = 0; day < 7; ++day)
        timeline.m_stretches.append({day, 0, kMinutesPerDay, channelId});
    return timeline;
}

WeekTimeline WeekTimeline::fromEntries(const QList<WireEntry> &entries)
{
    // Laid in reverse so that the first entry covering a minute wins, as the player reads them.
    WeekTimeline timeline;
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
        for (int day = 0; day < 7; ++day) {
            if (!((entry->dowMask >> day) & 1))
                continue;
            // An end after the start stays within the day; otherwise the entry runs over midnight
            // and is split. Sunday 1320 to 120 becomes day 6 from 1320 to 1440 and, as (6 + 1) % 7
            // is 0, Monday from 0 to 120.
            if (entry->startMinute < entry->endMinute) {
                timeline.add({day, entry->startMinute, entry->endMinute, entry->channelId});
            } else {
                timeline.add({day, entry->startMinute, kMinutesPerDay, entry->channelId});
                if (entry->endMinute > 0)
                    timeline.add({(day + 1) % 7, 0, entry->endMinute, entry->channelId});
            }
        }
    }
    return timeline;
}

void WeekTimeline::add(DayStretch stretch)
{
    // Empty stretches and days outside the week are dropped without a word.
    if (stretch.start >= stretch.end || stretch.day < 0 || stretch.day > 6)
        return;
    QList<DayStretch> kept;
    for (const auto &old : std::as_const(m_stretches)) {
        // Ends are exclusive, so a stretch that ends at 600 and one that starts at 600 only touch,
        // and both stay whole.
        if (old.day != stretch.day || old.end <= stretch.start || stretch.end <= old.start) {
            kept.append(old);
            continue;
        }
        // What sticks out on either side of the new stretch survives: 600 to 660 laid over a whole
        // day leaves 0 to 600 and 660 to 1440 on the old channel.
        if (old.start < stretch.start)
            kept.append({old.day, old.start, stretch.start, old.channelId});
        if (stretch.end < old.end)
            kept.append({old.day, stretch.end, old.end, old.channelId});
    }
    kept.append(std::move(stretch));
    std::sort(kept.begin(), kept.end(),
              [](const DayStretch &a, const DayStretch &b) { return std::tie(a.day, a.start) < std::tie(b.day, b.start); });
    m_stretches = std::move(kept);
}

void WeekTimeline::addSlot(const QDateTime &localStart, int minutes, const QString &channelId)
{
    // Qt counts Monday as 1, the timeline as 0.
    int day = localStart.date().dayOfWeek() - 1;
    int start = localStart.time().hour() * 60 + localStart.time().minute();
    int left = minutes;
    while (left > 0) {
        // Sunday 23:30 for 60 minutes starts at 1410 and is cut at 1440; the 30 minutes left go to
        // Monday from 0. Zero or negative minutes add nothing.
        const int end = std::min(kMinutesPerDay, start + left);
        add({day, start, end, channelId});
        left -= end - start;
        day = (day + 1) % 7;
        start = 0;
    }
}

QList<WireEntry> WeekTimeline::entries() const
{
    // Pieces of each stretch as an entry can carry them, keyed by (start, end, channel).
    std::map<std::tuple<int, int, QString>, int> masks;
    // The map sorts by key, so this list keeps the order in which the entries first appeared.
    QList<std::tuple<int, int, QString>> order;
    const auto put = [&](int day, int start, int end, const QString &channel) {
        // The modulo writes an end at midnight as 0. Equal pieces on Monday and Tuesday share a
        // key, and their mask becomes 1 | 2 = 3.
        const auto key = std::make_tuple(start, end % kMinutesPerDay, channel);
        auto found = masks.find(key);
        if (found == masks.end()) {
            masks.emplace(key, 1 << day);
            order.append(key);
        } else {
            found->second |= 1 << day;
        }
    };
    for (const auto &stretch : m_stretches) {
        // A whole day would come out as 0 to 0, so it is cut at 720. A week on one channel thus
        // needs two entries, each with mask 127.
        if (stretch.start == 0 && stretch.end == kMinutesPerDay) {
            put(stretch.day, 0, kMinutesPerDay / 2, stretch.channelId);
            put(stretch.day, kMinutesPerDay / 2, kMinutesPerDay, stretch.channelId);
        } else {
            put(stretch.day, stretch.start, stretch.end, stretch.channelId);
        }
    }
    QList<WireEntry> out;
    for (const auto &key : std::as_const(order))
        out.append({masks.at(key), std::get<0>(key), std::get<1>(key), std::get<2>(key)});
    return out;
}

std::optional<QString> WeekTimeline::channelAt(const QDateTime &localTime) const
{
    const int day = localTime.date().dayOfWeek() - 1;
    const int minute = localTime.time().hour() * 60 + localTime.time().minute();
    for (const auto &stretch : m_stretches) {
        if (stretch.day == day && stretch.start <= minute && minute < stretch.end)
            return stretch.channelId;
    }
    return std::nullopt;
}

} // namespace qavi::standin
