#pragma once

// Which failure kind the host screens see for an error that reaches the host's boundary. The
// screens choose their own texts from the kind and never show the error itself.

#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/presentation/models/host_view_models.h"

#include <exception>
#include <optional>

namespace qavi {

// First matching rule: a network failure (a transport failure of the socket, TLS or HTTP layer, a
// time-out, a failed socket call, or a service error whose cause, followed as deep as it goes, is
// one) is networkUnavailable; an unfinished, unreadable or already completed provisioning is
// recoveryRequired; a service without the current provisioning is unsupported; a service error by
// its code (see the table in the definition); anything else is unknown.
HostPresentationFailureKind classifyHostPresentationFailure(const std::exception_ptr &error);

// A HostPresentationFailure as it is; any other error wrapped with its kind, keeping it as cause.
HostPresentationFailure toHostPresentationFailure(const std::exception_ptr &error);

// Whether the error is a failure to reach the service (the first rule above).
bool isHostNetworkFailure(const std::exception_ptr &error);

// Why a recovery of an unfinished setup failed, when the failure leaves that setup for a later try;
// none when it shows the setup beyond finishing (recoveryRequired: the service reports the player
// removed, the record or draft cannot be read or resumed; customerMismatch). A refusal is a
// refused acknowledgement the service did not confirm, or a service error unauthenticated,
// permission denied, not found, or the unimplemented of a bare HTTP 404.
std::optional<HostRecoveryRetry> hostRecoveryRetryAfter(const std::exception_ptr &error);

} // namespace qavi
