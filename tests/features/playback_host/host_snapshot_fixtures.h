#pragma once

// Snapshots of the host as its screens and its router see them, built row by row.

#include "features/playback_host/presentation/models/host_view_models.h"

namespace qavi::test {

// Only the identity of the pointer matters to the host's views.
inline DeviceScope *fakeDeviceContainer()
{
    static int storage;
    return reinterpret_cast<DeviceScope *>(&storage);
}

// A running player bound to a present output, not playing.
inline HostDeviceView hostRow(QString id, QString name, QString zone, QString output = QStringLiteral("Speakers"))
{
    HostDeviceView view;
    view.deviceId = std::move(id);
    view.deviceName = std::move(name);
    view.branchName = QStringLiteral("District 1");
    view.zoneName = std::move(zone);
    view.outputLabel = std::move(output);
    view.output = HostDeviceOutput::present;
    view.runtime = DeviceRuntimeRunningView{fakeDeviceContainer()};
    view.volumePercent = 80;
    return view;
}

inline HostDeviceView playing(HostDeviceView view, QString title = QStringLiteral("Morning Jazz"))
{
    view.playing = true;
    view.nowPlayingTitle = std::move(title);
    return view;
}

inline HostPresentationSnapshot hostSnapshot(HostSurface surface, std::optional<UsageMode> mode,
                                             QList<HostDeviceView> devices,
                                             std::optional<QString> selected = std::nullopt,
                                             std::optional<QString> customer = QStringLiteral("Saigon Coffee Co."))
{
    return HostPresentationSnapshot(std::move(surface), QStringLiteral("FRONT-DESK-PC"), std::move(customer), mode,
                                    std::move(devices), {}, false, std::move(selected));
}

} // namespace qavi::test
