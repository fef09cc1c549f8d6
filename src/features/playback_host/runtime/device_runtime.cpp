/*
 * Runs one device runtime from idle through starting and ready, or failed, to stopped. start()
 * subscribes the eager providers and then starts the eager services; shutdown() works through
 * fixed stages, collects the failure of each step instead of stopping at it, and reports them
 * together at the end. Both record their run as a shared task, so repeated calls get the same run.
 * The two can overlap: closing the generation fence tells a start that is still waiting that it
 * must not become ready, and once the state is stopped a late start failure leaves it alone.
 */
#include "features/playback_host/runtime/device_runtime.h"

#include "core/async/errors.h"
#include "core/async/scheduler.h"
#include "core/async/settle_promise.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/runtime/recorded_run.h"
#include "features/player/data/downloads/transfer_types.h"

namespace qavi {

namespace {

using Failures = std::vector<DeviceRuntimeOperationFailure>;

// Runs one step of a stage and records its failure under its label, when it fails.
Task<> recordFailure(QString label, Task<> step, Failures &failures)
{
    // Nothing thrown by the step leaves this coroutine, so runStage() can await its tasks one
    // after another without an early failure cutting off the rest.
    try {
        co_await step;
    } catch (...) {
        failures.push_back({std::move(label), std::current_exception()});
    }
}

void runSynchronousStep(const QString &label, const std::function<void()> &step, Failures &failures)
{
    try {
        step();
    } catch (...) {
        failures.push_back({label, std::current_exception()});
    }
}

// The steps of one stage run together; the stage ends when all of them ended. Failures are recorded
// in the order they happen.
Task<> runStage(std::vector<std::pair<QString, Task<>>> steps, Failures &failures)
{
    // The wrappers are all created before the first one is awaited, which is what lets the steps
    // overlap. They write to the caller's `failures` by reference, so the caller must keep that
    // list alive until the stage has ended.
    std::vector<Task<>> running;
    running.reserve(steps.size());
    for (auto &[label, step] : steps)
        running.push_back(recordFailure(label, std::move(step), failures));
    for (auto &task : running)
        co_await task;
}

// Holds the reporting handle for as long as the drain runs, also after the runtime stopped waiting.
Task<> drainHolding(std::shared_ptr<DeviceRuntimeReportingOwner> reporting, CancellationToken abandoned)
{
    co_await reporting->drain(abandoned);
}

Task<> failWith(std::exception_ptr error)
{
    std::rethrow_exception(error);
    // Never reached, but it makes this function a coroutine: the exception then lands in the
    // returned task instead of being thrown at the caller.
    co_return;
}

bool isStopped(const DeviceRuntimeState &state)
{
    return std::holds_alternative<DeviceRuntimeStopped>(state);
}

} // namespace

std::shared_ptr<DeviceRuntime> DeviceRuntime::create(DeviceRuntimeParts parts, Scheduler &scheduler)
{
    // Shared ownership is required, because start() and shutdown() pass shared_from_this() to
    // their runs to keep the runtime alive until they end.
    return std::shared_ptr<DeviceRuntime>(new DeviceRuntime(std::move(parts), scheduler));
}

DeviceRuntime::DeviceRuntime(DeviceRuntimeParts parts, Scheduler &scheduler)
    : m_container(std::move(parts.container)), m_identity(std::move(parts.identity)),
      m_services(std::move(parts.services)), m_hostServices(std::move(parts.hostServices)),
      m_transferParticipantPort(std::move(parts.transferParticipantPort)),
      m_outputRebindAdmission(std::move(parts.outputRebindAdmission)), m_eagerProviders(std::move(parts.eagerProviders)),
      m_scheduler(scheduler), m_state(DeviceRuntimeIdle{})
{
    // Checked on the members, since `parts` has already been moved from. The transfer participant
    // port is not checked: it may be null, and closeAdmissions() allows for that.
    const auto &s = m_services;
    if (!m_container || !s.admissions || !s.playback || !s.reporting || !s.protection || !s.streams || !s.rpcTransport
        || !s.gatewayTransport || !s.failureLog)
        throw ArgumentError(QStringLiteral("parts"), QStringLiteral("every handle and the container are required"));
    for (const auto &service : s.eagerServices) {
        if (!service)
            throw ArgumentError(QStringLiteral("parts"), QStringLiteral("every handle and the container are required"));
    }
}

DeviceRuntime::~DeviceRuntime() = default;

RuntimeGenerationFence &DeviceRuntime::generationFence()
{
    // Created on first use, by a start or by a shutdown. A runtime shut down without ever starting
    // thus still gets a fence, which is closed at once.
    if (!m_fence)
        m_fence.emplace(m_identity.runtimeGeneration);
    return *m_fence;
}

void DeviceRuntime::setState(DeviceRuntimeState state)
{
    m_state.set(std::move(state));
}

void DeviceRuntime::markStopping()
{
    if (!isStopped(m_state.value()))
        setState(DeviceRuntimeStopping{});
}

DeviceRuntimeContainer *DeviceRuntime::containerIfReady() const
{
    if (!std::holds_alternative<DeviceRuntimeReady>(m_state.value()))
        return nullptr;
    return m_container.get();
}

void DeviceRuntime::markRevoked()
{
    // The flag is set even when a shutdown already exists; only the first revocation without one
    // schedules the stop.
    if (std::exchange(m_revoked, true) || m_shutdown.isValid())
        return;
    // The shutdown runs from the scheduler, not inside the caller's own call, and the weak pointer
    // keeps the waiting timer from extending the runtime's life.
    const std::weak_ptr<DeviceRuntime> weak = weak_from_this();
    m_revocationStop = m_scheduler.singleShot(Duration::zero(), [weak] {
        if (const std::shared_ptr<DeviceRuntime> self = weak.lock())
            (void)self->shutdown();
    });
}

// ---- start

SharedTask<> DeviceRuntime::start()
{
    // Comes before the look at `m_start`, so after a shutdown even a runtime that had started
    // successfully answers with a failed task.
    if (m_shutdown.isValid()) {
        return SharedTask<>(failWith(std::make_exception_ptr(
            StateError(u"Device runtime " + m_identity.deviceId + u" cannot start after shutdown"))));
    }
    if (!m_start.isValid()) {
        auto [run, finish] = prepareRecordedRun();
        // Recorded before runStart() is called, so a start() made from within the run's first
        // synchronous part finds this run and does not begin a second one.
        m_start = run;
        finish(runStart(shared_from_this()));
    }
    return m_start;
}

Task<> DeviceRuntime::runStart(std::shared_ptr<DeviceRuntime> self)
{
    self->setState(DeviceRuntimeStarting{});
    std::exception_ptr failure;
    try {
        // Each subscription is stored as soon as it is made; if a later provider throws, dispose()
        // can still close the earlier ones.
        for (const auto &provider : self->m_eagerProviders)
            self->m_eagerSubscriptions.push_back(provider(*self->m_container));
        co_await self->startEagerServices();
        // A shutdown may have begun while the services were starting. Without this check the ready
        // state would overwrite its stopping state.
        auto &fence = self->generationFence();
        if (!fence.isOpen() || self->m_identity.runtimeGeneration != fence.runtimeGeneration())
            throw StateError(u"Device runtime " + self->m_identity.deviceId + u" stopped during startup");
        self->setState(DeviceRuntimeReady{});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A start that a whole shutdown overtook leaves the final state alone.
    if (isStopped(self->m_state.value()))
        co_return;
    // The failure is published as state and not rethrown: the task of start() ends normally, so
    // callers must read the state to learn the outcome.
    self->setState(DeviceRuntimeFailed{failure});
    try {
        self->m_services.failureLog->runtimeFailed(failure);
    } catch (...) {
        // When logging fails too, the new state carries both errors, so the startup failure is not
        // lost behind the logging one.
        if (!isStopped(self->m_state.value())) {
            self->setState(DeviceRuntimeFailed{
                std::make_exception_ptr(DeviceRuntimeStartupLoggingException(failure, std::current_exception()))});
        }
    }
}

Task<> DeviceRuntime::startEagerServices()
{
    std::vector<Task<>> starting;
    for (const auto &service : m_services.eagerServices)
        starting.push_back(service->start());
    // Every start is awaited even after a failure, so none is left running. The error kept is the
    // first in list order, not in time: if the first and third services fail, the first one's is
    // rethrown even when the third failed earlier.
    std::exception_ptr first;
    for (auto &task : starting) {
        try {
            co_await task;
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// ---- shutdown

SharedTask<> DeviceRuntime::shutdown()
{
    if (!m_shutdown.isValid()) {
        auto [run, finish] = prepareRecordedRun();
        m_shutdown = run;
        finish(runShutdown(shared_from_this()));
    }
    return m_shutdown;
}

Task<> DeviceRuntime::runShutdown(std::shared_ptr<DeviceRuntime> self)
{
    // Lives in this coroutine's frame, which awaits each stage before going on, so the steps may
    // hold references to it.
    Failures failures;
    runSynchronousStep(QStringLiteral("closeAdmissions"), [&] { self->closeAdmissions(); }, failures);
    runSynchronousStep(QStringLiteral("requestStopAndMute"), [&] { self->requestStopAndMute(); }, failures);
    {
        // A stage of its own, ahead of the drain: the drain may be given up at its time limit, and
        // the retry intent must be stored by then.
        std::vector<std::pair<QString, Task<>>> stage;
        stage.emplace_back(QStringLiteral("persistReportRetryIntent"), self->persistReportRetryIntent());
        co_await runStage(std::move(stage), failures);
    }
    {
        // Reporting drains while the transports are still open; they close only in the next stage.
        std::vector<std::pair<QString, Task<>>> stage;
        stage.emplace_back(QStringLiteral("drainReporting"), self->drainReporting());
        stage.emplace_back(QStringLiteral("releaseSlots"), self->releaseSlots());
        co_await runStage(std::move(stage), failures);
    }
    {
        std::vector<std::pair<QString, Task<>>> stage;
        stage.emplace_back(QStringLiteral("drainSources"), self->drainSources());
        stage.emplace_back(QStringLiteral("releaseProtection"), self->releaseProtection());
        stage.emplace_back(QStringLiteral("closeStreams"), self->closeStreams());
        co_await runStage(std::move(stage), failures);
    }
    // Reached whatever failed before, and the exception is thrown only after it, so a shutdown
    // that reports failures has still gone through to the stopped state.
    co_await self->dispose(failures);
    // Closed in their stage; a stopped runtime (kept by its roster entry until the device starts
    // again, is removed or the host ends) holds no connections, threads or sockets of its device.
    self->m_services.rpcTransport.reset();
    self->m_services.gatewayTransport.reset();
    if (!failures.empty())
        throw DeviceRuntimeShutdownException(std::move(failures));
}

Task<> DeviceRuntime::dispose(Failures &failures)
{
    try {
        generationFence().invalidate();
    } catch (...) {
        failures.push_back({QStringLiteral("invalidateGenerationFence"), std::current_exception()});
    }
    // Repeated here because closeAdmissions() does not get as far as marking the state when
    // invalidating the fence throws.
    markStopping();
    {
        std::vector<std::pair<QString, Task<>>> stage;
        for (auto &subscription : std::exchange(m_eagerSubscriptions, {})) {
            // The subscription is passed as a parameter, which the coroutine's frame keeps. A
            // capture would be gone with the temporary lambda once the coroutine had suspended.
            stage.emplace_back(QStringLiteral("closeEagerProvider"), [](DeviceRuntimeEagerSubscription close) -> Task<> {
                if (close)
                    close();
                co_return;
            }(std::move(subscription)));
        }
        // Also closes services whose start failed or was never called, so their close() has to
        // cope with that.
        for (const auto &service : m_services.eagerServices)
            stage.emplace_back(QStringLiteral("closeEagerService"), service->close());
        co_await runStage(std::move(stage), failures);
    }
    // Set before the container is disposed, so a start that fails during the disposal already
    // finds the final state and leaves it.
    setState(DeviceRuntimeStopped{});
    try {
        co_await m_container->dispose();
    } catch (...) {
        failures.push_back({QStringLiteral("disposeContainer"), std::current_exception()});
    }
}

void DeviceRuntime::closeAdmissions()
{
    // First of all steps, so that a start resuming from here on sees the closed fence.
    generationFence().invalidate();
    markStopping();
    if (m_transferParticipantPort) {
        m_transferParticipantPort->invalidate();
        m_hostServices.transferCoordinator.cancelParticipant(m_transferParticipantPort->participant());
    }
    // The flag is set before the call, so the admissions are asked to close once, even if that
    // call throws.
    if (!std::exchange(m_admissionsClosed, true))
        m_services.admissions->closeAdmissions();
}

void DeviceRuntime::requestStopAndMute()
{
    m_services.playback->requestStopAndMute();
}

Task<> DeviceRuntime::persistReportRetryIntent()
{
    // The local copy keeps the handle alive in this frame across the await; the other steps do the
    // same.
    auto reporting = m_services.reporting;
    co_await reporting->persistRetryIntent();
}

Task<> DeviceRuntime::drainReporting()
{
    // Shared by the timer and the drain's runner; whichever comes first completes it.
    auto finished = std::make_shared<Promise<void>>();
    const auto result = finished->future();
    // Shared with the timer's callback, so the catch below can tell the two cases apart: a drain
    // failing before the limit is rethrown and recorded as "drainReporting", one failing after it
    // is ignored.
    auto timedOut = std::make_shared<bool>(false);
    CancellationToken abandoned;
    settleFrom(drainHolding(m_services.reporting, abandoned), finished);
    const auto timer = m_scheduler.singleShot(kReportingDrainLimit, [finished, timedOut, abandoned] {
        if (finished->isDone())
            return;
        // Marked first: a drain that ends at the cancellation fails with it, which is no failure.
        *timedOut = true;
        abandoned.cancel();
        finished->setValue();
    });
    finished.reset();
    try {
        co_await result;
    } catch (...) {
        // Past the limit the drain is not waited for: the retry intent is already persisted, the
        // outboxes keep what was not sent.
        if (!*timedOut)
            throw;
    }
}

Task<> DeviceRuntime::releaseSlots()
{
    auto admissions = m_services.admissions;
    co_await admissions->releaseSlots();
}

Task<> DeviceRuntime::drainSources()
{
    auto playback = m_services.playback;
    co_await playback->drainSources();
}

Task<> DeviceRuntime::releaseProtection()
{
    auto protection = m_services.protection;
    co_await protection->releaseAll();
}

Task<> DeviceRuntime::closeStreams()
{
    // A list of its own, thrown as one exception: if both transports fail to close, the shutdown's
    // list gains a single "closeStreams" entry whose exception holds the two failures.
    Failures failures;
    std::vector<std::pair<QString, Task<>>> steps;
    auto streams = m_services.streams;
    auto rpc = m_services.rpcTransport;
    auto gateway = m_services.gatewayTransport;
    steps.emplace_back(QStringLiteral("closeDeviceStreams"), streams->closeStreams());
    // Gone once the shutdown has ended: closed then already.
    if (rpc)
        steps.emplace_back(QStringLiteral("closeRpcTransport"), rpc->close());
    if (gateway)
        steps.emplace_back(QStringLiteral("closeGatewayTransport"), gateway->close());
    co_await runStage(std::move(steps), failures);
    if (!failures.empty())
        throw DeviceRuntimeShutdownException(std::move(failures));
}

} // namespace qavi
