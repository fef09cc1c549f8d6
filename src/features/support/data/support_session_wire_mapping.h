#pragma once

// Two-way mapping between the support records and the gateway's wire messages. Every failure is a
// StateError with a fixed text; nothing is repaired beyond the documented defaults.

#include "features/support/domain/support_session.h"
#include "features/support/domain/support_session_gateway.h"
#include "qavi/music/v1/gateway.pb.h"

namespace qavi {

// "invalid support session response" without id, device id or expiry; "invalid support scope"
// for a scope this build does not know (the whole session is refused).
SupportSession supportSessionFromProto(const music::v1::SupportSession &message);

music::v1::SupportSessionScope supportScopeToProto(SupportSessionScope scope);
std::vector<music::v1::SupportSessionScope> supportScopesToProto(const SupportScopes &scopes);
music::v1::SupportSessionEndReason supportEndReasonToProto(SupportSessionEndReason reason);

music::v1::CommandResult supportCommandResultToProto(const SupportCommandResult &result);
SupportCommandResult supportCommandResultFromProto(const music::v1::CommandResult &message);

SupportLifecycleCommand supportLifecycleCommandFromProto(const music::v1::DeviceCommand &command);

} // namespace qavi
