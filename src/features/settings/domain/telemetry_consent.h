#pragma once

#include "core/logging/log_record.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace qavi {

// A venue's answer, per paired device, to whether the player may send technical diagnostics.
// Granted is the standing consent that automatic uploads and live logs depend on.
enum class TelemetryConsent { unset, granted, denied };

// The stored text: none for unset, "granted", "denied".
std::optional<QString> telemetryConsentStoredText(TelemetryConsent consent);
// "TelemetryConsent.unset", "TelemetryConsent.granted", "TelemetryConsent.denied".
QString telemetryConsentName(TelemetryConsent consent);

// The one test of standing consent: true exactly when granted.
inline bool telemetryAutoShip(TelemetryConsent consent)
{
    return consent == TelemetryConsent::granted;
}

// "telemetry_consent." followed by the device id. The preferences store escapes the characters
// that would make a group ("/", "\"), so an id like "abc" keeps the plain key. Throws
// ArgumentError("deviceId", "must not be empty") for an empty id.
QString telemetryConsentStorageKey(const QString &deviceId);

// The device whose consent applies: the provenance's device id, none when it is "unpaired".
// A host provenance throws StateError.
std::optional<QString> telemetryConsentDeviceId(const LogProvenance &provenance);

// A choice that could not be stored: what was attempted and, when known, why.
class TelemetryConsentFailure : public std::runtime_error {
public:
    explicit TelemetryConsentFailure(TelemetryConsent attempted, std::exception_ptr cause = nullptr);

    TelemetryConsent attempted() const { return m_attempted; }
    const std::exception_ptr &cause() const { return m_cause; }
    // "TelemetryConsentFailure(attempted: <consent>, cause: <cause>)"; cause "null" when none.
    QString toString() const;

private:
    TelemetryConsent m_attempted;
    std::exception_ptr m_cause;
};

} // namespace qavi
