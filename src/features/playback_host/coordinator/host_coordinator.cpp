/*
 * Drives the host from start-up to shutdown around one roster built from the committed manifest.
 * Signals of watched runtimes lead to publish(), which rebuilds the whole snapshot from the
 * roster, the routing store and the coordinator's own marks instead of patching the last one.
 * Manifest writes, background revocations included, take turns in m_manifestQueue; each merges and
 * checks its change, writes the files, and only then updates the roster. Since the coroutines
 * share state across waits, they look entries up again after waiting, and those that may outlive
 * the coordinator hold a QPointer to it. Shutdown closes the watches before it stops the devices.
 */
#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "core/utils/opaque_id.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/application/host_roster_rows.h"
#include "features/playback_host/coordinator/host_manifest_adoption.h"
#include "features/playback_host/coordinator/host_output_recovery.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/storage/host_manifest_store.h"

#include <QPointer>

#include <algorithm>
#include <limits>

namespace qavi {

namespace {

const QString kRuntimeTag = QStringLiteral("playback_host.runtime");
const QString kManifestTag = QStringLiteral("playback_host.manifest");

HostPresentationFailure failure(HostPresentationFailureKind kind)
{
    return HostPresentationFailure(kind);
}

// Gives snapshot() a value to answer with before start() has published anything: unconfigured,
// with no customer, no usage mode and no rows.
HostPresentationSnapshot emptySnapshot(const QString &computerName)
{
    return HostPresentationSnapshot(HostSurfaceUnconfigured{}, computerName, std::nullopt, std::nullopt, {});
}

} // namespace

// The computer name is read from m_services because the parameter has been moved from by then.
// This relies on m_services being declared before m_snapshot in the class, as members are
// initialized in declaration order.
HostCoordinator::HostCoordinator(HostCoordinatorServices services, HostStartupOutcome outcome, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_outcome(std::move(outcome)),
      m_snapshot(emptySnapshot(m_services.computerName))
{
}

// Qt would drop these connections too, but only in the QObject base destructor, after the members
// are gone. Disconnecting here keeps a signal sent while the roster is being destroyed from
// reaching a half-destroyed coordinator.
HostCoordinator::~HostCoordinator()
{
    for (auto &[deviceId, watch] : m_watches)
        for (const auto &connection : watch.connections)
            disconnect(connection);
}

// ---- start-up ----

Task<> HostCoordinator::start(HostStartupFacts facts)
{
    m_routingFault = facts.routingFault;
    m_provisioningRecovery = facts.provisioningRecovery;
    // Only a ready outcome carries a manifest to build a roster from. After any other outcome
    // m_controller stays null, and the look-ups below answer none or an empty list until a first
    // commit creates it.
    if (!m_controller) {
        if (const auto *ready = std::get_if<HostStartupReady>(&m_outcome))
            m_controller = m_services.controllerFactory(ready->loaded.manifest, ready->loaded.descriptors);
    }
    // Set before the first wait, so guarded operations are already accepted while interrupted
    // removals are finished and players are being started.
    m_initialized = true;
    co_await finishInterruptedRemovals();
    if (m_provisioningRecovery)
        co_await assessSetupLeftover(false);
    // With a routing fault no player is started, yet the snapshot is still published so that the
    // screens can show the recovery surface.
    if (!m_routingFault)
        co_await startPresentRuntimes(presentRouteGenerations());
    publish();
}

// ---- surface and publishing ----

HostSurface HostCoordinator::surface() const
{
    // The order of the checks is the priority. With both flags set, routing is reported and the
    // setup leftover stays hidden until the routing fault is cleared. The start-up outcome counts
    // only when neither flag is set; whether a roster exists plays no part in the answer.
    if (m_routingFault)
        return HostSurfaceRecoveryRequired{HostRecoveryReason::routing};
    if (m_provisioningRecovery)
        return HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning, m_leftover};
    return std::visit(
        [](const auto &outcome) -> HostSurface {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, HostStartupManifestRecovery>)
                return HostSurfaceRecoveryRequired{HostRecoveryReason::manifest};
            else if constexpr (std::is_same_v<T, HostStartupUpgradeRequired>)
                return HostSurfaceRecoveryRequired{HostRecoveryReason::upgrade};
            else if constexpr (std::is_same_v<T, HostStartupUpgradeResuming>)
                return HostSurfaceUpgradeResuming{};
            else if constexpr (std::is_same_v<T, HostStartupUnconfigured>)
                return HostSurfaceUnconfigured{};
            else
                return HostSurfaceRunning{};
        },
        m_outcome);
}

