#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/logging/app_logger.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/channels/data/browse_state.h"
#include "features/gateway/data/gateway_client.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/domain/telemetry_consent_source.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "qavi/music/v1/analytics.pb.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

const QString kSubscribe = QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe");
const QString kPlays = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportPlays");

PairedDeviceInfo pairedDevice(const QString &id, UtcTime at)
{
    PairedDeviceInfo device;
    device.deviceId = id;
    device.name = QStringLiteral("Front bar");
    device.status = QStringLiteral("active");
    device.pairedAt = at;
    return device;
}

// A paired player over the fake service: the process scope with its device scope host, which
// builds the device scope once the device token is stored.
struct Player {
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    std::unique_ptr<ProcessScope> process;

    Player()
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }

    // The device scope of `deviceId`, once the host has built it; null if it never comes.
    DeviceScope *pair(const QString &deviceId)
    {
        test::await(process->pairedDevices().save(pairedDevice(deviceId, time.utcNow())));
        test::await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        return process->deviceScopes().current();
    }

    bool logged(const LogProvenance &provenance, const QString &message) const
    {
        for (const auto &record : process->logger().recent(provenance))
            if (record.message == message)
                return true;
        return false;
    }
};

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

        // Built idle: nothing listens to its commands yet, so no stream is opened.
        QVERIFY(!scope->gateway().isListening());
        QVERIFY(player.service.requestsTo(kSubscribe).empty());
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

        scope->gateway().listen([](const music::v1::DeviceCommand &) {});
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
};

QTEST_GUILESS_MAIN(TestDeviceScope)
#include "tst_device_scope.moc"
