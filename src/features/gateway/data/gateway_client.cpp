/*
 * Runs a reconnecting subscribe stream as a coroutine and wraps the gateway's unary calls.
 * listen() starts the coroutine with a shared Loop; each attempt subscribes, reads frames,
 * publishes a snapshot, then hands commands to the listener, and a drop leads to a back-off wait
 * and a new attempt. The Loop outlives the client if need be, while the client itself is reached
 * through a QPointer that is checked again after awaits, signals and callbacks. Stopping sets a
 * flag and cancels the current attempt or wait; the coroutine then ends and completes the promise
 * that shutdown() awaits. Unary calls either pass errors on or log them and return a fallback.
 */
#include "features/gateway/data/gateway_client.h"

#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/network/connect_error.h"
#include "core/utils/argument_error.h"
#include "features/gateway/domain/app_process_identity.h"
#include "features/gateway/domain/gateway_disconnect_classification.h"
#include "features/gateway/domain/reconnect_backoff.h"
#include "gen/qavi/music/v1/device_gateway_service_client.h"
#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi {

using music::v1::DeviceGatewayServiceClient;

namespace {

const QString kClientTag = QStringLiteral("gateway.client");
const QString kLiveLogTag = QStringLiteral("gateway.livelog");

} // namespace

// Splits the count as microseconds; hours are neither wrapped nor padded. For 90.5 s the count is
// 90,500,000, which gives 0 hours, 1 minute, 90 % 60 = 30 seconds and a fraction of 500000:
// "0:01:30.500000".
QString gatewayIdleErrorText(Duration limit)
{
    const qint64 micros = limit.count();
    const qint64 hours = micros / 3'600'000'000LL;
    const qint64 minutes = (micros / 60'000'000LL) % 60;
    const qint64 seconds = (micros / 1'000'000LL) % 60;
    const qint64 fraction = micros % 1'000'000LL;
    return QStringLiteral("no stream event within %1:%2:%3.%4")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(fraction, 6, 10, QLatin1Char('0'));
}

// The state shared by the client and its loop's coroutine.
struct GatewayClient::Loop {
    CommandListener onCommand;
    ConnectedCallback onConnected;
    bool stop = false;
    // Cancelled by stopListening(): ends the back-off wait.
    CancellationToken stopSignal;
    // The signal of the attempt in progress.
    std::optional<CancellationToken> current;
    // Completed once, by the wrapper coroutine in listen(), however the loop ended.
    Promise<void> finished;
    bool running = false;

    // The flag is set before the cancels, so a coroutine resumed by them already sees stop and
    // neither publishes a drop nor reconnects. One of the two tokens ends whatever the loop is
    // waiting for: the back-off or the stream.
    void requestStop()
    {
        stop = true;
        stopSignal.cancel();
        if (current)
            current->cancel();
    }
};

// Members are initialised in declaration order: the clock and scheduler are read from options
// before it is moved into m_options, and the instance id must exist before the snapshot built from
// it. Keep that order in the header.
GatewayClient::GatewayClient(ApiTransport &transport, ScopedAppLogger logger, GatewayClientOptions options,
                             QObject *parent)
    : QObject(parent), m_transport(transport), m_logger(std::move(logger)),
      m_clock(options.clock ? *options.clock : Clock::system()),
      m_scheduler(options.scheduler ? *options.scheduler : Scheduler::system()), m_options(std::move(options)),
      m_clientInstanceId(m_options.clientInstanceId.value_or(appProcessIdentity())),
      m_snapshot(GatewayConnectionSnapshot::initial(m_clientInstanceId))
{
}

// Requests the stop without waiting. The coroutine holds its own share of the Loop and finds self
// null when it resumes after the client is gone.
GatewayClient::~GatewayClient()
{
    if (m_loop)
        m_loop->requestStop();
}

void GatewayClient::listen(CommandListener onCommand, ConnectedCallback onConnected)
{
    // After shutdown() has completed, a new listener may start a new loop (a new device token).
    if (m_loop && (m_loop->running || !m_loop->stop))
        throw StateError(QStringLiteral("The gateway command stream has already been listened to."));
    // A new Loop for each listener, because a stop flag and a cancelled stopSignal are not reset.
    // Calling listen() right after stopListening() still throws while the old coroutine is
    // running.
    m_loop = std::make_shared<Loop>();
    m_loop->onCommand = std::move(onCommand);
    m_loop->onConnected = std::move(onConnected);
    m_loop->running = true;
    // The lambda captures nothing and takes its state as parameters: these are copied into the
    // coroutine frame, whereas captures would die with the temporary lambda at the first
    // suspension.
    spawn(
        [](QPointer<GatewayClient> self, std::shared_ptr<Loop> loop) -> Task<> {
            std::exception_ptr escaped;
            try {
                co_await runLoop(std::move(self), loop);
            } catch (...) {
                escaped = std::current_exception();
            }
            // Whatever happened, a waiting shutdown() must not hang.
            loop->running = false;
            // Set after running is cleared, so code resumed by shutdown() can call listen() at
            // once and pass its check.
            loop->finished.setValue();
            if (escaped)
                std::rethrow_exception(escaped);
        }(QPointer<GatewayClient>(this), m_loop),
        kClientTag);
}

