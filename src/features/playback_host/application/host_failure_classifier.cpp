/*
 * Sorts an exception that reached the host's boundary into the kind a screen presents and, for a
 * failed recovery, into the reason it can be tried again. toHostPresentationFailure keeps a
 * failure that is already classified and hands others to classifyHostPresentationFailure, which
 * asks isHostNetworkFailure before it looks at the exception's own type. hostRecoveryRetryAfter
 * starts from that result and searches the chain of causes where the kind is too coarse. No state
 * is kept between calls, and a null pointer is accepted: it is no network failure, has the kind
 * unknown and gives the retry reason failed.
 */
#include "features/playback_host/application/host_failure_classifier.h"

#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/provisioning_operation_store.h"

#include <system_error>

namespace qavi {

namespace {

// Null comes back both for an error that carries no nested exception and for one whose nested
// pointer is itself null; either ends the loops that follow the causes.
std::exception_ptr nestedCause(const std::exception &error)
{
    const auto *nested = dynamic_cast<const std::nested_exception *>(&error);
    return nested ? nested->nested_ptr() : nullptr;
}

HostPresentationFailureKind kindOfServiceError(const ConnectError &error)
{
    using K = HostPresentationFailureKind;
    switch (error.code()) {
    case ConnectCode::unauthenticated:
    case ConnectCode::permissionDenied:
        return K::authenticationDenied;
    case ConnectCode::resourceExhausted:
        // The code alone cannot tell a rate limit from a full zone, so the exact message decides.
        // A message worded differently falls through to unknown.
        if (error.message() == u"device: provisioning rate limited" || error.message() == u"device: too many pairing attempts")
            return K::rateLimited;
        if (error.message() == u"device: zone at device limit")
            return K::quotaExceeded;
        return K::unknown;
    case ConnectCode::unavailable:
    case ConnectCode::deadlineExceeded:
        return K::networkUnavailable;
    case ConnectCode::unimplemented:
        return K::unsupported;
    default:
        return K::unknown;
    }
}

} // namespace

bool isHostNetworkFailure(const std::exception_ptr &error)
{
    // Causes are followed iteratively, so a long chain cannot exhaust the stack.
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const TransportFailureBase &) {
            return true;
        } catch (const TimeoutError &) {
            return true;
        } catch (const std::system_error &) {
            return true;
        } catch (const ConnectError &serviceError) {
            // Only service errors are looked through. A ConnectError nested over a TimeoutError
            // gives true on the next pass; one without a cause makes the pointer null, which ends
            // the loop with false.
            current = nestedCause(serviceError);
        } catch (...) {
            return false;
        }
    }
    return false;
}

HostPresentationFailureKind classifyHostPresentationFailure(const std::exception_ptr &error)
{
    using K = HostPresentationFailureKind;
    if (!error)
        return K::unknown;
    // Has to come before the handlers below: a permissionDenied service error caused by a
    // transport failure is then networkUnavailable, where its code alone would give
    // authenticationDenied.
    if (isHostNetworkFailure(error))
        return K::networkUnavailable;
    try {
        std::rethrow_exception(error);
    } catch (const ProvisioningOperationStoreException &) {
        return K::recoveryRequired;
    } catch (const ProvisioningAlreadyCompletedException &) {
        return K::recoveryRequired;
    } catch (const ProvisioningRecoveryRequiredException &) {
        return K::recoveryRequired;
    } catch (const ModernProvisioningUnsupportedException &) {
        return K::unsupported;
    } catch (const ConnectError &serviceError) {
        return kindOfServiceError(serviceError);
    } catch (...) {
        return K::unknown;
    }
}

std::optional<HostRecoveryRetry> hostRecoveryRetryAfter(const std::exception_ptr &error)
{
    using K = HostPresentationFailureKind;
    const HostPresentationFailure failure = toHostPresentationFailure(error);
    // Settled before the causes are searched, so that a refusal deeper in the chain cannot make
    // such a setup look worth another try.
    if (failure.kind() == K::recoveryRequired || failure.kind() == K::customerMismatch)
        return std::nullopt;
    if (failure.kind() == K::networkUnavailable || isHostNetworkFailure(error))
        return HostRecoveryRetry::unreachable;
    if (failure.kind() == K::outputUnavailable)
        return HostRecoveryRetry::outputMissing;
    // The refusal, wherever it lies in the chain of causes.
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const HostPresentationFailure &wrapped) {
            // The wrapper's kind was used above; its cause can still say more. A failure of kind
            // unknown around a notFound service error passes through here and ends as refused.
            current = wrapped.cause();
        } catch (const ProvisioningAcknowledgementRefusedException &) {
            return HostRecoveryRetry::refused;
        } catch (const ConnectError &serviceError) {
            switch (serviceError.code()) {
            case ConnectCode::unauthenticated:
            case ConnectCode::permissionDenied:
            case ConnectCode::notFound:
            // What a bare HTTP 404 reads as: a gateway that does not route the call, now.
            case ConnectCode::unimplemented:
                return HostRecoveryRetry::refused;
            default:
                // Another code may have been raised on top of a refusal, so the search goes on
                // with its cause; without one the loop ends and the answer is failed.
                current = nestedCause(serviceError);
            }
        } catch (...) {
            current = nullptr;
        }
    }
    return HostRecoveryRetry::failed;
}

HostPresentationFailure toHostPresentationFailure(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        return failure;
    } catch (...) {
    }
    // A null error throws nothing above and arrives here too, giving a failure of kind unknown
    // with a null cause.
    return HostPresentationFailure(classifyHostPresentationFailure(error), error);
}

} // namespace qavi
