/*
 * Checks where the host's route guard sends a location, and that the route builder and the guard
 * agree on how a player's id is written in a path. Each row of the guard table names a phase, a
 * host state and a location; snapshotNamed() and stateOf() turn the first two into values, and
 * redirectHostLocation() answers with a new location or with nothing, meaning stay. The test then
 * feeds each answer back in until the guard is content. A second table runs ids through
 * DevicePlayerRouteBuilder, the route matcher and the guard in turn.
 */
#include "core/router/routes.h"
#include "features/playback_host/presentation/models/host_route_guard.h"
#include "features/player/domain/player_navigation.h"
#include "host_snapshot_fixtures.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

// QTest stores column values by their metatype, so the type of the redirect column is declared
// here. The macro has to stand outside any namespace and before the first use of the type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QString kA = QStringLiteral("dev-a");
// An id that needs percent-encoding in a path.
const QString kB = QStringLiteral("dev b/1");
// The expected bases are written out by hand and not made with the route builder, so a fault in
// its encoding shows up as a difference.
const QString kBaseA = QStringLiteral("/host/devices/dev-a");
// The blank becomes %20 and the slash %2F. A bare slash would split the id into two path segments.
const QString kBaseB = QStringLiteral("/host/devices/dev%20b%2F1");

// The roster of most states. It holds one plain id and one that needs encoding, so the path rules
// can be tried on both.
QList<HostDeviceView> twoPlayers()
{
    return {hostRow(kA, QStringLiteral("Bar"), QStringLiteral("LOUNGE")),
            hostRow(kB, QStringLiteral("Patio"), QStringLiteral("Garden"))};
}

const auto recovery = [](HostRecoveryReason reason) { return HostSurfaceRecoveryRequired{reason}; };

// The host states of the table, by name.
HostPresentationSnapshot snapshotNamed(const QString &name)
{
    using R = HostRecoveryReason;
    const HostSurface running = HostSurfaceRunning{};
    if (name == u"unconfigured")
        return hostSnapshot(HostSurfaceUnconfigured{}, std::nullopt, {});
    if (name == u"upgrading")
        return hostSnapshot(HostSurfaceUpgradeResuming{}, std::nullopt, {});
    if (name == u"manifest damaged")
        return hostSnapshot(recovery(R::manifest), std::nullopt, {});
    // This state has a mode, a roster and a selected player, and the guard must still lead to
    // setup. With all of that present, the recovery reason alone explains the redirect.
    if (name == u"upgrade to verify")
        return hostSnapshot(recovery(R::upgrade), UsageMode::single, twoPlayers(), kA);
    if (name == u"multi")
        return hostSnapshot(running, UsageMode::multi, twoPlayers());
    if (name == u"multi, provisioning")
        return hostSnapshot(recovery(R::provisioning), UsageMode::multi, twoPlayers());
    if (name == u"multi, routing")
        return hostSnapshot(recovery(R::routing), UsageMode::multi, twoPlayers());
    // The same reason as above but without a usage mode. The two are kept apart because the guard
    // lets a multi host keep its pages in this recovery, while a host without a mode goes to
    // setup.
    if (name == u"no mode, provisioning")
        return hostSnapshot(recovery(R::provisioning), std::nullopt, {});
    if (name == u"no mode, routing")
        return hostSnapshot(recovery(R::routing), std::nullopt, {});
    if (name == u"single A")
        return hostSnapshot(running, UsageMode::single, twoPlayers(), kA);
    if (name == u"single B")
        return hostSnapshot(running, UsageMode::single, twoPlayers(), kB);
    if (name == u"single A, routing")
        return hostSnapshot(recovery(R::routing), UsageMode::single, twoPlayers(), kA);
    if (name == u"single, none selected")
        return hostSnapshot(running, UsageMode::single, twoPlayers());
    // The mode outlives the last player, so a single-mode host can have an empty roster and no
    // selection.
    if (name == u"single, last player removed")
        return hostSnapshot(running, UsageMode::single, {});
    // Here there is a selection, but it names no player in the roster. That differs from having
    // none, and the guard has to notice both.
    if (name == u"single, selected gone")
        return hostSnapshot(running, UsageMode::single, twoPlayers(), QStringLiteral("dev-gone"));
    // A misspelt name in the table ends the run instead of testing some default state. qFatal does
    // not return, so no value is needed after it.
    qFatal("no snapshot named %s", qPrintable(name));
}