HostPresentationSnapshot HostCoordinator::buildSnapshot() const
{
    // Without a roster the customer name can come only from the signed-in accounts, if there are
    // any. With one, it comes from the manifest, so the host goes on showing the customer it is
    // bound to.
    if (!m_controller) {
        const std::optional<QString> customer =
            m_services.accounts ? m_services.accounts->customerName() : std::optional<QString>();
        return HostPresentationSnapshot(surface(), m_services.computerName, customer, std::nullopt, {});
    }
    const HostManifest &manifest = m_controller->manifest();
    QList<HostDeviceView> rows;
    for (const HostRosterEntry &entry : m_controller->roster()) {
        const QString &deviceId = entry.descriptor.deviceId();
        // An empty optional never equals an id, so with no removal pending this is false for each
        // row.
        const bool pending = manifest.pendingRemovalDeviceId() == deviceId;
        const auto watch = m_watches.find(deviceId);
        const auto skip = m_skipReasons.find(deviceId);
        HostRuntimeViewInputs inputs;
        inputs.pendingRemoval = pending;
        inputs.descriptorRevoked = entry.descriptor.status() == DeviceRuntimeStatus::revoked;
        inputs.starting = m_starting.contains(deviceId);
        // A live runtime knows its state better than the roster entry, whose own state is used
        // only while there is no runtime, for example after a failed start.
        inputs.state = entry.runtime ? entry.runtime->state() : entry.state;
        inputs.watched = watch != m_watches.end();
        inputs.container = entry.runtime ? entry.runtime->container() : nullptr;
        if (skip != m_skipReasons.end())
            inputs.skipReason = skip->second;
        std::optional<OutputRouteState> route;
        // Parsing throws on a malformed id. Catching it for each row keeps one odd device from
        // costing the screens the whole snapshot; its row is shown without a route.
        try {
            route = m_services.routing->stateFor(PlaybackHostDeviceId::parse(deviceId));
        } catch (const std::exception &) {
            // An id the routing cannot hold has no route.
        }
        // The label is looked up by endpoint id among the outputs listed so far. An output that
        // has not been listed yields no label, and hostOutputLabel() decides what to show instead.
        const auto label = hostOutputLabel(route, [this](const EndpointId &endpointId) -> std::optional<QString> {
            const auto found = m_endpointLabels.find(endpointId.text());
            return found == m_endpointLabels.end() ? std::nullopt : std::optional<QString>(found->second);
        });
        const HostDeviceRuntimeHandle *runtime = entry.runtime;
        HostDeviceOutput outputFact = hostOutputFact(route);
        // A player that lost its route waits to be rebuilt on its output, which is still listed.
        if (outputFact == HostDeviceOutput::present && routeLost(deviceId))
            outputFact = HostDeviceOutput::missing;
        rows.append(hostRosterRow(entry.descriptor,
                                  runtime ? hostVolumeLevel(runtime->volumeLevel(), runtime->isMuted()) : std::nullopt,
                                  runtime ? runtime->nowPlayingTitle() : std::nullopt, outputFact, label,
                                  pending, runtime && runtime->isPlaying(), m_retryFailed.contains(deviceId),
                                  hostRuntimeView(inputs)));
    }
    return HostPresentationSnapshot(surface(), m_services.computerName, manifest.customerContext().customerName(),
                                    manifest.usageMode(), rows, zoneQuotas(), m_zoneQuotasStale,
                                    manifest.selectedDeviceId());
}

