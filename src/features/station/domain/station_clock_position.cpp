/*
 * Maps an instant to the track on air by treating a block as a loop of its tracks that begins at
 * startsAt. The result is a position within trackIndexes, not an index into the pool. Tracks
 * without a duration are passed over, and a block with no duration at all yields position 0.
 */
#include "features/station/domain/station_clock_position.h"

#include "core/utils/argument_error.h"

#include <chrono>

namespace qavi {

int stationBlockTrackIndex(const StationDayBlock &block, UtcTime instant, const QList<StationDayTrack> &pool)
{
    if (block.trackIndexes.isEmpty())
        return 0;
    // A stored or fetched day is consistent, so every index lies in the pool; an index that does not
    // (a day built by hand) simply counts as a track without duration.
    const auto durationAt = [&pool](int index) -> qint64 {
        if (index < 0 || index >= pool.size())
            return 0;
        const qint64 durationMs = pool[index].durationMs;
        return durationMs >= 1 ? durationMs : 0;
    };
    qint64 total = 0;
    for (const int index : block.trackIndexes)
        total += durationAt(index);
    // Also keeps the remainder below from dividing by zero.
    if (total == 0)
        return 0;
    qint64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(instant - block.startsAt).count();
    if (elapsed < 0)
        elapsed = 0;
    // Tracks of 200 s and 100 s make a total of 300 s; 550 s after the start the offset is 250 s,
    // which falls in position 1.
    const qint64 offset = elapsed % total;
    qint64 running = 0;
    for (qsizetype position = 0; position < block.trackIndexes.size(); ++position) {
        const qint64 duration = durationAt(block.trackIndexes[position]);
        if (duration <= 0)
            continue;
        running += duration;
        // Strict, so the instant at which a track ends belongs to the next one.
        if (offset < running)
            return int(position);
    }
    throw StateError(u"stationBlockTrackIndex: position " + QString::number(offset)
                     + u" not found within a total " + QString::number(total) + u" it was derived from");
}

std::optional<StationBlockPosition> stationBlockPosition(const StationDay &day, UtcTime instant)
{
    auto block = day.blockAt(instant);
    if (!block)
        return std::nullopt;
    // Computed before the block is moved into the result.
    const int trackIndex = stationBlockTrackIndex(*block, instant, day.tracks);
    return StationBlockPosition{std::move(*block), trackIndex};
}

} // namespace qavi
