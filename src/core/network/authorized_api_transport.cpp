/*
 * Gives each API request its credential and reacts when the service refuses one. The transport
 * itself only calls two functions, a source and a rejection reaction; the factories at the end
 * choose which pair a transport gets. The closures built here hold guarded pointers, so once the
 * session or token controller is destroyed they yield no credential and clear nothing.
 */
#include "core/network/authorized_api_transport.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/onboarding_session.h"
#include "core/storage/device_token_controller.h"

#include <QPointer>

namespace qavi {

namespace {

const QString kBearer = QStringLiteral("Bearer");
const QString kDevice = QStringLiteral("Device");

std::optional<Credential> deviceCredential(const DeviceTokenController &tokens)
{
    const auto token = tokens.currentToken();
    if (!token || token->isEmpty())
        return std::nullopt;
    return Credential{kDevice, *token};
}

// The guarded pointer and the token are taken by value because this runs detached from its caller,
// whose arguments may be gone by the time it continues.
Task<> clearIfStillCurrent(QPointer<DeviceTokenController> tokens, QString token)
{
    if (!tokens)
        co_return;
    // Nobody awaits this task, so a standard exception ends here as a warning.
    try {
        co_await tokens->clearIfCurrent(std::move(token));
    } catch (const std::exception &error) {
        Log::warn(QStringLiteral("api.auth"), QStringLiteral("Clearing the rejected device token failed"),
                  QString::fromUtf8(error.what()));
    }
}

} // namespace

AuthorizedApiTransport::AuthorizedApiTransport(QUrl baseUrl, QNetworkAccessManager &network, CredentialSource source,
                                               RejectionReaction onRejected)
    : m_baseUrl(std::move(baseUrl)), m_network(network), m_source(std::move(source)),
      m_onRejected(std::move(onRejected))
{
}

std::optional<Credential> AuthorizedApiTransport::credential()
{
    // Calling an empty std::function would throw, so a transport without a source sends no
    // credential.
    if (!m_source)
        return std::nullopt;
    auto credential = m_source();
    // Checked here as well as in the sources below, so the rule holds for whatever source a caller
    // passes in.
    if (!credential || credential->token.isEmpty())
        return std::nullopt;
    return credential;
}

void AuthorizedApiTransport::onUnauthenticated(const Credential &sent)
{
    // The reaction is optional and empty by default.
    if (m_onRejected)
        m_onRejected(sent);
}

CredentialSource generalCredentialSource(OnboardingSession &session, DeviceTokenController &tokens)
{
    QPointer<OnboardingSession> s(&session);
    QPointer<DeviceTokenController> t(&tokens);
    return [s, t]() -> std::optional<Credential> {
        if (s) {
            // The staff token goes first. One that is present but empty does not block the device
            // token, which is then sent instead.
            const auto &access = s->accessToken();
            if (access && !access->isEmpty())
                return Credential{kBearer, *access};
        }
        if (t)
            return deviceCredential(*t);
        return std::nullopt;
    };
}

CredentialSource gatewayCredentialSource(DeviceTokenController &tokens)
{
    QPointer<DeviceTokenController> t(&tokens);
    return [t]() -> std::optional<Credential> { return t ? deviceCredential(*t) : std::nullopt; };
}

void clearRejectedDeviceToken(DeviceTokenController &tokens, const Credential &rejected)
{
    // A refused "Bearer" credential says nothing about the device token, so that one stays.
    if (rejected.scheme != kDevice)
        return;
    // The rejected token travels along for comparison: if A is refused after B has been stored,
    // clearIfCurrent is asked about A, not B.
    spawn(clearIfStillCurrent(QPointer<DeviceTokenController>(&tokens), rejected.token),
          QStringLiteral("api.auth"));
}

namespace {
RejectionReaction clearingReaction(DeviceTokenController &tokens)
{
    // The reaction is stored in the transport and may be called after the controller is gone, so
    // it must not keep a plain reference.
    QPointer<DeviceTokenController> t(&tokens);
    return [t](const Credential &rejected) {
        if (t)
            clearRejectedDeviceToken(*t, rejected);
    };
}
} // namespace

std::unique_ptr<AuthorizedApiTransport> createConnectTransport(QUrl baseUrl, QNetworkAccessManager &network,
                                                               OnboardingSession &session,
                                                               DeviceTokenController &tokens)
{
    // The reaction sees refusals of both schemes here but acts only on "Device" ones, so a refused
    // staff token leaves the stored device token alone.
    return std::make_unique<AuthorizedApiTransport>(std::move(baseUrl), network,
                                                    generalCredentialSource(session, tokens),
                                                    clearingReaction(tokens));
}

std::unique_ptr<AuthorizedApiTransport> createDeviceGatewayTransport(QUrl baseUrl, QNetworkAccessManager &network,
                                                                     DeviceTokenController &tokens)
{
    // This source yields "Device" credentials only, so a signed-in staff member's token is never
    // sent through this transport.
    return std::make_unique<AuthorizedApiTransport>(std::move(baseUrl), network, gatewayCredentialSource(tokens),
                                                    clearingReaction(tokens));
}

} // namespace qavi
