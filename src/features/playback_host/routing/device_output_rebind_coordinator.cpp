/*
 * Carries out one output move as a chain of coroutines over a single Attempt, which lives in the
 * frame of rebind(). run() records the stage in the Attempt before each step and awaits the steps
 * in order; a throw there leads to cleanUpAfter(), which picks the way back from the recorded
 * stage. That ends in a plain rollback, in a rebuilt engine on the old route, or in fault(). The
 * coordinator may be destroyed while a move is suspended, so the shared alive flag is read after a
 * suspension before a member is used again.
 */
#include "features/playback_host/routing/device_output_rebind_coordinator.h"

#include "core/utils/argument_error.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/routing/pulse_route_adapter.h"
#include "features/playback_host/runtime/device_runtime_handles.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/output_route_adapter.h"
#include "features/player/data/audio/replaceable_audio_engine.h"

#include <exception>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("player.output_rebind");

using Stage = DeviceOutputRebindFailureStage;
using Status = DeviceOutputRebindStatus;

// The move's own refusals (as opposed to failures of the store, the admission or the engine).
class RebindRefusal : public StateError {
public:
    using StateError::StateError;
};

// Rethrows the stored exception, the standard way to learn its type. The pointer must not be null,
// so callers test it first.
QString textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ArgumentError &e) {
        // Handlers are tried in order; this one stands ahead of std::exception so that the
        // argument's name stays in the text, as "name: message".
        return e.name() + u": " + e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The production port: the device runtime's engine facade and the engines it builds.
class ReplaceableRebindEngine final : public DeviceOutputRebindEngine {
public:
    explicit ReplaceableRebindEngine(ReplaceableAudioEngine &engine) : m_engine(engine) {}

    class Paused final : public PausedEngine {
    public:
        explicit Paused(std::unique_ptr<AudioEngine> engine) : engine(std::move(engine)) {}
        Task<> qualifyRoutedOutput() override { return engine->qualifyRoutedOutput(); }
        Task<> dispose() override { return engine->dispose(); }
        // Public so that promotePausedEngine() can move the real engine out of its wrapper.
        std::unique_ptr<AudioEngine> engine;
    };

    Task<> disposeCurrentAfterAdmissionClosed() override { return m_engine.disposeCurrentAfterAdmissionClosed(); }

    Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter) override
    {
        auto built = co_await m_engine.buildPausedEngine(std::move(adapter));
        co_return std::make_unique<Paused>(std::move(built));
    }

    void promotePausedEngine(std::unique_ptr<PausedEngine> engine) override
    {
        // The facade needs the AudioEngine inside the wrapper, so only an engine of this port's
        // own type can be promoted. The cast gives null for another implementation and for an
        // empty pointer, and both are refused.
        auto *paused = dynamic_cast<Paused *>(engine.get());
        if (!paused)
            throw StateError(QStringLiteral("the Device cannot promote a routed replacement"));
        m_engine.promotePausedEngine(std::move(paused->engine));
    }

    void faultOutputRebind(const PlaybackHostDeviceId &deviceId) override { m_engine.faultOutputRebind(deviceId.text()); }

private:
    ReplaceableAudioEngine &m_engine;
};

// Disposal whose failure does not matter any more (the engine or adapter is given up).
Task<> disposeQuietly(DeviceOutputRebindEngine::PausedEngine *engine)
{
    // Null is an ordinary case: the build threw before it returned an engine, or promotion already
    // took it.
    if (!engine)
        co_return;
    // The error is dropped so that it cannot replace the failure being cleaned up after or stop
    // the remaining clean-up steps.
    try {
        co_await engine->dispose();
    } catch (...) {
    }
}

// The reference is used across a suspension, so the caller's shared_ptr must stay in place until
// this has been awaited.
Task<> disposeQuietly(const std::shared_ptr<OutputRouteAdapter> &adapter)
{
    // Empty when the factory threw before it returned an adapter.
    if (!adapter)
        co_return;
    try {
        co_await adapter->dispose();
    } catch (...) {
    }
}

} // namespace

QString deviceOutputRebindStatusName(DeviceOutputRebindStatus status)
{
    switch (status) {
    case Status::promoted:
        return QStringLiteral("promoted");
    case Status::recovered:
        return QStringLiteral("recovered");
    case Status::rejected:
        return QStringLiteral("rejected");
    // Leaves the switch for the final return, so that the function returns a value on every path.
    case Status::faulted:
        break;
    }
    return QStringLiteral("faulted");
}

