/*
 * Builds the locations of the player, channel and library pages, either for one device or for the
 * app's own pages. PlayerRouteContext::of copies what is needed out of the navigation state, and
 * devicePlayerRoutesOf turns that into a device builder or nothing. The route functions take the
 * builder's location when there is one and otherwise the plain one. Ids pass through
 * encodeRouteComponent on both paths, so an id cannot add segments of its own.
 */
#include "features/player/domain/player_navigation.h"

#include "core/router/app_router.h"

#include <QUrl>

#include <stdexcept>

namespace qavi {

namespace {

const QString kHostDevices = QStringLiteral("/host/devices/");
const QString kPlayer = QStringLiteral("/player");

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

} // namespace

// The slash is encoded too, which keeps an id within one segment: "a b/c" becomes "a%20b%2Fc". The
// result is plain ASCII, so reading it as Latin-1 loses nothing.
QString encodeRouteComponent(const QString &text)
{
    // QUrl keeps letters, digits and - . _ ~ as they are; the rest of a URI component's
    // unreserved marks are added here.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

DevicePlayerRouteBuilder::DevicePlayerRouteBuilder(QString deviceId) : m_deviceId(std::move(deviceId))
{
    // Tests the member, because the parameter has already been moved from. Trimming serves the
    // test only; the id is kept and encoded with its surrounding spaces.
    if (isBlank(m_deviceId))
        throw std::invalid_argument("deviceId: must not be empty");
    m_base = kHostDevices + encodeRouteComponent(m_deviceId);
}

QString DevicePlayerRouteBuilder::channel(const QString &id) const
{
    return m_base + u"/channels/detail/" + encodeRouteComponent(id);
}

QString DevicePlayerRouteBuilder::album(const QString &id) const
{
    return m_base + u"/channels/album/" + encodeRouteComponent(id);
}

QString DevicePlayerRouteBuilder::artist(const QString &id) const
{
    return m_base + u"/channels/artist/" + encodeRouteComponent(id);
}

// Only the key is encoded; the dimension's route key goes in as it is and so has to be fit for a
// location already.
QString DevicePlayerRouteBuilder::browse(BrowseDimension dimension, const QString &key) const
{
    return m_base + u"/channels/browse/" + browseDimensionRouteKey(dimension) + u'/' + encodeRouteComponent(key);
}

PlayerRouteContext PlayerRouteContext::of(const NavigationState &state)
{
    PlayerRouteContext context;
    if (state.surface == NavigationState::Surface::signIn) {
        if (state.signInPage)
            context.matchedLocations << state.signInPage->location;
    } else {
        // The current branch is used directly as an index, so it must name an existing stack. An
        // empty stack is fine and adds no locations.
        const auto &stack = state.branchStacks[std::size_t(state.currentBranch)];
        for (const auto &match : stack)
            context.matchedLocations << match.location;
        // Only the top page's parameters count: a device page lower in the stack does not make the
        // route a device route, so a page above it needs its own deviceId parameter.
        if (!stack.isEmpty() && stack.back().parameters.contains(QStringLiteral("deviceId")))
            context.deviceId = stack.back().parameters.value(QStringLiteral("deviceId"));
    }
    // Appended last because the list runs from bottom to top; shellLocationBeneathPlayer relies on
    // that order.
    if (state.playerOpen)
        context.matchedLocations << kPlayer;
    context.currentPath = state.location();
    return context;
}

std::optional<DevicePlayerRouteBuilder> devicePlayerRoutesOf(const PlayerRouteContext &context)
{
    // A blank id is as good as none: building a page must never throw over it.
    if (!context.deviceId || isBlank(*context.deviceId))
        return std::nullopt;
    return DevicePlayerRouteBuilder(*context.deviceId);
}

QString playerRouteFor(const PlayerRouteContext &context)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->player() : kPlayer;
}

QString channelsRouteFor(const PlayerRouteContext &context)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->channels() : QStringLiteral("/channels");
}

QString libraryRouteFor(const PlayerRouteContext &context)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->library() : QStringLiteral("/library");
}

QString channelDetailRouteFor(const PlayerRouteContext &context, const QString &id)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->channel(id) : u"/channels/detail/" + encodeRouteComponent(id);
}

// On a device, this and channelDetailRouteFor lead to the same channel page; the library and
// channels branches differ only without a device.
QString libraryChannelDetailRouteFor(const PlayerRouteContext &context, const QString &id)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->channel(id) : u"/library/detail/" + encodeRouteComponent(id);
}

QString albumDetailRouteFor(const PlayerRouteContext &context, const QString &id)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->album(id) : u"/channels/album/" + encodeRouteComponent(id);
}

// As with channels, a device has one album page for both branches.
QString libraryAlbumDetailRouteFor(const PlayerRouteContext &context, const QString &id)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->album(id) : u"/library/album/" + encodeRouteComponent(id);
}

QString artistDetailRouteFor(const PlayerRouteContext &context, const QString &id)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->artist(id) : u"/channels/artist/" + encodeRouteComponent(id);
}

QString channelBrowseRouteFor(const PlayerRouteContext &context, BrowseDimension dimension, const QString &key)
{
    const auto device = devicePlayerRoutesOf(context);
    return device ? device->browse(dimension, key)
                  : u"/channels/browse/" + browseDimensionRouteKey(dimension) + u'/' + encodeRouteComponent(key);
}

// Walks from the top down, so "/library", "/library/detail/7", "/player" gives
// "/library/detail/7". With no other match it falls back to the current path.
QString shellLocationBeneathPlayer(const PlayerRouteContext &context)
{
    for (auto it = context.matchedLocations.crbegin(); it != context.matchedLocations.crend(); ++it) {
        if (*it != kPlayer)
            return *it;
    }
    return context.currentPath;
}

QString playingFromRouteFor(const PlayerRouteContext &context, const QString &channelId)
{
    // A device decides the location alone; the page beneath the player matters only without one.
    if (const auto device = devicePlayerRoutesOf(context))
        return device->channel(channelId);
    const QString beneath = shellLocationBeneathPlayer(context);
    const QString encoded = encodeRouteComponent(channelId);
    // The explicit QString gives both arms one type, even where + yields a string-builder
    // expression. Anything not under "/library" falls to the channels branch.
    return beneath.startsWith(u"/library") ? QString(u"/library/detail/" + encoded) : QString(u"/channels/detail/" + encoded);
}

void openPlayer(AppRouter &router)
{
    const QString target = playerRouteFor(PlayerRouteContext::of(router.state()));
    if (target == QUrl(router.location()).path())
        return;
    router.push(target);
}

} // namespace qavi
