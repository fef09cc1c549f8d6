#pragma once

#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace qavi {

// Which kind of network failure a failed call was, for reports and health evidence.
enum class TransportFailureKind {
    timedOut,
    dnsFailure,
    connectFailed,
    certificateInvalid,
    tlsHandshakeFailed,
    other,
};

// "TransportFailureKind.<value>".
QString transportFailureKindName(TransportFailureKind kind);

// A failure below the Connect protocol: the socket, TLS or HTTP layer of a request. The clients
// that send requests throw a subclass of it (or this class itself); the classification below
// reads only what this base carries.
//
// - networkError: what Qt reported for the reply (or the nearest value for a raw socket);
//   QNetworkReply::TimeoutError for a request that hit a connect or transfer time-out.
// - sslErrors: the certificate errors seen during the TLS handshake, if any.
// - osErrorCode: the errno of the failed socket call, when one is known.
// - message: the layer's own text (Qt's errorString()); never a credential.
class TransportFailureBase : public std::runtime_error {
public:
    explicit TransportFailureBase(QNetworkReply::NetworkError networkError, QString message = {},
                                  QList<QSslError> sslErrors = {}, std::optional<int> osErrorCode = std::nullopt);

    QNetworkReply::NetworkError networkError() const { return m_networkError; }
    const QString &message() const { return m_message; }
    const QList<QSslError> &sslErrors() const { return m_sslErrors; }
    std::optional<int> osErrorCode() const { return m_osErrorCode; }

private:
    QNetworkReply::NetworkError m_networkError;
    QString m_message;
    QList<QSslError> m_sslErrors;
    std::optional<int> m_osErrorCode;
};

// A service call that failed below the RPC protocol (name lookup, connection, TLS, time-out, a
// connection lost mid-answer), as the service clients throw it; a service's own rejection is a
// ConnectError instead.
class TransportFailure : public TransportFailureBase {
public:
    TransportFailure(QNetworkReply::NetworkError error, QString text, QList<QSslError> sslErrors = {})
        : TransportFailureBase(error, std::move(text), std::move(sslErrors))
    {
    }

    QNetworkReply::NetworkError error() const { return networkError(); }
    const QString &text() const { return message(); }
};

// ---- Classification of the raw evidence ----

// The kind of a reply's error. Socket-level errors are connectFailed (dnsFailure for host and
// proxy look-ups), time-outs timedOut, a failed handshake tlsHandshakeFailed (the handshake
// classifier below refines it with the certificate evidence), HTTP and protocol errors other.
// NoError and OperationCanceledError (the caller aborted) are other.
TransportFailureKind classifyNetworkError(QNetworkReply::NetworkError error);

// A failed TLS handshake: certificateInvalid when the verifier rejected a certificate (any
// certificate error among `sslErrors`, or "cert" in the handshake's error text in any letter
// case), else tlsHandshakeFailed.
TransportFailureKind classifyTlsHandshake(const QList<QSslError> &sslErrors, const QString &errorText = {});

// The errno of a failed socket call: ETIMEDOUT is timedOut, every other value connectFailed.
TransportFailureKind classifyErrno(int errnoValue);

// Whether a socket failure is a failed name look-up: the resolver's "no such name" or
// "no data for the name" answers (getaddrinfo's EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY,
// EAI_FAIL, EAI_AGAIN, passed as they are, i.e. negative), or a message that speaks of a
// look-up ("lookup", "unknown host", "not known", "nodename nor servname").
bool isDnsFailure(std::optional<int> resolverOrOsCode, const QString &message);

// Everything a TransportFailureBase carries, put together.
TransportFailureKind classifyTransportFailure(const TransportFailureBase &failure);

// Whether a failure of this Qt kind is worth trying again: every socket, proxy, TLS, time-out,
// HTTP and protocol failure is; a request the caller aborted (OperationCanceledError) and
// NoError are not.
bool isRetryableNetworkError(QNetworkReply::NetworkError error);

// ---- Classification of any failure value ----

// Retry or give up, first match wins:
// 1. no error: false;
// 2. a TransportFailureBase: isRetryableNetworkError of its networkError;
// 3. qavi::TimeoutError (an operation bounded by a time limit): true;
// 4. a std::system_error (a raw socket call): true;
// 5. a ConnectError: true exactly for unavailable, deadline_exceeded, internal and unknown;
//    its cause (a nested exception) is not looked at;
// 6. anything else: false.
bool isRetryableTransportError(std::exception_ptr error);

// Which kind of failure, first match wins:
// 1. a ConnectError: the kind of its cause when it carries one (std::throw_with_nested), else other;
// 2. qavi::TimeoutError: timedOut;
// 3. a TransportFailureBase: classifyTransportFailure of it;
// 4. a std::system_error: classifyErrno of its code;
// 5. anything else (no error included): other.
TransportFailureKind classifyTransportFailure(std::exception_ptr error);

} // namespace qavi
