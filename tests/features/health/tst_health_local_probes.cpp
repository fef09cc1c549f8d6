/*
 * Drives the cache disk probe and the decoder probe against a real temporary directory, held or
 * real players and a clock that the test moves by hand. Each test fills a LocalRig, hands its
 * context to a probe and reads the reason and status from the finished result. Faults come in
 * through the two seams the probes offer: the file system object given to the cache probe and the
 * adapter factory in the context. The last test leaves the probe out and checks how the decoder
 * adapter registers its player with a device route and drops it again.
 */
#include "features/health/data/decoder_smoke_adapter.h"
#include "features/health/data/health_local_probes.h"
#include "features/health/health_test_support.h"
#include "features/playback_host/routing/pulse_route_adapter.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// The real file system with faults the test switches on.
class FaultyFilesystem final : public DiagnosticsCacheFilesystem {
public:
    // The overrides forward here, so directories, files and leftovers are real and a switched
    // fault changes one step at a time.
    IoDiagnosticsCacheFilesystem io;
    bool shortRead = false;
    bool failFlush = false;
    QString undeletable;
    QString resolveDiagnosticsDirectory(const QString &root) override { return io.resolveDiagnosticsDirectory(root); }
    Task<> createDirectory(QString directory) override { return io.createDirectory(directory); }
    Task<QStringList> listFiles(QString directory) override { return io.listFiles(directory); }
    Task<std::optional<qint64>> availableBytes(QString directory) override { return io.availableBytes(directory); }
    Task<> writeNonce(QString path, QByteArray bytes) override
    {
        // Thrown before the real write, so no nonce file is created by this call and the probe has
        // to report the flush failure itself.
        if (failFlush)
            throw DiagnosticsCacheFlushException();
        co_await io.writeNonce(path, bytes);
    }
    Task<QByteArray> readNonce(QString path) override
    {
        auto bytes = co_await io.readNonce(path);
        // The file on disk stays complete. The probe just receives one byte less than it wrote,
        // which has to count as a content mismatch.
        if (shortRead)
            bytes.chop(1);
        co_return bytes;
    }
    Task<> remove(QString path) override
    {
        // The empty check is needed because every path ends with an empty string. Without it each
        // removal would fail in the tests that set no undeletable name.
        if (!undeletable.isEmpty() && path.endsWith(undeletable))
            throw std::runtime_error("busy");
        co_await io.remove(path);
    }
};

// Bundles what a probe run reads from its context. The context holds raw pointers to the clock and
// the time in this object, so the rig must outlive the runs started with it.
struct LocalRig {
    ManualTime time;
    // Built from `time`, which therefore has to stay declared above it: members are initialised in
    // the order of declaration.
    ClockHealthClock clock{time};
    QTemporaryDir root;
    HealthProbeContext context;
    LocalRig()
    {
        context.clock = &clock;
        context.scheduler = &time;
        context.cacheRoot = root.path();
    }
    QString diagnostics() const { return root.filePath(QStringLiteral("diagnostics")); }
    QStringList testFiles() const
    {
        // A directory that does not exist also gives an empty list, so an empty result means that
        // no test file is left, not that the directory was made.
        return QDir(diagnostics()).entryList({CacheDiskHealthProbe::kFilePrefix + u'*'}, QDir::Files);
    }
};

void touch(const QString &path)
{
    // Makes the parent directories first, because opening a file for writing does not create them.
    // A failed QVERIFY in here returns from this helper alone and the calling test runs on.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// An adapter whose load the test holds.
// Its load waits for the gate. The probe frees the adapter once it gave up on it, so the gate and
// the count live outside it, where the test can still reach them.
class HeldAdapter final : public HealthDecoderAdapter {
public:
    Task<> loadMutedAsset() override
    {
        // The copy lives in the coroutine frame, so the promise being awaited stays alive even
        // when the adapter, and with it the `gate` member, is destroyed during the wait.
        const auto held = gate;
        co_await held->future();
    }
    Task<> dispose() override
    {
        ++*disposals;
        co_return;
    }
    std::shared_ptr<Promise<void>> gate = std::make_shared<Promise<void>>();
    std::shared_ptr<int> disposals = std::make_shared<int>(0);
};

} // namespace

