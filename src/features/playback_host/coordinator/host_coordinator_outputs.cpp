// The host's outputs: the listing with its selection tokens, the listen test, binding a player to
// an output (first binding, re-verification or a staged move), the restart of a player on its bound
// output, and the output recovery that restarts a player whose output went away.
//
// Outputs never leave the coordinator as endpoint ids: the screens hold opaque selection tokens,
// valid until the next listing, and every operation checks that the inventory still offers the
// output behind a token.

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/coordinator/host_output_recovery.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime_failures.h"

#include <QPointer>

namespace qavi {

namespace {

const QString kOutputTag = QStringLiteral("playback_host.output");

[[noreturn]] void fail(HostPresentationFailureKind kind, std::exception_ptr cause = nullptr)
{
    throw HostPresentationFailure(kind, std::move(cause));
}

// The failure with a cause that says why, for the log.
[[noreturn]] void failBecause(HostPresentationFailureKind kind, const char *why)
{
    fail(kind, std::make_exception_ptr(StateError(QString::fromUtf8(why))));
}

// A HostPresentationFailure passes unchanged; anything else becomes `kind` with the error as cause.
HostPresentationFailure asFailureOf(HostPresentationFailureKind kind, const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        return failure;
    } catch (...) {
        return HostPresentationFailure(kind, error);
    }
}

// Why an operation failed, for its log line: the failure's kind and the cause it carries.
QString whyOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        if (failure.cause())
            return describeException(error) + u": " + describeException(failure.cause());
    } catch (...) {
    }
    return describeException(error);
}

void logWaitingForOutput(const QString &deviceId)
{
    Log::warn(kOutputTag, u"Output recovery for Device " + deviceId + u" is waiting for its output to return");
}

} // namespace

// Marks a device as being restarted for as long as the restart's frame lives.
class HostCoordinator::RestartMark {
public:
    RestartMark(HostCoordinator *owner, std::multiset<QString> &marks, QString deviceId)
        : m_owner(owner), m_marks(&marks), m_deviceId(std::move(deviceId))
    {
        m_marks->insert(m_deviceId);
    }
    ~RestartMark()
    {
        if (!m_owner)
            return;
        if (const auto found = m_marks->find(m_deviceId); found != m_marks->end())
            m_marks->erase(found);
    }
    RestartMark(const RestartMark &) = delete;
    RestartMark &operator=(const RestartMark &) = delete;

private:
    QPointer<HostCoordinator> m_owner;
    std::multiset<QString> *m_marks;
    QString m_deviceId;
};

// ---- listing ----

Task<QList<HostAudioEndpoint>> HostCoordinator::list()
{
    try {
        requireInitialized();
        co_await refreshInventory();
        m_selectionTokens.clear();
        const std::vector<HostEndpointOption> options = m_services.inventory->options();
        for (const HostEndpointOption &option : options) {
            if (!optionFor(option.endpointId))
                throw StateError(QStringLiteral("Linux endpoint selection is no longer present"));
            m_endpointLabels[option.endpointId] = option.label;
        }
        QList<HostAudioEndpoint> endpoints;
        for (const HostEndpointOption &option : options) {
            const QString token = QStringLiteral("output-selection-%1").arg(++m_selectionTokenCounter);
            m_selectionTokens.insert_or_assign(token, option);
            HostAudioEndpoint endpoint;
            endpoint.selectionToken = token;
            endpoint.label = option.label;
            endpoint.isSystemDefault = option.isSystemDefault;
            // The owner is the first listed device routed there; a route left by a device the host
            // no longer lists owns nothing.
            try {
                if (optionFor(option.endpointId)) {
                    for (const OutputRouteState &route : m_services.routing->states()) {
                        if (route.binding.endpointId.text() != option.endpointId)
                            continue;
                        const std::optional<HostRosterEntry> entry = rosterEntry(route.binding.deviceId.text());
                        if (!entry)
                            continue;
                        endpoint.ownerDeviceId = entry->descriptor.deviceId();
                        endpoint.ownerDeviceName = entry->descriptor.deviceName();
                        break;
                    }
                }
            } catch (...) {
                endpoint.ownerDeviceId.reset();
                endpoint.ownerDeviceName.reset();
            }
            endpoints.append(endpoint);
        }
        co_return endpoints;
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }
}