void GatewayClient::stopListening()
{
    if (m_loop)
        m_loop->requestStop();
}

Task<> GatewayClient::shutdown()
{
    if (!m_loop)
        co_return;
    // Holds the Loop through the await, since the client may be destroyed meanwhile.
    const std::shared_ptr<Loop> loop = m_loop;
    loop->requestStop();
    if (!loop->running)
        co_return;
    const Future<void> finished = loop->finished.future();
    co_await finished;
}

// Turns false as soon as a stop is requested, even though the coroutine may still be releasing its
// stream.
bool GatewayClient::isListening() const
{
    return m_loop && !m_loop->stop;
}

// The snapshot is replaced before the signal, so a slot that reads connectionSnapshot() sees the
// new value. Slots may stop the loop or delete the client, so callers must check self again and no
// member may be used here after the emit.
void GatewayClient::publish(const GatewayConnectionChanges &changes)
{
    m_snapshot = m_snapshot.copyWith(changes);
    if (!m_disposed)
        Q_EMIT connectionSnapshotPublished(m_snapshot);
}

Task<> GatewayClient::runLoop(QPointer<GatewayClient> self, std::shared_ptr<Loop> loop)
{
    // Everything the loop needs after an await is copied here or re-read through `self`.
    Scheduler &scheduler = self->m_scheduler;
    // Copied because the idle error text may be built after the client is gone.
    const Duration idleLimit = self->m_options.streamIdleLimit;
    // Lives outside the attempts so that consecutive failures share one back-off sequence; a
    // received frame resets it.
    ReconnectBackoff backoff = self->m_options.backoffSeed
        ? ReconnectBackoff(self->m_options.backoffBase, self->m_options.backoffMax, *self->m_options.backoffSeed)
        : ReconnectBackoff(self->m_options.backoffBase, self->m_options.backoffMax);

    while (!loop->stop && self) {
        const CancellationToken attempt;
        // Stored before the publication below, so that a slot calling stopListening() can already
        // cancel this attempt.
        loop->current = attempt;
        self->publish({.state = GatewayConnectionState::connecting});
        if (!self || loop->stop)
            break;

        // Silence for the idle limit (also before the first frame) cancels the attempt; the
        // cancellation then stands for a deadline-exceeded error.
        auto idleFired = std::make_shared<bool>(false);
        Scheduler::Timer idleTimer;
        // Armed before subscribing and again on each frame, so the limit measures the silence
        // between frames, not the length of the stream. With a limit of 25 s, a frame at 20 s
        // moves the deadline to 45 s.
        const auto armIdleTimer = [&] {
            idleTimer = scheduler.singleShot(idleLimit, [attempt, idleFired] {
                *idleFired = true;
                // The flag must be set first: cancelling may resume the reader, whose catch block
                // uses the flag to tell silence from other failures.
                attempt.cancel();
            });
        };
        armIdleTimer();

        music::v1::SubscribeRequest request;
        request.set_client_instance_id(self->m_clientInstanceId.toStdString());
        auto stream = DeviceGatewayServiceClient(self->m_transport).subscribe(request, attempt);

        // Stays false, with failure empty, when the loop leaves because of a stop or a destroyed
        // client; nothing is published in that case.
        bool endedCleanly = false;
        std::exception_ptr failure;
        try {
            bool firstFrame = true;
            for (;;) {
                auto read = stream.next();
                std::optional<music::v1::SubscribeResponse> frame = co_await std::move(read);
                if (!frame) {
                    endedCleanly = true;
                    break;
                }
                // The client may have been destroyed during the await. Setting stop makes the code
                // after the loop only release the stream.
                if (!self) {
                    loop->stop = true;
                    break;
                }
                armIdleTimer();
                backoff.reset();
                const UtcTime now = self->m_clock.utcNow();
                GatewayConnectionChanges changes{.state = GatewayConnectionState::connected,
                                                 .lastFrameAt = now,
                                                 .lastDisconnectCategory = GatewayDisconnectCategory::none};
                // A frame without a command counts as a keepalive, including one that carries only
                // a diagnostics policy.
                if (frame->has_command())
                    changes.lastCommandAt = now;
                else
                    changes.lastKeepaliveAt = now;
                self->publish(changes);
                // Published separately and only when the frame has a policy, so other frames leave
                // the earlier setting alone. Such a frame therefore emits two snapshots.
                if (self && frame->has_health_diagnostics_policy())
                    self->publish({.periodicHealthEnabled = frame->health_diagnostics_policy().periodic_health_enabled()});
                if (!self) {
                    loop->stop = true;
                    break;
                }
                if (firstFrame) {
                    firstFrame = false;
                    self->m_logger.info(kClientTag, QStringLiteral("gateway subscribe stream established"));
                    if (loop->onConnected)
                        loop->onConnected();
                }
                // onConnected may have stopped the loop or deleted the client; the command in this
                // same frame is then not delivered.
                if (loop->stop || !self)
                    break;
                // Runs inside the try block and before the next read: a slow listener delays later
                // frames, and an exception from it ends the attempt like a dropped stream.
                if (frame->has_command() && loop->onCommand)
                    loop->onCommand(frame->command());
                if (loop->stop || !self)
                    break;
            }
        } catch (...) {
            failure = std::current_exception();
            // Without this replacement the silence would be classified and logged as a
            // cancellation.
            if (*idleFired) {
                failure = std::make_exception_ptr(
                    ConnectError(ConnectCode::deadlineExceeded, gatewayIdleErrorText(idleLimit)));
            }
        }
        // Stopped before the back-off, so silence is not timed while no stream is open.
        idleTimer.cancel();

        if (self && !loop->stop) {
            if (endedCleanly) {
                // A clean end by the service is also a disconnect; wrapping it in an exception
                // sends it through the same classifier as failures.
                self->publish({.state = GatewayConnectionState::reconnecting,
                               .lastDisconnectCategory = classifyGatewayDisconnect(
                                   std::make_exception_ptr(GatewayConnectionClosed()))});
            } else if (failure) {
                self->publish({.state = GatewayConnectionState::reconnecting,
                               .lastDisconnectCategory = classifyGatewayDisconnect(failure)});
                if (self) {
                    self->m_logger.warn(kClientTag, QStringLiteral("gateway subscribe dropped; will reconnect"),
                                        describeException(failure));
                }
            }
        }
        // Releases the call (idempotent when it already ended).
        attempt.cancel();
        stream.cancel();
        // During the back-off there is no attempt to cancel, so requestStop() then acts through
        // stopSignal alone.
        loop->current.reset();
        if (loop->stop || !self)
            break;

        const Duration delay = backoff.next();
        bool stopped = false;
        try {
            // Waits on stopSignal, not on the attempt's token, which is already cancelled here and
            // would end the wait at once.
            auto wait = scheduler.sleep(delay, loop->stopSignal);
            co_await std::move(wait);
        } catch (const OperationCancelled &) {
            stopped = true;
        }
        if (stopped)
            break;
    }
}

