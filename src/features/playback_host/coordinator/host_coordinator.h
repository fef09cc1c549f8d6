#pragma once

// The application service of the playback host: the one object through which the host screens act
// on the host. It holds the in-memory picture of the host (how start-up ended, the roster over the
// committed manifest, the output selections, the watches on running device runtimes), publishes a
// fresh snapshot after every change, writes every manifest generation through one queue, and
// reports every failure to the screens as a HostPresentationFailure.
//
// All of it runs on the one event loop; ordering comes from the manifest commit queue.

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/playback_host/coordinator/host_coordinator_ports.h"
#include "features/playback_host/coordinator/host_startup_outcome.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qavi {

class HostManifestStore;
class HostOutputRecovery;
class HostScheduleAudioRetention;
class HostSetupDraftStore;
class LocalRemovedDeviceStatePurge;
class OutputRoutingBindingRepository;
class OutputRoutingStore;
class SecureDeviceCredentialSink;
class SecureHostInstallationIdentityStore;
class SecureProvisioningOperationStore;
struct HostSetupDraft;

// Everything the coordinator works with, one of each per host process; all borrowed, all outlive it.
struct HostCoordinatorServices {
    HostSetupAccounts *accounts = nullptr;
    HostProvisioningFactory provisioning;
    HostSetupDraftStore *drafts = nullptr;
    // The provisioning record, read and set aside with the draft it belongs to (none: no record).
    SecureProvisioningOperationStore *operations = nullptr;
    SecureHostInstallationIdentityStore *identities = nullptr;
    HostEndpointInventory *inventory = nullptr;
    OutputRoutingStore *routing = nullptr;
    OutputRoutingBindingRepository *bindings = nullptr;
    HostControllerFactory controllerFactory;
    HostManifestStore *manifests = nullptr;
    // Tells the system media session which device is selected.
    std::function<void(const std::optional<QString> &deviceId)> selectMediaSessionDevice;
    QString computerName;
    const Clock *clock = nullptr;
    // The delays before a player whose output refused its audio is rebuilt (none: the event loop's).
    Scheduler *scheduler = nullptr;
    // Optional: rebuilds a lost manifest during recovery (none: nothing to rebuild).
    std::function<Task<std::optional<HostManifestRebuild>>()> rebuildManifest;
    // Optional: verifies a player carried over from an earlier version.
    std::function<Task<std::optional<HostManifestLoaded>>()> loadLegacyUpgrade;
    // The two-second listen test on one output.
    HostListenTest listenTest;
    // The staged rebind of a running device to another output.
    DeviceOutputRebindFactory rebindFactory;

    // Deletes a removed device's credential record.
    SecureDeviceCredentialSink *credentials = nullptr;
    // Cleans up what a removed device stored on this computer.
    LocalRemovedDeviceStatePurge *purge = nullptr;
    // Optional: releases the schedule audio departed devices kept in the track cache.
    HostScheduleAudioRetention *retention = nullptr;
    // Asks the user before the host exits, naming the players that are playing; ends the program
    // when the user confirms. None: the exit is not asked about.
    std::function<Task<>(QStringList playingNames)> confirmExit;
};

// What the host bootstrap found besides the startup outcome.
struct HostStartupFacts {
    // The binding files need recovery.
    bool routingFault = false;
    // An unfinished provisioning needs recovery.
    bool provisioningRecovery = false;
};

// One manifest write: the descriptors in roster order and the manifest values around them.
struct HostManifestChange {
    std::vector<DeviceRuntimeDescriptor> descriptors;
    std::optional<QString> pendingRemovalDeviceId;
    UsageMode usageMode = UsageMode::single;
    std::optional<QString> selectedDeviceId;
    std::optional<QString> operationId;
};

class HostCoordinator : public QObject {
    Q_OBJECT

public:
    HostCoordinator(HostCoordinatorServices services, HostStartupOutcome outcome, QObject *parent = nullptr);
    ~HostCoordinator() override;

