#pragma once

// The computer's outputs as a test scripts them: a fixed list, optionally held until the test
// answers a listing, and a change the test announces.

#include "core/async/promise.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"

#include <deque>
#include <vector>

namespace qavi::test {

class ScriptedEndpointSource final : public AudioEndpointSource {
public:
    std::vector<AudioRenderEndpoint> endpoints;
    bool holdListings = false;
    std::deque<Promise<std::vector<AudioRenderEndpoint>>> held;
    int listings = 0;

    Task<std::vector<AudioRenderEndpoint>> listRenderEndpoints() override
    {
        ++listings;
        if (!holdListings) {
            // A copy: GCC 12 moves a member named in co_return.
            std::vector<AudioRenderEndpoint> listed = endpoints;
            co_return listed;
        }
        held.emplace_back();
        auto answer = held.back().future();
        co_return co_await answer;
    }

    void announceChange() { Q_EMIT endpointsChanged(); }
};

} // namespace qavi::test