void HostCoordinator::rememberListedOutputLabels()
{
    for (const HostEndpointOption &option : m_services.inventory->options())
        m_endpointLabels[option.endpointId] = option.label;
}

// ---- listen test ----

Task<> HostCoordinator::play(std::chrono::milliseconds duration, QString selectionToken,
                             std::optional<QString> forDeviceId)
{
    // The listen test plays its own two seconds; the duration the screens pass is not forwarded.
    Q_UNUSED(duration);
    const auto issued = m_selectionTokens.find(selectionToken);
    if (issued == m_selectionTokens.end())
        fail(HostPresentationFailureKind::outputUnavailable);
    const HostEndpointOption option = issued->second;
    QPointer<HostCoordinator> self(this);
    try {
        if (!m_services.listenTest)
            throw StateError(QStringLiteral("diagnostic endpoint is unavailable"));
        const std::uint64_t changesBefore = m_inventoryChanges;
        co_await m_services.listenTest(option, std::move(forDeviceId));
        // A test overtaken by a change of the outputs proves nothing about the output it named,
        // even when the sound was played.
        if (!self || m_inventoryChanges != changesBefore)
            throw StateError(QStringLiteral("endpoint inventory changed during listen test"));
    } catch (...) {
        Log::warn(kOutputTag, u"the listen test on " + option.endpointId + u" did not play",
                  describeException(std::current_exception()));
        fail(HostPresentationFailureKind::outputUnavailable, std::current_exception());
    }
}

// ---- binding a player to an output ----

