/*
 * Implements the scope set, the session copy, the lease check and the service clock estimate. The
 * clock keeps an offset and the local time it was observed at, set and cleared together; the lease
 * check takes the resulting time as an argument. An absent estimate therefore refuses permission.
 */
#include "features/support/domain/support_session.h"

#include <algorithm>

namespace qavi {

SupportScopes::SupportScopes(std::initializer_list<SupportSessionScope> scopes)
{
    for (const auto scope : scopes)
        insert(scope);
}

void SupportScopes::insert(SupportSessionScope scope)
{
    if (!m_scopes.contains(scope))
        m_scopes.append(scope);
}

bool SupportScopes::operator==(const SupportScopes &other) const
{
    // Insertion keeps scopes unique, so equal sizes and one-way containment prove equality.
    return m_scopes.size() == other.m_scopes.size()
        && std::all_of(m_scopes.begin(), m_scopes.end(), [&](SupportSessionScope s) { return other.contains(s); });
}

SupportSession SupportSession::copyWith(SupportSessionPhase newPhase, std::optional<UtcTime> newEndedAt,
                                        std::optional<SupportSessionEndReason> newEndReason) const
{
    auto copy = *this;
    copy.phase = newPhase;
    // An omitted value keeps the old one, so this cannot clear an end time.
    if (newEndedAt)
        copy.endedAt = newEndedAt;
    if (newEndReason)
        copy.endReason = newEndReason;
    return copy;
}

bool SupportSessionLease::permits(SupportSessionScope scope, const QString &instanceId,
                                  std::optional<UtcTime> now) const
{
    // At exactly the expiry time permission is already gone.
    return instanceId == clientInstanceId && session.phase == SupportSessionPhase::active && now
        && *now < session.expiresAt && session.approvedScopes.contains(scope);
}

bool SupportServerClock::observe(UtcTime receivedAt, UtcTime serverTime)
{
    // A service time from the wire can be anything (a far past saturates at the limit of UtcTime):
    // a difference that does not fit is as unusable as one beyond the maximum.
    Duration::rep offsetUs = 0;
    if (__builtin_sub_overflow(serverTime.time_since_epoch().count(), receivedAt.time_since_epoch().count(),
                               &offsetUs)) {
        invalidate();
        return false;
    }
    const Duration offset(offsetUs);
    // An offset of 600 seconds is kept; 601 is refused and also discards the earlier estimate.
    if (offset > kMaximumOffset || offset < -kMaximumOffset) {
        invalidate();
        return false;
    }
    m_offset = offset;
    m_observedAt = receivedAt;
    return true;
}

std::optional<UtcTime> SupportServerClock::serverNow() const
{
    if (!m_offset || !m_observedAt)
        return std::nullopt;
    const UtcTime now = m_clock.utcNow();
    const Duration age = now - *m_observedAt;
    // A negative age means the local clock was set back, so the offset no longer applies.
    if (age < Duration::zero() || age > kValidity)
        return std::nullopt;
    return now + *m_offset;
}

void SupportServerClock::invalidate()
{
    m_offset.reset();
    m_observedAt.reset();
}

} // namespace qavi
