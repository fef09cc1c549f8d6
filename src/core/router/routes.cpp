/*
 * Keeps one table of path patterns and answers every routing question from it or from the bare
 * path. Matching cuts a location down to its path, splits it into segments and compares them with
 * each table row, which yields an id and decoded parameters. View class and shell branch are then
 * looked up by that id in the same table. Redirects are decided separately, from the path and the
 * phase of the device token, so a location can be redirected whether or not a route exists for it.
 * Nothing here holds mutable state.
 */
#include "core/router/routes.h"

#include <QUrl>

#include <array>

namespace qavi {

namespace {

struct RouteSpec {
    RouteId id;
    // Path segments; ":name" is a parameter.
    const char16_t *pattern;
    const char16_t *viewClass;
    int branch;
};

// Several ids occur twice, once plain and once under "/host/devices/:deviceId". Lookup by id sees
// only the first row, so rows that share an id must agree in view class and branch.
constexpr std::array kRoutes{
    RouteSpec{RouteId::pairing, u"/pairing", u"PairingScreen", -1},
    RouteSpec{RouteId::login, u"/login", u"LoginScreen", -1},
    RouteSpec{RouteId::player, u"/player", u"PlayerRouteFullPage", -1},
    RouteSpec{RouteId::channels, u"/channels", u"ChannelsScreen", 0},
    RouteSpec{RouteId::channelsSearch, u"/channels/search", u"SearchScreen", 0},
    RouteSpec{RouteId::channelsPlaylistDetail, u"/channels/detail/:id", u"PlaylistDetailScreen", 0},
    RouteSpec{RouteId::channelsKeywordPage, u"/channels/browse/:dimension/:key", u"KeywordPageScreen", 0},
    RouteSpec{RouteId::channelsAlbumDetail, u"/channels/album/:id", u"AlbumDetailScreen", 0},
    RouteSpec{RouteId::channelsArtistDetail, u"/channels/artist/:id", u"ArtistDetailScreen", 0},
    RouteSpec{RouteId::schedule, u"/schedule", u"OwnScheduleScreen", 1},
    RouteSpec{RouteId::library, u"/library", u"LibraryScreen", 2},
    RouteSpec{RouteId::libraryPlaylistDetail, u"/library/detail/:id", u"PlaylistDetailScreen", 2},
    RouteSpec{RouteId::libraryAlbumDetail, u"/library/album/:id", u"AlbumDetailScreen", 2},
    RouteSpec{RouteId::settings, u"/settings", u"SettingsScreen", 3},
    RouteSpec{RouteId::hostOverview, u"/host", u"HostRootMount", -1},
    RouteSpec{RouteId::hostSetup, u"/host/setup", u"HostSetupScreen", -1},
    RouteSpec{RouteId::hostSettings, u"/host/settings", u"HostSettingsScreen", -1},
    RouteSpec{RouteId::hostDevice, u"/host/devices/:deviceId", u"", -1},
    RouteSpec{RouteId::hostDeviceRemove, u"/host/devices/:deviceId/remove", u"HostRemoveDeviceScreen", -1},
    RouteSpec{RouteId::hostDeviceOutput, u"/host/devices/:deviceId/output", u"HostOutputScreen", -1},
    // One player's screens on the host: the single player's routes under its base. Its library
    // has no pages of its own below it; a channel or album opened there opens in channels.
    RouteSpec{RouteId::player, u"/host/devices/:deviceId/player", u"PlayerRouteFullPage", -1},
    RouteSpec{RouteId::channels, u"/host/devices/:deviceId/channels", u"ChannelsScreen", 0},
    RouteSpec{RouteId::channelsSearch, u"/host/devices/:deviceId/channels/search", u"SearchScreen", 0},
    RouteSpec{RouteId::channelsPlaylistDetail, u"/host/devices/:deviceId/channels/detail/:id", u"PlaylistDetailScreen", 0},
    RouteSpec{RouteId::channelsKeywordPage, u"/host/devices/:deviceId/channels/browse/:dimension/:key",
              u"KeywordPageScreen", 0},
    RouteSpec{RouteId::channelsAlbumDetail, u"/host/devices/:deviceId/channels/album/:id", u"AlbumDetailScreen", 0},
    RouteSpec{RouteId::channelsArtistDetail, u"/host/devices/:deviceId/channels/artist/:id", u"ArtistDetailScreen", 0},
    RouteSpec{RouteId::schedule, u"/host/devices/:deviceId/schedule", u"OwnScheduleScreen", 1},
    RouteSpec{RouteId::library, u"/host/devices/:deviceId/library", u"LibraryScreen", 2},
    RouteSpec{RouteId::settings, u"/host/devices/:deviceId/settings", u"SettingsScreen", 3},
};

// The closing slash keeps "/host/devices" itself from matching and makes the prefix length, 14,
// the index where the device id starts.
const QString kHostDevicesPrefix = QStringLiteral("/host/devices/");

// The first row with the id wins. An id without a row would yield the pairing row, so a new
// RouteId needs an entry in the table.
const RouteSpec &specOf(RouteId id)
{
    for (const auto &spec : kRoutes) {
        if (spec.id == id)
            return spec;
    }
    return kRoutes.front();
}

// Cuts at the first "?" or "#", whichever comes first: "/channels/search?q=a" ends at index 16 and
// gives "/channels/search". The result is a view into the caller's text and must not outlive it.
QStringView pathOf(QStringView location)
{
    qsizetype end = location.size();
    for (qsizetype i = 0; i < location.size(); ++i) {
        if (location[i] == u'?' || location[i] == u'#') {
            end = i;
            break;
        }
    }
    return location.left(end);
}

} // namespace

std::optional<RouteMatch> matchLocation(QStringView location)
{
    const QStringView path = pathOf(location);
    if (!path.startsWith(u'/'))
        return std::nullopt;
    // A trailing "/" names the same page.
    QStringView trimmed = path;
    // The size check keeps "/" whole, as chopping it would leave an empty path.
    if (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    // The leading slash is dropped before splitting, since it would otherwise produce an empty
    // first segment. Splitting comes before decoding, so an encoded slash stays inside its
    // segment: "/library/album/a%2Fb" has three segments and the id "a/b".
    const auto segments = trimmed.mid(1).split(u'/');
    for (const auto &spec : kRoutes) {
        const auto pattern = QStringView(spec.pattern).mid(1).split(u'/');
        if (pattern.size() != segments.size())
            continue;
        // A fresh match for each candidate row, so parameters collected from a row that fails
        // later are discarded with it.
        RouteMatch match{spec.id, trimmed.toString(), {}};
        bool matches = true;
        for (qsizetype i = 0; i < pattern.size() && matches; ++i) {
            if (pattern[i].startsWith(u':')) {
                const QString value = QUrl::fromPercentEncoding(segments[i].toUtf8());
                matches = !value.isEmpty();
                match.parameters.insert(pattern[i].mid(1).toString(), value);
            } else {
                matches = pattern[i] == segments[i];
            }
        }
        if (matches)
            return match;
    }
    return std::nullopt;
}

// Comparing with "/host" and "/host/" separately keeps out paths that merely begin with the same
// letters, such as "/hostel".
bool isHostLocation(QStringView location)
{
    const QStringView path = pathOf(location);
    return path == u"/host" || path.startsWith(u"/host/");
}

// The id is left percent-encoded, so the result can be used as the front of another location.
// "/host/devices/p1/player" has its id from 14 to 16 and gives "/host/devices/p1".
QString hostDeviceBaseOf(QStringView location)
{
    const QStringView path = pathOf(location);
    if (!path.startsWith(kHostDevicesPrefix))
        return {};
    const qsizetype idStart = kHostDevicesPrefix.size();
    qsizetype idEnd = path.indexOf(u'/', idStart);
    if (idEnd < 0)
        idEnd = path.size();
    // Two slashes in a row, as in "/host/devices//player", mean an empty id and so no base.
    if (idEnd == idStart)
        return {};
    return path.left(idEnd).toString();
}

QString routeViewClass(RouteId id)
{
    return QStringView(specOf(id).viewClass).toString();
}

int routeBranch(RouteId id)
{
    return specOf(id).branch;
}

// Out-of-range branches are clamped: -1, the value of routes outside the shell, gives "/channels",
// and 7 gives "/settings".
QString branchRootLocation(int branch)
{
    static const QString roots[kShellBranchCount] = {QStringLiteral("/channels"), QStringLiteral("/schedule"),
                                                      QStringLiteral("/library"), QStringLiteral("/settings")};
    return roots[qBound(0, branch, kShellBranchCount - 1)];
}

// Compares the whole text, so a query or fragment must be removed first, as redirectLocation does.
bool isSignInLocation(QStringView path)
{
    return path == u"/pairing" || path == u"/login";
}

// The targets are stable: asking again with the same token state about the returned "/login", or
// about "/channels" with a token, gives no further redirect.
std::optional<QString> redirectLocation(QStringView location, const DeviceTokenState &token)
{
    const QStringView path = pathOf(location);
    // Checked before the token phase, so these paths move to "/channels" even while the token is
    // loading.
    if (path.startsWith(u"/remote"))
        return QStringLiteral("/channels");
    const bool signIn = isSignInLocation(path);
    // Only the ready phase leaves the switch. The token checks below therefore never mistake a
    // token that is loading or unreadable for an absent one.
    switch (token.phase()) {
    case DeviceTokenState::Phase::loading:
        return std::nullopt;
    case DeviceTokenState::Phase::failed:
        if (signIn)
            return std::nullopt;
        return QStringLiteral("/login");
    case DeviceTokenState::Phase::ready:
        break;
    }
    if (!token.hasToken() && !signIn)
        return QStringLiteral("/login");
    if (token.hasToken() && signIn)
        return QStringLiteral("/channels");
    return std::nullopt;
}

bool shellFallsBackToDefaultTab(QStringView path)
{
    return path == u"/remote" || path == u"/schedule" || path == u"/library" || path == u"/settings";
}

// On "/channels" with nothing to pop this is false, and the back gesture is left to the system.
bool routerHandlesSystemBack(bool routerCanPop, QStringView path)
{
    return routerCanPop || shellFallsBackToDefaultTab(path);
}

} // namespace qavi
