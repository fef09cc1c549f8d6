/*
 * Sends queued health runs to the reporting service and records in the queue what became of each.
 * A flush takes the next ready entry, asks the authorizer whether its consent still holds, uploads
 * it through the transport, and then marks it uploaded, marks it terminal or schedules a retry.
 * Errors pass through one classifier whose transient or permanent verdict decides between the last
 * two. Concurrent flushes share one flight, and the pairing fence is tested again after waits
 * because it can close while the coroutine is suspended.
 */
#include "features/health/data/health_upload.h"

#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "features/health/data/health_wire.h"
#include "gen/qavi/music/v1/reporting_service_client.h"

#include <cmath>
#include <system_error>

namespace qavi {

// The reason goes into the text as its enum number, so a transient rateLimited failure reads
// "HealthDiagnosticUploadFailure(transient, 3)". Reordering HealthDiagnosticUploadReason changes
// these texts.
HealthDiagnosticUploadFailure::HealthDiagnosticUploadFailure(HealthDiagnosticUploadFailureKind kind,
                                                             HealthDiagnosticUploadReason reason)
    : std::runtime_error(QStringLiteral("HealthDiagnosticUploadFailure(%1, %2)")
                             .arg(kind == HealthDiagnosticUploadFailureKind::transient ? QStringLiteral("transient")
                                                                                        : QStringLiteral("permanent"))
                             .arg(int(reason))
                             .toStdString()),
      m_kind(kind), m_reason(reason)
{
}

namespace {

// Gives "null" for no cause and "unknown" for a thrown object that is not a std::exception, so the
// message can be built in either case.
QString causeText(const std::exception_ptr &cause)
{
    if (!cause)
        return QStringLiteral("null");
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace

// The base class is initialised before the members, so causeText reads the cause before it is
// moved into m_cause.
DiagnosticsBundleFailure::DiagnosticsBundleFailure(const QString &message, std::exception_ptr cause)
    : std::runtime_error(QString(u"DiagnosticsBundleFailure(" + message + u", cause: " + causeText(cause) + u")").toStdString()),
      m_message(message), m_cause(std::move(cause))
{
}

// Rethrows the stored error to sort it by type. Only transient verdicts are retried by the flush;
// a null or unrecognised error is permanent, so it cannot keep an entry in a retry cycle.
HealthDiagnosticUploadFailure classifyHealthDiagnosticUploadError(std::exception_ptr error)
{
    using Kind = HealthDiagnosticUploadFailureKind;
    using Reason = HealthDiagnosticUploadReason;
    const auto transient = [](Reason reason) { return HealthDiagnosticUploadFailure(Kind::transient, reason); };
    const auto permanent = [](Reason reason) { return HealthDiagnosticUploadFailure(Kind::permanent, reason); };
    if (!error)
        return permanent(Reason::unknown);
    try {
        std::rethrow_exception(error);
    } catch (const HealthDiagnosticUploadFailure &failure) {
        // Already classified errors pass unchanged, so the flush can classify again what a
        // transport threw without altering the verdict.
        return failure;
    } catch (const DiagnosticsBundleFailure &failure) {
        // A bundle failure is judged by its cause: one wrapping a TimeoutError becomes transient
        // with timeout, one without a cause is permanent.
        if (failure.cause())
            return classifyHealthDiagnosticUploadError(failure.cause());
        return permanent(Reason::unknown);
    } catch (const TimeoutError &) {
        return transient(Reason::timeout);
    } catch (const TransportFailureBase &) {
        return transient(Reason::unavailable);
    } catch (const std::system_error &) {
        return transient(Reason::unavailable);
    } catch (const ConnectError &failure) {
        switch (failure.code()) {
        case ConnectCode::unavailable:
        // A deadline reported by the server counts as unavailable; Reason::timeout is given only
        // for a TimeoutError.
        case ConnectCode::deadlineExceeded: return transient(Reason::unavailable);
        case ConnectCode::internal:
        case ConnectCode::unknown: return transient(Reason::serverFailure);
        case ConnectCode::resourceExhausted: return transient(Reason::rateLimited);
        case ConnectCode::unauthenticated:
        case ConnectCode::permissionDenied: return permanent(Reason::unauthorized);
        case ConnectCode::invalidArgument:
        case ConnectCode::failedPrecondition: return permanent(Reason::invalid);
        case ConnectCode::notFound: return permanent(Reason::notFound);
        case ConnectCode::alreadyExists: return permanent(Reason::conflict);
        default: return permanent(Reason::unknown);
        }
    } catch (...) {
        return permanent(Reason::unknown);
    }
}

Duration HealthDiagnosticRetryPolicy::nextDelay(int attemptCount, const SecureRandomBytes &random)
{
    // Clamped so that a negative count acts as 0 and a huge one cannot overflow the power.
    const int exponent = std::clamp(attemptCount, 0, 30);
    // In milliseconds: attempt 0 gives 5000, attempt 3 gives 40000, and attempt 10 would give
    // 5120000 but is capped at 3600000.
    const double base = std::min(5000.0 * std::pow(2.0, exponent), 3600000.0);
    // The jitter is added after the cap, so a capped delay can still exceed an hour. At attempt 0
    // the spread is 1000: a random fraction of 0 gives 4000 ms, 0.5 gives 5000 ms.
    const double spread = 0.2 * base;
    double delay = base;
    if (spread != 0.0)
        delay = base + (secureRandomFraction(random) * 2.0 * spread - spread);
    const auto ms = std::max<qint64>(0, qint64(std::round(delay)));
    return std::chrono::milliseconds(ms);
}

Task<HealthDiagnosticUploadAuthorization> ConsentHealthDiagnosticUploadAuthorizer::allowsEntryUpload(
    HealthDiagnosticQueueEntry entry)
{
    using Reason = HealthDiagnosticUploadAuthorizationReason;
    // Starts as denied, so a basis that matches no case below is refused.
    HealthDiagnosticUploadAuthorization answer{false, Reason::denied};
    try {
        switch (entry.run.consentBasis) {
        case HealthConsentBasis::standingTelemetry:
            // Asked at upload time, not when the run was queued, so consent withdrawn in between
            // stops the upload. A missing callback counts as withdrawn.
            answer = m_standing && m_standing() ? HealthDiagnosticUploadAuthorization{true, Reason::standingConsent}
                                                : HealthDiagnosticUploadAuthorization{false, Reason::standingConsentWithdrawn};
            break;
        case HealthConsentBasis::temporarySupportSession: {
            std::optional<bool> permitted;
            if (m_temporarySupport)
                permitted = co_await m_temporarySupport(entry);
            // No callback and an unknown answer both end here as expired, which makes the flush
            // remove the entry.
            answer = permitted.value_or(false)
                ? HealthDiagnosticUploadAuthorization{true, Reason::temporarySupportSession}
                : HealthDiagnosticUploadAuthorization{false, Reason::temporarySupportSessionExpired};
            break;
        }
        case HealthConsentBasis::oneShotDiagnostics:
            answer = {true, Reason::oneShotDiagnostics};
            break;
        }
    } catch (...) {
        // A consent check that throws is a refusal; the error does not reach the caller.
        answer = {false, Reason::denied};
    }
    co_return answer;
}

Task<HealthDiagnosticUploadResponse> ReportingHealthDiagnosticUploadTransport::upload(HealthDiagnosticRun run)
{
    music::v1::ReportHealthDiagnosticRunResponse response;
    try {
        music::v1::ReportHealthDiagnosticRunRequest request;
        *request.mutable_run() = healthDiagnosticRunToProto(run);
        response = co_await music::v1::ReportingServiceClient(*m_transport).reportHealthDiagnosticRun(request);
    } catch (...) {
        // Building the request is inside the try too, so conversion errors also leave as
        // HealthDiagnosticUploadFailure, as the interface promises.
        throw classifyHealthDiagnosticUploadError(std::current_exception());
    }
    co_return HealthDiagnosticUploadResponse{QString::fromStdString(response.run_id())};
}

Task<HealthDiagnosticUploadResponse> StandingConsentHealthDiagnosticUploadTransport::upload(HealthDiagnosticRun run)
{
    // Only standing-telemetry runs are tested here; runs with another basis go straight to the
    // inner transport. The refusal is permanent, so the flush does not retry it.
    if (run.consentBasis == HealthConsentBasis::standingTelemetry && !(m_standing && m_standing()))
        throw HealthDiagnosticUploadFailure(HealthDiagnosticUploadFailureKind::permanent,
                                            HealthDiagnosticUploadReason::unauthorized);
    co_return co_await m_inner->upload(std::move(run));
}

// Expects the entry as returned by the mark call, since an older copy would not show the new
// state. An entry that is not complete stays queued. Both arguments are references and must live
// until the task ends.
Task<> removeIfComplete(HealthDiagnosticQueue &queue, const HealthDiagnosticQueueEntry &updated)
{
    if (updated.isComplete())
        co_await queue.remove(updated.run.runId);
}

// Keeps plain pointers to the queue, transport, clock and authorizer, so they must outlive the
// uploader.
HealthDiagnosticQueueUploader::HealthDiagnosticQueueUploader(HealthDiagnosticQueue &queue,
                                                             HealthDiagnosticUploadTransport &transport,
                                                             const HealthClock &clock,
                                                             HealthDiagnosticUploadAuthorizer &authorizer,
                                                             SecureRandomBytes random)
    : m_queue(&queue), m_transport(&transport), m_clock(&clock), m_authorizer(&authorizer), m_random(std::move(random))
{
}

Task<HealthDiagnosticFlushResult> HealthDiagnosticQueueUploader::flush()
{
    return m_flight.run([this] { return runFlush(); });
}

Task<HealthDiagnosticFlushResult> HealthDiagnosticQueueUploader::flushIncluding(QString runId)
{
    auto result = co_await flush();
    // Never tried and not settled: the flush joined above had passed the run by.
    const auto entry = m_queue->entryFor(runId);
    // An attempt count above 0 or a set next attempt means the run had its turn and must wait for
    // its retry time. Otherwise one more flush is made, not a loop, so the run can still be
    // untried afterwards if an earlier entry stops that flush.
    if (entry && !entry->healthUploaded && !entry->healthTerminal && entry->attemptCount == 0 && !entry->nextAttemptAt
        && !m_fence->isClosed())
        result = co_await flush();
    co_return result;
}

Task<HealthDiagnosticFlushResult> HealthDiagnosticQueueUploader::runFlush()
{
    // The fence and the queue outlive every flush of this uploader (the coordinator drains them).
    const auto fence = m_fence;
    co_await m_queue->load();
    // Read once for the whole flush: readiness and retry times are both measured from this moment,
    // so an entry that falls due during the flush waits for a later one.
    const UtcTime now = m_clock->now();
    int dropped = 0;
    int uploaded = 0;
    bool retryScheduled = false;
    while (!fence->isClosed()) {
        const auto next = co_await m_queue->nextReady(now, HealthQueueArtifact::health);
        if (!next || fence->isClosed())
            break;
        const QString runId = next->run.runId;
        HealthDiagnosticUploadAuthorization authorization;
        try {
            authorization = co_await m_authorizer->allowsEntryUpload(*next);
        } catch (...) {
            authorization = {};
        }
        if (fence->isClosed())
            break;
        if (!authorization.allowed) {
            // Removed outright, so nextReady cannot return the same refused entry again on the
            // next turn.
            co_await m_queue->remove(runId);
            ++dropped;
            continue;
        }

        std::exception_ptr failure;
        bool stop = false;
        try {
            const auto response = co_await m_transport->upload(next->run);
            // The pairing was released during the call, so the outcome is not written to the
            // queue.
            if (fence->isClosed()) {
                stop = true;
            } else if (!response.runId.isEmpty() && response.runId != runId) {
                const auto updated = co_await m_queue->markHealthTerminal(runId);
                co_await removeIfComplete(*m_queue, updated);
                ++dropped;
            } else {
                const auto updated = co_await m_queue->markHealthUploaded(runId);
                co_await removeIfComplete(*m_queue, updated);
                ++uploaded;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (stop)
            break;
        if (!failure)
            continue;

        bool notFound = false;
        try {
            std::rethrow_exception(failure);
        } catch (const HealthQueueEntryNotFound &) {
            // The entry left the queue before its outcome could be recorded. Nothing is left to
            // update, so it counts as neither uploaded nor dropped.
            notFound = true;
        } catch (...) {
        }
        if (notFound)
            continue; // the loop re-tests the fence
        if (fence->isClosed())
            break;
        const auto classified = classifyHealthDiagnosticUploadError(failure);
        // next is the copy read before the upload, so its count excludes the attempt that just
        // failed. Counts 0 to 7 are rescheduled; at 8 even a transient error falls through to
        // terminal.
        if (classified.kind() == HealthDiagnosticUploadFailureKind::transient
            && next->attemptCount < HealthDiagnosticRetryPolicy::kMaxAttempts) {
            try {
                co_await m_queue->recordArtifactRetry(HealthQueueArtifact::health,
                                                      now + HealthDiagnosticRetryPolicy::nextDelay(next->attemptCount, m_random),
                                                      runId);
                retryScheduled = true;
                // One rescheduled entry ends the flush, so the entries behind it are not sent into
                // the same outage.
                break;
            } catch (const HealthQueueEntryNotFound &) {
                continue;
            }
        }
        try {
            const auto updated = co_await m_queue->markHealthTerminal(runId);
            co_await removeIfComplete(*m_queue, updated);
            ++dropped;
            // A permanent failure ends the flush as well; later entries wait for the next one.
            break;
        } catch (const HealthQueueEntryNotFound &) {
            continue;
        }
    }
    HealthDiagnosticFlushResult result;
    // The most pressing outcome wins: two uploads followed by a rescheduled third report
    // retryScheduled, not uploaded.
    result.status = retryScheduled ? HealthDiagnosticFlushStatus::retryScheduled
        : dropped > 0              ? HealthDiagnosticFlushStatus::dropped
        : uploaded > 0             ? HealthDiagnosticFlushStatus::uploaded
                                   : HealthDiagnosticFlushStatus::idle;
    // Counts everything still queued, including entries that are not due yet.
    result.pendingCount = int(m_queue->entries().size());
    co_return result;
}

} // namespace qavi
