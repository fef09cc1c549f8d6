/*
 * Turns explore data into what the screen shows: greetings, labels, count texts, browse tiles and
 * grid geometry. The functions keep no state and work from their arguments alone, so they can be
 * called in any order. The finer texts are built from the simpler ones, and tiles and keyword
 * labels both read their options through one taxonomy lookup that accepts a null taxonomy. Layout
 * functions take the width and breakpoint from the caller and return plain numbers.
 */
#include "features/explore/domain/explore_labels.h"

#include <algorithm>

namespace qavi::explore {

// The bounds are inclusive whole hours: 10 is still morning, 11 is midday, 17 is evening. Night is
// the remainder, 21 to 5, and also takes in values outside 0 to 23.
TimeSlot slotOfHour(int localHour)
{
    if (localHour >= 6 && localHour <= 10)
        return TimeSlot::morning;
    if (localHour >= 11 && localHour <= 16)
        return TimeSlot::midday;
    if (localHour >= 17 && localHour <= 20)
        return TimeSlot::evening;
    return TimeSlot::night;
}

QString greetingFor(std::optional<TimeSlot> slot, int localHour, const AppLocalizations &l10n)
{
    // A given slot wins over the clock: midday at hour 22 still greets with "Good afternoon". The
    // hour counts only when there is no slot.
    switch (slot.value_or(slotOfHour(localHour))) {
    case TimeSlot::morning:
        return l10n.pick(u"Good morning", u"Chào buổi sáng");
    case TimeSlot::midday:
        return l10n.pick(u"Good afternoon", u"Chào buổi trưa");
    // Evening and night share the greeting after the switch, which also ensures that every path
    // returns a text.
    case TimeSlot::evening:
    case TimeSlot::night:
        break;
    }
    return l10n.pick(u"Good evening", u"Chào buổi tối");
}

QString greetingTitle(std::optional<TimeSlot> slot, int localHour, const std::optional<QString> &customerName,
                      const AppLocalizations &l10n)
{
    QString title = greetingFor(slot, localHour, l10n);
    // Tests whether a name is present, not whether it has any text.
    if (customerName)
        title += u", " + *customerName;
    return title;
}

std::optional<QString> greetingSubtitle(const std::optional<QString> &venueLabel,
                                        const std::optional<QString> &slotWindow, const AppLocalizations &l10n)
{
    // Both parts are handled first, because the single cases below would also match and drop one
    // of them. A venue "Cafe" with a window gives "Picks for Cafe, fitting 6:00 – 11:00"; with
    // neither, there is no subtitle at all.
    if (venueLabel && slotWindow)
        return l10n.pick(u"Picks for ", u"Gợi ý cho ") + *venueLabel + l10n.pick(u", fitting ", u", hợp khung ")
            + *slotWindow;
    if (venueLabel)
        return l10n.pick(u"Picks for ", u"Gợi ý cho ") + *venueLabel;
    if (slotWindow)
        return l10n.pick(u"Picks fitting ", u"Gợi ý hợp khung ") + *slotWindow;
    return std::nullopt;
}

QString timeSlotLabel(TimeSlot slot, const AppLocalizations &l10n)
{
    switch (slot) {
    case TimeSlot::morning:
        return l10n.pick(u"Morning", u"Buổi sáng");
    case TimeSlot::midday:
        return l10n.pick(u"Midday", u"Buổi trưa");
    case TimeSlot::evening:
        return l10n.pick(u"Evening", u"Buổi tối");
    case TimeSlot::night:
        break;
    }
    return l10n.pick(u"Night", u"Ban đêm");
}

QString formatMinuteOfDay(int minute)
{
    // Wraps any minute into 0 to 1439. In C++ the remainder of a negative number is negative,
    // hence the added day: -30 becomes 1410, or "23:30", and 1500 becomes 60, or "1:00".
    const int wrapped = ((minute % 1440) + 1440) % 1440;
    // Only the minutes are padded to two digits: 545 gives "9:05".
    return QString::number(wrapped / 60) + u':' + QStringLiteral("%1").arg(wrapped % 60, 2, 10, QLatin1Char('0'));
}

QString formatSlotWindow(int startMinute, int endMinute)
{
    // Each end is wrapped by itself, so a window past midnight reads naturally: 1260 to 1560 gives
    // "21:00 – 2:00".
    return formatMinuteOfDay(startMinute) + u" \u2013 " + formatMinuteOfDay(endMinute);
}

std::optional<QString> slotWindowOf(const ExploreContext &context)
{
    // The start and end minutes are used only when a slot is set; without one there is no window
    // to show.
    if (!context.timeSlot)
        return std::nullopt;
    return formatSlotWindow(context.slotStartMinute, context.slotEndMinute);
}

QString heroEyebrow(std::optional<TimeSlot> slot, const std::optional<QString> &venueLabel,
                    const AppLocalizations &l10n)
{
    // Vietnamese has the same opening in both cases, but the version without a venue is a complete
    // phrase, so it is picked whole. A slot is then added, as in "Picked for you · Evening".
    QString text = venueLabel ? l10n.pick(u"Picked for ", u"Gợi ý cho ") + *venueLabel
                              : l10n.pick(u"Picked for you", u"Gợi ý cho bạn");
    if (slot)
        text += u" · " + timeSlotLabel(*slot, l10n);
    return text;
}

QString tagAndTrackCount(const Playlist &playlist, const AppLocalizations &l10n)
{
    return playlist.tag + u" · " + QString::number(playlist.trackCount) + l10n.pick(u" tracks", u" bài");
}

QString trackCountAndVocals(const Playlist &playlist, const AppLocalizations &l10n)
{
    return QString::number(playlist.trackCount) + l10n.pick(u" tracks · ", u" bài · ")
        + (playlist.hasVocals ? l10n.pick(u"Vocals", u"Có lời") : l10n.pick(u"Instrumental", u"Không lời"));
}

QString recentTracksBadge(int count, const AppLocalizations &l10n)
{
    return u'+' + QString::number(count) + l10n.pick(u" new", u" bài mới");
}

QString curatedCount(int totalSize, const AppLocalizations &l10n)
{
    return QString::number(totalSize) + l10n.pick(u" curated playlists", u" playlist tuyển chọn");
}

std::vector<Playlist> heroAlternates(const ExploreContext &context)
{
    // The size type is spelled out so that both arguments convert to it; otherwise `std::min`
    // could not settle on one type if they differ. The smaller value also keeps the range below
    // from running past the end of a short list.
    const auto count = std::min<std::size_t>(context.alternates.size(), kMaxHeroAlternates);
    return {context.alternates.begin(), context.alternates.begin() + std::ptrdiff_t(count)};
}

QString browseTabLabel(BrowseDimension dimension, const AppLocalizations &l10n)
{
    switch (dimension) {
    case BrowseDimension::venue:
        return l10n.pick(u"Venue type", u"Loại hình");
    case BrowseDimension::mood:
        return l10n.pick(u"Mood", u"Không khí");
    case BrowseDimension::vibe:
        return l10n.pick(u"Style", u"Phong cách");
    case BrowseDimension::time:
        return l10n.pick(u"Time of day", u"Thời điểm");
    case BrowseDimension::all:
        break;
    }
    return l10n.pick(u"All playlists", u"Tất cả playlist");
}

// Time tiles come from the fixed slots and need no taxonomy; the other dimensions list the
// taxonomy's options in their own order, and give no tiles when it is null or the dimension has
// none.
std::vector<BrowseTile> browseTiles(BrowseDimension dimension, const ChannelTaxonomy *taxonomy,
                                    const std::optional<QString> &customerVenue, const AppLocalizations &l10n)
{
    std::vector<BrowseTile> tiles;
    if (dimension == BrowseDimension::time) {
        for (TimeSlot slot : {TimeSlot::morning, TimeSlot::midday, TimeSlot::evening, TimeSlot::night})
            tiles.push_back({timeSlotKey(slot), timeSlotLabel(slot, l10n), std::nullopt, false});
        return tiles;
    }
    const std::vector<VenueOption> options = taxonomyOptionsFor(taxonomy, dimension);
    if (dimension == BrowseDimension::venue && customerVenue) {
        // Two passes put the customer's venue first and leave the rest in order: with A, B, C and
        // the customer at B, the tiles are B, A, C. If the key matches no option, the first pass
        // adds nothing and the second lists them all, without a marked tile.
        for (const VenueOption &option : options) {
            if (option.key == *customerVenue)
                tiles.push_back({option.key, option.label, l10n.pick(u"Your venue", u"Quán của bạn"), true});
        }
        for (const VenueOption &option : options) {
            if (option.key != *customerVenue)
                tiles.push_back({option.key, option.label, std::nullopt, false});
        }
        return tiles;
    }
    for (const VenueOption &option : options)
        tiles.push_back({option.key, option.label, std::nullopt, false});
    return tiles;
}

int browseTilesPerRow(Breakpoint breakpoint)
{
    switch (breakpoint) {
    case Breakpoint::expanded:
        return 6;
    case Breakpoint::medium:
        return 4;
    case Breakpoint::compact:
        break;
    }
    return 2;
}

int browseTileWidth(int available, int perRow)
{
    // A row of n tiles has n - 1 gaps, so those come off before dividing. Whole-number division
    // drops the remainder, so the row never overruns the available width; a width too small for
    // the gaps gives 0. `perRow` must not be zero.
    return std::max(0, (available - (perRow - 1) * kBrowseTileGap) / perRow);
}

int keywordGridColumns(Breakpoint breakpoint)
{
    switch (breakpoint) {
    case Breakpoint::expanded:
        return 5;
    case Breakpoint::medium:
        return 3;
    case Breakpoint::compact:
        break;
    }
    return 2;
}

// Cells fill row by row from the left: with 3 columns, index 7 lands in column 1 of row 2, both
// counted from zero. `columns` must not be zero.
GridCell keywordGridCell(int index, int columns, int availableWidth)
{
    const int width = std::max(0, (availableWidth - (columns - 1) * kKeywordGridGap) / columns);
    // The width is 0.7 of the height, cut to whole pixels: a width of 150 gives a height of 214.
    const int height = int(width / 0.7);
    const int column = index % columns;
    const int row = index / columns;
    return {column * (width + kKeywordGridGap), row * (height + kKeywordGridGap), width, height};
}

int keywordGridHeight(int count, int columns, int availableWidth)
{
    if (count <= 0)
        return 0;
    // The last item lies in the bottom row, so its lower edge is the height of the grid, with no
    // gap after it. With 7 items in 3 columns, index 6 starts row 2, which makes three rows.
    const GridCell last = keywordGridCell(count - 1, columns, availableWidth);
    return last.y + last.height;
}

// Falls back to the key itself when no label is found, so a key missing from the taxonomy, or a
// null taxonomy, still shows some text.
QString keywordLabel(const ChannelTaxonomy *taxonomy, BrowseDimension dimension, const QString &key,
                     const AppLocalizations &l10n)
{
    // Time keys are parsed rather than looked up, because the taxonomy lookup gives no options for
    // this dimension.
    if (dimension == BrowseDimension::time) {
        if (const auto slot = parseTimeSlot(key))
            return timeSlotLabel(*slot, l10n);
        return key;
    }
    for (const VenueOption &option : taxonomyOptionsFor(taxonomy, dimension)) {
        if (option.key == key)
            return option.label;
    }
    return key;
}

// Returns a copy of the list. A null taxonomy and the dimensions without a list both give an empty
// one, so callers can loop without a check.
std::vector<VenueOption> taxonomyOptionsFor(const ChannelTaxonomy *taxonomy, BrowseDimension dimension)
{
    if (!taxonomy)
        return {};
    switch (dimension) {
    case BrowseDimension::venue:
        return taxonomy->venues;
    case BrowseDimension::mood:
        return taxonomy->moods;
    case BrowseDimension::vibe:
        return taxonomy->vibes;
    case BrowseDimension::time:
    case BrowseDimension::all:
        break;
    }
    return {};
}

QString detailTrackCount(int trackCount, const AppLocalizations &l10n)
{
    return QString::number(trackCount) + l10n.pick(u" tracks", u" bài");
}

QString detailNewTracks(int newCount, const AppLocalizations &l10n)
{
    return u'+' + QString::number(newCount) + l10n.pick(u" new tracks in the last 7 days", u" bài mới trong 7 ngày qua");
}

} // namespace qavi::explore
