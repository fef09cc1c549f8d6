/*
 * Sends one device's players to the output that its route names, and tracks which of them the
 * output has acknowledged. setSource() takes a usable request from the store, registers it under a
 * key and leaves it pending; traces from the registry then turn the pending route into an
 * acknowledged one or drop it. When a route change leaves no usable request, the adapter gives up
 * its keys, reports a fault and refuses further sources. The pending and acknowledged tables share
 * keys, so a replaced key is forgotten in the registry only once neither table holds it.
 */
#include "features/playback_host/routing/pulse_route_adapter.h"

#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_player.h"

#include <algorithm>

namespace qavi {

namespace {

const QString kRouteTag = QStringLiteral("player.route");

// A player in another role loses only its own acknowledgement when its route fails; the device's
// endpoint and faults stay untouched.
bool faultsTheDevice(RouteRole role)
{
    return role == RouteRole::selected || role == RouteRole::standby;
}

QString nextPlayerId()
{
    // Unique in the process, so that no trace of one player can ever name another.
    static quint64 next = 0;
    return QStringLiteral("player-%1").arg(++next);
}

} // namespace

PulseRouteAdapter::PulseRouteAdapter(PlaybackHostDeviceId deviceId, OutputRoutingStore &store, ScopedAppLogger logger,
                                     AudioRouteRegistry &registry)
    : PulseRouteAdapter(std::move(deviceId), std::nullopt, store, std::move(logger), registry)
{
}

// Pins the adapter to one request: it is usable while the store calls that request current, and
// the route's own request is never taken instead.
std::shared_ptr<PulseRouteAdapter> PulseRouteAdapter::verifiedCandidate(PlaybackHostDeviceId deviceId,
                                                                        ActivationRequest request,
                                                                        OutputRoutingStore &store, ScopedAppLogger logger,
                                                                        AudioRouteRegistry &registry)
{
    return std::shared_ptr<PulseRouteAdapter>(
        new PulseRouteAdapter(std::move(deviceId), std::move(request), store, std::move(logger), registry));
}

PulseRouteAdapter::PulseRouteAdapter(PlaybackHostDeviceId deviceId, std::optional<ActivationRequest> pinned,
                                     OutputRoutingStore &store, ScopedAppLogger logger, AudioRouteRegistry &registry)
    : m_deviceId(std::move(deviceId)), m_pinned(std::move(pinned)), m_store(&store), m_logger(std::move(logger)),
      m_registry(&registry)
{
    // Every trace; the handler filters. Both subscriptions end with the adapter (or at dispose()).
    m_traceSubscription = m_registry->traces().listen([this](const AudioRouteTrace &trace) { onTrace(trace); });
    QObject::connect(&store, &OutputRoutingStore::changed, &m_context,
                     [this](const OutputRouteState &state) { onRouteChanged(state); });
}

PulseRouteAdapter::~PulseRouteAdapter()
{
    // Callbacks stop first, so that none can run while the keys are given back. After dispose()
    // the tables are empty and nothing is released again.
    stopFollowing();
    releaseAllKeys();
}

void PulseRouteAdapter::stopFollowing()
{
    m_traceSubscription.cancel();
    // The null signal and slot match every connection from the store to m_context; the players'
    // destroyed connections stay.
    if (m_store)
        QObject::disconnect(m_store, nullptr, &m_context, nullptr);
}

// An empty result means that no audio may start: setSource() throws on it, and onRouteChanged()
// invalidates the adapter.
std::optional<ActivationRequest> PulseRouteAdapter::usableRequest() const
{
    if (!m_store)
        return std::nullopt;
    if (m_pinned) {
        if (m_store->isActivationRequestCurrent(m_deviceId, *m_pinned))
            return m_pinned;
        return std::nullopt;
    }
    const auto state = m_store->stateFor(m_deviceId);
    // Presence alone is not enough, because a reserved route can be present and still unverified,
    // without a request.
    if (!state || !state->availability.isPresent() || !state->activationRequest)
        return std::nullopt;
    return state->activationRequest;
}

// Later calls return the id of the first, so a player's successive sources replace each other in
// the role, pending and acknowledged tables.
QString PulseRouteAdapter::playerIdFor(AudioPlayer &player)
{
    const auto found = m_playerIds.find(&player);
    if (found != m_playerIds.end())
        return found->second;
    const QString id = nextPlayerId();
    m_playerIds.emplace(&player, id);
    // A player that goes without forgetPlayer() leaves its address free for another one.
    const AudioPlayer *address = &player;
    QObject::connect(&player, &QObject::destroyed, &m_context, [this, address] { m_playerIds.erase(address); });
    return id;
}

// The checks come before any table is touched, so a refusal leaves the player's earlier route and
// role as they were.
Task<> PulseRouteAdapter::setSource(AudioPlayer &player, AudioSource source, RouteRole role)
{
    if (m_disposed)
        throw StateError(QStringLiteral("the output route adapter is disposed"));
    // Never the default output: a device of the host plays on its own sink or not at all.
    if (m_invalidated)
        throw StateError(QStringLiteral("the Device output route is no longer valid"));
    const auto request = usableRequest();
    if (!request)
        throw StateError(QStringLiteral("the Device has no verified output route"));

    const QString playerId = playerIdFor(player);
    m_roles.insert_or_assign(playerId, role);
    // A set m_issueKey takes the place of the registry's keys. It may return the same key again,
    // hence the comparison before the superseded one is released.
    const QString key = m_issueKey ? m_issueKey() : m_registry->issueKey();
    AudioActivation activation{key, request->binding.endpointId.text(), request->generation.value};
    // Checks the activation; the output may report on it from now on.
    m_registry->registerActivation(activation, m_deviceId.text(), playerId);

    std::optional<QString> superseded;
    if (const auto pending = m_pending.find(playerId); pending != m_pending.end())
        superseded = pending->second.key;
    // Must stand before the player gets the source: onTrace() matches against this entry, and an
    // acknowledgement arriving during the load would otherwise be ignored.
    m_pending.insert_or_assign(playerId, QualifiedRoute{key, request->binding, request->generation});
    // Say the first source got key K1 and the second gets K2. If K1 was acknowledged, that table
    // still holds it and it stays registered until K2 is acknowledged; if not, K1 is forgotten
    // here.
    if (superseded && *superseded != key)
        releaseKeyIfUnused(*superseded);

    co_await player.setRoutedSource(std::move(source), std::move(activation));
}

// The pointer leads into m_acknowledged and holds only until that list next changes.
const PulseRouteAdapter::QualifiedRoute *PulseRouteAdapter::acknowledgedOf(const QString &playerId) const
{
    const auto found = std::find_if(m_acknowledged.begin(), m_acknowledged.end(),
                                    [&playerId](const auto &entry) { return entry.first == playerId; });
    return found == m_acknowledged.end() ? nullptr : &found->second;
}

// Both players must be acknowledged on the same binding and generation, under different keys. With
// the selected player at generation 4 and the standby at 5, the answer is false until the selected
// one is acknowledged at 5 too. If several players share a role, the last in the list counts.
bool PulseRouteAdapter::crossfadeQualified() const
{
    const QualifiedRoute *selected = nullptr;
    const QualifiedRoute *standby = nullptr;
    for (const auto &[playerId, route] : m_acknowledged) {
        const auto role = m_roles.find(playerId);
        if (role == m_roles.end())
            continue;
        if (role->second == RouteRole::selected)
            selected = &route;
        else if (role->second == RouteRole::standby)
            standby = &route;
    }
    return selected && standby && selected->binding == standby->binding
           && selected->generation == standby->generation && selected->key != standby->key;
}

void PulseRouteAdapter::setAcknowledged(const QString &playerId, const QualifiedRoute &route)
{
    const auto found = std::find_if(m_acknowledged.begin(), m_acknowledged.end(),
                                    [&playerId](const auto &entry) { return entry.first == playerId; });
    std::optional<QString> previousKey;
    if (found != m_acknowledged.end()) {
        previousKey = found->second.key;
        found->second = route; // keeps its place: the order is that of the first acknowledgement
    } else {
        m_acknowledged.emplace_back(playerId, route);
    }
    // Released after the entry was replaced; before that, the old key would still count as used.
    if (previousKey && *previousKey != route.key)
        releaseKeyIfUnused(*previousKey);
    m_qualification.add(crossfadeQualified());
}

bool PulseRouteAdapter::dropAcknowledged(const QString &playerId)
{
    const auto found = std::find_if(m_acknowledged.begin(), m_acknowledged.end(),
                                    [&playerId](const auto &entry) { return entry.first == playerId; });
    if (found == m_acknowledged.end())
        return false;
    // Copied because erase() destroys the entry, and released afterwards so that this entry no
    // longer counts as a user. A pending route with the same key keeps it registered.
    const QString key = found->second.key;
    m_acknowledged.erase(found);
    releaseKeyIfUnused(key);
    m_qualification.add(crossfadeQualified());
    return true;
}

// Only the player's latest pending route can be reported on. Once a second source has replaced K1
// with K2, a late refusal of K1 changes nothing.
void PulseRouteAdapter::onTrace(const AudioRouteTrace &trace)
{
    if (m_disposed || trace.deviceId != m_deviceId.text() || !trace.playerId)
        return;
    const QString playerId = *trace.playerId;
    const auto pending = m_pending.find(playerId);
    if (pending == m_pending.end())
        return;
    // A copy, since marking the endpoint missing can come back through onRouteChanged(), which
    // clears m_pending while the route is still in use.
    const QualifiedRoute route = pending->second;
    if (trace.activationKey != route.key || trace.routingGeneration != route.generation.value)
        return;
    // A matching key is not enough: the store may have moved on since, and an outdated trace must
    // not qualify a player or mark the endpoint missing.
    if (!m_store || !m_store->isActivationRequestCurrent(m_deviceId, ActivationRequest{route.binding, route.generation}))
        return;
    const auto role = m_roles.find(playerId);
    const bool ofTheDevice = role != m_roles.end() && faultsTheDevice(role->second);

    // The pending entry stays after the acknowledgement, so that a later invalidation or refusal
    // of the same key still finds its match.
    if (trace.kind == QLatin1String(route_trace::endpointAcknowledged)) {
        setAcknowledged(playerId, route);
    } else if (trace.kind == QLatin1String(route_trace::routeInvalidated)) {
        dropAcknowledged(playerId);
        if (ofTheDevice)
            markEndpointMissing(route.binding);
    } else if (trace.kind == QLatin1String(route_trace::rejected)) {
        dropAcknowledged(playerId);
        // A refusal does not show that the endpoint is gone, so the store is left alone and the
        // fault is reported here. After an invalidation it comes from onRouteChanged() instead.
        if (ofTheDevice) {
            m_logger.warn(kRouteTag, QStringLiteral("the Device output refused a player's route"));
            m_faults.add(OutputRouteFault{});
        }
    }
}

void PulseRouteAdapter::markEndpointMissing(const OutputBinding &binding)
{
    // The store advances the generation and tells every adapter of the device, this one included.
    try {
        m_store->reportAvailability(EndpointAvailability{binding.endpointId, EndpointPresence::missing});
    } catch (...) {
        // The exception ends here, so that it does not travel back into the trace delivery that
        // led to this call.
        m_logger.warn(kRouteTag, QStringLiteral("marking an invalidated Device output missing failed"),
                      describeException(std::current_exception()));
    }
}

void PulseRouteAdapter::onRouteChanged(const OutputRouteState &state)
{
    if (m_disposed || m_invalidated || !(state.binding.deviceId == m_deviceId))
        return;
    // The event is only a prompt to ask the store again; a change that leaves a usable request has
    // no effect here.
    if (usableRequest())
        return;
    // Set before the streams are told, so that a listener calling setSource() in response is
    // refused, and further changes do not report the fault again.
    m_invalidated = true;
    // Needs the tables still filled, as they are the only list of keys to give back.
    releaseAllKeys();
    m_acknowledged.clear();
    m_pending.clear();
    m_logger.warn(kRouteTag, QStringLiteral("the Device output route is no longer valid"));
    m_qualification.add(false);
    m_faults.add(OutputRouteFault{});
}

void PulseRouteAdapter::forgetPlayer(const AudioPlayer &player)
{
    const auto found = m_playerIds.find(&player);
    if (found == m_playerIds.end())
        return;
    const QString playerId = found->second;
    m_playerIds.erase(found);
    m_roles.erase(playerId);
    std::optional<QString> pendingKey;
    if (const auto pending = m_pending.find(playerId); pending != m_pending.end()) {
        pendingKey = pending->second.key;
        m_pending.erase(pending);
    }
    // The pending entry is already gone, so a key held by both tables is released here. The
    // release below covers a route that was never acknowledged.
    dropAcknowledged(playerId);
    if (pendingKey)
        releaseKeyIfUnused(*pendingKey);
}

// Callers first remove or replace their own entry, or the key would be found and kept.
void PulseRouteAdapter::releaseKeyIfUnused(const QString &key)
{
    for (const auto &[playerId, route] : m_pending) {
        if (route.key == key)
            return;
    }
    for (const auto &[playerId, route] : m_acknowledged) {
        if (route.key == key)
            return;
    }
    m_registry->forget(key);
}

// Leaves the tables as they are; callers that live on clear them afterwards.
void PulseRouteAdapter::releaseAllKeys()
{
    for (const auto &[playerId, route] : m_pending)
        m_registry->forget(route.key);
    for (const auto &[playerId, route] : m_acknowledged)
        m_registry->forget(route.key);
}

Task<> PulseRouteAdapter::dispose()
{
    if (m_disposed)
        co_return;
    m_disposed = true;
    // Following ends before the streams close, so that no trace or route change adds to a closed
    // stream.
    stopFollowing();
    m_faults.close();
    m_qualification.close();
    releaseAllKeys();
    m_acknowledged.clear();
    m_pending.clear();
    co_return;
}

// Unlike playerIdFor(), this never creates an id, so asking about an unknown player leaves no
// entry behind.
std::optional<QString> PulseRouteAdapter::playerIdOf(const AudioPlayer &player) const
{
    const auto found = m_playerIds.find(&player);
    return found == m_playerIds.end() ? std::nullopt : std::optional<QString>(found->second);
}

// The acknowledgement may belong to the previous source while a newer one is still pending.
bool PulseRouteAdapter::isAcknowledged(const AudioPlayer &player) const
{
    const auto id = playerIdOf(player);
    return id && acknowledgedOf(*id);
}

// The role is that of the latest accepted setSource(), whether or not its route was acknowledged,
// and it remains readable after dispose().
std::optional<RouteRole> PulseRouteAdapter::roleOf(const AudioPlayer &player) const
{
    const auto id = playerIdOf(player);
    if (!id)
        return std::nullopt;
    const auto role = m_roles.find(*id);
    return role == m_roles.end() ? std::nullopt : std::optional<RouteRole>(role->second);
}

} // namespace qavi
