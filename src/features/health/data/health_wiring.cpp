/*
 * Assembles the health diagnostics objects of one device and passes consent, support and pairing
 * changes on to them. build waits for the queue to load, creates the transports, uploaders, runner
 * and counters, and last the coordinator that is given them, which it then binds, starts and hooks
 * into the reporting flush. The listeners also work without a coordinator: they spawn purges that
 * wait for the same queue through afterQueue. The shared flag m_alive tells a waiting build or a
 * late flush hook that the object is gone.
 */
#include "features/health/data/health_wiring.h"

#include "core/async/spawn.h"
#include "core/platform/platform_identity.h"
#include "core/storage/preferences_store.h"
#include "features/health/data/health_network_probes.h"
#include "features/reporting/data/reporting_service.h"

#include <QDir>

namespace qavi {

// Only joins the path; neither the folder nor the file is created here.
QString healthDiagnosticQueuePath(const QString &deviceStorageFolder)
{
    return QDir(QDir(deviceStorageFolder).filePath(QStringLiteral("reporting")))
        .filePath(QStringLiteral("health_diagnostic_queue.json"));
}

namespace {

// Stands in for the reporting transport when none is given: every upload fails for a while.
class UnavailableUploadTransport final : public HealthDiagnosticUploadTransport {
public:
    Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun) override
    {
        throw HealthDiagnosticUploadFailure(HealthDiagnosticUploadFailureKind::transient,
                                            HealthDiagnosticUploadReason::unavailable);
        // Never reached, but a co_return is what makes this function a coroutine, so the exception
        // travels through the returned Task.
        co_return HealthDiagnosticUploadResponse{};
    }
};

// Takes the bundle uploader's place when build has no reporting transport or the provenance is not
// a device's. Every upload fails with the same message.
class UnavailableBundleUploader final : public CorrelatedDiagnosticsUploader {
public:
    Task<QString> uploadCorrelated(DiagnosticsTrigger, Guard, QString, std::optional<QString>) override
    {
        throw DiagnosticsBundleFailure(QStringLiteral("on-disk logging is not running"));
        co_return QString();
    }
};

// Counters kept in memory where no preferences are given (they then restart with the process).
class MemoryCounterStore final : public HealthDiagnosticCounterStore {
public:
    // The string argument is ignored by load, save and clear alike: one instance holds a single
    // set of counters.
    Task<HealthDiagnosticCounters> load(QString) override
    {
        // A copy: the coroutine's return would move the kept counters out.
        HealthDiagnosticCounters counters = m_counters;
        co_return counters;
    }
    Task<> save(QString, HealthDiagnosticCounters counters) override
    {
        m_counters = counters;
        co_return;
    }
    Task<> clear(QString) override
    {
        m_counters = {};
        co_return;
    }

private:
    HealthDiagnosticCounters m_counters;
};

} // namespace

HealthDiagnosticsWiring::HealthDiagnosticsWiring(std::shared_ptr<HealthDiagnosticQueue> queue, Future<void> queueReady,
                                                 PreferencesStore *preferences, QString deviceId)
    : m_queue(std::move(queue)), m_queueReady(std::move(queueReady)), m_preferences(preferences),
      m_deviceId(std::move(deviceId))
{
}

// The flag goes down first, so that a build still waiting for the queue, or a flush hook that runs
// later, sees it and keeps away from the destroyed members.
HealthDiagnosticsWiring::~HealthDiagnosticsWiring()
{
    *m_alive = false;
    // dispose() sets m_reporting to null, so after it the hook is not removed a second time.
    if (m_reporting && m_coordinator)
        m_reporting->removeFlushHook(this);
}

Task<> HealthDiagnosticsWiring::afterQueue(std::function<Task<>(HealthDiagnosticQueue &)> action)
{
    // The copies live in the coroutine frame, so this object may be destroyed during the wait:
    // after the co_await no member is touched. action is taken by value for the same reason.
    const auto queue = m_queue;
    const auto ready = m_queueReady;
    try {
        co_await ready;
    } catch (...) {
        // When loading the queue failed, the action is skipped without an error.
        co_return;
    }
    co_await action(*queue);
}

void HealthDiagnosticsWiring::onStandingConsentChanged(bool granted)
{
    // Only a withdrawal has work to do; granting consent leaves the queue as it is.
    if (granted)
        return;
    spawn(afterQueue([](HealthDiagnosticQueue &queue) { return queue.purgeStandingConsent(); }),
          QStringLiteral("reporting.health"));
}

