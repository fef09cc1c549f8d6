// Device runtimes built over device scopes by the host's factory, on virtual time, with the process's
// output (nothing is heard): their start and ordered shutdown over the scope's members, what the
// handles refuse while unbound, the generation of each start attempt, a reporting drain that the
// shutdown stops waiting for, and two players of the host keeping each other's downloads in the one
// cache.

#include "app/host/device_runtime_provider_handles.h"
#include "app/host/device_scope_container.h"
#include "app/host/device_scope_runtime_factory.h"
#include "app/scope/device_player.h"
#include "app/scope/device_reporting_runner.h"
#include "core/async/spawn.h"
#include "core/network/device_runtime_transport.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/transfer_types.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"
#include "app/scope/channel_playback_answers.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/test_main.h"

#include <QFile>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kDownloads = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportDownloads");

std::shared_ptr<DeviceScopeRuntimeFactory> factoryOf(RuntimeHost &host)
{
    DeviceScopeRuntimeFactory::Inputs inputs{*host.process, host.cache, &host.media, nullptr, {}};
    inputs.deviceToken = [](const DeviceRuntimeDescriptor &descriptor) -> std::optional<QString> {
        if (descriptor.deviceId() == u"dev-x")
            return std::nullopt;
        return u"qdv_" + descriptor.deviceId().mid(4);
    };
    return std::make_shared<DeviceScopeRuntimeFactory>(std::move(inputs));
}

HostServices servicesOf(RuntimeHost &host)
{
    return HostServices{DeviceRuntimeStartReason::coldStart,
                        HostTransferCoordinatorHandle(host.process->player().transfers())};
}

DeviceScope *scopeOf(const std::shared_ptr<DeviceRuntime> &runtime)
{
    return runtime->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
        .value_or(nullptr);
}

// A runtime's shutdown under way: `done` once it ended, with its failure if it failed.
struct ShutdownRun {
    bool done = false;
    std::exception_ptr failure;
};

std::shared_ptr<ShutdownRun> startShutdown(const std::shared_ptr<DeviceRuntime> &runtime)
{
    auto run = std::make_shared<ShutdownRun>();
    spawn(
        [](std::shared_ptr<DeviceRuntime> runtime, std::shared_ptr<ShutdownRun> run) -> Task<> {
            try {
                co_await runtime->shutdown();
            } catch (...) {
                run->failure = std::current_exception();
            }
            run->done = true;
        }(runtime, run),
        u"test"_qs);
    return run;
}

// Runs the shutdown on virtual time: the clock moves on in steps while it runs.
void shutDown(RuntimeHost &host, const std::shared_ptr<DeviceRuntime> &runtime, Duration step = 500ms)
{
    const auto run = startShutdown(runtime);
    for (int i = 0; i < 60 && !run->done; ++i) {
        (void)QTest::qWaitFor([&] { return run->done; }, 50);
        host.time->advance(step);
    }
    QVERIFY2(run->done, "the shutdown did not end");
    if (run->failure)
        QFAIL(qPrintable(describeException(run->failure)));
}

// Runs a runtime's shutdown to its end on the system's clock.
void shutDownNow(const std::shared_ptr<DeviceRuntime> &runtime)
{
    awaitShared(runtime->shutdown());
    QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
}

QStringList listedIds(const DownloadsController &downloads)
{
    QStringList ids;
    for (const DownloadedTrack &record : downloads.currentList())
        ids << record.id + u':' + downloadStatusName(record.status);
    return ids;
}

