#pragma once

#include "core/router/presentation/page_factory.h"

namespace qavi {

class ProcessScope;

// The program's pages: the onboarding routes over the process's services; every other route is a
// placeholder until its screen exists. Borrows `process`, which outlives the pages.
PageFactory appPages(ProcessScope &process);

} // namespace qavi
