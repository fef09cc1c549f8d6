// The explore screens' labels and layout rules, from tables: the hero's eyebrow, slot windows, the
// greeting's hour bands, browse tiles and their rows, the keyword grid, alternates.
#include "features/explore/domain/explore_labels.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::explore;

// Checks the label and layout functions of the explore screens by calling them directly and
// comparing results, with no widgets involved. Where a slot has a partner ending in _data, Qt Test
// runs the partner first to fill a table, then runs the slot once per row, and QFETCH reads the
// columns by name. The slots share just two constant localizations and the taxonomy() fixture,
// which is built afresh on each call, so none depends on another having run. The metatype
// declarations let the optionals and the other custom types travel through table columns.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qavi::TimeSlot>)
Q_DECLARE_METATYPE(qavi::Breakpoint)

namespace {

// Constant and shared by all slots. Most labels are checked against both, so a text changed in one
// language alone still shows up as a failure here.
const AppLocalizations en(AppLanguage::en);
const AppLocalizations vi(AppLanguage::vi);

// The key "cafe" stands in the venues twice under different names. The tile table relies on that
// to show that both entries move to the front, and the label checks rely on it to show that the
// first entry supplies the name. Removing the duplicate also breaks the expected count of four
// options.
ChannelTaxonomy taxonomy()
{
    ChannelTaxonomy t;
    t.venues = {{QStringLiteral("spa"), QStringLiteral("Spa")},
                {QStringLiteral("cafe"), QStringLiteral("Café")},
                {QStringLiteral("bar"), QStringLiteral("Bar & lounge")},
                {QStringLiteral("cafe"), QStringLiteral("Café (terrace)")}};
    t.moods = {{QStringLiteral("calm"), QStringLiteral("Calm")}};
    t.vibes = {{QStringLiteral("jazz"), QStringLiteral("Jazz")}};
    return t;
}

} // namespace

