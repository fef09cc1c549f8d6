// A route adapter trusts a trace of the routed output only while the activation request it was
// issued for is still the current one in the routing store: a re-verification of the same output
// issues a new request (the route stays usable, so the adapter is not invalidated), and a late
// trace of the earlier request is ignored. Real routing store and route registry; fake players.

#include "features/playback_host/routing/pulse_route_adapter.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

const PlaybackHostDeviceId kDevice = PlaybackHostDeviceId::parse(QStringLiteral("a"));
const EndpointId kSink = EndpointId::parse(QStringLiteral("pulse/sink_a"));

AudioSource someSource()
{
    return AudioSource::fromUrl(QUrl::fromLocalFile(QStringLiteral("/nonexistent/check.wav")));
}

struct Rig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    AudioRouteRegistry &registry = AudioRouteRegistry::instance();
    OutputRoutingStore store{time};
    FakeAudioPlayer selected{time, QStringLiteral("selected")};
    std::shared_ptr<PulseRouteAdapter> adapter;
    int faults = 0;
    StreamSubscription faultSubscription;

    Rig()
    {
        store.reserve({kDevice, kSink}, {kSink, EndpointPresence::present});
        store.verifyAndContinue(kDevice, {kSink});
        adapter = std::make_shared<PulseRouteAdapter>(kDevice, store, logger);
        faultSubscription = adapter->faults().listen([this](const OutputRouteFault &) { ++faults; });
    }
    ~Rig() { await(adapter->dispose()); }

    void trace(const char *kind)
    {
        const AudioActivation &activation = selected.activations.back();
        registry.publish(AudioRouteTrace{QString::fromLatin1(kind), kDevice.text(), activation.key,
                                         activation.routingGeneration, adapter->playerIdOf(selected)});
        drainEvents();
    }
};

} // namespace

class TestRouteAdapterCurrentRequest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aTraceOfAnEarlierRequestIsIgnored_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("acknowledged") << QString::fromLatin1(route_trace::endpointAcknowledged);
        QTest::newRow("route invalidated") << QString::fromLatin1(route_trace::routeInvalidated);
        QTest::newRow("rejected") << QString::fromLatin1(route_trace::rejected);
    }
    void aTraceOfAnEarlierRequestIsIgnored()
    {
        QFETCH(QString, kind);
        Rig rig;
        await(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected));
        const RoutingGeneration issued = rig.store.stateFor(kDevice)->generation;

        // The same output verified again: a new request; the route is still usable.
        const ActivationRequest next = rig.store.verifyAndContinue(kDevice, {kSink});
        QVERIFY(next.generation.value > issued.value);
        QVERIFY(!rig.adapter->isInvalidated());
        QCOMPARE(rig.faults, 0);

        rig.trace(kind.toLatin1().constData());
        QVERIFY(!rig.adapter->isAcknowledged(rig.selected));
        QCOMPARE(rig.faults, 0);
        const auto state = rig.store.stateFor(kDevice);
        QVERIFY(state->availability.isPresent());
        QCOMPARE(state->generation, next.generation);
        QVERIFY(!rig.adapter->isInvalidated());
    }

    // The same trace while its request is current counts (the row above is not ignored for
    // another reason).
    void aTraceOfTheCurrentRequestCounts()
    {
        Rig rig;
        await(rig.adapter->setSource(rig.selected, someSource(), RouteRole::selected));
        rig.trace(route_trace::endpointAcknowledged);
        QVERIFY(rig.adapter->isAcknowledged(rig.selected));
    }
};

QAVI_TEST_GUILESS_MAIN(TestRouteAdapterCurrentRequest)
#include "tst_route_adapter_current_request.moc"
