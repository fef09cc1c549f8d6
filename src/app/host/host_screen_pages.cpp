#include "app/host/host_root_view.h"

namespace qavi {

// The host's pages of setup, outputs, removal and computer settings, each built from the host's
// screen context and its route (with its parameters and query). A screen that exists is added
// here; until then its route shows a placeholder.
QList<HostScreenPage> hostScreenPages()
{
    return {};
}

} // namespace qavi
