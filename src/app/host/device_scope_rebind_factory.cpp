#include "app/host/device_scope_rebind_factory.h"

#include "app/host/device_scope_container.h"
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/audio/replaceable_audio_engine.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("player.output_rebind");

StateError notRunning(const QString &deviceId)
{
    return StateError(u"Device runtime " + deviceId + u" is not running");
}

// The device's engine facade, found anew at every step through the runtime's container: a runtime
// that stopped meanwhile took its scope and engine with it, and the step then fails instead of
// reaching a freed engine.
class RuntimeRebindEngine final : public DeviceOutputRebindEngine {
public:
    RuntimeRebindEngine(std::weak_ptr<DeviceRuntime> runtime, DeviceScopeContainer &container, QString deviceId)
        : m_runtime(std::move(runtime)), m_container(container), m_deviceId(std::move(deviceId))
    {
    }

    Task<> disposeCurrentAfterAdmissionClosed() override
    {
        const std::unique_ptr<DeviceOutputRebindEngine> engine = port();
        co_await engine->disposeCurrentAfterAdmissionClosed();
    }

    Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter) override
    {
        const std::unique_ptr<DeviceOutputRebindEngine> engine = port();
        std::unique_ptr<PausedEngine> built = co_await engine->buildPausedEngine(std::move(adapter));
        co_return built;
    }

    void promotePausedEngine(std::unique_ptr<PausedEngine> engine) override
    {
        std::unique_ptr<DeviceOutputRebindEngine> current;
        try {
            current = port();
        } catch (...) {
            // Nobody can promote it any more; it must not go without releasing its output.
            spawn(disposeOwned(std::move(engine)), kTag);
            throw;
        }
        current->promotePausedEngine(std::move(engine));
    }

    void faultOutputRebind(const PlaybackHostDeviceId &deviceId) override
    {
        // A stopped runtime's engine is gone already: there is nothing left to fault.
        if (ReplaceableAudioEngine *engine = find())
            deviceOutputRebindEngineOver(*engine)->faultOutputRebind(deviceId);
    }

private:
    static Task<> disposeOwned(std::unique_ptr<PausedEngine> engine) { co_await engine->dispose(); }

    ReplaceableAudioEngine *find() const
    {
        const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
        DeviceScope *scope = runtime ? m_container.scope() : nullptr;
        return scope ? dynamic_cast<ReplaceableAudioEngine *>(scope->player().audioEngine()) : nullptr;
    }

    std::unique_ptr<DeviceOutputRebindEngine> port() const
    {
        ReplaceableAudioEngine *engine = find();
        if (!engine)
            throw notRunning(m_deviceId);
        return deviceOutputRebindEngineOver(*engine);
    }

    std::weak_ptr<DeviceRuntime> m_runtime;
    // Owned by the runtime; only reached while the runtime is alive.
    DeviceScopeContainer &m_container;
    QString m_deviceId;
};

// A container (and so a scope) of a runtime that is still ready.
DeviceScopeContainer *readyContainer(const DeviceRuntime &runtime)
{
    DeviceScopeContainer *container =
        runtime.readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return &c; }).value_or(nullptr);
    return container && container->scope() ? container : nullptr;
}

} // namespace

struct DeviceScopeRebindFactory::Shared {
    Shared(OutputRoutingStore &routing, OutputRoutingBindingRepository &bindings)
        : routing(routing), persistence(bindings)
    {
    }
    OutputRoutingStore &routing;
    OutputRoutingBindingPersistence persistence;
};

namespace {

// A coordinator together with the persistence it borrows, so it may outlive the factory.
struct HeldCoordinator {
    template<typename... Args>
    explicit HeldCoordinator(std::shared_ptr<void> shared, Args &&...args)
        : shared(std::move(shared)), coordinator(std::forward<Args>(args)...)
    {
    }
    std::shared_ptr<void> shared;
    DeviceOutputRebindCoordinator coordinator;
};

// Holds the factory for as long as the call runs.
Task<std::shared_ptr<DeviceOutputRebindCoordinator>> coordinatorOf(std::shared_ptr<DeviceScopeRebindFactory> factory,
                                                                   std::shared_ptr<DeviceRuntime> runtime)
{
    std::shared_ptr<DeviceOutputRebindCoordinator> coordinator = co_await factory->coordinatorFor(std::move(runtime));
    co_return coordinator;
}

} // namespace

DeviceScopeRebindFactory::DeviceScopeRebindFactory(OutputRoutingStore &routing, OutputRoutingBindingRepository &bindings)
    : m_shared(std::make_shared<Shared>(routing, bindings))
{
}

DeviceScopeRebindFactory::~DeviceScopeRebindFactory() = default;

Task<std::shared_ptr<DeviceOutputRebindCoordinator>> DeviceScopeRebindFactory::coordinatorFor(
    std::shared_ptr<DeviceRuntime> runtime)
{
    if (!runtime)
        throw ArgumentError(QStringLiteral("runtime"), QStringLiteral("must not be null"));
    const QString deviceId = runtime->deviceId();
    std::erase_if(m_handedOut, [](const auto &entry) { return entry.first.expired() || entry.second.expired(); });
    const DeviceScopeContainer *container = readyContainer(*runtime);
    if (!container)
        throw notRunning(deviceId);
    if (const auto held = m_handedOut.find(runtime); held != m_handedOut.end())
        if (auto coordinator = held->second.lock())
            co_return coordinator;

    // The engine exists once the host's cache has loaded; its routes are made with it.
    const Future<void> engineReady = container->scope()->player().engineReady();
    co_await engineReady;
    DeviceScopeContainer *ready = readyContainer(*runtime);
    if (!ready)
        throw notRunning(deviceId);
    // Another caller may have made it while this one waited for the engine.
    if (const auto held = m_handedOut.find(runtime); held != m_handedOut.end())
        if (auto coordinator = held->second.lock())
            co_return coordinator;
    DeviceScope &scope = *ready->scope();
    auto *engine = dynamic_cast<ReplaceableAudioEngine *>(scope.player().audioEngine());
    if (!engine || !engine->currentRouteAdapter())
        throw StateError(u"Device runtime " + deviceId + u" has no routed engine");
    const std::shared_ptr<DeviceRuntimeOutputRebindAdmission> &admission = runtime->outputRebindAdmission();
    if (!admission)
        throw StateError(u"Device runtime " + deviceId + u" has no output rebind admission");

    const ScopedAppLogger logger = scope.logger();
    auto held = std::make_shared<HeldCoordinator>(
        m_shared, m_shared->routing, DeviceOutputRebindCoordinator::pulseRouteAdapters(m_shared->routing, logger),
        admission, std::make_unique<RuntimeRebindEngine>(runtime, *ready, deviceId), m_shared->persistence, logger);
    std::shared_ptr<DeviceOutputRebindCoordinator> coordinator(held, &held->coordinator);
    m_handedOut[runtime] = coordinator;
    co_return coordinator;
}

DeviceOutputRebindFactory DeviceScopeRebindFactory::forHost(std::shared_ptr<DeviceScopeRebindFactory> factory)
{
    // Not a coroutine itself: a suspended call must not depend on the function object's captures.
    return [factory](std::shared_ptr<DeviceRuntime> runtime) { return coordinatorOf(factory, std::move(runtime)); };
}

} // namespace qavi
