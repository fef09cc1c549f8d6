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
    // The playback host's own pages. A player's screens on the host reuse the routes above under
    // "/host/devices/<id>", with the player's id as the parameter "deviceId".
    hostOverview,
    hostSetup,
    hostSettings,
    hostDevice,
    hostDeviceRemove,
    hostDeviceOutput,
};

// The four branches of the shell, in the order of its destinations.
inline constexpr int kShellBranchCount = 4;

// A location matched to its route, with the path parameters ("id", "dimension", "key", and on the
// playback host "deviceId") as texts.
struct RouteMatch {
    RouteId id;
    QString location;
    QMap<QString, QString> parameters;

    bool operator==(const RouteMatch &) const = default;
};

// The route of a location (its path; a query or fragment is ignored), or none when no route
// has that path. Parameters are percent-decoded; an empty parameter does not match.
std::optional<RouteMatch> matchLocation(QStringView location);

// "/host" and every location below it: the pages of the playback host, which only a host-mode
// router opens.
bool isHostLocation(QStringView location);

// The base of a player's pages on the host, "/host/devices/<id as in the location>", of a
// location below it; empty for any other location.
QString hostDeviceBaseOf(QStringView location);

// The view class a route opens; for the player the wide page ("PlayerRouteFullPage"); empty for
// the bare device route, which has no page of its own.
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
