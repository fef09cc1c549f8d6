/*
 * Checks how a Connect server stream is read: the body's bytes are cut into envelopes, the
 * envelopes are decoded into SubscribeResponse frames, and the end becomes either a normal end or
 * an exception. Most tests queue replies in a FakeConnectService, point a FakeApiTransport at it,
 * subscribe, and let readAll() gather the frames and the outcome in a shared StreamLog. Service,
 * transport and reader all need the event loop, which the QTRY macros and qWait() run while the
 * test waits. Where a test makes several calls, they take the queued replies in order.
 */
#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "gen/connect/connect_protocol.h"
#include "gen/qavi/music/v1/device_gateway_service_client.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qavi;
using namespace qavi::music::v1;
using qavi::test::FakeApiTransport;
using qavi::test::FakeConnectService;
using qavi::test::FakeReply;
using qavi::test::FakeStream;
using qavi::test::StreamStep;

namespace {

// Serves both as the key under which replies are queued and as the path that the client's request
// must have.
const QString kSubscribe = QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe");
using Subscription = connect::ServerStream<SubscribeResponse>;

// mutable_command() creates the sub-message when first called and returns the same one after that.
// A frame made here therefore has a command, unlike a bare SubscribeResponse(), which the tests
// use as a keep-alive.
SubscribeResponse commandFrame(CommandType type, const std::string &commandId)
{
    SubscribeResponse frame;
    frame.mutable_command()->set_type(type);
    frame.mutable_command()->set_command_id(commandId);
    return frame;
}

// What a reader saw of a stream: its frames, and how it ended.
struct StreamLog {
    std::vector<SubscribeResponse> frames;
    // Set last by readAll(), so once it is true the frames and the failure are final.
    bool ended = false;
    // Null after a normal end.
    std::exception_ptr failure;

    // Rethrows the stored exception, since its type can only be matched by a catch clause. The
    // result is a copy of the error; it is empty both when there was no failure and when the
    // failure has another type, so checking the result covers both.
    template<typename E>
    std::optional<E> failureAs() const
    {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const E &error) {
            return error;
        } catch (...) {
        }
        return std::nullopt;
    }
};

// Reads a stream to its end. The log is shared: the reader may resume after the test gave up.
Task<> readAll(Subscription &stream, std::shared_ptr<StreamLog> log)
{
    // The stream is held by reference across each suspension. If it is destroyed while next()
    // waits, next() throws, control leaves the loop, and the stream is not touched again;
    // droppingTheStreamWakesItsReader() relies on this.
    try {
        while (auto frame = co_await stream.next())
            log->frames.push_back(std::move(*frame));
    } catch (...) {
        log->failure = std::current_exception();
    }
    // Outside the try block, so it is reached after a normal end as well as after a failure.
    log->ended = true;
}

