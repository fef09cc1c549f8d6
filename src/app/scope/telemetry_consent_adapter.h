#pragma once

#include "features/reporting/domain/telemetry_consent_source.h"

namespace qavi {

class TelemetryConsentController;

// Reporting's view of the device's consent: the settings feature's controller, whose standing
// consent is its auto-ship flag. Borrows the controller, which outlives the adapter.
class ControllerTelemetryConsentSource final : public TelemetryConsentSource {
    Q_OBJECT
public:
    explicit ControllerTelemetryConsentSource(TelemetryConsentController &controller, QObject *parent = nullptr);

    bool standingConsentGranted() const override;

private:
    TelemetryConsentController &m_controller;
};

} // namespace qavi