// ---- Unary calls ----

Task<> GatewayClient::publishState(music::v1::DeviceState state)
{
    music::v1::PublishStateRequest request;
    *request.mutable_state() = std::move(state);
    // Copied into the coroutine frame because m_logger must not be read once the client is gone;
    // self then decides whether to log at all.
    const ScopedAppLogger logger = m_logger;
    // Nobody waits for a publication: it may end after the client (and the logger of its scope).
    const QPointer<GatewayClient> self(this);
    try {
        auto call = DeviceGatewayServiceClient(m_transport).publishState(request);
        co_await std::move(call);
    } catch (...) {
        if (self)
            logger.warn(kClientTag, QStringLiteral("gateway publishState failed (will retry on next heartbeat)"),
                    describeException(std::current_exception()));
    }
}

Task<music::v1::SupportSession> GatewayClient::respondSupportSession(
    QString sessionId, bool approve, std::vector<music::v1::SupportSessionScope> approvedScopes)
{
    music::v1::RespondSupportSessionRequest request;
    request.set_session_id(sessionId.toStdString());
    request.set_approve(approve);
    // The scopes are sent as given, whatever the value of approve.
    for (const auto scope : approvedScopes)
        request.add_approved_scopes(scope);
    auto call = DeviceGatewayServiceClient(m_transport).respondSupportSession(request);
    const music::v1::RespondSupportSessionResponse response = co_await std::move(call);
    if (!response.has_session())
        throw StateError(QStringLiteral("support response omitted session"));
    co_return music::v1::SupportSession(response.session());
}

Task<std::optional<music::v1::SupportSession>> GatewayClient::getSupportSession(QString sessionId)
{
    music::v1::GetSupportSessionRequest request;
    request.set_session_id(sessionId.toStdString());
    auto call = DeviceGatewayServiceClient(m_transport).getSupportSession(request);
    const music::v1::GetSupportSessionResponse response = co_await std::move(call);
    // A missing session is a normal answer here, unlike in the respond and end calls.
    if (!response.has_session())
        co_return std::nullopt;
    co_return std::optional<music::v1::SupportSession>(response.session());
}

