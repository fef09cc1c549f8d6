/*
 * Turns log records into outbox entries. report() filters by provenance, appends the payload to
 * the shared queue, checks for capacity drops and, after an error record, starts an upload without
 * waiting for it. report() and discard() swallow failures, while persistRetryIntent() passes them
 * on.
 */
#include "features/reporting/data/queued_client_log_reporter.h"

#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/reporting/data/reporting_payloads.h"

namespace qavi {

std::shared_ptr<QueuedClientLogReporter> QueuedClientLogReporter::create(
    std::shared_ptr<LogQueue> queue, std::shared_ptr<LogUploader> uploader, ScopedAppLogger logger,
    std::optional<OwnedHostBinding> ownedHost, LogProvenance provenance, const Clock &clock)
{
    if (provenance.isHost())
        throw ArgumentError(QStringLiteral("provenance"), QStringLiteral("Client telemetry requires Device provenance"));
    if (!(provenance == logger.provenance()))
        throw ArgumentError(QStringLiteral("provenance"),
                            QStringLiteral("Reporter provenance must match its runtime-scoped logger"));
    return std::shared_ptr<QueuedClientLogReporter>(new QueuedClientLogReporter(
        std::move(queue), std::move(uploader), std::move(logger), std::move(ownedHost), std::move(provenance), clock));
}

QueuedClientLogReporter::QueuedClientLogReporter(std::shared_ptr<LogQueue> queue, std::shared_ptr<LogUploader> uploader,
                                                 ScopedAppLogger logger, std::optional<OwnedHostBinding> ownedHost,
                                                 LogProvenance provenance, const Clock &clock)
    : m_queue(std::move(queue)), m_uploader(std::move(uploader)), m_logger(std::move(logger)),
      m_ownedHost(std::move(ownedHost)), m_provenance(std::move(provenance)), m_clock(clock)
{
}

Task<> QueuedClientLogReporter::report(LogRecord record)
{
    if (!ownsLogProvenance(record.provenance, record.time, m_provenance, m_ownedHost))
        co_return;
    auto self = shared_from_this();
    try {
        // A failed write throws after the entry has joined the in-memory queue, so it skips the
        // drop check and the upload.
        co_await m_queue->append(clientLogPayload(record));
        reportDrops();
        if (record.level == LogLevel::error)
            spawn(m_uploader->tryFlush(), LogUploader::kLogTag);
    } catch (...) {
        // The telemetry path never fails the logger; the record is lost, the next one tries again.
    }
}

void QueuedClientLogReporter::reportDrops()
{
    const auto dropped = m_queue->droppedCount();
    if (dropped == m_reportedDrops)
        return;
    const auto now = m_clock.monotonicNow();
    // Leaving m_reportedDrops untouched keeps the drops owed: with 5 reported and 9 dropped after
    // 30 seconds, the first report from 60 seconds on warns with the current total.
    if (m_lastDropWarning && now - *m_lastDropWarning < kDropWarningInterval)
        return;
    // Both fields are set before logging, so if this warning comes back through report() it cannot
    // set off another one.
    m_lastDropWarning = now;
    m_reportedDrops = dropped;
    m_logger.warn(kLogTag, QStringLiteral("client log queue full at 2000 entries; dropped %1 oldest entries so far")
                               .arg(dropped));
}

Task<> QueuedClientLogReporter::discard()
{
    auto self = shared_from_this();
    try {
        // clear() empties the memory before it writes, so after a failed write the old entries
        // remain only in the file.
        co_await m_queue->clear();
    } catch (...) {
        // Swallowed: the entries go with the next successful write or the next discard.
    }
}

Task<> QueuedClientLogReporter::persistRetryIntent()
{
    // Neither this function nor persist() or writeState() is a coroutine, so the state is encoded
    // at the call, not when the task is awaited.
    return m_queue->persist();
}

} // namespace qavi
