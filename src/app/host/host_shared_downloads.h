#pragma once

// The host's players share one audio cache, each with its own list of downloads in its own folder.
// Whether another player's list names a track is read from those lists on disk, so that a player
// that is not running (single mode runs one) still keeps what it downloaded.

#include <QString>

#include <functional>

namespace qavi {

// True while the download list of a player other than `deviceId`, in the host's per-device folders
// under `appSupport`, names the track (whatever the record's state). A list that does not decode
// names nothing (its player starts over empty too); one that exists but cannot be read throws
// FileErrorException, as nobody can tell then.
std::function<bool(const QString &trackId)> hostTrackNamedByAnotherPlayer(QString appSupport, QString deviceId);

} // namespace qavi
