#include "app/startup/presentation/app_pages.h"

#include "app/scope/process_scope.h"
#include "features/pairing/presentation/onboarding_pages.h"

namespace qavi {

PageFactory appPages(ProcessScope &process)
{
    return onboardingPages(OnboardingServices{process.connectTransport(), process.onboardingSession(),
                                              process.pairedDevices(), process.deviceTokenController(),
                                              process.localeController(), process.scheduler(), process.clock()});
}

} // namespace qavi