class TestHealthLocalProbes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A leftover with the probe's own prefix is put in place before the run and must be gone
    // afterwards, while a file with another name in the same directory must survive. Cleaning by
    // prefix is what separates the two.
    void cacheRoundTrip()
    {
        LocalRig rig;
        touch(rig.diagnostics() + u'/' + CacheDiskHealthProbe::kFilePrefix + u"123.tmp");
        touch(rig.diagnostics() + QStringLiteral("/keep-me.txt"));
        CacheDiskHealthProbe probe(std::make_shared<IoDiagnosticsCacheFilesystem>(), countingRandom());
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        // Checked without running an event loop: with this file system the whole round trip
        // finishes during the call that starts it.
        QVERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::ok);
        QCOMPARE(run.value()->status, HealthProbeStatus::pass);
        QVERIFY(rig.testFiles().isEmpty());
        QVERIFY(QFile::exists(rig.diagnostics() + QStringLiteral("/keep-me.txt")));
        QVERIFY(run.value()->endpointHostname.isEmpty() && !run.value()->httpStatus);
    }

    void cacheFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("status");
        QTest::newRow("plain file in the way") << "file" << int(HealthReasonCode::cachePathUnavailable) << int(HealthProbeStatus::fail);
        QTest::newRow("short read") << "short" << int(HealthReasonCode::cacheContentMismatch) << int(HealthProbeStatus::fail);
        QTest::newRow("flush") << "flush" << int(HealthReasonCode::cacheFlushFailed) << int(HealthProbeStatus::fail);
        // The one row that is degraded rather than failed: writing and reading back work, and just
        // the removal of an old file does not.
        QTest::newRow("stuck leftover") << "leftover" << int(HealthReasonCode::cacheCleanupFailed)
                                        << int(HealthProbeStatus::degraded);
    }
    void cacheFaults()
    {
        QFETCH(QString, fault);
        QFETCH(int, reason);
        QFETCH(int, status);
        LocalRig rig;
        auto filesystem = std::make_shared<FaultyFilesystem>();
        // Puts a plain file where the diagnostics directory belongs, so the directory cannot be
        // created.
        if (fault == QLatin1String("file"))
            touch(rig.diagnostics());
        filesystem->shortRead = fault == QLatin1String("short");
        filesystem->failFlush = fault == QLatin1String("flush");
        // The undeletable name is matched as a path ending. It hits the planted leftover ending in
        // 7.tmp, while the file the probe writes in this run can still be removed.
        if (fault == QLatin1String("leftover")) {
            touch(rig.diagnostics() + u'/' + CacheDiskHealthProbe::kFilePrefix + u"7.tmp");
            filesystem->undeletable = CacheDiskHealthProbe::kFilePrefix + u"7.tmp";
        }
        CacheDiskHealthProbe probe(filesystem, countingRandom());
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QVERIFY(run.done());
        QCOMPARE(int(run.value()->reason), reason);
        QCOMPARE(int(run.value()->status), status);
        // Two rows are left out. The stuck leftover is still there by design, and with a plain
        // file in the way there is no directory to list. After a short read or a failed flush the
        // probe must still clean up.
        if (fault != QLatin1String("leftover") && fault != QLatin1String("file"))
            QVERIFY(rig.testFiles().isEmpty());
        // Covers equal input, a shorter second value and a difference in the last byte, the place
        // a comparison that stops early would miss.
        QVERIFY(constantTimeEquals("abc", "abc"));
        QVERIFY(!constantTimeEquals("abc", "ab"));
        QVERIFY(!constantTimeEquals("abc", "abd"));
    }

    void decoderReasons()
    {
        // The reason is taken from the error text. "Unable to load asset" and "Asset not found"
        // mean a missing asset, but the word "asset" alone or "Unable to load" alone does not, and
        // falls back to a failed load.
        QCOMPARE(decoderLoadReason(QStringLiteral("Unable to load asset: missing")), HealthReasonCode::decoderAssetMissing);
        QCOMPARE(decoderLoadReason(QStringLiteral("Asset not found")), HealthReasonCode::decoderAssetMissing);
        QCOMPARE(decoderLoadReason(QStringLiteral("asset has a bad header")), HealthReasonCode::decoderLoadFailed);
        QCOMPARE(decoderLoadReason(QStringLiteral("Unable to load: format")), HealthReasonCode::decoderLoadFailed);
    }

    void decoderBusyWhilePlaying()
    {
        LocalRig rig;
        int made = 0;
        rig.context.playbackActive = true;
        rig.context.decoderAdapterFactory = [&]() -> std::unique_ptr<HealthDecoderAdapter> {
            ++made;
            return std::make_unique<HeldAdapter>();
        };
        DecoderHealthProbe probe;
        // The token is cancelled before the run starts, yet the expected reason is decoderBusy.
        // Active playback is therefore tested ahead of cancellation, and `made` staying 0 shows
        // that no adapter is created on that path.
        HealthCancellationToken cancelled;
        cancelled.cancel();
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, cancelled));
        QCOMPARE(run.value()->reason, HealthReasonCode::decoderBusy);
        QCOMPARE(run.value()->status, HealthProbeStatus::skipped);
        QCOMPARE(made, 0);
        rig.context.playbackActive = false;
        // With playback off and an empty factory the probe must report a failed initialisation
        // instead of calling the empty std::function, which would throw.
        rig.context.decoderAdapterFactory = {};
        TaskProbe<HealthProbeResult> none(probe.run(rig.context, {}));
        QCOMPARE(none.value()->reason, HealthReasonCode::decoderInitFailed);
    }

    void decoderTimesOutAndDisposes()
    {
        LocalRig rig;
        std::shared_ptr<Promise<void>> gate;
        std::shared_ptr<int> disposals;
        // Copies both shared pointers out before ownership of the adapter passes to the probe.
        // After that the test has no other way to reach them.
        rig.context.decoderAdapterFactory = [&]() -> std::unique_ptr<HealthDecoderAdapter> {
            auto made = std::make_unique<HeldAdapter>();
            gate = made->gate;
            disposals = made->disposals;
            return made;
        };
        DecoderHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QVERIFY(!run.done());
        // Moves the manual clock, not real time. The load is still held, so the result that
        // follows can come from the time limit alone.
        rig.time.advance(std::chrono::seconds(4));
        QVERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::decoderTimedOut);
        QCOMPARE(*disposals, 1);
        // Lets the abandoned load finish after the result is in and the adapter is disposed, the
        // late completion a slow decoder would cause.
        gate->setValue();
    }

    void decoderLoadsTheAssetInItsOwnPlayer()
    {
        InstalledLogger installed;
        QTemporaryDir folder;
        const QString asset = extractDecoderSmokeAsset(folder.path());
        QVERIFY(!asset.isEmpty());
        // A second extraction into the same folder must give the same path, so repeated runs do
        // not pile up copies.
        QCOMPARE(extractDecoderSmokeAsset(folder.path()), asset);
        LocalRig rig;
        // fakesink throws the decoded audio away, so the test runs on machines without a sound
        // device.
        rig.context.decoderAdapterFactory = gstDecoderSmokeAdapterFactory(asset, QStringLiteral("fakesink"));
        DecoderHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        // The real player needs the event loop, which this macro spins. The rig's clock stands
        // still meanwhile, so the probe's own time limit cannot expire however slow the machine
        // is.
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(run.value()->reason, HealthReasonCode::ok);
        QCOMPARE(run.value()->status, HealthProbeStatus::pass);

        // A missing asset, and bytes that are not audio.
        rig.context.logger = ScopedAppLogger(installed.logger, installed.logger.defaultProvenance());
        rig.context.decoderAdapterFactory = gstDecoderSmokeAdapterFactory(folder.filePath(QStringLiteral("gone.wav")),
                                                                          QStringLiteral("fakesink"));
        TaskProbe<HealthProbeResult> missing(probe.run(rig.context, {}));
        QTRY_VERIFY_WITH_TIMEOUT(missing.done(), 10000);
        QCOMPARE(missing.value()->reason, HealthReasonCode::decoderAssetMissing);
        const QString junk = folder.filePath(QStringLiteral("junk.wav"));
        touch(junk);
        {
            // The inner scope closes the file, so the junk bytes are flushed before the player
            // opens it. Opening with WriteOnly also truncates the byte that touch wrote.
            QFile file(junk);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'j'));
        }
        rig.context.decoderAdapterFactory = gstDecoderSmokeAdapterFactory(junk, QStringLiteral("fakesink"));
        TaskProbe<HealthProbeResult> broken(probe.run(rig.context, {}));
        QTRY_VERIFY_WITH_TIMEOUT(broken.done(), 10000);
        QCOMPARE(broken.value()->status, HealthProbeStatus::fail);
        // Either reason is accepted for undecodable bytes. The failed status is the part that is
        // fixed.
        QVERIFY(broken.value()->reason == HealthReasonCode::decoderLoadFailed
                || broken.value()->reason == HealthReasonCode::decoderAssetMissing);
        QVERIFY(installed.sink.hasTag(QStringLiteral("health.decoder")));
    }

    // On a device of the playback host the decoder check player is routed as such, and the
    // device's adapter forgets it once it is disposed.
    void decoderPlayerGoesThroughTheDeviceRoute()
    {
        InstalledLogger installed;
        test::ManualTime time;
        QTemporaryDir folder;
        const QString asset = extractDecoderSmokeAsset(folder.path());
        const auto device = PlaybackHostDeviceId::parse(QStringLiteral("device-a"));
        const auto sink = EndpointId::parse(QStringLiteral("pulse/sink_a"));
        OutputRoutingStore store(time);
        // The sink is reserved for the device and then verified, in that order, before the route
        // adapter is built on the store.
        store.reserve({device, sink}, {sink, EndpointPresence::present});
        store.verifyAndContinue(device, {sink});
        auto route = std::make_shared<PulseRouteAdapter>(
            device, store, ScopedAppLogger(installed.logger, installed.logger.defaultProvenance()));

        auto player = std::make_unique<test::FakeAudioPlayer>(time, QStringLiteral("decoder"));
        // Taken before the move below, because afterwards the adapter owns the player. The pointer
        // is good until the adapter is disposed.
        test::FakeAudioPlayer *fake = player.get();
        PlayerDecoderSmokeAdapter adapter(std::move(player), asset, route);
        test::await(adapter.loadMutedAsset());
        // The order matters as much as the calls: the volume goes to 0 before a source is set, so
        // the check player cannot be heard.
        QCOMPARE(fake->calls, (QStringList{u"volume 0"_qs, u"setRoutedSource"_qs}));
        QCOMPARE(fake->activations.back().outputEndpointId, u"pulse/sink_a"_qs);
        QCOMPARE(route->roleOf(*fake), std::optional<RouteRole>(RouteRole::decoderSmoke));

        // The player goes with the adapter's disposal; its activation goes from the registry.
        const QString key = fake->activations.back().key;
        QVERIFY(AudioRouteRegistry::instance().isRegistered(key));
        // `fake` must not be used after this call. The registry check below works on the key
        // copied out beforehand.
        test::await(adapter.dispose());
        QVERIFY(!AudioRouteRegistry::instance().isRegistered(key));
        test::await(route->dispose());
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthLocalProbes)
#include "tst_health_local_probes.moc"
