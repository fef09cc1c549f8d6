/*
 * Checks the browse state without network or real time, by answering repository calls by hand and
 * moving a virtual clock. A test builds a Fixture, asks its state for a handle, and so triggers a
 * call that ScriptedRepository records and leaves open. The test then answers or fails that call
 * by index, calls settle() so the result reaches the handle, and compares the handle's value and
 * the call counts. Resumes, reconnects, token changes and elapsed time are fed in through the
 * Fixture, whose objects share one clock with the state. Two pure functions for refresh timing and
 * the keyword query mapping are tested directly from data tables.
 */
#include "core/async/promise.h"
#include "core/network/connect_error.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/platform/app_lifecycle.h"
#include "core/scope/device_token_source.h"
#include "features/channels/data/browse_state.h"
#include "features/channels/data/explore_context_refresher.h"
#include "features/channels/domain/channels_repository.h"
#include "features/channels/domain/explore_refresh.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QTest>

#include <deque>

using namespace qavi;
using namespace std::chrono_literals;

// Makes the type known to Qt's meta-type system, through which test tables store their columns;
// the "secondary" column of the keyword query table has this type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Turns a Future into the Task that the repository interface returns. The future is taken by value
// so that it lives in the coroutine frame for as long as the caller waits.
template<typename T>
Task<T> awaitFuture(Future<T> future)
{
    co_return co_await future;
}

// Calls of one kind that the test answers when it likes, in the order they were made.
template<typename T, typename Argument = int>
struct PendingCalls {
    // Appends to all three containers together, so one index names the argument, the token and the
    // promise of the same call. The returned task stays open until answer() or fail() is called
    // with that index.
    Task<T> add(Argument argument, CancellationToken cancel)
    {
        arguments.push_back(std::move(argument));
        tokens.push_back(std::move(cancel));
        promises.emplace_back();
        return awaitFuture(promises.back().future());
    }
    // Returns int because QCOMPARE wants both sides to have the same type and the tests compare
    // with plain int literals.
    int count() const { return int(arguments.size()); }
    // Calls can be answered in any order, which is how the tests produce late answers. An index
    // for a call that was not made throws std::out_of_range through at().
    void answer(int index, T value) { promises.at(std::size_t(index)).setValue(std::move(value)); }
    void fail(int index, const QString &message = QStringLiteral("offline"))
    {
        promises.at(std::size_t(index)).setError(ConnectError(ConnectCode::unavailable, message));
    }

    // Reports whether the caller gave up on the call. The promise stays open even then and can
    // still be answered.
    bool cancelled(int index) const { return tokens.at(std::size_t(index)).isCancelled(); }

    std::vector<Argument> arguments;
    std::vector<CancellationToken> tokens;
    // A deque does not move its existing elements when one is added at the end, so a promise keeps
    // its address while later calls are recorded.
    std::deque<Promise<T>> promises;
};

// Holds a separate list per kind of call, so the indexes of one kind do not depend on how many
// calls of another were made. Saving and unsaving complete at once and are not recorded.
class ScriptedRepository final : public ChannelsRepository {
public:
    // The answers ignore cancellation, so that late answers reach the state and must be dropped.
    Task<PlaylistPage> listChannels(ChannelQuery query, CancellationToken cancel) override
    {
        return pages.add(std::move(query), std::move(cancel));
    }
    // This call has no argument to record, so 0 fills the slot and keeps the indexes in step.
    Task<ExploreContext> getExploreContext(CancellationToken cancel) override { return explore.add(0, std::move(cancel)); }
    Task<ChannelTaxonomy> listTaxonomy(CancellationToken cancel) override { return taxonomy.add(0, std::move(cancel)); }
    // The interface passes no cancellation token here, so a default one is stored to keep the
    // three containers equally long.
    Task<std::vector<Playlist>> listLibraryPlaylists() override { return library.add(0, {}); }
    Task<ChannelDetailMeta> getChannelMeta(QString channelId, CancellationToken cancel) override
    {
        return metas.add(std::move(channelId), std::move(cancel));
    }
    Task<> saveChannel(QString) override { co_return; }
    Task<> unsaveChannel(QString) override { co_return; }

