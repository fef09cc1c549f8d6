#include "app/scope/device_player.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/logging/app_logger.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/channels/data/browse_state.h"
#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/gateway/data/gateway_client.h"
#include "features/player/data/audio/media_session_service.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/prefetch_runway_coordinator.h"
#include "features/player/data/downloads/queue_prefetch_coordinator.h"
#include "features/player/data/session/now_playing_controller.h"
#include "core/async/spawn.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/domain/telemetry_consent_source.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "qavi/music/v1/analytics.pb.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "device_scope_rig.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

// A property of the player interface, as another program on the bus reads it.
QString mprisProperty(const QString &busName, const QString &property)
{
    QProcess process;
    process.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"), u"--dest=" + busName,
                   QStringLiteral("/org/mpris/MediaPlayer2"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                   QStringLiteral("string:org.mpris.MediaPlayer2.Player"), u"string:" + property});
    // The answer needs this process's event loop.
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000);
    const QString answer = QString::fromUtf8(process.readAllStandardOutput());
    if (answer.contains(u"boolean true"))
        return QStringLiteral("true");
    if (answer.contains(u"boolean false"))
        return QStringLiteral("false");
    return answer;
}

QString mprisControls(const QString &busName)
{
    QStringList flags;
    for (const QString property : {QStringLiteral("CanPlay"), QStringLiteral("CanPause"), QStringLiteral("CanGoNext"),
                                   QStringLiteral("CanGoPrevious")})
        flags << mprisProperty(busName, property);
    return flags.join(u' ');
}

void mprisCall(const QString &busName, const QString &method)
{
    QProcess process;
    process.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"), u"--dest=" + busName,
                   QStringLiteral("/org/mpris/MediaPlayer2"), u"org.mpris.MediaPlayer2.Player." + method});
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000);
}

} // namespace

