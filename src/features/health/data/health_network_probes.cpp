/*
 * Checks the two network paths of a health run and turns what it finds into probe results with a
 * reason code. The API probe sends one GET, waits first for the status line and then for a small
 * part of the body, and closes its client before it judges the outcome. A shared ReplyWatch links
 * Qt's signals to the promises those waits are suspended on, so aborting the reply also wakes
 * them. The gateway probe sends nothing: it reads the snapshot in the context and compares the age
 * of the last frame with its freshness limit.
 */
#include "features/health/data/health_network_probes.h"

#include "core/async/with_timeout.h"
#include "core/network/transport_failure.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace qavi {

namespace {

// What one reply has said so far, shared with the waits below.
struct ReplyWatch {
    // QPointer turns null when the reply is destroyed, so code that resumes later can test it
    // before use.
    QPointer<QNetworkReply> reply;
    QList<QSslError> sslErrors;
    // Settled once a status code is known, or failed when the reply ends without one.
    std::shared_ptr<Promise<void>> headers = std::make_shared<Promise<void>>();
    // Set just while discardBody is waiting for more data; null at other times, which makes
    // onProgress do nothing.
    std::shared_ptr<Promise<void>> progress;
    // Receiver of the connections made in watch. Deleting it disconnects them and drops the
    // references to this struct held by their lambdas.
    QObject *context = nullptr;

