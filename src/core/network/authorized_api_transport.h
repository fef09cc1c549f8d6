#pragma once

#include "core/network/api_transport.h"

#include <functional>
#include <memory>

namespace qavi {

class DeviceTokenController;
class OnboardingSession;

// Asked once per request for the credential to send (none sends no "authorization").
using CredentialSource = std::function<std::optional<Credential>()>;
// Told the credential that was sent when the service answered "unauthenticated" to it.
using RejectionReaction = std::function<void(const Credential &)>;

// An ApiTransport whose credential comes from a source asked afresh for every request, so a new
// or cleared token takes effect on the next request without rebuilding any client. A credential
// with an empty token counts as none. Borrows the network access, which outlives it.
class AuthorizedApiTransport final : public ApiTransport {
public:
    AuthorizedApiTransport(QUrl baseUrl, QNetworkAccessManager &network, CredentialSource source,
                           RejectionReaction onRejected = {});

    QUrl baseUrl() const override { return m_baseUrl; }
    QNetworkAccessManager &network() override { return m_network; }
    std::optional<Credential> credential() override;
    void onUnauthenticated(const Credential &sent) override;

private:
    QUrl m_baseUrl;
    QNetworkAccessManager &m_network;
    CredentialSource m_source;
    RejectionReaction m_onRejected;
};

// The general transport's source: the staff access token as "Bearer" while a sign-in holds one,
// else the device token as "Device", else none.
CredentialSource generalCredentialSource(OnboardingSession &session, DeviceTokenController &tokens);
// The gateway transport's source: the device token as "Device", else none.
CredentialSource gatewayCredentialSource(DeviceTokenController &tokens);

// The answer to a rejected credential: a "Device" credential starts clearIfCurrent of its token
// without waiting (so a late rejection of an old token never erases a newer one, and a failure of
// that clear is only logged); any other scheme changes nothing.
void clearRejectedDeviceToken(DeviceTokenController &tokens, const Credential &rejected);

// The two transports of the paired player. Both borrow `network`, `session` and `tokens`.
std::unique_ptr<AuthorizedApiTransport> createConnectTransport(QUrl baseUrl, QNetworkAccessManager &network,
                                                               OnboardingSession &session,
                                                               DeviceTokenController &tokens);
std::unique_ptr<AuthorizedApiTransport> createDeviceGatewayTransport(QUrl baseUrl, QNetworkAccessManager &network,
                                                                     DeviceTokenController &tokens);

} // namespace qavi
