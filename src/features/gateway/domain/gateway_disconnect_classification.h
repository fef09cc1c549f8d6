#pragma once

#include "features/gateway/domain/gateway_connection_snapshot.h"

#include <exception>
#include <stdexcept>

namespace qavi {

// Stands for a stream that the service ended without an error; only ever classified.
class GatewayConnectionClosed : public std::runtime_error {
public:
    GatewayConnectionClosed() : std::runtime_error("gateway stream closed") {}
};

// Why a stream dropped, first match wins:
// 1. a time-out of the platform (our TimeoutError, a network time-out) -> timeout;
// 2. a ConnectError: permission denied or unauthenticated -> authRejected, deadline exceeded ->
//    timeout, unavailable -> network; any other code goes on to 3;
// 3. a socket or HTTP failure (TransportFailureBase, std::system_error) -> network;
// 4. anything else, GatewayConnectionClosed included -> unknown.
GatewayDisconnectCategory classifyGatewayDisconnect(std::exception_ptr error);

} // namespace qavi
