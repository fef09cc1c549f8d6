#pragma once

// Builds the health queue and coordinator of one paired device with everything they need, and
// reacts to consent revocation, the end of a support session and unpairing, also while (or
// before) the coordinator is being built.

#include "features/health/data/health_cdn_probe.h"
#include "features/health/data/health_coordinator.h"
#include "features/health/data/health_local_probes.h"

#include <QUrl>

namespace qavi {

class ApiTransport;
class PreferencesStore;
class ReportingService;

// "<storage folder>/reporting/health_diagnostic_queue.json".
QString healthDiagnosticQueuePath(const QString &deviceStorageFolder);

// A support session's lease as the health code sees it.
struct HealthSupportLease {
    QString sessionId;
    bool active = false;
};

class HealthDiagnosticsWiring {
public:
    // What the per-run probe context is made of, read at each run.
    struct ContextInputs {
        std::function<QUrl()> apiBaseUri;
        std::function<GatewayConnectionSnapshot()> gatewaySnapshot;
        std::function<std::unique_ptr<HealthHttpClient>()> apiClientFactory;
        std::function<std::shared_ptr<HealthCdnAccess>()> cdnAccessFactory;
        std::shared_ptr<HealthTrackSelector> trackSelector;
        std::function<QString()> cacheRoot;
        std::function<std::unique_ptr<HealthDecoderAdapter>()> decoderAdapterFactory;
        std::function<bool()> playbackActive;
        std::function<std::optional<ScopedAppLogger>()> logger;
    };

    struct Inputs {
        QString deviceId; // empty: no paired device
        std::function<bool()> standingConsent;
        HealthDiagnosticUploadAuthorizer *authorizerOverride = nullptr; // tests
        ConsentHealthDiagnosticUploadAuthorizer::TemporarySupportCheck temporarySupportCheck;
        ApiTransport *reportingTransport = nullptr;
        LogProvenance provenance = LogProvenance::device(QString(), QString());
        DiagnosticsBundleUploader::ChunkReader logChunks;
        PreferencesStore *preferences = nullptr;
        HealthGatewayFeed *gateway = nullptr;
        EventStream<PlaybackIncidentOutcome> incidentOutcomes;
        EventStream<Duration> positions;
        ReportingService *reporting = nullptr;
        ContextInputs context;
        // The five probes in their order when empty.
        std::vector<std::shared_ptr<HealthProbe>> probes;
        std::optional<ScopedAppLogger> logger;
        Scheduler *scheduler = nullptr;
        const Clock *systemClock = nullptr;
    };

    // `queue` is the device's queue; `queueReady` completes once it is loaded.
    HealthDiagnosticsWiring(std::shared_ptr<HealthDiagnosticQueue> queue, Future<void> queueReady,
                            PreferencesStore *preferences, QString deviceId);
    ~HealthDiagnosticsWiring();

    // The listeners: safe before, during and after build().
    void onStandingConsentChanged(bool granted);
    void onSupportSessionChanged(const std::optional<HealthSupportLease> &previous,
                                 const std::optional<HealthSupportLease> &next);
    void onPairedDeviceChanged(const std::optional<QString> &previousDeviceId, const std::optional<QString> &nextDeviceId);

    // Builds, binds and starts the coordinator, and registers its flush with the reporting service.
    Task<HealthDiagnosticsCoordinator *> build(Inputs inputs);
    HealthDiagnosticsCoordinator *coordinator() const { return m_coordinator.get(); }

    // Disposes the coordinator and removes the flush hook.
    Task<> dispose();

private:
    Task<> afterQueue(std::function<Task<>(HealthDiagnosticQueue &)> action);

    std::shared_ptr<HealthDiagnosticQueue> m_queue;
    Future<void> m_queueReady;
    PreferencesStore *m_preferences;
    QString m_deviceId;
    ReportingService *m_reporting = nullptr;
    std::unique_ptr<ReportingHealthDiagnosticUploadTransport> m_reportingTransport;
    std::unique_ptr<HealthDiagnosticUploadTransport> m_nullTransport;
    std::unique_ptr<StandingConsentHealthDiagnosticUploadTransport> m_transport;
    std::unique_ptr<ConsentHealthDiagnosticUploadAuthorizer> m_authorizer;
    std::unique_ptr<HealthDiagnosticQueueUploader> m_uploader;
    std::unique_ptr<CorrelatedDiagnosticsUploader> m_bundleInner;
    std::unique_ptr<StandingConsentBundleUploader> m_bundles;
    std::unique_ptr<HealthDiagnosticBundleCorrelation> m_correlation;
    std::unique_ptr<HealthDiagnosticsRunner> m_runner;
    std::unique_ptr<HealthDiagnosticCounterStore> m_counters;
    std::unique_ptr<HealthDiagnosticsCoordinator> m_coordinator;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