    PendingCalls<PlaylistPage, ChannelQuery> pages;
    PendingCalls<ExploreContext> explore;
    PendingCalls<ChannelTaxonomy> taxonomy;
    PendingCalls<std::vector<Playlist>> library;
    PendingCalls<ChannelDetailMeta, QString> metas;
};

// Lets continuations queued on the event loop run.
void settle()
{
    // processEvents() does not destroy objects whose deleteLater() was called at the same loop
    // level, so the second call delivers those deletions for all receivers. Tests that check what
    // disposal leaves behind depend on both steps.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Playlist playlist(const QString &id)
{
    Playlist p;
    p.id = id;
    p.name = id;
    return p;
}

// The total is independent of the number of ids, so a page can claim that more items exist: two
// ids with a total of 5, for example. A null next token marks the last page.
PlaylistPage pageOf(std::initializer_list<const char *> ids, int total, std::optional<QString> next)
{
    PlaylistPage result;
    for (const char *id : ids)
        result.items.push_back(playlist(QString::fromLatin1(id)));
    result.totalSize = total;
    result.nextPageToken = std::move(next);
    return result;
}

// The slot and its end are set separately, so a test can leave out either one. By default there is
// a slot, so passing a null end alone gives a context with a slot but no end.
ExploreContext contextEndingAt(std::optional<UtcTime> slotEndsAt, std::optional<TimeSlot> slot = TimeSlot::morning)
{
    ExploreContext context;
    context.timeSlot = slot;
    context.slotEndsAt = slotEndsAt;
    context.venue = QStringLiteral("cafe");
    return context;
}

// Reduces playlists to their ids in order, duplicates included, so that one comparison checks
// content, order and repetition.
QStringList ids(const std::vector<Playlist> &items)
{
    QStringList list;
    for (const auto &item : items)
        list << item.id;
    return list;
}

// Each test builds its own, so call indexes start at 0 and the clock at its start time.
struct Fixture {
    test::ManualTime time;
    ScriptedRepository repository;
    ConnectivityRestoredEpoch epoch{time};
    AppLifecycle lifecycle;
    DeviceTokenValue tokens{DeviceTokenState::ready(QStringLiteral("token-1"))};
    // Must stay the last member. Members are built in declaration order and destroyed in reverse,
    // so everything handed to the state exists before it and outlives it.
    BrowseState state{{repository, epoch, time, time, lifecycle, &tokens}};

    // The signal alone does not raise the epoch; the clock must also pass the settle delay.
    // Virtual time therefore moves on by that delay, which matters to a test that also counts
    // elapsed seconds.
    void reconnect()
    {
        epoch.signalRestored();
        time.advance(ConnectivityRestoredEpoch::kSettleDelay);
        settle();
    }
    // Moves no virtual time, so whether a resume fetches depends on how far the test has advanced
    // the clock beforehand.
    void resume()
    {
        Q_EMIT lifecycle.resumed();
        settle();
    }
};

} // namespace

