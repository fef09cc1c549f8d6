#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/customer.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of CustomerService: one operation per method, each a POST to
// "/qavi.music.v1.CustomerService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class CustomerServiceClient {
public:
    explicit CustomerServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<GetCustomerResponse> getCustomer(const GetCustomerRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
