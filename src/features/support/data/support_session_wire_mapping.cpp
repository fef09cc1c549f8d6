/*
 * Converts support sessions, command results and lifecycle commands between the protobuf messages
 * and the app's own records. Strictness differs by field: missing ids, unknown scopes and unknown
 * result codes throw StateError, while unknown states, reason categories and command types fall
 * back to a general value. Some enums are converted by shifting their number by one, others by a
 * switch or a table, so a new enum value has to be added in the way its enum is handled.
 */
#include "features/support/data/support_session_wire_mapping.h"

#include "core/utils/argument_error.h"
#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi {

namespace v1 = music::v1;
using music::v1::fromTimestamp;
using music::v1::toTimestamp;
using music::v1::wireText;

namespace {

// An unknown scope throws instead of being skipped, so a single one makes the whole session
// invalid.
SupportSessionScope scopeFromWire(int value)
{
    switch (value) {
    case v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL:
        return SupportSessionScope::playbackControl;
    case v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS:
        return SupportSessionScope::diagnostics;
    case v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS:
        return SupportSessionScope::liveLogs;
    default:
        throw StateError(QStringLiteral("invalid support scope"));
    }
}

SupportScopes scopesFromWire(const google::protobuf::RepeatedField<int> &values)
{
    SupportScopes scopes;
    for (const int value : values)
        scopes.insert(scopeFromWire(value));
    return scopes;
}

// The app's enum starts one lower than the wire enum and must keep the same order: wire number 2
// becomes 1 here. The range check comes before the cast, and a value outside it means no reason,
// not an error.
std::optional<SupportSessionEndReason> endReasonFromWire(int value)
{
    if (value >= v1::SUPPORT_SESSION_END_REASON_NORMAL && value <= v1::SUPPORT_SESSION_END_REASON_OWNERSHIP_CHANGED)
        return static_cast<SupportSessionEndReason>(value - 1);
    return std::nullopt;
}

} // namespace

SupportSession supportSessionFromProto(const v1::SupportSession &message)
{
    // Protobuf gives an unset string field as empty, so the empty test also catches a missing id.
    // The expiry time is required too, because it is converted below without a further check.
    if (message.id().empty() || message.device_id().empty() || !message.has_expires_at())
        throw StateError(QStringLiteral("invalid support session response"));
    SupportSession session;
    session.id = wireText(message.id());
    session.deviceId = wireText(message.device_id());
    // Declined, expired and ended all become the phase ended, and so does any state unknown here,
    // so an unexpected state is never taken for a running session.
    switch (message.state()) {
    case v1::SUPPORT_SESSION_STATE_PENDING:
        session.phase = SupportSessionPhase::pending;
        break;
    case v1::SUPPORT_SESSION_STATE_APPROVED:
        session.phase = SupportSessionPhase::approved;
        break;
    case v1::SUPPORT_SESSION_STATE_ACTIVE:
        session.phase = SupportSessionPhase::active;
        break;
    case v1::SUPPORT_SESSION_STATE_RESTORING:
        session.phase = SupportSessionPhase::restoring;
        break;
    default:
        session.phase = SupportSessionPhase::ended;
        break;
    }
    // The same state is read a second time to keep how the session ended. DECLINED, for example,
    // gives the phase ended with the terminal state declined; an unknown state also has the phase
    // ended but leaves terminalState at its initial value.
    switch (message.state()) {
    case v1::SUPPORT_SESSION_STATE_DECLINED:
        session.terminalState = SupportSessionTerminalState::declined;
        break;
    case v1::SUPPORT_SESSION_STATE_EXPIRED:
        session.terminalState = SupportSessionTerminalState::expired;
        break;
    case v1::SUPPORT_SESSION_STATE_ENDED:
        session.terminalState = SupportSessionTerminalState::ended;
        break;
    default:
        break;
    }
    // Both lists go through the strict scope conversion, so an unknown scope in either one throws
    // and no session is returned.
    session.requestedScopes = scopesFromWire(message.requested_scopes());
    session.approvedScopes = scopesFromWire(message.approved_scopes());
    // A missing request time becomes a default UtcTime, whereas missing approval and end times
    // leave their fields untouched.
    session.requestedAt = message.has_requested_at() ? fromTimestamp(message.requested_at()) : UtcTime{};
    if (message.has_approved_at())
        session.approvedAt = fromTimestamp(message.approved_at());
    if (message.has_ended_at())
        session.endedAt = fromTimestamp(message.ended_at());
    session.expiresAt = fromTimestamp(message.expires_at());
    // Unknown and unset categories both count as other, so a new category on the server does not
    // break reading the session.
    switch (message.reason_category()) {
    case v1::SUPPORT_SESSION_REASON_CATEGORY_CONNECTIVITY:
        session.reasonCategory = SupportSessionReasonCategory::connectivity;
        break;
    case v1::SUPPORT_SESSION_REASON_CATEGORY_PLAYBACK:
        session.reasonCategory = SupportSessionReasonCategory::playback;
        break;
    case v1::SUPPORT_SESSION_REASON_CATEGORY_DIAGNOSTICS:
        session.reasonCategory = SupportSessionReasonCategory::diagnostics;
        break;
    default:
        session.reasonCategory = SupportSessionReasonCategory::other;
        break;
    }
    session.endReason = endReasonFromWire(message.end_reason());
    session.requesterDisplayName = wireText(message.requester_display_name());
    session.note = wireText(message.note());
    session.requestedDuration = std::chrono::seconds(message.requested_duration_seconds());
    return session;
}

