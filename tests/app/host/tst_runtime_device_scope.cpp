// Device scopes of the playback host's runtimes: each speaks to the service with its own token over
// transports of its own, uses the host's one cache and its own media-session binding, and a
// rejection of its token marks only that runtime revoked. The single player's token stays as it was.

#include "app/scope/device_player.h"
#include "core/async/spawn.h"
#include "core/network/device_runtime_transport.h"
#include "core/storage/device_token_controller.h"
#include "core/utils/argument_error.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "runtime_scope_rig.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

// Device A's channel is "ch-a" of tracks "a1", "a2"; B's "ch-b" of "b1", "b2". The service answers a
// channel to whoever asks; a token in `rejected` is answered "unauthenticated" everywhere.
void answerTwoDevices(RuntimeHost &host, std::shared_ptr<QStringList> rejected)
{
    host.service.setResponder(kGetChannel, [rejected](const RecordedRequest &request) {
        if (rejected->contains(deviceTokenOf(request)))
            return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device revoked"));
        v1::GetChannelRequest asked;
        asked.ParseFromString(request.message().toStdString());
        const std::string id = asked.channel_id();
        v1::GetChannelResponse answer;
        answer.mutable_channel()->set_id(id);
        answer.mutable_channel()->set_name("Lobby " + id);
        for (const char *n : {"1", "2"}) {
            auto *track = answer.add_tracks();
            track->set_id(id.substr(3) + n);
            track->set_title("Song " + track->id());
            track->set_duration_ms(180000);
        }
        return FakeReply::message(answer);
    });
    answerPendingTracks(host);
}

bool asked(const RuntimeHost &host, const QString &path, const QString &token)
{
    for (const auto &request : host.service.requestsTo(path))
        if (deviceTokenOf(request) == token)
            return true;
    return false;
}

} // namespace