Task<> HostCoordinator::rebind(QString deviceId, QString selectionToken)
{
    QPointer<HostCoordinator> self(this);
    std::exception_ptr failure;
    try {
        HostEndpointOption option;
        try {
            requireInitialized();
            requireNotPendingRemoval(deviceId);
            const auto issued = m_selectionTokens.find(selectionToken);
            if (issued == m_selectionTokens.end() || !optionFor(issued->second.endpointId))
                failBecause(HostPresentationFailureKind::outputUnavailable, "the chosen output is no longer offered");
            option = issued->second;
        } catch (...) {
            throw toHostPresentationFailure(std::current_exception());
        }
        try {
            co_await rebindNow(deviceId, std::move(option));
        } catch (...) {
            throw asFailureOf(HostPresentationFailureKind::outputUnavailable, std::current_exception());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The row only says that the output could not be used; the log says why.
    Log::warn(kOutputTag, u"Device " + deviceId + u" could not be bound to the chosen output", whyOf(failure));
    // The player still waits where it did; its output may have returned while the move ran, which
    // started nothing beside the move and will not be reported again.
    if (self)
        queueReturnCheck();
    std::rethrow_exception(failure);
}

Task<> HostCoordinator::startAndWatch(QString deviceId)
{
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    const HostRosterEntry entry = co_await m_controller->startDevice(deviceId);
    watch(requireStartedRuntime(entry), deviceId);
}

Task<> HostCoordinator::rebindNow(QString deviceIdText, HostEndpointOption option)
{
    // A player being moved is not rebuilt on its old binding beside the move; one that does not
    // move keeps what it waited for there.
    const RestartMark binding(this, m_binding, deviceIdText);
    QPointer<HostCoordinator> self(this);
    co_await refreshInventory();
    if (!optionFor(option.endpointId))
        throw StateError(QStringLiteral("Linux endpoint selection is no longer present"));
    const EndpointId endpointId = EndpointId::parse(option.endpointId);
    const PlaybackHostDeviceId deviceId = PlaybackHostDeviceId::parse(deviceIdText);
    OutputRoutingStore &routing = *m_services.routing;

    const std::optional<OutputRouteState> route = routing.stateFor(deviceId);
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceIdText);

    if (!route || !entry || !entry->descriptor.outputBindingReference()) {
        if (!route) {
            // First binding.
            co_await releaseOrphanRoutesOn(endpointId.text(), deviceIdText);
            routing.reserve({deviceId, endpointId}, {endpointId, EndpointPresence::present});
        } else if (route->binding.endpointId != endpointId) {
            // Re-verification names the output the device is bound to, nothing else.
            failBecause(HostPresentationFailureKind::outputUnavailable, "the Device is bound to another output");
        }
        routing.verifyAndContinue(deviceId, {endpointId});
        co_await m_services.bindings->save(routing.snapshot());
        co_await commitOutputBindingReference(deviceIdText);
        co_await startAndWatch(deviceIdText);
        publish();
        if (self)
            co_await settleOutputWait(deviceIdText, true);
        co_return;
    }

    // Staged move of a device that already has its binding.
    HostDeviceRuntimeHandle *runtime = entry->runtime;
    if (!runtime) {
        co_await startAndWatch(deviceIdText);
        const std::optional<HostRosterEntry> started = rosterEntry(deviceIdText);
        if (!started)
            failBecause(HostPresentationFailureKind::outputUnavailable, "the Device left the roster");
        runtime = requireStartedRuntime(*started);
    } else {
        runtime = requireStartedRuntime(*entry);
        watch(runtime, deviceIdText);
    }
    if (!m_services.rebindFactory)
        throw StateError(QStringLiteral("the output rebind is not available"));
    const std::shared_ptr<DeviceOutputRebindCoordinator> rebinding = co_await m_services.rebindFactory(runtime->deviceRuntime());
    if (!rebinding)
        throw StateError(QStringLiteral("the output rebind is not available"));
    const std::optional<OutputRouteState> current = routing.stateFor(deviceId);
    if (!current)
        failBecause(HostPresentationFailureKind::outputUnavailable, "the Device is bound to no output");
    const RoutingGeneration expected = current->generation;
    Task<DeviceOutputRebindResult> moving =
        rebinding->rebind({endpointId, EndpointPresence::present}, {endpointId}, deviceId, expected);
    const DeviceOutputRebindResult result = co_await std::move(moving);
    if (result.status != DeviceOutputRebindStatus::promoted) {
        QString outcome = u"the move ended " + deviceOutputRebindStatusName(result.status);
        if (result.failedStage)
            outcome += u" at " + deviceOutputRebindFailureStageName(*result.failedStage);
        if (!result.error.isEmpty())
            outcome += u" (" + result.error + u")";
        fail(HostPresentationFailureKind::outputUnavailable, std::make_exception_ptr(StateError(outcome)));
    }
    if (!self)
        co_return;
    // Moved: its engine plays on the new output's route, so a fault of the old route no longer
    // holds its player back; it no longer waits for the output it had, and plays there when it
    // was meant to.
    if (const std::optional<HostRosterEntry> moved = rosterEntry(deviceIdText); moved && moved->runtime)
        moved->runtime->outputRouteRestored();
    publish();
    co_await settleOutputWait(deviceIdText, false);
}

// ---- restarting a player on its bound output ----

Task<> HostCoordinator::retryBoundOutput(QString deviceId)
{
    m_retryFailed.erase(deviceId);
    QPointer<HostCoordinator> self(this);
    std::exception_ptr failure;
    try {
        co_await restartOnBoundOutput(deviceId, DeviceRuntimeStartReason::coldStart);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The user brought the player back: whatever it waited for is settled.
        if (self)
            co_await settleOutputWait(deviceId, true);
        co_return;
    }
    Log::warn(kOutputTag, u"Device " + deviceId + u" could not be started again on its bound output",
              whyOf(failure));
    if (self) {
        // A retry that brought nothing back leaves the player waiting as it did: its output, seen
        // away by the retry's own listing, brings it back when it returns.
        if (routeLost(deviceId) && !boundOutputPresent(deviceId))
            m_awaitingReturn.insert(deviceId);
        m_retryFailed.insert(deviceId);
        publish();
    }
    throw toHostPresentationFailure(failure);
}

Task<RoutingGeneration> HostCoordinator::restartOnBoundOutput(QString deviceIdText, DeviceRuntimeStartReason reason)
{
    requireInitialized();
    requireNotPendingRemoval(deviceIdText);
    const PlaybackHostDeviceId deviceId = PlaybackHostDeviceId::parse(deviceIdText);
    // The listing below may itself show the output back: the restart under way is what brings
    // the player back there, not another one.
    const RestartMark restarting(this, m_restartingOnBoundOutput, deviceIdText);
    co_await refreshInventory();
    OutputRoutingStore &routing = *m_services.routing;

    // A single-mode host's selected player that was never bound plays on the system default.
    const bool singleSelection = m_controller && m_controller->manifest().usageMode() == UsageMode::single
                                 && m_controller->manifest().selectedDeviceId() == deviceIdText;
    if (singleSelection && !routing.stateFor(deviceId)) {
        const bool adopted = co_await adoptSystemDefaultOutput(deviceIdText);
        if (!adopted)
            failBecause(HostPresentationFailureKind::outputUnavailable, "no system default output to take");
    }

    const std::optional<OutputRouteState> route = routing.stateFor(deviceId);
    if (!route)
        failBecause(HostPresentationFailureKind::outputUnavailable, "the Device is bound to no output");
    if (!route->availability.isPresent())
        failBecause(HostPresentationFailureKind::outputUnavailable, "its bound output is not listed");
    const ActivationRequest request = routing.verifyAndContinue(deviceId, {route->binding.endpointId});
    co_await m_services.bindings->save(routing.snapshot());

    const std::optional<HostRosterEntry> entry = rosterEntry(deviceIdText);
    if (!entry)
        fail(HostPresentationFailureKind::unknown);
    if (singleSelection && !entry->descriptor.outputBindingReference() && !entry->runtime)
        co_await commitOutputBindingReference(deviceIdText);

    unwatch(deviceIdText, true);
    m_skipReasons.erase(deviceIdText);
    m_starting.insert(deviceIdText);
    publish();

    QPointer<HostCoordinator> self(this);
    std::exception_ptr failure;
    try {
        if (!m_controller)
            fail(HostPresentationFailureKind::recoveryRequired);
        Task<HostRosterEntry> retrying = m_controller->retryRuntime(deviceIdText, reason);
        const HostRosterEntry retried = co_await std::move(retrying);
        if (!self)
            throw StateError(QStringLiteral("the Host coordinator was closed"));
        m_starting.erase(deviceIdText);
        HostDeviceRuntimeHandle *runtime = requireStartedRuntime(retried);
        noteRebuilt(deviceIdText);
        watch(runtime, deviceIdText);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) {
            m_starting.erase(deviceIdText);
            publish();
        }
        std::rethrow_exception(failure);
    }
    publish();
    co_return request.generation;
}