class TestExploreLabels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void heroEyebrowNamesVenueAndSlot_data()
    {
        QTest::addColumn<std::optional<TimeSlot>>("slot");
        QTest::addColumn<std::optional<QString>>("venue");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        // A typed empty optional is needed because a value streamed into a row must have exactly
        // the type of its column, which a bare std::nullopt does not. Plain string literals are
        // accepted for QString columns, since Qt Test converts them from UTF-8.
        const std::optional<QString> none;
        const std::optional<QString> cafe = QStringLiteral("café");
        QTest::newRow("neither") << std::optional<TimeSlot>() << none << "Picked for you" << "Gợi ý cho bạn";
        QTest::newRow("venue only") << std::optional<TimeSlot>() << cafe << "Picked for café" << "Gợi ý cho café";
        // Without a venue the phrase falls back to "for you"; the slot is appended after a middle
        // dot and leaves the first half unchanged.
        QTest::newRow("slot only") << std::optional(TimeSlot::evening) << none << "Picked for you · Evening"
                                   << "Gợi ý cho bạn · Buổi tối";
        QTest::newRow("both") << std::optional(TimeSlot::morning) << cafe << "Picked for café · Morning"
                              << "Gợi ý cho café · Buổi sáng";
        // The eyebrow keeps "Night" apart from "Evening", whereas the greeting below says "Good
        // evening" for the night slot too.
        QTest::newRow("night") << std::optional(TimeSlot::night) << cafe << "Picked for café · Night"
                               << "Gợi ý cho café · Ban đêm";
    }
    void heroEyebrowNamesVenueAndSlot()
    {
        QFETCH(std::optional<TimeSlot>, slot);
        QFETCH(std::optional<QString>, venue);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        QCOMPARE(heroEyebrow(slot, venue, en), english);
        QCOMPARE(heroEyebrow(slot, venue, vi), vietnamese);
    }

    // Minutes count from midnight and may lie outside 0 to 1439. Each end is wrapped on its own,
    // so a window may end at a clock time earlier than its start.
    void slotWindowWrapsMinutesIntoTheDay_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("window");
        QTest::newRow("morning") << 420 << 660 << QStringLiteral("7:00 – 11:00");
        QTest::newRow("last minute") << 1380 << 1439 << QStringLiteral("23:00 – 23:59");
        QTest::newRow("1440 is midnight") << 1320 << 1440 << QStringLiteral("22:00 – 0:00");
        // -30 + 1440 = 1410, which is 23:30. C++'s % alone would leave -30 negative, so the wrap
        // has to correct the sign.
        QTest::newRow("negative wraps to the day before") << -30 << 90 << QStringLiteral("23:30 – 1:30");
        QTest::newRow("a whole day back") << -1440 << -1 << QStringLiteral("0:00 – 23:59");
        // One added day is not enough here: -1475 + 2880 = 1405 gives 23:25, and 2885 - 2880 = 5
        // gives 0:05.
        QTest::newRow("more than a day back") << -1475 << 2885 << QStringLiteral("23:25 – 0:05");
        // 545 = 9 * 60 + 5, so the minutes are padded to "05" while the hour stays a single digit.
        QTest::newRow("minutes keep two digits") << 545 << 601 << QStringLiteral("9:05 – 10:01");
    }
    void slotWindowWrapsMinutesIntoTheDay()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, window);
        QCOMPARE(formatSlotWindow(start, end), window);
    }

    // The rows sit on both sides of each band edge: 6 to 10 is morning, 11 to 16 afternoon, and
    // the remaining hours evening, including those after midnight. Hours 20 and 21 give the same
    // words, so no separate night greeting starts there.
    void greetingFollowsTheHourWithoutASlot_data()
    {
        QTest::addColumn<int>("hour");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        QTest::newRow("00") << 0 << "Good evening" << "Chào buổi tối";
        QTest::newRow("05") << 5 << "Good evening" << "Chào buổi tối";
        QTest::newRow("06") << 6 << "Good morning" << "Chào buổi sáng";
        QTest::newRow("10") << 10 << "Good morning" << "Chào buổi sáng";
        QTest::newRow("11") << 11 << "Good afternoon" << "Chào buổi trưa";
        QTest::newRow("16") << 16 << "Good afternoon" << "Chào buổi trưa";
        QTest::newRow("17") << 17 << "Good evening" << "Chào buổi tối";
        QTest::newRow("20") << 20 << "Good evening" << "Chào buổi tối";
        QTest::newRow("21") << 21 << "Good evening" << "Chào buổi tối";
        QTest::newRow("23") << 23 << "Good evening" << "Chào buổi tối";
    }
    void greetingFollowsTheHourWithoutASlot()
    {
        QFETCH(int, hour);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        // std::nullopt stands for a missing slot, the one case in which the hour decides the
        // greeting.
        QCOMPARE(greetingFor(std::nullopt, hour, en), english);
        QCOMPARE(greetingFor(std::nullopt, hour, vi), vietnamese);
    }

    void greetingPrefersTheServicesSlotAndNamesTheCustomer()
    {
        // In these three checks the slot contradicts the hour, so the result shows which one wins.
        // Hour 22 alone would give "Good evening", yet the morning slot yields "Good morning".
        QCOMPARE(greetingFor(TimeSlot::morning, 22, en), QStringLiteral("Good morning"));
        QCOMPARE(greetingFor(TimeSlot::midday, 3, vi), QStringLiteral("Chào buổi trưa"));
        QCOMPARE(greetingFor(TimeSlot::night, 9, en), QStringLiteral("Good evening"));
        // The customer's name is appended as it stands, markup characters included; escaping is
        // left to whoever displays it. With no name, the next check expects the bare greeting
        // without a trailing comma.
        QCOMPARE(greetingTitle(std::nullopt, 8, QStringLiteral("Cộng <b>Café</b>"), en),
                 QStringLiteral("Good morning, Cộng <b>Café</b>"));
        QCOMPARE(greetingTitle(std::nullopt, 8, std::nullopt, vi), QStringLiteral("Chào buổi sáng"));
    }

    void greetingSubtitleTable_data()
    {
        QTest::addColumn<std::optional<QString>>("label");
        QTest::addColumn<std::optional<QString>>("window");
        QTest::addColumn<std::optional<QString>>("english");
        QTest::addColumn<std::optional<QString>>("vietnamese");
        const std::optional<QString> none;
        const std::optional<QString> label = QStringLiteral("café");
        const std::optional<QString> window = QStringLiteral("7:00 – 11:00");
        // With nothing to say the result is an empty optional and not an empty string, so a caller
        // can tell that there is no subtitle at all.
        QTest::newRow("neither") << none << none << none << none;
        QTest::newRow("window") << none << window << std::optional<QString>(u"Picks fitting 7:00 – 11:00"_qs)
                                << std::optional<QString>(u"Gợi ý hợp khung 7:00 – 11:00"_qs);
        QTest::newRow("label") << label << none << std::optional<QString>(u"Picks for café"_qs)
                               << std::optional<QString>(u"Gợi ý cho café"_qs);
        // The window phrase changes with its position: it follows "Picks" directly when alone, but
        // comes after a comma once a label is present. The sentence therefore can't be built by
        // joining the two single forms.
        QTest::newRow("both") << label << window << std::optional<QString>(u"Picks for café, fitting 7:00 – 11:00"_qs)
                              << std::optional<QString>(u"Gợi ý cho café, hợp khung 7:00 – 11:00"_qs);
    }
    void greetingSubtitleTable()
    {
        QFETCH(std::optional<QString>, label);
        QFETCH(std::optional<QString>, window);
        QFETCH(std::optional<QString>, english);
        QFETCH(std::optional<QString>, vietnamese);
        QCOMPARE(greetingSubtitle(label, window, en), english);
        QCOMPARE(greetingSubtitle(label, window, vi), vietnamese);
    }

    // The time slot decides whether there is a window. Start and end minutes alone give none, even
    // though 420 and 660 would format well; setting the slot makes the same numbers appear as 7:00
    // – 11:00.
    void slotWindowExistsOnlyWithASlot()
    {
        ExploreContext context;
        context.slotStartMinute = 420;
        context.slotEndMinute = 660;
        QCOMPARE(slotWindowOf(context), std::nullopt);
        context.timeSlot = TimeSlot::morning;
        QCOMPARE(slotWindowOf(context), std::optional<QString>(u"7:00 – 11:00"_qs));
    }

    // Tiles matching the customer's venue move to the front and the others keep their taxonomy
    // order. For "cafe", the list spa, cafe, bar, cafe becomes cafe, cafe, spa, bar, with both
    // matches highlighted.
    void ownVenueTilesComeFirstWithTheirBadge_data()
    {
        QTest::addColumn<std::optional<QString>>("venue");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QList<bool>>("highlighted");
        QTest::newRow("no venue known") << std::optional<QString>() << QStringList{"spa", "cafe", "bar", "cafe"}
                                        << QList<bool>{false, false, false, false};
        QTest::newRow("cafe, twice listed") << std::optional<QString>(u"cafe"_qs) << QStringList{"cafe", "cafe", "spa", "bar"}
                                            << QList<bool>{true, true, false, false};
        QTest::newRow("first already") << std::optional<QString>(u"spa"_qs) << QStringList{"spa", "cafe", "bar", "cafe"}
                                       << QList<bool>{true, false, false, false};
        // A venue without a matching tile changes nothing: no tile is added for it, and the order
        // stays that of the taxonomy.
        QTest::newRow("venue the taxonomy lacks") << std::optional<QString>(u"gym"_qs) << QStringList{"spa", "cafe", "bar", "cafe"}
                                                  << QList<bool>{false, false, false, false};
        // Keys are compared exactly, so "Cafe" does not match "cafe".
        QTest::newRow("case matters") << std::optional<QString>(u"Cafe"_qs) << QStringList{"spa", "cafe", "bar", "cafe"}
                                      << QList<bool>{false, false, false, false};
    }
    void ownVenueTilesComeFirstWithTheirBadge()
    {
        QFETCH(std::optional<QString>, venue);
        QFETCH(QStringList, keys);
        QFETCH(QList<bool>, highlighted);
        const ChannelTaxonomy t = taxonomy();
        for (const AppLocalizations &l10n : {en, vi}) {
            const auto tiles = browseTiles(BrowseDimension::venue, &t, venue, l10n);
            // The size has to be checked before the loop, because indexing the tiles with [] is
            // unchecked. A failing QCOMPARE leaves the slot, so the loop doesn't run on a short
            // list.
            QCOMPARE(int(tiles.size()), keys.size());
            for (int i = 0; i < keys.size(); ++i) {
                QCOMPARE(tiles[std::size_t(i)].key, keys[i]);
                QCOMPARE(tiles[std::size_t(i)].highlighted, highlighted[i]);
                // Badge and highlight go together: a highlighted tile carries the localized badge,
                // and the others carry an empty optional, not an empty text.
                const std::optional<QString> badge = highlighted[i]
                    ? std::optional(l10n.pick(u"Your venue", u"Quán của bạn"))
                    : std::nullopt;
                QCOMPARE(tiles[std::size_t(i)].badge, badge);
            }
        }
    }

    void timeTilesNeedNoTaxonomyAndMoodTilesNeverHighlight()
    {
        // Slot names come from the localization, so a null taxonomy still gives four time tiles.
        // Passing a venue doesn't highlight the first or last of them.
        const auto time = browseTiles(BrowseDimension::time, nullptr, QStringLiteral("cafe"), vi);
        QCOMPARE(int(time.size()), 4);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(time[0], (BrowseTile{u"morning"_qs, u"Buổi sáng"_qs, std::nullopt, false}));
        QCOMPARE(time[3], (BrowseTile{u"night"_qs, u"Ban đêm"_qs, std::nullopt, false}));
        const ChannelTaxonomy t = taxonomy();
        // "calm" is passed as the customer's venue although it is a mood key. The tile with that
        // very key still isn't highlighted, so the match counts for the venue dimension and not
        // for moods.
        const auto moods = browseTiles(BrowseDimension::mood, &t, QStringLiteral("calm"), en);
        QCOMPARE(int(moods.size()), 1);
        QVERIFY(!moods[0].highlighted);
        // Unlike time, vibes come from the taxonomy; a null one yields an empty list and no
        // failure.
        QVERIFY(browseTiles(BrowseDimension::vibe, nullptr, std::nullopt, en).empty());
    }

    // Widths are chosen at the edges: compact ends at 599, medium covers 600 to 1023, and expanded
    // starts at 1024. Browse tiles and keyword grid share these edges but not their column counts.
    void tilesAndGridColumnsFollowTheBreakpoint_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("tilesPerRow");
        QTest::addColumn<int>("gridColumns");
        QTest::newRow("599 compact") << 599 << 2 << 2;
        QTest::newRow("600 medium") << 600 << 4 << 3;
        QTest::newRow("1023 medium") << 1023 << 4 << 3;
        QTest::newRow("1024 expanded") << 1024 << 6 << 5;
        QTest::newRow("1400 expanded") << 1400 << 6 << 5;
    }
    void tilesAndGridColumnsFollowTheBreakpoint()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, tilesPerRow);
        QFETCH(int, gridColumns);
        const Breakpoint breakpoint = breakpointForWidth(windowWidth);
        QCOMPARE(browseTilesPerRow(breakpoint), tilesPerRow);
        QCOMPARE(keywordGridColumns(breakpoint), gridColumns);
    }

    void tileWidthSharesTheRowWithTenPixelGaps_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("perRow");
        QTest::addColumn<int>("width");
        QTest::newRow("expanded 1080") << 1080 << 6 << 171;   // (1080 - 50) / 6
        QTest::newRow("medium 860") << 860 << 4 << 207;       // (860 - 30) / 4
        QTest::newRow("compact 559") << 559 << 2 << 274;      // (559 - 10) / 2
        // The gap alone exceeds the space: (5 - 10) / 2 is negative, and the result is held at 0.
        QTest::newRow("nothing left") << 5 << 2 << 0;
    }
    void tileWidthSharesTheRowWithTenPixelGaps()
    {
        QFETCH(int, available);
        QFETCH(int, perRow);
        QFETCH(int, width);
        QCOMPARE(browseTileWidth(available, perRow), width);
        // Rounding down keeps a row inside its space: 6 * 171 + 5 * 10 = 1076, which fits 1080.
        // Zero width is left out because the gaps alone may already be too wide.
        if (width > 0)
            QVERIFY(perRow * width + (perRow - 1) * kBrowseTileGap <= available);
    }

    void keywordGridCellsAreFourteenApartAndSevenTenthsAsWideAsTall_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // 5 columns in 1080: (1080 - 56) / 5 = 204 wide, 204 / 0.7 = 291 tall.
        QTest::newRow("expanded first") << 5 << 1080 << 0 << 0 << 0 << 204 << 291;
        QTest::newRow("expanded second") << 5 << 1080 << 1 << 218 << 0 << 204 << 291;
        // Cells fill row by row. Index 5 of 5 columns is row 1, column 0, so x is 0 and y is 291 +
        // 14 = 305. Both divisions drop the fraction: 204 / 0.7 is 291.4 and becomes 291.
        QTest::newRow("expanded next row") << 5 << 1080 << 5 << 0 << 305 << 204 << 291;
        // 3 columns in 860: (860 - 28) / 3 = 277 wide, 395 tall.
        QTest::newRow("medium third") << 3 << 860 << 2 << 582 << 0 << 277 << 395;
        // 2 columns in 559: (559 - 14) / 2 = 272 wide, 388 tall.
        QTest::newRow("compact fourth") << 2 << 559 << 3 << 286 << 402 << 272 << 388;
    }
    void keywordGridCellsAreFourteenApartAndSevenTenthsAsWideAsTall()
    {
        QFETCH(int, columns);
        QFETCH(int, available);
        QFETCH(int, index);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, width);
        QFETCH(int, height);
        QCOMPARE(keywordGridCell(index, columns, available), (GridCell{x, y, width, height}));
        // The expected positions in the table are worked out with this gap, so changing the
        // constant means recalculating the rows as well.
        QCOMPARE(kKeywordGridGap, 14);
    }

    void keywordGridHeightCoversItsRows()
    {
        QCOMPARE(keywordGridHeight(0, 5, 1080), 0);
        // One full row has no gap below it. A sixth item opens a second row and adds one gap plus
        // one cell height, 596 in total.
        QCOMPARE(keywordGridHeight(5, 5, 1080), 291);
        QCOMPARE(keywordGridHeight(6, 5, 1080), 291 + 14 + 291);
    }

    void heroShowsAtMostThreeAlternatesInServerOrder_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("shown");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("two") << 2 << 2;
        QTest::newRow("three") << 3 << 3;
        QTest::newRow("five") << 5 << 3;
    }
    void heroShowsAtMostThreeAlternatesInServerOrder()
    {
        QFETCH(int, given);
        QFETCH(int, shown);
        ExploreContext context;
        for (int i = 0; i < given; ++i) {
            Playlist p;
            // The id repeats the position in the list, so the comparison at the end proves the
            // order as well as the count.
            p.id = QString::number(i);
            context.alternates.push_back(p);
        }
        const auto alternates = heroAlternates(context);
        QCOMPARE(int(alternates.size()), shown);
        for (int i = 0; i < shown; ++i)
            QCOMPARE(alternates[std::size_t(i)].id, QString::number(i));
    }

    void keywordLabelsFallBackToTheKey()
    {
        const ChannelTaxonomy t = taxonomy();
        // Time keys are resolved through the localization even without a taxonomy. An unknown one
        // such as "brunch" comes back unchanged, as do unknown moods.
        QCOMPARE(keywordLabel(nullptr, BrowseDimension::time, u"evening"_qs, vi), u"Buổi tối"_qs);
        QCOMPARE(keywordLabel(&t, BrowseDimension::time, u"brunch"_qs, en), u"brunch"_qs);
        QCOMPARE(keywordLabel(&t, BrowseDimension::venue, u"bar"_qs, en), u"Bar & lounge"_qs);
        // Two entries share this key; the first one's name is used, not "Café (terrace)".
        QCOMPARE(keywordLabel(&t, BrowseDimension::venue, u"cafe"_qs, en), u"Café"_qs);
        QCOMPARE(keywordLabel(&t, BrowseDimension::mood, u"upbeat"_qs, en), u"upbeat"_qs);
        // The lower-case result shows the fallback: with the taxonomy at hand this key would read
        // "Jazz".
        QCOMPARE(keywordLabel(nullptr, BrowseDimension::vibe, u"jazz"_qs, en), u"jazz"_qs);
        // Neither "all" nor "time" has options in the taxonomy, so callers must be ready for an
        // empty list. Venue options, in contrast, keep the duplicate key and number four.
        QVERIFY(taxonomyOptionsFor(&t, BrowseDimension::all).empty());
        QVERIFY(taxonomyOptionsFor(&t, BrowseDimension::time).empty());
        QCOMPARE(int(taxonomyOptionsFor(&t, BrowseDimension::venue).size()), 4);
        QCOMPARE(browseTabLabel(BrowseDimension::vibe, vi), u"Phong cách"_qs);
        QCOMPARE(browseTabLabel(BrowseDimension::all, en), u"All playlists"_qs);
    }

    void cardAndDetailLines()
    {
        Playlist p;
        p.tag = QStringLiteral("lounge");
        p.trackCount = 42;
        p.hasVocals = false;
        QCOMPARE(tagAndTrackCount(p, en), u"lounge · 42 tracks"_qs);
        QCOMPARE(tagAndTrackCount(p, vi), u"lounge · 42 bài"_qs);
        QCOMPARE(trackCountAndVocals(p, en), u"42 tracks · Instrumental"_qs);
        // The same playlist is changed in place, so the checks above this line see it as
        // instrumental and those below as having vocals.
        p.hasVocals = true;
        QCOMPARE(trackCountAndVocals(p, vi), u"42 bài · Có lời"_qs);
        QCOMPARE(recentTracksBadge(3, en), u"+3 new"_qs);
        QCOMPARE(recentTracksBadge(3, vi), u"+3 bài mới"_qs);
        QCOMPARE(curatedCount(45, vi), u"45 playlist tuyển chọn"_qs);
        QCOMPARE(detailTrackCount(12, en), u"12 tracks"_qs);
        QCOMPARE(detailNewTracks(3, en), u"+3 new tracks in the last 7 days"_qs);
        QCOMPARE(detailNewTracks(3, vi), u"+3 bài mới trong 7 ngày qua"_qs);
    }
};

// Runs without an application object, so the functions called here must work without one. The moc
// file included next is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_APPLESS_MAIN(TestExploreLabels)
#include "tst_explore_labels.moc"
