#pragma once

#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace qavi {

// A credential on a request: header "authorization" = scheme + " " + token.
struct Credential {
    QString scheme;   // "Bearer" or "Device"
    QString token;

    QString headerValue() const { return scheme + QLatin1Char(' ') + token; }
    bool operator==(const Credential &) const = default;
};

// What an RPC client needs to reach the service: where, through which network access, with which
// credential, and whom to tell when the service rejects that credential. The service clients
// take one; the credentials code provides the general and gateway transports, tests a fake.
class ApiTransport {
public:
    virtual ~ApiTransport() = default;

    // The service's base address without a trailing "/"; method paths are appended to it.
    virtual QUrl baseUrl() const = 0;
    virtual QNetworkAccessManager &network() = 0;
    // Asked once per request, as it is sent; none (or an empty token) sends no authorization.
    virtual std::optional<Credential> credential() = 0;
    // Called when the service answered "unauthenticated" to a request that carried `sent`.
    virtual void onUnauthenticated(const Credential &sent) = 0;
};

} // namespace qavi
