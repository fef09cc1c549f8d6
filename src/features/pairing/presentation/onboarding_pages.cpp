/*
 * Maps a requested route to a freshly built screen. The returned factory keeps the borrowed
 * references and the fallback, and for either onboarding route it wires a new controller, with its
 * own repository over the shared transport, and moves it into the screen. The two screens reach
 * each other only through router callbacks, so neither needs the other's type.
 */
#include "features/pairing/presentation/onboarding_pages.h"

#include "core/network/authorized_api_transport.h"
#include "core/router/app_router.h"
#include "features/pairing/data/onboarding_repositories.h"
#include "features/pairing/domain/login_controller.h"
#include "features/pairing/domain/pairing_controller.h"
#include "features/pairing/presentation/login_screen.h"
#include "features/pairing/presentation/pairing_screen.h"

#include <QPointer>

namespace qavi {

namespace {

std::function<void()> goTo(AppRouter *router, QString location)
{
    // The guarded pointer turns null when the router is destroyed, so a link pressed after that
    // does nothing instead of calling a dead object.
    QPointer<AppRouter> target(router);
    return [target, location] {
        if (target)
            target->go(location);
    };
}

} // namespace

PageFactory onboardingPages(OnboardingServices services, PageFactory fallback)
{
    return [services, fallback = std::move(fallback)](const PageRequest &request) -> QWidget * {
        switch (request.match.id) {
        case RouteId::login: {
            auto controller = std::make_unique<LoginController>(
                std::make_unique<DeviceLoginRepositoryImpl>(services.transport), services.session,
                services.pairedDevices, services.deviceTokens, services.clock);
            return new LoginScreen(std::move(controller), services.locale,
                                   goTo(request.router, QStringLiteral("/pairing")));
        }
        case RouteId::pairing: {
            auto controller = std::make_unique<PairingController>(
                std::make_unique<PairingRepositoryImpl>(services.transport), services.pairedDevices,
                services.deviceTokens, services.scheduler, services.clock);
            return new PairingScreen(std::move(controller), services.locale,
                                     goTo(request.router, QStringLiteral("/login")));
        }
        default:
            // Must be callable: an empty std::function would throw here.
            return fallback(request);
        }
    };
}

} // namespace qavi
