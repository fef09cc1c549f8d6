#pragma once

#include "core/async/clock.h"
#include "core/utils/cover_gradient_kind.h"

#include <QString>

#include <optional>

namespace qavi {

// One playable track as the playback session, the engine and the downloads hand it around.
struct PlayerTrack {
    QString id;
    QString title;
    QString artist;
    QString playlistName;
    // Empty when the track belongs to no channel.
    QString channelId;
    CoverGradient cover = CoverGradient::night;
    // Zero (or less) while not yet known.
    Duration duration{0};
    std::optional<QString> artworkUrl;
    // Set only for the tracks of a station block.
    bool isLive = false;

    bool operator==(const PlayerTrack &) const = default;
};

} // namespace qavi
