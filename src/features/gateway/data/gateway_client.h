#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/gateway/domain/gateway_connection_snapshot.h"
#include "qavi/music/v1/gateway.pb.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class ApiTransport;
class ReconnectBackoff;
class Scheduler;

struct GatewayClientOptions {
    static constexpr Duration kStreamIdleLimit = std::chrono::seconds(25);
    static constexpr Duration kPublishLogsLimit = std::chrono::seconds(10);

    const Clock *clock = nullptr;         // default: the system clock
    Scheduler *scheduler = nullptr;       // default: the event-loop scheduler
    Duration streamIdleLimit = kStreamIdleLimit;
    Duration publishLogsLimit = kPublishLogsLimit;
    Duration backoffBase = std::chrono::seconds(1);
    Duration backoffMax = std::chrono::seconds(30);
    std::optional<std::uint64_t> backoffSeed;   // default: a fresh random seed
    std::optional<QString> clientInstanceId;    // default: appProcessIdentity()
};

// What publishLogs made of one batch.
struct GatewayLogDelivery {
    bool delivered = false;
    bool live = true;
    bool operator==(const GatewayLogDelivery &) const = default;
};

// The service's view of this process's support session, with the service's clock.
struct GatewaySupportSessionReconciliation {
    UtcTime serverTime;
    UtcTime receivedAt;   // local UTC time at which the answer arrived
    std::optional<music::v1::SupportSession> session;
};

// "no stream event within " + the limit as hours:minutes:seconds with six decimals.
QString gatewayIdleErrorText(Duration limit);

// The device's one long-lived connection to the service: while somebody listens to its commands
// it keeps a DeviceGatewayService.Subscribe stream open, drops a stream that stays silent for the
// idle limit, reconnects after an equal-jitter back-off (any frame starts the back-off again),
// publishes a GatewayConnectionSnapshot for every change and hands each command to its listener.
// It also wraps the service's eight unary calls with fixed failure behaviour.
//
// Borrows the transport ("Device" credential only) and the scheduler, which outlive it. Destroying
// the client stops the loop; shutdown() stops it and waits until the stream is released.
class GatewayClient : public QObject {
    Q_OBJECT
public:
    using CommandListener = std::function<void(const music::v1::DeviceCommand &)>;
    using ConnectedCallback = std::function<void()>;

    GatewayClient(ApiTransport &transport, ScopedAppLogger logger, GatewayClientOptions options = {},
                  QObject *parent = nullptr);
    ~GatewayClient() override;

    const QString &clientInstanceId() const { return m_clientInstanceId; }

    // Starts the subscribe loop. `onConnected` runs synchronously on the first frame of every
    // established stream, before that frame's command. One listener at a time: listening again
    // throws StateError unless the earlier listener's loop has ended (shutdown() completed).
    void listen(CommandListener onCommand, ConnectedCallback onConnected = {});
    // Cancels the listener: sets the stop flag and ends the current attempt. Publishes nothing more.
    void stopListening();
    // Stops listening and completes once the loop has released its stream.
    Task<> shutdown();
    bool isListening() const;

    const GatewayConnectionSnapshot &connectionSnapshot() const { return m_snapshot; }
    // Ends the snapshot broadcast; later snapshots only replace the current one.
    void dispose() { m_disposed = true; }

    // ---- The unary calls, in the order of the service's methods ----

    // Never fails: a failure is logged as a warning ("gateway.client").
    Task<> publishState(music::v1::DeviceState state);
    // Errors pass on; an answer without a session fails with StateError.
    Task<music::v1::SupportSession> respondSupportSession(QString sessionId, bool approve,
                                                          std::vector<music::v1::SupportSessionScope> approvedScopes);
    // Errors pass on; none when the answer has no session.
    Task<std::optional<music::v1::SupportSession>> getSupportSession(QString sessionId);
    // Errors pass on; an answer without a session fails with StateError.
    Task<music::v1::SupportSession> endSupportSession(music::v1::SupportSessionEndReason reason, QString sessionId);
    // Errors pass on; an answer without the server time fails with StateError.
    Task<GatewaySupportSessionReconciliation> reconcileSupportSession();
    // Errors pass on; an answer without a result fails with StateError.
    Task<music::v1::CommandResult> publishCommandResult(music::v1::CommandResult result);
    // Never fails; bounded by the publication limit. A failure or the time-out is logged as a
    // warning ("gateway.livelog") and yields delivered false, live true.
    Task<GatewayLogDelivery> publishLogs(std::vector<music::v1::LogLine> lines, int dropped);
    // Never fails: true when the service took the report, false (with a warning) otherwise.
    Task<bool> reportTelemetryConsent(qint64 revision, music::v1::DeviceTelemetryConsentState state);

Q_SIGNALS:
    // Every publication after the current one, delivered synchronously.
    void connectionSnapshotPublished(const qavi::GatewayConnectionSnapshot &snapshot);

private:
    struct Loop;

    static Task<> runLoop(QPointer<GatewayClient> self, std::shared_ptr<Loop> loop);
    void publish(const GatewayConnectionChanges &changes);

    ApiTransport &m_transport;
    ScopedAppLogger m_logger;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    GatewayClientOptions m_options;
    QString m_clientInstanceId;
    GatewayConnectionSnapshot m_snapshot;
    bool m_disposed = false;
    // Shared with the loop's coroutine, which may resume after the client is gone.
    std::shared_ptr<Loop> m_loop;
};

} // namespace qavi
