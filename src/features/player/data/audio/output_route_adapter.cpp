/*
 * Turns a route role into its fixed text name; a value outside the enumerators falls back to
 * "selected".
 */
#include "features/player/data/audio/output_route_adapter.h"

namespace qavi {

QString routeRoleName(RouteRole role)
{
    switch (role) {
    case RouteRole::selected:
        return QStringLiteral("selected");
    case RouteRole::standby:
        return QStringLiteral("standby");
    case RouteRole::decoderSmoke:
        return QStringLiteral("decoderSmoke");
    }
    return QStringLiteral("selected");
}

} // namespace qavi
