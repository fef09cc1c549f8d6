/*
 * Filters log records and hands the accepted ones, one at a time, to the client-log reporter.
 * add() queues a record and starts drain() unless one is running; drain() goes on until the queue
 * is empty or the consent is gone. m_draining keeps it to a single drain, and m_currentDrain is
 * the future that close() and purgePendingExports() wait on.
 */
#include "features/reporting/data/telemetry_log_sink.h"

#include "core/async/spawn.h"
#include "core/utils/argument_error.h"

#include <QSet>

namespace qavi {

namespace {

// Records of these areas never ship: the uploaders' own warnings, the queue-full warnings and the
// live log stream, so that reporting cannot feed on itself.
bool isSilencedTag(const QString &tag)
{
    static const QSet<QString> tags{QStringLiteral("reporting.uploader"), QStringLiteral("reporting.telemetry"),
                                    QStringLiteral("gateway.livelog")};
    return tags.contains(tag);
}

// Info records of these areas ship; other info and all debug records stay local.
bool isShippedInfoTag(const QString &tag)
{
    static const QSet<QString> tags{QStringLiteral("app.lifecycle"), QStringLiteral("app.crash"),
                                    QStringLiteral("gateway.client"), QStringLiteral("player.session"),
                                    QStringLiteral("schedule.evaluator")};
    return tags.contains(tag);
}

// An already fulfilled future, so that a close or purge before the first drain has something to
// wait on that ends at once.
Future<void> completed()
{
    Promise<void> promise;
    promise.setValue();
    return promise.future();
}

} // namespace

std::shared_ptr<TelemetryLogSink> TelemetryLogSink::create(ConsentTest consent,
                                                           std::optional<OwnedHostBinding> ownedHost,
                                                           LogProvenance provenance,
                                                           std::shared_ptr<QueuedClientLogReporter> reporter)
{
    if (provenance.isHost())
        throw ArgumentError(QStringLiteral("provenance"), QStringLiteral("Device telemetry requires Device provenance"));
    // Both checks read the arguments before the return statement moves them into the sink.
    if (!reporter || !(reporter->provenance() == provenance) || !(reporter->ownedHost() == ownedHost))
        throw ArgumentError(QStringLiteral("reporter"),
                            QStringLiteral("Reporter provenance must match the telemetry sink"));
    return std::shared_ptr<TelemetryLogSink>(
        new TelemetryLogSink(std::move(consent), std::move(ownedHost), std::move(provenance), std::move(reporter)));
}

TelemetryLogSink::TelemetryLogSink(ConsentTest consent, std::optional<OwnedHostBinding> ownedHost,
                                   LogProvenance provenance, std::shared_ptr<QueuedClientLogReporter> reporter)
    : m_consent(std::move(consent)), m_ownedHost(std::move(ownedHost)), m_provenance(std::move(provenance)),
      m_reporter(std::move(reporter)), m_currentDrain(completed())
{
}

bool TelemetryLogSink::shipsRecord(const LogRecord &record) const
{
    if (m_closed)
        return false;
    if (!ownsLogProvenance(record.provenance, record.time, m_provenance, m_ownedHost))
        return false;
    // Tested before the level, so even an error with one of these tags is refused.
    if (isSilencedTag(record.tag))
        return false;
    if (!(m_consent && m_consent()))
        return false;
    if (record.level == LogLevel::warn || record.level == LogLevel::error)
        return true;
    return record.level == LogLevel::info && isShippedInfoTag(record.tag);
}

void TelemetryLogSink::add(const LogRecord &record)
{
    if (!shipsRecord(record))
        return;
    m_pending.push_back(record);
    // The limit counts waiting records only, as the one being reported has left the queue. With
    // 200 waiting, one more makes 201 and the oldest goes.
    while (m_pending.size() > kPendingLimit)
        m_pending.pop_front();
    if (m_draining)
        return;
    m_draining = true;
    // The marker is stored before the drain starts: a drain that never suspends ends within this call.
    auto done = std::make_shared<Promise<void>>();
    m_currentDrain = done->future();
    spawn(drain(done), QStringLiteral("reporting.telemetry"));
}

Task<> TelemetryLogSink::drain(std::shared_ptr<Promise<void>> done)
{
    auto self = shared_from_this();
    try {
        while (!m_pending.empty()) {
            // Asked again for each record, because the consent may have been withdrawn while it
            // waited.
            if (!(m_consent && m_consent())) {
                m_pending.clear();
                break;
            }
            // Taken out of the queue before the await: during the suspension add() may drop the
            // front or a purge may clear the queue.
            LogRecord record = std::move(m_pending.front());
            m_pending.pop_front();
            co_await m_reporter->report(std::move(record));
        }
    } catch (...) {
        // The reporter swallows its failures; anything else ends this drain only.
    }
    // Lowered before the promise is fulfilled, so that a waiter does not wake to a sink still
    // marked as draining by this run.
    m_draining = false;
    done->setValue();
}

Task<> TelemetryLogSink::close()
{
    // Set before the wait, so the queue can only shrink. Records already queued are still reported
    // while the consent holds.
    m_closed = true;
    auto self = shared_from_this();
    const auto drain = m_currentDrain;
    co_await drain;
}

Task<> TelemetryLogSink::purgePendingExports()
{
    m_pending.clear();
    auto self = shared_from_this();
    // A copy, because a record accepted during the wait may start a new drain and replace the
    // member.
    const auto drain = m_currentDrain;
    co_await drain;
    // Discarding after the drain also covers the record that was being reported when the purge
    // began.
    co_await m_reporter->discard();
}

} // namespace qavi
