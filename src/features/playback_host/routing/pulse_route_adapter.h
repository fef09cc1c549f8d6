#pragma once

// The route adapter of one device runtime: it opens every player's output of that device on the
// device's bound sink under the activation request that the routing store currently allows (or,
// for a rebind candidate, the one request it was verified with), follows what the routed output
// reports about each activation, and faults once the route can no longer be trusted.
//
// - Each source set through it is a fresh activation: a new key from the registry, registered with
//   the device and the player before the player gets it. The player's pending route (key, binding,
//   generation) is what the output's traces must match.
// - Traces count only when they name this device, a player with a pending route, its very key and
//   generation, and that request is still current in the store (re-read, never trusted from event
//   order). "endpoint_acknowledged" acknowledges; "rejected" of the selected or standby player
//   faults; "route_invalidated" of the selected or standby player marks the endpoint missing in the
//   store, which advances the generation and so faults every adapter of the device. The decoder
//   check player's traces never fault the device nor mark its endpoint.
// - A route change that leaves the route unusable (endpoint not present or no activation request;
//   with a pinned request: that request no longer current) invalidates the adapter once: one fault,
//   every route dropped, later changes ignored. An invalidated adapter routes nothing again: a
//   valid route afterwards needs a new adapter and new players.
//
// Event loop thread only.

#include "core/logging/app_logger.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/output_route_adapter.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qavi {

class PulseRouteAdapter final : public OutputRouteAdapter {
public:
    // Follows the device's active route. `store` is the host's and outlives the adapter.
    PulseRouteAdapter(PlaybackHostDeviceId deviceId, OutputRoutingStore &store, ScopedAppLogger logger,
                      AudioRouteRegistry &registry = AudioRouteRegistry::instance());
    // A rebind candidate's adapter, pinned to the candidate's verified `request`.
    static std::shared_ptr<PulseRouteAdapter> verifiedCandidate(PlaybackHostDeviceId deviceId, ActivationRequest request,
                                                                OutputRoutingStore &store, ScopedAppLogger logger,
                                                                AudioRouteRegistry &registry = AudioRouteRegistry::instance());
    PulseRouteAdapter(const PulseRouteAdapter &) = delete;
    PulseRouteAdapter &operator=(const PulseRouteAdapter &) = delete;
    ~PulseRouteAdapter() override;

    Task<> setSource(AudioPlayer &player, AudioSource source, RouteRole role) override;
    bool crossfadeQualified() const override;
    void forgetPlayer(const AudioPlayer &player) override;
    EventStream<OutputRouteFault> faults() const override { return m_faults.stream(); }
    EventStream<bool> qualificationChanges() const override { return m_qualification.stream(); }
    Task<> dispose() override;

    const PlaybackHostDeviceId &deviceId() const { return m_deviceId; }
    const std::optional<ActivationRequest> &pinnedRequest() const { return m_pinned; }
    bool isInvalidated() const { return m_invalidated; }
    // For tests and diagnostics: the id the player's activations are registered under (none
    // before its first source), whether its route is acknowledged, its role.
    std::optional<QString> playerIdOf(const AudioPlayer &player) const;
    bool isAcknowledged(const AudioPlayer &player) const;
    std::optional<RouteRole> roleOf(const AudioPlayer &player) const;
    // Tests only: where activation keys come from (the registry by default).
    void setKeyIssuerForTest(std::function<QString()> issueKey) { m_issueKey = std::move(issueKey); }

private:
    struct QualifiedRoute {
        QString key;
        OutputBinding binding;
        RoutingGeneration generation;
    };

    PulseRouteAdapter(PlaybackHostDeviceId deviceId, std::optional<ActivationRequest> pinned, OutputRoutingStore &store,
                      ScopedAppLogger logger, AudioRouteRegistry &registry);

    // The request a new activation is issued for; none when the route is not usable.
    std::optional<ActivationRequest> usableRequest() const;
    QString playerIdFor(AudioPlayer &player);
    void onTrace(const AudioRouteTrace &trace);
    void onRouteChanged(const OutputRouteState &state);
    void setAcknowledged(const QString &playerId, const QualifiedRoute &route);
    bool dropAcknowledged(const QString &playerId);
    const QualifiedRoute *acknowledgedOf(const QString &playerId) const;
    void markEndpointMissing(const OutputBinding &binding);
    // Lets the registry drop a key that neither a pending nor an acknowledged route holds.
    void releaseKeyIfUnused(const QString &key);
    void releaseAllKeys();
    void stopFollowing();

    PlaybackHostDeviceId m_deviceId;
    std::optional<ActivationRequest> m_pinned;
    QPointer<OutputRoutingStore> m_store;
    ScopedAppLogger m_logger;
    AudioRouteRegistry *m_registry;
    std::function<QString()> m_issueKey;
    // In the order the players were first acknowledged.
    std::vector<std::pair<QString, QualifiedRoute>> m_acknowledged;
    std::map<QString, QualifiedRoute> m_pending;
    std::map<QString, RouteRole> m_roles;
    std::map<const AudioPlayer *, QString> m_playerIds;
    Broadcast<OutputRouteFault> m_faults;
    Broadcast<bool> m_qualification;
    bool m_invalidated = false;
    bool m_disposed = false;
    StreamSubscription m_traceSubscription;
    // Receiver of the store's and the players' signals: its end cuts them.
    QObject m_context;
};

} // namespace qavi
