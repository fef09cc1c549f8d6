// Recovery of the host (routing, a lost manifest, a carried-over player, an interrupted setup),
// the start of the devices that can play, and the release of routes left by departed devices.

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"

#include <algorithm>

namespace qavi {

namespace {

const QString kStartupTag = QStringLiteral("playback_host.startup");

[[noreturn]] void fail(HostPresentationFailureKind kind, std::exception_ptr cause = nullptr)
{
    throw HostPresentationFailure(kind, std::move(cause));
}

// Fails with `kind`, the cause saying why for the log.
[[noreturn]] void failBecause(HostPresentationFailureKind kind, const QString &why)
{
    // The text travels as the cause, a StateError, so describeFailure can put it in the log while
    // the kind alone tells callers which failure this is.
    fail(kind, std::make_exception_ptr(StateError(why)));
}

// The log's text of a failure: its kind, and its cause when it has one.
std::pair<QString, std::optional<QString>> describeFailure(const std::exception_ptr &error)
{
    // Rethrowing is how the type behind an exception_ptr is found. A presentation failure without
    // a cause gives its kind and no second part; an error of another type is logged as unexpected,
    // with its own description.
    try {
        std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        return {hostPresentationFailureKindName(failure.kind()),
                failure.cause() ? std::optional(describeException(failure.cause())) : std::nullopt};
    } catch (...) {
        return {QStringLiteral("unexpected error"), describeException(error)};
    }
}

// The service said that it no longer has the player of the operation being recovered.
bool playerRemovedAtService(std::exception_ptr error)
{
    // Walks down the chain of causes: each presentation failure is replaced by the cause it wraps
    // until the service's word is found, another type turns up, or a failure has no cause. A
    // "player gone" wrapped twice is therefore still found, and a null error gives false.
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ProvisionedPlayerGoneException &) {
            return true;
        } catch (const HostPresentationFailure &failure) {
            error = failure.cause();
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace

HostSetupCompletion HostCoordinator::completionOf(const DeviceRuntimeDescriptor &descriptor) const
{
    return {descriptor.deviceId(), descriptor.deviceName(), descriptor.zoneName()};
}

// Runs recoverNow and, when it fails, works out what the page may offer for an unfinished setup
// before passing the failure on. On success the leftover is dropped.
Task<HostSetupCompletion> HostCoordinator::recover()
{
    std::optional<HostSetupCompletion> completion;
    // The failure is carried out of the handler in this variable because a coroutine cannot
    // co_await inside a catch block, and the assessment below has to be awaited.
    std::exception_ptr failure;
    try {
        Task<HostSetupCompletion> recovering = recoverNow();
        completion.emplace(co_await std::move(recovering));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The screen only says that it failed; the log says why.
        const auto [kind, cause] = describeFailure(failure);
        Log::warn(kStartupTag, u"recovery did not finish: " + kind, cause);
        // An unfinished setup that recovery did not finish must not hold up every later setup:
        // the page then offers to set it aside. Only a failure that shows the setup beyond
        // finishing (the service's word that its player is gone, a draft or record that cannot be
        // recovered) leaves the set-aside as all there is; after any other (a refusal the service
        // did not confirm, the network) the recovery is offered again first, as setting the setup
        // aside would leave its player standing at the service, never acknowledged.
        if (m_provisioningRecovery && !m_routingFault) {
            const bool finishable = co_await assessSetupLeftover(true);
            // The assessment decides whether there is a leftover at all, so it is tested again
            // here before its fields are written.
            if (m_leftover) {
                const bool gone = playerRemovedAtService(failure);
                if (m_leftover->registered)
                    m_leftover->registered->removedAtService = gone;
                // A retry is offered when the setup can still be finished and the player still
                // exists. With either condition missing, retry stays as the assessment left it.
                if (finishable && !gone)
                    m_leftover->retry = hostRecoveryRetryAfter(failure);
            }
            publish();
        }
        // The caller gets the failure of the recovery itself, with its kind and cause unchanged by
        // the handling above.
        std::rethrow_exception(failure);
    }
    m_leftover.reset();
    // The quota refresh is spawned rather than awaited, so the completion does not wait for it.
    spawn(refreshZoneQuotas(), kStartupTag);
    co_return std::move(*completion);
}

// Tries the repairs in a fixed order: routing, a lost manifest, a carried-over player, then the
// setup draft. Routing comes first because the later steps start devices on routes or commit a
// player to an output. A rebuild or upgrade that succeeds ends the recovery there; a rebuild that
// returns nothing lets the next step try.
Task<HostSetupCompletion> HostCoordinator::recoverNow()
{
    requireInitialized();

    // Remembers that this call repaired the routing, since the member flag is cleared by then and
    // the answer further down depends on it.
    bool routingRestored = false;
    if (m_routingFault) {
        const OutputRoutingSnapshot snapshot = co_await m_services.bindings->recover();
        m_services.routing->restore(snapshot);
        co_await refreshInventory();
        // Cleared after the snapshot is restored and the inventory refreshed. If an earlier step
        // throws, the fault stays set and the next recovery repeats the whole routing repair.
        m_routingFault = false;
        routingRestored = true;
    }

    // The rebuild brings back a manifest that this computer lost. One that has none to lose (no
    // player was ever committed, or a rebuild found it signed out) and holds an unfinished setup
    // recovers that setup below: the rebuild would only find it signed out again, so that the
    // setup could never be finished and its failure would read as a sign-out.
    const bool unfinishedFirstSetup =
        m_provisioningRecovery && std::holds_alternative<HostStartupUnconfigured>(m_outcome);
    if (!m_controller && m_services.rebuildManifest && !unfinishedFirstSetup) {
        std::optional<HostManifestRebuild> rebuild;
        try {
            rebuild = co_await m_services.rebuildManifest();
        } catch (const HostPresentationFailure &) {
            // A presentation failure keeps its own kind; any other error becomes recoveryRequired
            // with the original as its cause.
            throw;
        } catch (...) {
            fail(HostPresentationFailureKind::recoveryRequired, std::current_exception());
        }
        if (rebuild) {
            if (const auto *signedOut = std::get_if<HostRebuildSignedOut>(&*rebuild)) {
                // Recording the unconfigured outcome also steers the next recovery: with an
                // unfinished setup waiting, it now skips the rebuild and goes on towards the
                // draft.
                m_outcome = HostStartupUnconfigured{signedOut->highestGeneration};
                co_await releaseAllRoutesSignedOut();
                try {
                    co_await m_services.bindings->removeAll();
                } catch (...) {
                    Log::warn(QStringLiteral("playback_host.signout"),
                              QStringLiteral("signed out, but could not remove the output routes"),
                              describeException(std::current_exception()));
                }
                // Published before the failure is thrown, so that the signed-out state is shown
                // although this recovery ends as failed.
                publish();
                failBecause(HostPresentationFailureKind::recoveryRequired,
                            QStringLiteral("the rebuild found this computer signed out"));
            }
            const HostManifestLoaded loaded = std::get<HostRebuildRebuilt>(*rebuild).loaded;
            if (loaded.descriptors.empty())
                failBecause(HostPresentationFailureKind::recoveryRequired,
                            QStringLiteral("the rebuilt manifest lists no player"));
            // The first player stands in when the manifest selects none or selects one that is not
            // in the list. The check above guarantees that there is a first.
            const DeviceRuntimeDescriptor *chosen = &loaded.descriptors.front();
            for (const DeviceRuntimeDescriptor &descriptor : loaded.descriptors)
                if (descriptor.deviceId() == loaded.manifest.selectedDeviceId())
                    chosen = &descriptor;
            const HostSetupCompletion result = completionOf(*chosen);
            // The controller must be in place before the start below, which returns at once
            // without one. Publishing comes last, so it includes the started devices and the
            // reasons for those skipped.
            m_controller = m_services.controllerFactory(loaded.manifest, loaded.descriptors);
            m_outcome = HostStartupReady{loaded};
            co_await startPresentRuntimes(presentRouteGenerations());
            publish();
            co_return result;
        }
    }

    if (!m_controller && m_services.loadLegacyUpgrade) {
        const std::optional<HostManifestLoaded> loaded = co_await m_services.loadLegacyUpgrade();
        // Exactly one player is accepted. No result, an empty list or two players all end in
        // recoveryRequired, as there would be no clear player to report.
        if (!loaded || loaded->descriptors.size() != 1)
            failBecause(HostPresentationFailureKind::recoveryRequired,
                        QStringLiteral("no single player carried over from an earlier version was verified"));
        const HostSetupCompletion result = completionOf(loaded->descriptors.front());
        m_controller = m_services.controllerFactory(loaded->manifest, loaded->descriptors);
        m_outcome = HostStartupReady{*loaded};
        co_await startPresentRuntimes(presentRouteGenerations());
        publish();
        co_return result;
    }

    // With a controller or an unconfigured outcome, what is left to recover is the routing or a
    // setup draft. Any other outcome falls through to the failure at the end.
    if (m_controller || std::holds_alternative<HostStartupUnconfigured>(m_outcome)) {
        // A call that repaired the routing reports a player and does not go on to the draft. A
        // later call finds the fault cleared and reaches the draft below.
        if (routingRestored) {
            publish();
            if (!m_controller)
                failBecause(HostPresentationFailureKind::recoveryRequired,
                            QStringLiteral("the output routing was restored, but this computer has no player"));
            const std::optional<QString> selected = m_controller->manifest().selectedDeviceId();
            const std::optional<HostRosterEntry> entry = selected ? rosterEntry(*selected) : std::nullopt;
            if (entry)
                co_return completionOf(entry->descriptor);
            // No player is selected, or the selected one is not in the roster: the first listed
            // player is reported instead.
            const std::vector<HostRosterEntry> roster = m_controller->roster();
            if (roster.empty())
                failBecause(HostPresentationFailureKind::recoveryRequired,
                            QStringLiteral("the output routing was restored, but no player is listed"));
            co_return completionOf(roster.front().descriptor);
        }
        std::optional<HostSetupDraft> draft;
        std::exception_ptr unreadable;
        try {
            draft = co_await m_services.drafts->read();
        } catch (...) {
            // Kept apart from an absent draft, so that the log tells a draft that could not be
            // read from one that does not exist.
            unreadable = std::current_exception();
        }
        if (unreadable) {
            // A damaged draft is never used: the setup cannot be finished, only set aside (the
            // failure's handling above offers that).
            fail(HostPresentationFailureKind::recoveryRequired, unreadable);
        }
        if (!draft)
            failBecause(HostPresentationFailureKind::recoveryRequired, QStringLiteral("no setup draft is left to finish"));
        co_return co_await finishDraft(std::move(*draft));
    }
    failBecause(HostPresentationFailureKind::recoveryRequired, QStringLiteral("nothing on this computer to recover"));
}

// Resumes the provisioning operation behind the draft and commits its player with the draft's
// output and usage mode. Errors from every step leave through toHostPresentationFailure.
Task<HostSetupCompletion> HostCoordinator::finishDraft(HostSetupDraft draft)
{
    try {
        requireCustomerContext(draft.customerId);
        // The output is looked up before provisioning is resumed, so an unplugged one fails here
        // without the service being asked to go on.
        const std::optional<HostEndpointOption> output = optionFor(draft.endpointId);
        if (!output)
            fail(HostPresentationFailureKind::outputUnavailable);
        std::optional<ProvisioningCompletion> completion;
        {
            // The inner scope lets go of this reference to the provisioning coordinator before the
            // commit starts.
            const std::shared_ptr<DeviceProvisioningCoordinator> provisioning = m_services.provisioning(std::nullopt);
            completion = co_await provisioning->recover();
        }
        if (!completion)
            failBecause(HostPresentationFailureKind::recoveryRequired,
                        QStringLiteral("the setup draft names no provisioning operation that can be resumed"));
        co_return co_await commitProvisioned(std::move(*completion), *output, draft.usageMode);
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }
}

// ---- starting the devices that can play ----

Task<> HostCoordinator::startPresentRuntimes(std::map<QString, RoutingGeneration> present)
{
    // Works in two passes over the roster and then starts what they collected. The first gives
    // devices without an output reference the system default output; the second checks the routes
    // of the rest and records why a device is skipped.
    if (!m_controller)
        co_return;
    const bool single = m_controller->manifest().usageMode() == UsageMode::single;
    const std::optional<QString> selected = m_controller->manifest().selectedDeviceId();
    const std::optional<QString> pending = m_controller->manifest().pendingRemovalDeviceId();

    std::vector<QString> starts;
    // A local copy, because adopting an output can commit the manifest while this loop is
    // suspended. The second pass reads the roster again and so sees those commits.
    const std::vector<DeviceRuntimeDescriptor> descriptors = rosterDescriptors();
    for (const DeviceRuntimeDescriptor &descriptor : descriptors) {
        const QString &id = descriptor.deviceId();
        // In single mode with A selected and neither A nor B bound, only A gets past this test. If
        // the adoption succeeds, A starts; if not, the second pass marks it noBinding. B is marked
        // notSelectedInSingleMode either way.
        if (descriptor.outputBindingReference() || descriptor.status() == DeviceRuntimeStatus::revoked || pending == id
            || (single && selected != id))
            continue;
        if (co_await adoptSystemDefaultOutput(id))
            starts.push_back(id);
    }

    bool verified = false;
    for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors()) {
        const QString &id = descriptor.deviceId();
        if (descriptor.status() == DeviceRuntimeStatus::revoked
            || std::find(starts.begin(), starts.end(), id) != starts.end())
            continue;
        // The first matching reason is the one recorded, so the order of these tests counts: an
        // unselected device in single mode that is also pending removal shows as not selected.
        if (single && selected != id) {
            m_skipReasons[id] = DeviceStartupSkipReason::notSelectedInSingleMode;
            continue;
        }
        if (pending == id) {
            m_skipReasons[id] = DeviceStartupSkipReason::pendingRemoval;
            continue;
        }
        if (!descriptor.outputBindingReference()) {
            m_skipReasons[id] = DeviceStartupSkipReason::noBinding;
            continue;
        }
        const PlaybackHostDeviceId deviceId = PlaybackHostDeviceId::parse(id);
        const std::optional<OutputRouteState> route = m_services.routing->stateFor(deviceId);
        if (!route) {
            m_skipReasons[id] = DeviceStartupSkipReason::routeMissing;
            continue;
        }
        const auto taken = present.find(route->binding.endpointId.text());
        if (!route->availability.isPresent() || taken == present.end()) {
            m_skipReasons[id] = DeviceStartupSkipReason::outputAbsent;
            continue;
        }
        // The route must belong to the same generation as the output now present. A route of
        // generation 3 on an output present at generation 4 is skipped, even though the endpoint
        // id matches.
        if (route->generation != taken->second) {
            m_skipReasons[id] = DeviceStartupSkipReason::generationMismatch;
            continue;
        }
        if (!route->verification) {
            m_services.routing->verifyAndContinue(deviceId, {route->binding.endpointId});
            verified = true;
        }
        starts.push_back(id);
    }
    // One save covers every route verified in the loop, and it comes before the first start. If it
    // throws, none of the collected devices is started.
    if (verified)
        co_await m_services.bindings->save(m_services.routing->snapshot());

    for (const QString &id : starts) {
        // Tested on each turn, because the controller may have gone while an earlier start was
        // awaited.
        if (!m_controller)
            co_return;
        // A failed start shows in the device's row; it does not stop the others.
        const HostRosterEntry entry = co_await m_controller->startDevice(id);
        if (entry.runtime)
            watch(entry.runtime, id);
    }
}

// Returns true once the device has a verified, saved route to the system default output and a
// committed reference to it. Returns false, with a warning, when there is no default, another
// listed device holds it, or the device is already routed elsewhere.
Task<bool> HostCoordinator::adoptSystemDefaultOutput(QString deviceId)
{
    std::optional<HostEndpointOption> chosen;
    for (const HostEndpointOption &option : m_services.inventory->options()) {
        if (option.isSystemDefault) {
            chosen = option;
            break;
        }
    }
    if (!chosen) {
        Log::warn(kStartupTag, u"Linux reports no default output, so the Device carried over from an earlier version "
                               u"stays unstarted: "
                                   + deviceId);
        co_return false;
    }
    const EndpointId endpointId = EndpointId::parse(chosen->endpointId);
    const PlaybackHostDeviceId device = PlaybackHostDeviceId::parse(deviceId);
    OutputRoutingStore &routing = *m_services.routing;

    std::optional<OutputRouteState> route = routing.stateFor(device);
    if (!route) {
        // Routes of devices no longer in the roster are released first, so a holder found by the
        // loop below is one that still counts and keeps the output.
        co_await releaseOrphanRoutesOn(endpointId.text(), deviceId);
        for (const OutputRouteState &other : routing.states()) {
            if (other.binding.endpointId == endpointId && other.binding.deviceId != device) {
                Log::warn(kStartupTag, u"the system default output " + endpointId.text() + u" already plays "
                                           + other.binding.deviceId.text() + u"; leaving " + deviceId + u" unstarted");
                co_return false;
            }
        }
        route = routing.reserve({device, endpointId}, {endpointId, EndpointPresence::present});
    } else if (route->binding.endpointId != endpointId) {
        // An existing route is never moved to the new default. One already on the default passes
        // this test and goes on to the steps below, which completes an adoption that stopped
        // before its reference was committed.
        Log::warn(kStartupTag, u"the Device carried over from an earlier version is already routed to "
                                   + route->binding.endpointId.text() + u", which is not the current system default "
                                   + endpointId.text() + u"; leaving it unstarted: " + deviceId);
        co_return false;
    }
    if (!route->verification)
        routing.verifyAndContinue(device, {endpointId});
    // The route is saved before the manifest refers to it. If the commit below fails, the device
    // still has no reference, so the next start tries the adoption again and finds this route.
    co_await m_services.bindings->save(routing.snapshot());
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    if (!entry || !entry->descriptor.outputBindingReference())
        co_await commitOutputBindingReference(deviceId);
    Log::info(kStartupTag, u"the Device carried over from an earlier version adopted the current system default output "
                               + endpointId.text() + u" (" + chosen->label + u"): " + deviceId);
    co_return true;
}

// ---- releasing routes ----

Task<> HostCoordinator::removeRoute(const OutputRouteState &route, const QString &forDeviceId)
{
    // Removal has two phases: the snapshot without the route is saved first, and the store commits
    // afterwards. A failed save aborts the prepared removal and reaches the caller, so an adoption
    // waiting for this output stops too.
    OutputRoutingStore &routing = *m_services.routing;
    const PreparedRouteRemoval removal = routing.prepareRemoval(route.binding.deviceId);
    try {
        co_await m_services.bindings->save(removal.snapshot);
    } catch (...) {
        routing.abortRemoval(removal);
        throw;
    }
    routing.commitRemoval(removal);
    Log::info(kStartupTag, u"released the output " + route.binding.endpointId.text() + u" held by "
                               + route.binding.deviceId.text() + u", which this Host no longer lists, for "
                               + forDeviceId);
}

Task<> HostCoordinator::releaseOrphanRoutesOn(QString endpointId, QString deviceId)
{
    // Iterates over a copy, since each removal changes the store.
    const std::vector<OutputRouteState> routes = m_services.routing->states();
    for (const OutputRouteState &route : routes) {
        const QString &holder = route.binding.deviceId.text();
        // Kept are routes on other outputs, the asking device's own route, and those whose holder
        // is still in the roster.
        if (route.binding.endpointId.text() != endpointId || holder == deviceId || rosterEntry(holder))
            continue;
        co_await removeRoute(route, deviceId);
    }
}

Task<> HostCoordinator::releaseAllRoutesSignedOut()
{
    OutputRoutingStore &routing = *m_services.routing;
    // Each route is prepared, saved and committed by itself. Unlike in removeRoute, a failed save
    // is logged and the loop goes on: with three routes and a failure on the second, the first and
    // third are still released.
    const std::vector<OutputRouteState> routes = routing.states();
    for (const OutputRouteState &route : routes) {
        const QString holder = route.binding.deviceId.text();
        const PreparedRouteRemoval removal = routing.prepareRemoval(route.binding.deviceId);
        std::exception_ptr failed;
        try {
            co_await m_services.bindings->save(removal.snapshot);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            routing.abortRemoval(removal);
            Log::warn(kStartupTag, u"signed out, but could not release the output route left by " + holder,
                      describeException(failed));
            continue;
        }
        routing.commitRemoval(removal);
        Log::info(kStartupTag, u"signed out \u2014 released the output route left by " + holder);
    }
}

} // namespace qavi
