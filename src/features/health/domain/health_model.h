#pragma once

// The values that describe a health diagnostic run: the five probes' results, the enumerations
// every part of the health code shares (their order and spelling are stored in the queue file),
// the coordinator's answers, the clock of the health code and the pairing fence.

#include "core/async/clock.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace qavi {

enum class HealthProbeKind { apiTls, gatewayStream, signedAudioCdn, cacheReadWrite, localDecoder };
enum class HealthProbeStatus { pass, degraded, fail, skipped };
enum class HealthDiagnosticTrigger { startup, playbackFailure, remoteRequest, userRequest, periodic, temporarySupport };
enum class HealthConsentBasis { standingTelemetry, oneShotDiagnostics, temporarySupportSession };
enum class HealthReasonCode {
    ok,
    timedOut,
    cancelled,
    probeInternalError,
    notApplicable,
    apiLocalHttpSkipped,
    apiDnsFailed,
    apiTlsHandshakeFailed,
    apiCertificateInvalid,
    apiConnectFailed,
    apiLivezStatusRejected,
    apiResponseTimedOut,
    gatewayReconnecting,
    gatewayNotConnected,
    gatewayStreamStale,
    gatewayAuthRejected,
    cdnNoTrackAvailable,
    cdnHandleFailed,
    cdnSignedUrlRejected,
    cdnDnsFailed,
    cdnTlsHandshakeFailed,
    cdnConnectFailed,
    cdnRangeRejected,
    cdnRangeIgnored,
    cdnEmptyRange,
    cdnResponseTimedOut,
    cachePathUnavailable,
    cacheInsufficientSpace,
    cacheWriteFailed,
    cacheFlushFailed,
    cacheReadFailed,
    cacheContentMismatch,
    cacheCleanupFailed,
    decoderBusy,
    decoderUnsupported,
    decoderAssetMissing,
    decoderInitFailed,
    decoderLoadFailed,
    decoderTimedOut,
};
enum class HealthRunAdmissionStatus { accepted, coalesced, busy, superseded, denied, cooldown, dailyCap };
enum class HealthRunDelivery { delivered, queuedForRetry };
enum class HealthSuspensionResult { drained, alreadySuspended };

inline constexpr std::array kHealthProbeKinds{HealthProbeKind::apiTls, HealthProbeKind::gatewayStream,
                                              HealthProbeKind::signedAudioCdn, HealthProbeKind::cacheReadWrite,
                                              HealthProbeKind::localDecoder};

// The stored names ("apiTls", "pass", "userRequest", …): exactly the value names.
QString healthName(HealthProbeKind value);
QString healthName(HealthProbeStatus value);
QString healthName(HealthDiagnosticTrigger value);
QString healthName(HealthConsentBasis value);
QString healthName(HealthReasonCode value);
QString healthName(HealthRunAdmissionStatus value);

// The value of a stored name; none for any other text.
template<typename E>
std::optional<E> healthValueFromName(QStringView name);

// "api_tls", "gateway_stream", … for log messages.
QString healthProbeLogLabel(HealthProbeKind kind);

bool isAutomaticHealthTrigger(HealthDiagnosticTrigger trigger);

// A plain lower-case DNS name, or empty: URLs, ports, IP literals and odd characters give empty.
QString normalizeHealthHostname(const QString &text);

// A source of cryptographically secure bytes (n bytes per call).
using SecureRandomBytes = std::function<QByteArray(int count)>;
// The system's secure source (the kernel's random source).
QByteArray systemSecureRandomBytes(int count);
// A uniform fraction in [0, 1) from 8 secure bytes.
double secureRandomFraction(const SecureRandomBytes &random);
// A uniform integer in [0, bound) (bound > 0).
quint32 secureRandomBelow(const SecureRandomBytes &random, quint32 bound);

// A version-4 UUID in its 8-4-4-4-12 lower-case text form.
QString createHealthRunId(const SecureRandomBytes &random);

struct HealthProbeResult {
    HealthProbeKind kind = HealthProbeKind::apiTls;
    HealthProbeStatus status = HealthProbeStatus::skipped;
    HealthReasonCode reason = HealthReasonCode::notApplicable;
    UtcTime startedAt{};
    UtcTime completedAt{};
    std::optional<int> httpStatus;
    std::optional<qint64> bytesRead;
    // Always normalised (see normalizeHealthHostname).
    QString endpointHostname;

    static HealthProbeResult make(HealthProbeKind kind, HealthProbeStatus status, HealthReasonCode reason,
                                  UtcTime startedAt, UtcTime completedAt, std::optional<int> httpStatus = std::nullopt,
                                  std::optional<qint64> bytesRead = std::nullopt, const QString &endpointHostname = {});

    // Whole milliseconds from start to end, clamped to 0..600000.
    qint64 durationMs() const;
    HealthProbeResult copyWith(HealthReasonCode newReason, std::optional<HealthProbeStatus> newStatus = std::nullopt) const;

    bool operator==(const HealthProbeResult &) const = default;
};

struct HealthDiagnosticRun {
    QString runId;
    HealthDiagnosticTrigger trigger = HealthDiagnosticTrigger::userRequest;
    HealthConsentBasis consentBasis = HealthConsentBasis::oneShotDiagnostics;
    QString appVersion;
    QString platform;
    UtcTime startedAt{};
    UtcTime completedAt{};
    std::vector<HealthProbeResult> probeResults;

    bool operator==(const HealthDiagnosticRun &) const = default;
};

struct HealthRunCompletion {
    HealthDiagnosticRun run;
    HealthRunDelivery delivery = HealthRunDelivery::queuedForRetry;
};

// The clock of the health code.
class HealthClock {
public:
    virtual ~HealthClock() = default;
    virtual UtcTime now() const = 0;
};

// A health clock over one of the player's clocks (the system's, or a test's manual one).
class ClockHealthClock final : public HealthClock {
public:
    explicit ClockHealthClock(const Clock &clock) : m_clock(&clock) {}
    UtcTime now() const override { return m_clock->utcNow(); }

private:
    const Clock *m_clock;
};

// The service's time while a support session gives an estimate of it, else the computer's clock.
class SupportAwareHealthClock final : public HealthClock {
public:
    using ServerNow = std::function<std::optional<UtcTime>()>;
    SupportAwareHealthClock(ServerNow serverNow, const Clock &fallback)
        : m_serverNow(std::move(serverNow)), m_fallback(&fallback)
    {
    }
    UtcTime now() const override
    {
        if (m_serverNow)
            if (const auto server = m_serverNow())
                return *server;
        return m_fallback->utcNow();
    }

private:
    ServerNow m_serverNow;
    const Clock *m_fallback;
};

// Closed once when the pairing is released; every upload step tests it. Never reopens.
class HealthPairingFence {
public:
    bool isClosed() const { return m_closed; }
    void close() { m_closed = true; }

private:
    bool m_closed = false;
};

// The automatic-run counters of one device.
struct HealthDiagnosticCounters {
    std::optional<UtcTime> lastAutomaticAt;
    std::optional<UtcTime> automaticDay;
    int automaticRuns = 0;

    HealthDiagnosticCounters recordAutomatic(UtcTime now) const;
    bool operator==(const HealthDiagnosticCounters &) const = default;
};

// Midnight UTC of the instant's UTC date.
UtcTime utcMidnightOf(UtcTime time);

} // namespace qavi