    // Must be called while the reply still exists, since it dereferences the pointer unchecked.
    std::exception_ptr failure() const
    {
        return std::make_exception_ptr(TransportFailureBase(reply->error(), reply->errorString(), sslErrors));
    }
};

void watch(const std::shared_ptr<ReplyWatch> &state)
{
    QNetworkReply *reply = state->reply;
    state->context = new QObject;
    // The errors are collected and not ignored, so Qt still fails the connection. The list is
    // passed on with the failure for its classification.
    QObject::connect(reply, &QNetworkReply::sslErrors, state->context,
                     [state](const QList<QSslError> &errors) { state->sslErrors += errors; });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, state->context, [state] {
        if (state->reply && state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            state->headers->setValue();
    });
    // The promise is taken out of the state before it is fulfilled, so a waiter that resumes at
    // once can store a new one without it being cleared here.
    const auto onProgress = [state] {
        if (state->progress)
            std::exchange(state->progress, nullptr)->setValue();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, state->context, onProgress);
    // An HTTP error such as 503 also sets a reply error, but it has a status code and so counts as
    // received headers. A refused connection has no status and fails the headers promise. The body
    // wait is woken in both cases.
    QObject::connect(reply, &QNetworkReply::finished, state->context, [state, onProgress] {
        if (state->reply && state->reply->error() != QNetworkReply::NoError
            && !state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            state->headers->setException(state->failure());
        else
            state->headers->setValue();
        onProgress();
    });
}

Task<> waitHeaders(std::shared_ptr<ReplyWatch> state)
{
    const auto headers = state->headers->future();
    co_await headers;
}

// Reads and drops the body until more than the limit has come, or it ends.
Task<> discardBody(std::shared_ptr<ReplyWatch> state, HealthCancellationToken token)
{
    qint64 total = 0;
    for (;;) {
        if (token.isCancelled())
            throw HealthOperationCancelled();
        if (!state->reply)
            co_return;
        total += state->reply->readAll().size();
        // Chunks of 200 and 55 bytes give 255 and reading goes on; one more byte makes 256 and
        // stops it. A finished reply ends the loop whatever its error, because the status was read
        // before.
        if (total > ApiTlsHealthProbe::kBodyReadLimit || state->reply->isFinished())
            co_return;
        // The promise is created after the reply was found unfinished and with no suspension in
        // between, so the next readyRead or finished signal finds it.
        state->progress = std::make_shared<Promise<void>>();
        const auto next = state->progress->future();
        co_await raceHealthCancellation([](Future<void> f) -> Task<> { co_await f; }(next), token);
    }
}

} // namespace

std::unique_ptr<HealthHttpClient> ApiTlsHealthProbe::createDefaultClient()
{
    auto client = std::make_unique<HealthHttpClient>();
    client->network = std::make_unique<QNetworkAccessManager>();
    // Qt aborts a transfer when no bytes move for this long. The same value is set again on the
    // request in run, which also covers clients from a factory.
    client->network->setTransferTimeout(int(std::chrono::duration_cast<std::chrono::milliseconds>(client->connectTimeout).count()));
    return client;
}

// Ends with a result for failures of the request too, by catching them and mapping them after
// cleanup. The context is used by reference across the waits, so the caller must keep it alive
// until the task ends.
Task<HealthProbeResult> ApiTlsHealthProbe::run(const HealthProbeContext &context, HealthCancellationToken token)
{
    const UtcTime startedAt = context.clock->now();
    const QUrl base = context.apiBaseUri;
    const QString host = normalizeHealthHostname(base.host());
    const auto result = [&](HealthReasonCode reason, HealthProbeStatus status, std::optional<int> httpStatus = std::nullopt,
                            bool withHost = true) {
        return probeResult(context, kind(), reason, startedAt, status, httpStatus, std::nullopt, withHost ? host : QString());
    };
    // Plain http is reported as skipped and not as failed, and no request is made. This test comes
    // before the one that rejects other schemes and an empty host.
    if (base.scheme() == QLatin1String("http"))
        co_return result(HealthReasonCode::apiLocalHttpSkipped, HealthProbeStatus::skipped);
    if (base.scheme() != QLatin1String("https") || host.isEmpty())
        co_return result(HealthReasonCode::apiConnectFailed, HealthProbeStatus::fail);

    Scheduler &scheduler = context.scheduler ? *context.scheduler : Scheduler::system();
    // Shared with the cancellation handler: closing happens once, whoever is first.
    std::shared_ptr<HealthHttpClient> client;
    std::exception_ptr failure;
    std::optional<int> status;
    auto state = std::make_shared<ReplyWatch>();
    HealthCancellationToken::Registration registration;
    // Aborting comes first, while the signal connections still exist, so that a suspended wait is
    // woken by the finished signal. Deletion is deferred because this may run inside a signal of
    // these objects. Emptying the pointers makes a second call harmless, and the null cases cover
    // a failure before the request began.
    const auto closeClient = [](const std::shared_ptr<ReplyWatch> &watched, std::shared_ptr<HealthHttpClient> &owned) {
        if (watched->reply)
            watched->reply->abort();
        if (watched->context)
            std::exchange(watched->context, nullptr)->deleteLater();
        if (owned && owned->network)
            owned->network.release()->deleteLater();
    };
    try {
        client = context.apiClientFactory ? std::shared_ptr<HealthHttpClient>(context.apiClientFactory())
                                          : std::shared_ptr<HealthHttpClient>(createDefaultClient());
        if (!client || !client->network)
            throw std::runtime_error("no API client");
        // The handler holds its own shared pointers to the same state and client, so what it
        // closes is seen as closed by the cleanup after the try block.
        registration = token.registerCancellationHandler([state, client, closeClient]() mutable -> Task<> {
            closeClient(state, client);
            co_return;
        });
        // Built from nothing but the host and port of the base: with port 8443 and path "/v1", the
        // request goes to port 8443 and path "/livez".
        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setHost(base.host());
        if (base.port() != -1)
            url.setPort(base.port());
        url.setPath(QStringLiteral("/livez"));
        QNetworkRequest request(url);
        // Redirects are not followed, so a 302 arrives as the status itself and is rejected below.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setSslConfiguration(client->ssl);
        request.setTransferTimeout(int(std::chrono::duration_cast<std::chrono::milliseconds>(client->connectTimeout).count()));
        state->reply = client->network->get(request);
        watch(state);
        // Headers and body are each given the full step time-out, so with 5 s the two waits
        // together can take nearly 10 s.
        co_await withTimeout(raceHealthCancellation(token.track(waitHeaders(state)), token), context.stepTimeout, scheduler);
        status = state->reply ? state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        co_await withTimeout(token.track(discardBody(state, token)), context.stepTimeout, scheduler);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, since the catch above stores the exception instead
    // of leaving.
    registration.dispose();
    closeClient(state, client);

    if (!failure) {
        // A 204 passes while 302 and 503 fail, with the status kept in the result. A time-out
        // while reading the body does not get here, even after a 200.
        const bool ok = *status >= 200 && *status <= 299;
        co_return result(ok ? HealthReasonCode::ok : HealthReasonCode::apiLivezStatusRejected,
                         ok ? HealthProbeStatus::pass : HealthProbeStatus::fail, status);
    }
    // Closing the client on cancellation fails the request itself first: that is still a cancellation.
    if (token.isCancelled())
        co_return result(HealthReasonCode::cancelled, HealthProbeStatus::skipped, std::nullopt, false);
    try {
        std::rethrow_exception(failure);
    } catch (const HealthOperationCancelled &) {
        co_return result(HealthReasonCode::cancelled, HealthProbeStatus::skipped, std::nullopt, false);
    } catch (const TimeoutError &) {
        co_return result(HealthReasonCode::apiResponseTimedOut, HealthProbeStatus::fail);
    } catch (...) {
    }
    // Failures that are neither a cancellation nor a step time-out get here, including the missing
    // client, and are sorted by their transport cause.
    switch (classifyTransportFailure(failure)) {
    case TransportFailureKind::timedOut: co_return result(HealthReasonCode::apiResponseTimedOut, HealthProbeStatus::fail);
    case TransportFailureKind::dnsFailure: co_return result(HealthReasonCode::apiDnsFailed, HealthProbeStatus::fail);
    case TransportFailureKind::certificateInvalid:
        co_return result(HealthReasonCode::apiCertificateInvalid, HealthProbeStatus::fail);
    case TransportFailureKind::tlsHandshakeFailed:
        co_return result(HealthReasonCode::apiTlsHandshakeFailed, HealthProbeStatus::fail);
    default: co_return result(HealthReasonCode::apiConnectFailed, HealthProbeStatus::fail);
    }
}

Task<HealthProbeResult> GatewayStreamHealthProbe::run(const HealthProbeContext &context, HealthCancellationToken token)
{
    // Serves both as the start time of the result and as the moment the frame's age is measured
    // against.
    const UtcTime now = context.clock->now();
    const auto verdict = [&](HealthReasonCode reason, HealthProbeStatus status) {
        return probeResult(context, kind(), reason, now, status);
    };
    if (token.isCancelled())
        co_return cancelledProbeResult(context, kind(), now);
    const auto &snapshot = context.gatewaySnapshot;
    switch (snapshot.state) {
    case GatewayConnectionState::connecting: co_return verdict(HealthReasonCode::gatewayNotConnected, HealthProbeStatus::fail);
    case GatewayConnectionState::reconnecting:
        // A rejected login is reported as its own reason, because the reconnecting state alone
        // would hide why the link was lost.
        co_return verdict(snapshot.lastDisconnectCategory == GatewayDisconnectCategory::authRejected
                              ? HealthReasonCode::gatewayAuthRejected
                              : HealthReasonCode::gatewayReconnecting,
                          HealthProbeStatus::fail);
    case GatewayConnectionState::connected: break;
    }
    // Connected, but no frame has arrived yet, so there is nothing to prove that the stream works.
    if (!snapshot.lastFrameAt)
        co_return verdict(HealthReasonCode::gatewayNotConnected, HealthProbeStatus::fail);
    const auto age = now - *snapshot.lastFrameAt;
    // With the default of 30 s, an age of exactly 30 s passes and 31 s is stale. A negative age
    // means the frame lies ahead of the clock, for instance after the clock was set back, and is
    // not accepted as fresh.
    if (age < Duration::zero() || age > m_freshness)
        co_return verdict(HealthReasonCode::gatewayStreamStale, HealthProbeStatus::fail);
    co_return verdict(HealthReasonCode::ok, HealthProbeStatus::pass);
}

} // namespace qavi
