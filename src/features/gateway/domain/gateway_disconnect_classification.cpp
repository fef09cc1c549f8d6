/*
 * Maps the exception that ended a stream to a disconnect category by rethrowing it and letting the
 * first matching handler decide. The order of the handlers therefore matters for an exception that
 * would fit more than one of them.
 */
#include "features/gateway/domain/gateway_disconnect_classification.h"

#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"

#include <system_error>

namespace qavi {

GatewayDisconnectCategory classifyGatewayDisconnect(std::exception_ptr error)
{
    // rethrow_exception() needs a non-null pointer, so a missing error is answered before the try
    // block.
    if (!error)
        return GatewayDisconnectCategory::unknown;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return GatewayDisconnectCategory::timeout;
    } catch (const TransportFailureBase &failure) {
        // A transport failure can itself be a time-out; this TimeoutError is Qt's network error
        // code, not the exception class caught above.
        return failure.networkError() == QNetworkReply::TimeoutError ? GatewayDisconnectCategory::timeout
                                                                     : GatewayDisconnectCategory::network;
    } catch (const ConnectError &connectError) {
        switch (connectError.code()) {
        case ConnectCode::permissionDenied:
        case ConnectCode::unauthenticated:
            return GatewayDisconnectCategory::authRejected;
        case ConnectCode::deadlineExceeded:
            return GatewayDisconnectCategory::timeout;
        case ConnectCode::unavailable:
            return GatewayDisconnectCategory::network;
        default:
            // A service's error is neither a socket nor an HTTP failure.
            return GatewayDisconnectCategory::unknown;
        }
    } catch (const std::system_error &) {
        return GatewayDisconnectCategory::network;
    } catch (...) {
        return GatewayDisconnectCategory::unknown;
    }
}

} // namespace qavi
