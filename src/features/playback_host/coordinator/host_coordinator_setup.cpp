// Adding a player: the checks made before anything is written, provisioning, and the commit of a
// provisioned device (also used by recovery to finish an interrupted setup).

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/storage/host_file_io.h"
#include "features/playback_host/storage/host_manifest_store.h"

#include <chrono>

namespace qavi {

namespace {

const QString kProvisioningTag = QStringLiteral("playback_host.provisioning");

// Marked noreturn because callers go on to dereference what they have just tested, with no return
// after the call.
[[noreturn]] void fail(HostPresentationFailureKind kind)
{
    throw HostPresentationFailure(kind);
}

// The descriptor file of that generation as written, or none (absent or unreadable).
std::optional<DeviceRuntimeDescriptor> writtenDescriptor(const HostGenerationFiles &files, const QString &deviceId,
                                                         std::int64_t generation)
{
    try {
        const QString file = files.descriptorFile(deviceId, generation);
        // Tested before reading so that the ordinary case, no earlier attempt, gives none without
        // logging the warning below.
        if (!host::pathExists(file))
            return std::nullopt;
        return deviceRuntimeDescriptorFromJson(files.readEnvelope(file).payload);
    } catch (const std::exception &error) {
        // A damaged one is not reused; the commit then refuses to write over it.
        Log::warn(kProvisioningTag, QStringLiteral("could not read the descriptor an earlier setup attempt wrote"),
                  QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

} // namespace

// Works in two stages with different error handling. The first checks the request without
// suspending and writes nothing; its failures are converted but not logged. The second hands over
// to commitChecked, which waits on the service and writes to disk, and its failures are logged
// before they leave. Callers therefore get a HostPresentationFailure from either stage.
Task<HostSetupCompletion> HostCoordinator::commit(HostSetupCommitRequest request)
{
    HostEndpointOption selection;
    HostSetupAccountSession session;
    try {
        requireInitialized();
        const auto issued = m_selectionTokens.find(request.selectionToken);
        // The token has to be known and its output still on offer, since an output can go away
        // after the token was issued. The order of the two tests matters: the end iterator must
        // not be dereferenced.
        if (issued == m_selectionTokens.end() || !optionFor(issued->second.endpointId))
            fail(HostPresentationFailureKind::outputUnavailable);
        // Copied out of the map, because the commit goes on across suspensions during which the
        // map may change.
        selection = issued->second;
        const std::optional<HostSetupAccountSession> found =
            m_services.accounts->session(request.authorizationId, request.pairingChallengeId);
        if (!found)
            fail(HostPresentationFailureKind::authenticationDenied);
        session = *found;
        requireCustomerContext(session.customerId);
        const HostLocationOption &location = request.location;
        // The count is checked for a sign-in only. With 3 players allowed, 2 registered passes and
        // 3 registered is refused; a pairing goes on regardless of these numbers.
        if (!request.pairingChallengeId && location.registeredCount >= location.allowedCount)
            fail(HostPresentationFailureKind::quotaExceeded);
        // A name with outer spaces is refused rather than trimmed: "Kitchen " trims to "Kitchen",
        // which differs from what was sent. A name made only of spaces trims to nothing and is
        // refused too.
        if (location.branchId.isEmpty() || location.zoneId.isEmpty() || request.deviceName.trimmed().isEmpty()
            || request.deviceName.trimmed() != request.deviceName)
            fail(HostPresentationFailureKind::unknown);
        // An approved pairing has already fixed the zone and the name, so the request must repeat
        // both exactly. The approval's location id is compared with the zone id, not with the
        // branch. A pairing session that carries no approval skips this test.
        if (request.pairingChallengeId && session.approval
            && (location.zoneId != session.approval->fixedLocationId
                || request.deviceName != session.approval->fixedDeviceName))
            fail(HostPresentationFailureKind::customerMismatch);
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }

    try {
        co_return co_await commitChecked(std::move(request), std::move(session), std::move(selection));
    } catch (const HostPresentationFailure &error) {
        // A failure that already has a kind is a warning, logged with its cause when it has one,
        // and is rethrown unchanged. Anything else is logged as an error below and converted.
        Log::warn(kProvisioningTag, u"Could not complete Host setup: " + hostPresentationFailureKindName(error.kind()),
                  error.cause() ? std::optional<QString>(describeException(error.cause())) : std::nullopt);
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        Log::error(kProvisioningTag, QStringLiteral("Could not complete Host setup"), describeException(error));
        throw toHostPresentationFailure(error);
    }
}

// Runs the steps in the order recovery depends on: compatibility check for a sign-in, draft,
// provisioning, then the commit on this host. A failure before the draft leaves nothing to clean
// up, a failure in provisioning may clear the draft, and a failure after provisioning leaves the
// draft where it is.
Task<HostSetupCompletion> HostCoordinator::commitChecked(HostSetupCommitRequest request, HostSetupAccountSession session,
                                                         HostEndpointOption selection)
{
    // A manifest at the largest generation leaves no number for the new player's: refused here,
    // before the service registers a player this host could never list and before the draft or
    // the binding is written. The manifest write checks again, since generations may move on
    // while this commit waits for the service.
    nextGeneration(priorGeneration(), QStringLiteral("Host manifest"));

    const bool signIn = !request.pairingChallengeId;
    if (signIn) {
        // The token arrives as a parameter, so each call builds its own provisioning coordinator
        // for the token it is given. Name and zone are captured by copy and do not depend on the
        // request.
        std::function<Task<>(QString)> check = [this, name = request.deviceName,
                                                zone = request.location.zoneId](QString token) -> Task<> {
            const std::shared_ptr<DeviceProvisioningCoordinator> provisioning = m_services.provisioning(token);
            co_await provisioning->requireCompatibleRegistration(name, zone);
        };
        // The exception is kept and handled after the try block because C++ does not allow
        // co_await inside a catch handler, and offering recovery has to be awaited. The
        // provisioning step below does the same.
        std::exception_ptr refused;
        try {
            co_await m_services.accounts->withAccountRefresh(request.authorizationId, std::move(check));
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            co_await offerStoredSetupRecovery(refused);
            std::rethrow_exception(refused);
        }
    }

    HostSetupDraft draft;
    draft.customerId = session.customerId;
    draft.customerName = session.customerName;
    draft.usageMode = request.usageMode;
    draft.location = request.location;
    draft.deviceName = request.deviceName;
    draft.endpointId = selection.endpointId;
    draft.listenTestAcknowledged = request.listenTestAcknowledged;
    // Written before provisioning starts, so that a setup interrupted after the service has
    // registered the player still has its location, name and output on disk for recovery.
    co_await m_services.drafts->write(draft);

    std::optional<ProvisioningCompletion> completion;
    std::exception_ptr failure;
    try {
        // provision takes the request by reference. That holds because the request lives in this
        // coroutine's frame, which waits here until provision has ended.
        completion = co_await provision(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The draft is settled before recovery is offered, so a setup that left no record is not
        // offered on the strength of its own draft. The original failure is rethrown last, after
        // both steps.
        co_await clearDraftWithoutRecord();
        co_await offerStoredSetupRecovery(failure);
        std::rethrow_exception(failure);
    }

    // Outside the try block on purpose of the order above: the player is provisioned by now, so a
    // failure here must keep the draft for recovery to finish from.
    HostSetupCompletion result = co_await commitProvisioned(std::move(*completion), selection, request.usageMode);
    if (signIn) {
        // Raises the count held here at once, for example from 2 to 3, so that the published state
        // does not wait for the quota refresh started below. That refresh is not awaited and
        // cannot delay the result.
        adjustRetainedLocationCount(request.location.locationId, +1);
        publish();
    }
    spawn(refreshZoneQuotas(), kProvisioningTag);
    co_return result;
}

// Registers a new device for a sign-in, or finalizes the pairing when there is a challenge id.
// Both ways end in the same kind of completion, so the caller need not tell them apart.
Task<ProvisioningCompletion> HostCoordinator::provision(const HostSetupCommitRequest &request)
{
    // The registration callback returns no value, so it leaves its result in this holder. Shared
    // ownership keeps the holder alive for as long as either the callback or this coroutine needs
    // it.
    auto completion = std::make_shared<std::optional<ProvisioningCompletion>>();
    if (!request.pairingChallengeId) {
        std::function<Task<>(QString)> registration = [this, completion, name = request.deviceName,
                                                       zone = request.location.zoneId](QString token) -> Task<> {
            const std::shared_ptr<DeviceProvisioningCoordinator> provisioning = m_services.provisioning(token);
            ProvisioningCompletion done = co_await provisioning->registerDevice(name, m_services.computerName, zone);
            completion->emplace(std::move(done));
        };
        co_await m_services.accounts->withAccountRefresh(request.authorizationId, std::move(registration));
    } else {
        ProvisioningCompletion done =
            co_await m_services.accounts->finalizePairing(*request.pairingChallengeId, m_services.computerName);
        completion->emplace(std::move(done));
    }
    // The first star reaches the optional and the second its value. This relies on one of the
    // branches having filled it; a failure in either leaves by exception before this line.
    co_return std::move(**completion);
}

Task<> HostCoordinator::clearDraftWithoutRecord()
{
    // Recovery finishes a setup from its draft only through its provisioning record: a setup that
    // failed leaving none (refused before its operation was stored, or an operation that was
    // forgotten or put back aside) has nothing to finish, and its draft would only bring the
    // recovery page back.
    if (!m_services.operations)
        co_return;
    try {
        const std::optional<LocalProvisioningOperation> record = co_await m_services.operations->read();
        // A stored record keeps the draft, since recovery needs the two together.
        if (record)
            co_return;
        co_await m_services.drafts->clear();
    } catch (const std::exception &error) {
        // Logged and not passed on, so that the caller can still rethrow the failure that ended
        // the setup. A record that could not be read also leaves the draft in place.
        Log::warn(kProvisioningTag, QStringLiteral("could not clear the draft of a setup that left nothing to recover"),
                  QString::fromUtf8(error.what()));
    }
}

// Can be repeated for the same device and output, which a resumed setup needs. A device without a
// route gets one, a route to the same output is kept, and a route to another output is refused
// with recoveryRequired rather than moved.
Task<> HostCoordinator::bindOutput(const PlaybackHostDeviceId &deviceId, const EndpointId &endpointId)
{
    OutputRoutingStore &routing = *m_services.routing;
    std::optional<OutputRouteState> route = routing.stateFor(deviceId);
    if (!route) {
        co_await releaseOrphanRoutesOn(endpointId.text(), deviceId.text());
        route = routing.reserve({deviceId, endpointId}, {endpointId, EndpointPresence::present});
    } else if (route->binding.endpointId != endpointId) {
        fail(HostPresentationFailureKind::recoveryRequired);
    }
    if (!route->verification)
        routing.verifyAndContinue(deviceId, {endpointId});
    // Saved even when the route was already there: an earlier attempt may have reserved it and
    // then failed at this very save.
    co_await m_services.bindings->save(routing.snapshot());
}

// Shared by a new setup and by recovery, so it has to cope with steps already done: bindOutput
// keeps a matching route, and a device already on the roster skips the manifest write. The
// provisioning operation is completed only after the manifest lists the device and its runtime has
// started, so a failure before that leaves the operation open for another attempt.
Task<HostSetupCompletion> HostCoordinator::commitProvisioned(ProvisioningCompletion completion,
                                                             HostEndpointOption selection, UsageMode usageMode)
{
    // Refers into the completion, which this coroutine owns by value. The completion must not be
    // moved from while the metadata is in use, which is until the last line.
    const DeviceProvisioningMetadata &metadata = completion.credential.metadata;
    requireCustomerContext(metadata.customerId());
    co_await refreshInventory();
    const EndpointId endpointId = EndpointId::parse(selection.endpointId);
    const QString deviceIdText = metadata.deviceId();
    const PlaybackHostDeviceId deviceId = PlaybackHostDeviceId::parse(deviceIdText);

    co_await bindOutput(deviceId, endpointId);

    if (!rosterEntry(deviceIdText)) {
        // The new descriptor takes the number of the manifest that will list it.
        const std::int64_t generation = nextGeneration(priorGeneration(), QStringLiteral("Host manifest"));
        const DeviceRuntimeDescriptor descriptor = co_await newDescriptor(metadata, generation);
        HostManifestChange change;
        // The change carries the whole roster and not just the addition: with two players present
        // it holds three descriptors. The pending removal is carried over as well, so that adding
        // a player does not drop it.
        change.descriptors = rosterDescriptors();
        change.descriptors.push_back(descriptor);
        change.pendingRemovalDeviceId = pendingRemovalDeviceId();
        change.usageMode = usageMode;
        change.operationId = completion.operationId.text();
        co_await commitManifest(std::move(change));
    }

    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    const HostRosterEntry entry = co_await m_controller->startDevice(deviceIdText);
    watch(requireStartedRuntime(entry), deviceIdText);

    // The hook is optional. It gets the device the manifest has selected, which need not be the
    // one just added.
    if (m_services.selectMediaSessionDevice)
        m_services.selectMediaSessionDevice(m_controller->manifest().selectedDeviceId());

    {
        // No account token is passed, as this step also runs from recovery. The inner block
        // releases this coordinator before the draft is cleared.
        const std::shared_ptr<DeviceProvisioningCoordinator> provisioning = m_services.provisioning(std::nullopt);
        co_await provisioning->completeHostCommit(completion.operationId);
    }

    // Cleared after the operation is completed. The other way round, an interruption between the
    // two would leave an open operation with no draft to finish it from.
    co_await m_services.drafts->clear();
    m_services.accounts->wipePairingSessions();

    // The outcome and the recovery flag are both set before publishing, so that a ready host is
    // not shown as still recovering.
    m_outcome = HostStartupReady{{m_controller->manifest(), rosterDescriptors()}};
    m_provisioningRecovery = false;
    publish();
    co_return HostSetupCompletion{deviceIdText, metadata.name(), metadata.zoneName()};
}

// Builds the descriptor of a player not yet on the roster. For the first player it may return the
// one an earlier attempt left on disk, so that the commit can be repeated.
Task<DeviceRuntimeDescriptor> HostCoordinator::newDescriptor(const DeviceProvisioningMetadata &metadata,
                                                             std::int64_t generation)
{
    std::optional<HostInstallationIdentity> identity = co_await m_services.identities->read();
    if (!identity)
        fail(HostPresentationFailureKind::recoveryRequired);
    const QString hostId = identity->id();
    // Only the id is needed, so the rest of the identity is wiped as soon as the id has been
    // taken.
    identity->wipe();

    std::optional<VerifiedCustomerContext> context;
    if (m_controller) {
        // Further players take over the customer context of the manifest, including its
        // verification time, and must belong to the same customer.
        context = m_controller->manifest().customerContext();
        if (context->customerId() != metadata.customerId())
            fail(HostPresentationFailureKind::customerMismatch);
    } else {
        // The first player sets the verification time from the clock, rounded down to whole
        // milliseconds: 1500.7 ms becomes 1500.
        const auto now = std::chrono::floor<std::chrono::milliseconds>(m_services.clock->utcNow());
        context.emplace(metadata.customerId(), metadata.customerName(), now.time_since_epoch().count());
    }

    const QString &id = metadata.deviceId();
    // Everything except the customer context is fixed here, so two results of this function can
    // differ in that context alone. The comparison with the written descriptor below depends on
    // it.
    const auto build = [&](std::optional<VerifiedCustomerContext> customer) {
        // Each namespace is the device id with a suffix, so a device "p1" gets "p1.credential",
        // "p1.schedule" and so on, and two devices do not share one.
        DeviceNamespaceReferences namespaces(id + u".credential", id + u".schedule", id + u".downloads",
                                             id + u".reports", id + u".support", id + u".consent");
        return DeviceRuntimeDescriptor(1, generation, hostId, id, metadata.zoneId(), metadata.name(),
                                       metadata.zoneName(), metadata.branchId(), metadata.branchName(),
                                       metadata.platform(), std::move(customer), std::move(namespaces), id,
                                       DeviceRuntimeStatus::active);
    };
    DeviceRuntimeDescriptor descriptor = build(context);
    // Needed for the first player alone. With a controller the verification time comes from the
    // manifest, so a retry builds the same time again.
    if (!m_controller) {
        // An earlier attempt of this commit may have written this descriptor and then failed to
        // write the manifest. Descriptors are never replaced, so the one on disk is kept when it
        // differs from this one only in when the customer was verified.
        std::optional<DeviceRuntimeDescriptor> written = writtenDescriptor(m_services.manifests->files(), id, generation);
        // The conditional yields a temporary optional that this reference keeps alive, so it does
        // not point into the written descriptor, which is moved from below.
        const auto &verified = written ? written->customerContext() : std::nullopt;
        // Rebuilding with the written context tests all other fields at once. If the first attempt
        // verified at 1000 and this one at 5000, the build with 1000 equals the file and the
        // file's version is kept. A different name or zone makes them unequal, and the new
        // descriptor is returned.
        if (verified && verified->customerId() == context->customerId()
            && verified->customerName() == context->customerName() && build(verified) == *written)
            descriptor = std::move(*written);
    }
    co_return descriptor;
}

} // namespace qavi
