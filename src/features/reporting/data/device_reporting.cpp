/*
 * Assembles the reporting service, the log forwarding and the listener for withdrawn consent, and
 * takes them down again. Start builds and starts the service before connecting the other two to
 * it. Shutdown goes the other way: listener, forwarding, then the service, which gets a limited
 * time to drain. A failure while closing does not stop the later steps.
 */
#include "features/reporting/data/device_reporting.h"

#include "core/async/with_timeout.h"
#include "core/utils/argument_error.h"
#include "features/reporting/domain/telemetry_consent_source.h"

namespace qavi {

Task<std::unique_ptr<DeviceReporting>> DeviceReporting::start(Options options)
{
    if (!options.consent)
        throw ArgumentError(QStringLiteral("consent"), QStringLiteral("must be given"));
    TelemetryConsentSource *consent = options.consent;
    AppLogger *processLogger = options.processLogger;
    Scheduler *scheduler = options.scheduler ? options.scheduler : &Scheduler::system();

    ReportingService::Options serviceOptions;
    serviceOptions.transport = options.transport;
    serviceOptions.folder = options.folder;
    serviceOptions.logger = options.logger;
    serviceOptions.ownedHost = options.ownedHost;
    // Read at every client-log flush, so a change of consent counts from the next flush on.
    QPointer<TelemetryConsentSource> watched(consent);
    serviceOptions.clientLogsAllowed = [watched] { return watched && watched->standingConsentGranted(); };
    serviceOptions.clock = options.clock;
    serviceOptions.scheduler = scheduler;
    std::shared_ptr<ReportingService> service = co_await ReportingService::build(std::move(serviceOptions));

    std::unique_ptr<DeviceReporting> reporting(new DeviceReporting());
    reporting->m_scheduler = scheduler;
    reporting->m_service = service;
    service->start();
    reporting->m_forwarding = TelemetryLogForwarding::start(processLogger, options.logger->provenance(),
                                                            options.ownedHost, service, *consent);
    // The listener gets a weak reference and does not prolong the service's life; once the service
    // is gone, it receives null.
    std::weak_ptr<ReportingService> weak = service;
    reporting->m_revocation = std::make_unique<TelemetryRevocationListener>(
        *consent, [weak]() -> Task<std::shared_ptr<ReportingService>> { co_return weak.lock(); });
    co_return reporting;
}

// Disposes without draining, so pending entries get their chance to be sent in shutdown, which has
// to be awaited beforehand.
DeviceReporting::~DeviceReporting()
{
    if (m_service)
        m_service->dispose();
}

Task<> DeviceReporting::shutdown()
{
    if (m_shutDown)
        co_return;
    // Set before the first wait, so an overlapping second call returns at once, without waiting
    // for the first to finish.
    m_shutDown = true;
    m_revocation.reset();
    if (m_forwarding) {
        try {
            co_await m_forwarding->close();
        } catch (...) {
        }
    }
    // The local reference keeps the service alive across the waits below, even if this object is
    // destroyed meanwhile.
    const std::shared_ptr<ReportingService> service = m_service;
    bool drained = false;
    try {
        co_await withTimeout(service->drainForShutdown(), kShutdownDrainLimit, *m_scheduler);
        drained = true;
    } catch (...) {
    }
    service->dispose();
    // Covers both a timeout and an error in the drain. The retry intent is stored after dispose,
    // and not at all when the drain finished.
    if (!drained) {
        try {
            co_await service->persistRetryIntent();
        } catch (...) {
            // The files hold every entry up to their last successful write.
        }
    }
}

} // namespace qavi
