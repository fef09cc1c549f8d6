#include "features/schedule/data/schedule_audio_policy.h"

#include <algorithm>

namespace qavi::ScheduleAudioPolicy {

qint64 ownerBudgetBytes(qint64 capacityBytes, qint64 ownerCount, qint64 pinnedBytes)
{
    const qint64 unpinned = std::max<qint64>(0, capacityBytes - pinnedBytes);
    // unpinned × 50 / 100, written so that no intermediate value can overflow.
    const qint64 half = unpinned / 100 * 50 + unpinned % 100 * 50 / 100;
    return half / std::max<qint64>(1, ownerCount);
}

} // namespace qavi::ScheduleAudioPolicy
