#pragma once

#include "features/channels/domain/browse_records.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qavi {

class AppRouter;
struct NavigationState;

// Locations of one device of the playback host: the same screens under "/host/devices/<id>".
class DevicePlayerRouteBuilder {
public:
    // Throws std::invalid_argument ("deviceId: must not be empty") for a blank id.
    explicit DevicePlayerRouteBuilder(QString deviceId);

    const QString &deviceId() const { return m_deviceId; }
    const QString &basePath() const { return m_base; }

    QString channels() const { return m_base + u"/channels"; }
    QString search() const { return m_base + u"/channels/search"; }
    QString library() const { return m_base + u"/library"; }
    QString schedule() const { return m_base + u"/schedule"; }
    QString settings() const { return m_base + u"/settings"; }
    QString output() const { return m_base + u"/output"; }
    QString remove() const { return m_base + u"/remove"; }
    QString player() const { return m_base + u"/player"; }
    QString channel(const QString &id) const;
    QString album(const QString &id) const;
    QString artist(const QString &id) const;
    QString browse(BrowseDimension dimension, const QString &key) const;

private:
    QString m_deviceId;
    QString m_base;
};

// One location segment: every character but ASCII letters, digits and - _ . ! ~ * ' ( ) as %XX
// of its UTF-8 bytes.
QString encodeRouteComponent(const QString &text);

// What the location builders read of the router: the path parameters of the current route, the
// matched locations from the bottom to the top, and the current path.
struct PlayerRouteContext {
    std::optional<QString> deviceId;
    QStringList matchedLocations;
    QString currentPath;

    static PlayerRouteContext of(const NavigationState &state);
};

// A builder for the device the current route belongs to; none outside a device route or when its
// id is absent or blank.
std::optional<DevicePlayerRouteBuilder> devicePlayerRoutesOf(const PlayerRouteContext &context);

QString playerRouteFor(const PlayerRouteContext &context);
QString channelsRouteFor(const PlayerRouteContext &context);
QString libraryRouteFor(const PlayerRouteContext &context);
QString channelDetailRouteFor(const PlayerRouteContext &context, const QString &id);
QString libraryChannelDetailRouteFor(const PlayerRouteContext &context, const QString &id);
QString albumDetailRouteFor(const PlayerRouteContext &context, const QString &id);
QString libraryAlbumDetailRouteFor(const PlayerRouteContext &context, const QString &id);
QString artistDetailRouteFor(const PlayerRouteContext &context, const QString &id);
QString channelBrowseRouteFor(const PlayerRouteContext &context, BrowseDimension dimension, const QString &key);

// The topmost matched location that is not the player itself, else the current path.
QString shellLocationBeneathPlayer(const PlayerRouteContext &context);
// Where the player's "playing from" link leads: the channel in the branch beneath the player.
QString playingFromRouteFor(const PlayerRouteContext &context, const QString &channelId);

// Shows the player above the current location, unless it is already on top.
void openPlayer(AppRouter &router);

} // namespace qavi
