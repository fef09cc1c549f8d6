#pragma once

#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "features/health/data/health_queue.h"

#include <exception>
#include <functional>
#include <memory>

namespace qavi {

class ApiTransport;

enum class HealthDiagnosticUploadFailureKind { transient, permanent };
enum class HealthDiagnosticUploadReason {
    timeout,
    unavailable,
    serverFailure,
    rateLimited,
    unauthorized,
    invalid,
    notFound,
    conflict,
    unknown
};

class HealthDiagnosticUploadFailure : public std::runtime_error {
public:
    HealthDiagnosticUploadFailure(HealthDiagnosticUploadFailureKind kind, HealthDiagnosticUploadReason reason);
    HealthDiagnosticUploadFailureKind kind() const { return m_kind; }
    HealthDiagnosticUploadReason reason() const { return m_reason; }

private:
    HealthDiagnosticUploadFailureKind m_kind;
    HealthDiagnosticUploadReason m_reason;
};

// A log bundle that could not be read or sent; text "DiagnosticsBundleFailure(<message>, cause: <cause>)".
class DiagnosticsBundleFailure : public std::runtime_error {
public:
    explicit DiagnosticsBundleFailure(const QString &message, std::exception_ptr cause = nullptr);
    const QString &message() const { return m_message; }
    std::exception_ptr cause() const { return m_cause; }

private:
    QString m_message;
    std::exception_ptr m_cause;
};

// The guard forbade the send (pairing released or the run left the queue).
class DiagnosticsBundleFenced : public std::runtime_error {
public:
    DiagnosticsBundleFenced() : std::runtime_error("DiagnosticsBundleFenced()") {}
};

HealthDiagnosticUploadFailure classifyHealthDiagnosticUploadError(std::exception_ptr error);

// 5 s doubling to at most 3600 s, plus or minus 20 %, at most 8 rescheduled attempts.
struct HealthDiagnosticRetryPolicy {
    static constexpr int kMaxAttempts = 8;
    static Duration nextDelay(int attemptCount, const SecureRandomBytes &random);
};

enum class HealthDiagnosticUploadAuthorizationReason {
    standingConsent,
    standingConsentWithdrawn,
    oneShotDiagnostics,
    temporarySupportSession,
    temporarySupportSessionExpired,
    denied
};

struct HealthDiagnosticUploadAuthorization {
    bool allowed = false;
    HealthDiagnosticUploadAuthorizationReason reason = HealthDiagnosticUploadAuthorizationReason::denied;
};

class HealthDiagnosticUploadAuthorizer {
public:
    virtual ~HealthDiagnosticUploadAuthorizer() = default;
    virtual Task<HealthDiagnosticUploadAuthorization> allowsEntryUpload(HealthDiagnosticQueueEntry entry) = 0;
};

// Whether a queued run's consent still allows its upload.
class ConsentHealthDiagnosticUploadAuthorizer final : public HealthDiagnosticUploadAuthorizer {
public:
    using StandingConsent = std::function<bool()>;
    // True, false, or none (nothing known: not allowed).
    using TemporarySupportCheck = std::function<Task<std::optional<bool>>(HealthDiagnosticQueueEntry)>;

    ConsentHealthDiagnosticUploadAuthorizer(StandingConsent standing, TemporarySupportCheck temporarySupport)
        : m_standing(std::move(standing)), m_temporarySupport(std::move(temporarySupport))
    {
    }
    Task<HealthDiagnosticUploadAuthorization> allowsEntryUpload(HealthDiagnosticQueueEntry entry) override;

private:
    StandingConsent m_standing;
    TemporarySupportCheck m_temporarySupport;
};

struct HealthDiagnosticUploadResponse {
    QString runId;
};

class HealthDiagnosticUploadTransport {
public:
    virtual ~HealthDiagnosticUploadTransport() = default;
    // Fails only with HealthDiagnosticUploadFailure.
    virtual Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun run) = 0;
};

// ReportHealthDiagnosticRun over the reporting service's device-authenticated transport.
class ReportingHealthDiagnosticUploadTransport final : public HealthDiagnosticUploadTransport {
public:
    explicit ReportingHealthDiagnosticUploadTransport(ApiTransport &transport) : m_transport(&transport) {}
    Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun run) override;

private:
    ApiTransport *m_transport;
};

// Refuses a standing-consent run once the venue's standing consent is off, without a call.
class StandingConsentHealthDiagnosticUploadTransport final : public HealthDiagnosticUploadTransport {
public:
    StandingConsentHealthDiagnosticUploadTransport(HealthDiagnosticUploadTransport &inner, std::function<bool()> standing)
        : m_inner(&inner), m_standing(std::move(standing))
    {
    }
    Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun run) override;

private:
    HealthDiagnosticUploadTransport *m_inner;
    std::function<bool()> m_standing;
};

enum class HealthDiagnosticFlushStatus { idle, uploaded, dropped, retryScheduled };
struct HealthDiagnosticFlushResult {
    HealthDiagnosticFlushStatus status = HealthDiagnosticFlushStatus::idle;
    int pendingCount = 0;
};

// Sends the queued health runs in queue order, one call per run, and records each outcome.
class HealthDiagnosticQueueUploader {
public:
    HealthDiagnosticQueueUploader(HealthDiagnosticQueue &queue, HealthDiagnosticUploadTransport &transport,
                                  const HealthClock &clock, HealthDiagnosticUploadAuthorizer &authorizer,
                                  SecureRandomBytes random = systemSecureRandomBytes);

    HealthDiagnosticQueue &queue() const { return *m_queue; }
    const HealthClock &clock() const { return *m_clock; }
    HealthDiagnosticUploadAuthorizer &authorizer() const { return *m_authorizer; }
    const SecureRandomBytes &random() const { return m_random; }
    // Shared with the bundle correlation and the coordinator.
    const std::shared_ptr<HealthPairingFence> &fence() const { return m_fence; }

    // Joins the flush in flight, if any.
    Task<HealthDiagnosticFlushResult> flush();
    // A flush that gives the run its turn: joins the flush in flight, and flushes once more when
    // that one had already looked at the queue before the run was in it.
    Task<HealthDiagnosticFlushResult> flushIncluding(QString runId);

private:
    Task<HealthDiagnosticFlushResult> runFlush();

    HealthDiagnosticQueue *m_queue;
    HealthDiagnosticUploadTransport *m_transport;
    const HealthClock *m_clock;
    HealthDiagnosticUploadAuthorizer *m_authorizer;
    SecureRandomBytes m_random;
    std::shared_ptr<HealthPairingFence> m_fence = std::make_shared<HealthPairingFence>();
    SingleFlight<HealthDiagnosticFlushResult> m_flight;
};

// Removes the entry when it is complete; a vanished entry is ignored.
Task<> removeIfComplete(HealthDiagnosticQueue &queue, const HealthDiagnosticQueueEntry &updated);

} // namespace qavi
