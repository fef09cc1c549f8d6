/*
 * Builds, starts and stops the playback host of a process. start() makes the cache, outputs,
 * account sessions, runtime factory and coordinator in order of dependence, reads what earlier
 * sessions stored, and starts the coordinator last; shutdown() waits for that work and then takes
 * things down from the coordinator to the cache. Both are shared tasks, so repeated calls join one
 * run. Their common state is Parts, whose member order decides construction and destruction.
 * Callbacks made before the coordinator exists hold a pointer to Parts and look the coordinator up
 * when called.
 */
#include "app/host/host_bootstrap.h"

#include "app/host/device_scope_rebind_factory.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/host/host_device_preference_keys.h"
#include "app/host/host_device_runtimes.h"
#include "app/host/track_cache_retention_ledger.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "core/async/shared_task.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/pairing_keepalive.h"
#include "core/network/setup_connect_transport_factory.h"
#include "core/network/timed_network_access.h"
#include "core/platform/method_channel_keep_alive.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/device_token_store.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/storage/process_memory_secure_store.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/account/host_account_gateway.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/application/host_schedule_audio_retention.h"
#include "features/playback_host/application/local_removed_device_state_purge.h"
#include "features/playback_host/coordinator/host_coordinator.h"
#include "features/playback_host/coordinator/host_manifest_loader.h"
#include "features/playback_host/coordinator/host_setup_accounts.h"
#include "features/playback_host/coordinator/host_setup_provisioning.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/presentation/providers/host_presentation_adapter.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_listen_test.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/player/data/audio/qavi_audio_handler.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/cache/track_cache_manager_provider.h"
#include "features/player/domain/cache_policy.h"
#include "features/settings/data/playback_settings.h"
#include "features/playback_host/storage/host_manifest_store.h"

#include <QSysInfo>


namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.startup");
// The keyring scope of the host's one provisioning record.
const QString kOperationScope = QStringLiteral("host");

// The coordinator's view of the sound server's outputs.
class InventoryPort final : public HostEndpointInventory {
public:
    explicit InventoryPort(AudioEndpointInventory &inventory) : m_inventory(inventory) {}
    Task<> refresh() override
    {
        auto refreshed = m_inventory.refresh();
        co_await std::move(refreshed);
    }
    std::vector<HostEndpointOption> options() const override
    {
        std::vector<HostEndpointOption> options;
        // The id leaves as text; the listen test callback in run() parses that text back into an
        // EndpointId.
        for (const AudioEndpointOption &option : m_inventory.options())
            options.push_back({option.id.text(), option.label, option.isSystemDefault});
        return options;
    }

private:
    AudioEndpointInventory &m_inventory;
};

// The host's cache for a change of its limit, while the host still holds it.
Task<TrackCacheManager *> heldCache(std::weak_ptr<TrackCacheManager> cache)
{
    // The weak reference lets the host close the cache without waiting for the capacity controller
    // to let go of it.
    const std::shared_ptr<TrackCacheManager> held = cache.lock();
    if (!held)
        throw StateError(QStringLiteral("The host's audio cache is closed"));
    // The caller gets a plain pointer and this function's own reference ends on return, so the
    // pointer is good only while the host keeps its reference.
    co_return held.get();
}

} // namespace

// Trims the name and shortens it from the end until its UTF-8 form fits in 128 bytes. An empty or
// blank name comes back empty.
QString hostComputerName(const QString &name)
{
    QString trimmed = name.trimmed();
    constexpr qsizetype kMaxBytes = 128;
    // The limit counts bytes, not characters, so the size is measured again after each cut. Fifty
    // euro signs take 150 bytes; at three bytes each, eight are dropped and 42 remain, at 126
    // bytes.
    while (trimmed.toUtf8().size() > kMaxBytes) {
        // Drop one whole character (a surrogate pair counts as one).
        const qsizetype last = trimmed.size() - 1;
        // Cutting only half of a surrogate pair would leave text that is no longer valid UTF-16.
        // The check on last keeps the look at the preceding unit inside the string when one unit
        // is left.
        trimmed.chop(last > 0 && trimmed.at(last).isLowSurrogate() && trimmed.at(last - 1).isHighSurrogate() ? 2 : 1);
    }
    return trimmed;
}

