#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/customer.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of BranchService: one operation per method, each a POST to
// "/qavi.music.v1.BranchService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class BranchServiceClient {
public:
    explicit BranchServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<ListBranchesResponse> listBranches(const ListBranchesRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
