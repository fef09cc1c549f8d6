/*
 * Runs the generated Connect clients against local servers and checks both directions of a unary
 * call: the HTTP request that goes out and the answer or failure that the caller gets back. A
 * typical test queues replies on a FakeConnectService under a method path, points a
 * FakeApiTransport at its base URL, starts a client call as a Task and blocks on it with await. It
 * then inspects the decoded message or typed failure, the requests the service recorded and what
 * the transport was told. Failures come in three kinds that callers must be able to tell apart:
 * ConnectError for protocol answers, TransportFailure for faults below the protocol and
 * OperationCancelled for calls that were ended on purpose.
 */
#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "gen/qavi/music/v1/auth_service_client.h"
#include "gen/qavi/music/v1/branch_service_client.h"
#include "gen/qavi/music/v1/catalog_service_client.h"
#include "gen/qavi/music/v1/channel_service_client.h"
#include "gen/qavi/music/v1/customer_service_client.h"
#include "gen/qavi/music/v1/device_gateway_service_client.h"
#include "gen/qavi/music/v1/device_service_client.h"
#include "gen/qavi/music/v1/playback_service_client.h"
#include "gen/qavi/music/v1/reporting_service_client.h"
#include "gen/qavi/music/v1/schedule_service_client.h"
#include "gen/qavi/music/v1/station_service_client.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "gen/qavi/music/v1/zone_service_client.h"
#include "support/fake_api_transport.h"
#include "core/network/timed_network_access.h"
#include "gen/connect/connect_call.h"
#include "support/fake_connect_service.h"
#include "support/local_tls_server.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace qavi;
using namespace qavi::music::v1;
using qavi::test::FakeApiTransport;
using qavi::test::FakeConnectService;
using qavi::test::FakeReply;