// ---- host-mode process parts ----

struct HostModeProcessParts::Stores {
    // Declared first because both stores below are built over it. The controllers come last, so
    // they are destroyed before the stores they use.
    ProcessMemorySecureStore secure;
    SecureDeviceTokenStore tokenStore{secure};
    SecurePairedDeviceStore pairedStore{secure};
    std::unique_ptr<DeviceTokenController> tokens;
    std::unique_ptr<PairedDeviceController> paired;
};

HostModeProcessParts::HostModeProcessParts() : m_stores(std::make_unique<Stores>()) {}
HostModeProcessParts::~HostModeProcessParts() = default;

DeviceTokenController &HostModeProcessParts::tokenController(Scheduler &scheduler)
{
    // Made on the first call with that caller's scheduler; later calls return the same controller
    // and ignore the scheduler they pass.
    if (!m_stores->tokens)
        m_stores->tokens = std::make_unique<SeededDeviceTokenController>(m_stores->tokenStore, scheduler, SeedToken{});
    return *m_stores->tokens;
}

PairedDeviceController &HostModeProcessParts::pairedDevices(Scheduler &scheduler)
{
    // Created once like the token controller, and likewise tied to the first scheduler given. The
    // returned reference is valid as long as this object.
    if (!m_stores->paired)
        m_stores->paired = std::make_unique<PairedDeviceController>(m_stores->pairedStore, scheduler);
    return *m_stores->paired;
}

// ---- the bootstrap ----

struct HostBootstrap::Parts {
    // The members initialise in the order they are declared, not in the order of this list.
    // hostFolder must therefore stay ahead of manifests and bindings, and network, setup, keys,
    // identities, credentials and operations ahead of provisioning, which takes them all. The
    // account transport's credential callback returns nothing, so it supplies no credential of its
    // own.
    explicit Parts(Inputs in)
        : process(in.process), secure(in.secure), media(in.media), confirmExit(std::move(in.confirmExit)),
          hostName(in.hostName.value_or(QSysInfo::machineHostName())), endpointSource(std::move(in.endpoints)),
          hostFolder(in.process.paths().appSupport + u"/host"),
          manifests(HostGenerationFiles(hostFolder, in.process.clock())), routing(in.process.clock()),
          bindings(hostFolder + u"/routing", in.process.clock()),
          drafts(hostSetupDraftPath(in.process.paths().appSupport), in.process.clock()),
          identities(in.secure), credentials(in.secure), operations(in.secure, kOperationScope),
          keys(in.process.channels(), in.secure), network(in.process.connectHttpClient()),
          setup(network, in.process.apiBaseUrl()),
          provisioning(network, in.process.apiBaseUrl(), setup, keys, identities, credentials, operations,
                       in.process.clock()),
          accountTransport(in.process.apiBaseUrl(), network, []() -> std::optional<Credential> { return std::nullopt; }),
          refreshStore(in.secure), gateway(accountTransport, setup, refreshStore, in.process.clock()),
          keepAliveChannel(in.process.channels()), keepAlive(keepAliveChannel)
    {
    }

    ProcessScope &process;
    SecureStore &secure;
    // May be null; the selection callback in run() checks for that.
    QaviAudioHandler *media;
    std::function<Task<>(QStringList)> confirmExit;
    QString hostName;
    // Null when the caller supplied none, in which case run() makes the sound server source. It is
    // null again once the inventory has taken it over.
    std::unique_ptr<AudioEndpointSource> endpointSource;
    QString hostFolder;
    // Empty until run() has chosen the name and cut it to length.
    QString computerName;

