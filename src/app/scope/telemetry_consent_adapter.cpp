/*
 * Presents the settings feature's consent controller as a consent source for reporting: its change
 * notice is passed on, and the answer is read from the controller at the time of the call.
 */
#include "app/scope/telemetry_consent_adapter.h"

#include "features/settings/domain/telemetry_consent_controller.h"

namespace qavi {

ControllerTelemetryConsentSource::ControllerTelemetryConsentSource(TelemetryConsentController &controller,
                                                                   QObject *parent)
    : TelemetryConsentSource(parent), m_controller(controller)
{
    connect(&m_controller.consent(), &ValueNotifierBase::changed, this, &TelemetryConsentSource::changed);
}

bool ControllerTelemetryConsentSource::standingConsentGranted() const
{
    return m_controller.autoShip();
}

} // namespace qavi
