#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/reporting/data/reporting_service.h"
#include "features/reporting/data/telemetry_forwarding.h"

#include <QString>

#include <memory>
#include <optional>

namespace qavi {

class ApiTransport;
class TelemetryConsentSource;

// What reporting runs for one paired device, in the order it is built: the started reporting
// service, the telemetry sink on the process logger, and the listener that empties the client
// logs when consent is withdrawn. The device's composition root owns one, rebuilds it when the
// device's log provenance, owned host binding or transport changes, and awaits shutdown() before
// destroying it.
class DeviceReporting {
public:
    static constexpr Duration kShutdownDrainLimit = std::chrono::seconds(3);

    struct Options {
        ApiTransport *transport = nullptr;        // the device-authenticated transport; borrowed
        QString folder;                           // the device's "reporting" folder
        std::optional<ScopedAppLogger> logger;    // the process logger scoped to the device's provenance
        std::optional<OwnedHostBinding> ownedHost;
        TelemetryConsentSource *consent = nullptr; // borrowed; outlives this object
        AppLogger *processLogger = nullptr;       // the installed process logger; none: no sink
        const Clock *clock = nullptr;
        Scheduler *scheduler = nullptr;
    };

    static Task<std::unique_ptr<DeviceReporting>> start(Options options);
    ~DeviceReporting();

    const std::shared_ptr<ReportingService> &service() const { return m_service; }
    // None without a process logger.
    TelemetryLogForwarding *forwarding() const { return m_forwarding.get(); }

    // Detaches the sink, then flushes and writes the outboxes for at most kShutdownDrainLimit
    // (a flush still waiting then is aborted and the outboxes written all the same), then closes
    // the service. Never fails.
    Task<> shutdown();

private:
    DeviceReporting() = default;

    Scheduler *m_scheduler = nullptr;
    std::shared_ptr<ReportingService> m_service;
    std::unique_ptr<TelemetryLogForwarding> m_forwarding;
    std::unique_ptr<TelemetryRevocationListener> m_revocation;
    bool m_shutDown = false;
};

} // namespace qavi