// The browse state on virtual time: explore refresh, families keyed by query and by page, stale
// answers dropped, failures fetched again after a reconnect.
class TestBrowseState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slot with the _data suffix first, then the slot of the same name once for
    // each row.
    void refreshDelayIsTheTimeToTheSlotsEndButAtLeastOneMinute_data()
    {
        QTest::addColumn<qint64>("endsAfterSeconds");   // relative to the fetch
        QTest::addColumn<bool>("hasSlot");
        QTest::addColumn<bool>("hasEnd");
        QTest::addColumn<qint64>("expectedSeconds");    // -1: no refresh timer
        QTest::newRow("ends in 10 minutes") << qint64(600) << true << true << qint64(600);
        // The floor applies here: 30 s left is raised to 60. The next row sits exactly on the
        // limit, and a slot that ended 300 s ago gives 60 rather than a negative delay.
        QTest::newRow("ends in 30 s") << qint64(30) << true << true << qint64(60);
        QTest::newRow("ends in exactly 60 s") << qint64(60) << true << true << qint64(60);
        QTest::newRow("ended 5 minutes ago") << qint64(-300) << true << true << qint64(60);
        // Both the slot and its end are needed for a timer, so dropping either one gives no delay
        // even though the other is present.
        QTest::newRow("no time slot") << qint64(600) << false << true << qint64(-1);
        QTest::newRow("no slot end") << qint64(600) << true << false << qint64(-1);
    }
    void refreshDelayIsTheTimeToTheSlotsEndButAtLeastOneMinute()
    {
        QFETCH(qint64, endsAfterSeconds);
        QFETCH(bool, hasSlot);
        QFETCH(bool, hasEnd);
        QFETCH(qint64, expectedSeconds);
        // The same instant serves as the base of the slot's end and as the current time, so the
        // offset in the row is exactly the time left.
        const UtcTime now = test::ManualTime::defaultStart();
        const auto context = contextEndingAt(hasEnd ? std::optional(now + std::chrono::seconds(endsAfterSeconds))
                                                    : std::nullopt,
                                             hasSlot ? std::optional(TimeSlot::evening) : std::nullopt);
        const auto delay = exploreContextRefreshDelay(context, now);
        if (expectedSeconds < 0) {
            QVERIFY(!delay);
        } else {
            // QVERIFY leaves the test function when it fails, so the dereference below is reached
            // only with a value.
            QVERIFY(delay);
            QCOMPARE(std::chrono::duration_cast<std::chrono::seconds>(*delay).count(), expectedSeconds);
        }
    }

    void resumeRefreshIsDueWithoutFetchAfterTheSlotOrAfterFiveMinutes_data()
    {
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<qint64>("slotEndAfterSeconds");   // relative to the fetch; -1: none
        QTest::addColumn<qint64>("resumeAfterSeconds");
        QTest::addColumn<bool>("due");
        // Without an earlier fetch a refresh is due even after 0 s.
        QTest::newRow("no fetch yet") << false << qint64(-1) << qint64(0) << true;
        // This row and the next pin the five-minute limit as inclusive: 299 s is too early, 300 s
        // is due.
        QTest::newRow("299 s, no slot end") << true << qint64(-1) << qint64(299) << false;
        QTest::newRow("300 s, no slot end") << true << qint64(-1) << qint64(300) << true;
        // These three rows stay well under 300 s, so only the slot's end can decide. It is
        // inclusive too: an end at 100 s is due on a resume at 100 s.
        QTest::newRow("slot ends later") << true << qint64(200) << qint64(100) << false;
        QTest::newRow("slot ended exactly now") << true << qint64(100) << qint64(100) << true;
        QTest::newRow("slot ended before") << true << qint64(50) << qint64(100) << true;
    }
    void resumeRefreshIsDueWithoutFetchAfterTheSlotOrAfterFiveMinutes()
    {
        QFETCH(bool, fetched);
        QFETCH(qint64, slotEndAfterSeconds);
        QFETCH(qint64, resumeAfterSeconds);
        QFETCH(bool, due);
        const UtcTime fetch = test::ManualTime::defaultStart();
        // A negative offset means no end. That is unambiguous because the table has no slot ending
        // before its fetch.
        const auto slotEnd = slotEndAfterSeconds < 0 ? std::nullopt
                                                     : std::optional(fetch + std::chrono::seconds(slotEndAfterSeconds));
        QCOMPARE(exploreResumeRefreshDue(fetched ? std::optional(fetch) : std::nullopt, slotEnd,
                                         fetch + std::chrono::seconds(resumeAfterSeconds)),
                 due);
    }

    void theContextIsFetchedAgainWhenItsSlotEnds()
    {
        Fixture f;
        // Asking for the context starts the first fetch at once, before any settle(). The handle
        // must be kept, since letting go of it disposes of the context and its timer.
        auto explore = f.state.exploreContext();
        QCOMPARE(f.repository.explore.count(), 1);
        QVERIFY(explore->value().isLoading());
        f.repository.explore.answer(0, contextEndingAt(f.time.utcNow() + 10min));
        settle();
        QVERIFY(explore->value().hasData());
        QVERIFY(explore->refresher().hasTimer());

        // Stops one second short of the slot's end, so the next second shows that the timer fires
        // at ten minutes and not earlier.
        f.time.advance(10min - 1s);
        QCOMPARE(f.repository.explore.count(), 1);
        f.time.advance(1s);
        settle();
        QCOMPARE(f.repository.explore.count(), 2);
        // While it fetches again the screens keep showing the old context.
        QVERIFY(explore->value().isLoading());
        QVERIFY(explore->value().valueOrPrevious());

        // A slot that has already ended is fetched again a minute later, not in a loop.
        f.repository.explore.answer(1, contextEndingAt(f.time.utcNow() - 5min));
        settle();
        // The slot's end lies in the past, so the one-minute minimum sets the delay: still two
        // calls after 59 s, a third after 60 s.
        f.time.advance(59s);
        QCOMPARE(f.repository.explore.count(), 2);
        f.time.advance(1s);
        settle();
        QCOMPARE(f.repository.explore.count(), 3);
    }

    // The timer needs a time slot, but the resume check looks at the end alone, so a context with
    // only an end is refreshed on resume and not by itself.
    void aSlotEndWithoutATimeSlotStartsNoTimerYetAResumeAfterItRefreshes()
    {
        Fixture f;
        auto explore = f.state.exploreContext();
        f.repository.explore.answer(0, contextEndingAt(f.time.utcNow() + 2min, std::nullopt));
        settle();
        QVERIFY(!explore->refresher().hasTimer());

        f.time.advance(1min);
        f.resume();
        QCOMPARE(f.repository.explore.count(), 1);
        // Now exactly at the slot's end, 120 s after the fetch. That is below the five-minute
        // limit, so the end must be what makes this resume fetch.
        f.time.advance(1min);
        f.resume();
        QCOMPARE(f.repository.explore.count(), 2);
    }

    void aResumeRefreshesAfterFiveMinutesAndNotBefore()
    {
        Fixture f;
        auto explore = f.state.exploreContext();
        // Without a slot end only the age of the context counts.
        f.repository.explore.answer(0, contextEndingAt(std::nullopt));
        settle();
        f.time.advance(299s);
        f.resume();
        QCOMPARE(f.repository.explore.count(), 1);
        // The resume at 299 s fetched nothing and did not restart the count, so one more second
        // reaches 300 s.
        f.time.advance(1s);
        f.resume();
        QCOMPARE(f.repository.explore.count(), 2);
    }

    void aFailedContextIsFetchedAgainOnResumeAndAfterAReconnect()
    {
        Fixture f;
        auto explore = f.state.exploreContext();
        f.repository.explore.fail(0);
        settle();
        QVERIFY(explore->value().hasError());
        QVERIFY(!explore->refresher().hasTimer());

        // No virtual time has passed since the failure, so it is the failure and not the context's
        // age that makes this resume fetch.
        f.resume();
        QCOMPARE(f.repository.explore.count(), 2);
        f.repository.explore.fail(1);
        // Lets the second failure reach the state first, so that the reconnect finds an error to
        // recover from.
        settle();

        f.reconnect();
        QCOMPARE(f.repository.explore.count(), 3);
        f.repository.explore.answer(2, contextEndingAt(std::nullopt));
        settle();
        QVERIFY(explore->value().hasData());

        // A context that loaded is left alone by the next reconnect.
        f.reconnect();
        QCOMPARE(f.repository.explore.count(), 3);
    }

    void aResumeDuringTheFirstFetchStartsItAgainAndTheLateAnswerIsDropped()
    {
        Fixture f;
        auto explore = f.state.exploreContext();
        // Nothing has been fetched yet, so the resume counts as due although a call is open. The
        // open call is cancelled and replaced by a new one.
        f.resume();
        QCOMPARE(f.repository.explore.count(), 2);
        QVERIFY(f.repository.explore.cancelled(0));
        QVERIFY(!f.repository.explore.cancelled(1));

        // The customer name marks which answer reached the state.
        auto stale = contextEndingAt(std::nullopt);
        stale.customerName = QStringLiteral("stale");
        // Answers the cancelled call on purpose. The state must still be loading afterwards,
        // because only call 1 counts now.
        f.repository.explore.answer(0, stale);
        settle();
        QVERIFY(explore->value().isLoading());

        auto fresh = contextEndingAt(std::nullopt);
        fresh.customerName = QStringLiteral("fresh");
        f.repository.explore.answer(1, fresh);
        settle();
        QVERIFY(explore->value().hasData());
        QCOMPARE(explore->value().valueOrPrevious()->customerName, std::optional(QStringLiteral("fresh")));
    }

    void aNewDeviceTokenFetchesTheContextAgainAndDisposalStopsItsTimer()
    {
        Fixture f;
        auto explore = f.state.exploreContext();
        f.repository.explore.answer(0, contextEndingAt(f.time.utcNow() + 10min));
        settle();
        f.tokens.set(DeviceTokenState::ready(QStringLiteral("token-2")));
        settle();
        QCOMPARE(f.repository.explore.count(), 2);
        // The timer set for the old context must stop when the new fetch begins, or it would start
        // another fetch on top of it.
        QVERIFY(!explore->refresher().hasTimer());

        f.repository.explore.answer(1, contextEndingAt(f.time.utcNow() + 10min));
        settle();
        QVERIFY(explore->refresher().hasTimer());
        explore.reset();
        settle();
        // Counts the timers on the clock that the whole fixture shares, so nothing at all may
        // still be waiting after the handle is gone.
        QCOMPARE(f.time.pendingTimerCount(), 0);
        // A disposed context must also have stopped listening for resumes, so the count stays at
        // 2.
        f.resume();
        QCOMPARE(f.repository.explore.count(), 2);
    }

    void equalQueriesShareOneShelfWhileWatched()
    {
        Fixture f;
        ChannelQuery cafes;
        cafes.venue = QStringLiteral("cafe");
        cafes.pageSize = kShelfPageSize;
        ChannelQuery bars = cafes;
        bars.venue = QStringLiteral("bar");

        auto first = f.state.channelShelf(cafes);
        // Passes a copy, so the shared shelf must come from comparing the query's values and not
        // its address.
        auto second = f.state.channelShelf(ChannelQuery(cafes));
        auto other = f.state.channelShelf(bars);
        QCOMPARE(first.get(), second.get());
        QVERIFY(other.get() != first.get());
        QCOMPARE(f.repository.pages.count(), 2);
        QCOMPARE(f.repository.pages.arguments[0], cafes);
        // Fixes the shelf page size at 6, so changing kShelfPageSize also means changing this
        // line.
        QCOMPARE(f.repository.pages.arguments[0].pageSize, 6);

        // One watcher remains, so the shared call must go on. Only releasing the second handle
        // cancels it, and that happens at once, without settle().
        first.reset();
        QVERIFY(!f.repository.pages.cancelled(0));
        second.reset();
        // Nobody watches the shelf any more: its call is abandoned.
        QVERIFY(f.repository.pages.cancelled(0));
        QVERIFY(!f.repository.pages.cancelled(1));
        // The abandoned shelf is not reused: asking again makes a third call, although the query
        // equals the first.
        auto again = f.state.channelShelf(cafes);
        QCOMPARE(f.repository.pages.count(), 3);
        Q_UNUSED(again);
    }

    void aFailedShelfOrMetaIsFetchedAgainOnTheConnectivityEpochOnly()
    {
        Fixture f;
        ChannelQuery query;
        query.pageSize = kShelfPageSize;
        auto shelf = f.state.channelShelf(query);
        auto meta = f.state.channelMeta(QStringLiteral("ch-1"));
        auto taxonomy = f.state.channelTaxonomy();
        f.repository.pages.fail(0);
        f.repository.metas.fail(0);
        // The taxonomy loads successfully to serve as the control: the later reconnect must leave
        // it at one call while the two failed ones are repeated.
        f.repository.taxonomy.answer(0, ChannelTaxonomy{});
        settle();
        QVERIFY(shelf->value().hasError());
        QVERIFY(meta->value().hasError());

        // Several signals within the settle delay give one rise and one refetch each.
        f.epoch.signalRestored();
        f.time.advance(1s);
        QCOMPARE(f.repository.pages.count(), 1);
        f.reconnect();
        QCOMPARE(f.repository.pages.count(), 2);
        QCOMPARE(f.repository.metas.count(), 2);
        // The repeated call must carry the same channel id as the failed one.
        QCOMPARE(f.repository.metas.arguments[1], QStringLiteral("ch-1"));
        QCOMPARE(f.repository.taxonomy.count(), 1);

        // A retry fetches at once.
        taxonomy->invalidate();
        // An invalidate fetches even though the value had loaded, and without waiting for a
        // reconnect or for the event loop.
        QCOMPARE(f.repository.taxonomy.count(), 2);
    }

    void theVenueLabelIsTheMatchingTaxonomyLabelInLowerCase()
    {
        Fixture f;
        // The label needs both the context and the taxonomy and requests them itself, which is why
        // the test can answer call 0 of each without asking for either. Until both have arrived it
        // is empty.
        auto label = f.state.exploreVenueLabel();
        QCOMPARE(label->value(), std::optional<QString>());
        ExploreContext context = contextEndingAt(std::nullopt);
        context.venue = QStringLiteral("bar");
        f.repository.explore.answer(0, context);
        settle();
        QCOMPARE(label->value(), std::optional<QString>());
        ChannelTaxonomy taxonomy;
        taxonomy.venues = {{QStringLiteral("cafe"), QStringLiteral("Café")},
                           {QStringLiteral("bar"), QStringLiteral("Cocktail Bar")},
                           {QStringLiteral("bar"), QStringLiteral("Second")}};
        f.repository.taxonomy.answer(0, taxonomy);
        settle();
        // Two entries match "bar". The first one wins, so "Cocktail Bar" is lowered to "cocktail
        // bar" and "Second" is ignored.
        QCOMPARE(label->value(), std::optional(QStringLiteral("cocktail bar")));
    }

    void keywordQueriesFollowTheDimension_data()
    {
        QTest::addColumn<int>("dimension");
        QTest::addColumn<std::optional<QString>>("secondary");
        QTest::addColumn<QString>("expected");   // venue|mood|vibe|time, "-" for absent
        const std::optional<QString> none;
        const std::optional<QString> chill = QStringLiteral("chill");
        // The key fills the field of the page's own dimension and the secondary choice fills
        // another. On a venue page that is the mood, giving KEY|chill|-|-.
        QTest::newRow("venue") << int(BrowseDimension::venue) << chill << QString::fromLatin1("KEY|chill|-|-");
        QTest::newRow("venue, all moods") << int(BrowseDimension::venue) << none << QString::fromLatin1("KEY|-|-|-");
        // A mood page already uses the mood field for its key, so the secondary choice goes to the
        // venue instead: chill|KEY|-|-.
        QTest::newRow("mood") << int(BrowseDimension::mood) << chill << QString::fromLatin1("chill|KEY|-|-");
        QTest::newRow("vibe") << int(BrowseDimension::vibe) << chill << QString::fromLatin1("-|chill|KEY|-");
        QTest::newRow("time") << int(BrowseDimension::time) << chill << QString::fromLatin1("-|chill|-|KEY");
        // The page of all playlists sends no key; the secondary choice, if there is one, becomes
        // the venue.
        QTest::newRow("all, a venue") << int(BrowseDimension::all) << chill << QString::fromLatin1("chill|-|-|-");
        QTest::newRow("all, no venue") << int(BrowseDimension::all) << none << QString::fromLatin1("-|-|-|-");
    }
    void keywordQueriesFollowTheDimension()
    {
        QFETCH(int, dimension);
        QFETCH(std::optional<QString>, secondary);
        QFETCH(QString, expected);
        const KeywordArgs args{BrowseDimension(dimension), QStringLiteral("KEY")};
        KeywordSelection selection;
        selection.secondary = secondary;
        selection.vocals = VocalsFilter::vocals;
        const ChannelQuery query = keywordQueryFor(args, selection);
        auto show = [](const std::optional<QString> &value) { return value ? *value : QStringLiteral("-"); };
        QCOMPARE(QStringList({show(query.venue), show(query.mood), show(query.vibe), show(query.time)}).join(u'|'),
                 expected);
        QCOMPARE(query.pageSize, 20);
        // A query built from a selection is for the first page, so it carries no page token.
        QVERIFY(!query.pageToken);
        QCOMPARE(query.vocals, VocalsFilter::vocals);
        // Must agree with the table above: the secondary choice is a venue for the mood and all
        // dimensions, and a mood for the rest.
        QCOMPARE(args.secondaryDimension(), dimension == int(BrowseDimension::mood) || dimension == int(BrowseDimension::all)
                                                ? BrowseDimension::venue
                                                : BrowseDimension::mood);
    }

    void vocalsToggleAndSecondarySelection()
    {
        KeywordSelectionController controller(std::make_shared<KeywordArgs>());
        QCOMPARE(controller.selection(), KeywordSelection::initial());
        // Toggling a different filter replaces the current one, and toggling the same one again
        // goes back to any: vocals, then instrumental, then any.
        QCOMPARE(controller.toggleVocals(VocalsFilter::vocals)->vocals, VocalsFilter::vocals);
        QCOMPARE(controller.toggleVocals(VocalsFilter::instrumental)->vocals, VocalsFilter::instrumental);
        QCOMPARE(controller.toggleVocals(VocalsFilter::instrumental)->vocals, VocalsFilter::any);
        QCOMPARE(controller.selectSecondary(QStringLiteral("spa"))->secondary, std::optional(QStringLiteral("spa")));
        // Choosing a secondary value must leave the vocals filter as it was.
        QCOMPARE(controller.selection()->vocals, VocalsFilter::any);
        QCOMPARE(controller.selectSecondary(std::nullopt)->secondary, std::optional<QString>());
        QCOMPARE(controller.clear(), KeywordSelection::initial());
    }

    void keywordPagesAreKeyedByTheirArgumentsInstance()
    {
        Fixture f;
        auto args = std::make_shared<const KeywordArgs>(KeywordArgs{BrowseDimension::venue, QStringLiteral("cafe")});
        // Equal in value but a separate object, so it must get its own page, selection and call.
        auto equalArgs = std::make_shared<const KeywordArgs>(*args);
        auto page = f.state.keywordPage(args);
        QCOMPARE(f.state.keywordPage(args).get(), page.get());
        QCOMPARE(f.state.keywordSelection(args).get(), f.state.keywordSelection(args).get());
        auto otherPage = f.state.keywordPage(equalArgs);
        QVERIFY(otherPage.get() != page.get());
        QCOMPARE(f.repository.pages.count(), 2);

        // A selection belongs to its own page only.
        f.state.keywordSelection(args)->toggleVocals(VocalsFilter::vocals);
        QCOMPARE(f.repository.pages.count(), 3);
        // The toggle alone made the page fetch again, with the new filter in its query. The other
        // page made no call, so this is index 2.
        QCOMPARE(f.repository.pages.arguments[2].vocals, VocalsFilter::vocals);
        QCOMPARE(f.state.keywordSelection(equalArgs)->selection(), KeywordSelection::initial());
    }

    void loadMoreAppendsOnePageAtATime()
    {
        Fixture f;
        auto args = std::make_shared<const KeywordArgs>(KeywordArgs{BrowseDimension::mood, QStringLiteral("chill")});
        auto page = f.state.keywordPage(args);

        // While the first page loads there is nothing to add to.
        page->loadMore();
        QCOMPARE(f.repository.pages.count(), 1);
        f.repository.pages.answer(0, pageOf({"a", "b"}, 5, QStringLiteral("t2")));
        settle();
        QCOMPARE(ids(page->value().valueOrPrevious()->items), QStringList({"a", "b"}));

        page->loadMore();
        // The first loadMore() has marked the page as loading more, so this one must make no call.
        page->loadMore();   // one further page in flight at most
        QCOMPARE(f.repository.pages.count(), 2);
        // A further page uses the token from the last answer and keeps the filter of the first
        // query. Without the filter, the added items would come from a different list.
        QCOMPARE(f.repository.pages.arguments[1].pageToken, std::optional(QStringLiteral("t2")));
        QCOMPARE(f.repository.pages.arguments[1].mood, std::optional(QStringLiteral("chill")));
        QVERIFY(page->value().valueOrPrevious()->isLoadingMore);

        // A failed page keeps what was loaded and asks for the same page next time.
        f.repository.pages.fail(1);
        settle();
        QVERIFY(page->value().valueOrPrevious()->loadMoreFailed);
        QVERIFY(!page->value().valueOrPrevious()->isLoadingMore);
        QCOMPARE(ids(page->value().valueOrPrevious()->items), QStringList({"a", "b"}));
        page->loadMore();
        // The failed attempt did not use up its token, so the retry sends "t2" again and clears
        // the failure flag as soon as it starts.
        QCOMPARE(f.repository.pages.arguments[2].pageToken, std::optional(QStringLiteral("t2")));
        QVERIFY(!page->value().valueOrPrevious()->loadMoreFailed);

        // Duplicates are kept as they come; an empty token ends the paging.
        f.repository.pages.answer(2, pageOf({"b", "c"}, 4, std::nullopt));
        settle();
        const KeywordPageState state = *page->value().valueOrPrevious();
        // The second answer begins with "b", which the first already held; it is appended as it
        // is, giving a, b, b, c.
        QCOMPARE(ids(state.items), QStringList({"a", "b", "b", "c"}));
        // The total follows the latest answer, so it drops from the first page's 5 to 4.
        QCOMPARE(state.totalSize, 4);
        QVERIFY(!state.nextPageToken);
        page->loadMore();
        QCOMPARE(f.repository.pages.count(), 3);
    }

    void aFilterChangeDropsTheLatePageByGeneration()
    {
        Fixture f;
        auto args = std::make_shared<const KeywordArgs>(KeywordArgs{BrowseDimension::all, QStringLiteral("all")});
        auto page = f.state.keywordPage(args);
        auto selection = f.state.keywordSelection(args);
        QCOMPARE(f.repository.pages.arguments[0], keywordQueryFor(*args, *KeywordSelection::initial()));
        f.repository.pages.answer(0, pageOf({"a"}, 3, QStringLiteral("t2")));
        settle();
        // Leaves a further page in flight, so the filter change below has a call to make stale.
        page->loadMore();
        QCOMPARE(f.repository.pages.count(), 2);

        selection->selectSecondary(QStringLiteral("spa"));
        QCOMPARE(f.repository.pages.count(), 3);
        QVERIFY(f.repository.pages.cancelled(1));
        // On the page of all playlists only the selected venue is sent.
        QCOMPARE(f.repository.pages.arguments[2].venue, std::optional(QStringLiteral("spa")));
        QVERIFY(!f.repository.pages.arguments[2].mood && !f.repository.pages.arguments[2].vibe
                && !f.repository.pages.arguments[2].time);
        // A changed filter starts again at the first page; the "t2" token belonged to the old
        // query.
        QVERIFY(!f.repository.pages.arguments[2].pageToken);

        f.repository.pages.answer(1, pageOf({"late"}, 3, std::nullopt));
        settle();
        // The answer to the replaced call must neither add "late" nor end the loading state, since
        // call 2 is still open.
        QVERIFY(page->value().isLoading());
        f.repository.pages.answer(2, pageOf({"spa-1"}, 1, std::nullopt));
        settle();
        // The new first page replaces the old items, so "a" is gone.
        QCOMPARE(ids(page->value().valueOrPrevious()->items), QStringList({"spa-1"}));

        // A late failure of a stale first page is dropped as well.
        page->invalidate();
        // The invalidate opened call 3, and clearing the selection replaces it with call 4. The
        // failure of call 3 is then stale and must not hide the answer to call 4.
        selection->clear();
        QCOMPARE(f.repository.pages.count(), 5);
        f.repository.pages.fail(3);
        f.repository.pages.answer(4, pageOf({"x"}, 1, std::nullopt));
        settle();
        QVERIFY(page->value().hasData());
    }

    // Unlike a shelf, a keyword page does not recover on a reconnect, and loadMore() has no loaded
    // page to continue from. Neither makes a call here; the explicit invalidate does.
    void aFailedFirstKeywordPageWaitsForItsRetry()
    {
        Fixture f;
        auto args = std::make_shared<const KeywordArgs>(KeywordArgs{BrowseDimension::venue, QStringLiteral("bar")});
        auto page = f.state.keywordPage(args);
        f.repository.pages.fail(0);
        settle();
        QVERIFY(page->value().hasError());
        page->loadMore();
        f.reconnect();
        QCOMPARE(f.repository.pages.count(), 1);
        page->invalidate();
        QCOMPARE(f.repository.pages.count(), 2);
    }
};

// The test class uses Q_OBJECT inside a .cpp file, so the moc output included below is needed to
// supply its meta-object code.
QAVI_TEST_GUILESS_MAIN(TestBrowseState)
#include "tst_browse_state.moc"