    // ---- start-up ----
    // Ends start-up: records the facts, builds the roster of a loaded manifest, starts the devices
    // that can play on their present outputs, and publishes.
    Task<> start(HostStartupFacts facts);

    // Ends the host: output recovery closed, every watch closed, then every device shut down one
    // after the other, a restart in flight included (a failure is logged and the others still
    // stop); a revoked device is stored as revoked before the host ends. Runs once; operations
    // after it are refused.
    Task<> shutdown();

    // ---- what the screens read ----
    const HostPresentationSnapshot &snapshot() const { return m_snapshot; }
    HostSurface surface() const;
    const HostStartupOutcome &startupOutcome() const { return m_outcome; }
    HostRoster *controller() const { return m_controller.get(); }

    // ---- operations ----
    // Hands out fresh selection tokens for the current outputs; earlier tokens stop working.
    Task<QList<HostAudioEndpoint>> list();
    // Adds a player: provisions it, binds its output, commits it, starts it, then acknowledges.
    Task<HostSetupCompletion> commit(HostSetupCommitRequest request);
    // Restores routing, rebuilds a lost manifest, verifies a carried-over player or finishes an
    // interrupted setup; answers the device it finished or selected.
    Task<HostSetupCompletion> recover();
    // Sets aside an unfinished setup that cannot be finished (a damaged draft, a draft without its
    // provisioning record, a record without its draft, or one whose recovery failed): the draft
    // file is kept beside itself under another name and the record in the keyring's set-aside
    // list (its recovery key stays too), both for support; the log says what was kept where and
    // names the player the service already made, if any. The host then no longer asks for the
    // recovery, now or after a restart. One that recovery may still finish is refused
    // (HostPresentationFailure(recoveryRequired)); every refusal and failure is logged.
    Task<> setAsideUnfinishedSetup();

    // Removes a player: pending removal first, its runtime shut down, then the service revokes it,
    // and only then is it taken out of the routing, the manifest, the keyring and local storage.
    // pendingNetwork when the service could not be asked or answered ambiguously.
    Task<HostDeviceRemovalResult> remove(QString authorizationId, QString deviceId);
    // Switches between one player and several; several → one only with exactly one player.
    Task<> changeUsageMode(QString authorizationId, UsageMode mode);
    // Reads the zones' registered and allowed counts again; never fails (a failure marks them stale).
    Task<> refreshZoneQuotas();
    // Chooses which player's screens are shown and what the system media controls act on; runs
    // after every earlier selection.
    Task<> selectDeviceView(QString deviceId);
    // Plays or pauses a ready player.
    Task<> togglePlayback(QString deviceId);
    // Names the playing players to the exit confirmation; completes when it does.
    Task<> requestExit();

    // ---- services of the operations ----
    // Enqueues one manifest write; completes when it has been written and adopted.
    Task<> commitManifest(HostManifestChange change);
    // Commits the device's descriptor one generation later, bound to its own binding id.
    Task<> commitOutputBindingReference(QString deviceId);
    // The device's roster entry, or none.
    std::optional<HostRosterEntry> rosterEntry(const QString &deviceId) const;
    void watch(HostDeviceRuntimeHandle *runtime, const QString &deviceId);
    // Stops following the device's runtime. Unless `keepOutputWait` (the restart that brings the
    // device back on its output), what the device waited for on its output is forgotten too.
    void unwatch(const QString &deviceId, bool keepOutputWait = false);
    void publish();
    // HostPresentationFailure(customerMismatch) when the host belongs to another customer.
    void requireCustomerContext(const QString &customerId) const;

    // Starts the devices that can play now; `present` holds the generation of every route whose
    // endpoint is present, keyed by endpoint id.
    Task<> startPresentRuntimes(std::map<QString, RoutingGeneration> present);
    // Offers the system default output to a device without a binding; true when it took it.
    Task<bool> adoptSystemDefaultOutput(QString deviceId);
    // Removes routes on the endpoint held by devices that the host no longer lists.
    Task<> releaseOrphanRoutesOn(QString endpointId, QString deviceId);