void HostCoordinator::publish()
{
    // Stored before the signal goes out, so a slot that calls snapshot() while handling changes()
    // reads the same picture it was handed.
    m_snapshot = buildSnapshot();
    Q_EMIT changes(m_snapshot);
}

// ---- guards and look-ups ----

void HostCoordinator::requireInitialized() const
{
    if (!m_initialized)
        throw StateError(QStringLiteral("Linux host coordinator is not initialized"));
}

std::optional<HostRosterEntry> HostCoordinator::rosterEntry(const QString &deviceId) const
{
    // The answer describes this moment only. An entry held across a wait can be out of date, which
    // is why shutdown() and persistRevocation() ask again once their turn has come.
    if (!m_controller)
        return std::nullopt;
    for (HostRosterEntry &entry : m_controller->roster())
        if (entry.descriptor.deviceId() == deviceId)
            return std::move(entry);
    return std::nullopt;
}

std::optional<QString> HostCoordinator::pendingRemovalDeviceId() const
{
    return m_controller ? m_controller->manifest().pendingRemovalDeviceId() : std::nullopt;
}

void HostCoordinator::requireNotPendingRemoval(const QString &deviceId) const
{
    if (pendingRemovalDeviceId() == deviceId)
        throw failure(HostPresentationFailureKind::recoveryRequired);
}

void HostCoordinator::requireCustomerContext(const QString &customerId) const
{
    // Without a roster the host belongs to no customer yet, so any id passes; the first commit
    // then fixes the customer.
    if (m_controller && m_controller->manifest().customerContext().customerId() != customerId)
        throw failure(HostPresentationFailureKind::customerMismatch);
}

HostDeviceRuntimeHandle *HostCoordinator::requireStartedRuntime(const HostRosterEntry &entry) const
{
    // Failure is tested before the missing runtime, because a start that failed may leave only a
    // state in the roster entry. That way the caller gets the classified cause with the original
    // error attached, and `unknown` is left for a device that has neither a failure nor a runtime.
    const DeviceRuntimeState state = entry.runtime ? entry.runtime->state() : entry.state;
    if (const auto *failed = std::get_if<DeviceRuntimeFailed>(&state))
        throw HostPresentationFailure(classifyHostPresentationFailure(failed->error), failed->error);
    if (!entry.runtime)
        throw failure(HostPresentationFailureKind::unknown);
    return entry.runtime;
}

// Keeps the roster order. This matters to commitManifestNow(), which falls back to the first
// descriptor when the selected device is not in the list.
std::vector<DeviceRuntimeDescriptor> HostCoordinator::rosterDescriptors() const
{
    std::vector<DeviceRuntimeDescriptor> descriptors;
    if (m_controller)
        for (const HostRosterEntry &entry : m_controller->roster())
            descriptors.push_back(entry.descriptor);
    return descriptors;
}

// The highest manifest generation known, from memory or from the files. With a roster at 7 and a
// stray manifest 9 on disk the answer is 9, so the next write becomes 10 and cannot collide with
// the stray one. Without a roster the start-up outcome supplies the number, and 0 stands for a
// host that has never written any.
std::int64_t HostCoordinator::priorGeneration() const
{
    std::int64_t prior = 0;
    if (m_controller) {
        prior = m_controller->manifest().generation();
    } else if (const auto *unconfigured = std::get_if<HostStartupUnconfigured>(&m_outcome)) {
        prior = unconfigured->highestGeneration.value_or(0);
    } else if (const auto *recovery = std::get_if<HostStartupManifestRecovery>(&m_outcome)) {
        prior = recovery->highestGeneration;
    } else if (const auto *ready = std::get_if<HostStartupReady>(&m_outcome)) {
        prior = ready->loaded.manifest.generation();
    }
    // A commit that wrote its manifest and then failed (its roster refused it or could not be
    // built) leaves a generation on disk that nothing in memory knows; the next number is above it.
    const HostGenerationFiles &files = m_services.manifests->files();
    return std::max(prior, HostGenerationFiles::highestManifestGeneration(files.listArtifacts()));
}

