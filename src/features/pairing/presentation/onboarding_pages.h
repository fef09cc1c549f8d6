#pragma once

#include "core/router/presentation/page_factory.h"

namespace qavi {

class AuthorizedApiTransport;
class Clock;
class DeviceTokenController;
class LocaleController;
class OnboardingSession;
class PairedDeviceController;
class Scheduler;

// What the onboarding pages use of the process, all borrowed: each outlives the pages.
struct OnboardingServices {
    AuthorizedApiTransport &transport; // the general transport
    OnboardingSession &session;
    PairedDeviceController &pairedDevices;
    DeviceTokenController &deviceTokens;
    LocaleController &locale;
    Scheduler &scheduler;
    const Clock &clock;
};

// The pages of the two onboarding routes: "/login" (staff sign-in) and "/pairing" (pairing by
// code), each with its controller over the process's general transport, onboarding session and
// stored credentials. Every other route is built by `fallback`.
PageFactory onboardingPages(OnboardingServices services, PageFactory fallback = placeholderPageFor);

} // namespace qavi