Task<music::v1::SupportSession> GatewayClient::endSupportSession(music::v1::SupportSessionEndReason reason,
                                                                 QString sessionId)
{
    music::v1::EndSupportSessionRequest request;
    request.set_session_id(sessionId.toStdString());
    request.set_reason(reason);
    request.set_client_instance_id(m_clientInstanceId.toStdString());
    auto call = DeviceGatewayServiceClient(m_transport).endSupportSession(request);
    const music::v1::EndSupportSessionResponse response = co_await std::move(call);
    if (!response.has_session())
        throw StateError(QStringLiteral("support end omitted session"));
    co_return music::v1::SupportSession(response.session());
}

Task<GatewaySupportSessionReconciliation> GatewayClient::reconcileSupportSession()
{
    music::v1::ReconcileSupportSessionRequest request;
    request.set_client_instance_id(m_clientInstanceId.toStdString());
    // Taken before the await, since m_clock cannot be reached through a destroyed client.
    const Clock &clock = m_clock;
    auto call = DeviceGatewayServiceClient(m_transport).reconcileSupportSession(request);
    const music::v1::ReconcileSupportSessionResponse response = co_await std::move(call);
    // Read before the answer is checked, to stay close to the moment of arrival.
    const UtcTime receivedAt = clock.utcNow();
    if (!response.has_server_time())
        throw StateError(QStringLiteral("support reconciliation omitted server time"));
    GatewaySupportSessionReconciliation result{music::v1::fromTimestamp(response.server_time()), receivedAt,
                                               std::nullopt};
    if (response.has_session())
        result.session = response.session();
    co_return GatewaySupportSessionReconciliation(result);
}

Task<music::v1::CommandResult> GatewayClient::publishCommandResult(music::v1::CommandResult result)
{
    music::v1::PublishCommandResultRequest request;
    *request.mutable_result() = std::move(result);
    auto call = DeviceGatewayServiceClient(m_transport).publishCommandResult(request);
    const music::v1::PublishCommandResultResponse response = co_await std::move(call);
    if (!response.has_result())
        throw StateError(QStringLiteral("support command result omitted result"));
    co_return music::v1::CommandResult(response.result());
}

Task<GatewayLogDelivery> GatewayClient::publishLogs(std::vector<music::v1::LogLine> lines, int dropped)
{
    music::v1::PublishLogsRequest request;
    for (auto &line : lines)
        *request.add_lines() = std::move(line);
    request.set_dropped(dropped);
    request.set_client_instance_id(m_clientInstanceId.toStdString());
    const ScopedAppLogger logger = m_logger;
    const QPointer<GatewayClient> self(this);
    // Cancelled when the limit passes, so the call is aborted rather than left running.
    const CancellationToken onTimeout;
    std::optional<GatewayLogDelivery> delivery;
    try {
        auto call = DeviceGatewayServiceClient(m_transport).publishLogs(request, onTimeout);
        // The same token goes to the call and to the time limit, which is what lets the limit
        // abort the call. Members are read here, before the first suspension.
        auto bounded = withTimeout(std::move(call), m_options.publishLogsLimit, m_scheduler, onTimeout);
        const music::v1::PublishLogsResponse response = co_await std::move(bounded);
        delivery = GatewayLogDelivery{true, response.live()};
    } catch (...) {
        if (self)
            logger.warn(kLiveLogTag, QStringLiteral("gateway publishLogs failed (batch dropped)"),
                    describeException(std::current_exception()));
    }
    // A failed batch brought no answer about live, so it stays true; false comes only from the
    // service's response.
    co_return delivery.value_or(GatewayLogDelivery{false, true});
}

Task<bool> GatewayClient::reportTelemetryConsent(qint64 revision, music::v1::DeviceTelemetryConsentState state)
{
    music::v1::ReportDeviceTelemetryConsentRequest request;
    request.set_state(state);
    request.set_client_instance_id(m_clientInstanceId.toStdString());
    request.set_revision(revision);
    const ScopedAppLogger logger = m_logger;
    const QPointer<GatewayClient> self(this);
    bool reported = false;
    try {
        auto call = DeviceGatewayServiceClient(m_transport).reportDeviceTelemetryConsent(request);
        co_await std::move(call);
        // Reached only when the call did not throw; the content of the response is not examined.
        reported = true;
    } catch (...) {
        if (self)
            logger.warn(kClientTag, QStringLiteral("gateway telemetry consent report failed"),
                    describeException(std::current_exception()));
    }
    co_return bool(reported);
}

} // namespace qavi
