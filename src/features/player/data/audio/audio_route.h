#pragma once

// The contract between a routed audio player and the code that routes it. In the playback host
// every player of a device opens its output on exactly the device's bound sound-server sink,
// under the routing generation that allowed it; each source set through a route is a new
// activation with a key of its own. The routed output reports what became of each activation
// (acknowledged on its sink, rejected, invalidated) by key; the registry turns those reports into
// traces that name the device and the player the activation was registered for.

#include "features/player/data/audio/event_stream.h"

#include <QString>

#include <optional>

namespace qavi {

struct AudioActivation {
    QString key;
    // "pulse/" + the sink name.
    QString outputEndpointId;
    qint64 routingGeneration = 0;
    bool operator==(const AudioActivation &) const = default;
};

// Throws ArgumentError, in this order: ("key", "must not be empty"); ("outputEndpointId",
// "outputEndpointId must be an exact PulseAudio endpoint ID") unless the id is "pulse/" + a sink
// name without blanks or control characters; ("routingGeneration", "must be positive").
void validateAudioActivation(const AudioActivation &activation);

// "pulse/" + sink name, and back (the latter requires a valid endpoint id, else ArgumentError as
// above).
QString pulseEndpointIdOfSink(const QString &sinkName);
QString pulseSinkNameOfEndpoint(const QString &endpointId);

namespace route_trace {
inline constexpr auto endpointAcknowledged = "endpoint_acknowledged";
inline constexpr auto routeInvalidated = "route_invalidated";
inline constexpr auto rejected = "rejected";
} // namespace route_trace

struct AudioRouteTrace {
    QString kind;
    QString deviceId;
    QString activationKey;
    qint64 routingGeneration = 0;
    std::optional<QString> playerId;
    bool operator==(const AudioRouteTrace &) const = default;
};

// The process's one register of routed activations. The route adapter registers an activation
// (with its device and player) before it sets the source; the routed output reports by key.
// Traces reach listeners on a later turn of the event loop, never inside the reporting call.
// Event loop thread only.
class AudioRouteRegistry {
public:
    static AudioRouteRegistry &instance();

    AudioRouteRegistry();
    AudioRouteRegistry(const AudioRouteRegistry &) = delete;
    AudioRouteRegistry &operator=(const AudioRouteRegistry &) = delete;
    ~AudioRouteRegistry();

    // A key no other activation of this process has.
    QString issueKey();
    void registerActivation(const AudioActivation &activation, const QString &deviceId, const QString &playerId);
    // Drops a key; later reports for it are ignored.
    void forget(const QString &key);
    bool isRegistered(const QString &key) const;
    // The routed output's report on an activation; a key that is not registered is dropped.
    void report(const QString &key, const QString &kind);
    // Delivers a trace as it stands (tests script the back end with it).
    void publish(AudioRouteTrace trace);

    EventStream<AudioRouteTrace> traces() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qavi
