/*
 * Decides when the explore context is fetched again, by timer or on return to the foreground, and
 * how its venue is worded. The caller passes in the current time, so no function here reads a
 * clock.
 */
#include "features/channels/domain/explore_refresh.h"

namespace qavi {

std::optional<Duration> exploreContextRefreshDelay(const ExploreContext &context, UtcTime now)
{
    if (!context.timeSlot || !context.slotEndsAt)
        return std::nullopt;
    // 10 minutes before the slot's end this gives 600 s; 20 s before it, or after it when the
    // difference is negative, it gives 60 s.
    return std::max<Duration>(*context.slotEndsAt - now, kMinimumExploreRefreshDelay);
}

bool exploreResumeRefreshDue(std::optional<UtcTime> lastFetch, std::optional<UtcTime> slotEnd, UtcTime now)
{
    if (!lastFetch)
        return true;
    if (slotEnd && *slotEnd <= now)
        return true;
    return now - *lastFetch >= kExploreResumeRefreshAge;
}

std::optional<QString> exploreVenueLabel(const ExploreContext *context, const ChannelTaxonomy *taxonomy)
{
    if (!context || !taxonomy || !context->venue)
        return std::nullopt;
    for (const VenueOption &option : taxonomy->venues) {
        if (option.key == *context->venue)
            return option.label.toLower();
    }
    return std::nullopt;
}

} // namespace qavi
