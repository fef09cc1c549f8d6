#pragma once

#include <QtGlobal>

namespace qavi {

// How much of a shared cache the schedule audio of one device may hold.
namespace ScheduleAudioPolicy {

// Half of the cache's unpinned capacity, shared evenly by every owner that pre-downloads schedule
// audio into it (the caller counts the cache's distinct retention owners together with its own).
// Integer arithmetic with truncating division; 0 when more is pinned than the capacity.
qint64 ownerBudgetBytes(qint64 capacityBytes, qint64 ownerCount, qint64 pinnedBytes);

} // namespace ScheduleAudioPolicy

} // namespace qavi
