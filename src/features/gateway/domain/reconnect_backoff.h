#pragma once

#include "core/async/clock.h"

#include <cstdint>
#include <random>

namespace qavi {

// Equal-jitter exponential back-off: the n-th delay in a row lies between half and all of
// min(base * 2^n, max), in whole milliseconds. reset() starts the sequence again.
class ReconnectBackoff {
public:
    static constexpr Duration kDefaultBase = std::chrono::seconds(1);
    static constexpr Duration kDefaultMax = std::chrono::seconds(30);

    // A plain (non-cryptographic) random source seeded with `seed`.
    ReconnectBackoff(Duration base, Duration max, std::uint64_t seed);
    // A fresh, randomly seeded source.
    ReconnectBackoff(Duration base = kDefaultBase, Duration max = kDefaultMax);

    // The delay before the next attempt; counts the attempt.
    std::chrono::milliseconds next();
    void reset() { m_attempt = 0; }
    std::int64_t attempt() const { return m_attempt; }

private:
    std::int64_t m_baseMs;
    std::int64_t m_maxMs;
    std::mt19937_64 m_random;
    std::int64_t m_attempt = 0;
};

} // namespace qavi
