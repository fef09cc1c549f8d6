/*
 * Builds the host's pages for the router, handing each screen the page context and what it needs
 * from the matched route or from shared services.
 */
#include "features/playback_host/presentation/screens/host_screen_pages.h"

#include "features/playback_host/presentation/providers/host_presentation_providers.h"
#include "features/playback_host/presentation/screens/host_output_screen.h"
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"

#include <QUrl>
#include <QUrlQuery>

namespace qavi {

QWidget *buildHostSetupPage(const HostScreenContext &context, HostPresentationProviders &providers,
                            const RouteMatch &route)
{
    // The path's parameters do not contain the query, so it is parsed from the location:
    // "/host/setup?purpose=mode" yields "mode".
    const QString purpose = QUrlQuery(QUrl(route.location).query()).queryItemValue(QStringLiteral("purpose"));
    // The callback below outlives this call, so it captures a pointer; the providers must live as
    // long as the screen can ask for a new controller.
    HostPresentationProviders *source = &providers;
    return new HostSetupScreen(context, providers.setupController(hostSetupPurposeOf(purpose)),
                               [source](HostSetupPurpose fresh) {
                                   // Discards before asking; in the reverse order the discard
                                   // would hit the controller just obtained.
                                   source->discardSetupController(fresh);
                                   return source->setupController(fresh);
                               });
}

QWidget *buildHostOutputPage(const HostScreenContext &context, const RouteMatch &route)
{
    return new HostOutputScreen(context, route.parameters.value(QStringLiteral("deviceId")));
}

QWidget *buildHostRemoveDevicePage(const HostScreenContext &context, const RouteMatch &route)
{
    return new HostRemoveDeviceScreen(context, route.parameters.value(QStringLiteral("deviceId")));
}

QWidget *buildHostSettingsPage(const HostScreenContext &context, const HostSettingsServices &services,
                               const RouteMatch &)
{
    return new HostSettingsScreen(context, services);
}

} // namespace qavi