std::int64_t HostCoordinator::nextGeneration(std::int64_t current, const QString &of)
{
    // Generations come from files: a stray or damaged one can carry the largest number, and a
    // rebuild keeps it. Nothing can be numbered above it, so every write is refused (and nothing
    // is written) until recovery takes that file away.
    if (current == std::numeric_limits<std::int64_t>::max()) {
        Log::warn(kManifestTag, u"Refused to write the " + of + u": its generation " + QString::number(current)
                                    + u" is the largest one, and no generation can follow it");
        throw failure(HostPresentationFailureKind::recoveryRequired);
    }
    return current + 1;
}

// Absent endpoints are left out, so a look-up that finds nothing means the output cannot be used
// now. If two routes name the same endpoint, emplace keeps the first.
std::map<QString, RoutingGeneration> HostCoordinator::presentRouteGenerations() const
{
    std::map<QString, RoutingGeneration> present;
    for (const OutputRouteState &route : m_services.routing->states())
        if (route.availability.isPresent())
            present.emplace(route.binding.endpointId.text(), route.generation);
    return present;
}

Task<> HostCoordinator::refreshInventory()
{
    // The options are read only after the refresh has completed. If it throws, the routing store
    // is not touched and keeps its previous view of which endpoints are present.
    co_await m_services.inventory->refresh();
    std::set<QString> present;
    for (const HostEndpointOption &option : m_services.inventory->options())
        present.insert(option.endpointId);
    m_services.routing->reconcilePresentEndpoints(present);
}

std::optional<HostEndpointOption> HostCoordinator::optionFor(const QString &endpointId) const
{
    for (const HostEndpointOption &option : m_services.inventory->options())
        if (option.endpointId == endpointId)
            return option;
    return std::nullopt;
}

// ---- manifest commits ----

Task<> HostCoordinator::commitManifest(HostManifestChange change)
{
    // Not a coroutine itself: the queued operation owns the change.
    return m_manifestQueue.run([this, change = std::move(change)]() -> Task<> { co_await commitManifestNow(change); });
}

