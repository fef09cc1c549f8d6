#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace qavi {

// The cover gradients of tracks and channels, stored by name.
enum class CoverGradient { cafe, night, spa, dine, pool, gym };

QString coverGradientName(CoverGradient cover);
// The gradient of a stored name; none for an unknown name.
std::optional<CoverGradient> coverGradientFromName(const QString &name);

// A playable track, as the player and the downloads know it.
struct PlayerTrack {
    QString id;
    QString title;
    QString artist;
    QString playlistName;
    QString channelId;  // empty when none
    CoverGradient cover = CoverGradient::night;
    std::chrono::milliseconds duration{0};  // 0 or less when unknown
    std::optional<QString> artworkUrl;
    bool live = false;
};

} // namespace qavi
