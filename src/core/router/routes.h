#pragma once

#include "core/scope/device_token_source.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace qavi {

// Every screen the router can open.
enum class RouteId {
    pairing,
    login,
    player,
    channels,
    channelsSearch,
    channelsPlaylistDetail,
    channelsKeywordPage,
    channelsAlbumDetail,
    channelsArtistDetail,
    schedule,
    library,
    libraryPlaylistDetail,
    libraryAlbumDetail,
    settings,
};

// The four branches of the shell, in the order of its destinations.
inline constexpr int kShellBranchCount = 4;

// A location matched to its route, with the path parameters ("id", "dimension", "key") as texts.
struct RouteMatch {
    RouteId id;
    QString location;
    QMap<QString, QString> parameters;

    bool operator==(const RouteMatch &) const = default;
};

// The route of a location (its path; a query or fragment is ignored), or none when no route
// has that path. Parameters are percent-decoded; an empty parameter does not match.
std::optional<RouteMatch> matchLocation(QStringView location);

// The view class a route opens; for the player the wide page ("PlayerRouteFullPage").
QString routeViewClass(RouteId id);

// The shell branch of a route (0 channels, 1 schedule, 2 library, 3 settings), or -1 for the
// sign-in routes and the player, which lie outside the shell.
int routeBranch(RouteId id);
// "/channels", "/schedule", "/library" or "/settings".
QString branchRootLocation(int branch);

// "/pairing" and "/login".
bool isSignInLocation(QStringView path);

// Where to go instead of `location`, or none to go there: "/remote…" goes to "/channels";
// without a device token every location but the sign-in routes goes to "/login"; with one, the
// sign-in routes go to "/channels". Nothing is redirected while the token is loading; when it
// could not be read, everything but the sign-in routes goes to "/login".
std::optional<QString> redirectLocation(QStringView location, const DeviceTokenState &token);

// True for exactly "/remote", "/schedule", "/library" and "/settings".
bool shellFallsBackToDefaultTab(QStringView path);

// Whether the app handles the back gesture itself: when the router can pop, or when the current
// path falls back to the default tab.
bool routerHandlesSystemBack(bool routerCanPop, QStringView path);

} // namespace qavi