    HostManifestStore manifests;
    OutputRoutingStore routing;
    OutputRoutingBindingRepository bindings;
    HostSetupDraftStore drafts;
    SecureHostInstallationIdentityStore identities;
    SecureDeviceCredentialSink credentials;
    SecureProvisioningOperationStore operations;
    RecoveryKeyOwner keys;
    QNetworkAccessManager &network;
    SetupConnectTransportFactory setup;
    HostSetupProvisioningFactory provisioning;
    AuthorizedApiTransport accountTransport;
    SecureHostAccountRefreshStore refreshStore;
    HostAccountGateway gateway;
    MethodChannelKeepAlive keepAliveChannel;
    PairingKeepalive keepAlive;
    // The state last requested from the keep-alive. The snapshot handler compares against it, and
    // stop() uses it to tell whether there is anything to release.
    bool keepAliveActive = false;

    // From here on the members stay null until run() builds them. Destruction goes in reverse, so
    // the presentation adapter goes before the coordinator, and the coordinator before the
    // accounts, inventory port, purge and retention it was given as plain pointers. Keep a new
    // member below whatever it borrows.
    std::unique_ptr<AudioEndpointInventory> inventory;
    std::unique_ptr<InventoryPort> inventoryPort;
    std::unique_ptr<OutputRoutingListenTestService> listenTests;
    std::shared_ptr<DeviceScopeRebindFactory> rebinds;
    std::unique_ptr<HostAccountSessions> sessions;
    std::unique_ptr<HostAccountSetupAccounts> accounts;
    // Shared with the runtime factory's inputs, while the capacity controller gets only a weak
    // reference.
    std::shared_ptr<TrackCacheManager> cache;
    std::unique_ptr<CacheCapacityController> capacity;
    // A removed player's local clean-up and the schedule audio of departed players, over the cache.
    std::unique_ptr<TrackCacheRetentionLedger> retentionLedger;
    std::unique_ptr<LocalRemovedDeviceStatePurge> purge;
    std::unique_ptr<HostScheduleAudioRetention> retention;
    std::shared_ptr<DeviceScopeRuntimeFactory> runtimes;
    std::unique_ptr<HostCoordinator> coordinator;
    std::unique_ptr<HostPresentationAdapter> port;

    // Empty means the call was never made. stop() relies on this to tell whether there is a start
    // to wait for.
    std::optional<SharedTask<>> started;
    std::optional<SharedTask<>> stopped;
};

HostBootstrap::HostBootstrap(Inputs inputs) : m_parts(std::make_unique<Parts>(std::move(inputs))) {}

HostBootstrap::~HostBootstrap() = default;

// Call this only after start() has built the coordinator, which happens near its end. The other
// accessors that dereference a pointer have the same precondition for their own part.
HostCoordinator &HostBootstrap::coordinator() const
{
    return *m_parts->coordinator;
}

AudioEndpointInventory &HostBootstrap::inventory() const
{
    return *m_parts->inventory;
}

HostPresentationPort &HostBootstrap::port() const
{
    return *m_parts->port;
}

HostAccountSessions &HostBootstrap::accountSessions() const
{
    return *m_parts->sessions;
}

OutputRoutingStore &HostBootstrap::routing() const
{
    // Usable from construction on, since the store is a direct member and not built by run().
    return m_parts->routing;
}

TrackCacheManager &HostBootstrap::sharedCache() const
{
    return *m_parts->cache;
}

CacheCapacityController &HostBootstrap::sharedCacheCapacity() const
{
    return *m_parts->capacity;
}

QString HostBootstrap::hostFolder() const
{
    return m_parts->hostFolder;
}

const QString &HostBootstrap::computerName() const
{
    return m_parts->computerName;
}

Task<> HostBootstrap::start()
{
    // The task is stored before it is awaited, so a second call made while the first is suspended
    // joins the same run instead of building every part twice.
    if (!m_parts->started)
        m_parts->started = SharedTask<>(run());
    co_await *m_parts->started;
}

Task<> HostBootstrap::shutdown()
{
    // Kept the same way, so the cache is disposed and the keep-alive released by one run of stop()
    // however many callers ask.
    if (!m_parts->stopped)
        m_parts->stopped = SharedTask<>(stop());
    co_await *m_parts->stopped;
}