// Must run inside a turn of m_manifestQueue. It derives the new manifest from the current roster
// and generation and waits in between, so two overlapping runs could claim the same generation or
// overwrite each other's change.
Task<> HostCoordinator::commitManifestNow(HostManifestChange change)
{
    // A revocation committed while this list was being computed is never undone by it.
    for (const DeviceRuntimeDescriptor &kept : rosterDescriptors()) {
        if (kept.status() != DeviceRuntimeStatus::revoked)
            continue;
        // The roster's revoked descriptor replaces the whole entry, so other edits this change
        // made to that device are dropped with it. A device the change leaves out is not put back,
        // which lets a removal of a revoked device go through.
        for (DeviceRuntimeDescriptor &descriptor : change.descriptors)
            if (descriptor.deviceId() == kept.deviceId())
                descriptor = kept;
    }

    // Built after the revoked entries were put back, because each reference carries a digest of
    // its descriptor and has to match what is written below.
    std::vector<DeviceDescriptorReference> references;
    for (const DeviceRuntimeDescriptor &descriptor : change.descriptors) {
        if (descriptor.generation() < 1)
            throw ArgumentError(QStringLiteral("generation"), QStringLiteral("must be positive"));
        references.emplace_back(descriptor.deviceId(), descriptor.generation(),
                                HostManifestStore::descriptorDigest(descriptor));
    }

    QString hostId;
    std::optional<VerifiedCustomerContext> context;
    // An existing manifest fixes the host id and the customer. The first commit has none, so it
    // takes the id from the stored installation identity and the customer from the first
    // descriptor; if either is missing, it is refused. The identity is wiped on both paths once it
    // has been read.
    if (m_controller) {
        hostId = m_controller->manifest().hostId();
        context = m_controller->manifest().customerContext();
    } else {
        std::optional<HostInstallationIdentity> identity = co_await m_services.identities->read();
        if (!identity || change.descriptors.empty() || !change.descriptors.front().customerContext()) {
            if (identity)
                identity->wipe();
            throw failure(HostPresentationFailureKind::recoveryRequired);
        }
        hostId = identity->id();
        identity->wipe();
        context = change.descriptors.front().customerContext();
    }
    // All descriptors must agree on the host, the customer and the moment the customer was
    // verified. The same customer id with a verification time one millisecond apart is refused as
    // a mismatch.
    for (const DeviceRuntimeDescriptor &descriptor : change.descriptors) {
        const auto &own = descriptor.customerContext();
        if (descriptor.hostId() != hostId || !own || own->customerId() != context->customerId()
            || own->verifiedAtUnixMilliseconds() != context->verifiedAtUnixMilliseconds())
            throw failure(HostPresentationFailureKind::customerMismatch);
    }

    // A change that names no selection keeps the current one, as long as that device is still
    // listed. With "b" selected and a change listing "a" and "c", the selection moves to "a"; an
    // empty list leaves nothing selected.
    std::optional<QString> selected = change.selectedDeviceId;
    if (!selected && m_controller)
        selected = m_controller->manifest().selectedDeviceId();
    if (change.descriptors.empty()) {
        selected.reset();
    } else if (!selected
               || std::none_of(change.descriptors.begin(), change.descriptors.end(),
                               [&](const DeviceRuntimeDescriptor &d) { return d.deviceId() == *selected; })) {
        selected = change.descriptors.front().deviceId();
    }

    std::vector<SetupOperationReference> operations;
    if (m_controller)
        operations = m_controller->manifest().setupOperationReferences();
    // Earlier operation ids are carried forward and a known one is not added again, so committing
    // the same setup twice leaves a single reference.
    if (change.operationId) {
        requireOpaqueId(*change.operationId, QStringLiteral("operation_id"));
        const bool known = std::any_of(operations.begin(), operations.end(), [&](const SetupOperationReference &r) {
            return r.operationId() == *change.operationId;
        });
        if (!known)
            operations.emplace_back(*change.operationId);
    }

    // A device carried over from an earlier version has no binding yet, and so no binding reference.
    std::vector<HostBindingReference> bindings;
    for (const DeviceRuntimeDescriptor &descriptor : change.descriptors)
        if (descriptor.outputBindingReference())
            bindings.emplace_back(descriptor.deviceId(), *descriptor.outputBindingReference());

    // Numbered within the queue turn and not when the change was made. Two changes queued at
    // generation 4 thus become 5 and 6, as the second one sees what the first has written.
    const std::int64_t generation = nextGeneration(priorGeneration(), QStringLiteral("Host manifest"));
    HostManifest manifest(1, generation, hostId, *context, change.usageMode, selected, std::move(references),
                          std::move(operations), std::move(bindings), change.pendingRemovalDeviceId);

    // What the roster would refuse is refused before anything is written, so a refused commit
    // leaves the files and the roster on the previous generation.
    if (m_controller)
        checkHostManifestAdoption(m_controller->manifest(), m_controller->roster(), change.descriptors, manifest);
    else
        checkHostManifestDescriptors(change.descriptors, manifest);

    // Files first, memory second: if the write throws, the roster still describes the previous
    // generation.
    co_await m_services.manifests->commit(change.descriptors, manifest);

    if (!m_controller)
        m_controller = m_services.controllerFactory(manifest, change.descriptors);
    else
        m_controller->applyCommittedManifest(change.descriptors, manifest);

    // In the background: the commit does not wait for the cache.
    releaseDepartedScheduleAudio();
}

