#pragma once

#include "core/async/clock.h"

#include <QString>

#include <optional>

namespace qavi {

// The cover gradients of tracks and channels, stored by name.
enum class CoverGradient { cafe, night, spa, dine, pool, gym };

QString coverGradientName(CoverGradient cover);
// The gradient of a stored name; none for an unknown name.
std::optional<CoverGradient> coverGradientFromName(const QString &name);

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