void HealthDiagnosticsWiring::onSupportSessionChanged(const std::optional<HealthSupportLease> &previous,
                                                      const std::optional<HealthSupportLease> &next)
{
    if (!previous)
        return;
    const QString endedId = previous->sessionId;
    // The same session with a lease that is still active has not ended. With previous "A", a next
    // of "A" but inactive, of "B", or of nothing at all each purges the entries of "A".
    if (next && next->sessionId == endedId && next->active)
        return;
    spawn(afterQueue([endedId](HealthDiagnosticQueue &queue) { return queue.purgeTemporarySupportSession(endedId); }),
          QStringLiteral("reporting.health"));
}

void HealthDiagnosticsWiring::onPairedDeviceChanged(const std::optional<QString> &previousDeviceId,
                                                    const std::optional<QString> &nextDeviceId)
{
    // Only a missing or empty next id counts as unpairing; a change to another device id does
    // nothing here.
    if (nextDeviceId && !nextDeviceId->isEmpty())
        return;
    // The constructor's id is used only when there is no previous id at all; a previous id that is
    // present but empty stays empty and skips the counter clearing below.
    const QString deviceId = previousDeviceId.value_or(m_deviceId);
    // An existing coordinator is left to clear the pairing itself. Without one, the queue and the
    // stored counters are cleared directly below.
    if (m_coordinator) {
        spawn(m_coordinator->clearPairing(), QStringLiteral("reporting.health"));
        return;
    }
    spawn(afterQueue([](HealthDiagnosticQueue &queue) { return queue.purgeForUnpair(); }), QStringLiteral("reporting.health"));
    if (m_preferences && !deviceId.isEmpty())
        spawn(PreferencesHealthDiagnosticCounterStore(*m_preferences).clear(deviceId), QStringLiteral("reporting.health"));
}

