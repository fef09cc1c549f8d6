#pragma once

// The host coordinator over real parts: generation, binding and draft files in a temporary folder,
// the real keyring of the private D-Bus session, the fake provisioning service on 127.0.0.1 reached
// through the setup transports, and virtual time. The roster runs scripted device runtimes; the
// system's outputs and the account session are stand-ins the test sets.
//
// A "restart" builds a new process over the same folder and keyring: fresh stores, a fresh routing
// store restored from the binding files, and a new coordinator with the outcome the files give.

#include "core/async/promise.h"
#include "core/network/setup_connect_transport_factory.h"
#include "core/platform/method_channel.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/account/host_account_gateway.h"
#include "features/playback_host/application/host_schedule_audio_retention.h"
#include "features/playback_host/application/local_removed_device_state_purge.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/coordinator/host_coordinator.h"
#include "features/playback_host/coordinator/host_manifest_adoption.h"
#include "features/playback_host/coordinator/host_setup_accounts.h"
#include "features/playback_host/coordinator/host_setup_provisioning.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/storage/host_manifest_store.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_accounts.h"
#include "support/fake_connect_service_provisioning.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include "../runtime/scripted_device_runtime.h"

#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace qavi::test {

inline const QString kComputer = QStringLiteral("Quầy thu ngân");
inline const QString kOperationScope = QStringLiteral("coordinator-test");

// ---- the roster over scripted device runtimes ----

// What the runtime factory does: how many starts fail, which devices it built, and how many times
// the roster cannot be built.
struct RosterScript {
    int failingStarts = 0;
    int failingControllers = 0;
    std::vector<QString> built;
    std::vector<ScriptedRuntime> runtimes;
    // Called with each runtime as it is built, before the roster starts it.
    std::function<void(const ScriptedRuntime &)> whenBuilt;
};

// ---- the system's outputs ----

class FakeInventory final : public HostEndpointInventory {
public:
    Task<> refresh() override
    {
        ++refreshes;
        if (const std::shared_ptr<Promise<void>> held = std::exchange(m_held, nullptr))
            co_await held->future();
        if (failingRefreshes > 0) {
            --failingRefreshes;
            throw StateError(QStringLiteral("no sound server answers"));
        }
    }
    std::vector<HostEndpointOption> options() const override { return outputs; }

    // Holds the next listing until the test sets the promise; the listings after it run through.
    std::shared_ptr<Promise<void>> holdNextRefresh()
    {
        m_held = std::make_shared<Promise<void>>();
        return m_held;
    }

    std::vector<HostEndpointOption> outputs{
        {QStringLiteral("pulse/alsa_output.desk"), QStringLiteral("Loa quầy"), true},
        {QStringLiteral("pulse/alsa_output.patio"), QStringLiteral("Loa sân"), false},
    };
    int refreshes = 0;
    // How many of the next listings fail, as they do while no sound server answers.
    int failingRefreshes = 0;

private:
    std::shared_ptr<Promise<void>> m_held;
};

// The keyring with one failure to remove an item of a prefix, as a process stopping there would
// leave it.
class FaultyKeyring final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override { co_return co_await keyring.read(std::move(key)); }
    Task<> write(QString key, QString value) override { co_await keyring.write(std::move(key), std::move(value)); }
    Task<> remove(QString key) override
    {
        if (!failRemoveOf.isEmpty() && key.startsWith(failRemoveOf)) {
            failRemoveOf.clear();
            throw SecureStoreError(QStringLiteral("keyring stopped"));
        }
        co_await keyring.remove(std::move(key));
    }
    QtKeychainSecureStore keyring;
    QString failRemoveOf;
};

// ---- one host process ----

struct HostProcess {
    HostProcess(const QString &root, ManualTime &time)
        : manifests(HostGenerationFiles(root + u"/host/manifests", time)), routing(time), bindings(root + u"/routing", time),
          drafts(hostSetupDraftPath(root), time)
    {
    }
    HostManifestStore manifests;
    OutputRoutingStore routing;
    OutputRoutingBindingRepository bindings;
    HostSetupDraftStore drafts;
    RosterScript runtimes;
    PlaybackHostControllerRoster *roster = nullptr; // the one the factory built
    std::unique_ptr<HostCoordinator> coordinator;
};

