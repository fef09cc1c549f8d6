/*
 * Decides from a snapshot and a location whether navigation should go elsewhere, keeping nothing
 * between calls. The location is cut into path and query, then the host's surface settles the
 * setup and repair cases before the player in the path or the selected player is looked at. The
 * order matters because later steps rely on what earlier returns have ruled out. The asynchronous
 * overload picks which snapshot to judge by and hands it to the synchronous one.
 */
#include "features/playback_host/presentation/models/host_route_guard.h"

#include "core/router/routes.h"
#include "features/player/domain/player_navigation.h"

#include <QUrlQuery>

namespace qavi {

namespace {

const QString kHost = QStringLiteral("/host");
const QString kHostSetup = QStringLiteral("/host/setup");
const QString kHostSettings = QStringLiteral("/host/settings");
const QString kPresentation = QStringLiteral("presentation");
const QString kHostMode = QStringLiteral("hostMode");

// Both views point into the caller's string and are valid only while it lives.
struct SplitLocation {
    QStringView path;
    // Without the "?"; empty when there is none.
    QStringView query;
    bool hasQuery = false;
};

// For "/host/settings?a=1#x" the path is "/host/settings" and the query "a=1". The fragment is cut
// first, so a "?" inside it is not taken for the start of a query.
SplitLocation split(QStringView location)
{
    // A fragment means nothing to the router's pages.
    if (const qsizetype hash = location.indexOf(u'#'); hash >= 0)
        location = location.left(hash);
    const qsizetype mark = location.indexOf(u'?');
    if (mark < 0)
        return {location, {}, false};
    return {location.left(mark), location.mid(mark + 1), true};
}

// Recovery for any other reason returns false here and is left to the later steps.
bool needsSetup(const HostSurface &surface)
{
    if (std::holds_alternative<HostSurfaceUnconfigured>(surface) ||
        std::holds_alternative<HostSurfaceUpgradeResuming>(surface))
        return true;
    const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&surface);
    return recovery &&
           (recovery->reason == HostRecoveryReason::manifest || recovery->reason == HostRecoveryReason::upgrade);
}

bool recoversRegistrationOrRouting(const HostSurface &surface)
{
    const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&surface);
    return recovery &&
           (recovery->reason == HostRecoveryReason::routing || recovery->reason == HostRecoveryReason::provisioning);
}

// The settings page's query with the two mode parameters set to what the usage mode wants (or
// removed), every other parameter kept in its order; none when both already are as wanted.
std::optional<QString> settingsQueryRewrite(QStringView path, QStringView query, std::optional<UsageMode> mode)
{
    // Without a usage mode both wanted values are none, so both parameters are removed.
    const std::optional<QString> wantedPresentation =
        mode == UsageMode::multi ? std::optional(QStringLiteral("multi")) : std::nullopt;
    const std::optional<QString> wantedHostMode =
        mode == UsageMode::single ? std::optional(QStringLiteral("single")) : std::nullopt;
    const QUrlQuery current(query.toString());
    const auto valueOf = [&current](const QString &key) -> std::optional<QString> {
        if (!current.hasQueryItem(key))
            return std::nullopt;
        return current.queryItemValue(key, QUrl::FullyDecoded);
    };
    // This stops the redirect from repeating: a location rewritten below has the wanted values, so
    // the next pass returns none.
    if (valueOf(kPresentation) == wantedPresentation && valueOf(kHostMode) == wantedHostMode)
        return std::nullopt;
    QUrlQuery rewritten;
    // In single mode "tab=a&presentation=multi" becomes "tab=a&hostMode=single". Pairs are read
    // and added back in encoded form to keep their escapes, while the key is decoded for the
    // comparison, so a percent-encoded spelling of either mode key is dropped too.
    for (const auto &[key, value] : current.queryItems(QUrl::FullyEncoded)) {
        const QString decodedKey = QUrl::fromPercentEncoding(key.toUtf8());
        if (decodedKey != kPresentation && decodedKey != kHostMode)
            rewritten.addQueryItem(key, value);
    }
    if (wantedPresentation)
        rewritten.addQueryItem(kPresentation, *wantedPresentation);
    if (wantedHostMode)
        rewritten.addQueryItem(kHostMode, *wantedHostMode);
    const QString text = rewritten.query(QUrl::FullyEncoded);
    // Dropping the last parameter must not leave a bare "?" behind the path.
    if (text.isEmpty())
        return path.toString();
    return QString(path.toString() + u'?' + text);
}

} // namespace