    // ---- outputs: listen test, rebind, retry, output recovery ----
    // Plays the listen test on the output behind a token; the test keeps its own two seconds.
    // Fails with outputUnavailable (the error as cause) for an unknown token, a failed test, or
    // an inventory that changed while the test played.
    // `forDeviceId`: the player the test is made for, whose own output it may play on.
    Task<> play(std::chrono::milliseconds duration, QString selectionToken,
                std::optional<QString> forDeviceId = std::nullopt);
    // Binds the device to the output behind a token: its first binding, a re-verification, or a
    // staged move of the running device.
    Task<> rebind(QString deviceId, QString selectionToken);
    // Restarts the device on its bound output; a failure marks its row as retry failed.
    Task<> retryBoundOutput(QString deviceId);
    // Restarts the device on its bound output for `reason`; the routing generation it verified.
    Task<RoutingGeneration> restartOnBoundOutput(QString deviceId, DeviceRuntimeStartReason reason);
    // The host bootstrap calls this on every change of the endpoint inventory. A watched player
    // whose route is lost and whose bound output, seen away since, is present again is then
    // recovered (once the event loop is back), as if it had asked.
    void noteInventoryChanged();
    // The labels of the outputs the inventory lists now name the bound outputs on the rows, as
    // after a listing; the host bootstrap calls this with the outputs it listed at start-up.
    void rememberListedOutputLabels();
    // Host shutdown: no new output recovery starts, running attempts end, and what failed after
    // the close is logged.
    Task<> closeOutputRecovery();
    // The output recovery, made on first use.
    HostOutputRecovery &outputRecovery();

    // One more (+1) or one less (-1) player registered at a location, never below 0; a quota
    // refresh in flight is dropped.
    void adjustRetainedLocationCount(const QString &locationId, int delta);
    // The device ids of the roster that are not revoked, once start-up knows the manifest; none
    // while the host cannot tell.
    std::optional<std::set<QString>> liveDeviceIds() const;

Q_SIGNALS:
    // Every snapshot published from now on.
    void changes(const qavi::HostPresentationSnapshot &snapshot);

private:
    class RestartMark;
    struct Watch {
        HostDeviceRuntimeHandle *runtime = nullptr;
        std::vector<QMetaObject::Connection> connections;
        // The player's output route recovery record as last seen.
        std::optional<OutputRouteRecoveryState> routeRecovery;
    };

    // ---- core ----
    void requireInitialized() const;
    void requireNotPendingRemoval(const QString &deviceId) const;
    HostDeviceRuntimeHandle *requireStartedRuntime(const HostRosterEntry &entry) const;
    std::int64_t priorGeneration() const;
    // The generation after `current` (of the manifest or of a descriptor, named by `of`), or
    // HostPresentationFailure(recoveryRequired), logged, when `current` is already the largest.
    static std::int64_t nextGeneration(std::int64_t current, const QString &of);
    std::vector<DeviceRuntimeDescriptor> rosterDescriptors() const;
    std::optional<QString> pendingRemovalDeviceId() const;
    Task<> commitManifestNow(HostManifestChange change);
    void onRuntimeState(const QString &deviceId);
    Task<> persistRevocation(QString deviceId);
    HostPresentationSnapshot buildSnapshot() const;
    std::map<QString, RoutingGeneration> presentRouteGenerations() const;
    // Refreshes the endpoint inventory and tells the routing store which endpoints are present.
    Task<> refreshInventory();
    std::optional<HostEndpointOption> optionFor(const QString &endpointId) const;

