#pragma once

#include "core/storage/paired_device_info.h"

#include <QString>

#include <functional>
#include <memory>

namespace qavi {

class DeviceMediaSession;
class OutputRouteAdapter;
class TrackCacheManager;

// What a device runtime of the playback host hands its device scope besides the process's parts:
// the device's own credential, the host's one cache and the device's media-session binding. The
// single player has none of these: it reads the process's token, builds its own cache and binds
// the process's media session.
struct DeviceScopeRuntimeParts {
    // The device's token, sent as "Device" by the runtime's RPC and gateway transports.
    QString deviceToken;
    // The service answered "unauthenticated" to the device's token: the device was revoked. Called
    // on the event loop, possibly more than once; the process's own token is never touched.
    std::function<void()> onRevoked;
    // The device as its host recorded it (id, name, zone, platform and status; no pairing time):
    // what the player's screens show as its identity, in place of the single player's
    // paired-device record.
    PairedDeviceInfo device;
    // The host's cache manager, already loaded; every runtime uses it and none disposes it.
    std::shared_ptr<TrackCacheManager> cache;
    // True while another player's download record names the track. A runtime's downloads share
    // the cache: they never unpin what their own records do not name, and deleting one leaves the
    // audio another player's record names. None: no other player names anything.
    std::function<bool(const QString &trackId)> trackNamedByAnotherPlayer;
    // The device's media-session binding for a new engine (null: the system does not see it).
    std::function<std::shared_ptr<DeviceMediaSession>()> mediaSession;
    // The route adapter of the device's first engine: its decks (selected, standby) and the
    // decoder check set their sources through it, on the device's bound output. A later engine
    // (an output rebind) comes with its own. None: the process's output, as the single player.
    std::function<std::shared_ptr<OutputRouteAdapter>()> routeAdapter;
};

} // namespace qavi
