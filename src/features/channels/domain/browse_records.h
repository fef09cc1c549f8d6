#pragma once

#include "core/async/clock.h"
#include "features/player/domain/player_track.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace qavi {

// The ways of browsing the catalogue, in the order they are shown. Each value's route key is its
// name.
enum class BrowseDimension { venue, mood, vibe, time, all };
QString browseDimensionRouteKey(BrowseDimension dimension);
// The dimension whose route key equals `text` exactly; none otherwise.
std::optional<BrowseDimension> parseBrowseDimension(const QString &text);

// The time-of-day slots, in the order they are shown. Each value's key is its name.
enum class TimeSlot { morning, midday, evening, night };
QString timeSlotKey(TimeSlot slot);
// The slot whose key equals `text` exactly; none otherwise.
std::optional<TimeSlot> parseTimeSlot(const QString &text);

// The vocals filter of a channel listing, in the order it is shown.
enum class VocalsFilter { any, instrumental, vocals };

// One channel as the catalogue lists it.
struct Playlist {
    QString id;
    QString name;
    // The short label a card shows before the track count (see playlistTag).
    QString tag;
    int trackCount = 0;
    CoverGradient cover = CoverGradient::cafe;
    // Empty when the channel has no artwork.
    QString artworkUrl;
    QString description;
    // One of the customer's own channels that is not in the saved list.
    bool isUnsavedCustom = false;
    bool saved = false;
    std::vector<QString> venues;
    std::vector<QString> times;
    std::vector<QString> moods;
    QString vibe;
    bool hasVocals = false;
    bool featured = false;
    int recentTrackCount = 0;

    bool operator==(const Playlist &) const = default;
};

// The tag of a channel: its vibe, else its first venue, else its first time, else "Vocals" or
// "Instrumental". The first three are catalogue keys; the fallbacks read the same in both languages.
QString playlistTag(const QString &vibe, const std::vector<QString> &venues, const std::vector<QString> &times,
                    bool hasVocals);
// The cover of a channel: the first of its venues that has a cover of its own ("cafe", "restaurant",
// "bar", "spa"; exact, case-sensitive), else cafe with vocals and pool without. Never gym.
CoverGradient playlistCover(const std::vector<QString> &venues, bool hasVocals);

// One page of a channel listing.
struct PlaylistPage {
    std::vector<Playlist> items;
    // The service's count of every channel that matches the query, whatever the page holds.
    int totalSize = 0;
    // None on the last page.
    std::optional<QString> nextPageToken;

    bool operator==(const PlaylistPage &) const = default;
};

// One listing request. Equal queries are interchangeable: screens asking the same share one fetch.
struct ChannelQuery {
    std::optional<QString> venue;
    std::optional<QString> mood;
    std::optional<QString> vibe;
    std::optional<QString> time;
    VocalsFilter vocals = VocalsFilter::any;
    int pageSize = 0;
    std::optional<QString> pageToken;

    // The same query with another page token; none keeps the current one.
    ChannelQuery copyWith(std::optional<QString> token) const
    {
        ChannelQuery copy = *this;
        if (token)
            copy.pageToken = std::move(token);
        return copy;
    }

    bool operator==(const ChannelQuery &) const = default;
};

// The service's view of "now" for the device's customer.
struct ExploreContext {
    std::optional<QString> customerVenueType;
    std::optional<QString> venue;
    std::optional<TimeSlot> timeSlot;
    int slotStartMinute = 0;
    int slotEndMinute = 0;
    std::optional<UtcTime> slotEndsAt;
    std::optional<Playlist> lead;
    std::vector<Playlist> alternates;
    std::optional<QString> customerName;

    bool operator==(const ExploreContext &) const = default;
};

// One choice of the browse taxonomy: the key that queries send and the label the user sees.
struct VenueOption {
    QString key;
    QString label;

    bool operator==(const VenueOption &) const = default;
};

// The browse taxonomy in the service's order. Times are the fixed TimeSlot values.
struct ChannelTaxonomy {
    std::vector<VenueOption> venues;
    std::vector<VenueOption> moods;
    std::vector<VenueOption> vibes;

    bool operator==(const ChannelTaxonomy &) const = default;
};

// What a channel's detail shows besides its tracks: the channel and when each track was added.
struct ChannelDetailMeta {
    Playlist playlist;
    std::map<QString, UtcTime> addedAt;

    bool operator==(const ChannelDetailMeta &) const = default;
};

} // namespace qavi
