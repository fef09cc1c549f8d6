/*
 * Signs an account in with two calls in turn and returns a session equipped to refresh its tokens.
 * The login goes over the general transport; the customer lookup goes over one created from the
 * new access token, so that token is used once before a session exists. Missing or mismatched data
 * in either answer ends in the same denied failure, while exceptions from the calls themselves
 * pass on to the awaiting caller.
 */
#include "features/playback_host/account/host_account_gateway.h"

#include "core/async/clock.h"
#include "core/network/setup_connect_transport_factory.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_account_session.h"
#include "features/playback_host/presentation/models/host_setup_models.h"
#include "gen/qavi/music/v1/auth_service_client.h"
#include "gen/qavi/music/v1/customer_service_client.h"

namespace qavi {

namespace {

HostPresentationFailure denied()
{
    return HostPresentationFailure(HostPresentationFailureKind::authenticationDenied);
}

} // namespace

HostAccountGateway::HostAccountGateway(ApiTransport &apiTransport, const SetupConnectTransportFactory &transports,
                                       HostAccountRefreshStore &refreshStore, const Clock &clock)
    : m_apiTransport(apiTransport), m_transports(transports), m_clock(clock),
      m_persistence(std::make_shared<HostAccountRefreshPersistence>(refreshStore))
{
}

HostAccountGateway::~HostAccountGateway() = default;

Task<std::shared_ptr<HostAccountSession>> HostAccountGateway::signIn(QString email, QString password)
{
    // Only the email is trimmed: spaces count in a password, so one made of two spaces passes this
    // check and is sent.
    const QString trimmedEmail = email.trimmed();
    if (trimmedEmail.isEmpty() || password.isEmpty())
        throw denied();

    music::v1::LoginRequest request;
    request.set_email(trimmedEmail.toStdString());
    request.set_password(password.toStdString());
    request.set_client(music::v1::LOGIN_CLIENT_APP);
    const music::v1::LoginResponse login = co_await music::v1::AuthServiceClient(m_apiTransport).login(request);

    const QString accessToken = QString::fromStdString(login.access_token());
    const QString refreshToken = QString::fromStdString(login.refresh_token());
    const QString customerId = QString::fromStdString(login.user().customer_id());
    // An absent user reads as an empty protobuf message, so customer_id() above yields an empty
    // string and the login is denied here.
    if (!login.has_user() || !isAccountBearerProof(accessToken) || refreshToken.isEmpty() || customerId.isEmpty())
        throw denied();

    // Shared by the call below and, once signed in, the session.
    const std::shared_ptr<ApiTransport> transport = transportFor(accessToken);
    music::v1::GetCustomerRequest customerRequest;
    customerRequest.set_customer_id(customerId.toStdString());
    const music::v1::GetCustomerResponse answer =
        co_await music::v1::CustomerServiceClient(*transport).getCustomer(customerRequest);
    const QString answeredId = QString::fromStdString(answer.customer().id());
    const QString customerName = QString::fromStdString(answer.customer().name());
    // The answer must be for the customer asked about, and a name of spaces alone trims to nothing
    // and is denied.
    if (!answer.has_customer() || answeredId != customerId || customerName.trimmed().isEmpty())
        throw denied();

    HostAccountSession::Fields fields;
    fields.accessToken = accessToken;
    fields.refreshToken = refreshToken;
    fields.customerId = customerId;
    fields.customerName = customerName;
    fields.transport = transport;
    // This callback and the next hold a bare `this`, so the gateway must outlive any use a session
    // makes of them.
    fields.refresh = [this](QString token) { return refresh(std::move(token)); };
    fields.transportFactory = [this](const QString &token) { return transportFor(token); };
    fields.persistence = m_persistence;
    // The id is the prefix plus the clock's raw tick count: a count of 1000 gives "account-1000".
    fields.authorizationId = u"account-" + QString::number(m_clock.utcNow().time_since_epoch().count());
    co_return std::make_shared<HostAccountSession>(std::move(fields));
}

// Takes the token by value so the coroutine frame owns it across the suspension. The call uses the
// general transport, not one created from an access token.
Task<music::v1::RefreshResponse> HostAccountGateway::refresh(QString refreshToken)
{
    music::v1::RefreshRequest request;
    request.set_refresh_token(refreshToken.toStdString());
    co_return co_await music::v1::AuthServiceClient(m_apiTransport).refresh(request);
}

std::shared_ptr<ApiTransport> HostAccountGateway::transportFor(const QString &accessToken) const
{
    return m_transports.create(accessToken);
}

} // namespace qavi
