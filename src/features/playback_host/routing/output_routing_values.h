#pragma once

// The values of the host's output routing: which player plays on which audio output (endpoint),
// and the generation that every persisted or activated routing value carries.

#include "core/async/clock.h"

#include <QString>

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace qavi {

// A player of the host. parse(): non-empty, trimmed, no control characters, else RecordFormatError
// "invalid device identifier".
class PlaybackHostDeviceId {
public:
    static PlaybackHostDeviceId parse(const QString &text);
    const QString &text() const { return m_text; }
    bool operator==(const PlaybackHostDeviceId &) const = default;

private:
    explicit PlaybackHostDeviceId(QString text) : m_text(std::move(text)) {}
    QString m_text;
};

// An audio output of the sound server, by its stable id (kept in its letter case). parse(): the
// same rules ("invalid Linux endpoint identifier"), and none of the words that stand for "whatever
// the default is" in any letter case ("default or automatic endpoint is not allowed"): a player is
// always routed to one named output. The id is never printed: toString() is "EndpointId(<redacted>)".
class EndpointId {
public:
    static EndpointId parse(const QString &text);
    const QString &text() const { return m_text; }
    QString toString() const { return QStringLiteral("EndpointId(<redacted>)"); }
    bool operator==(const EndpointId &) const = default;

private:
    explicit EndpointId(QString text) : m_text(std::move(text)) {}
    QString m_text;
};

struct RoutingGeneration {
    std::int64_t value = 0;
    auto operator<=>(const RoutingGeneration &) const = default;
};

struct OutputBinding {
    PlaybackHostDeviceId deviceId;
    EndpointId endpointId;
    bool operator==(const OutputBinding &) const = default;
};

// What a player's audio must present to be routed to its output: valid only while its generation
// is current.
struct ActivationRequest {
    OutputBinding binding;
    RoutingGeneration generation;
    bool operator==(const ActivationRequest &) const = default;
};

enum class EndpointPresence { present, missing };

// What the host last learned about one endpoint.
struct EndpointAvailability {
    EndpointId endpointId;
    EndpointPresence presence;
    bool isPresent() const { return presence == EndpointPresence::present; }
    bool operator==(const EndpointAvailability &) const = default;
};

// The endpoint that the user explicitly confirmed for a player.
struct EndpointVerification {
    EndpointId endpointId;
    bool operator==(const EndpointVerification &) const = default;
};

// Identity of one reservation or transaction: equal only to itself and its copies.
class RoutingToken {
public:
    static RoutingToken fresh();
    bool operator==(const RoutingToken &) const = default;
    std::uint64_t serial() const { return m_serial; }

private:
    explicit RoutingToken(std::uint64_t serial) : m_serial(serial) {}
    std::uint64_t m_serial;
};

// One rebind candidate: the player, the endpoint it may move to, and the route generation it was
// reserved at.
struct CandidateReservation {
    RoutingToken token;
    OutputBinding binding;
    RoutingGeneration baseGeneration;
    bool operator==(const CandidateReservation &) const = default;
};

// One player's route. The availability always names the binding's endpoint.
struct OutputRouteState {
    OutputBinding binding;
    RoutingGeneration generation;
    EndpointAvailability availability;
    std::optional<EndpointVerification> verification;
    std::optional<ActivationRequest> activationRequest;
    std::optional<CandidateReservation> candidate;
    bool operator==(const OutputRouteState &) const = default;
};

// A listen test's hold on an endpoint. It ends at a monotonic instant, so a wall clock set back
// cannot stretch it.
struct DiagnosticReservation {
    RoutingToken token;
    EndpointId endpointId;
    MonotonicTime expiresAt;
    bool operator==(const DiagnosticReservation &) const = default;
};

// The persisted form of the routing: the generation and the bindings sorted by device id (UTF-16
// code units). ArgumentError("generation", "must not be negative").
class OutputRoutingSnapshot {
public:
    OutputRoutingSnapshot(std::int64_t generation, std::vector<OutputBinding> bindings);
    std::int64_t generation() const { return m_generation; }
    const std::vector<OutputBinding> &bindings() const { return m_bindings; }
    bool operator==(const OutputRoutingSnapshot &) const = default;

private:
    std::int64_t m_generation;
    std::vector<OutputBinding> m_bindings;
};

// One prepared removal: the snapshot to persist before the route goes away.
struct PreparedRouteRemoval {
    PlaybackHostDeviceId deviceId;
    OutputRoutingSnapshot snapshot;
    RoutingToken token;
};

// A verified candidate ready to be persisted.
struct PreparedCandidateCommit {
    CandidateReservation reservation;
    ActivationRequest request;
    OutputRoutingSnapshot snapshot;
};

} // namespace qavi