Task<> HostBootstrap::run()
{
    Parts &p = *m_parts;
    ProcessScope &process = p.process;

    // The computer's name: the one the installation was registered with, else the host name. An
    // identity that cannot be read only costs the name here; a setup that needs it refuses later.
    std::optional<QString> registeredName;
    try {
        auto readIdentity = p.identities.read();
        std::optional<HostInstallationIdentity> identity = co_await std::move(readIdentity);
        if (identity) {
            registeredName = identity->name();
            // The name has been copied out by now and nothing else of the identity is needed here,
            // so its contents are wiped at once.
            identity->wipe();
        }
    } catch (...) {
        Log::warn(kTag, QStringLiteral("could not read the installation identity; using the host name"),
                  describeException(std::current_exception()));
    }
    // A registered name passes through the same trimming and byte limit as the machine's host
    // name.
    p.computerName = hostComputerName(registeredName.value_or(p.hostName));

    // The host's one cache, shared by every player.
    PreferencesStore *preferences = &process.preferences();
    // Reads the preference when the cache manager's construction asks for it, not at this line.
    auto readCapacity = [preferences]() -> Task<CacheCapacity> {
        co_return cacheCapacityFromStorage(preferences->string(kCacheCapacityKey));
    };
    auto buildCache = buildTrackCacheManager(process.paths().appSupport, process.player().vault(),
                                             std::move(readCapacity), CancellationToken());
    // Not caught, unlike the identity read above: without a cache neither the runtimes nor the
    // clean-up can be built, so a failure here fails the start.
    p.cache = co_await std::move(buildCache);
    const std::weak_ptr<TrackCacheManager> cache = p.cache;
    p.capacity = std::make_unique<CacheCapacityController>(process.preferences(), [cache] { return heldCache(cache); });
    // Built before the purge and the retention because both work through this one ledger.
    p.retentionLedger = std::make_unique<TrackCacheRetentionLedger>(p.cache);
    p.purge = std::make_unique<LocalRemovedDeviceStatePurge>(LocalRemovedDeviceStatePurge::overPreferences(
        process.paths().appSupport, process.preferences(), hostDevicePreferenceKeys, p.retentionLedger.get()));
    p.retention = std::make_unique<HostScheduleAudioRetention>(*p.retentionLedger);

    // The outputs.
    if (!p.endpointSource)
        p.endpointSource = std::make_unique<SoundServerEndpointSource>();
    // The source moves into the inventory. The port and the listen tests below borrow that
    // inventory, so it has to exist first.
    p.inventory = std::make_unique<AudioEndpointInventory>(p.routing, std::move(p.endpointSource));
    p.inventoryPort = std::make_unique<InventoryPort>(*p.inventory);
    p.listenTests = std::make_unique<OutputRoutingListenTestService>(p.routing, *p.inventory);
    p.rebinds = std::make_shared<DeviceScopeRebindFactory>(p.routing, p.bindings);

    // The account and pairing sessions; they reach the coordinator once it exists.
    HostAccountHooks hooks;
    Parts *parts = &p;
    // The sessions are built before the coordinator, so the hook tests for it at each call and
    // does nothing until it is there. Capturing the Parts pointer is what lets it see the
    // coordinator appear later.
    hooks.requireCustomerContext = [parts](const QString &customerId) {
        if (parts->coordinator)
            parts->coordinator->requireCustomerContext(customerId);
    };
    hooks.publish = [parts] {
        if (parts->coordinator)
            parts->coordinator->publish();
    };
    // Receives the computer name as it stands now, so the name has to be settled before this
    // point.
    p.sessions = std::make_unique<HostAccountSessions>(p.gateway, p.provisioning.asFunction(), p.computerName,
                                                       process.clock(), std::move(hooks));
    p.accounts = std::make_unique<HostAccountSetupAccounts>(*p.sessions);

    // The players' runtimes, each over the credential its setup stored.
    DeviceScopeRuntimeFactory::Inputs runtimeInputs{process, p.cache, p.media, &p.routing, {}};
    // Asked at every runtime build, so it reflects the manifest of that moment. Without a
    // controller it returns nothing, and the runtime factory then leaves the media selection
    // alone.
    runtimeInputs.selectedDevice = [parts]() -> std::optional<QString> {
        if (!parts->coordinator || !parts->coordinator->controller())
            return std::nullopt;
        return parts->coordinator->controller()->manifest().selectedDeviceId();
    };
    // The inputs carry an empty token source, so with this factory only the build() overload that
    // is handed a token can succeed.
    p.runtimes = std::make_shared<DeviceScopeRuntimeFactory>(std::move(runtimeInputs));

    // Most of what goes in here is a plain pointer into Parts. Those members are declared above
    // the coordinator and so outlive it.
    HostCoordinatorServices services;
    services.accounts = p.accounts.get();
    services.provisioning = p.provisioning.asFunction();
    services.drafts = &p.drafts;
    services.operations = &p.operations;
    services.identities = &p.identities;
    services.inventory = p.inventoryPort.get();
    services.routing = &p.routing;
    services.bindings = &p.bindings;
    services.controllerFactory = deviceScopeControllerFactory(process, p.runtimes, p.credentials);
    services.manifests = &p.manifests;
    OutputRoutingListenTestService *listenTests = p.listenTests.get();
    services.listenTest = [listenTests](HostEndpointOption option, std::optional<QString> forDeviceId) -> Task<> {
        // Rebuilds the inventory's own option type from the coordinator's text form, the reverse
        // of InventoryPort::options().
        const AudioEndpointOption listened{EndpointId::parse(option.endpointId), option.label, option.isSystemDefault};
        std::optional<PlaybackHostDeviceId> forDevice;
        if (forDeviceId)
            forDevice = PlaybackHostDeviceId::parse(*forDeviceId);
        auto listening = listenTests->listen(listened, std::move(forDevice));
        co_await std::move(listening);
    };
    // The returned function shares ownership of the rebind factory, so it stays usable however
    // long the coordinator keeps it.
    services.rebindFactory = DeviceScopeRebindFactory::forHost(p.rebinds);
    QaviAudioHandler *media = p.media;
    services.selectMediaSessionDevice = [media](const std::optional<QString> &deviceId) {
        // Each runtime binds its own device; the system sees the selected one.
        if (media)
            media->selectDevice(deviceId);
    };
    services.computerName = p.computerName;
    services.clock = &process.clock();
    services.scheduler = &process.scheduler();
    services.credentials = &p.credentials;
    services.purge = p.purge.get();
    services.retention = p.retention.get();
    services.confirmExit = p.confirmExit;
    HostManifestStore *manifests = &p.manifests;
    services.rebuildManifest = [manifests]() -> Task<std::optional<HostManifestRebuild>> {
        auto rebuilt = rebuildHostManifest(*manifests);
        co_return co_await std::move(rebuilt);
    };

    // What the files say.
    HostStartupFacts facts;
    auto loadBindings = p.bindings.load();
    const OutputRoutingBindingLoad load = co_await std::move(loadBindings);
    // Stored routes are restored before the outputs are listed below, since that listing is what
    // confirms them. A load that requires recovery sets the routing fault; any other result
    // without bindings leaves the store as constructed and reports no fault.
    if (const auto *loaded = std::get_if<OutputRoutingBindingsLoaded>(&load))
        p.routing.restore(loaded->snapshot);
    else
        facts.routingFault = std::holds_alternative<OutputRoutingBindingsRecoveryRequired>(load);
    // An unfinished setup, or a record of one that cannot be read, needs recovery; neither stops
    // the host, whose players that are set up start as usual.
    bool hasDraft = false;
    // The draft and the provisioning record are read in separate try blocks, so a failure of one
    // still lets the other be read.
    try {
        auto readDraft = p.drafts.read();
        hasDraft = (co_await std::move(readDraft)).has_value();
    } catch (...) {
        // An unreadable draft counts as present: treating it as absent would hide an unfinished
        // setup.
        hasDraft = true;
        Log::warn(kTag, QStringLiteral("could not read the setup draft; the setup needs recovery"),
                  describeException(std::current_exception()));
    }
    bool hasOperation = false;
    try {
        auto readOperation = p.operations.read();
        hasOperation = (co_await std::move(readOperation)).has_value();
    } catch (...) {
        hasOperation = true;
        Log::warn(kTag, QStringLiteral("could not read the provisioning record; the setup needs recovery"),
                  describeException(std::current_exception()));
    }
    // Either one is enough. With no draft and an unreadable record the values are false and true,
    // and recovery is requested.
    facts.provisioningRecovery = hasDraft || hasOperation;

    // The outputs present now, so that routes to them are trusted again; a sound server that cannot
    // be asked leaves every route absent (its players wait) rather than stopping the host.
    try {
        auto listed = p.inventory->refresh();
        co_await std::move(listed);
    } catch (const std::exception &error) {
        Log::warn(kTag, QStringLiteral("could not list the audio outputs"), QString::fromUtf8(error.what()));
    }

    // The services are moved in, so anything still to be set on them has to come before this line.
    // From here on the account hooks and the selected-device callback find a coordinator.
    p.coordinator = std::make_unique<HostCoordinator>(std::move(services), loadHostStartupOutcome(p.manifests.files()));
    // The outputs listed just now name the bound outputs on the rows from the first snapshot on.
    p.coordinator->rememberListedOutputLabels();
    p.port = std::make_unique<HostPresentationAdapter>(*p.coordinator, *p.sessions);

    // A listen test overtaken by a change of the outputs proves nothing about the output it named;
    // a player whose output came back is brought back onto it.
    HostCoordinator *coordinator = p.coordinator.get();
    // Connected after the first listing, so that listing is not reported as a change. The
    // coordinator is the context object, which ends the connection when it is destroyed.
    QObject::connect(p.inventory.get(), &AudioEndpointInventory::changed, coordinator,
                     [coordinator] { coordinator->noteInventoryChanged(); });

    // Keep the computer awake while at least one player is present.
    QObject::connect(p.coordinator.get(), &HostCoordinator::changes, p.coordinator.get(),
                     [parts](const HostPresentationSnapshot &snapshot) {
                         const bool active = !snapshot.devices().empty();
                         // Only a switch between no players and some players goes further.
                         // Snapshots with 0, 1, 2 and 0 devices cause a request to activate at 1,
                         // none at 2, and a request to release at the last 0.
                         if (active == parts->keepAliveActive)
                             return;
                         // Recorded before the request is spawned, so a snapshot arriving while it
                         // is still running compares against the new state and does not repeat it.
                         parts->keepAliveActive = active;
                         // The signal handler cannot await, so the request runs on its own under
                         // this tag.
                         spawn(parts->keepAlive.setActive(active), QStringLiteral("pairing.keepalive"));
                     });

    // Started after the signals are connected, so snapshots published during the start already
    // reach the keep-awake handler.
    auto started = p.coordinator->start(facts);
    co_await std::move(started);
    Log::info(kTag, QStringLiteral("playback host started"));
}