QString deviceOutputRebindFailureStageName(DeviceOutputRebindFailureStage stage)
{
    switch (stage) {
    case Stage::reserve:
        return QStringLiteral("reserve");
    case Stage::verify:
        return QStringLiteral("verify");
    case Stage::closeOld:
        return QStringLiteral("closeOld");
    case Stage::buildCandidate:
        return QStringLiteral("buildCandidate");
    case Stage::qualifyCandidate:
        return QStringLiteral("qualifyCandidate");
    case Stage::persist:
        return QStringLiteral("persist");
    case Stage::commit:
        return QStringLiteral("commit");
    case Stage::promote:
        break;
    }
    return QStringLiteral("promote");
}

std::unique_ptr<DeviceOutputRebindEngine> deviceOutputRebindEngineOver(ReplaceableAudioEngine &engine)
{
    return std::make_unique<ReplaceableRebindEngine>(engine);
}

// One move in progress: what it has reached and what it holds.
struct DeviceOutputRebindCoordinator::Attempt {
    PlaybackHostDeviceId deviceId;
    EndpointAvailability availability;
    EndpointVerification verification;
    RoutingGeneration expectedGeneration;
    // Shares the coordinator's flag, so it can still be read after the coordinator itself is
    // destroyed.
    std::shared_ptr<bool> alive;
    // Set before a step starts, so after a throw it names the step that failed; cleanUpAfter()
    // chooses its action by it.
    Stage stage = Stage::reserve;
    // Empty until the reserve stage succeeds. The rollback dereferences it, so it may run only for
    // failures from verify onwards.
    std::optional<CandidateReservation> reservation;
    // The activation request this move verified. Later stages compare the store's answers with it
    // to notice that the route changed under the move.
    std::optional<ActivationRequest> request;
    // Kept beside the engine so that it can be disposed even when the build never yielded an
    // engine.
    std::shared_ptr<OutputRouteAdapter> candidateAdapter;
    std::unique_ptr<DeviceOutputRebindEngine::PausedEngine> candidateEngine;
    // The failure that ended the stages; the first failure of the clean-up when there was none.
    std::exception_ptr failure;

    void noteFailure(std::exception_ptr error)
    {
        // The first failure wins: if persisting fails and the rollback then fails too, the result
        // still reports the persist error.
        if (!failure)
            failure = std::move(error);
    }
    DeviceOutputRebindResult result(Status status) const
    {
        // The stage is filled in whatever the status, so a recovered result also tells where the
        // move failed.
        return {status, stage, failure ? textOf(failure) : QString()};
    }
    // A coordinator that went away while the move was suspended: nothing of it may be touched.
    void requireAlive() const
    {
        if (!*alive)
            throw StateError(QStringLiteral("the output rebind coordinator was disposed"));
    }
};

DeviceOutputRebindCoordinator::DeviceOutputRebindCoordinator(OutputRoutingStore &store, RouteAdapterFactory routeAdapters,
                                                             std::shared_ptr<DeviceRuntimeOutputRebindAdmission> admission,
                                                             std::unique_ptr<DeviceOutputRebindEngine> engine,
                                                             OutputRoutingBindingPersistence &persistence,
                                                             ScopedAppLogger logger)
    : m_store(store), m_routeAdapters(std::move(routeAdapters)), m_admission(std::move(admission)),
      m_engine(std::move(engine)), m_persistence(persistence), m_logger(std::move(logger))
{
}

// Clears the flag that suspended moves share, and they stop at their next check. It is a plain
// bool, so this relies on the coordinator being destroyed on the thread its moves run on.
DeviceOutputRebindCoordinator::~DeviceOutputRebindCoordinator()
{
    *m_alive = false;
}

DeviceOutputRebindCoordinator::RouteAdapterFactory DeviceOutputRebindCoordinator::pulseRouteAdapters(OutputRoutingStore &store,
                                                                                                     ScopedAppLogger logger)
{
    // The store is captured by reference, so the returned factory must not be used after the store
    // is gone; the logger is captured by value.
    return [&store, logger](const PlaybackHostDeviceId &deviceId,
                            const std::optional<ActivationRequest> &pinned) -> std::shared_ptr<OutputRouteAdapter> {
        if (pinned)
            return PulseRouteAdapter::verifiedCandidate(deviceId, *pinned, store, logger);
        return std::make_shared<PulseRouteAdapter>(deviceId, store, logger);
    };
}

