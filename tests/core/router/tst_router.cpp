/*
 * Tests the rules that turn a location into pages, first as plain functions and then through a
 * live AppRouter. The table tests feed matchLocation, redirectLocation and the back rules with
 * values alone. The later tests give a router either a token source or a host's redirect rule,
 * move it with go, push, pop and goBranch, and read location() and state() right after each step.
 * No event loop runs in between, so a change of token or page has to take effect before the call
 * returns.
 */
#include "core/router/app_router.h"
#include "core/scope/device_token_source.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;

// Both types are columns of the redirect table, and Qt Test carries column values through
// QMetaType.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(DeviceTokenState)

namespace {

using Params = QMap<QString, QString>;

// The text of the token is arbitrary. It only has to be non-empty, because an empty token is
// redirected like a missing one.
DeviceTokenState withToken(const QString &token = QStringLiteral("qdv_token"))
{
    return DeviceTokenState::ready(token);
}

// Reduces a stack to its locations, root page first, so that one comparison checks its depth,
// order and content together.
QStringList locations(const QList<RouteMatch> &stack)
{
    QStringList out;
    for (const auto &match : stack)
        out << match.location;
    return out;
}

} // namespace

class TestRouter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test function, so the type is registered at run time by the time
    // a table row uses it.
    void initTestCase() { qRegisterMetaType<DeviceTokenState>(); }

    // Each row is one location and what matchLocation has to make of it. In the rows that must not
    // match, the view class, branch and parameters are fillers that routeTable never reads.
    void routeTable_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<QString>("viewClass");
        // The tab that owns the page: 0 for channels, 1 for schedule, 2 for library, 3 for
        // settings, and -1 for a page outside the tabs.
        QTest::addColumn<int>("branch");
        QTest::addColumn<Params>("parameters");
        QTest::newRow("pairing") << "/pairing" << true << "PairingScreen" << -1 << Params{};
        QTest::newRow("login") << "/login" << true << "LoginScreen" << -1 << Params{};
        QTest::newRow("player") << "/player" << true << "PlayerRouteFullPage" << -1 << Params{};
        QTest::newRow("channels") << "/channels" << true << "ChannelsScreen" << 0 << Params{};
        // A query neither prevents the match nor shows up among the parameters, which hold only
        // values taken from the path.
        QTest::newRow("channels with query") << "/channels?tab=2" << true << "ChannelsScreen" << 0 << Params{};
        QTest::newRow("search") << "/channels/search" << true << "SearchScreen" << 0 << Params{};
        QTest::newRow("channel detail") << "/channels/detail/pl_1" << true << "PlaylistDetailScreen" << 0
                                        << Params{{"id", "pl_1"}};
        // Parameters come out percent-decoded: the segment "chill%20out" gives the key "chill
        // out".
        QTest::newRow("keyword page") << "/channels/browse/mood/chill%20out" << true << "KeywordPageScreen" << 0
                                      << Params{{"dimension", "mood"}, {"key", "chill out"}};
        QTest::newRow("album") << "/channels/album/al_9" << true << "AlbumDetailScreen" << 0 << Params{{"id", "al_9"}};
        QTest::newRow("artist") << "/channels/artist/ar_2" << true << "ArtistDetailScreen" << 0
                                << Params{{"id", "ar_2"}};
        QTest::newRow("schedule") << "/schedule" << true << "OwnScheduleScreen" << 1 << Params{};
        QTest::newRow("library") << "/library" << true << "LibraryScreen" << 2 << Params{};
        QTest::newRow("library detail") << "/library/detail/pl_3" << true << "PlaylistDetailScreen" << 2
                                        << Params{{"id", "pl_3"}};
        QTest::newRow("library album") << "/library/album/al_3" << true << "AlbumDetailScreen" << 2
                                       << Params{{"id", "al_3"}};
        QTest::newRow("settings") << "/settings" << true << "SettingsScreen" << 3 << Params{};
        // An empty last segment is not an id, so the trailing slash alone must not open a detail
        // page with an empty parameter.
        QTest::newRow("missing id") << "/channels/detail/" << false << "" << 0 << Params{};
        // The children differ by tab: an artist page exists below /channels but not below
        // /library.
        QTest::newRow("unknown child") << "/library/artist/x" << false << "" << 0 << Params{};
        QTest::newRow("schedule child") << "/schedule/x" << false << "" << 0 << Params{};
        // A location has to begin with a slash; the same word with one matches in a row above.
        QTest::newRow("relative") << "channels" << false << "" << 0 << Params{};
        // No route exists for /remote. It is the redirect, tested further down, that turns such a
        // location into /channels.
        QTest::newRow("remote") << "/remote" << false << "" << 0 << Params{};
        // The playback host's pages, and one player's screens below its base.
        QTest::newRow("host") << "/host" << true << "HostRootMount" << -1 << Params{};
        QTest::newRow("host setup") << "/host/setup?purpose=add" << true << "HostSetupScreen" << -1 << Params{};
        QTest::newRow("host settings") << "/host/settings" << true << "HostSettingsScreen" << -1 << Params{};
        // The base of a device matches and yields its id, yet has an empty view class: the
        // location is known but has no screen of its own.
        QTest::newRow("bare device") << "/host/devices/d1" << true << "" << -1 << Params{{"deviceId", "d1"}};
        QTest::newRow("device remove") << "/host/devices/d1/remove" << true << "HostRemoveDeviceScreen" << -1
                                       << Params{{"deviceId", "d1"}};
        // The path has to be split at its slashes before it is decoded. "d%2F1" is then one
        // segment that becomes the id "d/1"; decoded first, it would fall apart into two segments
        // and the route would no longer fit.
        QTest::newRow("device output") << "/host/devices/d%2F1/output" << true << "HostOutputScreen" << -1
                                       << Params{{"deviceId", "d/1"}};
        QTest::newRow("device player") << "/host/devices/d1/player" << true << "PlayerRouteFullPage" << -1
                                       << Params{{"deviceId", "d1"}};
        QTest::newRow("device channels") << "/host/devices/d1/channels" << true << "ChannelsScreen" << 0
                                         << Params{{"deviceId", "d1"}};
        QTest::newRow("device search") << "/host/devices/d1/channels/search" << true << "SearchScreen" << 0
                                       << Params{{"deviceId", "d1"}};
        // Parameters of the device's base and of the page below it end up in one map, so "d%20b"
        // and "p1" arrive together as deviceId and id.
        QTest::newRow("device channel") << "/host/devices/d%20b/channels/detail/p1" << true << "PlaylistDetailScreen"
                                        << 0 << Params{{"deviceId", "d b"}, {"id", "p1"}};
        QTest::newRow("device browse") << "/host/devices/d1/channels/browse/mood/chill" << true << "KeywordPageScreen"
                                       << 0 << Params{{"deviceId", "d1"}, {"dimension", "mood"}, {"key", "chill"}};
        QTest::newRow("device album") << "/host/devices/d1/channels/album/a1" << true << "AlbumDetailScreen" << 0
                                      << Params{{"deviceId", "d1"}, {"id", "a1"}};
        QTest::newRow("device artist") << "/host/devices/d1/channels/artist/r1" << true << "ArtistDetailScreen" << 0
                                       << Params{{"deviceId", "d1"}, {"id", "r1"}};
        QTest::newRow("device schedule") << "/host/devices/d1/schedule" << true << "OwnScheduleScreen" << 1
                                         << Params{{"deviceId", "d1"}};
        QTest::newRow("device library") << "/host/devices/d1/library" << true << "LibraryScreen" << 2
                                        << Params{{"deviceId", "d1"}};
        QTest::newRow("device settings") << "/host/devices/d1/settings?presentation=multi" << true << "SettingsScreen"
                                         << 3 << Params{{"deviceId", "d1"}};
        // The empty segment between the two slashes is not skipped: it leaves the device without
        // an id, and the location is refused.
        QTest::newRow("no device id") << "/host/devices//channels" << false << "" << 0 << Params{};
        // The same tail matches below the plain /library, so the device's routes are not simply
        // the single player's routes with a prefix.
        QTest::newRow("device library has no pages below") << "/host/devices/d1/library/detail/p1" << false << ""
                                                           << 0 << Params{};
        QTest::newRow("unknown host page") << "/host/nowhere" << false << "" << 0 << Params{};
    }

    // Whether there is a match is compared first. The early return then keeps the lines below from
    // reading an empty optional in the rows that expect no match.
    void routeTable()
    {
        QFETCH(QString, location);
        QFETCH(bool, matches);
        QFETCH(QString, viewClass);
        QFETCH(int, branch);
        QFETCH(Params, parameters);
        const auto match = matchLocation(location);
        QCOMPARE(match.has_value(), matches);
        if (!match)
            return;
        QCOMPARE(routeViewClass(match->id), viewClass);
        QCOMPARE(routeBranch(match->id), branch);
        QCOMPARE(match->parameters, parameters);
    }

    // An empty optional in the last column means that the location may stay; otherwise it holds
    // where to go instead.
    void redirectTable_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<DeviceTokenState>("token");
        QTest::addColumn<std::optional<QString>>("redirect");
        const std::optional<QString> none;
        // A streamed value must have exactly the type of its column, so the text is wrapped into
        // an optional here rather than in each row.
        const auto to = [](const char *location) { return std::optional<QString>(QString::fromLatin1(location)); };
        const auto loading = DeviceTokenState::loading();
        const auto failed = DeviceTokenState::failed();
        const auto noToken = DeviceTokenState::ready(std::nullopt);
        // This state does hold a string, unlike the one above, but an empty one. The two must lead
        // to the same redirect.
        const auto emptyToken = DeviceTokenState::ready(QString());
        // Until the token is known nothing is decided: neither a shell page nor a sign-in page is
        // left while loading.
        QTest::newRow("loading, shell") << "/channels" << loading << none;
        QTest::newRow("loading, login") << "/login" << loading << none;
        // A failed read of the token counts as having none: shell pages lead to /login, while
        // /login and /pairing stay reachable.
        QTest::newRow("failed, shell") << "/library" << failed << to("/login");
        QTest::newRow("failed, login") << "/login" << failed << none;
        QTest::newRow("failed, pairing") << "/pairing" << failed << none;
        QTest::newRow("no token, shell") << "/channels/detail/x" << noToken << to("/login");
        QTest::newRow("no token, player") << "/player" << noToken << to("/login");
        QTest::newRow("no token, login") << "/login" << noToken << none;
        QTest::newRow("no token, pairing") << "/pairing" << noToken << none;
        QTest::newRow("empty token counts as none") << "/settings" << emptyToken << to("/login");
        // With a token the two sign-in pages are closed, and both lead to /channels.
        QTest::newRow("token, login") << "/login" << withToken() << to("/channels");
        QTest::newRow("token, pairing") << "/pairing" << withToken() << to("/channels");
        QTest::newRow("token, shell") << "/schedule" << withToken() << none;
        QTest::newRow("remote with token") << "/remote" << withToken() << to("/channels");
        QTest::newRow("remote below") << "/remote/commands/1" << withToken() << to("/channels");
        // The rule for /remote comes before any look at the token, or this row would stay where it
        // is as the other loading rows do. The answer is a single step: without a token it is
        // still /channels here, although a shell page then leads on to /login.
        QTest::newRow("remote while loading") << "/remote" << loading << to("/channels");
        QTest::newRow("remote without token") << "/remote" << noToken << to("/channels");
    }

    void redirectTable()
    {
        QFETCH(QString, location);
        QFETCH(DeviceTokenState, token);
        QFETCH(std::optional<QString>, redirect);
        QCOMPARE(redirectLocation(location, token), redirect);
    }

    // Only the root of a tab other than channels falls back. /channels is itself the place to fall
    // back to, and a page below a root is not covered by this rule.
    void backFallsBackToTheDefaultTab_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("fallsBack");
        QTest::newRow("schedule") << "/schedule" << true;
        QTest::newRow("library") << "/library" << true;
        QTest::newRow("settings") << "/settings" << true;
        QTest::newRow("remote") << "/remote" << true;
        QTest::newRow("channels") << "/channels" << false;
        QTest::newRow("below library") << "/library/detail/x" << false;
        QTest::newRow("below schedule") << "/schedule/x" << false;
    }

    // With false as its first argument, routerHandlesSystemBack depends on the path alone and
    // agrees with the fallback rule. With true it claims the gesture for every path in the table,
    // /channels included.
    void backFallsBackToTheDefaultTab()
    {
        QFETCH(QString, path);
        QFETCH(bool, fallsBack);
        QCOMPARE(shellFallsBackToDefaultTab(path), fallsBack);
        QCOMPARE(routerHandlesSystemBack(false, path), fallsBack);
        QVERIFY(routerHandlesSystemBack(true, path));
    }

    void theTokenDecidesTheFirstScreen()
    {
        // Declared before the router that follows it, so that it is destroyed after the router.
        // The other tests keep the same order.
        DeviceTokenValue tokens(DeviceTokenState::loading());
        AppRouter router(tokens);
        // While loading the initial location stays.
        QCOMPARE(router.location(), QStringLiteral("/channels"));
        // Building the router is not counted as a refresh, whereas the one change of the token
        // below counts as exactly one.
        QCOMPARE(router.refreshCount(), 0);
        tokens.set(DeviceTokenState::ready(std::nullopt));
        QCOMPARE(router.location(), QStringLiteral("/login"));
        QCOMPARE(router.refreshCount(), 1);

        // Starting with no token goes straight to sign-in.
        DeviceTokenValue none(DeviceTokenState::ready(std::nullopt));
        // The redirect is already applied during construction: no token change or navigation
        // happens before the location is read.
        AppRouter fresh(none);
        QCOMPARE(fresh.location(), QStringLiteral("/login"));
        QCOMPARE(fresh.state().surface, NavigationState::Surface::signIn);
    }

    // Follows one user through signing in and out. Saving a token leaves the pairing page for
    // /channels; clearing it must also throw away the pages opened meanwhile, so that nothing of
    // them is left beneath the sign-in page.
    void savingAndClearingTheTokenMovesTheUser()
    {
        DeviceTokenValue tokens(DeviceTokenState::ready(std::nullopt));
        AppRouter router(tokens);
        router.go(QStringLiteral("/pairing"));
        QCOMPARE(router.location(), QStringLiteral("/pairing"));
        tokens.set(withToken());
        QCOMPARE(router.location(), QStringLiteral("/channels"));

        // One page goes onto a branch and the player opens above it, so that clearing the token
        // has both kinds of state to remove.
        router.push(QStringLiteral("/channels/detail/a"));
        router.push(QStringLiteral("/player"));
        tokens.set(DeviceTokenState::ready(std::nullopt));
        QCOMPARE(router.location(), QStringLiteral("/login"));
        QVERIFY(!router.state().playerOpen);
        // Not even the root page of the branch last shown may remain.
        for (const auto &stack : router.state().branchStacks)
            QVERIFY(stack.isEmpty());
        // Navigating anywhere without a token lands on sign-in.
        router.go(QStringLiteral("/library"));
        QCOMPARE(router.location(), QStringLiteral("/login"));
    }

    void remoteLocationsLandOnChannels()
    {
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        // Leaves /channels first. A router that ignored the remote location would otherwise pass
        // by still being where it started.
        router.go(QStringLiteral("/settings"));
        router.go(QStringLiteral("/remote/anything"));
        QCOMPARE(router.location(), QStringLiteral("/channels"));
        QCOMPARE(router.state().currentBranch, 0);
    }

    // A branch's stack belongs to the branch, not to what is on screen: switching away and back
    // must restore all three channel pages in their order and show the topmost again.
    void branchStacksSurviveTabSwitches()
    {
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        // A push adds to the pages already there, so together with the /channels the router starts
        // on, these two make a stack of three.
        router.push(QStringLiteral("/channels/detail/p1"));
        router.push(QStringLiteral("/channels/artist/a1"));
        // The first visit to a branch creates its root page, which is why /library is shown
        // without having been pushed.
        router.goBranch(2);
        QCOMPARE(router.location(), QStringLiteral("/library"));
        router.push(QStringLiteral("/library/album/x"));
        router.goBranch(0);
        QCOMPARE(locations(router.state().branchStacks[0]),
                 (QStringList{"/channels", "/channels/detail/p1", "/channels/artist/a1"}));
        QCOMPARE(router.location(), QStringLiteral("/channels/artist/a1"));
        router.goBranch(2);
        QCOMPARE(router.location(), QStringLiteral("/library/album/x"));
        // Choosing the current destination again returns it to its root.
        router.goBranch(2, true);
        QCOMPARE(locations(router.state().branchStacks[2]), QStringList{"/library"});
        // Branches never shown have no pages (none preloaded).
        QVERIFY(router.state().branchStacks[1].isEmpty());
        QVERIFY(router.state().branchStacks[3].isEmpty());
    }

    // Going straight to a detail page also puts the tab's root beneath it, so "/library/detail/p9"
    // gives a stack of two pages. One pop therefore succeeds, and the next one finds only the
    // root, returns false and removes nothing.
    void goBuildsTheBranchPagesOfTheRoute()
    {
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        router.go(QStringLiteral("/library/detail/p9"));
        QCOMPARE(router.state().currentBranch, 2);
        QCOMPARE(locations(router.state().branchStacks[2]), (QStringList{"/library", "/library/detail/p9"}));
        QVERIFY(router.canPop());
        QVERIFY(router.pop());
        QCOMPARE(router.location(), QStringLiteral("/library"));
        QVERIFY(!router.pop());
    }

    // The player belongs to no branch. While it is open the location is /player, but the current
    // branch stays 1, and that is how a pop finds its way back to /schedule.
    void thePlayerLiesAboveTheShell()
    {
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        router.goBranch(1);
        router.push(QStringLiteral("/player"));
        QCOMPARE(router.location(), QStringLiteral("/player"));
        QCOMPARE(router.state().currentBranch, 1);
        // The spy starts after the first push, so it would count only a signal from the second.
        // Pushing the player while it is open must neither emit a change nor stack a second one,
        // or the single pop below would not reach the schedule.
        QSignalSpy changes(&router, &AppRouter::changed);
        router.push(QStringLiteral("/player"));
        QCOMPARE(changes.count(), 0);
        QVERIFY(router.pop());
        QCOMPARE(router.location(), QStringLiteral("/schedule"));
    }

    // matchLocation knows the /host locations, as the route table shows, so it is the router that
    // has to refuse them when it was not made by forHost. Both calls must leave it on its starting
    // page.
    void theSinglePlayersRouterHasNoHostPages()
    {
        test::InstalledLogger logger;
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        QVERIFY(!router.isHostRouter());
        router.go(QStringLiteral("/host/devices/d1/channels"));
        router.go(QStringLiteral("/host"));
        QCOMPARE(router.location(), QStringLiteral("/channels"));
    }

    void theHostsRouterStartsAtTheHostAndRedirectsByItsRuleAlone()
    {
        // The rule below captures this string and the counter by reference. Both are declared
        // before the router so that they outlive it, and the test steers the rule by changing the
        // string.
        QString setupUntil = QStringLiteral("/host");
        int asked = 0;
        // A stand-in for the host's guard: everything goes to setup until it has been seen.
        auto router = AppRouter::forHost([&](const QString &location) -> std::optional<QString> {
            ++asked;
            // The setup pages are exempt from their own redirect. From /host the rule answers
            // /host/setup, and asked about that it lets it stand; without the exemption it would
            // keep sending setup to itself.
            if (!setupUntil.isEmpty() && !location.startsWith(u"/host/setup"))
                return QStringLiteral("/host/setup");
            if (!location.startsWith(u"/host"))
                return QStringLiteral("/host");
            return std::nullopt;
        });
        QVERIFY(router->isHostRouter());
        QCOMPARE(router->location(), QStringLiteral("/host/setup"));
        // Setup is shown on the same surface as sign-in, not in a shell with tabs.
        QCOMPARE(router->state().surface, NavigationState::Surface::signIn);
        setupUntil.clear();
        // Nothing moves until the owner says the rule's input changed.
        QCOMPARE(router->location(), QStringLiteral("/host/setup"));
        router->go(QStringLiteral("/host"));
        QCOMPARE(router->location(), QStringLiteral("/host"));
        // A location that matches a route of the single player is still sent to /host, because
        // here the rule alone decides.
        router->go(QStringLiteral("/library"));
        QCOMPARE(router->location(), QStringLiteral("/host"));
        // The host's pages keep their query.
        router->go(QStringLiteral("/host/setup?purpose=add"));
        QCOMPARE(router->location(), QStringLiteral("/host/setup?purpose=add"));
        // Any non-empty text switches the guard on again.
        setupUntil = QStringLiteral("x");
        const int before = asked;
        // The rule is asked again, which the counter proves, but the current page is already a
        // setup page. It must therefore stay as it is, query included, rather than be reset to the
        // bare /host/setup.
        router->refresh();
        QVERIFY(asked > before);
        QCOMPARE(router->location(), QStringLiteral("/host/setup?purpose=add"));
        router->go(QStringLiteral("/host/settings"));
        QCOMPARE(router->location(), QStringLiteral("/host/setup"));
    }

    // Walks through two devices with a rule that never redirects, so that every change of location
    // comes from the navigation itself. The tabs have to stay below the base of the device being
    // shown.
    void eachPlayerOnTheHostHasAShellOfItsOwn()
    {
        auto router = AppRouter::forHost([](const QString &) { return std::optional<QString>(); });
        const QString a = QStringLiteral("/host/devices/a");
        // The id holds an encoded slash. The router must keep the encoded form in its locations,
        // or the prefix checks below would fail.
        const QString b = QStringLiteral("/host/devices/b%2F2");
        router->go(QString(a + u"/channels/detail/p1"));
        QCOMPARE(router->state().surface, NavigationState::Surface::shell);
        QCOMPARE(locations(router->state().branchStacks[0]), (QStringList{QString(a + u"/channels"), QString(a + u"/channels/detail/p1")}));
        // Only a branch number is given, so the router has to take the device's base from the
        // shell it is showing.
        router->goBranch(1);
        QCOMPARE(router->location(), QString(a + u"/schedule"));
        router->go(QString(a + u"/settings?presentation=multi"));
        QCOMPARE(router->location(), QString(a + u"/settings?presentation=multi"));
        router->push(QString(a + u"/player"));
        QCOMPARE(router->location(), QString(a + u"/player"));
        // Closing the player brings back the settings page with its query, not just its path.
        QVERIFY(router->pop());
        QCOMPARE(router->location(), QString(a + u"/settings?presentation=multi"));

        // Another player's page starts that player's shell: nothing of the first one's stays.
        router->go(QString(b + u"/library"));
        QCOMPARE(router->location(), QString(b + u"/library"));
        for (const auto &stack : router->state().branchStacks) {
            for (const auto &page : stack)
                QVERIFY2(page.location.startsWith(b), qPrintable(page.location));
        }
        // Channels of the second device were not opened before, so their root has to be built on
        // the new base.
        router->goBranch(0);
        QCOMPARE(router->location(), QString(b + u"/channels"));
        // The player of a player not shown yet opens above that player's channels.
        router->go(QStringLiteral("/host"));
        router->push(QString(a + u"/player"));
        QCOMPARE(router->location(), QString(a + u"/player"));
        QCOMPARE(locations(router->state().branchStacks[0]), QStringList{QString(a + u"/channels")});
        // Back closes the player first and leaves the channels page under it in place.
        QVERIFY(router->handleSystemBack());
        QCOMPARE(router->location(), QString(a + u"/channels"));
    }

    // Back works through the levels in order: it pops a page if it can, then falls back from
    // another tab's root to /channels, and there returns false so that the platform can act.
    void systemBack()
    {
        // Set up before the router, so that the message about the unknown location at the end of
        // the test is captured.
        test::InstalledLogger logger;
        DeviceTokenValue tokens(withToken());
        AppRouter router(tokens);
        // On "/channels" with nothing to pop the platform handles the gesture.
        QVERIFY(!router.handleSystemBack());
        QCOMPARE(router.location(), QStringLiteral("/channels"));

        router.goBranch(2);
        router.push(QStringLiteral("/library/album/x"));
        QVERIFY(router.handleSystemBack());
        QCOMPARE(router.location(), QStringLiteral("/library"));
        QVERIFY(router.handleSystemBack());
        QCOMPARE(router.location(), QStringLiteral("/channels"));

        // An unknown location changes nothing and is logged.
        router.go(QStringLiteral("/nowhere"));
        QCOMPARE(router.location(), QStringLiteral("/channels"));
        QVERIFY(logger.sink.hasTag(QStringLiteral("app.router")));
    }
};

// The test class is declared in a .cpp file, so the output of moc for it has to be included below.
QAVI_TEST_GUILESS_MAIN(TestRouter)
#include "tst_router.moc"
