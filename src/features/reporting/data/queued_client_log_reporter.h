#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/reporting/data/log_queue.h"
#include "features/reporting/data/log_uploader.h"

#include <memory>
#include <optional>

namespace qavi {

// Writes this device's log records into the client-log outbox, one entry per record, warns (at
// most once a minute) when the outbox's capacity pushed old entries out, and uploads at once
// after an error record. Never fails its callers.
class QueuedClientLogReporter : public std::enable_shared_from_this<QueuedClientLogReporter> {
public:
    static inline const QString kLogTag = QStringLiteral("reporting.telemetry");
    static constexpr Duration kDropWarningInterval = std::chrono::seconds(60);

    // Throws ArgumentError("provenance") when `provenance` is not a device's ("Client telemetry
    // requires Device provenance") or differs from the logger's ("Reporter provenance must match
    // its runtime-scoped logger").
    static std::shared_ptr<QueuedClientLogReporter> create(std::shared_ptr<LogQueue> queue,
                                                           std::shared_ptr<LogUploader> uploader,
                                                           ScopedAppLogger logger,
                                                           std::optional<OwnedHostBinding> ownedHost,
                                                           LogProvenance provenance, const Clock &clock);

    const LogProvenance &provenance() const { return m_provenance; }
    const std::optional<OwnedHostBinding> &ownedHost() const { return m_ownedHost; }
    const std::shared_ptr<LogQueue> &queue() const { return m_queue; }
    const std::shared_ptr<LogUploader> &uploader() const { return m_uploader; }

    // Stores a record of this device (or of the owned host since the binding's start); others are
    // ignored.
    Task<> report(LogRecord record);
    // Empties the client-log outbox.
    Task<> discard();
    // Writes the client-log outbox file; fails with the write's error.
    Task<> persistRetryIntent();

private:
    QueuedClientLogReporter(std::shared_ptr<LogQueue> queue, std::shared_ptr<LogUploader> uploader,
                            ScopedAppLogger logger, std::optional<OwnedHostBinding> ownedHost, LogProvenance provenance,
                            const Clock &clock);

    void reportDrops();

    std::shared_ptr<LogQueue> m_queue;
    std::shared_ptr<LogUploader> m_uploader;
    ScopedAppLogger m_logger;
    std::optional<OwnedHostBinding> m_ownedHost;
    LogProvenance m_provenance;
    const Clock &m_clock;
    std::int64_t m_reportedDrops = 0;
    std::optional<MonotonicTime> m_lastDropWarning;
};

} // namespace qavi