// ---- output recovery ----

HostOutputRecovery &HostCoordinator::outputRecovery()
{
    if (!m_outputRecovery) {
        HostOutputRecoveryHooks hooks;
        hooks.routeStateFor = [this](const QString &deviceId) -> std::optional<OutputRouteState> {
            try {
                return m_services.routing->stateFor(PlaybackHostDeviceId::parse(deviceId));
            } catch (const std::exception &) {
                return std::nullopt; // an id the routing cannot hold has no route
            }
        };
        hooks.rebuild = [this](QString deviceId) { return rebuildForRecovery(std::move(deviceId)); };
        hooks.resume = [this](QString deviceId, CancellationToken abandoned) {
            return resumeRecoveredDevice(std::move(deviceId), std::move(abandoned));
        };
        hooks.discard = [this](QString deviceId) { return discardRebuiltDevice(std::move(deviceId)); };
        hooks.failed = [this](const QString &deviceId, std::exception_ptr error) {
            return outputRecoveryFailed(deviceId, error);
        };
        hooks.waiting = [](const QString &deviceId) { logWaitingForOutput(deviceId); };
        m_outputRecovery = std::make_unique<HostOutputRecovery>(std::move(hooks));
    }
    return *m_outputRecovery;
}

void HostCoordinator::onOutputRouteRecovery(const QString &deviceId)
{
    const auto found = m_watches.find(deviceId);
    if (found == m_watches.end())
        return;
    Watch &watched = found->second;
    const std::optional<OutputRouteRecoveryState> next = watched.runtime->outputRouteRecovery();
    if (!next)
        return;
    const int before = watched.routeRecovery ? watched.routeRecovery->requests : 0;
    const bool newlyLost = next->lost && !(watched.routeRecovery && watched.routeRecovery->lost);
    // Every report counts, one that repeats the wish included: a pause of a player that shows
    // paused already (a rebuilt runtime whose own player never played) still holds.
    const bool wishReported = !watched.routeRecovery || watched.routeRecovery->resumeWanted != next->resumeWanted
                              || watched.routeRecovery->wishReports != next->wishReports;
    watched.routeRecovery = next;
    if (newlyLost)
        adoptLostRoute(deviceId);
    else if (wishReported)
        takeReportedWish(deviceId, next->resumeWanted);
    if (next->requests > before)
        requestOutputRecovery(deviceId);
    // The row shows the fault while the player waits.
    if (newlyLost)
        publish();
}

