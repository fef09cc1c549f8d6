#pragma once

#include "features/player/domain/audio_quality.h"
#include "features/player/domain/playback_context.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qavi {

// The playback contexts of the scheduled channels, in the order the schedule first names them.
struct ScheduleAudioDemand {
    QList<PlaybackContext> contexts;

    static ScheduleAudioDemand none() { return {}; }
    bool operator==(const ScheduleAudioDemand &) const = default;
};

// One track to keep in the cache, with its estimated size.
struct ScheduleAudioTarget {
    QString trackId;
    qint64 estimatedBytes = 0;

    bool operator==(const ScheduleAudioTarget &) const = default;
};

// The tracks to keep, in the order in which they are fetched.
struct ScheduleAudioPlan {
    QList<ScheduleAudioTarget> targets;

    static ScheduleAudioPlan empty() { return {}; }
    // The sum of the estimates.
    qint64 bytes() const;
    // The ids in plan order (each once).
    QStringList trackIds() const;
    // The same track ids at every position; estimates are not compared.
    bool hasSameTargetsAs(const ScheduleAudioPlan &other) const;

    bool operator==(const ScheduleAudioPlan &) const = default;
};

namespace ScheduleAudioPlanner {

// The head of a channel: the tracks that start within its first 45 minutes.
inline constexpr std::chrono::microseconds kHeadDuration{2'700'000'000};

// A known size in bytes for a track id, or none.
using SizeLookup = std::function<std::optional<qint64>(const QString &trackId)>;

// The first 45 minutes of every channel, channel by channel in turns, then the rest of every
// channel the same way; live contexts and tracks are left out and each track is held once. The
// plan ends at the first track that would exceed `budgetBytes`. Pure and synchronous.
ScheduleAudioPlan plan(qint64 budgetBytes, const SizeLookup &sizeOf, const ScheduleAudioDemand &demand,
                       AudioQuality quality);

} // namespace ScheduleAudioPlanner

} // namespace qavi
