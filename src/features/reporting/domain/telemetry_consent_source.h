#pragma once

#include <QObject>

namespace qavi {

// What reporting needs of the device's telemetry consent: whether the standing consent to
// automatic uploads is granted now, and a signal when that may have changed. The settings
// feature's consent controller stands behind it; listeners compare with the value they saw last.
class TelemetryConsentSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TelemetryConsentSource() override = default;

    // True exactly while the paired device's telemetry consent is granted.
    virtual bool standingConsentGranted() const = 0;

Q_SIGNALS:
    void changed();
};

} // namespace qavi