v1::SupportSessionScope supportScopeToProto(SupportSessionScope scope)
{
    // The switch has no default, which lets the compiler warn when a scope is added without a
    // case. The return after it is reached only by a number outside the enum.
    switch (scope) {
    case SupportSessionScope::playbackControl:
        return v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL;
    case SupportSessionScope::diagnostics:
        return v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS;
    case SupportSessionScope::liveLogs:
        return v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS;
    }
    return v1::SUPPORT_SESSION_SCOPE_UNSPECIFIED;
}

// The list follows the order given by inOrder(), not the order in which scopes were inserted.
std::vector<v1::SupportSessionScope> supportScopesToProto(const SupportScopes &scopes)
{
    std::vector<v1::SupportSessionScope> wire;
    for (const auto scope : scopes.inOrder())
        wire.push_back(supportScopeToProto(scope));
    return wire;
}

// The inverse of endReasonFromWire(): the number 2 here goes out as 3 and comes back as 2.
// Reordering either enum would silently change the meaning.
v1::SupportSessionEndReason supportEndReasonToProto(SupportSessionEndReason reason)
{
    return static_cast<v1::SupportSessionEndReason>(static_cast<int>(reason) + 1);
}

namespace {

// One table serves both directions, so a reason added here works for sending and receiving. Each
// value must appear once on its side, because both loops run to the end and the last match would
// win.
constexpr std::pair<SupportCommandResultReason, v1::CommandResultReason> kReasons[] = {
    {SupportCommandResultReason::none, v1::COMMAND_RESULT_REASON_NONE},
    {SupportCommandResultReason::unsupportedCommand, v1::COMMAND_RESULT_REASON_UNSUPPORTED_COMMAND},
    {SupportCommandResultReason::sessionMissing, v1::COMMAND_RESULT_REASON_SESSION_MISSING},
    {SupportCommandResultReason::sessionExpired, v1::COMMAND_RESULT_REASON_SESSION_EXPIRED},
    {SupportCommandResultReason::scopeMismatch, v1::COMMAND_RESULT_REASON_SCOPE_MISMATCH},
    {SupportCommandResultReason::processMismatch, v1::COMMAND_RESULT_REASON_PROCESS_MISMATCH},
    {SupportCommandResultReason::localOverride, v1::COMMAND_RESULT_REASON_LOCAL_OVERRIDE},
    {SupportCommandResultReason::stationUnavailable, v1::COMMAND_RESULT_REASON_STATION_UNAVAILABLE},
    {SupportCommandResultReason::restoreFailed, v1::COMMAND_RESULT_REASON_RESTORE_FAILED},
    {SupportCommandResultReason::restorePartial, v1::COMMAND_RESULT_REASON_RESTORE_PARTIAL},
    {SupportCommandResultReason::applicationFailed, v1::COMMAND_RESULT_REASON_APPLICATION_FAILED},
};

} // namespace