using Operation = std::function<void(DeviceRuntimeProviderHandles &, DeviceScopeOutputRebindAdmission &)>;

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestDeviceScopeRuntime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every handle needs the container: unbound, or once the container is disposed, each
    // operation is refused.
    void unboundHandlesRefuse_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("message");
        const QString handles = QStringLiteral("Runtime provider handles are not bound");
        const QString rebind = QStringLiteral("Output rebind admission is not bound");
        QTest::newRow("closeAdmissions") << Operation([](auto &h, auto &) { h.closeAdmissions(); }) << handles;
        QTest::newRow("requestStopAndMute") << Operation([](auto &h, auto &) { h.requestStopAndMute(); }) << handles;
        QTest::newRow("releaseSlots") << Operation([](auto &h, auto &) { await(h.releaseSlots()); }) << handles;
        QTest::newRow("drainSources") << Operation([](auto &h, auto &) { await(h.drainSources()); }) << handles;
        QTest::newRow("drain") << Operation([](auto &h, auto &) { await(h.drain(CancellationToken())); }) << handles;
        QTest::newRow("persistRetryIntent") << Operation([](auto &h, auto &) { await(h.persistRetryIntent()); })
                                            << handles;
        QTest::newRow("releaseAll") << Operation([](auto &h, auto &) { await(h.releaseAll()); }) << handles;
        QTest::newRow("closeStreams") << Operation([](auto &h, auto &) { await(h.closeStreams()); }) << handles;
        QTest::newRow("closeAndDrainForOutputRebind")
            << Operation([](auto &, auto &r) { await(r.closeAndDrainForOutputRebind()); }) << rebind;
        QTest::newRow("reopenAfterOutputRebind") << Operation([](auto &, auto &r) { r.reopenAfterOutputRebind(); })
                                                 << rebind;
    }
    void unboundHandlesRefuse()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, message);
        DeviceRuntimeProviderHandles handles;
        DeviceScopeOutputRebindAdmission rebind;
        QCOMPARE(failureText<StateError>([&] { operation(handles, rebind); }), message);

        DeviceScopeContainer disposed(nullptr);
        handles.bind(disposed);
        rebind.bind(disposed);
        QCOMPARE(failureText<StateError>([&] { operation(handles, rebind); }), message);
        QVERIFY(!handles.admissionsClosed());
    }

    // A runtime over a device scope starts ready, and its shutdown closes the device's playback,
    // releases its slot, drains reporting, closes its streams and both transports, withdraws its
    // transfer participant and disposes the scope; the host's cache stays.
    void startsAndStopsOverTheScope()
    {
        RuntimeHost host;
        auto factory = factoryOf(host);
        auto runtime = factory->build(sampleDescriptor(u"dev-a"_qs), servicesOf(host));
        QCOMPARE(runtime->identity(), (DeviceRuntimeIdentity{u"host-1"_qs, u"dev-a"_qs, 1}));
        QVERIFY(!scopeOf(runtime));
        awaitShared(runtime->start());
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(runtime->currentState()));
        DeviceScope *scope = scopeOf(runtime);
        QVERIFY(scope);
        QCOMPARE(scope->runtime().identity(), runtime->identity());
        // The scope knows its device as the host recorded it, for the player's own screens.
        const DeviceRuntimeDescriptor descriptor = sampleDescriptor(u"dev-a"_qs);
        QCOMPARE(scope->runtimeParts()->device,
                 (PairedDeviceInfo{descriptor.deviceId(), descriptor.zoneId(), descriptor.zoneName(),
                                   descriptor.deviceName(), descriptor.platform(), QStringLiteral("active"),
                                   std::nullopt}));
        QCOMPARE(scope->player().transferParticipantPort(), runtime->transferParticipantPort());
        QCOMPARE(runtime->transferParticipantPort()->participant().runtimeGeneration(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(scope->player().audioEngine() != nullptr, 10000);
        QCOMPARE(scope->player().cache(), host.cache);
        const std::shared_ptr<DeviceRuntimeTransport> rpc = scope->runtimeRpcTransport();
        const std::shared_ptr<DeviceRuntimeTransport> gateway = scope->runtimeGatewayTransport();
        QVERIFY(rpc && gateway && !rpc->isClosed() && !gateway->isClosed());

        // The output rebind closes and reopens the device's playback admission.
        await(runtime->outputRebindAdmission()->closeAndDrainForOutputRebind());
        runtime->outputRebindAdmission()->reopenAfterOutputRebind();

        shutDown(host, runtime);
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
        QVERIFY(!scopeOf(runtime));
        QVERIFY(rpc->isClosed() && gateway->isClosed());
        QCOMPARE(rpc->signal().isCancelled(), true);
        QVERIFY(!runtime->transferParticipantPort()->isActive());
        QVERIFY(!host.cache->isDisposed());
        QVERIFY(!runtime->isRevoked());

        // A retry of the device is the next generation; a device without a credential is not built.
        auto retry = factory->build(sampleDescriptor(u"dev-a"_qs), servicesOf(host));
        QCOMPARE(retry->identity().runtimeGeneration, 2);
        QCOMPARE(factory->lastGeneration(u"dev-a"_qs), 2);
        QCOMPARE(failureText<StateError>([&] { factory->build(sampleDescriptor(u"dev-x"_qs), servicesOf(host)); }),
                 QStringLiteral("Device dev-x has no credential"));
        QCOMPARE(factory->lastGeneration(u"dev-x"_qs), 0);
        shutDown(host, retry);
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(retry->currentState()));
    }

    // The service never answers the device's report upload: the shutdown stops waiting for the
    // drain after 3 s without a failure and goes on; closing the transport ends the upload, and the
    // drain, which holds what it uses, ends after the scope is gone.
    void aHangingReportingDrainIsLeftBehind()
    {
        RuntimeHost host;
        // The first upload fails, so the event stays in the outbox; the shutdown's flush then
        // never gets an answer.
        host.service.enqueue(kDownloads, FakeReply::error(ConnectCode::unavailable, u"down"_qs));
        host.service.setDefault(kDownloads, FakeReply::bytes({}).withDelay(3600 * 1000));
        auto runtime = factoryOf(host)->build(sampleDescriptor(u"dev-a"_qs), servicesOf(host));
        awaitShared(runtime->start());
        DeviceScope *scope = scopeOf(runtime);
        QVERIFY(scope);
        await(scope->reporting().whenSettled());
        QVERIFY(scope->reporting().current());
        std::shared_ptr<ReportingService> reporting = scope->reporting().current()->service();
        await(reporting->enqueueDownload(u"t1"_qs, true, 1024));
        QTRY_VERIFY_WITH_TIMEOUT(!host.service.requestsTo(kDownloads).empty(), 5000);
        drainEvents();
        const auto gateway = scope->runtimeGatewayTransport();
        const QString outbox = scope->runtime().storageDirectory(host.process->paths().appSupport, u"reporting"_qs) +
                               u'/' + ReportingService::kDownloadsFile;

        // The clock stands still until the drain's flush reaches the service: the drain's limit
        // runs from there, however long the steps before it take on a busy machine.
        const auto run = startShutdown(runtime);
        QTRY_COMPARE_WITH_TIMEOUT(host.service.requestsTo(kDownloads).size(), std::size_t(2), 10000);
        // Just short of the limit the shutdown still waits for the drain; at the limit it goes on
        // (its next stage closes the streams).
        host.time->advance(DeviceRuntime::kReportingDrainLimit - 1ms);
        drainEvents();
        QVERIFY(!gateway->isClosed());
        QVERIFY(!run->done);
        host.time->advance(1ms);
        QTRY_VERIFY_WITH_TIMEOUT(gateway->isClosed(), 10000);
        shutDown(host, runtime, 1s);
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
        QVERIFY(!scopeOf(runtime));
        QVERIFY(gateway->isClosed());
        QCOMPARE(host.service.requestsTo(kDownloads).size(), std::size_t(2));
        // What was not sent stays in the device's outbox for the next start.
        QFile file(outbox);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(outbox));
        QVERIFY(file.readAll().contains("t1"));
        reporting.reset();
        drainEvents();
    }

    // Two players of the host over its one cache, each built by the host's factory: B downloaded a
    // track; A, started afterwards, reconciles its own downloads, downloads that track too and
    // deletes it. The audio stays, pinned for B, and B plays it from the cache while the content
    // network refuses every body.
    void playersOfOneHostKeepEachOthersDownloads()
    {
        // The system's clock: the track is played for real (to a fake sink).
        RuntimeHost host(RuntimeHost::Options{false});
        host.content.files.insert("/t1.wav", toneWav(440, std::chrono::seconds(20), 0.5));
        qavi::music::v1::Track wire;
        wire.set_id("t1");
        wire.set_title("Song t1");
        wire.set_duration_ms(20000);
        answerChannelPlayback(host.service, host.content, {wire});
        PlayerTrack track;
        track.id = QStringLiteral("t1");
        track.title = QStringLiteral("Song t1");
        track.channelId = QStringLiteral("ch-1");
        track.duration = std::chrono::seconds(20);
        auto factory = factoryOf(host);

        auto runtimeB = factory->build(sampleDescriptor(u"dev-b"_qs), servicesOf(host));
        awaitShared(runtimeB->start());
        DeviceScope *b = scopeOf(runtimeB);
        QVERIFY(b);
        QTRY_VERIFY_WITH_TIMEOUT(b->player().audioEngine() != nullptr, 10000);
        await(b->downloads().download(track));
        QCOMPARE(listedIds(b->downloads()), QStringList{u"t1:done"_qs});
        QCOMPARE(host.cache->pinnedTrackIds(), QStringList{u"t1"_qs});

        // A's first reconciliation, over a cache in which only B's records name t1.
        auto runtimeA = factory->build(sampleDescriptor(u"dev-a"_qs), servicesOf(host));
        awaitShared(runtimeA->start());
        DeviceScope *a = scopeOf(runtimeA);
        QVERIFY(a);
        QTRY_VERIFY_WITH_TIMEOUT(a->player().reconciliationReadiness() &&
                                     a->player().reconciliationReadiness()->state() ==
                                         CacheReconciliationReadiness::State::ready,
                                 10000);
        QCOMPARE(host.cache->pinnedTrackIds(), QStringList{u"t1"_qs});

        // A downloads it too, then deletes its own download: only A's record goes.
        await(a->downloads().download(track));
        QCOMPARE(listedIds(a->downloads()), QStringList{u"t1:done"_qs});
        await(a->downloads().deleteDownload(u"t1"_qs));
        QVERIFY(listedIds(a->downloads()).isEmpty());
        QVERIFY(host.cache->has(u"t1"_qs));
        QCOMPARE(host.cache->pinnedTrackIds(), QStringList{u"t1"_qs});
        QCOMPARE(await(host.cache->clearEvictable()), qint64(0));
        QVERIFY(host.cache->has(u"t1"_qs));
        await(b->downloads().reload());
        QCOMPARE(listedIds(b->downloads()), QStringList{u"t1:done"_qs});

        // B plays it with the content network refusing: the audio comes from the cache.
        auto refused = std::make_shared<int>(0);
        host.content.handler = [refused](const ContentRequest &) -> std::optional<ContentReply> {
            ++*refused;
            ContentReply reply;
            reply.status = 403;
            reply.pieces << "forbidden";
            return reply;
        };
        NowPlayingController &playerB = b->player().nowPlaying();
        await(playerB.applyRemoteChannel(u"ch-1"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playerB.settled() && playerB.settled()->track.id == u"t1" &&
                                     playerB.settled()->isAudible &&
                                     playerB.settled()->intent == PlaybackIntent::playing,
                                 15000);
        QVERIFY(playerB.settled()->offlineAvailable);
        QCOMPARE(*refused, 0);

        shutDownNow(runtimeA);
        shutDownNow(runtimeB);
        QVERIFY(host.cache->has(u"t1"_qs));
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceScopeRuntime)
#include "tst_device_scope_runtime.moc"
