#pragma once

#include "core/async/clock.h"
#include "features/station/domain/station_load_result.h"

#include <QString>

#include <optional>
#include <variant>

namespace qavi {

// What the station publishes about the block its runtime started.
struct StationPlaybackProjection {
    QString stationId;
    qint64 stationVersion = 0;
    QString blockId;
    // Absent when an empty block is projected.
    std::optional<QString> blockName;
    std::optional<UtcTime> blockValidUntil;
    QString chainLocalDate;
    QString timezone;

    bool operator==(const StationPlaybackProjection &) const = default;
};

// The runtime was reset; the controller returns to its initial state.
struct StationRuntimeCleared {
    bool operator==(const StationRuntimeCleared &) const = default;
};
// The refreshed day keeps the current block; only version and chain date move on.
struct StationRuntimeChainRenewed {
    qint64 stationVersion = 0;
    QString chainLocalDate;
    bool operator==(const StationRuntimeChainRenewed &) const = default;
};
// The station is no longer published.
struct StationRuntimeStopDue {
    StationStopReason reason = StationStopReason::unpublished;
    bool operator==(const StationRuntimeStopDue &) const = default;
};
// A changed block waits for the next track change.
struct StationRuntimePendingChanged {
    bool operator==(const StationRuntimePendingChanged &) const = default;
};
// A block was started (or an empty block is now held).
struct StationRuntimeProjected {
    StationPlaybackProjection projection;
    bool operator==(const StationRuntimeProjected &) const = default;
};
// Nothing to publish.
struct StationRuntimeUnchanged {
    bool operator==(const StationRuntimeUnchanged &) const = default;
};

using StationRuntimeOutcome =
    std::variant<StationRuntimeUnchanged, StationRuntimeCleared, StationRuntimeChainRenewed, StationRuntimeStopDue,
                 StationRuntimePendingChanged, StationRuntimeProjected>;

} // namespace qavi
