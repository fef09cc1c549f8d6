/*
 * Runs PendingDeviceRevokeSender against a FakeConnectService and checks both directions of the
 * exchange. Each test queues one reply for the RevokeDevice path, builds the sender from the
 * service's base URL, and awaits send() with a hand-made record. The first test then inspects the
 * request that the service recorded, the second the exception that comes out of await(). The reply
 * has to be queued before send(), because the request is answered while await() runs.
 */
#include "core/async/system_scheduler.h"
#include "core/network/connect_error.h"
#include "gen/qavi/music/v1/device_service_revoke_sender.h"
#include "qavi/music/v1/device.pb.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace qavi;
using namespace qavi::music::v1;

namespace {
const QString kRevokePath = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");
} // namespace

// A queued revoke goes to the service with the signed-out device's own token.
class TestDeviceRevokeSender : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sendsTheRecordsOwnTokenToRevokeDevice()
    {
        test::FakeConnectService service;
        service.enqueue(kRevokePath, test::FakeReply::message(RevokeDeviceResponse()));
        QNetworkAccessManager network;
        SystemScheduler scheduler;
        DeviceServiceRevokeSender rpc;
        PendingDeviceRevokeSender sender(rpc, network, service.baseUrl(), scheduler);

        test::await(sender.send({QStringLiteral("dev-7"), QStringLiteral("old-device-token-1234"), UtcTime{}, 0}));

        const auto requests = service.requestsTo(kRevokePath);
        // QCOMPARE leaves the test function on a mismatch, so requests[0] below is not reached
        // with an empty list.
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].header("authorization"), QByteArray("Device old-device-token-1234"));
        RevokeDeviceRequest request;
        QVERIFY(request.ParseFromArray(requests[0].message().constData(), int(requests[0].message().size())));
        QCOMPARE(QString::fromStdString(request.device_id()), QStringLiteral("dev-7"));
    }

    void theServicesRejectionReachesTheCaller()
    {
        test::FakeConnectService service;
        service.enqueue(kRevokePath, test::FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("gone")));
        QNetworkAccessManager network;
        SystemScheduler scheduler;
        DeviceServiceRevokeSender rpc;
        PendingDeviceRevokeSender sender(rpc, network, service.baseUrl(), scheduler);
        try {
            test::await(sender.send({QStringLiteral("dev-7"), QStringLiteral("tok"), UtcTime{}, 0}));
            // QFAIL records the failure and returns; it is not caught below. An exception of
            // another type is not caught either, so it fails the test too.
            QFAIL("the rejection was swallowed");
        } catch (const ConnectError &error) {
            QCOMPARE(error.code(), ConnectCode::unauthenticated);
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceRevokeSender)
#include "tst_device_revoke_sender.moc"