Task<DeviceOutputRebindResult> DeviceOutputRebindCoordinator::rebind(EndpointAvailability availability,
                                                                     EndpointVerification verification,
                                                                     PlaybackHostDeviceId deviceId,
                                                                     RoutingGeneration expectedGeneration)
{
    const QString key = deviceId.text();
    // Refused before anything is recorded, so the running move's entry stays untouched.
    if (m_inFlight.contains(key))
        co_return DeviceOutputRebindResult{Status::rejected, std::nullopt,
                                           QStringLiteral("an output rebind of the Device is already running")};
    // The serial marks the entry as this move's own, so the end of the move erases no other entry
    // under the same key.
    const std::uint64_t serial = ++m_nextSerial;
    m_inFlight[key] = serial;

    // Lives in this coroutine's frame, which is why the other coroutines can take it by reference
    // across their suspensions.
    Attempt attempt{deviceId, availability, verification, expectedGeneration, m_alive, Stage::reserve, {}, {}, {}, {}, {}};
    DeviceOutputRebindResult result{Status::faulted, std::nullopt, {}};
    bool escaped = false;
    try {
        result = co_await run(attempt);
    } catch (...) {
        attempt.noteFailure(std::current_exception());
        escaped = true;
    }
    // Must come before any use of a member: if the coordinator was destroyed during the await,
    // only the Attempt in this frame may still be read.
    if (!*attempt.alive)
        co_return attempt.result(Status::faulted);
    if (escaped)
        result = fault(attempt);
    if (const auto entry = m_inFlight.find(key); entry != m_inFlight.end() && entry->second == serial)
        m_inFlight.erase(entry);
    if (result.status != Status::promoted)
        m_logger.warn(kTag,
                      u"moving the Device to another output ended " + deviceOutputRebindStatusName(result.status)
                          + (result.failedStage ? u" at " + deviceOutputRebindFailureStageName(*result.failedStage) : QString()),
                      result.error.isEmpty() ? std::nullopt : std::optional<QString>(result.error));
    co_return result;
}

Task<DeviceOutputRebindResult> DeviceOutputRebindCoordinator::run(Attempt &a)
{
    // Checked before any stage begins, so a refusal needs no clean-up and carries no failed stage.
    // For example, a caller expecting generation 4 is rejected once the store holds 5.
    const auto route = m_store.stateFor(a.deviceId);
    if (!route || route->generation != a.expectedGeneration || !route->activationRequest || !route->availability.isPresent())
        co_return DeviceOutputRebindResult{Status::rejected, std::nullopt,
                                           QStringLiteral("the Device route is stale or not explicitly verified")};
    try {
        a.stage = Stage::reserve;
        a.reservation = m_store.reserveCandidate(a.deviceId, a.availability);

        a.stage = Stage::verify;
        a.request = m_store.verifyCandidate(*a.reservation, a.verification);
        if (!m_store.isActivationRequestCurrent(a.deviceId, *a.request))
            throw RebindRefusal(QStringLiteral("the verified candidate was invalidated"));
        // Made while the stage is still verify: if the factory throws, rolling back the
        // reservation is enough, because the old engine has not been touched.
        a.candidateAdapter = m_routeAdapters(a.deviceId, a.request);

        a.stage = Stage::closeOld;
        // Admission is closed and drained first, so that the old engine is disposed only after
        // playback can no longer enter it.
        co_await m_admission->closeAndDrainForOutputRebind();
        // Repeated after each await in this function: the coordinator may have gone meanwhile, and
        // the next line would read one of its members.
        a.requireAlive();
        co_await m_engine->disposeCurrentAfterAdmissionClosed();
        a.requireAlive();

        a.stage = Stage::buildCandidate;
        a.candidateEngine = co_await m_engine->buildPausedEngine(a.candidateAdapter);
        a.requireAlive();

        a.stage = Stage::qualifyCandidate;
        co_await a.candidateEngine->qualifyRoutedOutput();
        a.requireAlive();
        // Qualification suspends, so the route may have changed since it was verified; a stale
        // candidate must not reach persistence.
        if (!m_store.isActivationRequestCurrent(a.deviceId, *a.request))
            throw RebindRefusal(QStringLiteral("candidate route was invalidated during qualification"));

        a.stage = Stage::persist;
        const PreparedCandidateCommit prepared = m_store.prepareCandidatePersist(*a.reservation);
        // Compared before the write, while the old binding can still be restored.
        if (!(prepared.request == *a.request))
            throw RebindRefusal(QStringLiteral("candidate generation changed before persistence"));
        // The same prepared value is written here and committed below, so the stored file and the
        // store's state describe one snapshot.
        co_await m_persistence.persist(prepared.snapshot);
        a.requireAlive();

        // Moved on only once persist() has returned. A throw before this line still rolls back; a
        // throw after it leads to a fault.
        a.stage = Stage::commit;
        const ActivationRequest committed = m_store.commitPreparedCandidate(prepared);
        if (!(committed == *a.request))
            throw RebindRefusal(QStringLiteral("candidate generation changed at commit"));

        a.stage = Stage::promote;
        // Promotion comes before reopening, so that admitted playback finds the new engine in
        // place.
        m_engine->promotePausedEngine(std::move(a.candidateEngine));
        m_admission->reopenAfterOutputRebind();
        co_return DeviceOutputRebindResult{Status::promoted, std::nullopt, {}};
    } catch (...) {
        // co_await is not allowed inside a handler, so the exception is kept here and the clean-up
        // runs after the block.
        a.noteFailure(std::current_exception());
    }
    co_return co_await cleanUpAfter(a);
}

