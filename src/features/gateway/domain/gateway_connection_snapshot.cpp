/*
 * Gives the connection enums fixed texts and derives new snapshots from existing ones. initial()
 * fills in only the instance id and leaves the rest at the member defaults, while copyWith() lays
 * a set of changes over a copy and leaves the original untouched.
 */
#include "features/gateway/domain/gateway_connection_snapshot.h"

namespace qavi {

QString gatewayConnectionStateName(GatewayConnectionState state)
{
    switch (state) {
    case GatewayConnectionState::connecting:
        return QStringLiteral("connecting");
    case GatewayConnectionState::connected:
        return QStringLiteral("connected");
    case GatewayConnectionState::reconnecting:
        return QStringLiteral("reconnecting");
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not named here.
    return {};
}

QString gatewayDisconnectCategoryName(GatewayDisconnectCategory category)
{
    switch (category) {
    case GatewayDisconnectCategory::none:
        return QStringLiteral("none");
    case GatewayDisconnectCategory::timeout:
        return QStringLiteral("timeout");
    case GatewayDisconnectCategory::authRejected:
        return QStringLiteral("authRejected");
    case GatewayDisconnectCategory::network:
        return QStringLiteral("network");
    case GatewayDisconnectCategory::unknown:
        return QStringLiteral("unknown");
    }
    return {};
}

GatewayConnectionSnapshot GatewayConnectionSnapshot::initial(QString clientInstanceId)
{
    GatewayConnectionSnapshot snapshot;
    snapshot.clientInstanceId = std::move(clientInstanceId);
    return snapshot;
}

GatewayConnectionSnapshot GatewayConnectionSnapshot::copyWith(const GatewayConnectionChanges &changes) const
{
    GatewayConnectionSnapshot copy = *this;
    if (changes.state)
        copy.state = *changes.state;
    if (changes.lastFrameAt)
        copy.lastFrameAt = changes.lastFrameAt;
    if (changes.lastCommandAt)
        copy.lastCommandAt = changes.lastCommandAt;
    if (changes.lastKeepaliveAt)
        copy.lastKeepaliveAt = changes.lastKeepaliveAt;
    if (changes.lastDisconnectCategory)
        copy.lastDisconnectCategory = *changes.lastDisconnectCategory;
    // Tests whether a value was given, not the value itself: a change holding false does turn
    // periodic health off.
    if (changes.periodicHealthEnabled)
        copy.periodicHealthEnabled = *changes.periodicHealthEnabled;
    return copy;
}

} // namespace qavi
