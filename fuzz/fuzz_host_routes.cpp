// A player's id comes from the service and becomes a path segment of the host's pages. Input: the
// id, a NUL byte, then a location to navigate to. For any id that is not blank, every page the
// route builder makes for it matches its route with the id read back whole, and the host's guard
// sends any location to a page of the host that stays put within a few hops, never throwing.

#include "fuzz_support.h"

#include "core/router/routes.h"
#include "features/playback_host/presentation/models/host_route_guard.h"
#include "features/player/domain/player_navigation.h"

using namespace qavi;

namespace {

QByteArray input(const QString &deviceId, const QString &location)
{
    return deviceId.toUtf8() + '\0' + location.toUtf8();
}

HostDeviceView rowOf(const QString &deviceId)
{
    HostDeviceView row;
    row.deviceId = deviceId;
    row.deviceName = QStringLiteral("Bar");
    row.zoneName = QStringLiteral("Lounge");
    row.output = HostDeviceOutput::present;
    return row;
}

void settles(const HostPresentationSnapshot &snapshot, const QString &location)
{
    QString at = location;
    for (int hop = 0;; ++hop) {
        const auto next = redirectHostLocation(snapshot, at);
        if (!next)
            break;
        fuzz::check(hop < 4, "the guard's redirects do not settle");
        fuzz::check(isHostLocation(*next), "the guard redirects outside the host");
        at = *next;
    }
    fuzz::check(isHostLocation(at), "the guard leaves a location outside the host");
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    const DevicePlayerRouteBuilder plain(QStringLiteral("dev-a"));
    const DevicePlayerRouteBuilder encoded(QStringLiteral("quầy 1/?#"));
    return {input(plain.deviceId(), plain.settings() + u"?presentation=multi&x=1"),
            input(encoded.deviceId(), encoded.channel(QStringLiteral("pl 1"))),
            input(encoded.deviceId(), encoded.basePath()), input(QStringLiteral("dev-b"), QStringLiteral("/host/settings"))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const qsizetype nul = bytes.indexOf('\0');
    const QString deviceId = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    const QString location = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));

    const bool blank = deviceId.trimmed().isEmpty();
    try {
        const DevicePlayerRouteBuilder routes(deviceId);
        fuzz::check(!blank, "the route builder took a blank id");
        for (const QString &page : {routes.basePath(), routes.channels(), routes.settings(), routes.output(),
                                    routes.remove(), routes.player(), routes.channel(u"c" + location)}) {
            const auto match = matchLocation(page);
            fuzz::check(match.has_value(), "a page of a player matches no route");
            fuzz::check(match->parameters.value(QStringLiteral("deviceId")) == deviceId,
                        "a page of a player reads back another id");
            fuzz::check(hostDeviceBaseOf(page) == routes.basePath(), "a page of a player has another base");
        }
        const auto single = HostPresentationSnapshot(HostSurfaceRunning{}, QStringLiteral("PC"), std::nullopt,
                                                     UsageMode::single, {rowOf(deviceId)}, {}, false, deviceId);
        fuzz::check(redirectHostLocation(single, u"/host") == routes.channels(),
                    "single mode does not open the selected player");
        settles(single, location);
        settles(single, routes.settings() + u'?' + location);
    } catch (const std::invalid_argument &) {
        fuzz::check(blank, "the route builder refused an id that is not blank");
    }
    const auto multi = HostPresentationSnapshot(HostSurfaceRunning{}, QStringLiteral("PC"), std::nullopt,
                                                UsageMode::multi, {rowOf(deviceId)});
    settles(multi, location);
    return 0;
}