Task<> HostCoordinator::commitOutputBindingReference(QString deviceId)
{
    // The device's own id serves as its binding reference. Only the descriptor's generation and
    // that reference change; its names, customer and status are carried over, so binding an output
    // does not bring a revoked device back.
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    if (!entry || !m_controller)
        throw failure(HostPresentationFailureKind::recoveryRequired);
    const DeviceRuntimeDescriptor &old = entry->descriptor;
    const std::int64_t generation = nextGeneration(old.generation(), u"descriptor of Device " + deviceId);
    const DeviceRuntimeDescriptor bound(1, generation, old.hostId(), old.deviceId(), old.zoneId(),
                                        old.deviceName(), old.zoneName(), old.branchId(), old.branchName(),
                                        old.platform(), old.customerContext(), old.namespaceReferences(), deviceId,
                                        old.status());
    HostManifestChange change;
    for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors())
        change.descriptors.push_back(descriptor.deviceId() == deviceId ? bound : descriptor);
    // A change replaces the pending removal and the usage mode outright, so both are copied from
    // the current manifest; left out, a removal under way would be forgotten. The selection may
    // stay empty, because the commit then keeps the current one.
    change.pendingRemovalDeviceId = pendingRemovalDeviceId();
    change.usageMode = m_controller->manifest().usageMode();
    co_await commitManifest(std::move(change));
}

// ---- runtime watching ----

void HostCoordinator::watch(HostDeviceRuntimeHandle *runtime, const QString &deviceId)
{
    // Both marks describe an earlier attempt to start the device and are cleared even when it is
    // already watched or has no runtime.
    m_skipReasons.erase(deviceId);
    m_retryFailed.erase(deviceId);
    // A device has at most one watch, and a second call does not replace it. When a device gets a
    // new runtime, the old one has to be unwatched first, or its signals and pointer stay in use.
    if (m_watches.contains(deviceId) || !runtime)
        return;
    Watch watch;
    watch.runtime = runtime;
    watch.connections.push_back(
        connect(runtime, &HostDeviceRuntimeHandle::presentationChanged, this, [this] { publish(); }));
    watch.connections.push_back(connect(runtime, &HostDeviceRuntimeHandle::stateChanged, this,
                                        [this, deviceId] { onRuntimeState(deviceId); }));
    // Queued: a recovery may tear down the very player that reports, which must not happen while
    // that player is still inside its report.
    watch.connections.push_back(connect(
        runtime, &HostDeviceRuntimeHandle::outputRouteRecoveryChanged, this,
        [this, deviceId] { onOutputRouteRecovery(deviceId); }, Qt::QueuedConnection));
    const std::optional<OutputRouteRecoveryState> record = runtime->outputRouteRecovery();
    watch.routeRecovery = record;
    m_watches.emplace(deviceId, std::move(watch));
    // Its route failed before anyone watched it: it waits like any other. A wish its player
    // reported before is its own all the same.
    if (record && record->lost)
        adoptLostRoute(deviceId);
    else if (record && record->wishReports > 0)
        takeReportedWish(deviceId, record->resumeWanted);
    // A runtime that was revoked and stopped before it was watched is stored as revoked now.
    if (runtime->isRevoked() && std::holds_alternative<DeviceRuntimeStopped>(runtime->state()))
        spawn(persistRevocation(deviceId), kRuntimeTag);
}

// The wait is forgotten even if the device has no watch, so this also settles a device whose
// runtime is already gone. Calling it again is harmless to the watch, which is simply not found.
void HostCoordinator::unwatch(const QString &deviceId, bool keepOutputWait)
{
    if (!keepOutputWait)
        forgetOutputWait(deviceId);
    const auto found = m_watches.find(deviceId);
    if (found == m_watches.end())
        return;
    for (const auto &connection : found->second.connections)
        disconnect(connection);
    m_watches.erase(found);
}

void HostCoordinator::onRuntimeState(const QString &deviceId)
{
    publish();
    // Looked up only after publish(), since a slot connected to changes() runs within that call
    // and may have unwatched the device.
    const auto found = m_watches.find(deviceId);
    if (found == m_watches.end())
        return;
    const HostDeviceRuntimeHandle *runtime = found->second.runtime;
    // Revoked alone is not enough: the revocation is stored once the player has also stopped,
    // because storing it ends the watch that would report the stop.
    if (runtime->isRevoked() && std::holds_alternative<DeviceRuntimeStopped>(runtime->state()))
        spawn(persistRevocation(deviceId), kRuntimeTag);
}

