#pragma once

// The in-memory authority over the host's output routing: which player owns which endpoint,
// whether that endpoint is present and verified by the user, and which activation request the
// player's audio must present to be routed there. It also holds the short-lived reservations of a
// rebind candidate and of a two-second listen test, and the one removal in progress. Every change
// of a route that affects which audio may play advances the routing generation, so whatever was
// issued or persisted for an older generation is refused, never repaired.
//
// One store per host process; every operation is synchronous, so each one is atomic. A refusal is
// thrown before anything changes (only expired listen-test holds may already be gone): StateError
// for conflicts and stale values, ArgumentError for bad input, RecordFormatError for a restored
// snapshot whose bindings are not exclusive.

#include "core/async/clock.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qavi {

class OutputRoutingStore : public QObject {
    Q_OBJECT

public:
    // How long a listen test may hold an endpoint unless released earlier.
    static constexpr std::chrono::seconds kDiagnosticHold{2};

    explicit OutputRoutingStore(const Clock &clock, QObject *parent = nullptr);
    ~OutputRoutingStore() override;

    // ---- reading ----
    const std::vector<OutputRouteState> &states() const { return m_routes; }
    std::optional<OutputRouteState> stateFor(const PlaybackHostDeviceId &deviceId) const;
    // The current generation and every route's binding; refused while a candidate exists or a
    // removal is prepared ("an output transaction requires its prepared snapshot").
    OutputRoutingSnapshot snapshot() const;
    // The current generation, or 1 before the first one.
    RoutingGeneration diagnosticGeneration() const;
    RoutingGeneration currentGeneration() const { return {m_generation}; }

    // ---- routes ----
    // Starts from a persisted snapshot: every route missing and unverified until reported again.
    void restore(const OutputRoutingSnapshot &snapshot);
    // Gives a player without a route its first endpoint (present, unverified).
    OutputRouteState reserve(const OutputBinding &binding, const EndpointAvailability &availability);
    // Records the user's verification of the bound endpoint and issues a new activation request.
    ActivationRequest verifyAndContinue(const PlaybackHostDeviceId &deviceId, const EndpointVerification &verification);
    // Records whether an endpoint is present; the route's new state when the endpoint is a route's.
    std::optional<OutputRouteState> reportAvailability(const EndpointAvailability &availability);
    // Reports every routed and candidate endpoint as present (in `present`) or missing.
    void reconcilePresentEndpoints(const std::set<QString> &present);

    PreparedRouteRemoval prepareRemoval(const PlaybackHostDeviceId &deviceId);
    void commitRemoval(const PreparedRouteRemoval &removal);
    void abortRemoval(const PreparedRouteRemoval &removal);

    // ---- rebind candidates ----
    CandidateReservation reserveCandidate(const PlaybackHostDeviceId &deviceId, const EndpointAvailability &availability);
    ActivationRequest verifyCandidate(const CandidateReservation &reservation, const EndpointVerification &verification);
    bool isActivationRequestCurrent(const PlaybackHostDeviceId &deviceId, const ActivationRequest &request) const;
    PreparedCandidateCommit prepareCandidatePersist(const CandidateReservation &reservation);
    ActivationRequest commitPreparedCandidate(const PreparedCandidateCommit &commit);
    void rollbackCandidate(const CandidateReservation &reservation);

    // ---- listen tests ----
    // Holds a free endpoint for a listen test. A test made for a player may also use the endpoint
    // that player's own route holds (its route keeps every other player off it, and the test's
    // hold keeps them off for the test's length even if the route goes meanwhile); any other
    // binding, a candidate or another listen test refuses it.
    DiagnosticReservation reserveDiagnostic(const EndpointId &endpointId,
                                            const std::optional<PlaybackHostDeviceId> &forDevice = std::nullopt);
    void releaseDiagnostic(const DiagnosticReservation &reservation);

Q_SIGNALS:
    // A route's new (or re-checked) state. Listeners re-read the store rather than trust the event alone.
    void changed(const OutputRouteState &state);

private:
    struct Reservation {
        enum class Kind { binding, candidate, diagnostic } kind;
        std::optional<PlaybackHostDeviceId> deviceId;      // binding and candidate
        std::optional<DiagnosticReservation> diagnostic;   // diagnostic
    };
    struct CandidateState {
        CandidateReservation reservation;
        EndpointAvailability availability;
        std::optional<EndpointVerification> verification;
        std::optional<ActivationRequest> request;
    };

    OutputRouteState *routeOf(const PlaybackHostDeviceId &deviceId);
    const OutputRouteState *routeOf(const PlaybackHostDeviceId &deviceId) const;
    OutputRouteState &requireRoute(const PlaybackHostDeviceId &deviceId);
    CandidateState &requireCurrentCandidate(const CandidateReservation &reservation);
    void requireEndpointFree(const EndpointId &endpointId) const;
    // The next generation, without taking it yet; "routing generation is exhausted" at the end.
    RoutingGeneration nextGeneration() const;
    void expireDiagnostics();
    void store(const OutputRouteState &state);
    void publish(const OutputRouteState &state);

    const Clock *m_clock;
    std::vector<OutputRouteState> m_routes;              // insertion order
    std::map<QString, Reservation> m_reservations;       // by endpoint id text
    std::map<std::uint64_t, CandidateState> m_candidates; // by token, in reservation order
    // Listen tests on an endpoint that the tested player's own route holds, by endpoint id text.
    std::map<QString, DiagnosticReservation> m_ownRouteDiagnostics;
    std::optional<PreparedRouteRemoval> m_removal;
    std::int64_t m_generation = 0;
};

} // namespace qavi