std::optional<QString> redirectHostLocation(const HostPresentationSnapshot &snapshot, QStringView location)
{
    const auto [path, query, hasQuery] = split(location);
    // 1.
    if (!isHostLocation(path))
        return kHost;
    // 2.
    if (path == kHostSetup)
        return std::nullopt;
    // 3.
    if (needsSetup(snapshot.surface()))
        return kHostSetup;
    const std::optional<UsageMode> mode = snapshot.usageMode();
    // 4.
    if (recoversRegistrationOrRouting(snapshot.surface())) {
        if (mode == UsageMode::multi)
            return std::nullopt;
        // Single mode falls through, so its player pages stay reachable during the repair.
        if (!mode)
            return kHostSetup;
    }
    const auto match = matchLocation(path);
    const std::optional<QString> deviceId =
        match && match->parameters.contains(QStringLiteral("deviceId"))
            ? std::optional(match->parameters.value(QStringLiteral("deviceId")))
            : std::nullopt;
    // The removal page stays whatever the roster says: it names the player it removes after the
    // row has gone, and says so itself of a player that was never there.
    const bool removalPage = deviceId && match->id == RouteId::hostDeviceRemove;
    // 5. (No row has a blank id; such a location names no player.)
    if (deviceId && !removalPage && (deviceId->trimmed().isEmpty() || !snapshot.device(*deviceId)))
        return kHost;
    // 6.
    std::optional<DevicePlayerRouteBuilder> selected;
    // `selected` is filled only in single mode and off the removal page; step 8 depends on that.
    if (mode == UsageMode::single && !removalPage) {
        const auto &selectedId = snapshot.selectedDeviceId();
        // Checked before the builder is made, so no route is built from a blank id or from one the
        // snapshot lacks.
        if (!selectedId || !snapshot.device(*selectedId) || selectedId->trimmed().isEmpty())
            return kHostSetup;
        selected.emplace(*selectedId);
        // A location that names no player goes on with `selected` set, which is how "/host"
        // reaches step 8.
        if (deviceId && *deviceId != *selectedId)
            return selected->channels();
    }
    // 7.
    if (deviceId && path == DevicePlayerRouteBuilder(*deviceId).settings()) {
        // In single mode only the selected player's settings get this far, since another player's
        // page has already returned.
        if (auto rewrite = settingsQueryRewrite(path, hasQuery ? query : QStringView(), mode))
            return rewrite;
    }
    // 8.
    if (selected) {
        if (path == kHostSettings)
            return selected->settings();
        if (path == kHost)
            return selected->channels();
    }
    // 9. The bare page of a player has no page of its own.
    if (match && match->id == RouteId::hostDevice)
        return DevicePlayerRouteBuilder(*deviceId).channels();
    return std::nullopt;
}

std::optional<QString> redirectHostLocation(const AsyncValue<HostPresentationSnapshot> &snapshots,
                                            QStringView location, const HostPresentationSnapshot &lastPublished)
{
    // Only the path matters here; the full location, query included, is passed on below.
    const QStringView path = split(location).path;
    if (!isHostLocation(path))
        return kHost;
    // Tested before the error, so a value wins whenever there is one.
    if (snapshots.hasData())
        return redirectHostLocation(*snapshots.valueOrPrevious(), location);
    // "/host" itself must stay, or the redirect would point at its own location.
    if (snapshots.hasError())
        return path == kHost ? std::optional<QString>() : std::optional<QString>(kHost);
    return redirectHostLocation(lastPublished, location);
}

} // namespace qavi
