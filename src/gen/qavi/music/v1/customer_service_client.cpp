/*
 * Forwards the customer lookup to connect::unary, pairing the GetCustomer path with
 * GetCustomerResponse; the method keeps no state and adds no checks of its own.
 */
#include "gen/qavi/music/v1/customer_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<GetCustomerResponse> CustomerServiceClient::getCustomer(const GetCustomerRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    return connect::unary<GetCustomerResponse>(*m_transport, "/qavi.music.v1.CustomerService/GetCustomer", request,
                                               std::move(token));
}

} // namespace qavi::music::v1