void HostCoordinator::takeReportedWish(const QString &deviceId, bool resumeWanted)
{
    // While the player waits (its route lost, its output awaited, or its resume still to come),
    // its wish to play is the one pause, play, the schedule and the service last set, whichever
    // way. A runtime rebuilt while its output went away again waits with the wish of the one
    // before it until its own player reports one.
    const bool waits = routeLost(deviceId)
                       || (m_outputRecovery
                           && (m_outputRecovery->awaitsOutput(deviceId) || m_outputRecovery->isResumeWanted(deviceId)));
    if (waits)
        outputRecovery().setResumeWanted(deviceId, resumeWanted);
}

void HostCoordinator::adoptLostRoute(const QString &deviceId)
{
    const auto found = m_watches.find(deviceId);
    if (found == m_watches.end() || !found->second.routeRecovery)
        return;
    // A runtime whose player reported a wish waits with it. A new runtime that lost its route
    // before its player reported any keeps the wish of the one it replaced.
    const OutputRouteRecoveryState &record = *found->second.routeRecovery;
    if (record.wishReports > 0)
        outputRecovery().setResumeWanted(deviceId, record.resumeWanted);
    else if (record.resumeWanted)
        outputRecovery().wantResume(deviceId);
    // The system may have reported the output gone before the player noticed: its return is the
    // request.
    if (!boundOutputPresent(deviceId))
        m_awaitingReturn.insert(deviceId);
    // The output may also stay listed (its stream ended, it refused the audio for a moment, or it
    // went and came back between two listings; a route that failed marks its output missing
    // itself): then no return will ask for the player, so a listing a moment later does.
    retryFaultedRoute(deviceId);
}

Task<> HostCoordinator::settleOutputWait(QString deviceId, bool newRuntime)
{
    if (newRuntime && routeLost(deviceId))
        co_return;
    const bool resume = m_outputRecovery && m_outputRecovery->isResumeWanted(deviceId);
    forgetOutputWait(deviceId);
    if (resume)
        co_await startPlaying(std::move(deviceId));
}

void HostCoordinator::noteRebuilt(const QString &deviceId)
{
    const auto retry = m_faultRetries.find(deviceId);
    if (retry == m_faultRetries.end())
        return;
    retry->second.due.cancel();
    retry->second.rebuiltAt = m_services.clock ? m_services.clock->monotonicNow() : Clock::system().monotonicNow();
}

// The first rebuild waits a moment: an output being unplugged has its streams ended before the
// sound server reports it gone, and a player rebuilt at once would find it gone under it. A player
// that fails again soon after each rebuild waits twice as long each time.
namespace {
constexpr std::chrono::seconds kFirstFaultRetry{2};
// A player waits for its output no longer than a load waits for it.
constexpr std::chrono::seconds kLongestFaultRetry{15};
// A rebuilt player that played this long without a fault starts again from the first delay.
constexpr std::chrono::seconds kSteadyAfterRebuild{60};
// Enough doublings to reach the longest delay; more change nothing.
constexpr int kMostFaultRetryRepeats = 8;
} // namespace

