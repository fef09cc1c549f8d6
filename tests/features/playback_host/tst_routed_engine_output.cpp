// A routed engine against the real sound server: GStreamer decks behind the device's route adapter
// on this test's own null sink. The qualification passes on the routed output's real traces, and
// the sink's going away faults the engine through the adapter and the routing store.

#include "features/health/data/decoder_smoke_adapter.h"
#include "features/playback_host/routing/pulse_route_adapter.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "support/monitor_recorder.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_routed_engine_a");
const QString kNeverLoaded = QStringLiteral("qavi_routed_engine_never_loaded");
const auto kDevice = PlaybackHostDeviceId::parse(QStringLiteral("device-routed"));

class NoPreparer final : public AudioSourcePreparer {
public:
    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack, PreparationCancellation, PreparedSourcePurpose,
                                                       MediaItem, bool) override
    {
        throw StateError(QStringLiteral("nothing is prepared in this test"));
        co_return std::unique_ptr<PreparedSourceLease>();
    }
};

struct RealRig {
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    QueueProjectionConsumerRegistry queue{logger};
    OutputRoutingStore store{Clock::system()};
    QTemporaryDir dir;
    QString checkSound = extractDecoderSmokeAsset(dir.path());
    std::shared_ptr<PulseRouteAdapter> adapter;
    std::unique_ptr<AudioEngine> engine;
    int faults = 0;
    StreamSubscription faultSubscription;

    explicit RealRig(const QString &sink)
    {
        const auto endpoint = EndpointId::parse(pulseEndpointIdOfSink(sink));
        store.reserve({kDevice, endpoint}, {endpoint, EndpointPresence::present});
        store.verifyAndContinue(kDevice, {endpoint});
        adapter = std::make_shared<PulseRouteAdapter>(kDevice, store, logger);

        AudioEngine::Inputs in(logger);
        in.selectedDeck = std::make_unique<PlayerDeck>(std::make_unique<GstAudioPlayer>(), logger);
        in.standbyDeckFactory = [this] { return std::make_unique<PlayerDeck>(std::make_unique<GstAudioPlayer>(), logger); };
        in.preparer = std::make_unique<NoPreparer>();
        in.evictCachedTrack = [](const QString &) -> Task<> { co_return; };
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.crossfadeEnabled = [] { return false; };
        in.queue = &queue;
        in.trackGainDb = [](const QString &) { return std::optional<double>(); };
        in.routeAdapter = adapter;
        in.routeCheckSoundPath = checkSound;
        engine = std::make_unique<AudioEngine>(std::move(in));
        faultSubscription = engine->outputRouteFaultStream().listen([this](const OutputRouteFault &) { ++faults; });
    }
    ~RealRig()
    {
        faultSubscription.cancel();
        await(engine->dispose());
    }
};

} // namespace

class TstRoutedEngineOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        OwnNullSink probe(QStringLiteral("qavi_routed_engine_probe"));
        if (!probe.isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void qualifiesOnItsSinkAndFaultsWhenTheSinkGoes()
    {
        auto sink = std::make_unique<OwnNullSink>(kSink);
        QVERIFY(sink->isLoaded());
        RealRig rig(kSink);
        QVERIFY(!rig.checkSound.isEmpty());
        QCOMPARE(failureOf(rig.engine->qualifyRoutedOutput()), u"<no failure>"_qs);
        QVERIFY(rig.adapter->crossfadeQualified());
        QCOMPARE(rig.faults, 0);

        // The sound server ends the decks' streams with their sink: the output reports the route
        // invalidated, the adapter marks the endpoint missing, the engine faults once.
        sink.reset();
        QVERIFY(QTest::qWaitFor([&] { return rig.faults > 0; }, 5000));
        QCOMPARE(rig.faults, 1);
        QVERIFY(rig.engine->outputLost());
        QVERIFY(!rig.store.stateFor(kDevice)->availability.isPresent());
    }

    void aSinkThatDoesNotExistFailsTheQualification()
    {
        RealRig rig(kNeverLoaded);
        // The selected deck's player fails first: its output could not open on that sink.
        const QString failure = failureOf(rig.engine->qualifyRoutedOutput());
        QVERIFY2(failure.startsWith(u"AudioPlayerError(output)"), qPrintable(failure));
        QVERIFY(!rig.adapter->crossfadeQualified());
        // The output refused the selected deck's route: the engine is faulted, nothing plays anywhere.
        QVERIFY(QTest::qWaitFor([&] { return rig.faults > 0; }, 5000));
        QVERIFY(rig.engine->outputLost());
    }
};

QAVI_TEST_MAIN(TstRoutedEngineOutput)
#include "tst_routed_engine_output.moc"
