#pragma once

#include "features/player/domain/player_track.h"

#include <QList>
#include <QString>

#include <optional>

namespace qavi {

// What to play: a channel, an ad-hoc list (empty channel id), a restored queue or a station block
// (channel id "<block id>@<day version>", live).
struct PlaybackContext {
    QString channelId;
    QString channelName;
    QList<PlayerTrack> tracks;
    // Empty when the channel has none.
    QString description;
    std::optional<QString> artworkUrl;
    // True only for a station block.
    bool isLive = false;

    bool operator==(const PlaybackContext &) const = default;
};

// Why the current channel plays. The support session maps a kind by its position, so the
// declaration order is part of the contract.
enum class PlaybackSourceKind { scheduleChannel, manualChannel, none };

struct PlaybackSourceAttribution {
    PlaybackSourceKind kind = PlaybackSourceKind::none;
    std::optional<QString> channelId;
    // Only for a schedule source.
    std::optional<QString> scheduleEntryKey;

    bool operator==(const PlaybackSourceAttribution &) const = default;
};

// "PlaybackSourceKind.<value>".
QString playbackSourceKindText(PlaybackSourceKind kind);

} // namespace qavi
