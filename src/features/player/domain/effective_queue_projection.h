#pragma once

#include "features/player/domain/player_track.h"

#include <QList>
#include <QString>

#include <optional>

namespace qavi {

// Whether the player means to be playing.
enum class PlaybackIntent { paused, playing };

// The queue as background consumers see it: what plays now and what follows, numbered so that
// consumers can tell a newer publication from an older one.
struct EffectiveQueueProjection {
    // Strictly increasing from one publication to the next.
    qint64 generation = 0;
    std::optional<QString> currentTrackId;
    QList<PlayerTrack> order;
    // The tracks due after the current one, nearest first.
    QList<PlayerTrack> successors;

    bool operator==(const EffectiveQueueProjection &) const = default;
};

} // namespace qavi
