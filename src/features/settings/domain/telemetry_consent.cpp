/*
 * Turns a consent into its stored text, its display name, its storage key and its failure message,
 * and picks the device that a consent belongs to. The key builder throws on an empty id, and the
 * device rule throws on a provenance of another kind.
 */
#include "features/settings/domain/telemetry_consent.h"

#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"

namespace qavi {

namespace {
const QString kUnpairedDeviceId = QStringLiteral("unpaired");

QString failureText(TelemetryConsent attempted, const std::exception_ptr &cause)
{
    return u"TelemetryConsentFailure(attempted: " + telemetryConsentName(attempted) + u", cause: "
        + (cause ? describeException(cause) : QStringLiteral("null")) + u')';
}
} // namespace

std::optional<QString> telemetryConsentStoredText(TelemetryConsent consent)
{
    switch (consent) {
    case TelemetryConsent::granted:
        return QStringLiteral("granted");
    case TelemetryConsent::denied:
        return QStringLiteral("denied");
    case TelemetryConsent::unset:
        // Unset has no text, which tells the writer to remove the entry instead of storing one.
        break;
    }
    return std::nullopt;
}

QString telemetryConsentName(TelemetryConsent consent)
{
    switch (consent) {
    case TelemetryConsent::unset:
        return QStringLiteral("TelemetryConsent.unset");
    case TelemetryConsent::granted:
        return QStringLiteral("TelemetryConsent.granted");
    case TelemetryConsent::denied:
        return QStringLiteral("TelemetryConsent.denied");
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

QString telemetryConsentStorageKey(const QString &deviceId)
{
    if (deviceId.isEmpty())
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("must not be empty"));
    return u"telemetry_consent." + deviceId;
}

std::optional<QString> telemetryConsentDeviceId(const LogProvenance &provenance)
{
    if (provenance.kind() != LogProvenanceKind::device)
        throw StateError(QStringLiteral("Telemetry consent requires Device provenance, not Host provenance."));
    const std::optional<QString> &deviceId = provenance.deviceId();
    // A missing id, an empty one and "unpaired" all give none, so an id returned from here is one
    // the storage key accepts.
    if (!deviceId || deviceId->isEmpty() || *deviceId == kUnpairedDeviceId)
        return std::nullopt;
    return deviceId;
}

// The base class is initialised before the members, so the text is made while cause still holds
// the exception.
TelemetryConsentFailure::TelemetryConsentFailure(TelemetryConsent attempted, std::exception_ptr cause)
    : std::runtime_error(failureText(attempted, cause).toStdString()), m_attempted(attempted),
      m_cause(std::move(cause))
{
}

QString TelemetryConsentFailure::toString() const
{
    return failureText(m_attempted, m_cause);
}

} // namespace qavi
