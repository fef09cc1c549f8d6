#pragma once

// What the audio engine sees of a device's output route in the playback host. Every source of a
// routed device's players goes through its route adapter, which opens each player's output on
// exactly the device's bound sink under the routing generation that currently allows it, follows
// what the output reports, and raises a fault once that route can no longer be trusted. In
// single-device mode there is no adapter and the decks set their sources on their players.

#include "core/async/task.h"
#include "features/player/data/audio/audio_source.h"
#include "features/player/data/audio/event_stream.h"

#include <QString>

#include <optional>

namespace qavi {

class AudioPlayer;

// Which of a device's players a source is for.
enum class RouteRole {
    selected,     // the engine's first deck
    standby,      // the second deck (crossfades)
    decoderSmoke, // the health check's muted decoder player: never faults the device
};

QString routeRoleName(RouteRole role);

// The route of a device's selected or standby player is no longer valid, or a move of the device
// to another output failed past the point where the old route could be restored (`rebindFault`,
// raised by the engine facade, never by an adapter). The engine pauses and releases its audio.
struct OutputRouteFault {
    std::optional<QString> rebindFault;
    bool operator==(const OutputRouteFault &) const = default;
};

class OutputRouteAdapter {
public:
    virtual ~OutputRouteAdapter() = default;

    // Sets `source` on `player` through the device's current route, as the player of `role`.
    // Fails (StateError) when the device has no usable route; the player's own errors propagate.
    virtual Task<> setSource(AudioPlayer &player, AudioSource source, RouteRole role) = 0;
    // Whether the selected and the standby player are both acknowledged on one route (same
    // binding, same generation) under distinct activations.
    virtual bool crossfadeQualified() const = 0;
    // Drops what the adapter keeps of `player` (the decoder check player calls it when disposed).
    virtual void forgetPlayer(const AudioPlayer &player) = 0;
    // Synchronous: listeners see a fault before the call that raised it returns.
    virtual EventStream<OutputRouteFault> faults() const = 0;
    // The value of crossfadeQualified() after each change of a player's acknowledged route
    // (synchronous; for waiters on the qualification).
    virtual EventStream<bool> qualificationChanges() const = 0;
    // Stops following the route and ends the fault stream; the same on every call.
    virtual Task<> dispose() = 0;
};

} // namespace qavi