struct HostRig {
    QTemporaryDir dir;
    ManualTime time;
    FakeConnectService service;
    FakeProvisioningService fake{service};
    QNetworkAccessManager network;
    FaultyKeyring secure;
    MethodChannelRegistry registry;
    RecoveryKeyChannelHandler keyHandler{secure};
    RecoveryKeyOwner keys{registry, secure};
    SecureHostInstallationIdentityStore identities{secure};
    SecureDeviceCredentialSink credentials{secure};
    SecureProvisioningOperationStore operations{secure, kOperationScope};
    SetupConnectTransportFactory setup{network, service.baseUrl()};
    HostSetupProvisioningFactory provisioning{network,    service.baseUrl(), setup,      keys,
                                              identities, credentials,       operations, time};
    // The account side over the fake account service.
    FakeAccountService accountService{service};
    FakeApiTransport api{service.baseUrl()};
    SecureHostAccountRefreshStore refreshStore{secure.keyring};
    HostAccountGateway gateway{api, setup, refreshStore, time};
    HostAccountSessions sessions{gateway, provisioning.asFunction(), kComputer, time, accountHooks()};
    HostAccountSetupAccounts accounts{sessions};
    FakeInventory inventory;
    std::vector<std::optional<QString>> mediaSelections;
    std::function<Task<std::optional<HostManifestRebuild>>()> rebuildManifest;
    std::function<Task<std::optional<HostManifestLoaded>>()> loadLegacyUpgrade;
    HostListenTest listenTest;
    DeviceOutputRebindFactory rebindFactory;
    // What a removal cleans up locally, and the exit question; none unless a test sets them.
    LocalRemovedDeviceStatePurge *purge = nullptr;
    HostScheduleAudioRetention *retention = nullptr;
    std::function<Task<>(QStringList)> confirmExit;
    // Stands in front of the account side when set (a test that holds answers back).
    HostSetupAccounts *accountsInFront = nullptr;
    std::unique_ptr<HostProcess> process;

    HostRig()
    {
        registry.setHandler(channels::kRecoveryKey.toString(),
                            [this](MethodCall call) { return keyHandler.handle(std::move(call)); });
        forgetKeyring();
    }
    ~HostRig()
    {
        process.reset();
        forgetKeyring();
    }

    // Removes what these tests may have left in the keyring: the identity, the operation record,
    // the players' credentials.
    void forgetKeyring()
    {
        await(secure.keyring.remove(SecureHostAccountRefreshStore::kItem));
        await(secure.keyring.remove(SecureHostInstallationIdentityStore::kItem));
        await(secure.keyring.remove(operations.item()));
        await(secure.keyring.remove(operations.setAsideItem()));
        // Where setting aside keeps a set-aside list that did not decode, at the rig's first moment.
        const auto now = std::chrono::floor<std::chrono::milliseconds>(time.utcNow()).time_since_epoch().count();
        await(secure.keyring.remove(operations.setAsideItem() + u".unreadable-" + QString::number(now)));
        for (const auto &[id, operation] : fake.operations) {
            if (!operation.deviceId.isEmpty())
                await(credentials.clear(operation.deviceId));
            await(secure.keyring.remove(RecoveryKeyOwner::secretItem(RecoveryOperationId::parse(uuidText(id)))));
            await(secure.keyring.remove(RecoveryKeyChannelHandler::privateKeyItem(uuidText(id))));
        }
    }

    // The generation files; the setup draft lives one folder up.
    HostAccountHooks accountHooks()
    {
        HostAccountHooks hooks;
        hooks.requireCustomerContext = [this](const QString &customerId) {
            if (process && process->coordinator)
                process->coordinator->requireCustomerContext(customerId);
        };
        hooks.publish = [this] {
            if (process && process->coordinator)
                process->coordinator->publish();
        };
        return hooks;
    }

    // Signs the staff account in.
    HostAuthorization signIn()
    {
        return await(sessions.authenticate(accountService.email, accountService.password));
    }

    // A pairing code the dashboard approved for the device name; its challenge and authorization.
    std::pair<HostPairingChallenge, HostAuthorization> approvedPairing(const QString &deviceName)
    {
        const HostPairingChallenge challenge = await(sessions.beginPairing());
        if (!fake.approve(challenge.code, deviceName))
            qFatal("the pairing code was not approved");
        const HostPairingPollResult polled = await(sessions.pollPairing(challenge.challengeId));
        if (!polled.approval)
            qFatal("the pairing poll did not see the approval");
        return {challenge, polled.approval->authorization};
    }

    QString hostRoot() const { return dir.path() + u"/host/manifests"; }
    QString routingRoot() const { return dir.path() + u"/routing"; }