namespace {

// Serves both as the key under which replies are queued and as the request path the service is
// expected to record, so a client posting elsewhere would not find its reply.
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");

// Runs a call that must fail and returns its failure of type E (none for success or another type).
template<typename E, typename T>
std::optional<E> failureOf(Task<T> &&task)
{
    try {
        // A successful result is thrown away here; control then falls through to the empty return
        // at the end.
        qavi::test::await(std::move(task));
    } catch (const E &error) {
        return error;
    } catch (...) {
        // Swallows a failure of another type, so a test's QVERIFY on the result fails for a wrong
        // type just as it does for an unexpected success.
        return std::nullopt;
    }
    return std::nullopt;
}

// The playlist id is 2^53 + 7 = 9007199254740999. Above 2^53 a double holds only even integers, so
// a conversion through double anywhere on the way would change the value and the comparison would
// notice. The name has non-ASCII letters to exercise UTF-8 in the same round trip.
GetChannelResponse channelAnswer()
{
    GetChannelResponse response;
    response.mutable_channel()->set_id(QStringLiteral("ch-1").toStdString());
    response.mutable_channel()->set_name("Cà phê sáng");
    response.mutable_channel()->set_sourceaudio_playlist_id((std::int64_t(1) << 53) + 7);
    response.add_tracks()->set_id("t-1");
    return response;
}

// A transport over the player's own HTTP client (15 s to connect) on virtual time.
class TimedTransport final : public ApiTransport {
public:
    // The scheduler passed in drives the connect time-out, so a test that hands over ManualTime
    // decides when those 15 s have passed.
    TimedTransport(QUrl baseUrl, Scheduler &scheduler) : m_baseUrl(std::move(baseUrl)), m_network(scheduler) {}
    QUrl baseUrl() const override { return m_baseUrl; }
    QNetworkAccessManager &network() override { return m_network; }
    // Without a credential, the time-out test depends on nothing but the connection.
    std::optional<Credential> credential() override { return std::nullopt; }
    void onUnauthenticated(const Credential &) override {}

private:
    QUrl m_baseUrl;
    TimedNetworkAccess m_network;
};

// Turns a call with any result type into a Task<>, the one type that the table of operations can
// store. The call is taken by value so that it lives in this coroutine's frame until it finishes;
// a failure still passes through co_await to whoever awaits.
template<typename T>
Task<> ignore(Task<T> call)
{
    co_await std::move(call);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named with the suffix _data supplies the
// rows for the slot without it, which then runs once per row. QVERIFY and QCOMPARE return from the
// slot on failure, so later lines may rely on earlier checks, as with front() after a size check.
class TestConnectUnary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sendsTheConnectRequestAndDecodesTheAnswer()
    {
        FakeConnectService service;
        service.enqueue(kGetChannel, FakeReply::message(channelAnswer()));
        FakeApiTransport transport(service.baseUrl());
        transport.currentCredential = Credential{QStringLiteral("Device"), QStringLiteral("qdv_secret")};

        GetChannelRequest request;
        request.set_channel_id("ch-1");
        // The client is a temporary that lives until the end of the full expression, so it is
        // still there while await runs the call.
        const auto response = qavi::test::await(ChannelServiceClient(transport).getChannel(request));

        QCOMPARE(QString::fromStdString(response.channel().name()), QStringLiteral("Cà phê sáng"));
        QCOMPARE(response.channel().sourceaudio_playlist_id(), (std::int64_t(1) << 53) + 7);
        QCOMPARE(response.tracks_size(), 1);

        QCOMPARE(service.requests().size(), std::size_t(1));
        const auto &sent = service.requests().front();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, kGetChannel);
        QCOMPARE(sent.header("content-type"), QByteArray("application/proto"));
        QCOMPARE(sent.header("connect-protocol-version"), QByteArray("1"));
        QCOMPARE(sent.header("authorization"), QByteArray("Device qdv_secret"));
        // No compression is offered: Qt's default offer is replaced by "identity".
        QCOMPARE(sent.header("accept-encoding"), QByteArray("identity"));
        QVERIFY(!sent.hasHeader("connect-accept-encoding"));
        QVERIFY(!sent.hasHeader("content-encoding"));
        // The body must equal the serialized message byte for byte: a unary Connect request has no
        // envelope or length prefix in front of it.
        QCOMPARE(sent.body, QByteArray::fromStdString(request.SerializeAsString()));
        // One call reads the credential exactly once, so a single call can't mix two credentials.
        QCOMPARE(transport.credentialReads, 1);
    }

