#pragma once

#include "core/async/task.h"
#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/customer.pb.h"

#include <QString>

namespace qavi {

class ApiTransport;

// The auth, branch and zone calls of a staff sign-in, on the general transport (after Login the
// onboarding session's "Bearer" token authorizes them). Failures reach the caller unchanged.
class LoginRemoteDatasource {
public:
    // Borrows the transport, which outlives it.
    explicit LoginRemoteDatasource(ApiTransport &transport) : m_transport(transport) {}

    Task<music::v1::LoginResponse> login(QString email, QString password);
    Task<music::v1::ListBranchesResponse> listBranches(QString customerId);
    Task<music::v1::ListZonesResponse> listZones(QString customerId);

private:
    ApiTransport &m_transport;
};

} // namespace qavi
