// The host's factories over device-scope runtimes, on virtual time with the process's output
// (nothing is heard): the rebind factory hands out one coordinator per running runtime while it
// is held and refuses runtimes that cannot move; the credentialed runtime factory starts nothing
// for a device whose setup stored no credential.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_rebind_factory.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/host/host_device_runtimes.h"
#include "app/scope/device_player.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "runtime_scope_rig.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kDevice = QStringLiteral("dev-a");

HostServices servicesOf(RuntimeHost &host)
{
    return HostServices{DeviceRuntimeStartReason::coldStart,
                        HostTransferCoordinatorHandle(host.process->player().transfers())};
}

// Runs the runtime's shutdown on virtual time.
void shutDown(RuntimeHost &host, const std::shared_ptr<DeviceRuntime> &runtime)
{
    bool done = false;
    spawn(
        [](std::shared_ptr<DeviceRuntime> runtime, bool *done) -> Task<> {
            try {
                co_await runtime->shutdown();
            } catch (...) {
            }
            *done = true;
        }(runtime, &done),
        u"test"_qs);
    for (int i = 0; i < 60 && !done; ++i) {
        (void)QTest::qWaitFor([&] { return done; }, 50);
        host.time->advance(500ms);
    }
    QVERIFY2(done, "the shutdown did not end");
}

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

enum class Runtime { notStarted, unrouted, stopped, none };

// The device's own engine port, whose candidates hold their qualification until the test lets go
// (the check sound would need a real output).
class HeldQualification final : public DeviceOutputRebindEngine {
public:
    HeldQualification(std::unique_ptr<DeviceOutputRebindEngine> inner, std::shared_ptr<Promise<void>> hold, bool *held)
        : m_inner(std::move(inner)), m_hold(std::move(hold)), m_held(held)
    {
    }

    class Paused final : public PausedEngine {
    public:
        Paused(std::unique_ptr<PausedEngine> inner, std::shared_ptr<Promise<void>> hold, bool *held)
            : inner(std::move(inner)), m_hold(std::move(hold)), m_held(held)
        {
        }
        Task<> qualifyRoutedOutput() override
        {
            *m_held = true;
            const Future<void> released = m_hold->future();
            co_await released;
        }
        Task<> dispose() override { return inner->dispose(); }
        std::unique_ptr<PausedEngine> inner;

    private:
        std::shared_ptr<Promise<void>> m_hold;
        bool *m_held;
    };

    Task<> disposeCurrentAfterAdmissionClosed() override { return m_inner->disposeCurrentAfterAdmissionClosed(); }
    Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter) override
    {
        std::unique_ptr<PausedEngine> built = co_await m_inner->buildPausedEngine(std::move(adapter));
        co_return std::make_unique<Paused>(std::move(built), m_hold, m_held);
    }
    void promotePausedEngine(std::unique_ptr<PausedEngine> engine) override
    {
        m_inner->promotePausedEngine(std::move(dynamic_cast<Paused &>(*engine).inner));
    }
    void faultOutputRebind(const PlaybackHostDeviceId &deviceId) override { m_inner->faultOutputRebind(deviceId); }

private:
    std::unique_ptr<DeviceOutputRebindEngine> m_inner;
    std::shared_ptr<Promise<void>> m_hold;
    bool *m_held;
};

} // namespace

Q_DECLARE_METATYPE(Runtime)

class TestDeviceScopeRebindFactory : public QObject {
    Q_OBJECT

    // A routed host: the device verified on an output, its binding files in a temporary folder.
    struct RoutedHost {
        RuntimeHost host;
        QTemporaryDir files;
        OutputRoutingStore routing{*host.time};
        OutputRoutingBindingRepository bindings{files.filePath(QStringLiteral("routing")), *host.time};

        RoutedHost()
        {
            const auto device = PlaybackHostDeviceId::parse(kDevice);
            const auto endpoint = EndpointId::parse(QStringLiteral("pulse/qavi_rebind_factory"));
            routing.reserve({device, endpoint}, {endpoint, EndpointPresence::present});
            routing.verifyAndContinue(device, {endpoint});
        }

        std::shared_ptr<DeviceScopeRuntimeFactory> runtimes(bool routed)
        {
            DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, routed ? &routing : nullptr, {}};
            inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
            return std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        }
    };

