#pragma once

#include "core/async/clock.h"
#include "features/player/domain/now_playing.h"
#include "qavi/music/v1/types.pb.h"

#include <QString>

#include <optional>

namespace qavi {

// What the published state says of the station the player follows.
struct DeviceStateStation {
    QString stationId;
    qint64 version = 0;
    QString blockId;      // the block playing now; empty when none
    QString localDate;    // the local date of the loaded chain; empty when none
    bool stopped = false; // a stop reason is shown: the station fields go out empty
};

// Everything the device state is built from, read at the moment of building.
struct DeviceStateInputs {
    QString clientInstanceId;
    // The channel of the context being played; empty before any context and for ad-hoc lists.
    QString channelId;
    // The now-playing value when it is neither loading nor in error.
    std::optional<NowPlaying> settled;
    PlayerPlaybackOptions options;
    UtcTime now;
    std::optional<DeviceStateStation> station;
    // The session the support lease belongs to; empty without a lease.
    QString activeSupportSessionId;
    // ENDED also stands for "no support session".
    music::v1::SupportSessionState supportState = music::v1::SUPPORT_SESSION_STATE_ENDED;
    int volumePercent = 100;
};

// The engine's volume (0 to 1) in percent, rounded half away from zero; 100 without an engine.
int deviceVolumePercent(std::optional<double> engineVolume);

// The state the service shows for this device. The device id is left to the service (it knows
// the token); the position is in whole milliseconds, truncated.
music::v1::DeviceState buildDeviceState(const DeviceStateInputs &inputs);

// Whether two states differ only in what changes without anyone acting: the position, the report
// time, the version, the station block and the track title are not compared.
bool isSameMaterialDeviceState(const music::v1::DeviceState &a, const music::v1::DeviceState &b);

} // namespace qavi
