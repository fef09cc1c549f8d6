/*
 * Checks which credential each API transport offers and what a rejected one does to the stored
 * device token. The tests play the service client's part: they ask a transport for credential()
 * and report an "unauthenticated" answer through onUnauthenticated(), together with the credential
 * that was sent. The staff session and the token controller are shared with the transports built
 * on them and are read anew for a request, so a sign-in or a new pairing takes effect without
 * building a transport again. The setup, runtime and revoke transports carry a credential of their
 * own instead. Time limits run on ManualTime, and local servers are used where a real connection
 * matters.
 */
#include "core/async/errors.h"
#include "core/network/api_base_url.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/connect_error.h"
#include "core/network/device_runtime_transport.h"
#include "core/network/onboarding_session.h"
#include "core/network/pending_device_revoke_sender.h"
#include "core/network/setup_connect_transport_factory.h"
#include "core/network/timed_network_access.h"
#include "core/storage/device_token_controller.h"
#include "core/utils/argument_error.h"
#include "support/in_memory_secure_store.h"
#include "support/local_tls_server.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QHttpServer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::InMemorySecureStore;
using qavi::test::ManualTime;

namespace {

const QUrl kBase(QStringLiteral("https://api.example.test"));

// What a service client does with its transport: ask for the credential, send it as
// "authorization", and tell the transport when a credentialed request was answered "unauthenticated".
void answer(ApiTransport &transport, std::optional<Credential> sent, ConnectCode code)
{
    // A request sent without a credential has none that could be rejected, so the transport is not
    // told.
    if (code == ConnectCode::unauthenticated && sent)
        transport.onUnauthenticated(*sent);
}

// The player's credentials with an in-memory keychain.
struct Credentials {
    // Members build on those above them: store works on secure, and tokens on store and time. Keep
    // this order, since destruction runs in reverse and tokens must go before what it uses.
    ManualTime time;
    InMemorySecureStore secure;
    SecureDeviceTokenStore store{secure};
    std::unique_ptr<DeviceTokenController> tokens;
    OnboardingSession session;
    TimedNetworkAccess network{time};

    explicit Credentials(std::optional<QString> deviceToken)
    {
        // The token is put in two places. The seed gives the controller its token without a read
        // from the keychain, and the copy in the keychain lets a test see whether a clear got as
        // far as the storage.
        if (deviceToken)
            secure.items.insert(SecureDeviceTokenStore::kItemKey, *deviceToken);
        tokens = std::make_unique<SeededDeviceTokenController>(store, time, SeedToken{deviceToken, std::nullopt});
    }
};

// A DeviceService RevokeDevice stand-in that answers when the test says so.
class FakeRevokeRpc final : public DeviceRevokeSender {
public:
    // Notes the id, credential, base address and cancellation token first, so they can be checked
    // however the call ends: fail makes it throw, hang leaves it suspended, and with neither it
    // returns at once.
    Task<> revokeDevice(ApiTransport &transport, QString deviceId, CancellationToken cancel) override
    {
        calls << deviceId;
        credentials << transport.credential();
        baseUrls << transport.baseUrl();
        lastCancel = cancel;
        // What a client would do on "unauthenticated": the transport must not react.
        if (const auto credential = transport.credential())
            transport.onUnauthenticated(*credential);
        if (fail)
            throw ConnectError(ConnectCode::permissionDenied, QStringLiteral("refused"));
        // The promise moves into pending so that it lives as long as this object, and it is given
        // no value, so the call does not finish by itself. The call does not watch cancel either;
        // a time limit has to come from the sender.
        if (hang) {
            Promise<void> never;
            pending.push_back(std::move(never));
            co_await pending.back().future();
        }
    }
    QStringList calls;
    QList<std::optional<Credential>> credentials;
    QList<QUrl> baseUrls;
    CancellationToken lastCancel;
    bool fail = false;
    bool hang = false;
    std::vector<Promise<void>> pending;
};

} // namespace

