// What the host coordinator sees of a real device runtime's player: the player's record of a failed
// output route, followed through the runtime's watch handle while the runtime runs, and gone once
// the runtime has stopped.

#include "app/host/device_scope_container.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "core/async/spawn.h"
#include "features/playback_host/coordinator/playback_host_controller_roster.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "runtime_scope_rig.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

// Runs the shutdown on virtual time: the clock moves on in steps while it runs.
bool shutDown(RuntimeHost &host, const std::shared_ptr<DeviceRuntime> &runtime)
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
    return done;
}

} // namespace

class TestRuntimeOutputRouteRecovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theHostFollowsThePlayersRecordWhileTheRuntimeRuns()
    {
        RuntimeHost host;
        DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, nullptr, {}};
        inputs.deviceToken = [](const DeviceRuntimeDescriptor &) -> std::optional<QString> { return u"qdv_a"_qs; };
        auto factory = std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
        auto runtime = factory->build(sampleDescriptor(u"dev-a"_qs),
                                      HostServices{DeviceRuntimeStartReason::outputRecovery,
                                                   HostTransferCoordinatorHandle(host.process->player().transfers())});
        // The handle exists before the runtime runs, as the roster makes it.
        DeviceRuntimeWatchHandle handle(runtime);
        QSignalSpy reports(&handle, &HostDeviceRuntimeHandle::outputRouteRecoveryChanged);
        QCOMPARE(handle.outputRouteRecovery(), std::nullopt);

        awaitShared(runtime->start());
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(runtime->currentState()));
        QCOMPARE(handle.outputRouteRecovery(), OutputRouteRecoveryState{});

        // The player's session marks its route lost on a route fault and asks for recovery.
        OutputRouteRecoveryController &record = scopeOf(runtime)->player().routeRecovery();
        record.markLost(true);
        record.requestRecovery();
        QCOMPARE(reports.count(), 2);
        QCOMPARE(handle.outputRouteRecovery(), (OutputRouteRecoveryState{true, true, 1}));

        QVERIFY(shutDown(host, runtime));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
        QCOMPARE(handle.outputRouteRecovery(), std::nullopt);
        // A stopped runtime resumes nothing.
        QCOMPARE(await(handle.startWhenEngineReady()), false);
    }

    void cleanupTestCase() { drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestRuntimeOutputRouteRecovery)
#include "tst_runtime_output_route_recovery.moc"
