/*
 * Chooses the widget for a route: onboarding, the player, settings, or the first device page
 * function that returns one, with a placeholder when there is no device or no match. The page and
 * shell callbacks share one host that keeps the screen objects of a single device. Asking for
 * another device replaces them, and the end of their scope drops them. The process is borrowed, so
 * it must outlive the callbacks.
 */
#include "app/startup/presentation/app_pages.h"

#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/browsing_pages.h"
#include "app/startup/presentation/device_screens.h"
#include "app/startup/presentation/explore_pages.h"
#include "app/startup/presentation/schedule_station_pages.h"
#include "core/router/routes.h"
#include "features/pairing/presentation/onboarding_pages.h"
#include "features/player/presentation/player_route_pages.h"
#include "features/settings/presentation/settings_screen.h"

#include <QObject>

namespace qavi {

namespace {

// The screens' own objects of the current device: built on first use, gone once the device's
// scope is about to end (the root view lets go of every page before that).
class DeviceScreensHost : public QObject {
public:
    explicit DeviceScreensHost(ProcessScope &process) : m_process(process) {}

    DeviceScreens &screensFor(DeviceScope &device)
    {
        if (!m_screens || &m_screens->device() != &device) {
            // Connects once, on first use; later devices reuse the connection, whose handler
            // ignores the end of a scope other than the one held.
            if (!m_following) {
                m_following = true;
                connect(&m_process.deviceScopes(), &DeviceScopeHost::aboutToEnd, this, [this](DeviceScope *scope) {
                    if (m_screens && &m_screens->device() == scope)
                        m_screens.reset();
                });
            }
            // Destroys the old screens before the new ones are built; assignment alone would have
            // both alive during construction.
            m_screens.reset();
            m_screens = std::make_unique<DeviceScreens>(device, deviceScreenExtras(device));
        }
        return *m_screens;
    }

    DeviceScreens *current() const { return m_screens.get(); }

private:
    ProcessScope &m_process;
    bool m_following = false;
    std::unique_ptr<DeviceScreens> m_screens;
};

} // namespace

const QList<DevicePageFunction> &devicePageFunctions()
{
    // Tried in this order: the first to return a page wins, so a route claimed by two goes to the
    // earlier.
    static const QList<DevicePageFunction> functions = {
        &explorePageFor,
        &browsingPageFor,
        &scheduleStationPageFor,
    };
    return functions;
}

AppScreens appScreens(ProcessScope &process)
{
    // The callbacks below share ownership, so the host lasts as long as one of them does.
    auto host = std::make_shared<DeviceScreensHost>(process);
    PageFactory onboarding =
        onboardingPages(OnboardingServices{process.connectTransport(), process.onboardingSession(),
                                           process.pairedDevices(), process.deviceTokenController(),
                                           process.localeController(), process.scheduler(), process.clock()});
    ProcessScope *processPtr = &process;
    AppScreens screens;
    screens.pages = [processPtr, host, onboarding](const PageRequest &request) -> QWidget * {
        // A route with a negative branch goes to onboarding, except the player: at -1 the player
        // goes on to the device lookup, another route stops here.
        if (routeBranch(request.match.id) < 0 && request.match.id != RouteId::player)
            return onboarding(request);
        DeviceScope *device = processPtr->deviceScopes().current();
        if (!device)
            return placeholderPageFor(request);
        DeviceScreens &own = host->screensFor(*device);
        if (request.match.id == RouteId::player) {
            PlayerScreenServices services{own.player(), processPtr->localeController(), &processPtr->coverImages(),
                                          &own.outputPlatform()};
            return playerPages(services)(request);
        }
        if (request.match.id == RouteId::settings) {
            auto *screen = new SettingsScreen(own.settingsParts());
            screen->setObjectName(QStringLiteral("SettingsScreen"));
            return screen;
        }
        for (DevicePageFunction pageFor : devicePageFunctions()) {
            if (QWidget *page = pageFor(request, own))
                return page;
        }
        return placeholderPageFor(request);
    };
    screens.shell = [host](DeviceScope &device) -> std::optional<AppShellServices> {
        return host->screensFor(device).shellServices();
    };
    // Unlike shell, this builds nothing: null until a page or the shell has asked for screens, and
    // again after their scope ends.
    screens.deviceScreens = [host] { return host->current(); };
    return screens;
}

PageFactory appPages(ProcessScope &process)
{
    // The page function keeps the host alive after the rest of AppScreens is dropped.
    return appScreens(process).pages;
}

} // namespace qavi
