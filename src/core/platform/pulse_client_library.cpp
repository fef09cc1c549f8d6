/*
 * Loads the sound server's client library on first use and shares the one result with later
 * callers.
 */
#include "core/platform/pulse_client_library.h"

namespace qavi {

const LoadedApi<PulseClientApi> &pulseClientLibrary()
{
    // Initialized once, even with concurrent first callers; a failed load is kept too, not
    // retried.
    static const auto loaded =
        loadRuntimeApi<PulseClientApi>(QStringLiteral("pulse"), 0, [](QLibrary &library, PulseClientApi &api) {
            QAVI_PULSE_CLIENT_FUNCTIONS(QAVI_RUNTIME_RESOLVE)
            return static_cast<const char *>(nullptr);
        });
    return loaded;
}

} // namespace qavi
