#pragma once

#include "features/health/data/health_runner.h"

namespace qavi {

// One small unauthenticated HTTPS request to the API's "/livez".
class ApiTlsHealthProbe final : public HealthProbe {
public:
    static constexpr qint64 kBodyReadLimit = 255;
    HealthProbeKind kind() const override { return HealthProbeKind::apiTls; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override;

    // The default client: the platform's TLS trust, a 15 s connection time-out.
    static std::unique_ptr<HealthHttpClient> createDefaultClient();
};

// Judges the gateway connection from the snapshot captured in the run's context.
class GatewayStreamHealthProbe final : public HealthProbe {
public:
    explicit GatewayStreamHealthProbe(Duration freshness = std::chrono::seconds(30)) : m_freshness(freshness) {}
    HealthProbeKind kind() const override { return HealthProbeKind::gatewayStream; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override;

private:
    Duration m_freshness;
};

} // namespace qavi