    // ---- setup commit ----
    Task<HostSetupCompletion> commitChecked(HostSetupCommitRequest request, HostSetupAccountSession session,
                                            HostEndpointOption selection);
    Task<HostSetupCompletion> commitProvisioned(ProvisioningCompletion completion, HostEndpointOption selection,
                                                UsageMode usageMode);
    Task<DeviceRuntimeDescriptor> newDescriptor(const DeviceProvisioningMetadata &metadata, std::int64_t generation);
    Task<> bindOutput(const PlaybackHostDeviceId &deviceId, const EndpointId &endpointId);
    Task<ProvisioningCompletion> provision(const HostSetupCommitRequest &request);
    // Clears the setup draft when no provisioning record is stored.
    Task<> clearDraftWithoutRecord();

    // ---- removal, mode, quotas, selection ----
    Task<HostDeviceRemovalResult> removeChecked(QString authorizationId, QString deviceId);
    Task<HostDeviceRemovalResult> finalizeRemoval(QString deviceId);
    // The keyring items and local state of devices whose removal was cut short after the manifest
    // let them go (a crash, a kill, a keyring that failed).
    Task<> finishInterruptedRemovals();
    Task<> changeUsageModeChecked(QString authorizationId, UsageMode mode);
    Task<> selectNow(QString deviceId);
    QList<HostZoneQuota> zoneQuotas() const;
    void releaseDepartedScheduleAudio();

    // ---- recovery ----
    Task<HostSetupCompletion> recoverNow();
    Task<HostSetupCompletion> finishDraft(HostSetupDraft draft);
    // Reads what the unfinished setup left and keeps it as m_leftover when the setup cannot be
    // finished (after a failed recovery, also when both its draft and record read); clears it when
    // nothing is left. True when both its draft and its record read, so that recovery may still
    // finish it.
    Task<bool> assessSetupLeftover(bool recoveryFailed);
    // After a setup refused or stopped as needing recovery while an unfinished setup is stored: the
    // host asks for that setup's recovery at once, as the next start would, so that staff can
    // recover it or set it aside without restarting. Any other failure changes nothing.
    Task<> offerStoredSetupRecovery(std::exception_ptr failure);
    Task<> removeRoute(const OutputRouteState &route, const QString &forDeviceId);
    Task<> releaseAllRoutesSignedOut();
    HostSetupCompletion completionOf(const DeviceRuntimeDescriptor &descriptor) const;

    // ---- outputs ----
    Task<> rebindNow(QString deviceId, HostEndpointOption option);
    Task<> startAndWatch(QString deviceId);
    void onOutputRouteRecovery(const QString &deviceId);
    // A watched runtime's route is lost: its wish to play is kept, and it is rebuilt when its
    // output returns or, while the output stays listed, after the fault delay.
    void adoptLostRoute(const QString &deviceId);
    // The player reported its wish to play (a pause or a play, also one that repeats the last):
    // while it waits, that is the wish it is brought back with.
    void takeReportedWish(const QString &deviceId, bool resumeWanted);
    // The user's retry, a move or a first binding of the device succeeded: what it waited for is
    // settled, and a player that was meant to play plays. A new runtime (`newRuntime`) that lost
    // its route before it was watched keeps waiting.
    Task<> settleOutputWait(QString deviceId, bool newRuntime);
    // The device was restarted on its output: a rebuild still due is what this restart did.
    void noteRebuilt(const QString &deviceId);
    void requestOutputRecovery(const QString &deviceId);
    bool boundOutputPresent(const QString &deviceId) const;
    void recoverReturnedOutputs();
    // Runs recoverReturnedOutputs() once the current step lets go of the event loop (once however
    // often it is asked meanwhile).
    void queueReturnCheck();
    // A player lost its route while its output stays listed: rebuilds it there after a delay that
    // grows while each rebuild fails again soon after.
    void retryFaultedRoute(const QString &deviceId);
    // The due rebuild could not be made now (staff are moving or retrying the player, or the
    // outputs could not be listed): it is made due again at the next delay.
    void retryFaultedRouteLater(const QString &deviceId);
    // Makes the rebuild due after the delay its repeats give, as a new round; the delay.
    std::chrono::seconds armFaultRetry(const QString &deviceId);
    // Whether the return of the device's output comes sooner after its last return than the
    // device's rebuilds may follow each other (the output flaps) while a rebuild is due: that
    // rebuild then brings the player back at its delay instead.
    bool returnWaitsForDueRebuild(const QString &deviceId);
    Task<> retryFaultedRouteNow(QString deviceId, std::uint64_t round);
    bool routeLost(const QString &deviceId) const;
    // Forgets what a device waited for on its output: it was retried by the user, moved to another
    // output, removed, revoked or shut down, and no later change of the outputs may rebuild it.
    void forgetOutputWait(const QString &deviceId);
    Task<RoutingGeneration> rebuildForRecovery(QString deviceId);
    // False when the rebuilt player lost its route, before or while it started, and waits with
    // its wish.
    Task<bool> resumeRecoveredDevice(QString deviceId, CancellationToken abandoned);
    // Starts the device's player once its engine is ready, unless `abandoned` is cancelled
    // meanwhile; a failure is logged.
    Task<> startPlaying(QString deviceId, CancellationToken abandoned = {});
    Task<> discardRebuiltDevice(QString deviceId);
    bool outputRecoveryFailed(const QString &deviceId, const std::exception_ptr &error);

