#pragma once

#include "core/async/clock.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace qavi {

// A signed-out device whose credential the service has not yet confirmed revoked: its id, its own
// token (the credential to revoke with), when it signed out and how many sends failed so far.
struct PendingDeviceRevoke {
    QString deviceId;
    QString token;
    UtcTime signedOutAt;
    std::int64_t attempts = 0;

    bool operator==(const PendingDeviceRevoke &) const = default;

    // A copy with one more failed attempt.
    PendingDeviceRevoke withAttempt() const;

    // "PendingDeviceRevoke(deviceId: <id>, attempts: <n>)": for logs, never with the token.
    QString toString() const;

    // {"deviceId", "token", "signedOutAt" (UTC ISO-8601), "attempts"} in this order.
    nlohmann::ordered_json toJson() const;
    // Requires non-empty "deviceId" and "token" strings, a "signedOutAt" string that parses as a
    // date-time and an integer "attempts"; throws RecordFormatError otherwise.
    static PendingDeviceRevoke fromJson(const nlohmann::ordered_json &object);
};

} // namespace qavi