Task<DeviceOutputRebindResult> DeviceOutputRebindCoordinator::cleanUpAfter(Attempt &a)
{
    // Guards the rollback and the engine calls below, which all use members.
    if (!*a.alive)
        co_return a.result(Status::faulted);
    // Returns false instead of throwing, so that each stage decides whether a failed rollback
    // matters.
    const auto rollBack = [this, &a] {
        try {
            m_store.rollbackCandidate(*a.reservation);
            return true;
        } catch (...) {
            a.noteFailure(std::current_exception());
            return false;
        }
    };

    switch (a.stage) {
    // The reservation itself failed, so there is nothing to roll back and the old engine is still
    // running.
    case Stage::reserve:
        co_return a.result(Status::recovered);
    case Stage::verify:
        if (!rollBack())
            co_return fault(a);
        co_return a.result(Status::recovered);
    // Draining or disposal may have stopped halfway, so the old engine can be neither kept nor
    // replaced. The move ends faulted whether or not the rollback succeeds, so its return value is
    // ignored.
    case Stage::closeOld:
        co_await disposeQuietly(a.candidateAdapter);
        if (!*a.alive)
            co_return a.result(Status::faulted);
        rollBack();
        co_return fault(a);
    case Stage::buildCandidate:
    case Stage::qualifyCandidate:
    case Stage::persist: {
        // Before the point of no return: the old binding stands, so the device goes back to it.
        auto candidate = std::move(a.candidateEngine);
        co_await disposeQuietly(candidate.get());
        // Also covers a build that failed before an engine existed to dispose the adapter.
        co_await disposeQuietly(a.candidateAdapter);
        if (!*a.alive)
            co_return a.result(Status::faulted);
        // The rebuild follows the store's active route, so it is not attempted when the candidate
        // could not be withdrawn from the store.
        if (!rollBack())
            co_return fault(a);
        co_return co_await rebuildOldEnginePaused(a);
    }
    case Stage::commit:
    case Stage::promote:
        break;
    }
    // The new binding is already persisted: no way back.
    auto candidate = std::move(a.candidateEngine);
    co_await disposeQuietly(candidate.get());
    if (!*a.alive)
        co_return a.result(Status::faulted);
    co_return fault(a);
}

// Puts the device back on its old output after the old engine was released, with the same order as
// a move: build, qualify, promote, reopen. It must run after a successful rollback.
Task<DeviceOutputRebindResult> DeviceOutputRebindCoordinator::rebuildOldEnginePaused(Attempt &a)
{
    std::shared_ptr<OutputRouteAdapter> adapter;
    std::unique_ptr<DeviceOutputRebindEngine::PausedEngine> rebuilt;
    std::exception_ptr failure;
    try {
        // No pinned request: the adapter follows the device's active route.
        adapter = m_routeAdapters(a.deviceId, std::nullopt);
        rebuilt = co_await m_engine->buildPausedEngine(adapter);
        a.requireAlive();
        co_await rebuilt->qualifyRoutedOutput();
        a.requireAlive();
        m_engine->promotePausedEngine(std::move(rebuilt));
        m_admission->reopenAfterOutputRebind();
    } catch (...) {
        failure = std::current_exception();
    }
    // The result keeps the original stage and error, which tell why the move did not happen.
    if (!failure)
        co_return a.result(Status::recovered);
    // The rebuild's failure is what the caller is told; the move's own failure is logged with it.
    const QString moveFailure = a.failure ? textOf(a.failure) : QString();
    // Assigned directly, because noteFailure() would keep the earlier error.
    a.failure = failure;
    // Null if the build failed or promotion had already taken the engine; otherwise it is an
    // engine that failed to qualify.
    co_await disposeQuietly(rebuilt.get());
    co_await disposeQuietly(adapter);
    if (!*a.alive)
        co_return a.result(Status::faulted);
    if (!moveFailure.isEmpty())
        m_logger.warn(kTag, QStringLiteral("the output rebind failed, and the old engine could not be rebuilt"), moveFailure);
    co_return fault(a);
}

// Uses m_engine, so callers check the alive flag after their last suspension before calling it. It
// does not reopen the admission.
DeviceOutputRebindResult DeviceOutputRebindCoordinator::fault(Attempt &a)
{
    m_engine->faultOutputRebind(a.deviceId);
    return a.result(Status::faulted);
}

} // namespace qavi
