#include "app/scope/device_scope.h"
#include "app/startup/presentation/device_screens.h"

namespace qavi {

// The device scope hands out its player, remote control and consent today; the support session,
// health diagnostics, playback issues, stations, downloads and the clear join here as the scope
// exposes them.
DeviceScreenExtras deviceScreenExtras(DeviceScope &device)
{
    Q_UNUSED(device);
    return {};
}

} // namespace qavi
