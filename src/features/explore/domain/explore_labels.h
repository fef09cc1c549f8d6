#pragma once

#include "core/theme/breakpoints.h"
#include "features/channels/domain/browse_records.h"
#include "l10n/app_localizations.h"

#include <QString>

#include <optional>
#include <vector>

namespace qavi::explore {

// The slot that the local hour falls in when the service named none: 6–10 morning, 11–16 midday,
// 17–20 evening, every other hour night.
TimeSlot slotOfHour(int localHour);
// "Good morning", "Good afternoon" or "Good evening": the context's slot, else the local hour's.
QString greetingFor(std::optional<TimeSlot> slot, int localHour, const AppLocalizations &l10n);
// The greeting's title: the greeting, then ", <customer name>" when the service named the customer.
QString greetingTitle(std::optional<TimeSlot> slot, int localHour, const std::optional<QString> &customerName,
                      const AppLocalizations &l10n);
// The greeting's subtitle from the venue label and the slot window; none when both are absent.
std::optional<QString> greetingSubtitle(const std::optional<QString> &venueLabel,
                                        const std::optional<QString> &slotWindow, const AppLocalizations &l10n);
QString timeSlotLabel(TimeSlot slot, const AppLocalizations &l10n);
// A minute of the day as "H:mm"; the count is taken modulo 1440, so -30 reads 23:30.
QString formatMinuteOfDay(int minute);
// "7:00 – 11:00".
QString formatSlotWindow(int startMinute, int endMinute);
// The slot window of a context: present only when the context has a time slot.
std::optional<QString> slotWindowOf(const ExploreContext &context);
// The hero's eyebrow (shown in capitals by the hero): who and when the lead was picked for.
QString heroEyebrow(std::optional<TimeSlot> slot, const std::optional<QString> &venueLabel,
                    const AppLocalizations &l10n);
// "<tag> · <n> tracks".
QString tagAndTrackCount(const Playlist &playlist, const AppLocalizations &l10n);
// "<n> tracks · Vocals" (or Instrumental).
QString trackCountAndVocals(const Playlist &playlist, const AppLocalizations &l10n);
// "+<n> new" on a card.
QString recentTracksBadge(int count, const AppLocalizations &l10n);
// "<n> curated playlists".
QString curatedCount(int totalSize, const AppLocalizations &l10n);

// The hero shows at most this many alternates, in server order.
inline constexpr int kMaxHeroAlternates = 3;
std::vector<Playlist> heroAlternates(const ExploreContext &context);

// The tab labels of the browse dimensions ("Venue type", "Mood", "Style", "Time of day",
// "All playlists").
QString browseTabLabel(BrowseDimension dimension, const AppLocalizations &l10n);

// One tile of the browse-by section.
struct BrowseTile {
    QString key;
    QString label;
    std::optional<QString> badge;
    bool highlighted = false;

    bool operator==(const BrowseTile &) const = default;
};
// The tiles of a dimension. Time tiles need no taxonomy; venue tiles put the customer's own venue
// first, highlighted and with the "Your venue" badge; the others keep the service's order.
std::vector<BrowseTile> browseTiles(BrowseDimension dimension, const ChannelTaxonomy *taxonomy,
                                    const std::optional<QString> &customerVenue, const AppLocalizations &l10n);

// Browse tiles per row (6 expanded, 4 medium, 2 compact) and the gap between them (10 px).
int browseTilesPerRow(Breakpoint breakpoint);
inline constexpr int kBrowseTileGap = 10;
inline constexpr int kBrowseTileMinHeight = 72;
// The width of one tile: (available − (per row − 1) × gap) ÷ per row.
int browseTileWidth(int available, int perRow);

// The keyword grid: 5 columns expanded, 3 medium, 2 compact, 14 px apart, each cell 0.7 as wide
// as tall.
int keywordGridColumns(Breakpoint breakpoint);
inline constexpr int kKeywordGridGap = 14;
struct GridCell {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const GridCell &) const = default;
};
GridCell keywordGridCell(int index, int columns, int availableWidth);
// The grid's height for `count` cards.
int keywordGridHeight(int count, int columns, int availableWidth);

// The title of a keyword page: the slot label of a time page (the key when no slot), else the
// taxonomy's label of the key (the key itself when it has none).
QString keywordLabel(const ChannelTaxonomy *taxonomy, BrowseDimension dimension, const QString &key,
                     const AppLocalizations &l10n);
// The options of a dimension in the taxonomy: venues, moods, vibes; none for time and all.
std::vector<VenueOption> taxonomyOptionsFor(const ChannelTaxonomy *taxonomy, BrowseDimension dimension);

// The playlist detail's track line: "<n> tracks", then " · +<k> new tracks in the last 7 days"
// when k > 0 (returned apart so the caller can colour it).
QString detailTrackCount(int trackCount, const AppLocalizations &l10n);
QString detailNewTracks(int newCount, const AppLocalizations &l10n);

} // namespace qavi::explore
