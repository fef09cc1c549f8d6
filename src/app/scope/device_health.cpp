/*
 * Builds a device's health diagnostics, rebuilds them when reporting changes, and routes requests
 * to them. One queue of runs outlives the builds, while each rebuild makes a new Build, disposes
 * the previous wiring and completes the new one once the engine and reporting are ready. m_current
 * marks the Build that counts, and coroutines compare theirs with it after a wait. Requests reach
 * the coordinator through whenBuilt(); purges go to the queue directly while there is no
 * coordinator. start() must come before a build, which needs the queue's ready signal, and
 * shutdown() stops further builds.
 */
#include "app/scope/device_health.h"

#include "app/scope/device_player.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_support.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "core/async/spawn.h"
#include "core/logging/log_file_sink.h"
#include "core/network/audio_http_client.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/timed_network_access.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/utils/argument_error.h"
#include "features/gateway/data/gateway_client.h"
#include "features/health/data/decoder_smoke_adapter.h"
#include "features/health/data/health_network_probes.h"
#include "features/health/data/health_wiring.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "features/player/data/audio/playback_engine.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/support/domain/support_session_controller.h"
#include "gen/qavi/music/v1/catalog_service_client.h"

#include <QDir>

namespace qavi {

namespace {

const QString kHealthTag = QStringLiteral("reporting.health");

} // namespace

// One attempt at the diagnostics. It is held by shared pointer, so a coroutine working on it keeps
// it alive after m_current has moved on. The wiring is null before the first rebuild, and again
// when a shutdown drops it.
struct DeviceHealth::Build {
    std::unique_ptr<HealthDiagnosticsWiring> wiring;
    // The service whose flush the coordinator joined; kept until the wiring is disposed.
    std::shared_ptr<ReportingService> reporting;
    // Settled with the coordinator or with the error that ended the attempt. Setting an error is
    // guarded by isDone(), as the promise may be settled already.
    Promise<HealthDiagnosticsCoordinator *> built;
};

DeviceHealth::DeviceHealth(Inputs in) : m_in(std::move(in)), m_logger(m_in.runtime.logger())
{
    // The closure captures the clock's address and not this object, so the support services must
    // outlive the health clock.
    SupportServerClock *serverClock = &m_in.support.serverClock();
    m_clock = std::make_unique<SupportAwareHealthClock>([serverClock] { return serverClock->serverNow(); },
                                                        m_in.process.clock());
    const QString folder = m_in.runtime.storageDirectory(m_in.process.paths().appSupport, QStringLiteral("reporting"));
    m_queue = std::make_shared<HealthDiagnosticQueue>(
        *m_clock, std::make_unique<IoHealthDiagnosticQueueStorage>(
                      QDir(folder).filePath(QStringLiteral("health_diagnostic_queue.json"))));
    m_gatewayFeed = std::make_unique<GatewayClientHealthFeed>(m_in.gateway);

    // The upload controller asks for the coordinator through a function, so it can exist before
    // any build and gets the current coordinator after a rebuild.
    m_upload = std::make_unique<DiagnosticsUploadController>([this] { return whenBuilt(); }, m_logger);
    TelemetryConsentController *consent = &m_in.consent;
    m_requests = std::make_unique<DiagnosticsRequestController>(*m_upload, [consent] { return consent->autoShip(); });
    // An empty Build stands in until the first rebuild, so m_current is never null and its wiring
    // can be tested directly.
    m_current = std::make_shared<Build>();
}

DeviceHealth::~DeviceHealth()
{
    *m_alive = false;
    // Coroutines and queued rebuilds share the flag cleared above and read it before they touch a
    // member. Ending the context then cuts the signal connections before the members their
    // handlers use are destroyed.
    m_context.reset();
}

// A runtime with a storage namespace answers with its own identity. Otherwise the id comes from
// the current paired-device record and is empty while there is none.
QString DeviceHealth::deviceId() const
{
    if (m_in.runtime.storageNamespace())
        return m_in.runtime.identity().deviceId;
    const auto paired = m_in.process.currentPairedDevice();
    return paired ? paired->deviceId : QString();
}

// Call this once: a second call would connect the handlers twice and replace m_queueReady. The
// ready future is set before a rebuild is queued, because rebuild() hands it to the new wiring.
void DeviceHealth::start()
{
    const auto alive = m_alive;
    Promise<void> ready;
    m_queueReady = ready.future();
    // The coroutine takes the queue and the promise as parameters, which its frame keeps. Captures
    // would live in the lambda object, which ends with this function while the load may still be
    // running.
    auto loading = [](std::shared_ptr<HealthDiagnosticQueue> queue, Promise<void> ready) -> Task<> {
        try {
            co_await queue->load();
            ready.setValue();
        } catch (...) {
            // A failed load settles the future too, so that whoever waits for the queue gets the
            // error and does not wait for good.
            ready.setException(std::current_exception());
        }
    };
    spawn(loading(m_queue, std::move(ready)), kHealthTag);
    followConsentSupportAndPairing();
    queueRebuild();
    // Reporting that starts again under a new identity is a new service: the coordinator's flush
    // and uploads follow it.
    QObject::connect(&m_in.reporting, &DeviceReportingRunner::currentChanged, m_context.get(), [this] {
        if (!m_shutDown)
            queueRebuild();
    });
}

// Connects the changes that can make queued runs unwanted. Consent and support changes go to the
// wiring when there is one; before that the handlers purge the queue themselves, since runs stored
// earlier may be in it.
void DeviceHealth::followConsentSupportAndPairing()
{
    TelemetryConsentController *consent = &m_in.consent;
    // Without a wiring, only a withdrawal needs work. Consent that is granted needs none, as a
    // later build reads autoShip() afresh through its standingConsent function.
    QObject::connect(&consent->consent(), &ValueNotifierBase::changed, m_context.get(), [this, consent] {
        if (m_current->wiring)
            m_current->wiring->onStandingConsentChanged(consent->autoShip());
        else if (!consent->autoShip())
            spawn(m_queue->purgeStandingConsent(), kHealthTag);
    });

    SupportSessionController *sessions = &m_in.support.sessions();
    // Reduces the lease to the two facts compared below: the session's id and whether the session
    // is active.
    const auto leaseOf = [sessions]() -> std::optional<std::pair<QString, bool>> {
        const SupportSessionState &state = sessions->state();
        if (!state.lease)
            return std::nullopt;
        return std::pair{state.lease->session.id, state.lease->session.phase == SupportSessionPhase::active};
    };
    // Seeded with the present lease, so that the first change has something to be compared with.
    m_lastLease = leaseOf();
    QObject::connect(&sessions->states(), &ValueNotifierBase::changed, m_context.get(), [this, leaseOf] {
        // The new lease is stored before any return, so the next change is compared with this one.
        // Without a previous lease there is no session whose runs could have lost their
        // permission.
        const auto previous = std::exchange(m_lastLease, leaseOf());
        if (!previous)
            return;
        const auto asLease = [](const std::optional<std::pair<QString, bool>> &lease) -> std::optional<HealthSupportLease> {
            if (!lease)
                return std::nullopt;
            return HealthSupportLease{lease->first, lease->second};
        };
        if (m_current->wiring) {
            m_current->wiring->onSupportSessionChanged(asLease(previous), asLease(m_lastLease));
        } else if (!m_lastLease || m_lastLease->first != previous->first || !m_lastLease->second) {
            // The previous session's runs go when its lease is gone, belongs to another session or
            // is no longer active. After {A, active}, a change to {B, active} or {A, inactive}
            // purges A, while another {A, active} purges nothing.
            spawn(m_queue->purgeTemporarySupportSession(previous->first), kHealthTag);
        }
    });

    // A device runtime of the playback host keeps its identity for its life; a single device follows
    // the paired-device record, and a record that goes away is an unpairing.
    if (m_in.runtime.storageNamespace())
        return;
    PairedDeviceController *paired = &m_in.process.pairedDevices();
    m_lastDeviceId = deviceId();
    QObject::connect(paired, &StoredValueControllerBase::changed, m_context.get(), [this, paired] {
        // A state without data says nothing about the pairing, so it must not be taken for a
        // record that went away.
        if (!paired->state().hasData())
            return;
        const auto record = paired->current();
        const std::optional<QString> next = record ? std::optional<QString>(record->deviceId) : std::nullopt;
        const auto previous = std::exchange(m_lastDeviceId, next);
        // A record that has an id just updates m_lastDeviceId. Going from "d1" to "d2" ends here,
        // while going from "d1" to no record, or to one with an empty id, passes "d1" on as the
        // device that was unpaired.
        if (next && !next->isEmpty())
            return;
        if (m_current->wiring)
            m_current->wiring->onPairedDeviceChanged(previous, std::nullopt);
    });
}

// May be null, both without a wiring and while the wiring has no coordinator yet, so callers must
// test it.
HealthDiagnosticsCoordinator *DeviceHealth::coordinator() const
{
    return m_current->wiring ? m_current->wiring->coordinator() : nullptr;
}

// Waits for the coordinator of the current Build and throws the error of a build that failed.
Task<HealthDiagnosticsCoordinator *> DeviceHealth::whenBuilt() const
{
    // This object can be destroyed during the wait, so the coroutine holds its own share of the
    // flag and reads it before m_current. Its copy of the Build pointer likewise keeps that Build
    // alive and shows whether it was replaced.
    const auto alive = m_alive;
    for (;;) {
        const auto current = m_current;
        const auto built = current->built.future();
        HealthDiagnosticsCoordinator *coordinator = co_await built;
        if (!*alive)
            throw StateError(QStringLiteral("the device's diagnostics are gone"));
        // A rebuild replaced it while we waited: wait for the new one.
        if (current == m_current)
            co_return coordinator;
    }
}

// Just queues the work: the device id and the reporting service are read when the rebuild runs,
// not when it was asked for.
void DeviceHealth::queueRebuild()
{
    // The chain may run the rebuild after this object is gone.
    spawn(m_builds.run([this, alive = m_alive]() -> Task<> {
              if (*alive)
                  co_await rebuild();
          }),
          kHealthTag);
}

Task<> DeviceHealth::rebuild()
{
    const auto alive = m_alive;
    if (m_shutDown)
        co_return;
    // Holding the old Build here also keeps its reporting service alive until the old wiring has
    // been disposed.
    const auto previous = m_current;
    auto next = std::make_shared<Build>();
    next->wiring = std::make_unique<HealthDiagnosticsWiring>(m_queue, m_queueReady, &m_in.process.preferences(),
                                                             deviceId());
    // Made current before the first wait, so that a caller who arrives while the old wiring is
    // being disposed already waits for the new Build, and work on the old one can tell that it was
    // replaced.
    m_current = next;
    if (previous->wiring) {
        // Both wirings share m_queue, so the old one is finished with before the new one is built.
        auto disposing = previous->wiring->dispose();
        co_await std::move(disposing);
        if (!*alive || m_shutDown)
            co_return;
    }
    if (!previous->built.isDone())
        previous->built.setException(std::make_exception_ptr(StateError(QStringLiteral("diagnostics were rebuilt"))));
    auto building = build(next);
    co_await std::move(building);
}

// Completes one Build, or settles it with the error that stopped it. Errors do not leave this
// coroutine: they end in the catch below, which logs them and releases the waiters.
Task<> DeviceHealth::build(std::shared_ptr<Build> b)
{
    const auto alive = m_alive;
    std::exception_ptr failure;
    try {
        auto engineReady = m_in.player.engineReady();
        co_await engineReady;
        // Repeated after the next wait as well, since a shutdown, a destruction or a newer Build
        // can come in between. The alive flag is tested first because the other two conditions
        // read members.
        if (!*alive || m_shutDown || b != m_current)
            throw StateError(QStringLiteral("the device's diagnostics were stopped"));
        // The service read below stays with this Build, so reporting has to settle first. Without
        // a current reporting the service is null, and a later currentChanged brings a rebuild.
        auto settled = m_in.reporting.whenSettled();
        co_await std::move(settled);
        if (!*alive || m_shutDown || b != m_current)
            throw StateError(QStringLiteral("the device's diagnostics were stopped"));
        DeviceReporting *reporting = m_in.reporting.current();
        b->reporting = reporting ? reporting->service() : nullptr;

        // The functions handed to the wiring outlive this coroutine. They capture the addresses
        // taken here, or copies, and not this object, so the objects behind the addresses must
        // outlive the wiring.
        ProcessScope &process = m_in.process;
        DevicePlayer &player = m_in.player;
        TelemetryConsentController *consent = &m_in.consent;
        SupportSessionController *sessions = &m_in.support.sessions();
        SupportServerClock *serverClock = &m_in.support.serverClock();
        const QString clientInstanceId = m_in.gateway.clientInstanceId();
        GatewayClientHealthFeed *feed = m_gatewayFeed.get();
        NowPlayingController *nowPlaying = &player.nowPlaying();
        const std::shared_ptr<TrackCacheManager> cache = player.cache();
        PlaybackEngine *engine = player.audioEngine();
        ApiTransport *catalogTransport = &m_in.rpcTransport;

        HealthDiagnosticsWiring::Inputs in;
        in.deviceId = deviceId();
        in.standingConsent = [consent] { return consent->autoShip(); };
        // A run queued for a support session goes out only while that session's lease still
        // permits diagnostics for this process, on the service's clock.
        in.temporarySupportCheck = [sessions, serverClock, clientInstanceId](
                                       HealthDiagnosticQueueEntry entry) -> Task<std::optional<bool>> {
            const auto serverNow = serverClock->serverNow();
            const auto &lease = sessions->state().lease;
            if (!entry.supportSessionId || !serverNow || !lease)
                co_return false;
            // The service's time decides, and the limit itself counts as expired: at 10:00:00 a
            // run expiring at 10:00:00 is refused, while one expiring at 10:00:01 goes on to the
            // session check.
            if (!entry.expiresAt || *entry.expiresAt <= *serverNow)
                co_return false;
            if (lease->session.id != *entry.supportSessionId)
                co_return false;
            co_return lease->permits(SupportSessionScope::diagnostics, clientInstanceId, serverNow);
        };
        in.reportingTransport = &m_in.transport;
        in.provenance = m_in.provenance;
        // Without a log file sink the function stays unset, so there are no log chunks to ask for.
        if (LogFileSink *logs = process.logFileSink()) {
            const LogProvenance provenance = m_in.provenance;
            const auto ownedHost = m_in.ownedHost;
            in.logChunks = [logs, provenance, ownedHost] { return logs->bundleChunks(provenance, ownedHost); };
        }
        in.preferences = &process.preferences();
        in.gateway = feed;
        // The engine can be absent even after engineReady(); its two streams are then left unset.
        if (engine) {
            in.incidentOutcomes = engine->incidentOutcomeStream();
            in.positions = engine->positionStream();
        }
        in.reporting = b->reporting.get();
        in.logger = m_logger;
        in.scheduler = &process.scheduler();
        in.systemClock = &process.clock();

        HealthDiagnosticsWiring::ContextInputs &context = in.context;
        // The address is copied once and stays fixed for this build, while the gateway snapshot
        // below is taken afresh at each call.
        const QUrl apiBase = process.apiBaseUrl();
        context.apiBaseUri = [apiBase] { return apiBase; };
        context.gatewaySnapshot = [feed] { return feed->current(); };
        const auto tls = process.connectHttpClient().tlsConfiguration();
        context.apiClientFactory = [tls] {
            auto client = ApiTlsHealthProbe::createDefaultClient();
            if (tls)
                client->ssl = *tls;
            return client;
        };
        PlayerProcessServices *shared = &process.player();
        StreamAuthorizationRepository *authorizations = &player.streamAuthorizations();
        Scheduler *scheduler = &process.scheduler();
        const Clock *clock = &process.clock();
        context.cdnAccessFactory = [shared, authorizations, scheduler, clock] {
            return std::make_shared<HealthCdnAccess>(shared->newAudioHttpClient(), *authorizations, *scheduler, *clock);
        };
        // The track the probe fetches: what plays, what is queued, what was downloaded, else the
        // catalogue's first.
        context.trackSelector = std::make_shared<CompositeHealthTrackSelector>(
            std::vector<CompositeHealthTrackSelector::Source>{
                [nowPlaying]() -> std::optional<QString> {
                    // A settled track counts whether or not it is playing, since the intent is not
                    // looked at here.
                    const auto &settled = nowPlaying->settled();
                    return settled ? std::optional<QString>(settled->track.id) : std::nullopt;
                },
                [nowPlaying]() -> std::optional<QString> {
                    const auto &order = nowPlaying->queueView().value().order;
                    return order.isEmpty() ? std::nullopt : std::optional<QString>(order.front().id);
                },
                [cache]() -> std::optional<QString> {
                    // A player without a cache counts as one with no downloads. With nothing
                    // settled, an empty queue and downloads t3 and t5, the probe fetches t3 and
                    // the catalogue is not asked.
                    const QStringList pinned = cache ? cache->pinnedTrackIds() : QStringList();
                    return pinned.isEmpty() ? std::nullopt : std::optional<QString>(pinned.front());
                }},
            [catalogTransport]() -> Task<std::optional<QString>> {
                music::v1::ListTracksRequest request;
                // The probe needs a single track, so a page of one is enough; an empty catalogue
                // gives none.
                request.set_page_size(1);
                const music::v1::CatalogServiceClient client(*catalogTransport);
                const auto response = co_await client.listTracks(request);
                if (response.tracks().empty())
                    co_return std::nullopt;
                co_return QString::fromStdString(response.tracks(0).id());
            });
        context.cacheRoot = [cache] { return cache ? cache->directory() : QString(); };
        const QString assetFolder = m_in.runtime.storageDirectory(process.paths().appSupport, QStringLiteral("diagnostics"));
        const QString sinkFactory = shared->output().sinkFactory;
        // A runtime's decoder check plays through its device's route, as its decks do.
        std::function<std::shared_ptr<OutputRouteAdapter>()> route;
        // Stays empty for a single device. For a runtime the adapter is looked up at the time of
        // the call, so a check follows a route that changed after the build.
        if (m_in.runtime.storageNamespace()) {
            DevicePlayer *routed = &player;
            route = [routed] { return routed->currentRouteAdapter(); };
        }
        context.decoderAdapterFactory = [assetFolder, sinkFactory, route]() -> std::unique_ptr<HealthDecoderAdapter> {
            // The asset is extracted when an adapter is asked for, so building the diagnostics
            // does not write it.
            return gstDecoderSmokeAdapterFactory(extractDecoderSmokeAsset(assetFolder), sinkFactory, route)();
        };
        context.playbackActive = [nowPlaying] {
            const auto &settled = nowPlaying->settled();
            return settled && settled->intent == PlaybackIntent::playing;
        };
        const ScopedAppLogger logger = m_logger;
        context.logger = [logger]() -> std::optional<ScopedAppLogger> { return logger; };

        auto building = b->wiring->build(std::move(in));
        HealthDiagnosticsCoordinator *coordinator = co_await std::move(building);
        // A null result becomes an error, so a Build that succeeds has a real coordinator.
        // runForSupport() relies on this and uses the pointer without a test.
        if (!coordinator)
            throw StateError(QStringLiteral("the device's diagnostics were stopped"));
        b->built.setValue(coordinator);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // An end through shutdown or destruction is expected and not logged. The flag also guards the
    // logger, which is a member.
    if (*alive && !m_shutDown)
        m_logger.warn(kHealthTag, QStringLiteral("diagnostics could not be built"), describeException(failure));
    // Done even when this object is gone, because the coroutine owns a share of the Build and
    // others may still be waiting on it.
    if (!b->built.isDone())
        b->built.setException(failure);
}

void DeviceHealth::handleRemoteRequest()
{
    m_requests->handleRemoteRequest();
}

// Runs the diagnostics for a support session and waits for them to end. The answer is unavailable
// when there is no coordinator or the run is not admitted, failed when an admitted run ends
// without completing, and applied otherwise.
Task<SupportActionOutcome> DeviceHealth::runForSupport(QString sessionId, UtcTime expiresAt)
{
    HealthDiagnosticsCoordinator *coordinator = nullptr;
    try {
        auto built = whenBuilt();
        coordinator = co_await std::move(built);
    } catch (...) {
        co_return SupportActionOutcome::unavailable;
    }
    auto requesting = coordinator->requestTemporarySupport(std::move(sessionId), expiresAt);
    const HealthRunAdmission admission = co_await std::move(requesting);
    // A coalesced request counts as admitted just like an accepted one, so the caller waits for
    // its completion too.
    if (admission.status != HealthRunAdmissionStatus::accepted && admission.status != HealthRunAdmissionStatus::coalesced)
        co_return SupportActionOutcome::unavailable;
    if (!admission.completion)
        co_return SupportActionOutcome::unavailable;
    const auto completion = *admission.completion;
    const auto completed = co_await completion;
    co_return completed ? SupportActionOutcome::applied : SupportActionOutcome::failed;
}

Task<> DeviceHealth::purgeSupportSession(QString sessionId)
{
    // With a coordinator the purge goes through it. Without one the queue is purged directly, so
    // that the session's stored runs go even when no diagnostics were built.
    if (HealthDiagnosticsCoordinator *coordinator = this->coordinator()) {
        auto purging = coordinator->purgeTemporarySupportSession(std::move(sessionId));
        co_await std::move(purging);
        co_return;
    }
    auto purging = m_queue->purgeTemporarySupportSession(std::move(sessionId));
    co_await std::move(purging);
}

Task<> DeviceHealth::discardForSignOut()
{
    // Takes the same two paths as purgeSupportSession(), so signing out also clears runs queued
    // before a coordinator existed.
    if (HealthDiagnosticsCoordinator *coordinator = this->coordinator()) {
        auto releasing = coordinator->releasePairing();
        co_await std::move(releasing);
        co_return;
    }
    auto purging = m_queue->purgeForUnpair();
    co_await std::move(purging);
}

Task<> DeviceHealth::shutdown()
{
    // A repeated call returns at once and does not wait for the first one's disposal to end.
    if (m_shutDown)
        co_return;
    // Set before the first wait, so that a rebuild or build that wakes up in the meantime stops at
    // its next check. Resetting the context then keeps signals from queueing more work.
    m_shutDown = true;
    m_context.reset();
    // Queued rebuilds see the flag and do nothing. A coordinator is disposed; a wiring still
    // waiting for its queue or the engine is dropped, so that it builds nothing afterwards.
    const auto current = m_current;
    if (!current->wiring)
        co_return;
    if (current->wiring->coordinator()) {
        auto disposing = current->wiring->dispose();
        co_await std::move(disposing);
        co_return;
    }
    current->wiring.reset();
}

} // namespace qavi
