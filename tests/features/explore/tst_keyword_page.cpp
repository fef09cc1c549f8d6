// Keyword pages over the real browse state: titles and chips by dimension, the queries they send,
// paging when the end of the list comes near (after layout and on scroll), a failed page that
// stops paging until its retry, the empty and error states, routes that name no page; and
// screenshots in both languages at three widths.
#include "core/widgets/taxonomy_chip.h"
#include "features/explore/presentation/keyword_page.h"
#include "features/explore/presentation/playlist_card.h"
#include "explore_world.h"
#include "support/test_main.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

// The language is a column type in the screenshot data, and QTest::addColumn and QFETCH carry
// values through Qt's meta type system. The macro has to stand at global scope, outside the
// namespace below.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

// The sizes of these lists decide the chip counts in the tests. A page that filters by mood shows
// All, five moods and two vocals chips, eight in all; one that filters by venue would have seven.
// Keys and labels differ on purpose of the checks: the key "cafe" goes into queries, the label
// "Café" into titles and chips.
ChannelTaxonomy taxonomy()
{
    ChannelTaxonomy t;
    t.venues = {{u"cafe"_qs, u"Café"_qs}, {u"restaurant"_qs, u"Restaurant"_qs}, {u"bar"_qs, u"Bar & lounge"_qs},
                {u"spa"_qs, u"Spa & wellness"_qs}};
    t.moods = {{u"calm"_qs, u"Calm"_qs}, {u"cozy"_qs, u"Cozy"_qs}, {u"upbeat"_qs, u"Upbeat"_qs}, {u"romantic"_qs, u"Romantic"_qs},
               {u"focus"_qs, u"Focus"_qs}};
    t.vibes = {{u"jazz"_qs, u"Jazz"_qs}};
    return t;
}

// 45 channels, 20 a page.
PlaylistPage page45(const ChannelQuery &query)
{
    const QString names[] = {u"Acoustic Corners"_qs, u"Latte Art Lounge"_qs, u"Rainy Window"_qs, u"Golden Hour Soul"_qs,
                             u"Paper & Ink"_qs,      u"Indie Sunday"_qs,     u"Velvet Evening"_qs, u"Garden Patio"_qs,
                             u"Night Owls"_qs,       u"Slow Brew Jazz"_qs,   u"Morning Bossa"_qs};
    // No token means the first page, "p2" starts at channel 20 and any other token at channel 40.
    // These are the offsets for the tokens handed out at the end of this function, so the two
    // places must change together.
    const int first = !query.pageToken ? 0 : query.pageToken == u"p2" ? 20 : 40;
    PlaylistPage page;
    // The bound of 45 cuts the last page short: from 40 it yields c40 to c44, five items instead
    // of 20.
    for (int i = first; i < std::min(first + 20, 45); ++i) {
        const std::vector<QString> venues = i % 3 == 0 ? std::vector<QString>{u"cafe"_qs}
                                          : i % 3 == 1 ? std::vector<QString>{u"restaurant"_qs}
                                                       : std::vector<QString>{u"spa"_qs};
        // Names repeat after eleven channels, but the ids c0 to c44 stay unique. The venues rotate
        // with i % 3, whatever venue the query asks for, because this script reads nothing but the
        // page token.
        page.items.push_back(playlistNamed(u"c%1"_qs.arg(i), names[i % 11], venues, i % 2 == 0, 18 + i, i % 3));
    }
    page.totalSize = 45;
    // From 0 the next token is "p2", since 20 < 45; from 20 it is "p3", since 40 < 45. From 40 the
    // sum is 60, so the token stays unset, and that is how the page learns that the list has
    // ended.
    if (first + 20 < 45)
        page.nextPageToken = first == 0 ? u"p2"_qs : u"p3"_qs;
    return page;
}