// Only "data" carries the snapshot. For the other phases it is dropped here, and guard() passes it
// separately as the last published one.
AsyncValue<HostPresentationSnapshot> stateOf(const QString &phase, const HostPresentationSnapshot &snapshot)
{
    if (phase == u"data")
        return AsyncValue<HostPresentationSnapshot>::data(snapshot);
    if (phase == u"loading")
        return AsyncValue<HostPresentationSnapshot>::loading();
    // Whatever is neither "data" nor "loading" counts as a failure, so a misspelt phase would
    // silently test the error case.
    return AsyncValue<HostPresentationSnapshot>::error(QStringLiteral("snapshot stream failed"));
}

} // namespace

class TestHostRouteGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every case of the guard, through the function the router calls: `phase` says whether the
    // snapshots have a value ("data": `snapshot` is it), are still loading ("loading": `snapshot`
    // is the port's last published one) or failed ("error").
    void guard_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("snapshot");
        QTest::addColumn<QString>("location");
        QTest::addColumn<std::optional<QString>>("redirect");
        // A default-constructed optional is empty, which is how the guard says that the location
        // may stay.
        const std::optional<QString> stay;
        const auto to = [](const QString &location) { return std::optional<QString>(location); };
        // Fills the first three columns and returns QTest's row by reference, so that the caller
        // can add the fourth with <<. The return type must be spelled out: a deduced one would be
        // a copy, and QTestData cannot be copied.
        const auto row = [](const char *name, const char *phase, const char *snapshot,
                            const QString &location) -> QTestData & {
            return QTest::newRow(name) << QString::fromLatin1(phase) << QString::fromLatin1(snapshot) << location;
        };

        // Outside "/host".
        row("single player's channels", "data", "multi", "/channels") << to("/host");
        // The query is dropped: the target is plain "/host", without x=1.
        row("single player's settings", "data", "single A", "/settings?x=1") << to("/host");
        row("sign-in", "data", "unconfigured", "/login") << to("/host");
        // "/hostile" begins with the letters of "/host", so the guard has to compare whole path
        // segments and not just a text prefix.
        row("a look-alike prefix", "data", "multi", "/hostile") << to("/host");

        // Setup is never redirected.
        row("setup, running multi", "data", "multi", "/host/setup") << stay;
        // Setup is where the guard sends hosts that have nothing to show, so redirecting away from
        // it could go round in circles. This holds while a snapshot is at hand; after a failed
        // stream even setup leads to "/host", as a later row shows.
        row("setup to add, running multi", "data", "multi", "/host/setup?purpose=add") << stay;
        row("setup, unconfigured", "data", "unconfigured", "/host/setup") << stay;
        row("setup, single", "data", "single A", "/host/setup?purpose=mode") << stay;
        row("setup, manifest damaged", "data", "manifest damaged", "/host/setup") << stay;

        // Nothing to show before setup or repair.
        row("unconfigured overview", "data", "unconfigured", "/host") << to("/host/setup");
        row("upgrading, a player's page", "data", "upgrading", kBaseA + u"/channels") << to("/host/setup");
        row("manifest damaged, settings", "data", "manifest damaged", "/host/settings") << to("/host/setup");
        row("upgrade to verify, selected player", "data", "upgrade to verify", kBaseA + u"/channels")
            << to("/host/setup");

        // An unfinished registration or routing: multi keeps the overview and the players' pages.
        row("multi provisioning, overview", "data", "multi, provisioning", "/host") << stay;
        row("multi provisioning, device page", "data", "multi, provisioning", kBaseB + u"/library") << stay;
        // On a running multi host this location would gain presentation=multi. During the recovery
        // it is left exactly as it is.
        row("multi provisioning, settings unrewritten", "data", "multi, provisioning", kBaseA + u"/settings") << stay;
        row("multi routing, overview", "data", "multi, routing", "/host") << stay;
        row("multi routing, computer settings", "data", "multi, routing", "/host/settings") << stay;
        row("no mode, provisioning", "data", "no mode, provisioning", "/host") << to("/host/setup");
        row("no mode, routing", "data", "no mode, routing", "/host/settings") << to("/host/setup");
        // Single mode in the same recovery behaves as running.
        row("single routing, overview", "data", "single A, routing", "/host") << to(kBaseA + u"/channels");
        row("single routing, other player", "data", "single A, routing", kBaseB + u"/schedule")
            << to(kBaseA + u"/channels");

        // A player the host does not have.
        row("unknown player", "data", "multi", "/host/devices/dev-x/channels") << to("/host");
        // The roster is checked before a bare path is completed; otherwise this would lead to the
        // channels of a player that does not exist.
        row("unknown bare player", "data", "multi", "/host/devices/dev-x") << to("/host");
        row("unknown player's output", "data", "multi", "/host/devices/dev-x/output") << to("/host");
        // %20 decodes to a single blank, which names no player.
        row("blank player", "data", "multi", "/host/devices/%20/channels") << to("/host");
        // In single mode this takes two steps: first to "/host", then from there to the selected
        // player's channels. The table holds the first step and the loop in guard() walks the
        // second.
        row("unknown player, single", "data", "single A", "/host/devices/dev-x/library") << to("/host");
        // The removal page answers for its player itself, in the roster or not: it confirms a
        // removal after the row has gone.
        row("unknown player's removal, multi", "data", "multi", "/host/devices/dev-x/remove") << stay;
        row("unknown player's removal, single", "data", "single A", "/host/devices/dev-x/remove") << stay;
        row("single, the removal of the last player", "data", "single, last player removed", kBaseA + u"/remove")
            << stay;
        // With the roster empty there is no selected player to open, so the overview has to give
        // way to setup.
        row("single, the overview after the last removal", "data", "single, last player removed", "/host")
            << to("/host/setup");
        row("single, another player's removal", "data", "single A", kBaseB + u"/remove") << stay;

        // Single mode shows the selected player only.
        row("single, none selected", "data", "single, none selected", "/host") << to("/host/setup");
        // The location is that of a player in the roster, but the selection is not. Sending the
        // user to the selected player would name one the host lacks, so setup is the way out.
        row("single, selected gone", "data", "single, selected gone", kBaseA + u"/channels") << to("/host/setup");
        // The kind of page is not carried over: B's schedule leads to A's channels, not to A's
        // schedule.
        row("single, B's schedule with A selected", "data", "single A", kBaseB + u"/schedule")
            << to(kBaseA + u"/channels");
        row("single, A's schedule with B selected", "data", "single B", kBaseA + u"/schedule")
            << to(kBaseB + u"/channels");
        row("single, B's bare path with A selected", "data", "single A", kBaseB) << to(kBaseA + u"/channels");
        row("single, own schedule", "data", "single A", kBaseA + u"/schedule") << stay;
        row("single, own channel detail", "data", "single A", kBaseA + u"/channels/detail/pl_1") << stay;
        row("single, overview", "data", "single A", "/host") << to(kBaseA + u"/channels");
        // The first answer has no query. Asked again, the guard adds hostMode=single, so the user
        // ends on the selected player's settings after two redirects.
        row("single, computer settings", "data", "single A", "/host/settings") << to(kBaseA + u"/settings");
        row("single, encoded selected overview", "data", "single B", "/host") << to(kBaseB + u"/channels");

        // A player's settings page says how it is shown.
        row("multi settings, no query", "data", "multi", kBaseA + u"/settings")
            << to(kBaseA + u"/settings?presentation=multi");
        // The wanted query is already there, so the guard must stay; answering with the same
        // location again would loop.
        row("multi settings, already multi", "data", "multi", kBaseA + u"/settings?presentation=multi") << stay;
        // The other mode's parameter goes, unrelated ones stay, and the guard's own is added at
        // the end: hostMode=single&tab=2 becomes tab=2&presentation=multi.
        row("multi settings, single's parameter", "data", "multi", kBaseA + u"/settings?hostMode=single&tab=2")
            << to(kBaseA + u"/settings?tab=2&presentation=multi");
        // The value of b must keep its %26. Decoded and written back as "&", it would turn y into
        // a parameter of its own.
        row("multi settings, others kept in order", "data", "multi", kBaseB + u"/settings?a=1&b=x%26y")
            << to(kBaseB + u"/settings?a=1&b=x%26y&presentation=multi");
        // A wrong value is replaced, not kept beside a second presentation parameter.
        row("multi settings, wrong value", "data", "multi", kBaseA + u"/settings?presentation=standard")
            << to(kBaseA + u"/settings?presentation=multi");
        row("single settings, no query", "data", "single A", kBaseA + u"/settings")
            << to(kBaseA + u"/settings?hostMode=single");
        row("single settings, multi's parameter", "data", "single A", kBaseA + u"/settings?presentation=multi&x=y")
            << to(kBaseA + u"/settings?x=y&hostMode=single");
        row("single settings, already single", "data", "single A", kBaseA + u"/settings?hostMode=single") << stay;
        row("multi, library stays", "data", "multi", kBaseA + u"/library") << stay;

        // A bare player path opens its channels.
        row("bare path", "data", "multi", kBaseA) << to(kBaseA + u"/channels");
        row("bare encoded path", "data", "multi", kBaseB) << to(kBaseB + u"/channels");
        // The trailing slash still counts as the bare path, and it must not end up doubled in
        // front of "channels".
        row("bare path with a trailing slash", "data", "multi", kBaseA + u"/") << to(kBaseA + u"/channels");
        row("multi, overview", "data", "multi", "/host") << stay;
        row("multi, computer settings", "data", "multi", "/host/settings") << stay;
        row("multi, output page", "data", "multi", kBaseB + u"/output") << stay;
        row("multi, remove page", "data", "multi", kBaseA + u"/remove") << stay;
        row("multi, player", "data", "multi", kBaseA + u"/player") << stay;

        // While the snapshots load, the port's last published one decides.
        row("loading, last unconfigured", "loading", "unconfigured", "/host") << to("/host/setup");
        // The state has no value while loading, so the mode that decides here can only come from
        // the separate snapshot argument.
        row("loading, last multi", "loading", "multi", kBaseA + u"/settings")
            << to(kBaseA + u"/settings?presentation=multi");
        row("loading, outside", "loading", "multi", "/library") << to("/host");
        // After a failure only "/host" stays, where the overview shows it.
        row("failed, overview", "error", "multi", "/host") << stay;
        // Only the path is compared, so the overview may keep its query.
        row("failed, overview with a query", "error", "multi", "/host?showRoster=true") << stay;
        row("failed, a player's page", "error", "multi", kBaseA + u"/channels") << to("/host");
        row("failed, setup", "error", "multi", "/host/setup") << to("/host");
        row("failed, outside", "error", "multi", "/channels") << to("/host");
    }

    void guard()
    {
        QFETCH(QString, phase);
        QFETCH(QString, snapshot);
        QFETCH(QString, location);
        QFETCH(std::optional<QString>, redirect);
        const HostPresentationSnapshot host = snapshotNamed(snapshot);
        const auto state = stateOf(phase, host);
        // The last argument is the snapshot published most recently. In "data" rows it equals the
        // state's own value; in "loading" rows it is the only source.
        QCOMPARE(redirectHostLocation(state, location, host), redirect);

        // Following the redirects ends on a page of the host within a few hops, never in a loop.
        QString at = redirect.value_or(location);
        int hops = 0;
        // Starts from the first answer, or from the location itself if that stayed. The count
        // covers only the redirects after the first, so at most two more are allowed; a third
        // fails the check, which returns and so ends a loop that would otherwise run on.
        while (const auto next = redirectHostLocation(state, at, host)) {
            QVERIFY2(++hops < 3, qPrintable(at + u" → " + *next));
            at = *next;
        }
        // Ending is not enough: the final location must also be one the route table knows.
        QVERIFY2(matchLocation(at), qPrintable(at));
    }

    void theRouteBuilderEncodesIdsAndRefusesBlankOnes_data()
    {
        // An empty base marks an id that the builder has to refuse.
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("base");
        QTest::newRow("plain") << kA << kBaseA;
        QTest::newRow("space and slash") << kB << kBaseB;
        // Left as they are, "?" would start a query and "#" a fragment, and the rest of the id
        // would be lost from the path.
        QTest::newRow("query and fragment marks") << QStringLiteral("a?b#c&d") << QStringLiteral("/host/devices/a%3Fb%23c%26d");
        // Encoding works on UTF-8 bytes, so the one accented letter becomes three escapes,
        // %E1%BA%A7.
        QTest::newRow("non-ASCII") << QStringLiteral("quầy-1") << QStringLiteral("/host/devices/qu%E1%BA%A7y-1");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("blank") << QStringLiteral(" \t ") << QString();
    }

    void theRouteBuilderEncodesIdsAndRefusesBlankOnes()
    {
        QFETCH(QString, deviceId);
        QFETCH(QString, base);
        if (base.isEmpty()) {
            // The braces matter: as a statement, the same with parentheses would declare a
            // variable named deviceId instead of building a route builder from it. There is
            // nothing more to test without a builder, hence the return.
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, DevicePlayerRouteBuilder{deviceId});
            return;
        }
        const DevicePlayerRouteBuilder routes(deviceId);
        QCOMPARE(routes.basePath(), base);
        // Every page of the player matches its route, with the id read back whole.
        for (const QString &location : {routes.channels(), routes.schedule(), routes.library(), routes.settings(),
                                        routes.output(), routes.remove(), routes.player(), routes.search(),
                                        routes.channel(QStringLiteral("pl 1")), base}) {
            QVERIFY2(location.startsWith(base), qPrintable(location));
            const auto match = matchLocation(location);
            QVERIFY2(match, qPrintable(location));
            // The matcher gives the decoded id, so "dev%20b%2F1" must come back as "dev b/1", with
            // its slash not taken for a separator.
            QCOMPARE(match->parameters.value(QStringLiteral("deviceId")), deviceId);
            // Unlike the parameter above, the base taken from a location stays encoded, so it can
            // be used to build further paths.
            QCOMPARE(hostDeviceBaseOf(location), base);
        }
        // The guard's redirects for this player carry the same encoded base.
        const auto host = hostSnapshot(HostSurfaceRunning{}, UsageMode::single,
                                       {hostRow(deviceId, QStringLiteral("Bar"), QStringLiteral("Lounge"))}, deviceId);
        using Redirect = std::optional<QString>;
        // This overload takes a snapshot directly, without a loading or failed phase. The only
        // player is also the selected one, so the overview leads to its channels.
        QCOMPARE(redirectHostLocation(host, u"/host"), Redirect(routes.channels()));
        QCOMPARE(redirectHostLocation(host, u"/host/settings"), Redirect(routes.settings()));
        // The previous line's answer is the input here. Together they show both steps from the
        // computer's settings to the player's settings with the single-mode query.
        QCOMPARE(redirectHostLocation(host, routes.settings()), Redirect(routes.settings() + u"?hostMode=single"));
        QCOMPARE(redirectHostLocation(host, base), Redirect(routes.channels()));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostRouteGuard)
#include "tst_host_route_guard.moc"
