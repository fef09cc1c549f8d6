#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/logging/log_record.h"
#include "core/logging/log_sink.h"
#include "features/reporting/data/queued_client_log_reporter.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// The log sink that forwards this device's shippable records to the client-log outbox while the
// standing telemetry consent is granted: warnings and errors, and the info records of a few
// areas; never the uploaders' and live log's own records. Records wait in memory (at most 200,
// the oldest dropped) and are written one at a time in the order the logger emitted them.
// Made through create(): a drain in flight keeps the sink alive.
class TelemetryLogSink final : public LogSink, public std::enable_shared_from_this<TelemetryLogSink> {
public:
    static constexpr std::size_t kPendingLimit = 200;

    using ConsentTest = std::function<bool()>;

    // Throws ArgumentError("provenance", "Device telemetry requires Device provenance") for a host
    // provenance, and ArgumentError("reporter", "Reporter provenance must match the telemetry
    // sink") when the reporter serves another provenance or binding.
    static std::shared_ptr<TelemetryLogSink> create(ConsentTest consent, std::optional<OwnedHostBinding> ownedHost,
                                                    LogProvenance provenance,
                                                    std::shared_ptr<QueuedClientLogReporter> reporter);

    // The LogSink operation: returns at once.
    void add(const LogRecord &record) override;
    bool shipsRecord(const LogRecord &record) const;

    // Refuses every later record; completes when the running drain has ended.
    Task<> close();
    bool isClosed() const { return m_closed; }
    // Drops what waits in memory, waits for the running drain, then empties the client-log outbox.
    Task<> purgePendingExports();

    std::size_t pendingCount() const { return m_pending.size(); }
    bool isDraining() const { return m_draining; }

private:
    TelemetryLogSink(ConsentTest consent, std::optional<OwnedHostBinding> ownedHost, LogProvenance provenance,
                     std::shared_ptr<QueuedClientLogReporter> reporter);

    Task<> drain(std::shared_ptr<Promise<void>> done);

    ConsentTest m_consent;
    std::optional<OwnedHostBinding> m_ownedHost;
    LogProvenance m_provenance;
    std::shared_ptr<QueuedClientLogReporter> m_reporter;
    std::deque<LogRecord> m_pending;
    bool m_draining = false;
    Future<void> m_currentDrain;
    bool m_closed = false;
};

} // namespace qavi
