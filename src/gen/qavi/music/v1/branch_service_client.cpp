/*
 * Fetches the branch list with one unary Connect call; the request is encoded at once, and the
 * returned task yields the decoded answer or throws.
 */
#include "gen/qavi/music/v1/branch_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<ListBranchesResponse> BranchServiceClient::listBranches(const ListBranchesRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    return connect::unary<ListBranchesResponse>(*m_transport, "/qavi.music.v1.BranchService/ListBranches", request,
                                                std::move(token));
}

} // namespace qavi::music::v1
