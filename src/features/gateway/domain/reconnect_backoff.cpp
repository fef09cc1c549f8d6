/*
 * Computes growing, randomised retry delays from an attempt counter that next() advances and
 * reset() clears.
 */
#include "features/gateway/domain/reconnect_backoff.h"

#include <algorithm>

namespace qavi {

namespace {
std::int64_t wholeMilliseconds(Duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}
} // namespace

ReconnectBackoff::ReconnectBackoff(Duration base, Duration max, std::uint64_t seed)
    : m_baseMs(wholeMilliseconds(base)), m_maxMs(wholeMilliseconds(max)), m_random(seed)
{
}

ReconnectBackoff::ReconnectBackoff(Duration base, Duration max)
    : ReconnectBackoff(base, max, std::random_device{}())
{
}

std::chrono::milliseconds ReconnectBackoff::next()
{
    // Capping the shift at 20 keeps the doubling bounded however long the retries go on.
    const int shift = int(std::clamp<std::int64_t>(m_attempt, 0, 20));
    const std::int64_t ceiling = std::min(m_baseMs << shift, m_maxMs);
    ++m_attempt;
    // With the defaults the third call has a ceiling of 4000 and returns 2000 to 4000. An odd
    // ceiling of 5 gives 2 plus 0 to 3, so 5 stays reachable.
    const std::int64_t half = ceiling / 2;
    std::uniform_int_distribution<std::int64_t> jitter(0, ceiling - half);
    return std::chrono::milliseconds(half + jitter(m_random));
}

} // namespace qavi
