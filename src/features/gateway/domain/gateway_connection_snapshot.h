#pragma once

#include "core/async/clock.h"

#include <QString>

#include <optional>

namespace qavi {

enum class GatewayConnectionState { connecting, connected, reconnecting };

// Why the most recent stream ended; none once a frame arrived after it.
enum class GatewayDisconnectCategory { none, timeout, authRejected, network, unknown };

// "connecting", "connected", "reconnecting".
QString gatewayConnectionStateName(GatewayConnectionState state);
// "none", "timeout", "authRejected", "network", "unknown".
QString gatewayDisconnectCategoryName(GatewayDisconnectCategory category);

// What a copy of a snapshot changes; a field left empty keeps the current value.
struct GatewayConnectionChanges {
    std::optional<GatewayConnectionState> state = std::nullopt;
    std::optional<UtcTime> lastFrameAt = std::nullopt;
    std::optional<UtcTime> lastCommandAt = std::nullopt;
    std::optional<UtcTime> lastKeepaliveAt = std::nullopt;
    std::optional<GatewayDisconnectCategory> lastDisconnectCategory = std::nullopt;
    std::optional<bool> periodicHealthEnabled = std::nullopt;
};

// The state of the device's gateway connection as the health banner and the diagnostics read it.
struct GatewayConnectionSnapshot {
    GatewayConnectionState state = GatewayConnectionState::connecting;
    QString clientInstanceId;
    std::optional<UtcTime> lastFrameAt = std::nullopt;
    std::optional<UtcTime> lastCommandAt = std::nullopt;
    std::optional<UtcTime> lastKeepaliveAt = std::nullopt;
    GatewayDisconnectCategory lastDisconnectCategory = GatewayDisconnectCategory::none;
    bool periodicHealthEnabled = false;

    bool operator==(const GatewayConnectionSnapshot &) const = default;

    // Connecting, no times, category none, periodic health off.
    static GatewayConnectionSnapshot initial(QString clientInstanceId);

    // A copy with the given fields replaced; a time once set is never cleared, and the client
    // instance id is always kept.
    GatewayConnectionSnapshot copyWith(const GatewayConnectionChanges &changes) const;
};

} // namespace qavi
