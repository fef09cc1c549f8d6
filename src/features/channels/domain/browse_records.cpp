/*
 * Converts browse enums to and from their text keys, and derives a playlist's tag and cover from
 * its attributes. One table per enum serves both directions through a pair of lookup templates, so
 * a key cannot differ between writing and parsing. The tag and cover functions go through their
 * sources in order of preference and end in a fallback that depends only on vocals.
 */
#include "features/channels/domain/browse_records.h"

#include <array>
#include <utility>

namespace qavi {

namespace {

// A new enumerator needs a row here; without one its key is a null string and its text does not
// parse.
constexpr std::array<std::pair<BrowseDimension, const char16_t *>, 5> kDimensionKeys{{
    {BrowseDimension::venue, u"venue"},
    {BrowseDimension::mood, u"mood"},
    {BrowseDimension::vibe, u"vibe"},
    {BrowseDimension::time, u"time"},
    {BrowseDimension::all, u"all"},
}};

constexpr std::array<std::pair<TimeSlot, const char16_t *>, 4> kSlotKeys{{
    {TimeSlot::morning, u"morning"},
    {TimeSlot::midday, u"midday"},
    {TimeSlot::evening, u"evening"},
    {TimeSlot::night, u"night"},
}};

// Venues that have a cover of their own; every other venue is passed over.
constexpr std::array<std::pair<const char16_t *, CoverGradient>, 4> kVenueCovers{{
    {u"cafe", CoverGradient::cafe},
    {u"restaurant", CoverGradient::dine},
    {u"bar", CoverGradient::night},
    {u"spa", CoverGradient::spa},
}};

template<typename Enum, std::size_t N>
QString keyOf(const std::array<std::pair<Enum, const char16_t *>, N> &table, Enum value)
{
    for (const auto &[entry, key] : table) {
        if (entry == value)
            return QString::fromUtf16(key);
    }
    return {};
}

template<typename Enum, std::size_t N>
std::optional<Enum> parseKey(const std::array<std::pair<Enum, const char16_t *>, N> &table, const QString &text)
{
    for (const auto &[entry, key] : table) {
        // The match is exact and case-sensitive: "mood" parses, while "Mood" and an empty text
        // give nullopt.
        if (text == QStringView(key))
            return entry;
    }
    return std::nullopt;
}

} // namespace

QString browseDimensionRouteKey(BrowseDimension dimension)
{
    return keyOf(kDimensionKeys, dimension);
}

std::optional<BrowseDimension> parseBrowseDimension(const QString &text)
{
    return parseKey(kDimensionKeys, text);
}

QString timeSlotKey(TimeSlot slot)
{
    return keyOf(kSlotKeys, slot);
}

std::optional<TimeSlot> parseTimeSlot(const QString &text)
{
    return parseKey(kSlotKeys, text);
}

// The first source with content wins: vibe, then first venue, then first time, then the vocals
// wording. With no vibe, venues {"bar", "spa"} and times {"night"}, the tag is "bar".
QString playlistTag(const QString &vibe, const std::vector<QString> &venues, const std::vector<QString> &times,
                    bool hasVocals)
{
    if (!vibe.isEmpty())
        return vibe;
    if (!venues.empty())
        return venues.front();
    if (!times.empty())
        return times.front();
    return hasVocals ? QStringLiteral("Vocals") : QStringLiteral("Instrumental");
}

CoverGradient playlistCover(const std::vector<QString> &venues, bool hasVocals)
{
    // The playlist's venue order decides, not the table's: {"gym", "bar", "cafe"} passes over
    // "gym" and yields the night cover, although cafe stands first in the table.
    for (const QString &venue : venues) {
        for (const auto &[key, cover] : kVenueCovers) {
            if (venue == QStringView(key))
                return cover;
        }
    }
    // Reached when the list is empty or no venue has a cover of its own.
    return hasVocals ? CoverGradient::cafe : CoverGradient::pool;
}

} // namespace qavi
