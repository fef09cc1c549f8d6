#pragma once

// Which failure kind the host screens see for an error that reaches the host's boundary. The
// screens choose their own texts from the kind and never show the error itself.

#include "features/playback_host/presentation/models/host_setup_models.h"

#include <exception>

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

} // namespace qavi
