#include "app/host/device_runtime_provider_handles.h"

#include "app/host/device_scope_container.h"
#include "app/scope/device_player.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "core/async/errors.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/network/device_runtime_transport.h"
#include "core/utils/argument_error.h"
#include "features/device_control/data/device_control.h"
#include "features/gateway/data/gateway_client.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/playback_session_controller.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"

#include <QPointer>

#include <utility>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.runtime");

// The device's reporting service once its runner has settled; null when reporting is not running
// (it failed to start, which was logged) or the runner is gone.
Task<std::shared_ptr<ReportingService>> reportingServiceOf(QPointer<DeviceReportingRunner> runner)
{
    if (!runner)
        co_return std::shared_ptr<ReportingService>();
    auto settled = runner->whenSettled();
    co_await std::move(settled);
    if (!runner)
        co_return std::shared_ptr<ReportingService>();
    DeviceReporting *current = runner->current();
    co_return current ? current->service() : std::shared_ptr<ReportingService>();
}

// The reporting drain, holding what it uses: the service, and the transport its calls go out on
// (the scope may be destroyed while the drain still runs).
Task<> drainHolding(QPointer<DeviceReportingRunner> runner, std::shared_ptr<DeviceRuntimeTransport> transport,
                    std::shared_ptr<Promise<void>> done)
{
    try {
        auto reading = reportingServiceOf(runner);
        std::shared_ptr<ReportingService> service = co_await std::move(reading);
        if (service) {
            auto draining = service->drainForShutdown();
            co_await std::move(draining);
        }
        if (!done->isDone())
            done->setValue();
    } catch (...) {
        if (!done->isDone())
            done->setException(std::current_exception());
    }
    transport.reset();
}

} // namespace

void DeviceRuntimeProviderHandles::bind(DeviceScopeContainer &container)
{
    m_container = &container;
    m_containerLife = container.life();
}

DeviceScope &DeviceRuntimeProviderHandles::scope() const
{
    DeviceScope *scope = m_container && !m_containerLife.expired() ? m_container->scope() : nullptr;
    if (!scope)
        throw StateError(DeviceRuntimeHandleTexts::notBound);
    return *scope;
}

void DeviceRuntimeProviderHandles::closeAdmissions()
{
    DeviceScope &device = scope();
    if (m_admissionsClosed)
        return;
    m_admissionsClosed = true;
    // Joined by drainSources(); a failure shows there.
    spawn(
        [](NowPlayingController *controller) -> Task<> {
            auto draining = controller->closeAndDrainForAudioClear();
            (void)co_await std::move(draining);
        }(&device.player().nowPlaying()),
        kTag);
}

Task<> DeviceRuntimeProviderHandles::releaseSlots()
{
    auto ending = scope().player().playbackSession().end();
    co_await std::move(ending);
}

void DeviceRuntimeProviderHandles::requestStopAndMute()
{
    scope().player().nowPlaying().pause();
}

Task<> DeviceRuntimeProviderHandles::drainSources()
{
    auto draining = scope().player().nowPlaying().closeAndDrainForAudioClear();
    const PlayerAudioMaintenanceSnapshot snapshot = co_await std::move(draining);
    if (!snapshot.isVerified())
        throw StateError(DeviceRuntimeHandleTexts::sourcesNotDrained);
}

Task<> DeviceRuntimeProviderHandles::drain(CancellationToken abandoned)
{
    DeviceScope &device = scope();
    auto done = std::make_shared<Promise<void>>();
    spawn(drainHolding(QPointer<DeviceReportingRunner>(&device.reporting()), device.runtimeGatewayTransport(), done),
          kTag);
    // Given up: this call ends now; the drain ends on its own with what it holds.
    auto registration = abandoned.onCancel([done] {
        if (!done->isDone())
            done->setException(std::make_exception_ptr(OperationCancelled()));
    });
    auto future = done->future();
    co_await future;
}

Task<> DeviceRuntimeProviderHandles::persistRetryIntent()
{
    auto reading = reportingServiceOf(QPointer<DeviceReportingRunner>(&scope().reporting()));
    std::shared_ptr<ReportingService> service = co_await std::move(reading);
    if (!service)
        co_return;
    auto persisting = service->persistRetryIntent();
    co_await std::move(persisting);
}

Task<> DeviceRuntimeProviderHandles::releaseAll()
{
    auto draining = drainSources();
    co_await std::move(draining);
}

Task<> DeviceRuntimeProviderHandles::closeStreams()
{
    DeviceScope &device = scope();
    GatewayClient *gateway = &device.gateway();
    auto closing = device.remoteControl().control().closeRuntimeStreams();
    co_await std::move(closing);
    // The scope outlives this step: the container is disposed only after it.
    auto stopping = gateway->shutdown();
    co_await std::move(stopping);
    gateway->dispose();
}

void DeviceScopeOutputRebindAdmission::bind(DeviceScopeContainer &container,
                                             std::shared_ptr<const DeviceRuntimeProviderHandles> runtimeAdmissions)
{
    m_container = &container;
    m_containerLife = container.life();
    m_runtimeAdmissions = std::move(runtimeAdmissions);
}

DeviceScope &DeviceScopeOutputRebindAdmission::scope() const
{
    DeviceScope *scope = m_container && !m_containerLife.expired() ? m_container->scope() : nullptr;
    if (!scope)
        throw StateError(DeviceRuntimeHandleTexts::rebindNotBound);
    return *scope;
}

Task<> DeviceScopeOutputRebindAdmission::closeAndDrainForOutputRebind()
{
    NowPlayingController &player = scope().player().nowPlaying();
    auto draining = player.closeAndDrainForAudioClear();
    const PlayerAudioMaintenanceSnapshot snapshot = co_await std::move(draining);
    if (!snapshot.isVerified())
        throw StateError(DeviceRuntimeHandleTexts::rebindNotDrained);
}

void DeviceScopeOutputRebindAdmission::reopenAfterOutputRebind()
{
    NowPlayingController &player = scope().player().nowPlaying();
    // A move that ends after its runtime began to shut down (a removal, the host's exit) leaves
    // the stopping player closed: its shutdown closed admission for good.
    if (m_runtimeAdmissions && m_runtimeAdmissions->admissionsClosed()) {
        scope().logger().info(kTag, QStringLiteral("the output move ended while the Device runtime stops; "
                                                   "playback stays closed"));
        return;
    }
    // The new engine is paused: the player plays again when asked to.
    player.reopenAdmissionAfterAudioClear();
}

} // namespace qavi