    HostCoordinatorServices m_services;
    HostStartupOutcome m_outcome;
    bool m_initialized = false;
    bool m_shutDown = false;
    std::unique_ptr<HostRoster> m_controller;
    bool m_routingFault = false;
    bool m_provisioningRecovery = false;
    // What the unfinished setup left once it is known that it cannot be finished.
    std::optional<HostSetupLeftover> m_leftover;
    HostPresentationSnapshot m_snapshot;
    std::map<QString, HostEndpointOption> m_selectionTokens;
    std::map<QString, QString> m_endpointLabels;
    std::map<QString, Watch> m_watches;
    std::map<QString, DeviceStartupSkipReason> m_skipReasons;
    std::set<QString> m_starting;
    std::set<QString> m_retryFailed;
    std::uint64_t m_selectionTokenCounter = 0;
    SerialChain m_manifestQueue;

    std::uint64_t m_inventoryChanges = 0;
    std::unique_ptr<HostOutputRecovery> m_outputRecovery;
    // A look for returned outputs is queued.
    bool m_returnCheckQueued = false;
    // Lost devices whose output has been seen away since they lost it: its return brings them back.
    std::set<QString> m_awaitingReturn;
    // Players whose route failed while their output stayed listed: the rebuild due, and how
    // often a rebuilt player failed again soon after its rebuild.
    struct FaultRetry {
        Scheduler::Timer due;
        int repeats = 0;
        std::optional<MonotonicTime> rebuiltAt;
        // When its output last came back.
        std::optional<MonotonicTime> returnedAt;
        // The round of the rebuild made due last; a due rebuild acts only while it is the latest.
        std::uint64_t round = 0;
    };
    std::map<QString, FaultRetry> m_faultRetries;
    // Numbers the rounds of all players, and is never reset: a round that outlives its wait (a
    // listing still running when the wait was forgotten) cannot act for a later fault.
    std::uint64_t m_faultRounds = 0;
    // Devices being restarted on their bound output right now (one entry per restart running).
    std::multiset<QString> m_restartingOnBoundOutput;
    // Devices being bound or moved to an output right now (one entry per operation running).
    std::multiset<QString> m_binding;

    // Removal finalisation, one at a time.
    SerialChain m_removalQueue;
    // Device-view selections, in call order.
    SerialChain m_selectionChain;
    bool m_zoneQuotasStale = false;
    std::uint64_t m_quotaRefreshCounter = 0;
};

} // namespace qavi
