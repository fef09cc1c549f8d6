#pragma once

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "features/gateway/domain/gateway_connection_snapshot.h"
#include "features/health/data/health_cancellation.h"
#include "features/health/domain/health_model.h"

#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace qavi {

class HealthTrackSelector;
class HealthDecoderAdapter;
class HealthCdnAccess;

// The HTTP client of the API probe: its own network access and the TLS trust to use.
struct HealthHttpClient {
    std::unique_ptr<QNetworkAccessManager> network;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    Duration connectTimeout = std::chrono::seconds(15);
    ~HealthHttpClient();
};

// The inputs of one run, made fresh for every run.
struct HealthProbeContext {
    QUrl apiBaseUri;
    GatewayConnectionSnapshot gatewaySnapshot;
    const HealthClock *clock = nullptr;
    // Bounds every probe step (the system scheduler, or a test's virtual one).
    Scheduler *scheduler = nullptr;
    QString appVersion;
    QString platform;
    std::function<std::unique_ptr<HealthHttpClient>()> apiClientFactory;
    // The audio client and fetch policy of the CDN probe; none when no client can be made.
    std::function<std::shared_ptr<HealthCdnAccess>()> cdnAccessFactory;
    std::shared_ptr<HealthTrackSelector> trackSelector;
    QString cacheRoot;
    // May be empty: the decoder probe then reports that no test player could be made.
    std::function<std::unique_ptr<HealthDecoderAdapter>()> decoderAdapterFactory;
    std::optional<ScopedAppLogger> logger;
    bool playbackActive = false;
    Duration stepTimeout = std::chrono::seconds(4);
};

class HealthProbe {
public:
    virtual ~HealthProbe() = default;
    virtual HealthProbeKind kind() const = 0;
    virtual Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) = 0;
};

// A result ending now on the context's clock.
HealthProbeResult probeResult(const HealthProbeContext &context, HealthProbeKind kind, HealthReasonCode reason,
                              UtcTime startedAt, HealthProbeStatus status, std::optional<int> httpStatus = std::nullopt,
                              std::optional<qint64> bytesRead = std::nullopt, const QString &endpointHostname = {});
HealthProbeResult cancelledProbeResult(const HealthProbeContext &context, HealthProbeKind kind, UtcTime startedAt,
                                       const QString &endpointHostname = {});

// Runs the five probes one after the other under a 20 s deadline and always gives five results.
class HealthDiagnosticsRunner {
public:
    static constexpr Duration kDeadline = std::chrono::seconds(20);
    static constexpr Duration kDrainBound = std::chrono::milliseconds(250);

    HealthDiagnosticsRunner(std::vector<std::shared_ptr<HealthProbe>> probes, std::optional<ScopedAppLogger> logger = {});

    // Never fails.
    Task<HealthDiagnosticRun> run(std::shared_ptr<const HealthProbeContext> context, HealthCancellationToken token,
                                  HealthConsentBasis consentBasis, QString runId, HealthDiagnosticTrigger trigger);

private:
    std::map<HealthProbeKind, std::shared_ptr<HealthProbe>> m_probes;
    std::optional<ScopedAppLogger> m_logger;
};

} // namespace qavi
