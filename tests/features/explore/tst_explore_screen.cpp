// The explore screen over the real browse state: the hero and its alternates, the greeting, the
// browse-by tiles, the shelves and cards, their errors and retries, and the actions through their
// ports; screenshots of the whole screen in both languages at three widths.
#include "core/router/app_router.h"
#include "features/explore/presentation/explore_hero.h"
#include "features/explore/presentation/explore_screen.h"
#include "features/explore/presentation/explore_style.h"
#include "features/explore/presentation/playlist_card.h"
#include "features/player/presentation/elided_label.h"
#include "features/player/presentation/transient_message.h"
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

// Drives the explore screen through real widgets, clicks and resizes, while an ExploreWorld
// answers its fetches from scripts. A typical test sets the scripts first, then builds Shown,
// which creates the screen and lets it settle, and finally looks widgets up by type or object
// name. Scripts replaced later affect only later calls, which is how retries are tested. After an
// action with asynchronous effects, settle() has to come before the checks. The world records
// calls and arguments, so tests can also prove what was not fetched again.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

// Seven venues are one more than the widest row of six tiles, so the expanded layout has to wrap.
// Café stands second, which makes its move to the front visible.
ChannelTaxonomy venueTaxonomy()
{
    ChannelTaxonomy t;
    t.venues = {{u"restaurant"_qs, u"Restaurant"_qs}, {u"cafe"_qs, u"Café"_qs},        {u"bar"_qs, u"Bar & lounge"_qs},
                {u"spa"_qs, u"Spa & wellness"_qs},    {u"hotel"_qs, u"Hotel lobby"_qs}, {u"gym"_qs, u"Fitness"_qs},
                {u"retail"_qs, u"Retail store"_qs}};
    t.moods = {{u"calm"_qs, u"Calm"_qs}, {u"cozy"_qs, u"Cozy"_qs}, {u"upbeat"_qs, u"Upbeat"_qs}, {u"romantic"_qs, u"Romantic"_qs}};
    t.vibes = {{u"jazz"_qs, u"Jazz"_qs}, {u"acoustic"_qs, u"Acoustic"_qs}, {u"lofi"_qs, u"Lo-fi"_qs}, {u"bossa"_qs, u"Bossa nova"_qs}};
    return t;
}

// The default of five alternates is more than the hero shows, so the limit of three is exercised
// without extra setup. Ids run alt0, alt1 and so on in list order. Passing withLead as false
// leaves the lead empty but keeps the rest of the context.
ExploreContext cafeMorning(int alternates = 5, bool withLead = true)
{
    ExploreContext c;
    c.venue = u"cafe"_qs;
    c.timeSlot = TimeSlot::morning;
    c.slotStartMinute = 420;
    c.slotEndMinute = 660;
    c.customerName = u"Cộng Café"_qs;
    if (withLead) {
        Playlist lead = playlistNamed(u"lead"_qs, u"Sunlit Café Mornings"_qs, {u"cafe"_qs}, false, 48);
        lead.description = u"Warm acoustic guitar, soft piano and gentle bossa to open the doors with."_qs;
        c.lead = lead;
    }
    const QString names[] = {u"Slow Brew Jazz"_qs, u"Morning Bossa"_qs, u"Quiet Pages"_qs, u"Terrace Breeze"_qs,
                             u"Fifth alternate"_qs};
    for (int i = 0; i < alternates; ++i)
        c.alternates.push_back(playlistNamed(u"alt%1"_qs.arg(i), names[i % 5], {u"cafe"_qs}, i % 2 == 0, 30 + i));
    return c;
}

