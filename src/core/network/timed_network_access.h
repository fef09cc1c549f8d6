#pragma once

#include "core/async/clock.h"
#include "core/network/transport_failure.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>

#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class Scheduler;

// The HTTP client under the API transports and the audio fetches: a QNetworkAccessManager that
// bounds the establishment of every connection (name look-up, TCP connect, TLS handshake) and,
// when given one, puts its own TLS trust on every request.
//
// The connect time-out ends when the request has gone out (or TLS is up, or anything came
// back); the transfer afterwards is bounded by its caller. A reply that hit the time-out is
// aborted and reports QNetworkReply::TimeoutError through effectiveNetworkError().
class TimedNetworkAccess final : public QNetworkAccessManager {
    Q_OBJECT
public:
    static constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(15);

    TimedNetworkAccess(Scheduler &scheduler, Duration connectTimeout = kDefaultConnectTimeout,
                       std::optional<QSslConfiguration> tls = std::nullopt, QObject *parent = nullptr);
    ~TimedNetworkAccess() override;

    Duration connectTimeout() const { return m_connectTimeout; }
    const std::optional<QSslConfiguration> &tlsConfiguration() const { return m_tls; }

    // Aborts every reply still running and makes every later request fail at once with
    // OperationCanceledError. Idempotent.
    void close();
    bool isClosed() const { return m_closed; }

    // Whether `reply` was aborted because its connection was not up in time.
    static bool connectTimedOut(const QNetworkReply &reply);
    // The reply's error, with a connect time-out reported as QNetworkReply::TimeoutError.
    static QNetworkReply::NetworkError effectiveNetworkError(const QNetworkReply &reply);
    // The certificate errors the reply's TLS handshake reported (recorded for replies of this class).
    static QList<QSslError> sslErrorsOf(const QNetworkReply &reply);
    // The failure of a finished reply, for the classification: its effective error, errorString()
    // and certificate errors. The HTTP status of a protocol-level failure is left to the caller.
    static TransportFailureBase failureOf(const QNetworkReply &reply);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    class ConnectWatch;

    Scheduler &m_scheduler;
    Duration m_connectTimeout;
    std::optional<QSslConfiguration> m_tls;
    bool m_closed = false;
    std::vector<QPointer<QNetworkReply>> m_replies;
};

// The HTTP client under every API transport: the platform's default trust, 15 s to connect.
std::unique_ptr<TimedNetworkAccess> createConnectHttpClient(Scheduler &scheduler);

} // namespace qavi