private Q_SLOTS:
    // One coordinator per runtime for as long as anyone holds it; a new one after that, and none
    // once the runtime has stopped.
    void oneCoordinatorPerRunningRuntime()
    {
        RoutedHost routed;
        auto runtime = routed.runtimes(true)->build(sampleDescriptor(kDevice), servicesOf(routed.host));
        awaitShared(runtime->start());
        QVERIFY(scopeOf(runtime));
        const DeviceOutputRebindFactory rebinds =
            DeviceScopeRebindFactory::forHost(std::make_shared<DeviceScopeRebindFactory>(routed.routing, routed.bindings));

        // Asked twice before the engine exists: both wait for it and get the same coordinator.
        TaskProbe<std::shared_ptr<DeviceOutputRebindCoordinator>> first(rebinds(runtime));
        TaskProbe<std::shared_ptr<DeviceOutputRebindCoordinator>> second(rebinds(runtime));
        QVERIFY(first.waitDone(10s) && second.waitDone(10s));
        QVERIFY2(first.succeeded(), qPrintable(first.errorText()));
        QVERIFY(second.succeeded());
        std::shared_ptr<DeviceOutputRebindCoordinator> coordinator = *first.value();
        QVERIFY(coordinator);
        QCOMPARE(second.value()->get(), coordinator.get());
        first.value().reset();
        second.value().reset();
        QCOMPARE(await(rebinds(runtime)).get(), coordinator.get());

        // Nobody holds it any more: the next caller gets a new one.
        const std::weak_ptr<DeviceOutputRebindCoordinator> released = coordinator;
        coordinator.reset();
        QVERIFY(released.expired());
        coordinator = await(rebinds(runtime));
        QVERIFY(coordinator);

        // The device's route is stale for a move made with an older generation: nothing happens.
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        const auto other = EndpointId::parse(QStringLiteral("pulse/qavi_rebind_other"));
        const DeviceOutputRebindResult stale = await(coordinator->rebind(
            {other, EndpointPresence::present}, {other}, device, RoutingGeneration{routed.routing.stateFor(device)->generation.value - 1}));
        QCOMPARE(stale.status, DeviceOutputRebindStatus::rejected);
        QCOMPARE(routed.routing.stateFor(device)->binding.endpointId.text(), u"pulse/qavi_rebind_factory"_qs);

        // A coordinator kept past the runtime's end moves nothing and faults nothing.
        shutDown(routed.host, runtime);
        const RoutingGeneration current = routed.routing.stateFor(device)->generation;
        const DeviceOutputRebindResult late =
            await(coordinator->rebind({other, EndpointPresence::present}, {other}, device, current));
        QCOMPARE(late.status, DeviceOutputRebindStatus::faulted);
        QCOMPARE(late.failedStage, std::optional(DeviceOutputRebindFailureStage::closeOld));
        QCOMPARE(late.error, u"Output rebind admission is not bound"_qs);
        QCOMPARE(routed.routing.stateFor(device)->binding.endpointId.text(), u"pulse/qavi_rebind_factory"_qs);
        // The candidate was rolled back.
        QCOMPARE(refusalOf([&] { (void)routed.routing.snapshot(); }), u"ok"_qs);
    }

    void runtimesThatCannotMoveAreRefused_data()
    {
        QTest::addColumn<Runtime>("runtime");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("not started") << Runtime::notStarted << u"state: Device runtime dev-a is not running"_qs;
        QTest::newRow("stopped") << Runtime::stopped << u"state: Device runtime dev-a is not running"_qs;
        QTest::newRow("no route of its own") << Runtime::unrouted << u"state: Device runtime dev-a has no routed engine"_qs;
        QTest::newRow("none") << Runtime::none << u"argument(runtime): must not be null"_qs;
    }
    void runtimesThatCannotMoveAreRefused()
    {
        QFETCH(Runtime, runtime);
        QFETCH(QString, refusal);
        RoutedHost routed;
        std::shared_ptr<DeviceRuntime> built;
        if (runtime != Runtime::none)
            built = routed.runtimes(runtime != Runtime::unrouted)->build(sampleDescriptor(kDevice), servicesOf(routed.host));
        if (runtime == Runtime::stopped || runtime == Runtime::unrouted)
            awaitShared(built->start());
        if (runtime == Runtime::stopped)
            shutDown(routed.host, built);
        DeviceScopeRebindFactory factory(routed.routing, routed.bindings);
        QCOMPARE(refusalOf([&] { await(factory.coordinatorFor(built)); }), refusal);
        if (built && runtime != Runtime::stopped)
            shutDown(routed.host, built);
    }

    // A move still qualifying its new output when its runtime begins to shut down (a removal, the
    // host's exit) ends without reopening the stopping player: nothing can play on it.
    void aMoveEndingWhileItsRuntimeStopsReopensNothing()
    {
        RoutedHost routed;
        auto runtime = routed.runtimes(true)->build(sampleDescriptor(kDevice), servicesOf(routed.host));
        awaitShared(runtime->start());
        DeviceScope *scope = scopeOf(runtime);
        QVERIFY(scope);
        await([](Future<void> ready) -> Task<> { co_await ready; }(scope->player().engineReady()));
        auto *facade = dynamic_cast<ReplaceableAudioEngine *>(scope->player().audioEngine());
        QVERIFY(facade);
        NowPlayingController &player = scope->player().nowPlaying();
        QVERIFY(player.admissionOpen());

        AppLogger logger{singleDeviceProcessProvenance()};
        const ScopedAppLogger scoped = logger.scoped(singleDeviceLogProvenance(std::nullopt));
        OutputRoutingBindingPersistence persistence(routed.bindings);
        auto hold = std::make_shared<Promise<void>>();
        bool held = false;
        DeviceOutputRebindCoordinator coordinator(
            routed.routing, DeviceOutputRebindCoordinator::pulseRouteAdapters(routed.routing, scoped),
            runtime->outputRebindAdmission(),
            std::make_unique<HeldQualification>(deviceOutputRebindEngineOver(*facade), hold, &held), persistence, scoped);
        const auto device = PlaybackHostDeviceId::parse(kDevice);
        const auto other = EndpointId::parse(QStringLiteral("pulse/qavi_rebind_other"));
        TaskProbe<DeviceOutputRebindResult> moving(coordinator.rebind(
            {other, EndpointPresence::present}, {other}, device, routed.routing.stateFor(device)->generation));
        for (int i = 0; i < 60 && !held; ++i) {
            (void)QTest::qWaitFor([&] { return held; }, 50);
            routed.host.time->advance(500ms);
        }
        QVERIFY2(held, "the candidate was not qualified");
        QVERIFY(!moving.done());

        // The runtime begins to stop; then the candidate qualifies.
        const SharedTask<> stopping = runtime->shutdown();
        QVERIFY(!player.admissionOpen());
        hold->setValue();
        QVERIFY(moving.done());
        QVERIFY2(moving.succeeded(), qPrintable(moving.errorText()));
        // The move itself is done (its binding is on disk); the stopping player stays closed.
        QCOMPARE(deviceOutputRebindStatusName(moving.value()->status), QStringLiteral("promoted"));
        QCOMPARE(routed.routing.stateFor(device)->binding.endpointId, other);
        QVERIFY(!player.admissionOpen());
        player.togglePlay();
        QVERIFY(!player.admissionOpen());
        QVERIFY(!player.settled() || player.settled()->intent != PlaybackIntent::playing);
        shutDown(routed.host, runtime);
    }

    // A device whose setup stored no credential in the keyring does not start; nothing is built.
    void aDeviceWithoutAStoredCredentialIsNotBuilt()
    {
        RuntimeHost host;
        InMemorySecureStore keyring;
        SecureDeviceCredentialSink credentials(keyring);
        auto runtimes = std::make_shared<DeviceScopeRuntimeFactory>(
            DeviceScopeRuntimeFactory::Inputs{*host.process, host.cache, &host.media, nullptr, {}});
        const DeviceRuntimeFactory factory = credentialedRuntimeFactory(runtimes, credentials);
        QCOMPARE(refusalOf([&] { await(factory(sampleDescriptor(kDevice), servicesOf(host))); }),
                 u"state: Device dev-a has no credential"_qs);
        QCOMPARE(runtimes->lastGeneration(kDevice), 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceScopeRebindFactory)
#include "tst_device_scope_rebind_factory.moc"
