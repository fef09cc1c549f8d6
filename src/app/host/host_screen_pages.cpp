/*
 * Lists four routes of the host's router, each with a builder that runs later, when its page is
 * wanted. The services the settings page needs are gathered once, when the list is made, so that a
 * builder takes just the screen context and the page request.
 */
#include "app/host/host_root_view.h"

#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "core/platform/app_lifecycle.h"
#include "features/playback_host/presentation/providers/host_presentation_providers.h"
#include "features/playback_host/presentation/screens/host_screen_pages.h"

namespace qavi {

// The host's pages of setup, outputs, removal and computer settings, each built from the host's
// screen context and its route (with its parameters and query).
QList<HostScreenPage> hostScreenPages(ProcessScope &process, HostPresentationProviders &providers)
{
    // The setup builder leaves this function inside the returned list, so it keeps the address of
    // the providers, which must stay valid as long as the list is used.
    HostPresentationProviders *hostProviders = &providers;
    HostSettingsServices settings;
    settings.autostart = &process.settings().autostart();
    settings.lifecycle = &process.lifecycle();
    settings.capacity = providers.sharedCacheCapacity();
    return {
        {RouteId::hostSetup,
         [hostProviders](const HostScreenContext &context, const PageRequest &request) {
             return buildHostSetupPage(context, *hostProviders, request.match);
         }},
        {RouteId::hostDeviceOutput,
         [](const HostScreenContext &context, const PageRequest &request) {
             return buildHostOutputPage(context, request.match);
         }},
        {RouteId::hostDeviceRemove,
         [](const HostScreenContext &context, const PageRequest &request) {
             return buildHostRemoveDevicePage(context, request.match);
         }},
        {RouteId::hostSettings,
         [settings](const HostScreenContext &context, const PageRequest &request) {
             // The builder holds its own copy of the settings struct, since the local one ends
             // with the function.
             return buildHostSettingsPage(context, settings, request.match);
         }},
    };
}

} // namespace qavi
