#pragma once

#include "features/station/domain/station_day.h"
#include "features/station/domain/station_repository.h"

#include <variant>

namespace qavi {

// A usable day, fresh or stored.
struct StationLoaded {
    StationDay day;
};

// The service says the station is unpublished or not open to this device.
struct StationUnpublished {
    StationUnavailableException error;
};

using StationLoadResult = std::variant<StationLoaded, StationUnpublished>;

// Why a station stops.
enum class StationStopReason { unpublished };

} // namespace qavi