Task<HealthDiagnosticsCoordinator *> HealthDiagnosticsWiring::build(Inputs in)
{
    // Copied into the coroutine frame because this object may be gone when the wait ends. The flag
    // has to be checked before any member is used again.
    const auto alive = m_alive;
    // If the wait throws, build passes the exception on to its caller, whereas afterQueue swallows
    // it.
    co_await m_queueReady;
    if (!*alive)
        co_return nullptr;
    const QString deviceId = in.deviceId.isEmpty() ? HealthDiagnosticsCoordinator::kUnpaired : in.deviceId;
    HealthDiagnosticQueue &queue = *m_queue;

    if (in.reportingTransport)
        m_reportingTransport = std::make_unique<ReportingHealthDiagnosticUploadTransport>(*in.reportingTransport);
    else
        m_nullTransport = std::make_unique<UnavailableUploadTransport>();
    // The cast gives both branches a common base type, which the conditional needs to yield one
    // reference.
    HealthDiagnosticUploadTransport &inner = m_reportingTransport ? static_cast<HealthDiagnosticUploadTransport &>(*m_reportingTransport)
                                                                  : *m_nullTransport;
    // The transport, the authorizer, the bundle uploader and the coordinator are all handed the
    // same consent callback, so a replacement has to reach each of them.
    m_transport = std::make_unique<StandingConsentHealthDiagnosticUploadTransport>(inner, in.standingConsent);
    m_authorizer = std::make_unique<ConsentHealthDiagnosticUploadAuthorizer>(in.standingConsent, in.temporarySupportCheck);
    HealthDiagnosticUploadAuthorizer &authorizer = in.authorizerOverride ? *in.authorizerOverride : *m_authorizer;
    m_uploader = std::make_unique<HealthDiagnosticQueueUploader>(queue, *m_transport, queue.clock(), authorizer);
    if (in.reportingTransport && in.provenance.kind() == LogProvenanceKind::device)
        m_bundleInner = std::make_unique<DiagnosticsBundleUploader>(in.provenance, *in.reportingTransport, in.logChunks);
    else
        m_bundleInner = std::make_unique<UnavailableBundleUploader>();
    m_bundles = std::make_unique<StandingConsentBundleUploader>(queue, *m_bundleInner, in.standingConsent);
    m_correlation = std::make_unique<HealthDiagnosticBundleCorrelation>(queue, *m_uploader, *m_bundles);

    // A list given by the caller replaces the default probes as a whole; it is not added to them.
    auto probes = in.probes;
    if (probes.empty()) {
        probes.push_back(std::make_shared<ApiTlsHealthProbe>());
        probes.push_back(std::make_shared<GatewayStreamHealthProbe>(std::chrono::seconds(30)));
        probes.push_back(std::make_shared<SignedAudioCdnHealthProbe>());
        probes.push_back(std::make_shared<CacheDiskHealthProbe>(std::make_shared<IoDiagnosticsCacheFilesystem>()));
        probes.push_back(std::make_shared<DecoderHealthProbe>());
    }
    m_runner = std::make_unique<HealthDiagnosticsRunner>(std::move(probes), in.logger);
    if (in.preferences)
        m_counters = std::make_unique<PreferencesHealthDiagnosticCounterStore>(*in.preferences);
    else
        m_counters = std::make_unique<MemoryCounterStore>();

    Scheduler *scheduler = in.scheduler ? in.scheduler : &Scheduler::system();
    const Clock *systemClock = in.systemClock ? in.systemClock : &Clock::system();
    // The factory below is handed to the coordinator and may run after this coroutine has ended,
    // so it shares ownership of the context inputs and the clock and does not refer to in.
    auto contextInputs = std::make_shared<ContextInputs>(in.context);
    auto healthClock = std::make_shared<ClockHealthClock>(*systemClock);

    HealthDiagnosticsCoordinator::Inputs inputs;
    inputs.runner = m_runner.get();
    inputs.contextFactory = [contextInputs, healthClock, scheduler]() -> Task<std::shared_ptr<const HealthProbeContext>> {
        auto context = std::make_shared<HealthProbeContext>();
        const auto &c = *contextInputs;
        // Callbacks may be left out: a missing one gives an empty value here, and a missing
        // playbackActive counts as not playing.
        context->apiBaseUri = c.apiBaseUri ? c.apiBaseUri() : QUrl();
        if (c.gatewaySnapshot)
            context->gatewaySnapshot = c.gatewaySnapshot();
        // The context gets a bare pointer. The factory's capture is what keeps the clock alive, so
        // a context must not outlive the factory that made it.
        context->clock = healthClock.get();
        context->scheduler = scheduler;
        context->appVersion = QString::fromLatin1(platform::kAppVersion);
        context->platform = QString::fromLatin1(platform::kPlatformName);
        context->apiClientFactory = c.apiClientFactory;
        context->cdnAccessFactory = c.cdnAccessFactory;
        context->trackSelector = c.trackSelector;
        context->cacheRoot = c.cacheRoot ? c.cacheRoot() : QString();
        context->decoderAdapterFactory = c.decoderAdapterFactory;
        if (c.logger)
            context->logger = c.logger();
        context->playbackActive = c.playbackActive && c.playbackActive();
        context->stepTimeout = std::chrono::seconds(4);
        co_return context;
    };
    inputs.queue = &queue;
    inputs.uploader = m_uploader.get();
    inputs.correlation = m_correlation.get();
    inputs.counterStore = m_counters.get();
    inputs.deviceId = deviceId;
    inputs.standingConsent = in.standingConsent;
    // The reference holds for the coordinator's lifetime: m_queue is declared before m_coordinator
    // and so is destroyed after it.
    inputs.clock = [&queue] { return queue.clock().now(); };
    inputs.scheduler = scheduler;
    inputs.systemClock = systemClock;
    inputs.logger = in.logger;
    m_coordinator = std::make_unique<HealthDiagnosticsCoordinator>(std::move(inputs));

    m_coordinator->bindGateway(in.gateway);
    m_coordinator->bindPlayback(in.incidentOutcomes, in.positions);
    m_coordinator->start();
    if (in.reporting) {
        m_reporting = in.reporting;
        auto *coordinator = m_coordinator.get();
        // this serves only as the key for removing the hook. The lambda checks the flag before it
        // uses the bare coordinator pointer, which dangles once this object is destroyed.
        m_reporting->addFlushHook(this, [coordinator, alive]() -> Task<> {
            if (*alive)
                co_await coordinator->flushPending();
        });
    }
    co_return m_coordinator.get();
}

Task<> HealthDiagnosticsWiring::dispose()
{
    // The hook goes first, so that the reporting service does not start a flush on a coordinator
    // that is being disposed.
    if (m_reporting)
        m_reporting->removeFlushHook(this);
    // With the pointer null, a second dispose() and the destructor skip the removal. m_coordinator
    // is kept, so coordinator() still returns the disposed object.
    m_reporting = nullptr;
    if (m_coordinator)
        co_await m_coordinator->dispose();
}

} // namespace qavi
