/*
 * Moves the entries of one LogQueue to the service through an injected send function. tryFlush()
 * wraps flush(), which admits one pass at a time and hands over to pass(). A pass reseeds the
 * queue if needed, sends a copy of the pending entries and removes what the answer acknowledges or
 * the sender declares unmappable, so a failed send leaves the entries for a later flush.
 */
#include "features/reporting/data/log_uploader.h"

#include "core/async/errors.h"

#include <QFileInfo>

namespace qavi {

std::shared_ptr<LogUploader> LogUploader::create(std::shared_ptr<LogQueue> queue, SendFunction send,
                                                 AllowedTest allowed, ScopedAppLogger logger)
{
    return std::shared_ptr<LogUploader>(
        new LogUploader(std::move(queue), std::move(send), std::move(allowed), std::move(logger)));
}

LogUploader::LogUploader(std::shared_ptr<LogQueue> queue, SendFunction send, AllowedTest allowed,
                         ScopedAppLogger logger)
    : m_queue(std::move(queue)), m_send(std::move(send)), m_allowed(std::move(allowed)), m_logger(std::move(logger))
{
}

Task<> LogUploader::flush()
{
    if (!(m_allowed && m_allowed()) || m_inProgress)
        co_return;
    // Set before the first suspension, so an overlapping flush() returns at once; cleared after a
    // failure too, or no later pass could run.
    m_inProgress = true;
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await pass();
    } catch (...) {
        failure = std::current_exception();
    }
    m_inProgress = false;
    if (failure)
        std::rethrow_exception(failure);
}

void LogUploader::logDropped(const UnmappableOutboxEntry &entry) const
{
    m_logger.error(kLogTag, QStringLiteral("dropped an outbox entry that cannot be reported"),
                   QString(QFileInfo(m_queue->filePath()).fileName() + u" entry " + QString::number(entry.seq())
                           + u": " + entry.reason()));
}

Task<> LogUploader::pass()
{
    if (m_queue->needsReseed()) {
        // The empty batch only fetches the acknowledged number: an answer of 40 renumbers three
        // waiting entries 41 to 43.
        std::vector<QueuedLog> none;
        const std::int64_t acked = co_await m_send(std::move(none));
        co_await m_queue->reseedFrom(acked);
    }
    // Each round drops at most one entry that can never be sent, so this ends.
    while (true) {
        std::vector<QueuedLog> entries = m_queue->pending();
        if (entries.empty())
            co_return;
        // A catch handler cannot contain co_await, so the error is copied out and the removal
        // awaited afterwards.
        std::optional<UnmappableOutboxEntry> unmappable;
        std::int64_t acked = 0;
        try {
            acked = co_await m_send(std::move(entries));
        } catch (const UnmappableOutboxEntry &error) {
            unmappable = error;
        }
        if (!unmappable) {
            // Entries appended during the send carry higher numbers: an answer of 12 leaves entry
            // 13 for the next flush.
            co_await m_queue->ackThrough(acked);
            co_return;
        }
        // Kept, it would block every later upload of this outbox.
        logDropped(*unmappable);
        std::vector<std::int64_t> doomed(1, unmappable->seq());
        co_await m_queue->remove(std::move(doomed));
    }
}

Task<bool> LogUploader::tryFlush()
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await flush();
    } catch (const OperationCancelled &) {
        // The owner closed and aborted the call: nothing to retry in this life.
        co_return false;
    } catch (...) {
        failure = std::current_exception();
    }
    // True also covers a flush that did nothing because it was not allowed or another pass was
    // running.
    if (!failure)
        co_return true;
    m_logger.warn(kLogTag, QStringLiteral("log upload failed; will retry"), describeException(failure));
    co_return false;
}

} // namespace qavi
