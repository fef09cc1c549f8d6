#pragma once

#include "core/async/async_value.h"
#include "core/async/value_notifier.h"
#include "features/channels/domain/browse_records.h"

#include <QString>

#include <optional>
#include <vector>

namespace qavi {

// The venue's library as the schedule screens use it: the playlists offered to the channel picker
// (library playlists with a non-empty name, in the library's order), fetched again on demand, and
// the saved state that a save or unsave from the add-to-schedule flow sets ahead of the service.
class ScheduleChannelLibrary {
public:
    using Playlists = AsyncValue<std::vector<Playlist>>;

    virtual ~ScheduleChannelLibrary() = default;

    // Starts the first fetch when nothing was asked for yet.
    virtual const ValueNotifier<Playlists> &pickerPlaylists() = 0;
    // Throws the list away and fetches it again.
    virtual void invalidate() = 0;
    // The saved state set for a channel since the list was read; none when not set.
    virtual std::optional<bool> savedOverride(const QString &channelId) const = 0;
    virtual void setSavedOverride(const QString &channelId, bool saved) = 0;
};

} // namespace qavi