// Puts the page in a real window and returns once the first round of requests and layout has
// settled, so a test can check at once. The world has to be declared before this object: locals
// are destroyed in reverse order, so the page then goes away while the fakes it calls still exist.
struct Shown {
    QWidget window;
    KeywordPageScreen *screen;
    Shown(ExploreServices services, const QString &dimension, const QString &key, int width, int height)
    {
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        // Without margins the page is exactly as wide as the window, so the width a test passes is
        // the width the page lays itself out for.
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new KeywordPageScreen(std::move(services), dimension, key);
        // Adding the page to the layout makes the window its parent, and the window deletes it.
        // The raw pointer is therefore valid as long as this object.
        layout->addWidget(screen);
        window.resize(width, height);
        window.show();
        // Paging and chip positions depend on real geometry, so the window must be exposed before
        // anything is measured.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    // Jumps to the maximum known at this moment. A page that arrives while settling lengthens the
    // list, so the bar is then no longer at the end and a further call can ask for the next page.
    void scrollToEnd()
    {
        QScrollBar *bar = screen->scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum());
        settle();
    }
};

// Gives the chips' labels in reading order, with the selected ones in brackets, for example
// "[All]", "Vocals", "Instrumental". Sorting by y and then x makes the result follow what is on
// screen, also when the chips wrap to several rows, and not the order in which they were created.
QStringList chipLabels(const KeywordPageScreen &screen)
{
    QList<TaxonomyChip *> chips = screen.chips();
    std::sort(chips.begin(), chips.end(), [](auto *a, auto *b) { return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x(); });
    QStringList labels;
    for (auto *chip : chips)
        labels << (chip->isSelected() ? u"[" + chip->text() + u"]" : chip->text());
    return labels;
}

} // namespace

class TestKeywordPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aRouteThatNamesNoPageShowsThatItDoesNotExist_data()
    {
        QTest::addColumn<QString>("dimension");
        QTest::addColumn<QString>("key");
        QTest::newRow("unknown dimension") << "genre" << "jazz";
        // Dimensions are matched with their case: "venue" names a page, "Venue" does not.
        QTest::newRow("capitalised dimension") << "Venue" << "cafe";
        QTest::newRow("empty key") << "venue" << "";
        QTest::newRow("empty dimension") << "" << "cafe";
    }
    void aRouteThatNamesNoPageShowsThatItDoesNotExist()
    {
        QFETCH(QString, dimension);
        QFETCH(QString, key);
        // Every row runs in both languages, with a fresh world each time so that the zero counts
        // below belong to this page alone.
        for (AppLanguage language : {AppLanguage::en, AppLanguage::vi}) {
            ExploreWorld world;
            Shown shown(world.services(language), dimension, key, 1024, 700);
            QVERIFY(!shown.screen->isValidPage());
            auto *missing = shown.screen->findChild<QLabel *>(u"KeywordPageMissing"_qs);
            QVERIFY(missing);
            QCOMPARE(missing->text(), AppLocalizations(language).pick(u"This page does not exist", u"Không tìm thấy trang này"));
            // A route without a page must not cost a request, neither for channels nor for the
            // taxonomy.
            QCOMPARE(world.channels.pages.count(), 0);
            QCOMPARE(world.channels.taxonomy.count(), 0);
        }
    }

    void moreIsLoadedAsTheEndComesIntoReach()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, 1400, 600);
        // At 1400 px the 20 cards stand in five columns, so four rows. In a window 600 px high
        // that leaves enough below the fold that layout alone does not pull the second page.
        QCOMPARE(world.channels.pages.count(), 1);
        QCOMPARE(shown.screen->footerText(), u"20 / 45 playlists"_qs);
        QCOMPARE(shown.screen->subtitleText(), u"45 curated playlists for Café"_qs);
        // Scrolling part of the way keeps more than 480 px below: nothing is asked for.
        shown.screen->scrollArea()->verticalScrollBar()->setValue(100);
        settle();
        QCOMPARE(world.channels.pages.count(), 1);
        shown.scrollToEnd();
        QCOMPARE(world.channels.pages.count(), 2);
        // The token is the one the first answer carried; a wrong one would repeat or skip
        // channels.
        QCOMPARE(world.channels.pages.arguments[1].pageToken, std::optional<QString>(u"p2"_qs));
        QCOMPARE(shown.screen->footerText(), u"40 / 45 playlists"_qs);
        QCOMPARE(shown.screen->grid()->cards().size(), 40);
        shown.scrollToEnd();
        QCOMPARE(world.channels.pages.count(), 3);
        QCOMPARE(shown.screen->footerText(), u"45 / 45 playlists"_qs);
        // The last page has no next token: nothing further is asked for.
        shown.screen->scrollArea()->verticalScrollBar()->setValue(0);
        // The bar was put back to 0 first so that this jump is a real change of value. QScrollBar
        // signals nothing when it is set to the value it already has, and the check would then
        // prove nothing.
        shown.scrollToEnd();
        QCOMPARE(world.channels.pages.count(), 3);
    }

    void aFirstPageThatDoesNotFillTheViewportPullsMoreAfterLayout()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        // Nothing scrolls in this test. The window is so tall that each page leaves the end within
        // reach, so the layout after one page has to ask for the next, until the third comes
        // without a token.
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, 1400, 2600);
        QCOMPARE(world.channels.pages.count(), 3);
        QCOMPARE(shown.screen->footerText(), u"45 / 45 playlists"_qs);
    }

    void aFailedPageAsksForNothingMoreUntilItsRetry()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        // The first query has no token and succeeds; every later page fails. This puts the failure
        // in the middle of a list that already shows 20 cards, which must stay.
        world.channels.pages.script = [](const ChannelQuery &query) {
            if (query.pageToken)
                throw std::runtime_error("offline");
            return page45(query);
        };
        Shown shown(world.services(AppLanguage::vi), u"venue"_qs, u"cafe"_qs, 1400, 600);
        shown.scrollToEnd();
        QCOMPARE(world.channels.pages.count(), 2);
        QCOMPARE(shown.screen->footerText(), u"Không tải thêm được. Chạm để thử lại."_qs);
        QCOMPARE(shown.screen->grid()->cards().size(), 20);
        QVERIFY(!shown.screen->mayLoadMore());
        // Scrolling up and down and resizing are the events that normally ask for more. With the
        // end in reach again, each of them would repeat the failing request if the failure did not
        // block paging.
        shown.screen->scrollArea()->verticalScrollBar()->setValue(0);
        settle();
        shown.scrollToEnd();
        shown.window.resize(1400, 620);
        settle();
        QCOMPARE(world.channels.pages.count(), 2);

        // Replacing the script sends nothing by itself, so the third request below can come only
        // from the click.
        world.channels.pages.script = page45;
        QTest::mouseClick(shown.screen->footerRetry(), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.count(), 3);
        // The retry repeats the failed page with its own token and does not start over, so the
        // footer goes from 20 to 40 channels.
        QCOMPARE(world.channels.pages.arguments[2].pageToken, std::optional<QString>(u"p2"_qs));
        QCOMPARE(shown.screen->footerText(), u"40 / 45 playlist"_qs);
    }

    void aTimePageIsTitledBySlotAndFiltersByMood()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        Shown shown(world.services(AppLanguage::vi), u"time"_qs, u"evening"_qs, 1024, 800);
        QCOMPARE(shown.screen->titleText(), u"Buổi tối"_qs);
        // The mood labels stay English on a Vietnamese page because they come from the scripted
        // taxonomy; All and the vocals chips are the page's own texts.
        QCOMPARE(chipLabels(*shown.screen),
                 (QStringList{"[Tất cả]", "Calm", "Cozy", "Upbeat", "Romantic", "Focus", "Có lời", "Không lời"}));
        QCOMPARE(world.channels.pages.arguments[0].time, std::optional<QString>(u"evening"_qs));
        QCOMPARE(world.channels.pages.arguments[0].mood, std::nullopt);

        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"Chip_cozy"_qs), Qt::LeftButton);
        settle();
        // The whole query is checked after the tap: the route's time stays, the mood is added, and
        // the missing token shows that a changed filter starts again at the first page.
        const ChannelQuery last = world.channels.pages.arguments.back();
        QCOMPARE(last.time, std::optional<QString>(u"evening"_qs));
        QCOMPARE(last.mood, std::optional<QString>(u"cozy"_qs));
        QCOMPARE(last.venue, std::nullopt);
        QCOMPARE(last.pageToken, std::nullopt);
        QCOMPARE(last.pageSize, 20);
        // The selected option chip stays selected when tapped again.
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"Chip_cozy"_qs), Qt::LeftButton);
        settle();
        QVERIFY(shown.screen->findChild<TaxonomyChip *>(u"Chip_cozy"_qs)->isSelected());
        // This holds whether or not the second tap sends a query, since the last one recorded has
        // the mood in both cases.
        QCOMPARE(world.channels.pages.arguments.back().mood, std::optional<QString>(u"cozy"_qs));
        // The selected vocals chip clears the vocals filter.
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"ChipVocals"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.arguments.back().vocals, VocalsFilter::vocals);
        // The two vocals chips share one filter value, so tapping Instrumental replaces vocals.
        // Tapping it once more returns the filter to any, unlike an option chip, which stays
        // selected.
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"ChipInstrumental"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.arguments.back().vocals, VocalsFilter::instrumental);
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"ChipInstrumental"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.arguments.back().vocals, VocalsFilter::any);
        QVERIFY(!shown.screen->findChild<TaxonomyChip *>(u"ChipInstrumental"_qs)->isSelected());
    }

    void thePageOfAllPlaylistsSendsOnlyTheChosenVenue()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        Shown shown(world.services(), u"all"_qs, u"all"_qs, 1024, 800);
        QCOMPARE(shown.screen->titleText(), u"All playlists"_qs);
        QCOMPARE(shown.screen->subtitleText(), u"45 curated playlists"_qs);
        // Comparing the whole struct also catches a field that is sent without being asked for,
        // such as the route's "all" as a key. The extra parentheses keep the commas of the braces
        // from splitting the macro's arguments.
        QCOMPARE(world.channels.pages.arguments[0], (ChannelQuery{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                                 VocalsFilter::any, 20, std::nullopt}));
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"Chip_bar"_qs), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.arguments.back(), (ChannelQuery{u"bar"_qs, std::nullopt, std::nullopt, std::nullopt,
                                                                     VocalsFilter::any, 20, std::nullopt}));
    }

    void aKeyTheTaxonomyDoesNotKnowTitlesTheMoodPage()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        Shown shown(world.services(), u"mood"_qs, u"dreamy"_qs, 1024, 800);
        // The taxonomy has no mood "dreamy", so the title falls back to the key. Such a route
        // still counts as a page, unlike an unknown dimension.
        QCOMPARE(shown.screen->titleText(), u"dreamy"_qs);
        // A mood page filters by venue.
        QCOMPARE(chipLabels(*shown.screen).mid(0, 3), (QStringList{"[All]", "Café", "Restaurant"}));
    }

    void untilTheTaxonomyLoadsOnlyAllAndTheVocalsChipsShow()
    {
        // The taxonomy gets no script, so its request stays open until answer(0, …) below answers
        // the first call. Channels are scripted and arrive meanwhile.
        ExploreWorld world;
        world.channels.pages.script = page45;
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, 1024, 800);
        QCOMPARE(chipLabels(*shown.screen), (QStringList{"[All]", "Vocals", "Instrumental"}));
        QCOMPARE(shown.screen->titleText(), u"cafe"_qs);
        world.channels.taxonomy.answer(0, taxonomy());
        settle();
        QCOMPARE(shown.screen->titleText(), u"Café"_qs);
        // All, five moods and two vocals chips make eight: a venue page filters by mood.
        QCOMPARE(chipLabels(*shown.screen).size(), 8);
    }

    void emptyResultsOfferToClearFiltersOnlyWhenThereAreSome()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = [](const ChannelQuery &) { return PlaylistPage{}; };
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, 1024, 800);
        QVERIFY(shown.screen->findChild<QLabel *>(u"KeywordEmpty"_qs));
        // The venue from the route does not count as a filter, for the user cannot clear it on
        // this page. The button appears once a chip has been chosen.
        QVERIFY(!shown.screen->findChild<QPushButton *>(u"KeywordClearFilters"_qs));
        QTest::mouseClick(shown.screen->findChild<TaxonomyChip *>(u"ChipVocals"_qs), Qt::LeftButton);
        settle();
        auto *clear = shown.screen->findChild<QPushButton *>(u"KeywordClearFilters"_qs);
        QVERIFY(clear);
        QCOMPARE(clear->text(), u"Clear filters"_qs);
        QTest::mouseClick(clear, Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.pages.arguments.back().vocals, VocalsFilter::any);
        // findChild also finds hidden widgets, so the button must be gone from the widget tree and
        // not just out of sight.
        QVERIFY(!shown.screen->findChild<QPushButton *>(u"KeywordClearFilters"_qs));
    }

    void aFailedFirstPageShowsItsErrorAndRetries()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        // The return type has to be written out: the body only throws, so the compiler would
        // deduce void.
        world.channels.pages.script = [](const ChannelQuery &) -> PlaylistPage { throw std::runtime_error("offline"); };
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, 1024, 800);
        QCOMPARE(shown.screen->findChild<QLabel *>(u"KeywordError"_qs)->text(), u"Couldn't load playlists. Pull to retry."_qs);
        world.channels.pages.script = page45;
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"KeywordRetry"_qs), Qt::LeftButton);
        settle();
        // One request failed and one came from the retry. The 20 cards show that no further page
        // was pulled at this window size.
        QCOMPARE(world.channels.pages.count(), 2);
        QCOMPARE(shown.screen->grid()->cards().size(), 20);
    }

    void theGridHasItsColumnsFourteenApart_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("599") << 599 << 2;
        QTest::newRow("1023") << 1023 << 3;
        QTest::newRow("1400") << 1400 << 5;
    }
    void theGridHasItsColumnsFourteenApart()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        Shown shown(world.services(), u"venue"_qs, u"cafe"_qs, width, 700);
        const auto &cards = shown.screen->grid()->cards();
        QCOMPARE(shown.screen->grid()->columns(), columns);
        // QRect::right() is left + width - 1, hence the extra 1. A card at x 0 that is 200 wide
        // has right() 199; with the next at x 214 the gap is 214 - 199 - 1 = 14. bottom() works
        // the same way.
        QCOMPARE(cards[1]->x() - cards[0]->geometry().right() - 1, 14);
        QCOMPARE(cards[columns]->y() - cards[0]->geometry().bottom() - 1, 14);
        // With the cards in row order, the index equal to the column count is the first card of
        // the second row, so it must line up with card 0.
        QCOMPARE(cards[columns]->x(), cards[0]->x());
        // Cards keep a width to height ratio of 0.7, for example 140 by 200. The tolerance of
        // under one pixel allows for rounding to whole pixels.
        QVERIFY(qAbs(cards[0]->width() - cards[0]->height() * 0.7) < 1);
        for (PlaylistCard *card : cards)
            QVERIFY(!card->newTracksLabel());
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        for (AppLanguage language : {AppLanguage::en, AppLanguage::vi}) {
            for (int width : {599, 1024, 1400})
                QTest::addRow("%s-%d", qPrintable(languageCode(language)), width) << language << width;
        }
    }
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return taxonomy(); };
        world.channels.pages.script = page45;
        // Gives c1 a saved override, so the pictures include a card whose saved state was set by
        // the library.
        world.saving.overrides[u"c1"_qs] = true;
        Shown shown(world.services(language), u"venue"_qs, u"cafe"_qs, width, 900);
        const QString base = u"keyword-" + languageCode(language) + u'-' + QString::number(width);
        QVERIFY(saveScreenshot(shown.window.grab().toImage(), base + u"-1"));
        // Each jump ends at the maximum of its moment, and a page loaded by the first one moves
        // the end further down. The second jump therefore gets deeper into the list.
        shown.scrollToEnd();
        shown.scrollToEnd();
        QVERIFY(saveScreenshot(shown.window.grab().toImage(), base + u"-2"));
    }
};

QAVI_TEST_THEMED_MAIN(TestKeywordPage)

#include "tst_keyword_page.moc"
