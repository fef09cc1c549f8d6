#pragma once

#include "core/async/clock.h"
#include "features/channels/domain/browse_records.h"

#include <optional>

namespace qavi {

// A refresh never comes sooner than this after a fetch, even for a slot that has already ended.
inline constexpr Duration kMinimumExploreRefreshDelay = std::chrono::seconds(60);
// Coming back to the foreground refreshes a context fetched at least this long ago.
inline constexpr Duration kExploreResumeRefreshAge = std::chrono::seconds(300);

// When to fetch the explore context again: at the end of its time slot, but never sooner than
// 60 s from now. None unless the context has both a time slot and the slot's end.
std::optional<Duration> exploreContextRefreshDelay(const ExploreContext &context, UtcTime now);

// Whether coming back to the foreground should fetch the context again: when nothing was fetched
// yet, when the slot seen in the last fetch has ended, or when that fetch is 300 s old or more.
bool exploreResumeRefreshDue(std::optional<UtcTime> lastFetch, std::optional<UtcTime> slotEnd, UtcTime now);

// The label of the venue the service names for the customer: the label of the first taxonomy venue
// whose key equals it, in lower case; none while either is unknown or no venue matches.
std::optional<QString> exploreVenueLabel(const ExploreContext *context, const ChannelTaxonomy *taxonomy);

} // namespace qavi
