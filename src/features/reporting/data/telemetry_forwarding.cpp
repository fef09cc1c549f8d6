/*
 * Connects the process logger to the client-log reporter of a reporting service while following
 * the telemetry consent. start() attaches a sink and replays the logger's backlog into it;
 * detach() takes the sink off again, and close() also closes it. A consent change updates the flag
 * the sink reads, and a revocation purges its pending exports. The separate listener empties the
 * client-log outbox on revocation and needs no sink for that.
 */
#include "features/reporting/data/telemetry_forwarding.h"

#include "core/async/spawn.h"
#include "features/reporting/data/reporting_service.h"
#include "features/reporting/domain/telemetry_consent_source.h"

namespace qavi {

std::unique_ptr<TelemetryLogForwarding> TelemetryLogForwarding::start(AppLogger *logger, LogProvenance provenance,
                                                                      std::optional<OwnedHostBinding> ownedHost,
                                                                      const std::shared_ptr<ReportingService> &service,
                                                                      TelemetryConsentSource &consent)
{
    if (!logger || !service)
        return nullptr;
    std::unique_ptr<TelemetryLogForwarding> forwarding(new TelemetryLogForwarding(*logger, consent, provenance, ownedHost));
    *forwarding->m_granted = consent.standingConsentGranted();
    // Weak, because the sink can outlive this object, as close() shows. Once the flag is gone the
    // test answers false, so the sink then sees no consent.
    std::weak_ptr<bool> granted = forwarding->m_granted;
    forwarding->m_sink = TelemetryLogSink::create(
        [granted] {
            const auto flag = granted.lock();
            return flag && *flag;
        },
        ownedHost, provenance, service->clientLogReporter());
    // Claimed before the sink is attached: a record logged from here on reaches the sink once,
    // either through the claim or directly.
    const auto backlog = logger->claimBacklog(provenance, ownedHost);
    logger->addSink(forwarding->m_sink.get());
    forwarding->followConsent();
    for (const auto &record : backlog)
        forwarding->m_sink->add(record);
    return forwarding;
}

TelemetryLogForwarding::TelemetryLogForwarding(AppLogger &logger, TelemetryConsentSource &consent,
                                               LogProvenance provenance, std::optional<OwnedHostBinding> ownedHost)
    : m_logger(logger), m_provenance(std::move(provenance)), m_ownedHost(std::move(ownedHost)), m_consent(&consent)
{
}

TelemetryLogForwarding::~TelemetryLogForwarding()
{
    detach();
}

void TelemetryLogForwarding::detach()
{
    // Makes a second call harmless: close() followed by the destructor removes the sink and claims
    // the backlog once.
    if (m_detached || !m_sink)
        return;
    m_detached = true;
    m_logger.removeSink(m_sink.get());
    // What this sink received live is not claimed again by the sink that replaces it; records
    // logged from now on stay claimable.
    (void)m_logger.claimBacklog(m_provenance, m_ownedHost);
}

void TelemetryLogForwarding::followConsent()
{
    connect(m_consent.data(), &TelemetryConsentSource::changed, this, [this] {
        if (!m_consent)
            return;
        // The shared flag is updated before the purge starts, so the sink's test already answers
        // false by then. Only a change from granted to revoked purges; a repeated false does
        // nothing.
        const bool wasGranted = *m_granted;
        *m_granted = m_consent->standingConsentGranted();
        if (wasGranted && !*m_granted && m_sink)
            spawn(m_sink->purgePendingExports(), QStringLiteral("reporting.telemetry"));
    });
}

Task<> TelemetryLogForwarding::close()
{
    if (!m_sink)
        co_return;
    // Detached first, so the logger hands over no new records while the sink closes.
    detach();
    // The copy lives in the coroutine frame and keeps the sink alive if this object is destroyed
    // during the await.
    auto sink = m_sink;
    co_await sink->close();
}

TelemetryRevocationListener::TelemetryRevocationListener(TelemetryConsentSource &consent, ServiceSource service,
                                                         QObject *parent)
    : QObject(parent), m_consent(&consent), m_service(std::move(service)), m_granted(consent.standingConsentGranted())
{
    followConsent();
}

void TelemetryRevocationListener::followConsent()
{
    connect(m_consent.data(), &TelemetryConsentSource::changed, this, [this] {
        if (!m_consent)
            return;
        const bool wasGranted = m_granted;
        m_granted = m_consent->standingConsentGranted();
        // m_granted is already updated here, so the next change is compared with the latest state
        // even when nothing is purged.
        if (!wasGranted || m_granted || !m_service)
            return;
        // Takes the source as a parameter and captures nothing: the lambda ends with this handler,
        // while the spawned coroutine keeps its own copy of the source.
        auto purge = [](ServiceSource source) -> Task<> {
            try {
                const std::shared_ptr<ReportingService> service = co_await source();
                // The source may answer null, and then there is no outbox to empty.
                if (service)
                    co_await service->discardClientLogs();
            } catch (...) {
                // A purge that could not run leaves the outbox to the next revocation or sign-out.
            }
        };
        spawn(purge(m_service), QStringLiteral("reporting.telemetry"));
    });
}

} // namespace qavi