// Builds a page whose ids are the prefix plus the index, so a test can name the first card "pl0".
// Venues rotate through cafe, bar and spa, and names repeat after nine.
PlaylistPage pageOfSize(const QString &prefix, int count, bool vocals)
{
    const QString names[] = {u"Acoustic Corners"_qs, u"Latte Art Lounge"_qs, u"Rainy Window"_qs, u"Golden Hour Soul"_qs,
                             u"Paper & Ink"_qs,      u"Indie Sunday"_qs,     u"Velvet Evening"_qs, u"Garden Patio"_qs,
                             u"Night Owls"_qs};
    PlaylistPage page;
    for (int i = 0; i < count; ++i) {
        const std::vector<QString> venues = i % 3 == 0 ? std::vector<QString>{u"cafe"_qs}
                                          : i % 3 == 1 ? std::vector<QString>{u"bar"_qs}
                                                       : std::vector<QString>{u"spa"_qs};
        page.items.push_back(playlistNamed(prefix + QString::number(i), names[i % 9], venues, vocals, 20 + i * 3, i % 4));
    }
    // The total is larger than the number of items on purpose of the checks: nine items give 39,
    // so a subtitle of "39 curated playlists" must come from the total and not from counting
    // cards.
    page.totalSize = count + 30;
    return page;
}

// Must run before the screen is built, so that its first fetches find their answers. Tests needing
// one different answer call this first and then overwrite that script.
void scriptEverything(ExploreWorld &world)
{
    world.channels.explore.script = [](int) { return cafeMorning(); };
    world.channels.taxonomy.script = [](int) { return venueTaxonomy(); };
    // Instrumental queries get "inst" ids and all other queries "pl" ids, so the venue and vocals
    // shelves show playlists with the same ids. The requested page size is ignored: nine items
    // come back even when six are asked for.
    world.channels.pages.script = [](const ChannelQuery &query) {
        return pageOfSize(query.vocals == VocalsFilter::instrumental ? u"inst"_qs : u"pl"_qs, 9,
                          query.vocals != VocalsFilter::instrumental);
    };
}

// A window of the given width holding the screen.
struct Shown {
    QWidget window;
    // Not owned through this pointer: adding the screen to the layout makes it a child of the
    // window, which deletes it when Shown goes away.
    ExploreScreen *screen;
    // Returns with the window exposed and the first round of work settled, so geometry and
    // scripted answers can be checked right away. Tests declare the world, and whatever their
    // callbacks capture, before Shown; locals are destroyed in reverse order, so these outlive the
    // screen.
    Shown(ExploreServices services, int width, int height = 900)
    {
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ExploreScreen(std::move(services));
        layout->addWidget(screen);
        window.resize(width, height);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
    }
};

// Gives the labels in reading order as laid out on screen, by row and then from left to right.
// Sorting by position makes the result independent of the order in which the section lists its
// tiles.
QStringList labelsOf(const QList<BrowseTileButton *> &tiles)
{
    // A copy, because the sort must not touch the caller's list.
    QList<BrowseTileButton *> sorted = tiles;
    std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    QStringList labels;
    for (auto *tile : sorted)
        labels << tile->text();
    return labels;
}

} // namespace

class TestExploreScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aContextWithoutALeadShowsNoHeroEvenWithAlternates()
    {
        ExploreWorld world;
        scriptEverything(world);
        // Replaces just the context answer; it has to happen before Shown, whose construction
        // triggers the fetch.
        world.channels.explore.script = [](int) { return cafeMorning(3, false); };
        Shown shown(world.services(), 1400);
        QVERIFY(shown.screen->hero()->isHidden());
        QVERIFY(!shown.screen->hero()->leadCard());
        // An answered context without a lead must leave no loading box behind either. That
        // separates this case from a context still on its way, where the hero stays visible.
        QVERIFY(!shown.screen->hero()->findChild<ExploreSkeletonBox *>());
    }

    void heroShowsTheEyebrowInCapitalsAndAtMostThreeAlternates()
    {
        ExploreWorld world;
        scriptEverything(world);
        Shown shown(world.services(AppLanguage::vi), 1400);
        ExploreHero *hero = shown.screen->hero();
        QVERIFY(hero->leadCard());
        // The capitals are in the label's text itself, accents included, and not just a font
        // setting; otherwise text() would return mixed case.
        QCOMPARE(hero->findChild<QLabel *>(u"HeroEyebrow"_qs)->text(), u"GỢI Ý CHO CAFÉ · BUỔI SÁNG"_qs);
        const auto rows = hero->findChildren<QWidget *>(u"HeroAlternate"_qs);
        // The context holds five alternates. The first and third names checked below show that the
        // service's order is kept.
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->accessibleName(), u"Slow Brew Jazz"_qs);
        QCOMPARE(rows[2]->accessibleName(), u"Quiet Pages"_qs);
        // Expanded: lead and alternates side by side at equal height, 155 : 100.
        QCOMPARE(hero->leadCard()->y(), hero->alternatesPanel()->y());
        QCOMPARE(hero->leadCard()->height(), hero->alternatesPanel()->height());
        QVERIFY(hero->leadCard()->width() > hero->alternatesPanel()->width());
        // Narrower: the panel stands below the lead.
        shown.window.resize(800, 900);
        // The new layout has to take effect before positions are read. The window went from 1400
        // to 800, from the expanded to the medium width.
        settle();
        QVERIFY(hero->alternatesPanel()->y() > hero->leadCard()->y());
    }

    void aLeadWithoutAlternatesTakesTheWholeWidth()
    {
        ExploreWorld world;
        scriptEverything(world);
        world.channels.explore.script = [](int) { return cafeMorning(0); };
        Shown shown(world.services(), 1400);
        ExploreHero *hero = shown.screen->hero();
        QVERIFY(!hero->alternatesPanel());
        // With no panel beside it, the lead fills the hero except for 40 pixels in total.
        QCOMPARE(hero->leadCard()->width(), hero->width() - 40);
    }

    void greetingNamesTheCustomerAndThePicksWindow()
    {
        ExploreWorld world;
        scriptEverything(world);
        Shown shown(world.services(), 1024);
        QCOMPARE(shown.screen->greeting()->title(), u"Good morning, Cộng Café"_qs);
        // The taxonomy names the venue "Café", but inside the sentence it appears in lower case.
        // The window is built from the slot minutes 420 and 660.
        QCOMPARE(shown.screen->greeting()->subtitle(), u"Picks for café, fitting 7:00 – 11:00"_qs);
    }

    // The context fetch gets no script here, so it stays unanswered and the screen remains in its
    // loading state throughout the test.
    void withoutAContextTheGreetingFollowsTheLocalHourAndHasNoSubtitle()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return venueTaxonomy(); };
        world.channels.pages.script = [](const ChannelQuery &) { return PlaylistPage{}; };
        // 05:59 in Saigon.
        world.time.setUtcNow(morningInSaigon() - std::chrono::minutes(151));
        Shown shown(world.services(), 1024);
        // At 05:59 the hour is 5, still in the evening band; one minute later the greeting would
        // be "Good morning". With no slot known, the clock is all there is to go by.
        QCOMPARE(shown.screen->greeting()->title(), u"Good evening"_qs);
        QCOMPARE(shown.screen->greeting()->subtitle(), QString());
        // Loading: the hero is a skeleton box.
        QVERIFY(shown.screen->hero()->isVisible());
        QVERIFY(!shown.screen->hero()->leadCard());
    }

    void aFailedContextShowsTheSectionErrorAndItsRetryRefetchesOnlyTheContext()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return venueTaxonomy(); };
        world.channels.pages.script = [](const ChannelQuery &) { return pageOfSize(u"p"_qs, 3, true); };
        // The return type must be spelled out: a lambda that only throws would be deduced as
        // returning void and wouldn't fit the script.
        world.channels.explore.script = [](int) -> ExploreContext { throw std::runtime_error("offline"); };
        Shown shown(world.services(), 1400);
        auto *error = shown.screen->hero()->findChild<ExploreInlineError *>();
        QVERIFY(error);
        // The venue shelf is hidden; the vocals shelves list without a venue filter or see-all link.
        QVERIFY(!shown.screen->findChild<QWidget *>(u"ExploreVenueShelf"_qs)->findChild<PlaylistShelf *>());
        // Without a context no venue is known, so none of the recorded queries may carry one.
        for (const ChannelQuery &query : world.channels.pages.arguments)
            QCOMPARE(query.venue, std::nullopt);
        QVERIFY(!shown.screen->findChild<QWidget *>(u"ExploreVocalsShelf"_qs)->findChild<QPushButton *>(u"SeeAll"_qs));
        // These counts are taken before the retry. Afterwards the taxonomy count must be
        // unchanged, while the shelf count grows by exactly three: the venue shelf and the two
        // vocals shelves now ask for "cafe".
        const int taxonomyCalls = world.channels.taxonomy.count();
        const int shelfCalls = world.channels.pages.count();
        // Has to be replaced before the click, or the retry would run into the same exception.
        world.channels.explore.script = [](int) { return cafeMorning(); };
        QTest::mouseClick(error->retryButton(), Qt::LeftButton);
        settle();
        QCOMPARE(world.channels.explore.count(), 2);
        QCOMPARE(world.channels.taxonomy.count(), taxonomyCalls);
        QVERIFY(shown.screen->hero()->leadCard());
        // The shelves now follow the venue: three new queries, the old ones were not fetched again.
        QCOMPARE(world.channels.pages.count(), shelfCalls + 3);
    }

    // The context is left unanswered at first, so the test sees the same screen before and after
    // the customer's venue is known.
    void venueTilesFirstAppearInServiceOrderThenPutTheCustomersVenueFirst()
    {
        ExploreWorld world;
        world.channels.taxonomy.script = [](int) { return venueTaxonomy(); };
        world.channels.pages.script = [](const ChannelQuery &) { return pageOfSize(u"p"_qs, 2, true); };
        Shown shown(world.services(), 1400);
        BrowseBySection *browse = shown.screen->browseBy();
        QCOMPARE(labelsOf(browse->tiles()).mid(0, 3), (QStringList{"Restaurant", "Café", "Bar & lounge"}));
        for (auto *tile : browse->tiles())
            QVERIFY(!tile->isHighlighted());
        // Answers the first context call, which has been pending since the screen was built.
        world.channels.explore.answer(0, cafeMorning());
        settle();
        const auto tiles = browse->tiles();
        // Only the café tile moves: it goes from second to first, Restaurant slips to second, and
        // the bar stays third.
        QCOMPARE(labelsOf(tiles).mid(0, 3), (QStringList{"Café", "Restaurant", "Bar & lounge"}));
        const auto cafe = browse->findChild<BrowseTileButton *>(u"BrowseTile_cafe"_qs);
        QVERIFY(cafe->isHighlighted());
        QCOMPARE(cafe->badge(), std::optional<QString>(u"Your venue"_qs));
        // Six to a row, 10 apart.
        QList<BrowseTileButton *> sorted = tiles;
        std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x(); });
        // Index 5 is the sixth tile and ends the first row; index 6 is the seventh and starts the
        // second.
        QCOMPARE(sorted[5]->y(), sorted[0]->y());
        QVERIFY(sorted[6]->y() > sorted[0]->y());
        // QRect's right() is x + width - 1, hence the extra 1. With x 0 and width 171, right() is
        // 170; a neighbour at 181 gives 181 - 170 - 1 = 10. The same holds for bottom() below.
        QCOMPARE(sorted[1]->x() - sorted[0]->geometry().right() - 1, 10);
        QCOMPARE(sorted[6]->y() - sorted[0]->geometry().bottom() - 1, 10);
    }

    void tilesPerRowFollowTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("perRow");
        QTest::newRow("599") << 599 << 2;
        QTest::newRow("1024") << 1024 << 6;
        QTest::newRow("800") << 800 << 4;
    }
    void tilesPerRowFollowTheWindow()
    {
        QFETCH(int, width);
        QFETCH(int, perRow);
        ExploreWorld world;
        scriptEverything(world);
        Shown shown(world.services(), width);
        QList<BrowseTileButton *> tiles = shown.screen->browseBy()->tiles();
        // The smallest y marks the top row, and the next line counts the tiles at that height.
        // Seven venues are enough to fill a top row at each of the tested widths.
        const int top = std::min_element(tiles.begin(), tiles.end(), [](auto *a, auto *b) { return a->y() < b->y(); })[0]->y();
        QCOMPARE(int(std::count_if(tiles.begin(), tiles.end(), [top](auto *t) { return t->y() == top; })), perRow);
    }

    void timeTilesNeedNoTaxonomyAndAFailedTaxonomyRetries()
    {
        ExploreWorld world;
        world.channels.explore.script = [](int) { return cafeMorning(); };
        world.channels.pages.script = [](const ChannelQuery &) { return PlaylistPage{}; };
        world.channels.taxonomy.script = [](int) -> ChannelTaxonomy { throw std::runtime_error("offline"); };
        Shown shown(world.services(AppLanguage::vi), 1400);
        BrowseBySection *browse = shown.screen->browseBy();
        auto *error = browse->tileArea()->findChild<QPushButton *>();
        // On failure the tile area is itself the inline error, so the cast succeeds only in that
        // state.
        QVERIFY(qobject_cast<ExploreInlineError *>(browse->tileArea()));
        // Time tiles appear although the taxonomy has failed, since they don't depend on it.
        browse->select(BrowseDimension::time);
        settle();
        QCOMPARE(labelsOf(browse->tiles()), (QStringList{"Buổi sáng", "Buổi trưa", "Buổi tối", "Ban đêm"}));
        browse->select(BrowseDimension::mood);
        settle();
        // The button is looked up again because the tile area may be a different widget after the
        // tab changes, and the earlier pointer may no longer be valid.
        error = browse->tileArea()->findChild<QPushButton *>();
        world.channels.taxonomy.script = [](int) { return venueTaxonomy(); };
        QTest::mouseClick(error, Qt::LeftButton);
        settle();
        // One failed fetch plus one retry. Switching tabs in between must not have caused a fetch
        // of its own.
        QCOMPARE(world.channels.taxonomy.count(), 2);
        QCOMPARE(labelsOf(browse->tiles()), (QStringList{"Calm", "Cozy", "Upbeat", "Romantic"}));
    }

    void shelvesShowSixInTheExpandedRowAndAllInTheScrollingRow()
    {
        ExploreWorld world;
        scriptEverything(world);
        Shown shown(world.services(), 1400);
        auto *venueShelf = shown.screen->findChild<QWidget *>(u"ExploreVenueShelf"_qs)->findChild<PlaylistShelf *>();
        QVERIFY(venueShelf);
        // Nine playlists were delivered, but the expanded row stops at six. The rest are dropped
        // from view, not wrapped.
        QCOMPARE(venueShelf->row()->cards().size(), 6);
        QCOMPARE(venueShelf->findChild<QLabel *>(u"ShelfTitle"_qs)->text(), u"For café"_qs);
        QCOMPARE(venueShelf->findChild<QLabel *>(u"ShelfSubtitle"_qs)->text(), u"39 curated playlists"_qs);
        // The venue shelf shows recently added tracks; the vocals shelves do not.
        int withNew = 0;
        // The test asks for at least one label and not for one per card, because the generated
        // page doesn't give each playlist new tracks.
        for (PlaylistCard *card : venueShelf->row()->cards())
            withNew += card->newTracksLabel() ? 1 : 0;
        QVERIFY(withNew > 0);
        auto *vocals = shown.screen->findChild<QWidget *>(u"ExploreVocalsShelf"_qs)->findChild<PlaylistShelf *>();
        // The vocals shelf is fed by the same page script as the venue shelf, so a missing label
        // here is the shelf's own choice and not a lack of data.
        for (PlaylistCard *card : vocals->row()->cards())
            QVERIFY(!card->newTracksLabel());
        QCOMPARE(vocals->findChild<QLabel *>(u"ShelfSubtitle"_qs)->text(), u"Fits café"_qs);
        // Rebuilds the queries the screen is expected to send. They are compared as whole values,
        // so an additional filter or another page size would make the search below fail.
        ChannelQuery venueQuery;
        venueQuery.venue = u"cafe"_qs;
        venueQuery.pageSize = 6;
        ChannelQuery instrumentalQuery = venueQuery;
        instrumentalQuery.vocals = VocalsFilter::instrumental;
        const auto &queries = world.channels.pages.arguments;
        QVERIFY(std::find(queries.begin(), queries.end(), venueQuery) != queries.end());
        QVERIFY(std::find(queries.begin(), queries.end(), instrumentalQuery) != queries.end());
        // Equal queries share one fetch: the venue shelf and ... each query asked once.
        for (const ChannelQuery &query : queries)
            QCOMPARE(int(std::count(queries.begin(), queries.end(), query)), 1);

        shown.window.resize(800, 900);
        settle();
        // The shelf is looked up again after the resize, in case the new layout replaced it. All
        // nine cards now stand in a scrolling row at a fixed width of 150.
        venueShelf = shown.screen->findChild<QWidget *>(u"ExploreVenueShelf"_qs)->findChild<PlaylistShelf *>();
        QCOMPARE(venueShelf->row()->cards().size(), 9);
        QCOMPARE(venueShelf->row()->cards().first()->width(), 150);
    }

    void anEmptyShelfShowsNothing()
    {
        ExploreWorld world;
        scriptEverything(world);
        world.channels.pages.script = [](const ChannelQuery &query) {
            return query.vocals == VocalsFilter::vocals ? PlaylistPage{} : pageOfSize(u"p"_qs, 3, false);
        };
        Shown shown(world.services(), 1400);
        auto *vocals = shown.screen->findChild<QWidget *>(u"ExploreVocalsShelf"_qs)->findChild<PlaylistShelf *>();
        // An empty answer still creates the shelf object but hides it. This differs from a missing
        // venue, where the venue section contains no shelf at all.
        QVERIFY(vocals->isHidden());
        auto *instrumental = shown.screen->findChild<QWidget *>(u"ExploreInstrumentalShelf"_qs)->findChild<PlaylistShelf *>();
        QVERIFY(instrumental->isVisible());
    }

    void theSaveToggleShowsTheOverrideAndReportsAFailedToggle()
    {
        ExploreWorld world;
        scriptEverything(world);
        // The override says saved while the playlist itself says unsaved. The two disagree so that
        // the tooltip shows which one the toggle follows.
        world.saving.overrides[u"pl0"_qs] = true;
        Shown shown(world.services(), 1400);
        auto *venueShelf = shown.screen->findChild<QWidget *>(u"ExploreVenueShelf"_qs)->findChild<PlaylistShelf *>();
        PlaylistCard *first = venueShelf->row()->cards().first();
        QCOMPARE(first->playlist().id, u"pl0"_qs);
        QVERIFY(!first->playlist().saved);
        QCOMPARE(first->saveToggle()->toolTip(), u"Unsave"_qs);
        world.saving.toggleSucceeds = false;
        QTest::mouseClick(first->saveToggle(), Qt::LeftButton);
        settle();
        // The request must be "unsave", derived from the override; going by the playlist's own
        // flag would ask to save it.
        QCOMPARE(world.saving.toggles, QStringList{u"pl0:unsave"_qs});
        // After the failed toggle the button still offers "Unsave", so the state shown is the one
        // before the click. The same card is used throughout, so it must survive the toggle.
        QCOMPARE(first->saveToggle()->toolTip(), u"Unsave"_qs);
        auto *message = shown.window.findChild<TransientMessage *>();
        QVERIFY(message);
        QCOMPARE(message->text(), u"Couldn't update saved status. Try again."_qs);
    }

    void outsideTextsStayPlainTextTooltipsIncluded()
    {
        ExploreWorld world;
        const ExploreServices services = world.services();
        // A card needs only the services and a playlist, so it is tested here without a screen or
        // a window.
        PlaylistCard card(services, playlistNamed(u"x"_qs, u"<b>Bar</b> & <i>Lounge</i>"_qs, {u"bar"_qs}), true);
        auto *name = card.findChild<ElidedLabel *>();
        QCOMPARE(name->fullText(), u"<b>Bar</b> & <i>Lounge</i>"_qs);
        QCOMPARE(name->textFormat(), Qt::PlainText);
        // Qt may interpret a tooltip as rich text, so the name has to be escaped there. The label
        // avoids this through its plain-text format, and the accessible name keeps the raw
        // characters.
        QVERIFY(name->toolTip().contains(u"&lt;b&gt;Bar&lt;/b&gt; &amp; &lt;i&gt;Lounge&lt;/i&gt;"_qs));
        QVERIFY(!name->toolTip().contains(u"<b>"_qs));
        QCOMPARE(card.accessibleName(), u"<b>Bar</b> & <i>Lounge</i>"_qs);
    }

    void playNowLoadsThePlaylistAndReportsAFailure()
    {
        ExploreWorld world;
        scriptEverything(world);
        ExploreServices services = world.services(AppLanguage::vi);
        QStringList calls;
        // A coroutine, so the exception for alt0 goes to the task's promise and is not thrown at
        // the call. The call is recorded first, which leaves a trace of the failed load as well.
        services.playback.loadContext = [&calls](QString id) -> Task<PlaybackContext> {
            calls << u"load:" + id;
            if (id == u"alt0")
                throw std::runtime_error("channel alt0 has no tracks");
            PlaybackContext context;
            context.channelId = id;
            co_return context;
        };
        services.playback.play = [&calls](PlaybackContext context, int start) -> Task<> {
            calls << u"play:%1@%2"_qs.arg(context.channelId).arg(start);
            co_return;
        };
        Shown shown(std::move(services), 1400);
        QTest::mouseClick(shown.screen->hero()->findChild<QPushButton *>(u"HeroPlayNow"_qs), Qt::LeftButton);
        settle();
        // Loading must finish before playing starts, and playback begins at track 0.
        QCOMPARE(calls, (QStringList{"load:lead", "play:lead@0"}));
        QVERIFY(!shown.window.findChild<TransientMessage *>());
        auto *alternatePlay = shown.screen->hero()->findChildren<QPushButton *>(u"AlternatePlay"_qs).first();
        QTest::mouseClick(alternatePlay, Qt::LeftButton);
        settle();
        // The last entry is still the load, so a failed load must not be followed by a play. The
        // user sees a localized message and not the exception's text.
        QCOMPARE(calls.last(), u"load:alt0"_qs);
        auto *message = shown.window.findChild<TransientMessage *>();
        QVERIFY(message);
        QCOMPARE(message->text(), u"Không thể phát playlist này. Thử lại sau."_qs);
    }

    void addToScheduleNeedsADeviceAndPassesTheSlotMinutes()
    {
        ExploreWorld world;
        scriptEverything(world);
        {
            // This half runs in its own scope, so its screen is gone before the second one is
            // built.
            ExploreServices services = world.services();
            services.schedule.addChannel = [](QWidget *, QString, Playlist, std::optional<int>, std::optional<int>) -> Task<> { co_return; };
            // No device means no button, even though a handler for adding is present.
            services.schedule.deviceId = [] { return std::optional<QString>(); };
            Shown shown(std::move(services), 1400);
            QVERIFY(!shown.screen->hero()->findChild<QPushButton *>(u"HeroAddToSchedule"_qs));
        }
        QStringList added;
        ExploreServices services = world.services();
        services.schedule.deviceId = [] { return std::optional<QString>(u"device-1"_qs); };
        services.schedule.addChannel = [&added](QWidget *, QString device, Playlist playlist, std::optional<int> start,
                                                std::optional<int> end) -> Task<> {
            // -1 marks a missing minute, so an absent time would show up in the recorded text
            // instead of passing unnoticed.
            added << u"%1:%2:%3-%4"_qs.arg(device, playlist.id).arg(start.value_or(-1)).arg(end.value_or(-1));
            co_return;
        };
        Shown shown(std::move(services), 1400);
        QTest::mouseClick(shown.screen->hero()->findChild<QPushButton *>(u"HeroAddToSchedule"_qs), Qt::LeftButton);
        settle();
        // The slot's own limits, 420 and 660, are passed on as minutes.
        QCOMPARE(added, QStringList{u"device-1:lead:420-660"_qs});
    }

    void controlsLeadToTheirRoutes()
    {
        ExploreWorld world;
        scriptEverything(world);
        // Tokens, router and screen are created in this order, so they are destroyed in reverse.
        // The screen holds a plain pointer to the router and must go first.
        DeviceTokenValue tokens{DeviceTokenState::ready(u"token"_qs)};
        AppRouter router(tokens);
        ExploreServices services = world.services();
        services.router = &router;
        Shown shown(std::move(services), 1400);
        QTest::mouseClick(shown.screen->findChild<QAbstractButton *>(u"BrowseTile_bar"_qs), Qt::LeftButton);
        QCOMPARE(router.location(), u"/channels/browse/venue/bar"_qs);
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"AllPlaylistsSeeAll"_qs), Qt::LeftButton);
        QCOMPARE(router.location(), u"/channels/browse/all/all"_qs);
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"SeeAll"_qs), Qt::LeftButton);
        QCOMPARE(router.location(), u"/channels/browse/venue/cafe"_qs);
        QTest::mouseClick(shown.screen->findChild<QPushButton *>(u"ExploreSearchField"_qs), Qt::LeftButton);
        QCOMPARE(router.location(), u"/channels/search"_qs);
        // Goes back before the next click, so that the check can't be satisfied by an earlier
        // location.
        router.go(u"/channels"_qs);
        // A click without a position lands in the middle of a widget. This one aims at the card's
        // corner, and the one on the shelf card aims 5 pixels above its bottom edge.
        QTest::mouseClick(shown.screen->hero()->leadCard(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(router.location(), u"/channels/detail/lead"_qs);
        router.go(u"/channels"_qs);
        auto *card = shown.screen->findChild<QWidget *>(u"ExploreVenueShelf"_qs)->findChild<PlaylistCard *>();
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(10, card->height() - 5));
        QCOMPARE(router.location(), u"/channels/detail/pl0"_qs);
    }

    // Two languages at three widths give six rows, named like "en-599", one for each layout class.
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
        scriptEverything(world);
        world.saving.overrides[u"pl1"_qs] = true;
        ExploreServices services = world.services(language);
        // With a device present the schedule button is part of the picture; otherwise the hero
        // would be shown without it.
        services.schedule.deviceId = [] { return std::optional<QString>(u"device-1"_qs); };
        services.schedule.addChannel = [](QWidget *, QString, Playlist, std::optional<int>, std::optional<int>) -> Task<> { co_return; };
        Shown shown(std::move(services), width, 900);
        QScrollBar *bar = shown.screen->scrollArea()->verticalScrollBar();
        const QString base = u"explore-" + languageCode(language) + u'-' + QString::number(width);
        int page = 0;
        // Steps of 850 in a window 900 high let neighbouring pictures overlap. The scroll bar
        // limits the value itself: with a maximum of 1500 the offsets are 0, 850 and 1700, and the
        // third picture is taken at 1500.
        for (int offset = 0;; offset += 850) {
            bar->setValue(offset);
            settle();
            const QImage image = shown.window.grab().toImage();
            QVERIFY(!image.isNull());
            QVERIFY(saveScreenshot(image, base + u"-" + QString::number(++page)));
            // Checked after the picture is saved, so the bottom of the page is included, and a
            // page that doesn't scroll still yields one image.
            if (offset >= bar->maximum())
                break;
        }
        // Two pictures are reached only if the content is taller than the window; a screen that
        // failed to fill up would stop after one.
        QVERIFY(page >= 2);
    }
};

QAVI_TEST_THEMED_MAIN(TestExploreScreen)

#include "tst_explore_screen.moc"