void HostCoordinator::retryFaultedRoute(const QString &deviceId)
{
    FaultRetry &retry = m_faultRetries[deviceId];
    const MonotonicTime now = m_services.clock ? m_services.clock->monotonicNow() : Clock::system().monotonicNow();
    const bool soonAfterRebuild = retry.rebuiltAt && now - *retry.rebuiltAt < kSteadyAfterRebuild;
    retry.repeats = soonAfterRebuild ? std::min(retry.repeats + 1, kMostFaultRetryRepeats) : 0;
    retry.rebuiltAt.reset();
    const std::chrono::seconds delay = armFaultRetry(deviceId);
    Log::info(kOutputTag, u"Device " + deviceId + u" lost its output route; rebuilding it on its output in "
                              + QString::number(delay.count()) + u" s");
}

void HostCoordinator::retryFaultedRouteLater(const QString &deviceId)
{
    const auto retry = m_faultRetries.find(deviceId);
    if (retry == m_faultRetries.end())
        return;
    retry->second.repeats = std::min(retry->second.repeats + 1, kMostFaultRetryRepeats);
    const std::chrono::seconds delay = armFaultRetry(deviceId);
    Log::info(kOutputTag, u"Device " + deviceId + u" still waits for its rebuild; trying again in "
                              + QString::number(delay.count()) + u" s");
}

namespace {
std::chrono::seconds faultRetryDelay(int repeats)
{
    std::chrono::seconds delay = kFirstFaultRetry;
    for (int i = 0; i < repeats && delay < kLongestFaultRetry; ++i)
        delay *= 2;
    return std::min(delay, kLongestFaultRetry);
}
} // namespace

bool HostCoordinator::returnWaitsForDueRebuild(const QString &deviceId)
{
    const auto retry = m_faultRetries.find(deviceId);
    if (retry == m_faultRetries.end())
        return false;
    const MonotonicTime now = m_services.clock ? m_services.clock->monotonicNow() : Clock::system().monotonicNow();
    const bool flapping =
        retry->second.returnedAt && now - *retry->second.returnedAt < faultRetryDelay(retry->second.repeats);
    retry->second.returnedAt = now;
    // A rebuild already due lists the outputs and brings the player back at its delay. One that came
    // due and found the output away has waited its delay: the return is taken at once.
    return flapping && retry->second.due.isActive();
}

std::chrono::seconds HostCoordinator::armFaultRetry(const QString &deviceId)
{
    FaultRetry &retry = m_faultRetries[deviceId];
    const std::chrono::seconds delay = faultRetryDelay(retry.repeats);
    Scheduler &scheduler = m_services.scheduler ? *m_services.scheduler : Scheduler::system();
    const std::uint64_t round = ++m_faultRounds;
    retry.round = round;
    retry.due = scheduler.singleShot(
        delay, [this, deviceId, round] { spawn(retryFaultedRouteNow(deviceId, round), kOutputTag); });
    return delay;
}