// Stores the device as revoked, then stops watching it. The id is taken by value because the
// coroutine outlives the signal that started it. A failed write is logged and leaves the watch in
// place.
Task<> HostCoordinator::persistRevocation(QString deviceId)
{
    QPointer<HostCoordinator> self(this);
    try {
        Task<> queued = m_manifestQueue.run([this, deviceId]() -> Task<> {
            // Checked inside the queue turn, as a commit ahead of it may have removed the device
            // or stored the revocation already. Nothing is written then, but the device is still
            // unwatched and the screens are refreshed.
            const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
            if (!m_controller || !entry || entry->descriptor.status() == DeviceRuntimeStatus::revoked)
                co_return;
            // The revoked copy takes the next descriptor generation; at the largest there is none,
            // and the refusal is the logged recoveryRequired of every other write.
            nextGeneration(entry->descriptor.generation(), u"descriptor of Device " + deviceId);
            HostManifestChange change;
            for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors())
                change.descriptors.push_back(descriptor.deviceId() == deviceId ? descriptor.asRevoked() : descriptor);
            change.pendingRemovalDeviceId = pendingRemovalDeviceId();
            change.usageMode = m_controller->manifest().usageMode();
            // The queue is already held: the commit runs here directly.
            co_await commitManifestNow(std::move(change));
        });
        co_await std::move(queued);
    } catch (...) {
        Log::error(kRuntimeTag, u"Could not persist revoked Device " + deviceId,
                   describeException(std::current_exception()));
        co_return;
    }
    // The coordinator may have been destroyed during the wait, and members must not be touched in
    // that case.
    if (!self)
        co_return;
    unwatch(deviceId);
    publish();
}

} // namespace qavi

namespace qavi {

Task<> HostCoordinator::shutdown()
{
    // Marked before the first wait, so a second call returns at once; it does not wait for the
    // first one to finish.
    if (m_shutDown)
        co_return;
    m_shutDown = true;
    // Guarded operations are refused from here on.
    m_initialized = false;
    QPointer<HostCoordinator> self(this);
    auto recoveryClosed = closeOutputRecovery();
    co_await std::move(recoveryClosed);
    if (!self)
        co_return;
    // The ids are copied because unwatch() erases from m_watches, which would invalidate an
    // iterator running over it.
    std::vector<QString> watched;
    for (const auto &[deviceId, watch] : m_watches)
        watched.push_back(deviceId);
    for (const QString &deviceId : watched)
        unwatch(deviceId);
    if (!m_controller)
        co_return;
    // Copied too: the roster can change while each shutdown is awaited, and the loop must still
    // reach each device listed at this point.
    std::vector<QString> devices;
    for (const HostRosterEntry &entry : m_controller->roster())
        devices.push_back(entry.descriptor.deviceId());
    // Every device is asked, also one without a runtime now: a restart of it may be running, and
    // the runtime it makes must not outlive the host.
    for (const QString &deviceId : devices) {
        try {
            auto stopped = m_controller->shutdownDevice(deviceId);
            co_await std::move(stopped);
        } catch (...) {
            Log::error(kRuntimeTag, u"Could not shut down Device " + deviceId,
                       describeException(std::current_exception()));
        }
        // Checked after each wait, since both the coordinator and its roster may have gone in the
        // meantime.
        if (!self || !m_controller)
            co_return;
        // The watches are closed, so a revocation is stored here, before the host is gone: the
        // next start must not run the player again on a refused credential.
        const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
        if (entry && entry->runtime && entry->runtime->isRevoked()) {
            co_await persistRevocation(deviceId);
            if (!self || !m_controller)
                co_return;
        }
    }
    // Revocations stored in the background finish before the host ends.
    co_await m_manifestQueue.whenIdle();
}

} // namespace qavi
