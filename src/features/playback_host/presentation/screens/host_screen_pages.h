#pragma once

// The host's own pages as the router builds them: one function per page, from the page context
// and the matched route (its "deviceId" parameter, and the query of its location). The caller
// owns the page.

#include "core/router/routes.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

class QWidget;

namespace qavi {

class HostPresentationProviders;

// "/host/setup[?purpose=add|mode]": the setup flow of that purpose, holding the providers' setup
// controller of the purpose while it is shown.
QWidget *buildHostSetupPage(const HostScreenContext &context, HostPresentationProviders &providers,
                            const RouteMatch &route);

// "/host/devices/:deviceId/output".
QWidget *buildHostOutputPage(const HostScreenContext &context, const RouteMatch &route);

// "/host/devices/:deviceId/remove".
QWidget *buildHostRemoveDevicePage(const HostScreenContext &context, const RouteMatch &route);

// "/host/settings".
QWidget *buildHostSettingsPage(const HostScreenContext &context, const HostSettingsServices &services,
                               const RouteMatch &route);

} // namespace qavi