Task<> HostCoordinator::retryFaultedRouteNow(QString deviceId, std::uint64_t round)
{
    const auto settled = [this, &deviceId, round] {
        // Brought back meanwhile (its output's return, a Play press, a recovery under way),
        // forgotten (the user's retry or move succeeded, it was removed), made due anew, or gone.
        const auto retry = m_faultRetries.find(deviceId);
        return !m_initialized || m_shutDown || retry == m_faultRetries.end() || retry->second.round != round
               || !routeLost(deviceId) || (m_outputRecovery && m_outputRecovery->isRecovering(deviceId));
    };
    // Staff are retrying or moving the player: what they do decides. Should it fail, the player
    // still waits, so the rebuild is made due again rather than dropped.
    const auto staffAtWork = [this, &deviceId] {
        return m_restartingOnBoundOutput.contains(deviceId) || m_binding.contains(deviceId);
    };
    if (settled())
        co_return;
    if (staffAtWork()) {
        retryFaultedRouteLater(deviceId);
        co_return;
    }
    QPointer<HostCoordinator> self(this);
    // The listing, not the route's own report, tells whether the output is there.
    std::exception_ptr listingFailure;
    try {
        co_await refreshInventory();
    } catch (...) {
        listingFailure = std::current_exception();
    }
    if (!self || settled())
        co_return;
    if (listingFailure) {
        // No sound server answers (it restarts): the player waits for the next try.
        Log::warn(kOutputTag,
                  u"Device " + deviceId + u" could not be rebuilt on its output: the outputs could not be listed",
                  describeException(listingFailure));
        retryFaultedRouteLater(deviceId);
        co_return;
    }
    if (staffAtWork()) {
        retryFaultedRouteLater(deviceId);
        co_return;
    }
    // Away after all: its return will ask.
    if (!boundOutputPresent(deviceId)) {
        m_awaitingReturn.insert(deviceId);
        co_return;
    }
    requestOutputRecovery(deviceId);
}

bool HostCoordinator::routeLost(const QString &deviceId) const
{
    const auto found = m_watches.find(deviceId);
    if (found == m_watches.end())
        return false;
    const std::optional<OutputRouteRecoveryState> state = found->second.runtime->outputRouteRecovery();
    return state && state->lost;
}

void HostCoordinator::forgetOutputWait(const QString &deviceId)
{
    m_awaitingReturn.erase(deviceId);
    m_faultRetries.erase(deviceId);
    if (m_outputRecovery)
        m_outputRecovery->forget(deviceId);
}

void HostCoordinator::noteInventoryChanged()
{
    ++m_inventoryChanges;
    queueReturnCheck();
}

void HostCoordinator::queueReturnCheck()
{
    // The outputs are also listed inside the coordinator's own steps; what came back is looked at
    // once the step that listed them has let go of the event loop.
    if (m_returnCheckQueued)
        return;
    m_returnCheckQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_returnCheckQueued = false;
            recoverReturnedOutputs();
        },
        Qt::QueuedConnection);
}

bool HostCoordinator::boundOutputPresent(const QString &deviceId) const
{
    try {
        const std::optional<OutputRouteState> route = m_services.routing->stateFor(PlaybackHostDeviceId::parse(deviceId));
        return route && route->availability.isPresent();
    } catch (const std::exception &) {
        return false; // an id the routing cannot hold has no route
    }
}

void HostCoordinator::recoverReturnedOutputs()
{
    if (!m_initialized || m_shutDown)
        return;
    // A route fault only marks the route lost, and nothing asks again when its output returns:
    // the return of the output is the request. A return, not any report: the sound server tells
    // of a change of the output (its stream killed) before it tells that the output is gone, and
    // a player rebuilt then would find its output gone under it.
    std::vector<QString> returned;
    for (const auto &[deviceId, watched] : m_watches) {
        const std::optional<OutputRouteRecoveryState> state = watched.runtime->outputRouteRecovery();
        // A device rebuilt while its output went away again has a runtime that never lost a route.
        const bool awaited = m_outputRecovery && m_outputRecovery->awaitsOutput(deviceId);
        if (!awaited && (!state || !state->lost)) {
            m_awaitingReturn.erase(deviceId);
            continue;
        }
        // Already being brought back (a recovery, or the user's retry), or being moved: a move
        // under way decides where the player plays, and its old output returning meanwhile starts
        // no rebuild beside it. A move that fails leaves the player waiting, and the next change
        // of the outputs looks again.
        if (m_restartingOnBoundOutput.contains(deviceId) || m_binding.contains(deviceId)
            || (m_outputRecovery && m_outputRecovery->isRecovering(deviceId)))
            continue;
        if (!boundOutputPresent(deviceId)) {
            m_awaitingReturn.insert(deviceId);
            continue;
        }
        if (awaited || m_awaitingReturn.contains(deviceId))
            returned.push_back(deviceId);
    }
    for (const QString &deviceId : returned) {
        if (returnWaitsForDueRebuild(deviceId))
            continue;
        m_awaitingReturn.erase(deviceId);
        requestOutputRecovery(deviceId);
    }
    // The rows tell whether each bound output is there; nothing else may publish meanwhile.
    if (buildSnapshot().devices() != m_snapshot.devices())
        publish();
}