Task<> HostBootstrap::stop()
{
    Parts &p = *m_parts;
    // Skipped when start() was never called; the checks below then find no parts to close.
    if (p.started) {
        // A start still running finishes first, so nothing it builds outlives the stop.
        try {
            co_await *p.started;
        } catch (const std::exception &error) {
            // A failed start does not end the stop: whatever was built before the failure still
            // has to be closed, which is why each step below checks that its part exists.
            Log::warn(kTag, QStringLiteral("the host had not started"), QString::fromUtf8(error.what()));
        }
    }
    // Goes first because it drives the players; the parts below serve them and must remain until
    // it is done.
    if (p.coordinator) {
        auto stopped = p.coordinator->shutdown();
        co_await std::move(stopped);
    }
    // Checked after the coordinator's shutdown, whose last snapshots may already have released the
    // keep-alive.
    if (p.keepAliveActive) {
        p.keepAliveActive = false;
        auto released = p.keepAlive.setActive(false);
        co_await std::move(released);
    }
    // The retention works on the cache through the ledger, so its pending work has to finish
    // before the cache is disposed.
    if (p.retention) {
        auto released = p.retention->whenIdle();
        co_await std::move(released);
    }
    // Last, because the runtimes, the purge and the retention all depend on it. The pointer itself
    // is kept, so sharedCache() still refers to the disposed manager.
    if (p.cache) {
        auto disposed = p.cache->dispose();
        co_await std::move(disposed);
    }
}

} // namespace qavi
