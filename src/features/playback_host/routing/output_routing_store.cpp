/*
 * Keeps in memory which device plays on which endpoint and guards that an endpoint has a single
 * holder. Routes, endpoint reservations and rebind candidates live in separate containers that
 * must change together, and m_generation rises with changes that make earlier requests or
 * snapshots outdated. Removal and rebinding run in two phases: a prepare step returns a snapshot,
 * and the commit step accepts it only if nothing relevant changed in between. A route needs
 * reserving and then verifying before an activation request exists for it. Listen tests take holds
 * that lapse with time. Methods finish their changes before they emit changed(), because listeners
 * may call back.
 */
#include "features/playback_host/routing/output_routing_store.h"

#include "core/platform/platform_identity.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"

#include <limits>

namespace qavi {

namespace {

[[noreturn]] void stateError(const char *message)
{
    throw StateError(QString::fromLatin1(message));
}

StateError endpointAlreadyReserved()
{
    return StateError(QString::fromLatin1(platform::kPlatformName) + u" endpoint is already reserved");
}

EndpointAvailability missingAvailability(const EndpointId &endpointId)
{
    return {endpointId, EndpointPresence::missing};
}

} // namespace

OutputRoutingStore::OutputRoutingStore(const Clock &clock, QObject *parent) : QObject(parent), m_clock(&clock) {}

OutputRoutingStore::~OutputRoutingStore() = default;

// ---- helpers ----

OutputRouteState *OutputRoutingStore::routeOf(const PlaybackHostDeviceId &deviceId)
{
    for (auto &route : m_routes) {
        if (route.binding.deviceId == deviceId)
            return &route;
    }
    return nullptr;
}

const OutputRouteState *OutputRoutingStore::routeOf(const PlaybackHostDeviceId &deviceId) const
{
    // The cast only shares the search above, which changes nothing; the result is const again for
    // the caller.
    return const_cast<OutputRoutingStore *>(this)->routeOf(deviceId);
}

// The reference points into the m_routes vector. Adding a route can move the elements, so it must
// not be used after listeners have run.
OutputRouteState &OutputRoutingStore::requireRoute(const PlaybackHostDeviceId &deviceId)
{
    OutputRouteState *route = routeOf(deviceId);
    if (!route)
        stateError("device has no output route");
    return *route;
}

void OutputRoutingStore::requireEndpointFree(const EndpointId &endpointId) const
{
    // The second map matters once a route is gone: commitRemoval() frees the endpoint in
    // m_reservations, but a listen test started on that route may still hold it here.
    if (m_reservations.contains(endpointId.text()) || m_ownRouteDiagnostics.contains(endpointId.text()))
        throw endpointAlreadyReserved();
}

// Returns the next number without storing it. Callers assign m_generation themselves after their
// checks, so a refused call uses up no number.
RoutingGeneration OutputRoutingStore::nextGeneration() const
{
    if (m_generation == std::numeric_limits<std::int64_t>::max())
        stateError("routing generation is exhausted");
    return {m_generation + 1};
}

// No timer ends a hold; lapsed ones leave the maps when a method that depends on them calls this.
// A hold that expires exactly now is already over.
void OutputRoutingStore::expireDiagnostics()
{
    const MonotonicTime now = m_clock->monotonicNow();
    std::erase_if(m_reservations, [now](const auto &entry) {
        // `diagnostic` is filled for this kind alone, so the kind must be tested before it is
        // read.
        return entry.second.kind == Reservation::Kind::diagnostic && entry.second.diagnostic->expiresAt <= now;
    });
    std::erase_if(m_ownRouteDiagnostics, [now](const auto &entry) { return entry.second.expiresAt <= now; });
}

void OutputRoutingStore::store(const OutputRouteState &state)
{
    // Replacing in place keeps the route's position, and with it the order of the bindings passed
    // to a snapshot.
    if (OutputRouteState *route = routeOf(state.binding.deviceId))
        *route = state;
    else
        m_routes.push_back(state);
}

void OutputRoutingStore::publish(const OutputRouteState &state)
{
    // Directly connected listeners run inside this call and may change the store. Callers
    // therefore complete their changes first and pass a local copy, not a reference into m_routes.
    Q_EMIT changed(state);
}

// ---- reading ----

std::optional<OutputRouteState> OutputRoutingStore::stateFor(const PlaybackHostDeviceId &deviceId) const
{
    const OutputRouteState *route = routeOf(deviceId);
    return route ? std::optional<OutputRouteState>(*route) : std::nullopt;
}

OutputRoutingSnapshot OutputRoutingStore::snapshot() const
{
    // During a transaction the generation can already be raised while the routes are still the old
    // ones. After prepareRemoval() moves 4 to 5, a snapshot made here would be a second generation
    // 5, still with the device that the prepared one leaves out.
    if (!m_candidates.empty() || m_removal)
        stateError("an output transaction requires its prepared snapshot");
    std::vector<OutputBinding> bindings;
    for (const auto &route : m_routes)
        bindings.push_back(route.binding);
    return OutputRoutingSnapshot(m_generation, std::move(bindings));
}

RoutingGeneration OutputRoutingStore::diagnosticGeneration() const
{
    // Before any route has existed the counter is 0 and a listen test gets 1; from then on it gets
    // the current number, so 5 stays 5. The counter itself does not change.
    return {m_generation == 0 ? 1 : m_generation};
}

// ---- routes ----

void OutputRoutingStore::restore(const OutputRoutingSnapshot &snapshot)
{
    if (!m_routes.empty() || !m_reservations.empty() || !m_candidates.empty())
        stateError("routing store has already been initialized");
    // An empty store can still have a past: after its routes were removed at generation 6, a
    // snapshot of generation 4 is refused.
    if (snapshot.generation() < m_generation)
        stateError("routing generation cannot move backwards");
    // Everything is built in local containers first, so bindings that are not exclusive leave the
    // store untouched.
    std::vector<OutputRouteState> routes;
    std::map<QString, Reservation> reservations;
    std::set<QString> devices;
    for (const auto &binding : snapshot.bindings()) {
        // The reservations collected so far also serve as the set of endpoints seen; devices need
        // a set of their own.
        if (!devices.insert(binding.deviceId.text()).second || reservations.contains(binding.endpointId.text()))
            throw RecordFormatError(QStringLiteral("persisted output bindings are not exclusive"));
        // A restored endpoint starts as missing until reportAvailability() says otherwise, and
        // without verification or request, so nothing may play there yet.
        routes.push_back({binding, {snapshot.generation()}, missingAvailability(binding.endpointId), {}, {}, {}});
        reservations.emplace(binding.endpointId.text(), Reservation{Reservation::Kind::binding, binding.deviceId, {}});
    }
    m_generation = snapshot.generation();
    m_routes = std::move(routes);
    m_reservations = std::move(reservations);
    const auto restored = m_routes; // listeners may call back into the store
    for (const auto &route : restored)
        publish(route);
}

OutputRouteState OutputRoutingStore::reserve(const OutputBinding &binding, const EndpointAvailability &availability)
{
    // Lapsed listen tests go first, or they would still block the endpoint below.
    expireDiagnostics();
    if (!(availability.endpointId == binding.endpointId) || !availability.isPresent())
        throw ArgumentError(QStringLiteral("availability"), QStringLiteral("endpoint is unavailable"));
    if (routeOf(binding.deviceId))
        stateError("device already owns an output route");
    requireEndpointFree(binding.endpointId);
    // Taken before the first change: when the numbers are exhausted this throws and the store
    // stays as it was.
    const RoutingGeneration generation = nextGeneration();

    m_reservations.emplace(binding.endpointId.text(), Reservation{Reservation::Kind::binding, binding.deviceId, {}});
    m_generation = generation.value;
    // The route starts without an activation request; verifyAndContinue() creates the first one.
    const OutputRouteState state{binding, generation, availability, {}, {}, {}};
    store(state);
    publish(state);
    return state;
}

ActivationRequest OutputRoutingStore::verifyAndContinue(const PlaybackHostDeviceId &deviceId,
                                                        const EndpointVerification &verification)
{
    OutputRouteState &route = requireRoute(deviceId);
    if (!(route.availability.endpointId == route.binding.endpointId) || !route.availability.isPresent())
        stateError("endpoint is unavailable");
    if (!(verification.endpointId == route.binding.endpointId))
        throw ArgumentError(QStringLiteral("verification"), QStringLiteral("wrong endpoint verification"));
    const RoutingGeneration generation = nextGeneration();

    m_generation = generation.value;
    const ActivationRequest request{route.binding, generation};
    // A candidate reserved earlier remembers the old number as its base and from now on fails as
    // stale. A prepared removal fails as well, since m_generation has moved.
    route.generation = generation;
    route.verification = verification;
    route.activationRequest = request;
    // Copied because a listener may add a route, which can move the vector's elements and leave
    // `route` dangling.
    const OutputRouteState state = route;
    publish(state);
    return request;
}

std::optional<OutputRouteState> OutputRoutingStore::reportAvailability(const EndpointAvailability &availability)
{
    expireDiagnostics();
    const auto reservation = m_reservations.find(availability.endpointId.text());
    // An endpoint that nobody holds is of no interest here.
    if (reservation == m_reservations.end())
        return std::nullopt;

    if (reservation->second.kind == Reservation::Kind::binding) {
        OutputRouteState &route = requireRoute(*reservation->second.deviceId);
        if (!(route.binding.endpointId == availability.endpointId))
            return std::nullopt;
        // An unchanged presence raises no generation and emits no signal, so repeated reports do
        // no harm to a running request.
        if (route.availability.isPresent() == availability.isPresent())
            return route;
        // Gone: every request of the route dies with a new generation. Back: the generation stays,
        // but nothing plays there before the user verifies the endpoint again.
        RoutingGeneration generation = route.generation;
        // For a route at 5 with the store at 8, losing the endpoint moves both to 9. When it comes
        // back the route stays at 9, with no request until it is verified again.
        if (!availability.isPresent()) {
            generation = nextGeneration();
            m_generation = generation.value;
        }
        route.generation = generation;
        route.availability = availability;
        route.verification.reset();
        route.activationRequest.reset();
        const OutputRouteState state = route;
        publish(state);
        return state;
    }

    if (reservation->second.kind == Reservation::Kind::candidate) {
        OutputRouteState *route = routeOf(*reservation->second.deviceId);
        if (!route || !route->candidate || !(route->candidate->binding.endpointId == availability.endpointId))
            return std::nullopt;
        const auto candidate = m_candidates.find(route->candidate->token.serial());
        if (candidate != m_candidates.end()) {
            CandidateState &progress = candidate->second;
            // A lost endpoint costs the candidate its verification and request but raises no
            // generation. Clearing the request also lets verifyCandidate() accept the candidate
            // again once the endpoint is back.
            if (!availability.isPresent()) {
                progress.verification.reset();
                progress.request.reset();
            }
            progress.availability = availability;
        }
        const OutputRouteState state = *route;
        publish(state); // listeners re-check what the candidate may still do
    }
    // Reached for candidates and listen tests alike: the caller gets a state only for an endpoint
    // bound to a route, although a candidate's change was published above.
    return std::nullopt;
}

void OutputRoutingStore::reconcilePresentEndpoints(const std::set<QString> &present)
{
    // Collected before anything is reported, because reportAvailability() runs listeners, and
    // these may change m_routes or m_candidates in the middle of a loop over them.
    std::vector<EndpointId> endpoints;
    const auto add = [&endpoints](const EndpointId &endpointId) {
        if (std::find(endpoints.begin(), endpoints.end(), endpointId) == endpoints.end())
            endpoints.push_back(endpointId);
    };
    for (const auto &route : m_routes)
        add(route.binding.endpointId);
    for (const auto &[token, candidate] : m_candidates)
        add(candidate.reservation.binding.endpointId);
    // With a and b bound, c a candidate and {a, c} present, a and c are reported present and b
    // missing.
    for (const auto &endpointId : endpoints)
        reportAvailability({endpointId, present.contains(endpointId.text()) ? EndpointPresence::present
                                                                           : EndpointPresence::missing});
}

PreparedRouteRemoval OutputRoutingStore::prepareRemoval(const PlaybackHostDeviceId &deviceId)
{
    // One transaction at a time: a pending candidate would make the list of remaining bindings
    // ambiguous.
    if (m_removal || !m_candidates.empty())
        stateError("another output transaction is already active");
    requireRoute(deviceId);
    const RoutingGeneration generation = nextGeneration();

    // The number rises already at this point, since the prepared snapshot carries it. The route
    // itself stays in force until commitRemoval().
    m_generation = generation.value;
    std::vector<OutputBinding> remaining;
    for (const auto &route : m_routes) {
        if (!(route.binding.deviceId == deviceId))
            remaining.push_back(route.binding);
    }
    m_removal = PreparedRouteRemoval{deviceId, OutputRoutingSnapshot(generation.value, std::move(remaining)),
                                     RoutingToken::fresh()};
    return *m_removal;
}

void OutputRoutingStore::commitRemoval(const PreparedRouteRemoval &removal)
{
    if (!m_removal || !(m_removal->token == removal.token) || !(m_removal->deviceId == removal.deviceId))
        stateError("route removal is not active");
    // Any change that raised the generation meanwhile makes the prepared snapshot outdated:
    // prepared at 5, another device verified at 6, and the commit fails. The removal then stays
    // active until abortRemoval() clears it.
    if (m_generation != m_removal->snapshot.generation())
        stateError("routing changed while route removal was prepared");
    const OutputRouteState *route = routeOf(removal.deviceId);
    // end() stands both for a missing route and for a missing reservation, so one check below
    // covers the two.
    const auto reservation = route ? m_reservations.find(route->binding.endpointId.text()) : m_reservations.end();
    if (reservation == m_reservations.end() || reservation->second.kind != Reservation::Kind::binding
        || !(*reservation->second.deviceId == removal.deviceId))
        stateError("route reservation changed while removal was prepared");

    m_reservations.erase(reservation);
    std::erase_if(m_routes, [&](const OutputRouteState &state) { return state.binding.deviceId == removal.deviceId; });
    m_removal.reset();
}

void OutputRoutingStore::abortRemoval(const PreparedRouteRemoval &removal)
{
    if (!m_removal || !(m_removal->token == removal.token))
        stateError("route removal is not active");
    // The generation is not taken back. After a removal prepared as 5 is aborted, the next change
    // gets 6, and 5 is not given out for other content.
    m_removal.reset();
}

// ---- rebind candidates ----

CandidateReservation OutputRoutingStore::reserveCandidate(const PlaybackHostDeviceId &deviceId,
                                                          const EndpointAvailability &availability)
{
    expireDiagnostics();
    OutputRouteState &route = requireRoute(deviceId);
    if (route.candidate)
        stateError("device already has a candidate");
    if (!availability.isPresent())
        throw ArgumentError(QStringLiteral("availability"), QStringLiteral("endpoint is unavailable"));
    // The device already holds its active endpoint, so a rebind to the same one has no meaning.
    if (availability.endpointId == route.binding.endpointId)
        throw ArgumentError(QStringLiteral("availability"), QStringLiteral("candidate must differ from the active endpoint"));
    requireEndpointFree(availability.endpointId);

    // Reserving raises no generation; the route's current one is noted as the base, so that later
    // steps notice when the route has changed underneath.
    const CandidateReservation reservation{RoutingToken::fresh(), OutputBinding{deviceId, availability.endpointId},
                                           route.generation};
    // From here on the device holds two endpoints, the active one and the candidate's, until
    // commit or rollback gives one of them up.
    m_reservations.emplace(availability.endpointId.text(), Reservation{Reservation::Kind::candidate, deviceId, {}});
    m_candidates.emplace(reservation.token.serial(), CandidateState{reservation, availability, {}, {}});
    route.candidate = reservation;
    const OutputRouteState state = route;
    publish(state);
    return reservation;
}

// Checks the reservation from both sides: the candidate must be listed under its token, and the
// route must still point to it and have kept its base generation. The later steps of a rebind
// start with this, except rollbackCandidate().
OutputRoutingStore::CandidateState &OutputRoutingStore::requireCurrentCandidate(const CandidateReservation &reservation)
{
    const auto candidate = m_candidates.find(reservation.token.serial());
    if (candidate == m_candidates.end() || !(candidate->second.reservation == reservation))
        stateError("candidate is not reserved");
    const OutputRouteState *route = routeOf(reservation.binding.deviceId);
    if (!route || route->candidate != reservation || route->generation != reservation.baseGeneration)
        stateError("candidate is stale for its active route");
    return candidate->second;
}

ActivationRequest OutputRoutingStore::verifyCandidate(const CandidateReservation &reservation,
                                                      const EndpointVerification &verification)
{
    CandidateState &candidate = requireCurrentCandidate(reservation);
    if (!(candidate.availability.endpointId == reservation.binding.endpointId) || !candidate.availability.isPresent())
        stateError("endpoint is unavailable");
    if (!(verification.endpointId == reservation.binding.endpointId))
        throw ArgumentError(QStringLiteral("verification"), QStringLiteral("wrong endpoint verification"));
    // A second verification would replace a request that may already be in use, so it is refused
    // as long as the first one stands.
    if (candidate.request)
        stateError("candidate has already been verified");
    const RoutingGeneration generation = nextGeneration();

    // Only the store's counter rises. The route keeps its own generation, so its active request
    // stays current and the candidate does not turn stale through its own verification.
    m_generation = generation.value;
    const ActivationRequest request{reservation.binding, generation};
    candidate.verification = verification;
    candidate.request = request;
    // The pointer cannot be null here, because requireCurrentCandidate() has already found this
    // route.
    const OutputRouteState state = *routeOf(reservation.binding.deviceId);
    publish(state);
    return request;
}

// A request is current either for the active route or for its candidate, so during a rebind the
// old and the new output can both have a valid one.
bool OutputRoutingStore::isActivationRequestCurrent(const PlaybackHostDeviceId &deviceId,
                                                    const ActivationRequest &request) const
{
    const OutputRouteState *route = routeOf(deviceId);
    if (!route)
        return false;
    if (route->activationRequest == request && route->binding == request.binding && route->availability.isPresent())
        return true;
    if (!route->candidate || !(route->candidate->binding == request.binding))
        return false;
    const auto candidate = m_candidates.find(route->candidate->token.serial());
    // The candidate's request also depends on the active route: once that has a new generation,
    // the candidate no longer counts.
    return candidate != m_candidates.end() && candidate->second.request == request
           && candidate->second.availability.isPresent() && route->generation == route->candidate->baseGeneration;
}

PreparedCandidateCommit OutputRoutingStore::prepareCandidatePersist(const CandidateReservation &reservation)
{
    const CandidateState &candidate = requireCurrentCandidate(reservation);
    if (!candidate.verification || !candidate.request)
        stateError("candidate requires explicit verification");
    // The verified number must still be the newest. If A is verified at 6 and B at 7, preparing A
    // fails, as its snapshot would carry a number already passed.
    if (m_generation != candidate.request->generation.value)
        stateError("candidate generation is stale");
    std::vector<OutputBinding> bindings;
    // Swaps one binding in place and changes nothing in the store. With A on x, B on y and a
    // candidate A on z, the snapshot holds A on z and B on y.
    for (const auto &route : m_routes)
        bindings.push_back(route.binding.deviceId == reservation.binding.deviceId ? reservation.binding : route.binding);
    return {reservation, *candidate.request,
            OutputRoutingSnapshot(candidate.request->generation.value, std::move(bindings))};
}

ActivationRequest OutputRoutingStore::commitPreparedCandidate(const PreparedCandidateCommit &commit)
{
    const CandidateState &candidate = requireCurrentCandidate(commit.reservation);
    // If the endpoint went missing since the preparation, verification and request are empty and
    // the commit is refused.
    bool fresh = candidate.verification && candidate.request == commit.request
                 && commit.snapshot.generation() == commit.request.generation.value;
    if (fresh) {
        // The expected bindings are built again from the present routes, so a route added or
        // changed since the preparation shows up as a difference. Both sides pass through
        // OutputRoutingSnapshot, which makes them comparable.
        std::vector<OutputBinding> expected;
        for (const auto &route : m_routes)
            expected.push_back(route.binding.deviceId == commit.reservation.binding.deviceId ? commit.reservation.binding
                                                                                             : route.binding);
        fresh = OutputRoutingSnapshot(commit.snapshot.generation(), std::move(expected)).bindings()
                == commit.snapshot.bindings();
    }
    if (!fresh)
        stateError("prepared candidate is stale");
    if (m_generation != commit.request.generation.value)
        stateError("prepared candidate generation is stale");

    OutputRouteState &route = requireRoute(commit.reservation.binding.deviceId);
    // A copy is needed because `candidate` refers to the map entry that is erased a few lines
    // below.
    const CandidateState done = candidate;
    m_reservations.erase(route.binding.endpointId.text());
    // Turns the candidate's hold into a binding without a moment in which the new endpoint is
    // free; the old endpoint was given up just before.
    m_reservations.insert_or_assign(done.reservation.binding.endpointId.text(),
                                    Reservation{Reservation::Kind::binding, done.reservation.binding.deviceId, {}});
    m_candidates.erase(done.reservation.token.serial());
    // Verification and request move over to the route, so the activation request given out before
    // the commit stays current. The candidate field ends up empty.
    route = OutputRouteState{done.reservation.binding, done.request->generation, done.availability,
                             done.verification, done.request, {}};
    const OutputRouteState state = route;
    publish(state);
    return *done.request;
}

void OutputRoutingStore::rollbackCandidate(const CandidateReservation &reservation)
{
    const auto candidate = m_candidates.find(reservation.token.serial());
    if (candidate == m_candidates.end() || !(candidate->second.reservation == reservation))
        stateError("candidate is not reserved");
    OutputRouteState *route = routeOf(reservation.binding.deviceId);
    // Unlike requireCurrentCandidate(), this does not compare generations: a candidate that has
    // become stale must still be removable, or its endpoint would stay held.
    if (!route || route->candidate != reservation)
        stateError("candidate is no longer current for its device");

    // Candidate, reservation and the route's own mark go together. The active binding was never
    // touched, and the generation raised by a verification stays raised.
    m_candidates.erase(candidate);
    m_reservations.erase(reservation.binding.endpointId.text());
    route->candidate.reset();
    const OutputRouteState state = *route;
    publish(state);
}

// ---- listen tests ----

DiagnosticReservation OutputRoutingStore::reserveDiagnostic(const EndpointId &endpointId,
                                                            const std::optional<PlaybackHostDeviceId> &forDevice)
{
    expireDiagnostics();
    const auto held = m_reservations.find(endpointId.text());
    // True only when the endpoint is bound to the very device the test is for. An endpoint held as
    // that device's candidate does not qualify and is refused below.
    const bool ownRoute = forDevice && held != m_reservations.end() && held->second.kind == Reservation::Kind::binding
        && held->second.deviceId == *forDevice;
    if (!ownRoute)
        requireEndpointFree(endpointId);
    else if (m_ownRouteDiagnostics.contains(endpointId.text()))
        throw endpointAlreadyReserved();
    const DiagnosticReservation reservation{RoutingToken::fresh(), endpointId,
                                            m_clock->monotonicNow() + kDiagnosticHold};
    // The binding already occupies the endpoint's single entry in m_reservations, where emplace()
    // would change nothing, so a test on a player's own route is kept in a map of its own.
    if (ownRoute)
        m_ownRouteDiagnostics.emplace(endpointId.text(), reservation);
    else
        m_reservations.emplace(endpointId.text(), Reservation{Reservation::Kind::diagnostic, {}, reservation});
    return reservation;
}

void OutputRoutingStore::releaseDiagnostic(const DiagnosticReservation &reservation)
{
    // The hold may have lapsed already; then nothing is left to release and the call simply ends.
    expireDiagnostics();
    const auto held = m_reservations.find(reservation.endpointId.text());
    if (held != m_reservations.end() && held->second.kind == Reservation::Kind::diagnostic
        && held->second.diagnostic->token == reservation.token)
        m_reservations.erase(held);
    const auto own = m_ownRouteDiagnostics.find(reservation.endpointId.text());
    if (own != m_ownRouteDiagnostics.end() && own->second.token == reservation.token)
        m_ownRouteDiagnostics.erase(own);
}

} // namespace qavi