void HostCoordinator::requestOutputRecovery(const QString &deviceId)
{
    HostOutputRecovery &recovery = outputRecovery();
    // A device being removed or being retried by the user is not recovered by a new request,
    // unless a drain of it already runs.
    if (!recovery.isRecovering(deviceId) && (pendingRemovalDeviceId() == deviceId || m_starting.contains(deviceId)))
        return;
    recovery.request(deviceId);
}

Task<RoutingGeneration> HostCoordinator::rebuildForRecovery(QString deviceId)
{
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    const DeviceRuntimeStartReason reason =
        entry && entry->runtime ? DeviceRuntimeStartReason::outputRecovery : DeviceRuntimeStartReason::coldStart;
    std::exception_ptr failure;
    try {
        const RoutingGeneration generation = co_await restartOnBoundOutput(deviceId, reason);
        co_return generation;
    } catch (...) {
        failure = std::current_exception();
    }
    // The old runtime could not be torn down: told apart from every other failure.
    try {
        std::rethrow_exception(failure);
    } catch (const HostPresentationFailure &presentation) {
        if (presentation.cause()) {
            try {
                std::rethrow_exception(presentation.cause());
            } catch (const DeviceRuntimeShutdownException &) {
                throw RecoveryTeardownFailure(presentation.cause());
            } catch (...) {
            }
        }
        throw;
    }
}

Task<bool> HostCoordinator::resumeRecoveredDevice(QString deviceId, CancellationToken abandoned)
{
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    if (!entry || !entry->runtime)
        co_return true;
    // Its new route failed before it could play: the rebuild due for that brings it back, with the
    // wish it keeps; asking now would rebuild it again at once, outside the delays.
    if (routeLost(deviceId))
        co_return false;
    QPointer<HostCoordinator> self(this);
    co_await startPlaying(deviceId, std::move(abandoned));
    // Its route failed while it started: it waits again, with the wish it reported.
    co_return !self || !routeLost(deviceId);
}

Task<> HostCoordinator::startPlaying(QString deviceId, CancellationToken abandoned)
{
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    if (!entry || !entry->runtime)
        co_return;
    try {
        Task<bool> starting = entry->runtime->startWhenEngineReady(std::move(abandoned));
        co_await std::move(starting);
    } catch (...) {
        Log::warn(kOutputTag, u"Device " + deviceId + u" recovered its output but could not resume playback",
                  describeException(std::current_exception()));
    }
}

Task<> HostCoordinator::discardRebuiltDevice(QString deviceId)
{
    unwatch(deviceId);
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    co_await m_controller->shutdownDevice(deviceId);
}

bool HostCoordinator::outputRecoveryFailed(const QString &deviceId, const std::exception_ptr &error)
{
    Log::warn(kOutputTag, u"Output recovery for Device " + deviceId + u" failed", describeException(error));
    try {
        std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        if (failure.kind() == HostPresentationFailureKind::outputUnavailable) {
            // The output went away again before the rebuild could use it (the player's route fault
            // may come before the system reports the output gone): the device waits for it.
            logWaitingForOutput(deviceId);
            return true;
        }
    } catch (...) {
    }
    m_retryFailed.insert(deviceId);
    publish();
    return false;
}

Task<> HostCoordinator::closeOutputRecovery()
{
    if (!m_outputRecovery)
        co_return;
    co_await m_outputRecovery->close();
    for (const std::exception_ptr &error : m_outputRecovery->errorsAfterClose())
        Log::warn(kOutputTag, QStringLiteral("Output recovery failed after the Host began to shut down"),
                  describeException(error));
}

} // namespace qavi