class TestRuntimeDeviceScope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two runtimes play their channels side by side: every request carries its runtime's own
    // token and names only that device's channel and tracks; the single player's token is never
    // sent. Both use the host's cache, each has its own media-session binding, and shutting one
    // down leaves the cache to the other.
    void eachRuntimeSpeaksWithItsOwnToken()
    {
        RuntimeHost host;
        await(host.process->deviceTokenController().save(QStringLiteral("qdv_single")));
        answerTwoDevices(host, std::make_shared<QStringList>());
        auto a = host.runtime(QStringLiteral("dev-a"), QStringLiteral("qdv_a"));
        auto b = host.runtime(QStringLiteral("dev-b"), QStringLiteral("qdv_b"));
        QVERIFY(a->runtimeRpcTransport() && a->runtimeGatewayTransport());
        QCOMPARE(&a->rpcTransport(), static_cast<ApiTransport *>(a->runtimeRpcTransport().get()));
        QVERIFY(&a->rpcTransport() != &b->rpcTransport());
        QCOMPARE(a->gatewayTransport().credential()->headerValue(), QStringLiteral("Device qdv_a"));
        QCOMPARE(b->rpcTransport().credential()->headerValue(), QStringLiteral("Device qdv_b"));

        QTRY_VERIFY_WITH_TIMEOUT(a->player().audioEngine() && b->player().audioEngine(), 10000);
        QCOMPARE(a->player().cache(), host.cache);
        QCOMPARE(b->player().cache(), host.cache);
        // Each engine holds its own device's binding.
        QCOMPARE(failureText<StateError>([&] { (void)host.media.bind(QStringLiteral("dev-a")); }),
                 QStringLiteral("A media session is already bound for Device dev-a"));
        QCOMPARE(failureText<StateError>([&] { (void)host.media.bind(QStringLiteral("dev-b")); }),
                 QStringLiteral("A media session is already bound for Device dev-b"));

        spawn(a->player().nowPlaying().applyRemoteChannel(QStringLiteral("ch-a")), u"test"_qs);
        spawn(b->player().nowPlaying().applyRemoteChannel(QStringLiteral("ch-b")), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(asked(host, kStreamHandle, u"qdv_a"_qs) || asked(host, kDownloadHandle, u"qdv_a"_qs),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(asked(host, kStreamHandle, u"qdv_b"_qs) || asked(host, kDownloadHandle, u"qdv_b"_qs),
                                 10000);
        QVERIFY(asked(host, kGetChannel, u"qdv_a"_qs));
        QVERIFY(asked(host, kGetChannel, u"qdv_b"_qs));
        // The gateway stream, the schedule, the channel list and the loudness of each device, each
        // under that device's token.
        for (const QString token : {u"qdv_a"_qs, u"qdv_b"_qs}) {
            for (const QString path : {u"/qavi.music.v1.DeviceGatewayService/Subscribe"_qs,
                                       u"/qavi.music.v1.ScheduleService/GetSchedule"_qs,
                                       u"/qavi.music.v1.ChannelService/ListChannels"_qs,
                                       u"/qavi.music.v1.CatalogService/GetTrackLoudness"_qs})
                QTRY_VERIFY2_WITH_TIMEOUT(asked(host, path, token), qPrintable(path + u" " + token), 5000);
        }

        for (const auto &request : host.service.requests()) {
            const QString token = deviceTokenOf(request);
            QVERIFY2(token == u"qdv_a" || token == u"qdv_b",
                     qPrintable(request.path + u" carried " + QString::fromUtf8(request.header("authorization"))));
            const QString device = deviceNamedBy(request);
            if (!device.isEmpty())
                QVERIFY2(token == u"qdv_" + device, qPrintable(request.path + u" of " + device + u" with " + token));
        }

        // A goes; B and the cache stay.
        await(a->shutdown());
        a.reset();
        QVERIFY(!host.cache->isDisposed());
        QCOMPARE(b->player().cache(), host.cache);
        QVERIFY(b->player().audioEngine());
        await(b->shutdown());
        b.reset();
        QVERIFY(!host.cache->isDisposed());
        QCOMPARE(host.process->deviceTokenController().currentToken(), std::optional<QString>(u"qdv_single"_qs));
        QVERIFY(host.process->deviceScopes().current() == nullptr);
    }

    // The service rejects A's token: A is marked revoked, B plays on, and neither the single
    // player's token nor its pairing changes.
    void aRejectedTokenRevokesOnlyItsRuntime()
    {
        RuntimeHost host;
        await(host.process->deviceTokenController().save(QStringLiteral("qdv_single")));
        auto rejected = std::make_shared<QStringList>(QStringList{u"qdv_a"_qs});
        answerTwoDevices(host, rejected);
        auto revokedA = std::make_shared<bool>(false);
        auto revokedB = std::make_shared<bool>(false);
        auto a = host.runtime(QStringLiteral("dev-a"), QStringLiteral("qdv_a"), revokedA);
        auto b = host.runtime(QStringLiteral("dev-b"), QStringLiteral("qdv_b"), revokedB);
        QTRY_VERIFY_WITH_TIMEOUT(a->player().audioEngine() && b->player().audioEngine(), 10000);

        bool failed = false;
        try {
            await(a->player().nowPlaying().applyRemoteChannel(QStringLiteral("ch-a")));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed || !a->player().nowPlaying().settled());
        QTRY_VERIFY_WITH_TIMEOUT(*revokedA, 5000);
        QVERIFY(!*revokedB);

        spawn(b->player().nowPlaying().applyRemoteChannel(QStringLiteral("ch-b")), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(b->player().nowPlaying().settled().has_value(), 10000);
        QCOMPARE(b->player().nowPlaying().settled()->track.id, u"b1"_qs);
        QVERIFY(!*revokedB);
        drainEvents();
        QCOMPARE(host.process->deviceTokenController().currentToken(), std::optional<QString>(u"qdv_single"_qs));

        // A closed transport fails its calls at once and sends nothing more; B's go on.
        a->runtimeRpcTransport()->close();
        QVERIFY(a->runtimeRpcTransport()->signal().isCancelled());
        QCOMPARE(a->rpcTransport().credential(), std::nullopt);
        QCOMPARE(b->rpcTransport().credential()->headerValue(), QStringLiteral("Device qdv_b"));

        await(a->shutdown());
        await(b->shutdown());
    }

    // A runtime's scope needs a device's runtime scope.
    void theSinglePlayersRuntimeScopeIsRefused()
    {
        RuntimeHost host;
        DeviceScopeRuntimeParts parts;
        parts.deviceToken = QStringLiteral("qdv_a");
        QCOMPARE(failureText<StateError>([&] {
                     DeviceScope scope(*host.process, DeviceRuntimeScope::singleDevice(nullptr), std::move(parts));
                 }),
                 QStringLiteral("A device runtime's scope needs the device's runtime scope"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestRuntimeDeviceScope)
#include "tst_runtime_device_scope.moc"
