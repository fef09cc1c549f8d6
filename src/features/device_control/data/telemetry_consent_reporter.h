#pragma once

#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "features/settings/domain/telemetry_consent.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// What the service is told: granted, or denied for both denied and unset.
bool telemetryConsentReportsGranted(TelemetryConsent consent);

// Tells the service whether the venue granted diagnostics consent on this device. Each new value
// gets the next revision (from 1, per device) so the service can order the reports of one process;
// the latest value is sent again on each later trigger until one report of it succeeds. Withdrawing
// consent stops a running live log at once, even offline.
class TelemetryConsentReporter {
public:
    struct Ports {
        // Sends one report; true when the service took it. Never throws.
        std::function<Task<bool>(qint64 revision, TelemetryConsent consent)> send;
        std::function<TelemetryConsent()> consent;
        // True while the device token is present and not empty.
        std::function<bool()> sendGate;
        // Stops the device's live log session, whatever its authorization.
        std::function<void()> withdraw;
    };

    explicit TelemetryConsentReporter(Ports ports);
    TelemetryConsentReporter(const TelemetryConsentReporter &) = delete;
    TelemetryConsentReporter &operator=(const TelemetryConsentReporter &) = delete;

    // Completes when the report work started by this call (or already running) ends. A failing
    // withdrawal still starts the flush, then its failure passes to the caller.
    Task<> reportCurrent();
    // Nothing more is sent; a flush in progress ends after its current send.
    void dispose() { m_disposed = true; }
    // Disposes and waits for a flush in progress, so the reporter can be destroyed.
    Task<> shutdown();

    const std::optional<TelemetryConsent> &desired() const { return m_desired; }
    qint64 desiredRevision() const { return m_desiredRevision; }
    const std::optional<TelemetryConsent> &acknowledged() const { return m_acknowledged; }
    bool isFlushing() const { return m_flush.isRunning(); }

private:
    Task<> startFlush();
    Task<> runFlush();
    bool settled() const { return m_disposed || !m_ports.sendGate() || m_desired == m_acknowledged; }

    Ports m_ports;
    qint64 m_nextRevision = 1;
    qint64 m_desiredRevision = 0;
    std::optional<TelemetryConsent> m_desired;
    std::optional<TelemetryConsent> m_acknowledged;
    SingleFlight<> m_flush;
    bool m_disposed = false;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
