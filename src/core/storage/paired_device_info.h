#pragma once

#include "core/async/clock.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace qavi {

// What this player was paired as: the service's device id, the zone it plays in and its name,
// its own name, platform and status as the service reported them, and when the pairing was stored
// on this computer. Every text may be empty, none is absent.
struct PairedDeviceInfo {
    QString deviceId;
    QString zoneId;
    QString zoneName;
    QString name;
    QString platform;
    QString status;
    std::optional<UtcTime> pairedAt;

    bool operator==(const PairedDeviceInfo &) const = default;

    // A copy with another pairedAt; none keeps the current one.
    PairedDeviceInfo copyWith(std::optional<UtcTime> newPairedAt = std::nullopt) const;

    // {"deviceId", "zoneId", "zoneName", "name", "platform", "status", "pairedAt"} in this order;
    // "pairedAt" as UTC ISO-8601 text, left out when absent.
    nlohmann::ordered_json toJson() const;
    // Each text from its key, empty when missing or null ("zoneId" falls back to the older
    // "branchId"); pairedAt absent when missing, null or not a date-time. A value of another JSON
    // type under any of these keys throws RecordFormatError.
    static PairedDeviceInfo fromJson(const nlohmann::ordered_json &object);
};

} // namespace qavi
