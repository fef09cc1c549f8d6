#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/reporting/data/log_queue.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qavi {

// Thrown by a send function for an entry whose payload can never become a wire message (a
// missing or malformed time, a member of the wrong type). The uploader drops that entry.
class UnmappableOutboxEntry : public std::runtime_error {
public:
    UnmappableOutboxEntry(std::int64_t seq, const QString &reason)
        : std::runtime_error(reason.toStdString()), m_seq(seq), m_reason(reason)
    {
    }
    std::int64_t seq() const { return m_seq; }
    const QString &reason() const { return m_reason; }

private:
    std::int64_t m_seq;
    QString m_reason;
};

// The sender of one outbox: one batch call per pass, then the acknowledged entries leave the
// outbox. Made through create(): a pass in flight keeps the uploader alive.
class LogUploader : public std::enable_shared_from_this<LogUploader> {
public:
    static inline const QString kLogTag = QStringLiteral("reporting.uploader");

    // Sends the entries (possibly none) and answers the number the service acknowledged through.
    using SendFunction = std::function<Task<std::int64_t>(std::vector<QueuedLog> entries)>;
    // Whether this outbox may upload now.
    using AllowedTest = std::function<bool()>;
    static bool alwaysAllowed() { return true; }

    static std::shared_ptr<LogUploader> create(std::shared_ptr<LogQueue> queue, SendFunction send, AllowedTest allowed,
                                               ScopedAppLogger logger);

    const std::shared_ptr<LogQueue> &queue() const { return m_queue; }
    bool inProgress() const { return m_inProgress; }

    // One pass: nothing when not allowed or while another pass runs; else the empty reseed batch
    // when the outbox needs one, then the pending entries. Fails with the send's or a write's error.
    // An entry that cannot be mapped is dropped with an error record and the pass goes on.
    Task<> flush();
    // flush(), answering whether it succeeded; a failure is logged as a warning, never raised.
    Task<bool> tryFlush();

private:
    LogUploader(std::shared_ptr<LogQueue> queue, SendFunction send, AllowedTest allowed, ScopedAppLogger logger);

    Task<> pass();
    void logDropped(const UnmappableOutboxEntry &entry) const;

    std::shared_ptr<LogQueue> m_queue;
    SendFunction m_send;
    AllowedTest m_allowed;
    ScopedAppLogger m_logger;
    bool m_inProgress = false;
};

} // namespace qavi
