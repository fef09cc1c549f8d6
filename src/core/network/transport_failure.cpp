/*
 * Reduces network failures to a small set of kinds and decides separately whether a retry makes
 * sense. The overloads taking an exception_ptr rethrow it to find its type, then hand the evidence
 * to the narrower classifiers for Qt errors, TLS handshakes, errno values and resolver codes. The
 * functions keep no state, so the results depend only on the evidence passed in. The order of the
 * checks matters, since one failure can carry several kinds of evidence.
 */
#include "core/network/transport_failure.h"

#include "core/async/errors.h"
#include "core/network/connect_error.h"

#include <cerrno>
#include <netdb.h>
#include <system_error>

namespace qavi {

QString transportFailureKindName(TransportFailureKind kind)
{
    const char *name = "other";
    switch (kind) {
    case TransportFailureKind::timedOut: name = "timedOut"; break;
    case TransportFailureKind::dnsFailure: name = "dnsFailure"; break;
    case TransportFailureKind::connectFailed: name = "connectFailed"; break;
    case TransportFailureKind::certificateInvalid: name = "certificateInvalid"; break;
    case TransportFailureKind::tlsHandshakeFailed: name = "tlsHandshakeFailed"; break;
    case TransportFailureKind::other: name = "other"; break;
    }
    return QStringLiteral("TransportFailureKind.") + QLatin1String(name);
}

// The base class is initialised first, so it reads message before the move into m_message. For an
// empty message what() gives the fallback text while message() stays empty.
TransportFailureBase::TransportFailureBase(QNetworkReply::NetworkError networkError, QString message,
                                           QList<QSslError> sslErrors, std::optional<int> osErrorCode)
    : std::runtime_error(message.isEmpty() ? std::string("Network request failed") : message.toStdString()),
      m_networkError(networkError), m_message(std::move(message)), m_sslErrors(std::move(sslErrors)),
      m_osErrorCode(osErrorCode)
{
}

TransportFailureKind classifyNetworkError(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::TimeoutError:
    case E::ProxyTimeoutError:
        return TransportFailureKind::timedOut;
    case E::HostNotFoundError:
    case E::ProxyNotFoundError:
        return TransportFailureKind::dnsFailure;
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::UnknownNetworkError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError:
        return TransportFailureKind::connectFailed;
    case E::SslHandshakeFailedError:
        return TransportFailureKind::tlsHandshakeFailed;
    // Covers NoError, OperationCanceledError and the HTTP errors. A server's
    // AuthenticationRequiredError lands here, whereas the proxy's counterpart counts as
    // connectFailed.
    default:
        return TransportFailureKind::other;
    }
}

TransportFailureKind classifyTlsHandshake(const QList<QSslError> &sslErrors, const QString &errorText)
{
    for (const auto &error : sslErrors) {
        // An entry holding NoError is no evidence of a bad certificate, so a list of only such
        // entries falls through to the text.
        if (error.error() != QSslError::NoError)
            return TransportFailureKind::certificateInvalid;
    }
    // Catches a rejection known only from its text, for example "certificate verify failed".
    if (errorText.contains(QLatin1String("cert"), Qt::CaseInsensitive))
        return TransportFailureKind::certificateInvalid;
    return TransportFailureKind::tlsHandshakeFailed;
}

TransportFailureKind classifyErrno(int errnoValue)
{
    return errnoValue == ETIMEDOUT ? TransportFailureKind::timedOut : TransportFailureKind::connectFailed;
}

bool isDnsFailure(std::optional<int> resolverOrOsCode, const QString &message)
{
    // The resolver's codes are negative and errno values positive, so one parameter can carry
    // either. A code not listed here doesn't settle the matter; the message is still examined.
    if (resolverOrOsCode) {
        switch (*resolverOrOsCode) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
        case EAI_FAIL:
        case EAI_AGAIN:
            return true;
        default:
            break;
        }
    }
    // Lower-casing makes the match independent of letter case: "Name or service not known" matches
    // through "not known".
    const QString lower = message.toLower();
    return lower.contains(QLatin1String("lookup")) || lower.contains(QLatin1String("unknown host"))
        || lower.contains(QLatin1String("not known")) || lower.contains(QLatin1String("nodename nor servname"));
}

TransportFailureKind classifyTransportFailure(const TransportFailureBase &failure)
{
    const auto error = failure.networkError();
    // Recorded certificate errors outweigh the Qt error: a reply that ends with
    // OperationCanceledError but has a certificate error is certificateInvalid, not other.
    if (error == QNetworkReply::SslHandshakeFailedError || !failure.sslErrors().isEmpty())
        return classifyTlsHandshake(failure.sslErrors(), failure.message());
    const auto kind = classifyNetworkError(error);
    // Only the broad connectFailed is refined. UnknownNetworkError with the text "Unknown host"
    // becomes dnsFailure, and with ETIMEDOUT and no look-up text timedOut; a TimeoutError stays
    // timedOut whatever its message says.
    if (kind == TransportFailureKind::connectFailed) {
        if (isDnsFailure(failure.osErrorCode(), failure.message()))
            return TransportFailureKind::dnsFailure;
        if (failure.osErrorCode() && *failure.osErrorCode() == ETIMEDOUT)
            return TransportFailureKind::timedOut;
    }
    return kind;
}

bool isRetryableNetworkError(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error != QNetworkReply::OperationCanceledError;
}

bool isRetryableTransportError(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered before the try
    // block.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TransportFailureBase &failure) {
        return isRetryableNetworkError(failure.networkError());
    } catch (const TimeoutError &) {
        return true;
    } catch (const std::system_error &) {
        return true;
    } catch (const ConnectError &rpc) {
        switch (rpc.code()) {
        case ConnectCode::unavailable:
        case ConnectCode::deadlineExceeded:
        case ConnectCode::internal:
        case ConnectCode::unknown:
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

TransportFailureKind classifyTransportFailure(std::exception_ptr error)
{
    if (!error)
        return TransportFailureKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const ConnectError &rpc) {
        // std::throw_with_nested throws a type derived from both ConnectError and
        // std::nested_exception, which the dynamic_cast detects. nested_ptr() is null when no
        // exception was being handled at the throw. The cause goes through this same function, so
        // a ConnectError around a HostNotFoundError failure yields dnsFailure, and a chain of
        // ConnectErrors is followed inwards.
        if (const auto *nested = dynamic_cast<const std::nested_exception *>(&rpc); nested && nested->nested_ptr())
            return classifyTransportFailure(nested->nested_ptr());
        return TransportFailureKind::other;
    } catch (const TimeoutError &) {
        return TransportFailureKind::timedOut;
    } catch (const TransportFailureBase &failure) {
        return classifyTransportFailure(failure);
    } catch (const std::system_error &failure) {
        // Only the numeric value is used, not the error category: ETIMEDOUT gives timedOut and
        // other values connectFailed.
        return classifyErrno(failure.code().value());
    } catch (...) {
        return TransportFailureKind::other;
    }
}

} // namespace qavi