class TestApiTransports : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // general and gateway are the header texts expected from createConnectTransport() and
    // createDeviceGatewayTransport(), with an empty text for no credential. On the general
    // transport a staff sign-in goes ahead of the device token; the gateway transport is not given
    // the session and offers the device token or nothing.
    void credentialPerTransport_data()
    {
        QTest::addColumn<QString>("staffToken");
        QTest::addColumn<std::optional<QString>>("deviceToken");
        QTest::addColumn<QString>("general");
        QTest::addColumn<QString>("gateway");
        QTest::newRow("staff sign-in and a stored device token")
            << QStringLiteral("staff-access") << std::optional<QString>(QStringLiteral("qdv_device"))
            << QStringLiteral("Bearer staff-access") << QStringLiteral("Device qdv_device");
        QTest::newRow("paired player") << QString() << std::optional<QString>(QStringLiteral("qdv_device"))
                                       << QStringLiteral("Device qdv_device") << QStringLiteral("Device qdv_device");
        QTest::newRow("sign-in before pairing") << QStringLiteral("staff-access") << std::optional<QString>()
                                                << QStringLiteral("Bearer staff-access") << QString();
        QTest::newRow("nothing") << QString() << std::optional<QString>() << QString() << QString();
        // An empty stored token must count as no token. Otherwise the header would be "Device "
        // with nothing behind it.
        QTest::newRow("empty texts count as none") << QString() << std::optional<QString>(QString()) << QString()
                                                   << QString();
    }
    void credentialPerTransport()
    {
        QFETCH(QString, staffToken);
        QFETCH(std::optional<QString>, deviceToken);
        QFETCH(QString, general);
        QFETCH(QString, gateway);
        Credentials c(deviceToken);
        // A null text means no sign-in in these rows, so the session is left untouched and not
        // given an empty token.
        if (!staffToken.isNull())
            c.session.setAccessToken(staffToken);
        const auto connect = createConnectTransport(kBase, c.network, c.session, *c.tokens);
        const auto gatewayTransport = createDeviceGatewayTransport(kBase, c.network, *c.tokens);
        const auto header = [](std::optional<Credential> credential) {
            return credential ? credential->headerValue() : QString();
        };
        QCOMPARE(header(connect->credential()), general);
        QCOMPARE(header(gatewayTransport->credential()), gateway);
        QCOMPARE(connect->baseUrl(), kBase);
        // Compared by address: the transport has to use the network access it was given, not a
        // copy or one of its own.
        QCOMPARE(&connect->network(), &c.network);
    }

    // Takes one transport through four states: nothing, staff token, device token, nothing again.
    // A transport that kept its first answer would fail at the second step.
    void credentialsAreReadAfreshForEveryRequest()
    {
        Credentials c(std::nullopt);
        const auto connect = createConnectTransport(kBase, c.network, c.session, *c.tokens);
        QCOMPARE(connect->credential(), std::nullopt);
        c.session.setAccessToken(QStringLiteral("staff"));
        QCOMPARE(connect->credential()->headerValue(), QStringLiteral("Bearer staff"));
        // While the staff token is set it takes precedence and would hide the device token saved
        // next.
        c.session.clear();
        test::await(c.tokens->save(QStringLiteral("qdv_new")));
        QCOMPARE(connect->credential()->headerValue(), QStringLiteral("Device qdv_new"));
        test::await(c.tokens->clear());
        QCOMPARE(connect->credential(), std::nullopt);
    }

    // The token is cleared in one row: the current token, sent as "Device" and answered
    // "unauthenticated". Change one of these and it stays. A late answer for an older token says
    // nothing about the present one, a "Bearer" credential is not the device's even if the text is
    // the same, and permission denied does not mean that the token is invalid.
    void rejectedCredentialHandling_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("sentToken");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("device token rejected while current")
            << QStringLiteral("Device") << QStringLiteral("qdv_current") << int(ConnectCode::unauthenticated) << true;
        QTest::newRow("older device token rejected late")
            << QStringLiteral("Device") << QStringLiteral("qdv_older") << int(ConnectCode::unauthenticated) << false;
        QTest::newRow("staff token rejected") << QStringLiteral("Bearer") << QStringLiteral("qdv_current")
                                              << int(ConnectCode::unauthenticated) << false;
        QTest::newRow("permission denied") << QStringLiteral("Device") << QStringLiteral("qdv_current")
                                           << int(ConnectCode::permissionDenied) << false;
    }
    void rejectedCredentialHandling()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, sentToken);
        QFETCH(int, code);
        QFETCH(bool, cleared);
        // Both transports must react alike, so each row runs on both, with new credentials each
        // time because the first run may have cleared the token.
        for (const bool gateway : {false, true}) {
            Credentials c(QStringLiteral("qdv_current"));
            const auto transport = gateway ? createDeviceGatewayTransport(kBase, c.network, *c.tokens)
                                           : createConnectTransport(kBase, c.network, c.session, *c.tokens);
            answer(*transport, Credential{scheme, sentToken}, ConnectCode(code));
            // onUnauthenticated() gives the caller nothing to wait for, so pending events are
            // processed here to let a clear in the background finish.
            QCoreApplication::processEvents();
            // The copy in memory and the one in the keychain have to agree; a clear that reached
            // just one of them would fail here.
            QCOMPARE(c.tokens->currentToken().has_value(), !cleared);
            QCOMPARE(c.secure.items.contains(SecureDeviceTokenStore::kItemKey), !cleared);
        }
    }

    // The service rejects qdv_current while qdv_next is being saved. A clear at this point could
    // wipe the new token, so the rejection must be dropped.
    void rejectionDuringATokenWriteClearsNothing()
    {
        Credentials c(QStringLiteral("qdv_current"));
        const auto transport = createConnectTransport(kBase, c.network, c.session, *c.tokens);
        // A keychain that answers later, so the save is still in flight when the rejection comes.
        class SlowStore final : public DeviceTokenStore {
        public:
            Task<std::optional<QString>> read() override { co_return std::nullopt; }
            Task<> write(QString) override { co_await gate.future(); }
            Task<> clear() override
            {
                ++clears;
                co_return;
            }
            Promise<void> gate;
            int clears = 0;
        } slow;
        c.tokens->replaceStore(slow);  // a seeded controller does not read again
        // The task is kept and not awaited yet, since its write waits for the gate that is set
        // further down.
        auto save = c.tokens->save(QStringLiteral("qdv_next"));
        answer(*transport, Credential{QStringLiteral("Device"), QStringLiteral("qdv_current")},
               ConnectCode::unauthenticated);
        // Events run before the gate opens, so a clear started by the rejection would have its
        // chance to show up in slow.clears.
        QCoreApplication::processEvents();
        slow.gate.setValue();
        test::await(std::move(save));
        QCOMPARE(slow.clears, 0);
        QCOMPARE(c.tokens->currentToken(), std::optional<QString>(QStringLiteral("qdv_next")));
    }

    // No caller waits for the background clear, so its failure has to be caught there and logged
    // under "api.auth". The second check makes sure that it did not surface as "app.crash".
    void failedBackgroundClearIsOnlyLogged()
    {
        test::InstalledLogger logger;
        Credentials c(QStringLiteral("qdv_current"));
        c.secure.failWrites = true;
        clearRejectedDeviceToken(*c.tokens, Credential{QStringLiteral("Device"), QStringLiteral("qdv_current")});
        QTRY_VERIFY(logger.sink.hasTag(QStringLiteral("api.auth")));
        QVERIFY(!logger.sink.hasTag(QStringLiteral("app.crash")));
    }

    // Sends a real request to a local server, to see that the credential's header text arrives as
    // it was offered.
    void headerReachesTheService()
    {
        QHttpServer server;
        QByteArray seen;
        server.route(QStringLiteral("/qavi.music.v1.DeviceService/ListDevices"), QHttpServerRequest::Method::Post,
                     [&seen](const QHttpServerRequest &request) {
                         seen = request.value("authorization");
                         return QHttpServerResponse("application/proto", QByteArray());
                     });
        // Port 0 lets the system pick a free port, so test runs do not compete for a fixed one.
        const auto port = server.listen(QHostAddress::LocalHost, 0);
        QVERIFY(port > 0);
        Credentials c(QStringLiteral("qdv_device_token"));
        // The setting ends in a slash, which normalizedBaseUrl() removes. The path appended below
        // starts with one, and the route would not match with two.
        const auto transport = createDeviceGatewayTransport(
            normalizedBaseUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), c.network, *c.tokens);
        QNetworkRequest request(QUrl(transport->baseUrl().toString() + u"/qavi.music.v1.DeviceService/ListDevices"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/proto"));
        request.setRawHeader("authorization", transport->credential()->headerValue().toUtf8());
        std::unique_ptr<QNetworkReply> reply(transport->network().post(request, QByteArray()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(seen, QByteArray("Device qdv_device_token"));
    }

    // normalizedBaseUrl() takes off a closing slash, while originOf() keeps scheme, host and port
    // and drops the path, so ":8443/v1" at the end becomes ":8443".
    void baseUrlSetting()
    {
        QCOMPARE(normalizedBaseUrl(QStringLiteral("https://api.example.test/")), QUrl(QStringLiteral("https://api.example.test")));
        QCOMPARE(originOf(QUrl(QStringLiteral("https://api.example.test:8443/v1"))),
                 QUrl(QStringLiteral("https://api.example.test:8443")));
        QCOMPARE(apiBaseUrl().scheme(), QStringLiteral("https"));
        QVERIFY(!apiBaseUrl().toString().endsWith(u'/'));
        QCOMPARE(apiBaseUri().path(), QString());
    }

    // White space at either end makes a proof invalid; it is not trimmed away. All four invalid
    // rows must give the same error.
    void setupTransportProof_data()
    {
        QTest::addColumn<QString>("proof");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << QStringLiteral("proof-123") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << QStringLiteral("   ") << false;
        QTest::newRow("leading blank") << QStringLiteral(" proof") << false;
        QTest::newRow("trailing newline") << QStringLiteral("proof\n") << false;
    }
    void setupTransportProof()
    {
        QFETCH(QString, proof);
        QFETCH(bool, valid);
        ManualTime time;
        TimedNetworkAccess network(time);
        SetupConnectTransportFactory factory(network, kBase);
        if (!valid) {
            // Caught by hand because the name and message of the error are compared as well as its
            // type.
            try {
                factory.create(proof);
                QFAIL("accepted");
            } catch (const ArgumentError &error) {
                QCOMPARE(error.name(), QStringLiteral("bearerProof"));
                QCOMPARE(error.message(), QStringLiteral("must be non-empty"));
            }
            return;
        }
        const auto transport = factory.create(proof);
        QCOMPARE(transport->credential()->headerValue(), QStringLiteral("Bearer proof-123"));
        transport->onUnauthenticated(*transport->credential());  // changes nothing, fails nothing
        QCOMPARE(transport->baseUrl(), kBase);
    }

    // close() is final and may be called again: the signal fires once, the credential is gone, the
    // running request ends as cancelled, and a later one is cancelled without reaching the server.
    void deviceRuntimeTransportClosesOnce()
    {
        test::SilentTcpServer server;
        const auto port = server.start();
        ManualTime time;
        DeviceRuntimeTransport transport(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), time,
                                         [] { return std::optional(Credential{QStringLiteral("Device"), QStringLiteral("qdv_rt")}); });
        int cancellations = 0;
        auto registration = transport.signal().onCancel([&] { ++cancellations; });
        std::unique_ptr<QNetworkReply> running(transport.network().get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/a").arg(port)))));
        // Waits until the request has really connected, so that close() has a running request to
        // end.
        QTRY_COMPARE(server.connections(), 1);

        transport.close();
        transport.close();
        QCOMPARE(cancellations, 1);
        QVERIFY(transport.isClosed());
        QCOMPARE(transport.credential(), std::nullopt);
        // No events are processed between close() and this check, so the reply must be finished by
        // the time close() returns.
        QVERIFY(running->isFinished());
        QCOMPARE(running->error(), QNetworkReply::OperationCanceledError);

        std::unique_ptr<QNetworkReply> later(transport.network().get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/b").arg(port)))));
        QSignalSpy finished(later.get(), &QNetworkReply::finished);
        // The late request still gets a reply object, and its finished() must come after get() has
        // returned, because a caller cannot connect to it sooner.
        QVERIFY(finished.wait(1000));
        QCOMPARE(later->error(), QNetworkReply::OperationCanceledError);
        // The count is still that of the first request, so the second one opened no connection.
        QCOMPARE(server.connections(), 1);
    }

    // Two tokens are in play: the player now holds qdv_paired_again, while the record carries
    // qdv_signed_out from the pairing to be revoked. The call has to use the record's token and
    // must not touch the player's, even though the fake reports its credential as rejected.
    void revokeSenderUsesTheRecordsOwnToken()
    {
        Credentials c(QStringLiteral("qdv_paired_again"));
        FakeRevokeRpc rpc;
        PendingDeviceRevokeSender sender(rpc, c.network, QUrl(QStringLiteral("https://api.example.test:8443")), c.time);
        const PendingDeviceRevoke record{QStringLiteral("dev-old"), QStringLiteral("qdv_signed_out"),
                                         UtcTime(std::chrono::seconds(1767225600)), 0};
        test::await(sender.send(record));
        QCOMPARE(rpc.calls, QStringList{QStringLiteral("dev-old")});
        QCOMPARE(rpc.credentials.first()->headerValue(), QStringLiteral("Device qdv_signed_out"));
        QCOMPARE(rpc.baseUrls.first(), QUrl(QStringLiteral("https://api.example.test:8443")));
        // The unauthenticated reaction of the revoke transport left the player's token alone.
        QCoreApplication::processEvents();
        QCOMPARE(c.tokens->currentToken(), std::optional<QString>(QStringLiteral("qdv_paired_again")));

        // A failed call is not swallowed: the ConnectError comes out of send() for the caller to
        // handle.
        rpc.fail = true;
        QVERIFY_THROWS_EXCEPTION(ConnectError, test::await(sender.send(record)));
    }

    void revokeSenderGivesUpAfterFiveSeconds()
    {
        Credentials c(std::nullopt);
        FakeRevokeRpc rpc;
        rpc.hang = true;
        PendingDeviceRevokeSender sender(rpc, c.network, QUrl(QStringLiteral("https://api.example.test")), c.time);
        bool timedOut = false;
        // Not awaited, because the call hangs and the clock has to be moved from outside it;
        // timedOut notes how it ended.
        auto sending = coInvoke([&]() -> Task<> {
            try {
                co_await sender.send(PendingDeviceRevoke{QStringLiteral("dev"), QStringLiteral("qdv_t"),
                                                         UtcTime(std::chrono::seconds(0)), 0});
            } catch (const TimeoutError &) {
                timedOut = true;
            }
        });
        // At 4999 ms the call is still within its limit. One more millisecond makes five seconds,
        // and two things must follow: a TimeoutError for the caller and a cancelled token for the
        // call that is still suspended.
        c.time.advance(4999ms);
        QVERIFY(!timedOut);
        QVERIFY(!rpc.lastCancel.isCancelled());
        c.time.advance(1ms);
        QVERIFY(timedOut);
        QVERIFY(rpc.lastCancel.isCancelled());
        // The call still running keeps its transport: it can still ask for its credential.
        QVERIFY(rpc.credentials.first().has_value());
    }
};

QAVI_TEST_GUILESS_MAIN(TestApiTransports)
#include "tst_api_transports.moc"
