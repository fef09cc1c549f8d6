#pragma once

#include "core/router/presentation/page_factory.h"

namespace qavi {

class ProcessScope;

// The pages of the two onboarding routes: "/login" (staff sign-in) and "/pairing" (pairing by
// code), each with its controller over the process's general transport, onboarding session and
// stored credentials. Every other route is built by `fallback`. Borrows `process`, which
// outlives the pages.
PageFactory onboardingPages(ProcessScope &process, PageFactory fallback = placeholderPageFor);

} // namespace qavi
