#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"

#include <QString>

#include <cstdint>

namespace qavi {

// One finished (or long enough) play, as the player reports it.
struct PlayReport {
    QString channelId;
    UtcTime playedAt;          // when the track became current
    std::int64_t playedMs = 0; // milliseconds listened
    QString sessionId;         // the playback session id; empty when none
    QString trackId;
    bool wasOffline = false;
    QString stationId;         // empty outside a station
    QString stationBlockId;    // empty when unknown

    bool operator==(const PlayReport &) const = default;
};

// Where the player hands its plays: the reporting service, or the station-attributed wrapper
// around it. Completes once the play is stored; fails when it could not be stored.
class PlayReporter {
public:
    virtual ~PlayReporter() = default;
    virtual Task<> enqueuePlay(PlayReport report) = 0;
};

} // namespace qavi