class TestDeviceScope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The scope of a paired device builds its consent, reporting, gateway client and browsing
    // data; the consent and reporting follow the paired device when it pairs again.
    void wiresTheDevicesFeatures()
    {
        Player player;
        auto *scope = player.pair(QStringLiteral("dev-1"));
        QVERIFY(scope);

        QCOMPARE(scope->telemetryConsent().deviceId(), std::optional<QString>(QStringLiteral("dev-1")));
        QCOMPARE(scope->telemetryConsent().state(), TelemetryConsent::unset);
        QVERIFY(!scope->telemetryConsentSource().standingConsentGranted());
        QSignalSpy consentChanges(&scope->telemetryConsentSource(), &TelemetryConsentSource::changed);
        test::await(scope->telemetryConsent().setConsent(TelemetryConsent::granted));
        QCOMPARE(consentChanges.size(), 1);
        QVERIFY(scope->telemetryConsentSource().standingConsentGranted());

        test::await(scope->reporting().whenSettled());
        auto *reporting = scope->reporting().current();
        QVERIFY(reporting);
        QVERIFY(reporting->service());
        QVERIFY(reporting->forwarding());
        QVERIFY(QFileInfo(player.process->paths().appSupport + u"/reporting").isDir());

        // The device's remote control listens to the service's commands from the start.
        QVERIFY(scope->gateway().isListening());
        QVERIFY(scope->browse().channelTaxonomy());

        // Pairing again under another device: the consent is that device's, reporting starts over.
        const std::shared_ptr<ReportingService> before = reporting->service();
        test::await(player.process->pairedDevices().save(pairedDevice(QStringLiteral("dev-2"), player.time.utcNow())));
        QCOMPARE(scope->telemetryConsent().deviceId(), std::optional<QString>(QStringLiteral("dev-2")));
        QCOMPARE(scope->telemetryConsent().state(), TelemetryConsent::unset);
        test::await(scope->reporting().whenSettled());
        QVERIFY(scope->reporting().current());
        QVERIFY(scope->reporting().current()->service() != before);

        test::await(player.process->deviceScopes().shutdown());
        QCOMPARE(player.process->deviceScopes().current(), nullptr);
    }

    // Ending the scope drains reporting while the gateway stream is still up, then releases the
    // stream; reports go out over the gateway transport with the device token.
    void shutsDownInOrder()
    {
        Player player;
        auto *scope = player.pair(QStringLiteral("dev-1"));
        QVERIFY(scope);
        player.service.setDefault(kSubscribe, test::FakeReply::stream({}, true));
        player.service.enqueue(kPlays, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        player.service.setDefault(kPlays, test::FakeReply::message(v1::BatchReportPlaysResponse()).withDelay(100));

        // The remote control opened the command stream.
        QTRY_COMPARE_WITH_TIMEOUT(player.service.streams().size(), std::size_t(1), 5000);
        QVERIFY(scope->gateway().isListening());

        test::await(scope->reporting().whenSettled());
        QVERIFY(scope->reporting().current());
        PlayReport play;
        play.trackId = QStringLiteral("track-1");
        play.playedAt = player.time.utcNow();
        test::await(scope->reporting().current()->service()->enqueuePlay(play));
        // The first upload fails; the entry waits for the next flush.
        const auto provenance = singleDeviceLogProvenance(QStringLiteral("dev-1"));
        QTRY_VERIFY_WITH_TIMEOUT(player.logged(provenance, QStringLiteral("log upload failed; will retry")), 5000);
        QCOMPARE(player.service.requestsTo(kPlays).size(), std::size_t(1));

        std::optional<bool> listeningAtDrain;
        auto *gateway = &scope->gateway();
        connect(&player.service, &test::FakeConnectService::requestReceived, this, [&](const QString &path) {
            if (path == kPlays && !listeningAtDrain)
                listeningAtDrain = gateway->isListening();
        });
        test::await(player.process->deviceScopes().shutdown());

        QCOMPARE(listeningAtDrain, std::optional<bool>(true));
        // The drain sent the waiting play (after the outbox's first handshake).
        const auto plays = player.service.requestsTo(kPlays);
        QVERIFY(plays.size() >= 2);
        v1::BatchReportPlaysRequest last;
        QVERIFY(last.ParseFromString(plays.back().message().toStdString()));
        QCOMPARE(last.plays_size(), 1);
        QCOMPARE(last.plays(0).track_id(), std::string("track-1"));
        QCOMPARE(plays.back().header("authorization"), QByteArray("Device qdv_token"));
        QCOMPARE(player.process->deviceScopes().current(), nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!player.service.streams().front() || !player.service.streams().front()->isOpen(),
                                 5000);
    }

    // The device's player: the cache loads into the data folder, the download records are
    // reconciled with it, the engine is built over it and bound to the controller, and the
    // prefetchers follow the controller's queue and intent.
    void wiresThePlayer()
    {
        Player player;
        player.grantSlotsAndHoldStreams();
        auto *scope = player.pair(QStringLiteral("dev-1"));
        QVERIFY(scope);
        DevicePlayer &devicePlayer = scope->player();
        QTRY_VERIFY_WITH_TIMEOUT(devicePlayer.audioEngine() != nullptr, 10000);
        QVERIFY(devicePlayer.engineReady().isDone());
        QVERIFY(devicePlayer.cache());
        QCOMPARE(devicePlayer.cache()->directory(), player.process->paths().appSupport + u"/audio_cache");
        QTRY_COMPARE_WITH_TIMEOUT(devicePlayer.reconciliationReadiness()->state(),
                                  CacheReconciliationReadiness::State::ready, 5000);
        QVERIFY(devicePlayer.downloads());
        QVERIFY(devicePlayer.queuePrefetch());
        QVERIFY(devicePlayer.prefetchRunway());

        // A paused selection publishes the queue; nothing is prefetched until playback is wanted.
        auto &controller = devicePlayer.nowPlaying();
        // The load that follows waits for its stream handle for as long as the test runs.
        spawn(controller.applyContext(threeTracks(), std::nullopt, PlaybackIntent::paused), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(controller.settled().has_value(), 5000);
        QVERIFY(devicePlayer.queueProjections().latest());
        QTRY_COMPARE_WITH_TIMEOUT(devicePlayer.queuePrefetch()->targets(),
                                  QStringList({QStringLiteral("t2"), QStringLiteral("t3")}), 5000);
        QCOMPARE(devicePlayer.queuePrefetch()->runningJobCount(), 0);
        controller.resume();
        QTRY_VERIFY_WITH_TIMEOUT(devicePlayer.queuePrefetch()->runningJobCount() > 0 ||
                                     !player.service.requestsTo(kDownloadHandle).empty(),
                                 5000);

        // Shutting down: the controller first, then the prefetchers, the engine and the cache.
        const std::shared_ptr<TrackCacheManager> cache = devicePlayer.cache();
        const std::shared_ptr<QueuePrefetchCoordinator> prefetch = devicePlayer.queuePrefetch();
        const std::shared_ptr<PrefetchRunwayCoordinator> runway = devicePlayer.prefetchRunway();
        test::await(player.process->deviceScopes().shutdown());
        QVERIFY(prefetch->isDisposed());
        QVERIFY(runway->isDisposed());
        QVERIFY(cache->isDisposed());
    }

    // The system's media controls reach the controller, and the player is shown as able to play,
    // pause, go next or go back only when the controller would act on it.
    void mediaControlsFollowTheController()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run through scripts/with-test-services)");
        MediaSessionService media(QStringLiteral("qavi_scope_test"));
        QVERIFY(media.isVisibleToSystem());
        const QString bus = media.busName();
        std::shared_ptr<DeviceMediaSession> binding;
        Player player([&]() -> std::shared_ptr<DeviceMediaSession> {
            if (!binding || binding->isDisposed())
                binding = media.bindSingleDevice();
            return binding;
        });
        // Before any device: nothing to act on.
        QCOMPARE(mprisControls(bus), QStringLiteral("false false false false"));

        player.grantSlotsAndHoldStreams();
        auto *scope = player.pair(QStringLiteral("dev-1"));
        QVERIFY(scope);
        QTRY_VERIFY_WITH_TIMEOUT(scope->player().audioEngine() != nullptr, 10000);
        auto &controller = scope->player().nowPlaying();
        controller.setLoopAll(false);
        // The load that follows waits for its stream handle for as long as the test runs.
        spawn(controller.applyContext(threeTracks(), std::nullopt, PlaybackIntent::paused), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(controller.settled().has_value(), 5000);
        // Paused on the first track of three, the loop off: play and pause both usable (the system
        // asks whether the player can act on them, not which one would change something now).
        QCOMPARE(mprisControls(bus), QStringLiteral("true true true false"));

        mprisCall(bus, QStringLiteral("Play"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.settled()->intent, PlaybackIntent::playing, 5000);
        QCOMPARE(mprisControls(bus), QStringLiteral("true true true false"));

        mprisCall(bus, QStringLiteral("Next"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.settled()->track.id, QStringLiteral("t2"), 5000);
        mprisCall(bus, QStringLiteral("Next"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.settled()->track.id, QStringLiteral("t3"), 5000);
        // The last track with the loop off: no next.
        QTRY_COMPARE_WITH_TIMEOUT(mprisControls(bus).section(u' ', 2), QStringLiteral("false true"), 5000);
        mprisCall(bus, QStringLiteral("Previous"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.settled()->track.id, QStringLiteral("t2"), 5000);

        mprisCall(bus, QStringLiteral("Pause"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.settled()->intent, PlaybackIntent::paused, 5000);
        QCOMPARE(mprisControls(bus).section(u' ', 0, 1), QStringLiteral("true true"));

        // The device scope ends: nothing is offered any more.
        test::await(player.process->deviceScopes().shutdown());
        QCOMPARE(mprisControls(bus), QStringLiteral("false false false false"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceScope)
#include "tst_device_scope.moc"
