#pragma once

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/log_record.h"
#include "core/logging/log_sink.h"
#include "features/gateway/data/gateway_client.h"
#include "qavi/music/v1/types.pb.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class AppLogger;

// On whose say a live log runs: the venue's standing diagnostics consent, or the lease of an
// approved support session (then with that session's id).
struct LiveLogAuthorization {
    enum class Basis { standingTelemetry, temporarySupportSession };

    Basis basis = Basis::standingTelemetry;
    QString supportSessionId;   // set only for a temporary support session

    static LiveLogAuthorization standing() { return {}; }
    static LiveLogAuthorization temporary(QString sessionId)
    {
        return {Basis::temporarySupportSession, std::move(sessionId)};
    }
    bool operator==(const LiveLogAuthorization &) const = default;
};

// The tag of the live log's own records; they are never sent, so a live log cannot feed itself.
inline QString liveLogTag() { return QStringLiteral("gateway.livelog"); }

// One log record as the service receives it: UTC time, wire level, tag, and the message with
// " | error: " and the error text appended; the stack is not sent.
music::v1::LogLine liveLogLine(const LogRecord &record);

// A log sink that batches the device's records and publishes them: a batch of at most 50 goes out
// 300 ms after the first waiting record, or at once when 50 wait. While a batch is in flight new
// records wait (the oldest beyond 50 are dropped and counted, and the count travels with the next
// batch). One flush at a time. Shared, because a flush in flight keeps it alive after it is closed.
class LiveLogPublisher final : public LogSink, public std::enable_shared_from_this<LiveLogPublisher> {
public:
    static constexpr int kBatchLimit = 50;
    static constexpr Duration kFlushDelay = std::chrono::milliseconds(300);

    using Publish = std::function<Task<GatewayLogDelivery>(std::vector<music::v1::LogLine>, int dropped)>;

    struct Options {
        LogProvenance provenance;
        std::optional<OwnedHostBinding> ownedHost;
        Publish publish;
        std::function<bool()> authorized;
        std::function<void()> stop;   // called when the service answers live false
        Scheduler *scheduler = nullptr;
    };

    // Throws ArgumentError("provenance") for anything but a device provenance.
    static std::shared_ptr<LiveLogPublisher> create(Options options);

    void add(const LogRecord &record) override;
    Task<> flush();
    void close();

    bool isClosed() const { return m_closed; }
    std::size_t waitingCount() const { return m_queue.size(); }
    int droppedCount() const { return m_dropped; }

private:
    explicit LiveLogPublisher(Options options);
    void scheduleFlush();
    Task<> runFlush();

    Options m_options;
    std::deque<LogRecord> m_queue;
    Scheduler::Timer m_flushTimer;
    int m_dropped = 0;
    bool m_flushing = false;
    bool m_closed = false;
};

// The device's one live log session: checks that it may run, replays the logger's recent records
// of the device, attaches a publisher to the process logger and stops it when its time is up. A new
// start replaces the running session.
class LiveLogSession {
public:
    struct Ports {
        LiveLogPublisher::Publish publish;
        // The venue's standing diagnostics consent, now.
        std::function<bool()> standingConsent;
        // Whether the support session with this id holds an active lease permitting live logs now.
        std::function<bool(const QString &sessionId)> temporaryPermitted;
        // The installed process logger, or null.
        std::function<AppLogger *()> logger;
    };

    // Throws ArgumentError("provenance") for anything but a device provenance.
    LiveLogSession(LogProvenance provenance, std::optional<OwnedHostBinding> ownedHost, Ports ports,
                   Scheduler &scheduler);
    LiveLogSession(const LiveLogSession &) = delete;
    LiveLogSession &operator=(const LiveLogSession &) = delete;
    ~LiveLogSession();

    // Positive: start under the standing consent for that many seconds; otherwise stop.
    void apply(qint64 seconds);
    void start(Duration duration);
    // Starts under the lease of support session `sessionId`; an empty id does nothing.
    void startTemporary(Duration duration, const QString &sessionId);
    void stop();
    // Stops only the temporary session of `sessionId`.
    void stopTemporary(const QString &sessionId);

    bool isRunning() const { return m_publisher != nullptr; }
    bool isTemporarySession(const QString &sessionId) const;
    bool usesStandingTelemetry() const;
    const std::optional<LiveLogAuthorization> &authorization() const { return m_authorization; }

    // For the watchers: the standing consent changed, or the support state changed.
    void onStandingConsentChanged();
    void onSupportStateChanged();

private:
    void startWith(Duration duration, const LiveLogAuthorization &authorization);
    bool allows(const LiveLogAuthorization &authorization) const;
    void log(const QString &message) const;

    LogProvenance m_provenance;
    std::optional<OwnedHostBinding> m_ownedHost;
    Ports m_ports;
    Scheduler &m_scheduler;
    std::shared_ptr<LiveLogPublisher> m_publisher;
    AppLogger *m_sinkOwner = nullptr;
    Scheduler::Timer m_stopTimer;
    std::optional<LiveLogAuthorization> m_authorization;
};

} // namespace qavi