v1::CommandResult supportCommandResultToProto(const SupportCommandResult &result)
{
    v1::CommandResult wire;
    wire.set_command_id(result.commandId.toStdString());
    // The status uses the same shift by one as the end reason, undone in
    // supportCommandResultFromProto().
    wire.set_status(static_cast<v1::CommandResultStatus>(static_cast<int>(result.status) + 1));
    // A reason without a row in the table would leave the wire field at its default; no error is
    // raised on this side.
    for (const auto &[domain, onWire] : kReasons) {
        if (domain == result.reason)
            wire.set_reason(onWire);
    }
    *wire.mutable_applied_at() = toTimestamp(result.appliedAt);
    wire.set_support_session_id(result.supportSessionId.toStdString());
    wire.set_client_instance_id(result.clientInstanceId.toStdString());
    return wire;
}

SupportCommandResult supportCommandResultFromProto(const v1::CommandResult &message)
{
    if (message.support_session_id().empty() || message.client_instance_id().empty())
        throw StateError(QStringLiteral("invalid support command result response"));
    const int status = message.status();
    // The bounds are checked before the number is shifted and cast, so no value outside the app's
    // enum can arise. This relies on the statuses between APPLIED and FAILED being contiguous.
    if (status < v1::COMMAND_RESULT_STATUS_APPLIED || status > v1::COMMAND_RESULT_STATUS_FAILED)
        throw StateError(QStringLiteral("invalid support command result status"));
    std::optional<SupportCommandResultReason> reason;
    for (const auto &[domain, onWire] : kReasons) {
        if (onWire == message.reason())
            reason = domain;
    }
    // Receiving is stricter than sending: a reason with no row in the table rejects the whole
    // result.
    if (!reason)
        throw StateError(QStringLiteral("invalid support command result reason"));
    SupportCommandResult result;
    result.commandId = wireText(message.command_id());
    result.status = static_cast<SupportCommandResultStatus>(status - 1);
    result.reason = *reason;
    result.appliedAt = message.has_applied_at() ? fromTimestamp(message.applied_at()) : UtcTime{};
    result.supportSessionId = wireText(message.support_session_id());
    result.clientInstanceId = wireText(message.client_instance_id());
    return result;
}

// Rejects nothing itself. An unknown type becomes other and missing times stay unset, so the
// caller has to decide whether the command can be used.
SupportLifecycleCommand supportLifecycleCommandFromProto(const v1::DeviceCommand &command)
{
    SupportLifecycleCommand out;
    switch (command.type()) {
    case v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION:
        out.type = SupportLifecycleCommand::Type::request;
        break;
    case v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED:
        out.type = SupportLifecycleCommand::Type::activated;
        break;
    case v1::COMMAND_TYPE_END_SUPPORT_SESSION:
        out.type = SupportLifecycleCommand::Type::end;
        break;
    default:
        out.type = SupportLifecycleCommand::Type::other;
        break;
    }
    // Any origin other than support, including an unset one, gives false.
    out.fromSupport = command.origin() == v1::COMMAND_ORIGIN_QAVI_SUPPORT;
    out.commandId = wireText(command.command_id());
    out.supportSessionId = wireText(command.support_session_id());
    out.targetClientInstanceId = wireText(command.target_client_instance_id());
    if (command.has_issued_at())
        out.issuedAt = fromTimestamp(command.issued_at());
    if (command.has_expires_at())
        out.expiresAt = fromTimestamp(command.expires_at());
    return out;
}

} // namespace qavi