// Runs the task to its end and tells whether it threw an E. A task that succeeds and one that
// fails with another type both give false.
template<typename E, typename T>
bool failsWith(Task<T> &&task)
{
    try {
        qavi::test::await(std::move(task));
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

// Gives the same content at each call, so a test can build the expected request body again and
// compare it byte by byte.
SubscribeRequest subscribeRequest()
{
    SubscribeRequest request;
    request.set_client_instance_id("2f6c1c9e-8f4e-4d5b-9a51-0d6c4f3f1a77");
    return request;
}

} // namespace

// Each test that talks to the service makes its own service and transport, so queued replies,
// recorded requests and rejected credentials do not carry over.
class TestConnectStream : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Whatever the pieces, the reader yields the same envelopes: cut the body at every position.
    void envelopeReaderAtEverySplit()
    {
        const QByteArray large(70'000, 'x');   // a length that needs three bytes of the header
        // Four envelopes, each with a header of 5 bytes: a short one, an empty one, the large one
        // and the one that ends the stream.
        const QByteArray body = connect::encodeEnvelope("a") + connect::encodeEnvelope({})
            + connect::encodeEnvelope(large) + connect::encodeEnvelope("{}", connect::Envelope::kEndStream);
        // The first envelope takes 5 + 1 bytes and the empty one 5, so the third header starts at
        // offset 11. It holds a flag byte of zero and then the length in four bytes, highest
        // first: 70000 is 0x00011170.
        QCOMPARE(body.mid(5 + 1 + 5, 5).toHex(), QByteArray("0000011170"));
        for (qsizetype first = 0; first <= body.size(); first += (first < 40 || first > body.size() - 40) ? 1 : 997) {
            connect::EnvelopeReader reader;
            std::vector<connect::Envelope> seen;
            for (const QByteArray &piece : {body.left(first), body.mid(first)}) {
                reader.append(piece);
                // Drained after each piece, because one piece can complete several envelopes or
                // none at all.
                while (auto envelope = reader.next())
                    seen.push_back(std::move(*envelope));
            }
            QCOMPARE(seen.size(), std::size_t(4));
            QCOMPARE(seen[0].payload, QByteArray("a"));
            // An envelope without a payload still counts; it must not be taken for missing data.
            QVERIFY(seen[1].payload.isEmpty());
            QCOMPARE(seen[2].payload, large);
            QVERIFY(seen[3].isEndStream() && !seen[3].isCompressed());
            // Nothing may stay buffered after the last envelope, or the next data would be read
            // from the wrong place.
            QCOMPARE(reader.pendingBytes(), qsizetype(0));
        }
    }

    void envelopesInOneReadAndAcrossReads()
    {
        FakeConnectService service;
        // No scripted steps, and the stream stays open, so the test itself decides which bytes go
        // out and when.
        service.enqueue(kSubscribe, FakeReply::stream({}, true));
        FakeApiTransport transport(service.baseUrl());
        // Set before the call, as the authorization header checked below is made from it.
        transport.currentCredential = Credential{QStringLiteral("Device"), QStringLiteral("qdv_token")};
        CancellationToken token;
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), token);
        auto log = std::make_shared<StreamLog>();
        // The reader runs alongside the test without being awaited; the test follows it through
        // the log.
        auto reader = readAll(stream, log);

        // The call reaches the service only once the event loop runs, so front() must wait for
        // this.
        QTRY_COMPARE(service.streams().size(), std::size_t(1));
        FakeStream *server = service.streams().front();
        // Three envelopes in one chunk, then one envelope cut inside its header and its payload.
        server->send(qavi::test::envelopeOf(commandFrame(COMMAND_TYPE_PLAY, "c1"))
                     + qavi::test::envelopeOf(SubscribeResponse())
                     + qavi::test::envelopeOf(commandFrame(COMMAND_TYPE_PAUSE, "c2")));
        QTRY_COMPARE(log->frames.size(), std::size_t(3));
        const QByteArray fourth = qavi::test::envelopeOf(commandFrame(COMMAND_TYPE_SKIP, "c3"));
        // Three of the header's five bytes. The next piece brings the other two and the first four
        // bytes of the payload, and the last piece brings the rest.
        server->send(fourth.left(3));
        // The pause lets this piece arrive as a read of its own and not joined with the next.
        QTest::qWait(20);
        server->send(fourth.mid(3, 6));
        QTest::qWait(20);
        // A frame may appear only when its last byte is there.
        QCOMPARE(log->frames.size(), std::size_t(3));
        server->send(fourth.mid(9));
        QTRY_COMPARE(log->frames.size(), std::size_t(4));
        // Ends the stream with the closing envelope. Without one the reader would report a
        // failure, as brokenStreams() shows.
        server->finish();
        QTRY_VERIFY(log->ended);

        QVERIFY(!log->failure);
        QCOMPARE(log->frames[0].command().command_id(), std::string("c1"));
        QVERIFY(!log->frames[1].has_command());   // a keep-alive
        QVERIFY(!log->frames[1].has_health_diagnostics_policy());
        QCOMPARE(log->frames[2].command().type(), COMMAND_TYPE_PAUSE);
        QCOMPARE(log->frames[3].command().type(), COMMAND_TYPE_SKIP);

        const auto &sent = service.requests().front();
        QCOMPARE(sent.path, kSubscribe);
        QCOMPARE(sent.header("content-type"), QByteArray("application/connect+proto"));
        QCOMPARE(sent.header("connect-protocol-version"), QByteArray("1"));
        QCOMPARE(sent.header("authorization"), QByteArray("Device qdv_token"));
        // The client offers no message compression, so a compressed envelope from the service is
        // an error; brokenStreams() checks that side.
        QVERIFY(!sent.hasHeader("connect-accept-encoding"));
        // Even the single request message is wrapped in an envelope.
        QCOMPARE(sent.body, qavi::test::envelopeOf(subscribeRequest()));
    }

    void endOfStream_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("code");   // -1: a normal end
        QTest::addColumn<QString>("message");
        QTest::newRow("normal") << QByteArray("{}") << -1 << QString();
        QTest::newRow("normal with metadata") << QByteArray(R"({"metadata":{"x-a":["1"]}})") << -1 << QString();
        QTest::newRow("error") << qavi::test::endStreamErrorJson(ConnectCode::permissionDenied, QStringLiteral("revoked"))
                               << int(ConnectCode::permissionDenied) << QStringLiteral("revoked");
        // A code name that the client does not know becomes unknown, but the service's message is
        // kept.
        QTest::newRow("error of an unknown code") << QByteArray(R"({"error":{"code":"brand_new","message":"m"}})")
                                                  << int(ConnectCode::unknown) << QStringLiteral("m");
        // A closing envelope that cannot be parsed must not pass for a normal end. It fails with a
        // fixed message, and so does valid JSON whose metadata has the wrong shape.
        QTest::newRow("malformed") << QByteArray("{not json") << int(ConnectCode::unknown)
                                   << QStringLiteral("invalid end stream");
        QTest::newRow("metadata not a map") << QByteArray(R"({"metadata":["x"]})") << int(ConnectCode::unknown)
                                            << QStringLiteral("invalid end stream");
    }

    void endOfStream()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, code);
        QFETCH(QString, message);
        FakeConnectService service;
        // The message and the closing envelope go out in one chunk, so the reader has both at hand
        // and must still give the frame before the end.
        service.enqueue(kSubscribe,
                        FakeReply::stream({{0, qavi::test::envelopeOf(commandFrame(COMMAND_TYPE_PLAY, "c1"))
                                                   + qavi::test::endStreamEnvelope(json)}}));
        FakeApiTransport transport(service.baseUrl());
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        QTRY_VERIFY(log->ended);

        // The message before the end is delivered either way.
        QCOMPARE(log->frames.size(), std::size_t(1));
        if (code < 0) {
            QVERIFY(!log->failure);
            return;
        }
        // Empty if the stream failed with another type, so the check below also proves that the
        // failure is a ConnectError.
        const auto error = log->failureAs<ConnectError>();
        QVERIFY(error);
        QCOMPARE(int(error->code()), code);
        QCOMPARE(error->message(), message);
    }

    // An error that comes at the end of a stream carries metadata from two places: the response's
    // headers, here X-Node, and the closing envelope, here Retry-After. Both are found under
    // lower-case names.
    void endOfStreamErrorCarriesTrailers()
    {
        FakeConnectService service;
        service.enqueue(kSubscribe,
                        FakeReply::stream({{0, qavi::test::endStreamEnvelope(
                                                   R"({"error":{"code":"unavailable","message":"draining"},)"
                                                   R"("metadata":{"Retry-After":["5"]}})")}})
                            .withHeader("X-Node", "gw-1"));
        FakeApiTransport transport(service.baseUrl());
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        QTRY_VERIFY(log->ended);
        const auto error = log->failureAs<ConnectError>();
        QVERIFY(error);
        QCOMPARE(error->toString(), QStringLiteral("[unavailable] draining"));
        QVERIFY(error->metadata().contains(qMakePair(QByteArray("x-node"), QByteArray("gw-1"))));
        QVERIFY(error->metadata().contains(qMakePair(QByteArray("retry-after"), QByteArray("5"))));
    }

    // The same refusal comes in two forms: first inside the closing envelope of a stream that had
    // started, then as an error answer in place of a stream. Each must reach the transport.
    void rejectedDeviceTokenIsReportedToTheTransport()
    {
        FakeConnectService service;
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::endStreamEnvelope(qavi::test::endStreamErrorJson(
                                                               ConnectCode::unauthenticated, QStringLiteral("revoked")))}}));
        service.enqueue(kSubscribe, FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("revoked")));
        FakeApiTransport transport(service.baseUrl());
        const Credential sent{QStringLiteral("Device"), QStringLiteral("qdv_old")};
        transport.currentCredential = sent;

        for (int attempt = 0; attempt < 2; ++attempt) {
            auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
            auto log = std::make_shared<StreamLog>();
            auto reader = readAll(stream, log);
            QTRY_VERIFY(log->ended);
            const auto error = log->failureAs<ConnectError>();
            QVERIFY(error);
            QCOMPARE(error->code(), ConnectCode::unauthenticated);
            // Exactly one report for each attempt: the list holds 1 entry after the first and 2
            // after the second.
            QCOMPARE(transport.rejected.size(), std::size_t(attempt + 1));
            // The report names the credential that was sent with the call, so the transport can
            // tell which one was refused.
            QVERIFY(transport.rejected.back() == sent);
        }
    }

    void failingAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // The status alone decides here: 503 becomes unavailable, and the text of the body is not
        // used for the message.
        QTest::newRow("http status") << 503 << QByteArray("text/plain") << QByteArray("busy")
                                     << int(ConnectCode::unavailable) << QStringLiteral("HTTP 503");
        // A status of 200 is not enough; the content type must be that of a stream. The protocol's
        // own type for single answers gives internal, a foreign type gives unknown.
        QTest::newRow("unary content type") << 200 << QByteArray("application/proto") << QByteArray()
                                            << int(ConnectCode::internal)
                                            << QStringLiteral("unsupported content type application/proto");
        QTest::newRow("not the protocol's") << 200 << QByteArray("text/html") << QByteArray("<html>")
                                            << int(ConnectCode::unknown)
                                            << QStringLiteral("unsupported content type text/html");
    }

    void failingAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, message);
        FakeConnectService service;
        service.enqueue(kSubscribe, FakeReply::http(status, body, contentType));
        FakeApiTransport transport(service.baseUrl());
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        QTRY_VERIFY(log->ended);
        const auto error = log->failureAs<ConnectError>();
        QVERIFY(error);
        QCOMPARE(int(error->code()), code);
        QCOMPARE(error->message(), message);
    }

    // Three streams that start well and then break the protocol. The second and third are left
    // open, so their failure has to come from the bad envelope itself and not from the end of the
    // body.
    void brokenStreams()
    {
        FakeConnectService service;
        // Ends cleanly without the end-of-stream frame.
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelopeOf(SubscribeResponse())}}));
        // Announces a compressed message, which was never negotiated.
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelope("x", 0x01)}}, true));
        // A payload that does not decode as SubscribeResponse.
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelope(QByteArray("\x0a\x7f", 2))}}, true));
        FakeApiTransport transport(service.baseUrl());

        // The expected codes stand in the order in which the replies were queued.
        for (const ConnectCode expected : {ConnectCode::unavailable, ConnectCode::internal, ConnectCode::internal}) {
            auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
            auto log = std::make_shared<StreamLog>();
            auto reader = readAll(stream, log);
            QTRY_VERIFY(log->ended);
            const auto error = log->failureAs<ConnectError>();
            QVERIFY(error);
            QCOMPARE(error->code(), expected);
        }
    }

    void connectionLostMidStreamIsATransportFailure()
    {
        FakeConnectService service;
        // Left open after its one frame, so that the test can break the connection itself.
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelopeOf(SubscribeResponse())}}, true));
        FakeApiTransport transport(service.baseUrl());
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        // Waiting for the frame makes sure that the break comes in the middle of the body and not
        // before the answer has started.
        QTRY_COMPARE(log->frames.size(), std::size_t(1));
        service.streams().front()->abortConnection();
        QTRY_VERIFY(log->ended);
        // The network layer reports a reset mid-body either as the host closing the connection or,
        // depending on when the reset is read, as a body that just stops; the second is a stream
        // without its closing frame. Both are a lost connection, and the gateway retries both.
        if (const auto failure = log->failureAs<TransportFailure>()) {
            QCOMPARE(failure->error(), QNetworkReply::RemoteHostClosedError);
        } else {
            const auto cut = log->failureAs<ConnectError>();
            QVERIFY2(cut, "the lost connection must fail the stream");
            QCOMPARE(cut->code(), ConnectCode::unavailable);
        }
    }

    void cancellingEndsTheCall()
    {
        FakeConnectService service;
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelopeOf(SubscribeResponse())}}, true));
        FakeApiTransport transport(service.baseUrl());
        CancellationToken token;
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), token);
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        QTRY_COMPARE(log->frames.size(), std::size_t(1));
        // A QPointer, because the fake may delete its stream once the connection is gone.
        QPointer<FakeStream> server = service.streams().front();
        // Created before the cancellation, or the signal could be missed.
        QSignalSpy closed(server.data(), &FakeStream::closed);

        // The reader is waiting in next() at this point, so the cancellation has to wake it.
        token.cancel();
        QTRY_VERIFY(log->ended);
        QVERIFY(log->failureAs<OperationCancelled>());
        QTRY_COMPARE(closed.size(), 1);   // the service sees the connection go
        // Cancelling again, or reading again, changes nothing.
        token.cancel();
        // A cancelled stream goes on throwing; it must not look like one that came to a normal
        // end.
        QVERIFY(failsWith<OperationCancelled>(stream.next()));
    }

    void cancellationDropsFramesNotYetRead()
    {
        FakeConnectService service;
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelopeOf(SubscribeResponse())
                                                               + qavi::test::envelopeOf(SubscribeResponse())}},
                                                      true));
        FakeApiTransport transport(service.baseUrl());
        CancellationToken token;
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), token);
        QTRY_COMPARE(service.streams().size(), std::size_t(1));
        QTest::qWait(50);   // both frames have arrived and wait in the stream
        token.cancel();
        // Cancelling wins over frames that have already arrived: next() throws instead of handing
        // out the first of the two.
        QVERIFY(failsWith<OperationCancelled>(stream.next()));
    }

    void droppingTheStreamWakesItsReader()
    {
        FakeConnectService service;
        // Nothing is ever sent, so the reader is still in its first next() when the stream is
        // dropped.
        service.enqueue(kSubscribe, FakeReply::stream({}, true));
        FakeApiTransport transport(service.baseUrl());
        // Held by pointer, so that the test can destroy the stream while its reader is suspended.
        auto stream = std::make_unique<Subscription>(
            DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken()));
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(*stream, log);
        QTRY_COMPARE(service.streams().size(), std::size_t(1));
        // No token is cancelled here: the destructor alone must wake the reader and end the
        // request. The log is shared, so the reader can still write its outcome.
        stream.reset();
        QTRY_VERIFY(log->ended);
        QVERIFY(log->failureAs<OperationCancelled>());
        // The service may have deleted its side already or only closed it; either shows that the
        // connection was let go.
        QTRY_VERIFY(service.streams().front().isNull() || !service.streams().front()->isOpen());
    }

    void noTransferTimeoutOnTheStream()
    {
        FakeConnectService service;
        // Gaps between frames well beyond the network access's transfer time-out.
        service.enqueue(kSubscribe, FakeReply::stream({{0, qavi::test::envelopeOf(SubscribeResponse())},
                                                       {400, qavi::test::envelopeOf(SubscribeResponse())},
                                                       {400, qavi::test::endStreamEnvelope()}}));
        FakeApiTransport transport(service.baseUrl());
        // Shorter than the gaps of 400 ms, so the call would be cut off in the first gap if this
        // limit applied to streams.
        transport.network().setTransferTimeout(150);
        auto stream = DeviceGatewayServiceClient(transport).subscribe(subscribeRequest(), CancellationToken());
        auto log = std::make_shared<StreamLog>();
        auto reader = readAll(stream, log);
        // The script alone takes about 800 ms, two gaps of 400 ms, so the limit leaves ample room.
        QTRY_VERIFY_WITH_TIMEOUT(log->ended, 5000);
        QVERIFY(!log->failure);
        QCOMPARE(log->frames.size(), std::size_t(2));
    }
};

// The test class is declared in a source file and not in a header, so its moc output has to be
// included below.
QAVI_TEST_GUILESS_MAIN(TestConnectStream)
#include "tst_connect_stream.moc"
