#include "features/device_control/data/telemetry_consent_reporter.h"

#include <exception>

namespace qavi {

bool telemetryConsentReportsGranted(TelemetryConsent consent)
{
    return consent == TelemetryConsent::granted;
}

TelemetryConsentReporter::TelemetryConsentReporter(Ports ports) : m_ports(std::move(ports)) {}

Task<> TelemetryConsentReporter::reportCurrent()
{
    if (m_disposed)
        co_return;
    const TelemetryConsent current = m_ports.consent();
    const bool changed = m_desired != current;
    if (changed) {
        m_desired = current;
        m_desiredRevision = m_nextRevision++;
    }
    std::exception_ptr withdrawal;
    if (changed && current != TelemetryConsent::granted) {
        try {
            m_ports.withdraw();
        } catch (...) {
            withdrawal = std::current_exception();
        }
    }
    auto flushing = startFlush();
    if (withdrawal)
        std::rethrow_exception(withdrawal);
    co_await std::move(flushing);
}

Task<> TelemetryConsentReporter::shutdown()
{
    m_disposed = true;
    if (m_flush.isRunning()) {
        try {
            co_await m_flush.run([]() -> Task<> { co_return; });
        } catch (...) {
        }
    }
}

Task<> TelemetryConsentReporter::startFlush()
{
    if (!m_flush.isRunning() && settled())
        co_return;
    co_await m_flush.run([this] { return runFlush(); });
}

Task<> TelemetryConsentReporter::runFlush()
{
    // A report may still be on its way when the reporter's scope goes without its shutdown.
    const std::weak_ptr<int> life = m_life;
    while (!settled()) {
        const TelemetryConsent sending = *m_desired;
        const qint64 revision = m_desiredRevision;
        auto sent = m_ports.send(revision, sending);
        const bool accepted = co_await std::move(sent);
        if (life.expired())
            co_return;
        if (accepted) {
            m_acknowledged = sending;
            continue;
        }
        // A value that changed during the failed send goes out now; the same value waits for the
        // next trigger (a consent change, the token appearing or the next gateway stream).
        if (m_desired == sending)
            co_return;
    }
}

} // namespace qavi
