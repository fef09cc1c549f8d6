/*
 * Turns the sign-in form's strings and the customer id into auth, branch and zone requests, one
 * call each, and returns the protobuf responses unconverted.
 */
#include "features/pairing/data/login_remote_datasource.h"

#include "gen/qavi/music/v1/auth_service_client.h"
#include "gen/qavi/music/v1/branch_service_client.h"
#include "gen/qavi/music/v1/zone_service_client.h"

namespace qavi {

using namespace music::v1;

Task<LoginResponse> LoginRemoteDatasource::login(QString email, QString password)
{
    LoginRequest request;
    request.set_email(email.toStdString());
    request.set_password(password.toStdString());
    request.set_client(LOGIN_CLIENT_APP);
    // Request and client both stay in the coroutine frame until the response arrives, so the call
    // can suspend without losing them.
    co_return co_await AuthServiceClient(m_transport).login(request);
}

Task<ListBranchesResponse> LoginRemoteDatasource::listBranches(QString customerId)
{
    ListBranchesRequest request;
    request.set_customer_id(customerId.toStdString());
    co_return co_await BranchServiceClient(m_transport).listBranches(request);
}

Task<ListZonesResponse> LoginRemoteDatasource::listZones(QString customerId)
{
    ListZonesRequest request;
    request.set_customer_id(customerId.toStdString());
    co_return co_await ZoneServiceClient(m_transport).listZones(request);
}

} // namespace qavi