    // A sign-in carries a password and its answer tokens: nothing of either reaches a log.
    void wireMessagesAreNeverLogged()
    {
        qavi::test::InstalledLogger logger;
        // A message handler is a plain function pointer, so the lambda can't capture anything; a
        // static list is the way for it to reach the messages. Being static, the list outlives the
        // test and is cleared before use.
        static QStringList qtMessages;
        qtMessages.clear();
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            qtMessages << text;
        });
        FakeConnectService service;
        const QString path = QStringLiteral("/qavi.music.v1.AuthService/Login");
        LoginResponse answer;
        answer.set_access_token("access-Zq81");
        // Replies for one path are used up in the order they were queued. The three logins
        // therefore take the error path, the success path and the decoding failure: in the last
        // body, 0x7f announces 127 bytes and none follow.
        service.enqueue(path, FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("wrong password")));
        service.enqueue(path, FakeReply::message(answer));
        service.enqueue(path, FakeReply::bytes("\x0a\x7f"));
        FakeApiTransport transport(service.baseUrl());
        LoginRequest request;
        request.set_email("staff@example.com");
        request.set_password("hunter2-Pw");
        AuthServiceClient client(transport);
        QVERIFY(failureOf<ConnectError>(client.login(request)));
        QCOMPARE(qavi::test::await(client.login(request)).access_token(), std::string("access-Zq81"));
        QVERIFY(failureOf<ConnectError>(client.login(request)));
        // Ends the capture before the list is walked, so nothing can be appended to it during the
        // loop.
        qInstallMessageHandler(previous);

        for (const auto &record : logger.sink.records) {
            const QString text = record.toLine();
            // Searches for fragments of the password and the token instead of the whole values, so
            // a shortened or partly masked copy in a log line is caught too.
            QVERIFY(!text.contains(QStringLiteral("hunter2")) && !text.contains(QStringLiteral("Zq81")));
        }
        for (const QString &text : qtMessages)
            QVERIFY(!text.contains(QStringLiteral("hunter2")) && !text.contains(QStringLiteral("Zq81")));
    }

    void emptyRequestAndEmptyAnswer()
    {
        FakeConnectService service;
        service.enqueue(QStringLiteral("/qavi.music.v1.ChannelService/GetTaxonomy"), FakeReply::bytes({}));
        FakeApiTransport transport(service.baseUrl());

        const auto response = qavi::test::await(ChannelServiceClient(transport).getTaxonomy(GetTaxonomyRequest()));
        // An empty body is a valid message with no fields set. Reading the absent taxonomy is
        // still allowed, because protobuf returns a default instance for an unset submessage, and
        // its venue count is 0.
        QVERIFY(!response.has_taxonomy());
        QCOMPARE(response.taxonomy().venues_size(), 0);
        QVERIFY(service.requests().front().body.isEmpty());
        // The empty request must state its length of 0 explicitly.
        QCOMPARE(service.requests().front().header("content-length"), QByteArray("0"));
    }

    void baseUrlWithOrWithoutTrailingSlash_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("without") << QString();
        QTest::newRow("with") << QStringLiteral("/");
        QTest::newRow("with several") << QStringLiteral("//");
    }

    void baseUrlWithOrWithoutTrailingSlash()
    {
        QFETCH(QString, suffix);
        FakeConnectService service;
        service.setDefault(kGetChannel, FakeReply::message(channelAnswer()));
        FakeApiTransport transport(QUrl(service.baseUrl().toString() + suffix));
        qavi::test::await(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        // However many slashes end the base URL, exactly one may stand before the service name.
        // With the suffix "//", plain joining would yield three slashes and a path that differs
        // from kGetChannel.
        QCOMPARE(service.requests().front().path, kGetChannel);
    }

    void noCredentialSendsNoAuthorization_data()
    {
        QTest::addColumn<std::optional<Credential>>("credential");
        QTest::newRow("none") << std::optional<Credential>();
        // A scheme without a token counts as having no credential; otherwise the header would go
        // out as a bare "Device".
        QTest::newRow("empty token") << std::optional<Credential>(Credential{QStringLiteral("Device"), QString()});
    }

    void noCredentialSendsNoAuthorization()
    {
        QFETCH(std::optional<Credential>, credential);
        FakeConnectService service;
        service.setDefault(kGetChannel, FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("who are you")));
        FakeApiTransport transport(service.baseUrl());
        transport.currentCredential = credential;

        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), ConnectCode::unauthenticated);
        QVERIFY(!service.requests().front().hasHeader("authorization"));
        // Nothing was sent, so there is nothing to reject.
        QVERIFY(transport.rejected.empty());
    }

    void rejectedCredentialIsReportedToTheTransport_data()
    {
        QTest::addColumn<ConnectCode>("code");
        QTest::addColumn<bool>("reported");
        // Only unauthenticated says that the credential itself was refused. With permissionDenied
        // or notFound the caller may be known perfectly well, so reporting those would make a
        // transport give up a working credential.
        QTest::newRow("unauthenticated") << ConnectCode::unauthenticated << true;
        QTest::newRow("permission denied") << ConnectCode::permissionDenied << false;
        QTest::newRow("not found") << ConnectCode::notFound << false;
    }

    void rejectedCredentialIsReportedToTheTransport()
    {
        QFETCH(ConnectCode, code);
        QFETCH(bool, reported);
        FakeConnectService service;
        service.setDefault(kGetChannel, FakeReply::error(code, QStringLiteral("no")));
        FakeApiTransport transport(service.baseUrl());
        const Credential sent{QStringLiteral("Bearer"), QStringLiteral("staff-token")};
        transport.currentCredential = sent;

        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QCOMPARE(transport.rejected.size(), std::size_t(reported ? 1 : 0));
        // The transport gets back the very credential that was sent, scheme and token, and not
        // just a signal that something was refused.
        if (reported)
            QVERIFY(transport.rejected.front() == sent);
    }

    void jsonErrorBecomesTheRpcError()
    {
        FakeConnectService service;
        service.enqueue(kGetChannel, FakeReply::error(ConnectCode::notFound, QStringLiteral("kênh không tồn tại"))
                                         .withHeader("X-Request-Id", "r-42"));
        FakeApiTransport transport(service.baseUrl());

        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), ConnectCode::notFound);
        QCOMPARE(error->message(), QStringLiteral("kênh không tồn tại"));
        QCOMPARE(error->toString(), QStringLiteral("[not_found] kênh không tồn tại"));
        // Response headers become the error's metadata with lower-case names: X-Request-Id was
        // sent, x-request-id is looked up.
        QVERIFY(error->metadata().contains(qMakePair(QByteArray("x-request-id"), QByteArray("r-42"))));
    }

    void errorWithoutMessageHasTheBareCodeText()
    {
        FakeConnectService service;
        // The JSON code decides the result, not status 409. With no message in the body,
        // toString() leaves out the separating space as well and gives just the bracketed code.
        service.enqueue(kGetChannel, FakeReply::http(409, R"({"code":"already_exists"})", "application/json"));
        FakeApiTransport transport(service.baseUrl());
        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), ConnectCode::alreadyExists);
        QCOMPARE(error->toString(), QStringLiteral("[already_exists]"));
    }

    // These bodies are no usable Connect error, so the code has to come from the HTTP status
    // alone. The JSON rows each break one condition: an unknown code name, a code that is a
    // number, a message that isn't text, or an array instead of an object. One broken part
    // discards the whole body: status 400 with code "not_found" and message 3 gives internal, not
    // notFound.
    void httpStatusFallbacks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<ConnectCode>("code");
        const QByteArray text = "upstream says no";
        QTest::newRow("400") << 400 << text << ConnectCode::internal;
        QTest::newRow("401") << 401 << text << ConnectCode::unauthenticated;
        QTest::newRow("403") << 403 << text << ConnectCode::permissionDenied;
        QTest::newRow("404") << 404 << text << ConnectCode::unimplemented;
        QTest::newRow("429") << 429 << text << ConnectCode::unavailable;
        QTest::newRow("502") << 502 << text << ConnectCode::unavailable;
        QTest::newRow("503") << 503 << text << ConnectCode::unavailable;
        QTest::newRow("504") << 504 << text << ConnectCode::unavailable;
        QTest::newRow("500") << 500 << text << ConnectCode::unknown;
        QTest::newRow("418") << 418 << text << ConnectCode::unknown;
        QTest::newRow("302 not followed") << 302 << QByteArray() << ConnectCode::unknown;
        QTest::newRow("json naming no known code") << 503 << QByteArray(R"({"code":"teapot","message":"x"})")
                                                   << ConnectCode::unavailable;
        QTest::newRow("json with a numeric code") << 403 << QByteArray(R"({"code":7})") << ConnectCode::permissionDenied;
        QTest::newRow("json whose message is no text") << 400 << QByteArray(R"({"code":"not_found","message":3})")
                                                       << ConnectCode::internal;
        QTest::newRow("json array") << 401 << QByteArray(R"([{"code":"not_found"}])") << ConnectCode::unauthenticated;
        QTest::newRow("empty body") << 429 << QByteArray() << ConnectCode::unavailable;
    }

    void httpStatusFallbacks()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(ConnectCode, code);
        FakeConnectService service;
        // The content type follows the first character, so only rows whose body is a JSON object
        // are sent as application/json; the array row goes out as text/plain.
        auto reply = FakeReply::http(status, body, body.startsWith('{') ? "application/json" : "text/plain");
        if (status == 302)
            reply = std::move(reply).withHeader("Location", service.baseUrl().toString().toLatin1() + "/elsewhere");
        // For the 302 row, Location names another path on the same service, so a followed redirect
        // would show up as a second request in the count below.
        service.enqueue(kGetChannel, std::move(reply));
        FakeApiTransport transport(service.baseUrl());

        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        // The fallback text replaces anything the body said: the "teapot" row yields "HTTP 503",
        // not its message "x".
        QCOMPARE(error->message(), QStringLiteral("HTTP %1").arg(status));
        QCOMPARE(service.requests().size(), std::size_t(1));
    }

    // Status 200 doesn't make an answer acceptable; the type must match too. Types foreign to the
    // protocol give unknown, while JSON and the streaming type, which belong to Connect but
    // weren't asked for, give internal.
    void wrongContentType_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<ConnectCode>("code");
        QTest::newRow("html") << QByteArray("text/html") << ConnectCode::unknown;
        QTest::newRow("none") << QByteArray() << ConnectCode::unknown;
        QTest::newRow("json") << QByteArray("application/json") << ConnectCode::internal;
        QTest::newRow("stream") << QByteArray("application/connect+proto") << ConnectCode::internal;
    }

    void wrongContentType()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(ConnectCode, code);
        FakeConnectService service;
        service.enqueue(kGetChannel, FakeReply::http(200, "{}", contentType));
        FakeApiTransport transport(service.baseUrl());

        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        // For the "none" row the type is empty, so the expected text ends right after the space.
        QCOMPARE(error->message(), QStringLiteral("unsupported content type ") + QString::fromLatin1(contentType));
    }

    void compressedAnswerIsRefused()
    {
        FakeConnectService service;
        // The body is an ordinary serialized message and only the header claims compression, so
        // the refusal must come from the header. The client offered only "identity", which makes
        // any other encoding a breach by the service.
        service.enqueue(kGetChannel, FakeReply::message(channelAnswer()).withHeader("Content-Encoding", "br"));
        FakeApiTransport transport(service.baseUrl());
        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), ConnectCode::internal);
    }

    // The length byte 0x7f claims 127 bytes and one follows. The byte array is given its size of 3
    // so that the literal's terminating zero isn't sent along.
    void undecodableBodyFailsTheCall()
    {
        FakeConnectService service;
        // Field 1 as a length-delimited record that claims more bytes than follow.
        service.enqueue(kGetChannel, FakeReply::bytes(QByteArray("\x0a\x7f\x01", 3)));
        FakeApiTransport transport(service.baseUrl());
        const auto error = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(GetChannelRequest()));
        QVERIFY(error);
        QCOMPARE(error->code(), ConnectCode::internal);
        // The text names the message type that failed to decode, which tells a reader of the error
        // which answer was broken.
        QVERIFY(error->message().contains(QStringLiteral("qavi.music.v1.GetChannelResponse")));
    }

    void unknownEnumNumbersAndLargeNumbersDecode()
    {
        // GetSupportSessionResponse{session{id "s", state 99, approved_scopes [1, 9] packed}}, then an
        // unknown field 15 that must be skipped.
        const QByteArray session = QByteArray("\x0a\x01s", 3) + QByteArray("\x18\x63", 2) + QByteArray("\x2a\x02\x01\x09", 4)
            + QByteArray("\x78\x01", 2);
        // The session is 3 + 2 + 4 + 2 = 11 bytes long. One char is enough for that length because
        // a protobuf varint fits in a single byte up to 127; a longer session would need a
        // multi-byte length here.
        const QByteArray answer = QByteArray("\x0a", 1) + char(session.size()) + session;
        FakeConnectService service;
        const QString path = QStringLiteral("/qavi.music.v1.DeviceGatewayService/GetSupportSession");
        service.enqueue(path, FakeReply::bytes(answer));
        BatchReportPlaysResponse acked;
        acked.set_accepted(0);
        // 2^53 + 1 = 9007199254740993 is the smallest positive integer that a double can't
        // represent, so any detour through double would lose the final 1.
        acked.set_acked_through_seq((std::int64_t(1) << 53) + 1);
        service.enqueue(QStringLiteral("/qavi.music.v1.ReportingService/BatchReportPlays"), FakeReply::message(acked));
        FakeApiTransport transport(service.baseUrl());

        const auto response = qavi::test::await(DeviceGatewayServiceClient(transport).getSupportSession({}));
        QCOMPARE(response.session().id(), std::string("s"));
        QCOMPARE(int(response.session().state()), 99);   // kept as received
        // The raw field keeps 99, so code that switches on the enum has to go through this
        // conversion, which maps a number unknown to the schema to the unspecified value.
        QCOMPARE(knownOrUnspecified(response.session().state()), SUPPORT_SESSION_STATE_UNSPECIFIED);
        // For repeated fields, unknown numbers are dropped and not mapped: of the received scopes
        // 1 and 9 only one remains.
        QCOMPARE(knownValues<SupportSessionScope>(response.session().approved_scopes()),
                 std::vector<SupportSessionScope>{SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL});

        // An empty batch still learns the service's acknowledgement, beyond 2^53 without loss.
        const auto plays = qavi::test::await(ReportingServiceClient(transport).batchReportPlays({}));
        QCOMPARE(plays.acked_through_seq(), (std::int64_t(1) << 53) + 1);
        QVERIFY(service.requests().back().body.isEmpty());
    }

    void failureBelowTheProtocolIsATransportFailure()
    {
        // Listening on port 0 lets the system choose a free port, and closing the server leaves
        // that port with no listener, so a connection to it is refused at once. The port has to be
        // read before close(), after which serverPort() returns 0.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        FakeApiTransport transport(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));

        const auto failure = failureOf<TransportFailure>(ChannelServiceClient(transport).getChannel({}));
        QVERIFY(failure);
        QCOMPARE(failure->error(), QNetworkReply::ConnectionRefusedError);
        QVERIFY(!failure->text().isEmpty());
    }

    void connectionLostMidAnswerIsATransportFailure()
    {
        FakeConnectService service;
        // The service starts a chunked answer and then drops the connection, at every attempt
        // (Qt itself sends a request again once when its connection closes early).
        // A unary content type, so that the only fault left is the lost connection (whether the
        // client has looked at the headers before the drop depends on timing).
        FakeReply partial = FakeReply::stream({}, true);
        // A reply made by stream() would otherwise carry a type that a unary call can reject as a
        // ConnectError before the connection is lost.
        partial.contentType = "application/proto";
        service.setDefault(kGetChannel, std::move(partial));
        FakeApiTransport transport(service.baseUrl());
        // The 50 ms give the first bytes time to reach the client before the drop. The stream is
        // the timer's context object, so if it is destroyed earlier the timer never fires on a
        // dangling pointer.
        connect(&service, &FakeConnectService::streamOpened, this, [](qavi::test::FakeStream *stream) {
            stream->send("partial");
            QTimer::singleShot(50, stream, [stream] { stream->abortConnection(); });
        });
        // Handled by hand because two failure types are acceptable and failureOf can look for only
        // one. The retry check sits inside the handlers since std::current_exception() refers to
        // the failure only while it is being handled.
        try {
            qavi::test::await(ChannelServiceClient(transport).getChannel({}));
            QFAIL("the call succeeded");
        } catch (const TransportFailure &failure) {
            QCOMPARE(failure.error(), QNetworkReply::RemoteHostClosedError);
            QVERIFY(isRetryableTransportError(std::current_exception()));
        } catch (const ConnectError &cutBody) {
            // Now and then Qt takes a chunked answer cut by a reset as complete; the cut body then
            // fails to decode, which callers retry just like a lost connection.
            QCOMPARE(cutBody.code(), ConnectCode::internal);
            QVERIFY(isRetryableTransportError(std::current_exception()));
        } catch (const std::exception &other) {
            QFAIL(other.what());
        }
    }

    // A TLS port that accepts and never answers: the handshake stalls until the 15 s connect
    // time-out ends it. The caller hears of a time-out it may retry, not of a cancellation.
    void aConnectTimeOutIsARetryableTimeOut_data()
    {
        // Unary calls and streams open their connections through separate entry points, so both
        // must translate the time-out in the same way.
        QTest::addColumn<bool>("stream");
        QTest::newRow("unary") << false;
        QTest::newRow("stream") << true;
    }
    void aConnectTimeOutIsARetryableTimeOut()
    {
        QFETCH(bool, stream);
        test::SilentTcpServer server;
        const quint16 port = server.start();
        test::ManualTime time;
        TimedTransport transport(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)), time);

        std::exception_ptr failure;
        bool done = false;
        // The coroutine reaches its captures through the closure object, not through copies in its
        // own frame. The lambda is therefore a named local that outlives the task; calling a
        // temporary lambda would leave the references dangling after the first suspension.
        auto run = [&]() -> Task<> {
            try {
                if (stream) {
                    connect::ConnectStream call(transport, QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe"), {});
                    co_await call.next();
                } else {
                    co_await connect::unaryCall(transport, kGetChannel, QByteArray());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        };
        // Kept and not awaited, because awaiting would block the test, which has to move the clock
        // while the call is pending.
        auto task = run();
        // The clock may move only once the connection has reached the server; advancing earlier
        // could use up the 15 s before the attempt is under way.
        QTRY_COMPARE(server.connections(), 1);
        // Checks the boundary from both sides: at 14999 ms the call must still be pending, and 1
        // ms more makes 15000 and ends it. The real 50 ms wait runs the event loop, so that a
        // failure delivered too early would be noticed.
        time.advance(std::chrono::milliseconds(14999));
        QTest::qWait(50);
        QVERIFY(!done);
        time.advance(std::chrono::milliseconds(1));
        QTRY_VERIFY(done);
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const TransportFailure &error) {
            QCOMPARE(error.networkError(), QNetworkReply::TimeoutError);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        // The classifier works from the exception pointer alone, so callers can make the same
        // distinction without knowing the concrete type.
        QCOMPARE(classifyTransportFailure(failure), TransportFailureKind::timedOut);
        QVERIFY(isRetryableTransportError(failure));
    }

    void cancellingACallAbortsIt()
    {
        FakeConnectService service;
        // The 60 s delay keeps the answer from winning the race against the cancellation.
        service.enqueue(kGetChannel, FakeReply::message(channelAnswer()).withDelay(60'000));
        FakeApiTransport transport(service.baseUrl());
        CancellationToken token;
        QSignalSpy received(&service, &FakeConnectService::requestReceived);
        // The lambda holds one copy of the token and the call gets another, so this works only
        // because copies share their state. Cancelling when the request arrives makes sure the
        // call is really in flight.
        connect(&service, &FakeConnectService::requestReceived, this, [token] { token.cancel(); });

        const auto cancelled = failureOf<OperationCancelled>(ChannelServiceClient(transport).getChannel({}, token));
        QVERIFY(cancelled);
        QCOMPARE(received.size(), 1);
        // The connection is gone, so the service's delayed answer never goes out.
        QTRY_COMPARE(service.closedConnections(), 1);
    }

    void callWithACancelledTokenIsNotSent()
    {
        FakeConnectService service;
        FakeApiTransport transport(service.baseUrl());
        CancellationToken token;
        token.cancel();
        QVERIFY(failureOf<OperationCancelled>(ChannelServiceClient(transport).getChannel({}, token)));
        // Cancellation is checked before the credential is read, so a call that is already
        // cancelled has no effect on the transport.
        QCOMPARE(transport.credentialReads, 0);
        // Runs the event loop for a while, since a request sent by mistake would arrive only after
        // the failure had been reported.
        QTest::qWait(50);
        QVERIFY(service.requests().empty());
    }

    void droppedNetworkAccessEndsTheCallAsCancelled()
    {
        FakeConnectService service;
        service.enqueue(kGetChannel, FakeReply::message(channelAnswer()).withDelay(60'000));
        FakeApiTransport transport(service.baseUrl());
        // Drops the network while the answer is still outstanding. The caller must see a
        // cancellation and not a TransportFailure, which it might take as a reason to retry.
        connect(&service, &FakeConnectService::requestReceived, this, [&transport] { transport.dropNetwork(); });
        QVERIFY(failureOf<OperationCancelled>(ChannelServiceClient(transport).getChannel({})));
    }

    void concurrentCallsGetTheirOwnAnswers()
    {
        FakeConnectService service;
        GetChannelResponse slow = channelAnswer();
        slow.mutable_channel()->set_name("slow");
        GetChannelResponse fast = channelAnswer();
        fast.mutable_channel()->set_name("fast");
        // The reply queue hands the slow answer to the request that arrives first, so the second
        // call finishes about 150 ms before the first.
        service.enqueue(kGetChannel, FakeReply::message(slow).withDelay(150));
        service.enqueue(kGetChannel, FakeReply::message(fast));
        FakeApiTransport transport(service.baseUrl());
        ChannelServiceClient client(transport);

        // Both calls must get going here without being awaited. If a call were sent only on await,
        // the second, which is awaited first, would take the slow answer and the names would be
        // swapped.
        auto first = client.getChannel({});
        auto second = client.getChannel({});
        QCOMPARE(qavi::test::await(std::move(second)).channel().name(), std::string("fast"));
        QCOMPARE(qavi::test::await(std::move(first)).channel().name(), std::string("slow"));
    }

    // Every unary operation of every client posts to its own method path, and together they cover
    // every unary method of the schema.
    void everyOperationPostsToItsMethodPath()
    {
        // Pairs each expected path with a function that makes the call on a given transport. The
        // entries come from the included file, which is pasted in as the elements of this
        // initializer list.
        const std::vector<std::pair<QString, std::function<Task<>(ApiTransport &)>>> operations = {
#include "connect_unary_operations.inc"
        };
        // No reply is queued, so each call ends in unimplemented. That is enough for this test,
        // which looks only at where the request went.
        FakeConnectService service;
        FakeApiTransport transport(service.baseUrl());
        QSet<QString> expected;
        for (const auto &[path, call] : operations) {
            const auto error = failureOf<ConnectError>(call(transport));
            QVERIFY2(error && error->code() == ConnectCode::unimplemented, qPrintable(path));
            // The calls run one after another, so the last recorded request belongs to the
            // operation just made.
            QCOMPARE(service.requests().back().path, path);
            expected.insert(path);
        }

        QSet<QString> schema;
        const auto *pool = google::protobuf::DescriptorPool::generated_pool();
        // The services are listed by hand: a new service must be added here, or its methods stay
        // out of the comparison. A misspelt name gives a null descriptor and fails the check
        // below.
        for (const char *name : {"AuthService", "BranchService", "CatalogService", "ChannelService", "CustomerService",
                                 "DeviceGatewayService", "DeviceService", "PlaybackService", "ReportingService",
                                 "ScheduleService", "StationService", "ZoneService"}) {
            const auto *descriptor = pool->FindServiceByName(std::string("qavi.music.v1.") + name);
            QVERIFY2(descriptor, name);
            for (int i = 0; i < descriptor->method_count(); ++i) {
                // Server-streaming methods are left out because the operations are unary;
                // including them would make the two sets differ.
                if (!descriptor->method(i)->server_streaming())
                    schema.insert(QStringLiteral("/qavi.music.v1.%1/%2")
                                      .arg(QLatin1String(name), QString::fromStdString(descriptor->method(i)->name())));
            }
        }
        // Equality works in both directions: a schema method without an operation fails, and so
        // does an operation whose path the schema doesn't have.
        QCOMPARE(expected, schema);
        // Pins the number of distinct unary paths, so adding or removing a method in the schema
        // means changing this number as well as the table of operations.
        QCOMPARE(expected.size(), 48);
    }
};

QAVI_TEST_GUILESS_MAIN(TestConnectUnary)
#include "tst_connect_unary.moc"