    HostCoordinator &coordinator() { return *process->coordinator; }
    PlaybackHostControllerRoster *roster() { return process->roster; }

    HostCoordinatorServices services(HostProcess &host)
    {
        HostCoordinatorServices services;
        services.accounts = accountsInFront ? accountsInFront : &accounts;
        services.provisioning = provisioning.asFunction();
        services.drafts = &host.drafts;
        services.operations = &operations;
        services.identities = &identities;
        services.inventory = &inventory;
        services.routing = &host.routing;
        services.bindings = &host.bindings;
        DeviceRuntimeFactory runtimeFactory = [this, &host](DeviceRuntimeDescriptor descriptor,
                                                            HostServices hostServices) -> Task<std::shared_ptr<DeviceRuntime>> {
            auto script = std::make_shared<RuntimeScript>();
            if (host.runtimes.failingStarts > 0) {
                --host.runtimes.failingStarts;
                script->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("the output could not be opened"));
            }
            host.runtimes.built.push_back(descriptor.deviceId());
            host.runtimes.runtimes.push_back(scriptedRuntime(time, script, descriptor.deviceId(), 1, hostServices));
            if (host.runtimes.whenBuilt)
                host.runtimes.whenBuilt(host.runtimes.runtimes.back());
            // A copy: co_return of a stored value moves it out.
            std::shared_ptr<DeviceRuntime> runtime = host.runtimes.runtimes.back().runtime;
            co_return runtime;
        };
        const HostControllerFactory controllers = playbackHostControllerFactory(HostServices{}, runtimeFactory);
        services.controllerFactory = [&host, controllers](HostManifest manifest,
                                                          std::vector<DeviceRuntimeDescriptor> descriptors)
            -> std::unique_ptr<HostRoster> {
            if (host.runtimes.failingControllers > 0) {
                --host.runtimes.failingControllers;
                throw std::runtime_error("the roster could not be built");
            }
            std::unique_ptr<HostRoster> roster = controllers(std::move(manifest), std::move(descriptors));
            host.roster = static_cast<PlaybackHostControllerRoster *>(roster.get());
            return roster;
        };
        services.manifests = &host.manifests;
        services.selectMediaSessionDevice = [this](const std::optional<QString> &id) { mediaSelections.push_back(id); };
        services.computerName = kComputer;
        services.clock = &time;
        services.scheduler = &time;
        services.rebuildManifest = rebuildManifest;
        services.loadLegacyUpgrade = loadLegacyUpgrade;
        services.listenTest = listenTest;
        services.rebindFactory = rebindFactory;
        services.credentials = &credentials;
        services.purge = purge;
        services.retention = retention;
        services.confirmExit = confirmExit;
        return services;
    }

    // What the files say at start-up: the committed manifest and its descriptors, or none.
    HostStartupOutcome outcomeFromFiles() const
    {
        const HostGenerationFiles files(hostRoot());
        const std::int64_t highest = HostGenerationFiles::highestManifestGeneration(files.listArtifacts());
        if (highest == 0)
            return HostStartupUnconfigured{};
        const HostManifest manifest = hostManifestFromJson(files.readEnvelope(files.manifestFile(highest)).payload);
        std::vector<DeviceRuntimeDescriptor> descriptors;
        for (const auto &reference : manifest.descriptorReferences())
            descriptors.push_back(deviceRuntimeDescriptorFromJson(
                files.readEnvelope(files.descriptorFile(reference.deviceId(), reference.generation())).payload));
        return HostStartupReady{{manifest, descriptors}};
    }

    // A new host process over the same folder and keyring, started as the bootstrap starts it.
    HostCoordinator &startProcess(std::optional<HostStartupOutcome> outcome = std::nullopt)
    {
        process.reset();
        process = std::make_unique<HostProcess>(dir.path(), time);
        HostStartupFacts facts;
        const OutputRoutingBindingLoad load = await(process->bindings.load());
        if (const auto *loaded = std::get_if<OutputRoutingBindingsLoaded>(&load)) {
            process->routing.restore(loaded->snapshot);
            std::set<QString> present;
            for (const auto &option : inventory.outputs)
                present.insert(option.endpointId);
            process->routing.reconcilePresentEndpoints(present);
        } else {
            facts.routingFault = std::holds_alternative<OutputRoutingBindingsRecoveryRequired>(load);
        }
        bool hasDraft = true;
        try {
            hasDraft = await(process->drafts.read()).has_value();
        } catch (const std::exception &) {
        }
        bool hasOperation = true;
        try {
            hasOperation = await(operations.read()).has_value();
        } catch (const std::exception &) {
        }
        facts.provisioningRecovery = hasDraft || hasOperation;
        process->coordinator =
            std::make_unique<HostCoordinator>(services(*process), outcome ? *outcome : outcomeFromFiles());
        await(process->coordinator->start(facts));
        return *process->coordinator;
    }

    // ---- records ----

    QString hostId() { return await(identities.readOrCreate(kComputer)).id(); }

    static VerifiedCustomerContext customer(std::int64_t verifiedAt = 1767225600000)
    {
        return VerifiedCustomerContext(QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b"),
                                       QStringLiteral("Quán Cà Phê Hạnh"), verifiedAt);
    }

    static DeviceRuntimeDescriptor descriptor(const QString &hostId, const QString &deviceId, std::int64_t generation = 1,
                                              bool bound = true,
                                              std::optional<VerifiedCustomerContext> context = customer(),
                                              DeviceRuntimeStatus status = DeviceRuntimeStatus::active)
    {
        return DeviceRuntimeDescriptor(
            1, generation, hostId, deviceId, QStringLiteral("zone-1"), u"Loa " + deviceId, QStringLiteral("Sảnh chính"),
            QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), QStringLiteral("Chi nhánh 1"),
            QStringLiteral("linux"), context,
            DeviceNamespaceReferences(deviceId + u".credential", deviceId + u".schedule", deviceId + u".downloads",
                                      deviceId + u".reports", deviceId + u".support", deviceId + u".consent"),
            bound ? std::optional<QString>(deviceId) : std::nullopt, status);
    }

    // The committed manifest of a generation, read back from its file.
    HostManifest manifestFile(std::int64_t generation) const
    {
        const HostGenerationFiles files(hostRoot());
        return hostManifestFromJson(files.readEnvelope(files.manifestFile(generation)).payload);
    }
    DeviceRuntimeDescriptor descriptorFile(const QString &deviceId, std::int64_t generation) const
    {
        const HostGenerationFiles files(hostRoot());
        return deviceRuntimeDescriptorFromJson(files.readEnvelope(files.descriptorFile(deviceId, generation)).payload);
    }

    // The generation of every route whose output is present, as a start of the present runtimes
    // takes them.
    std::map<QString, RoutingGeneration> presentGenerations() const
    {
        std::map<QString, RoutingGeneration> present;
        for (const OutputRouteState &route : process->routing.states())
            if (route.availability.isPresent())
                present.emplace(route.binding.endpointId.text(), route.generation);
        return present;
    }

    // Commits a manifest of this generation over the descriptors, the first one selected, with the
    // store's own writer, as an earlier process (or the rebuild of a stray file) left it.
    void writeManifest(std::int64_t generation, const std::vector<DeviceRuntimeDescriptor> &descriptors)
    {
        std::vector<DeviceDescriptorReference> references;
        std::vector<HostBindingReference> bindings;
        for (const DeviceRuntimeDescriptor &descriptor : descriptors) {
            references.emplace_back(descriptor.deviceId(), descriptor.generation(),
                                    HostManifestStore::descriptorDigest(descriptor));
            if (descriptor.outputBindingReference())
                bindings.emplace_back(descriptor.deviceId(), *descriptor.outputBindingReference());
        }
        const DeviceRuntimeDescriptor &first = descriptors.front();
        HostManifestStore store(HostGenerationFiles(hostRoot(), time));
        await(store.commit(descriptors, HostManifest(1, generation, first.hostId(), *first.customerContext(),
                                                     UsageMode::multi, first.deviceId(), references, {}, bindings,
                                                     std::nullopt)));
    }

    // Every file below the folder with its bytes: what an operation that writes nothing leaves as it was.
    static std::map<QString, QByteArray> filesWithContents(const QString &root)
    {
        std::map<QString, QByteArray> files;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            files[QDir(root).relativeFilePath(file.fileName())] =
                file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        return files;
    }

    // Binds a device to an output in the routing store and the binding files.
    void bind(const QString &deviceId, const QString &endpointId)
    {
        const auto endpoint = EndpointId::parse(endpointId);
        process->routing.reserve({PlaybackHostDeviceId::parse(deviceId), endpoint},
                                 {endpoint, EndpointPresence::present});
        await(process->bindings.save(process->routing.snapshot()));
    }
};

} // namespace qavi::test
