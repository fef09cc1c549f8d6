/*
 * Tests the gateway client from its plain helpers up to whole conversations with a fake service. A
 * stream test sets the service's replies, starts listening, pumps the event loop until a state
 * shows, then moves virtual time and compares snapshots, events and recorded requests. Network
 * events need the event loop to run, while the client's delays and limits follow the virtual
 * clock, so a drop must be visible before the clock is advanced to the next attempt. The unary
 * tests queue replies per path, await the call and then look at what was sent. Tests that need a
 * client build their own rig, so no state passes between them.
 */
#include "core/async/errors.h"
#include "core/network/transport_failure.h"
#include "core/utils/argument_error.h"
#include "features/gateway/domain/app_process_identity.h"
#include "features/gateway/domain/gateway_disconnect_classification.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include "gateway_test_kit.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QTest>

#include <system_error>

using namespace qavi;
using namespace qavi::music::v1;
using namespace std::chrono_literals;
using qavi::test::FakeReply;
using qavi::test::FakeStream;
using qavi::test::GatewayRig;
using qavi::test::pumpUntil;

// Qt Test stores table values by meta type, and both types are columns in the tables below. The
// macro has to stand at global scope, outside the namespaces of the types.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(qavi::GatewayDisconnectCategory)

namespace {

// Ends in a slash so that a method name can be appended directly: kPath + u"PublishLogs" is the
// full request path. The Subscribe path comes complete from the test kit.
const QString kPath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/");

// The message type can't be deduced from the bytes, so the caller names it, as in
// parsed<SubscribeRequest>(...). Empty bytes give a message with its fields at their defaults.
template<typename Message>
Message parsed(const QByteArray &bytes)
{
    Message message;
    // Protobuf takes the length as int while QByteArray counts in qsizetype, hence the narrowing;
    // the requests in these tests are far below that limit.
    message.ParseFromArray(bytes.constData(), int(bytes.size()));
    return message;
}

// The result is positive when `to` is the later time. duration_cast cuts toward zero, so a part
// below one millisecond would be dropped.
std::chrono::milliseconds between(UtcTime from, UtcTime to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// Only the id and the state are filled in. The id is what the support tests compare to see that
// the session in the answer reached the caller.
SupportSession session(const std::string &id)
{
    SupportSession value;
    value.set_id(id);
    value.set_state(SUPPORT_SESSION_STATE_ACTIVE);
    return value;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot without that ending, which then runs once per row; renaming one of the pair without the
// other breaks the link.
class TestGatewayClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The identity is 16 bytes written as a UUID in lower-case hex, with the version and variant
    // bits overwritten whatever the input holds.
    void processIdentity()
    {
        // All zeros and all ones show that the fixed bits are both set and cleared: byte 6 turns
        // from 00 into 40 and from ff into 4f, byte 8 from 00 into 80 and from ff into bf.
        QCOMPARE(createAppProcessIdentity(QByteArray(16, '\0')), QStringLiteral("00000000-0000-4000-8000-000000000000"));
        QCOMPARE(createAppProcessIdentity(QByteArray(16, '\xff')), QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
        // Distinct bytes show the order as well: byte 6 goes from 66 to 46, while byte 8 stays 88
        // because its top two bits are already 10.
        QCOMPARE(createAppProcessIdentity(QByteArray::fromHex("00112233445566778899aabbccddeeff")),
                 QStringLiteral("00112233-4455-4677-8899-aabbccddeeff"));
        // One byte short is refused with an exception, not padded.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, createAppProcessIdentity(QByteArray(15, 'x')));

        // The variant fixes two bits and leaves two free, so that digit may be 8, 9, a or b; the
        // version digit is exactly 4.
        const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY(form.match(appProcessIdentity()).hasMatch());
        QCOMPARE(appProcessIdentity(), appProcessIdentity());   // once per process
    }

    // The successive delays of the defaults, for many seeds: 0.5–1, 1–2, 2–4, 4–8, 8–16 s, then
    // 15–30 s; reset() starts again.
    void backoffDelays()
    {
        // Each pair is half the ceiling and the ceiling, in milliseconds. The ceiling doubles from
        // 1 s: 1, 2, 4, 8, 16, and then 32, which the 30 s maximum cuts to 30, so the sixth pair
        // is 15000 to 30000 and repeats.
        const std::vector<std::pair<int, int>> bounds{{500, 1000}, {1000, 2000}, {2000, 4000}, {4000, 8000},
                                                      {8000, 16000}, {15000, 30000}, {15000, 30000}};
        // The delay is drawn from a range, so a single seed could stay inside the bounds by luck;
        // many seeds also probe values near the edges.
        for (std::uint64_t seed = 0; seed < 200; ++seed) {
            ReconnectBackoff backoff(1s, 30s, seed);
            // The second round only passes if reset() worked: without it the first delay would be
            // 15 s or more against an upper bound of 1 s.
            for (int round = 0; round < 2; ++round) {
                for (const auto &[low, high] : bounds) {
                    const auto delay = backoff.next().count();
                    QVERIFY2(delay >= low && delay <= high, qPrintable(QString::number(delay)));
                }
                backoff.reset();
            }
        }
        // Far past the clamp of the shift the ceiling stays at the maximum.
        ReconnectBackoff backoff(1s, 30s, 1);
        // Doubling 1 s a hundred times doesn't fit in 64 bits, so this goes well beyond the point
        // where an unlimited shift would break.
        for (int i = 0; i < 100; ++i)
            backoff.next();
        // The attempt count goes on rising after the ceiling has stopped growing.
        QCOMPARE(backoff.attempt(), 100);
        // This is the 101st delay. A ceiling that wrapped to something small, zero or negative
        // would fall below 15 s here.
        QVERIFY(backoff.next() >= 15000ms);
        // The same seed gives the same delays.
        ReconnectBackoff a(1s, 30s, 42), b(1s, 30s, 42);
        // backoffOverHttp depends on this: it predicts the client's waits with a second
        // ReconnectBackoff built from the same seed.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(a.next(), b.next());
    }

    void classification_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<GatewayDisconnectCategory>("category");
        // `error` is taken by value with its own type, because make_exception_ptr stores the
        // static type it is given. Passing a base class reference would slice the exception and
        // the classifier could no longer tell the rows apart.
        const auto row = [](const char *name, auto error, GatewayDisconnectCategory category) {
            QTest::newRow(name) << std::make_exception_ptr(error) << category;
        };
        using C = GatewayDisconnectCategory;
        // A time-out can come in three forms, as a local TimeoutError, as a network reply error or
        // as the service's deadline_exceeded, and all three must land in the same category.
        row("time-out", TimeoutError(), C::timeout);
        row("network time-out", TransportFailure(QNetworkReply::TimeoutError, QStringLiteral("t")), C::timeout);
        row("permission denied", ConnectError(ConnectCode::permissionDenied, QStringLiteral("revoked")), C::authRejected);
        row("unauthenticated", ConnectError(ConnectCode::unauthenticated, {}), C::authRejected);
        row("deadline exceeded", ConnectError(ConnectCode::deadlineExceeded, {}), C::timeout);
        // Of the Connect codes in this table only unavailable counts as a network problem;
        // internal and not_found are answers from a service that was reached, and stay unknown.
        row("unavailable", ConnectError(ConnectCode::unavailable, {}), C::network);
        row("internal", ConnectError(ConnectCode::internal, {}), C::unknown);
        row("not found", ConnectError(ConnectCode::notFound, {}), C::unknown);
        // A TransportFailure is network trouble unless it carries the time-out code, as in the
        // second row.
        row("connection refused", TransportFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("r")), C::network);
        row("HTTP failure", TransportFailure(QNetworkReply::ProtocolFailure, QStringLiteral("p")), C::network);
        // std::system_error is itself a std::runtime_error, and a plain runtime_error is unknown
        // in the last row. The more specific type therefore has to be recognised first.
        row("socket call", std::system_error(std::make_error_code(std::errc::connection_reset)), C::network);
        // A stream that ended in good order has its own exception type and is not blamed on the
        // network.
        row("closed", GatewayConnectionClosed(), C::unknown);
        row("anything else", std::runtime_error("x"), C::unknown);
    }

    void classification()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(GatewayDisconnectCategory, category);
        // The classifier gets an exception_ptr, so it works on a stored error and needs no active
        // catch block around the call.
        QCOMPARE(classifyGatewayDisconnect(error), category);
    }

    // copyWith() takes the fields to change by name and carries over the rest, so a chain of
    // copies gathers what has happened on the connection.
    void snapshotCopies()
    {
        const auto initial = GatewayConnectionSnapshot::initial(QStringLiteral("id"));
        QCOMPARE(initial.state, GatewayConnectionState::connecting);
        QVERIFY(!initial.lastFrameAt && !initial.lastCommandAt && !initial.lastKeepaliveAt);
        QCOMPARE(initial.lastDisconnectCategory, GatewayDisconnectCategory::none);
        QVERIFY(!initial.periodicHealthEnabled);
        const UtcTime at = test::ManualTime::defaultStart();
        // lastFrameAt is set here and left out of the next copy, which must still show it. Leaving
        // a field out means "unchanged", not "clear it".
        const auto framed = initial.copyWith({.state = GatewayConnectionState::connected, .lastFrameAt = at});
        const auto dropped = framed.copyWith({.state = GatewayConnectionState::reconnecting,
                                              .lastDisconnectCategory = GatewayDisconnectCategory::network});
        QCOMPARE(dropped.lastFrameAt, std::optional<UtcTime>(at));   // a time once set stays
        QCOMPARE(dropped.clientInstanceId, QStringLiteral("id"));
        QCOMPARE(dropped.lastDisconnectCategory, GatewayDisconnectCategory::network);
    }

    // The text has the form hours:minutes:seconds.microseconds, with minutes and seconds padded to
    // two digits, the fraction to six and the hours not padded. So 1500 ms reads 0:00:01.500000
    // and the lone 7 us of the last case reads .000007.
    void idleErrorText()
    {
        QCOMPARE(gatewayIdleErrorText(25s), QStringLiteral("no stream event within 0:00:25.000000"));
        QCOMPARE(gatewayIdleErrorText(1500ms), QStringLiteral("no stream event within 0:00:01.500000"));
        QCOMPARE(gatewayIdleErrorText(3h + 2min + 1s + 7us), QStringLiteral("no stream event within 3:02:01.000007"));
    }

    // The stream opens with the device credential and the process identity; frames move the
    // snapshot; commands reach the listener after the connected callback.
    void streamEstablished()
    {
        GatewayRig rig;
        // The stream starts without frames and is held open, so the test decides when each frame
        // arrives.
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        rig.listen();
        // The state is already connecting before the event loop has run, so this holds without
        // waiting for the network.
        QCOMPARE(rig.state(), GatewayConnectionState::connecting);
        QPointer<FakeStream> stream = rig.openStream(0);
        QVERIFY(stream);

        const test::RecordedRequest request = rig.service.requestsTo(test::kSubscribePath).front();
        // The header is the scheme and the token of the credential that the rig's constructor put
        // on the transport, joined by a space.
        QCOMPARE(request.header("authorization"), QByteArray("Device qdv_device_token"));
        QCOMPARE(QString::fromStdString(parsed<SubscribeRequest>(request.message()).client_instance_id()),
                 test::kTestInstanceId);

        // The first frame carries a command: connected first, then the command.
        rig.time.advance(2s);
        // The clock stands still until the next advance, so the time read here is exactly the one
        // the client stamps on the frame, however long the delivery takes in real time. Moving 2 s
        // first keeps it apart from the start time.
        const UtcTime first = rig.time.utcNow();
        stream->send(test::envelopeOf(test::commandFrame("c1")));
        // Two events are expected from one frame, since the connected callback is triggered by the
        // first frame and not by the opening of the stream.
        QVERIFY(pumpUntil([&] { return rig.events.size() == 2; }));
        QCOMPARE(rig.events, (std::vector<QString>{QStringLiteral("connected"), QStringLiteral("command:c1")}));
        auto snapshot = rig.client->connectionSnapshot();
        QCOMPARE(snapshot.state, GatewayConnectionState::connected);
        QCOMPARE(snapshot.lastFrameAt, std::optional<UtcTime>(first));
        QCOMPARE(snapshot.lastCommandAt, std::optional<UtcTime>(first));
        // A frame with a command counts as a frame and as a command, but not as a keep-alive.
        QVERIFY(!snapshot.lastKeepaliveAt);
        QVERIFY(rig.logged(QStringLiteral("gateway.client"), QStringLiteral("gateway subscribe stream established")));

        // A frame with only a policy is a keep-alive; connected is not called again.
        rig.time.advance(5s);
        const UtcTime second = rig.time.utcNow();
        stream->send(test::envelopeOf(test::policyFrame(true)));
        // A policy frame adds nothing to rig.events, so the wait looks at the snapshot instead.
        QVERIFY(pumpUntil([&] { return rig.client->connectionSnapshot().periodicHealthEnabled; }));
        snapshot = rig.client->connectionSnapshot();
        QCOMPARE(snapshot.lastKeepaliveAt, std::optional<UtcTime>(second));
        // The keep-alive time moved on by 5 s while the command time stays where the first frame
        // put it.
        QCOMPARE(snapshot.lastCommandAt, std::optional<UtcTime>(first));
        QCOMPARE(snapshot.clientInstanceId, test::kTestInstanceId);
        // Two envelopes leave in one write, so the client has to split them itself. The keep-alive
        // adds no event, which is why the count goes from 2 to 3 only.
        stream->send(test::envelopeOf(test::keepaliveFrame()) + test::envelopeOf(test::commandFrame("c2")));
        QVERIFY(pumpUntil([&] { return rig.events.size() == 3; }));
        QCOMPARE(rig.events.back(), QStringLiteral("command:c2"));
        QVERIFY(rig.client->connectionSnapshot().periodicHealthEnabled);   // kept until a policy says otherwise

        // Cancelling publishes nothing more and releases the stream.
        const auto published = rig.snapshots.size();
        // The number of snapshots is taken before shutdown(), so a snapshot published by the
        // shutdown itself would be noticed too.
        test::await(rig.client->shutdown());
        // The QPointer turns null if the stream object is deleted, so either a deleted or a closed
        // stream counts as released.
        QVERIFY(pumpUntil([&] { return !stream || !stream->isOpen(); }));
        // One minute is longer than the longest back-off of 30 s. A reconnect left scheduled would
        // fire here and show up as another snapshot or request.
        rig.time.advance(1min);
        QCOMPARE(rig.snapshots.size(), published);
        QCOMPARE(rig.service.requestsTo(test::kSubscribePath).size(), std::size_t(1));
    }

    // Silence for the idle limit (short here) drops the stream as a time-out with the idle text,
    // before and after the first frame; the wait after a stream that had frames is 0.5–1 s.
    void idleDrop()
    {
        GatewayClientOptions options;
        // The limit must be in the options before the rig is built, because the rig's constructor
        // passes them to the client.
        options.streamIdleLimit = 3s;
        GatewayRig rig(options);
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        rig.listen();
        QVERIFY(rig.openStream(0));

        // Before any frame.
        rig.time.advance(2999ms);
        QCOMPARE(rig.state(), GatewayConnectionState::connecting);
        // This completes the 3000 ms. The limit fires within advance(), but the state changes only
        // after the event loop has run, hence the pump that follows.
        rig.time.advance(1ms);
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::timeout);
        const auto warning = rig.lastRecord(QStringLiteral("gateway subscribe dropped; will reconnect"));
        QVERIFY(warning);
        QCOMPARE(warning->level, qavi::LogLevel::warn);
        QCOMPARE(warning->tag, QStringLiteral("gateway.client"));
        // The idle limit surfaces as a Connect error with the code deadline_exceeded, which is how
        // the classifier arrives at the time-out category.
        QCOMPARE(warning->error, std::optional<QString>(QStringLiteral("[deadline_exceeded] no stream event within 0:00:03.000000")));

        // First attempt failed without frames: 0.5–1 s.
        rig.time.advance(499ms);
        // One connecting snapshot is the first attempt alone: 499 ms is just below the shortest
        // possible wait.
        QCOMPARE(rig.count(GatewayConnectionState::connecting), 1);
        rig.time.advance(501ms);
        // 499 + 501 ms make up the longest first wait of 1000 ms, so the attempt has started
        // whatever the seed drew. Nothing is pumped in between, as the snapshot is published while
        // the clock moves.
        QCOMPARE(rig.count(GatewayConnectionState::connecting), 2);
        QPointer<FakeStream> stream = rig.openStream(1);
        QVERIFY(stream);
        stream->send(test::envelopeOf(test::keepaliveFrame()));
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::connected; }));

        // Frames keep it alive; then silence drops it.
        rig.time.advance(2s);
        // This frame comes 2 s after the previous one, inside the limit, and must start the 3 s
        // anew.
        stream->send(test::envelopeOf(test::keepaliveFrame()));
        const UtcTime last = rig.time.utcNow();
        // Comparing the keep-alive time proves that the second frame was processed. The state
        // would not tell, since it was connected before.
        QVERIFY(pumpUntil([&] { return rig.client->connectionSnapshot().lastKeepaliveAt == last; }));
        rig.time.advance(2999ms);
        // A limit that the frame did not re-arm has fired by now (3 s after the first frame): its
        // cancellation ends the stream only once the event loop has run, so run it before looking.
        QVERIFY(!pumpUntil([&] { return rig.state() != GatewayConnectionState::connected; }, 300));
        QCOMPARE(rig.state(), GatewayConnectionState::connected);
        QVERIFY(stream && stream->isOpen());
        // Now 3 s have passed since the second frame and 5 s since the first.
        rig.time.advance(1ms);
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::timeout);
        QVERIFY(pumpUntil([&] { return !stream || !stream->isOpen(); }));

        // The frame reset the back-off: again 0.5–1 s (the first delay of a fresh sequence).
        const UtcTime droppedAt = rig.time.utcNow();
        // One second covers the whole range of a first delay. Had the failed first attempt still
        // counted, the wait would come from the 1 to 2 s range.
        rig.time.advance(1s);
        QCOMPARE(rig.count(GatewayConnectionState::connecting), 3);
        // The rig notes the virtual time at which connecting was published, so the gap is the
        // drawn delay and not the full second that was advanced.
        const auto gap = between(droppedAt, rig.attemptStarts().back());
        QVERIFY2(gap >= 500ms && gap <= 1000ms, qPrintable(QString::number(gap.count())));
        test::await(rig.client->shutdown());
    }

    // A refusing service: the delays follow the seeded sequence exactly (0.5–1, 1–2, 2–4, 4–8,
    // 8–16, then 15–30 s); a frame starts the sequence again.
    void backoffOverHttp()
    {
        GatewayRig rig;
        // A default reply answers one attempt after another, so the loop below needs no reply
        // queued per round.
        rig.service.setDefault(test::kSubscribePath,
                               FakeReply::error(ConnectCode::unavailable, QStringLiteral("maintenance")));
        // A twin of the client's own back-off. The seed 7 is the one the rig sets when the options
        // carry none; changing it there without changing it here breaks the exact comparison
        // below.
        ReconnectBackoff expected(1s, 30s, 7);
        const std::vector<std::pair<int, int>> bounds{{500, 1000}, {1000, 2000}, {2000, 4000}, {4000, 8000},
                                                      {8000, 16000}, {15000, 30000}, {15000, 30000}};
        rig.listen();
        for (const auto &[low, high] : bounds) {
            // The running attempt is already in this count: listen() started it in the first
            // round, and the advance at the end of the round before did in later ones.
            const int attempts = int(rig.attemptStarts().size());
            // The state is connecting at this point, so the wait really sees the new failure and
            // not the one of the previous round.
            QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
            QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::network);
            // The wait begins at this virtual time, since the clock hasn't moved since the attempt
            // began.
            const UtcTime failedAt = rig.time.utcNow();
            // The two advances add up to the upper bound: 499 + 501 = 1000 in the first round,
            // 14999 + 15001 = 30000 in the last. After the first no attempt may have begun; after
            // the second exactly one must have.
            rig.time.advance(std::chrono::milliseconds(low - 1));
            QCOMPARE(int(rig.attemptStarts().size()), attempts);
            rig.time.advance(std::chrono::milliseconds(high - low + 1));
            QCOMPARE(int(rig.attemptStarts().size()), attempts + 1);
            const auto delay = between(failedAt, rig.attemptStarts().back());
            // next() is called once per round to keep the twin in step with the client; a further
            // call would shift the later comparisons.
            QCOMPARE(delay, expected.next());
            QVERIFY(delay.count() >= low && delay.count() <= high);
        }

        // The service is back: a frame resets the sequence, and the next drop waits 0.5–1 s.
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        // The reply is changed after the last refusal has been seen and before the clock moves, so
        // the next attempt is the first to get a stream.
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        // The sequence has reached its ceiling, so only the full 30 s makes certain that the
        // attempt starts.
        rig.time.advance(30s);
        // The index is 0 because the refused attempts opened no stream.
        QPointer<FakeStream> stream = rig.openStream(0);
        QVERIFY(stream);
        stream->send(test::envelopeOf(test::keepaliveFrame()));
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::connected; }));
        stream->finish();
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        // The service ended the stream properly, which is unknown and not network, as for the
        // closed connection in the classification table.
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::unknown);
        const UtcTime droppedAt = rig.time.utcNow();
        const auto starts = rig.attemptStarts().size();
        // One second is enough only after a reset; the old sequence would wait at least 15 s here.
        rig.time.advance(1s);
        QCOMPARE(rig.attemptStarts().size(), starts + 1);
        const auto gap = between(droppedAt, rig.attemptStarts().back());
        QVERIFY(gap >= 500ms && gap <= 1000ms);
        test::await(rig.client->shutdown());
    }

    // How the service ended a stream decides the category the snapshot shows.
    void dropCategoryOverHttp_data()
    {
        // `how` picks the case of the switch below, so the numbers in the rows and the case labels
        // must be changed together.
        QTest::addColumn<int>("how");
        QTest::addColumn<GatewayDisconnectCategory>("category");
        // Tells whether the drop is to be logged as a warning. A clean end of stream is the one
        // row where it must not be.
        QTest::addColumn<bool>("warned");
        QTest::newRow("permission denied") << 0 << GatewayDisconnectCategory::authRejected << true;
        QTest::newRow("unauthenticated") << 1 << GatewayDisconnectCategory::authRejected << true;
        QTest::newRow("unavailable") << 2 << GatewayDisconnectCategory::network << true;
        QTest::newRow("internal") << 3 << GatewayDisconnectCategory::unknown << true;
        QTest::newRow("HTTP 502") << 4 << GatewayDisconnectCategory::network << true;
        QTest::newRow("end of stream in the stream") << 5 << GatewayDisconnectCategory::unknown << false;
        QTest::newRow("error in the end frame") << 6 << GatewayDisconnectCategory::authRejected << true;
    }

    void dropCategoryOverHttp()
    {
        QFETCH(int, how);
        QFETCH(GatewayDisconnectCategory, category);
        QFETCH(bool, warned);
        GatewayRig rig;
        // Cases 5 and 6 send this frame ahead of the end, so there the client has been connected
        // before it drops; the other cases fail without a frame.
        const auto frame = test::envelopeOf(test::keepaliveFrame());
        switch (how) {
        case 0:
            rig.service.enqueue(test::kSubscribePath, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("revoked")));
            break;
        case 1:
            rig.service.enqueue(test::kSubscribePath, FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("who")));
            break;
        case 2:
            rig.service.enqueue(test::kSubscribePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
            break;
        case 3:
            rig.service.enqueue(test::kSubscribePath, FakeReply::error(ConnectCode::internal, QStringLiteral("bug")));
            break;
        case 4:
            rig.service.enqueue(test::kSubscribePath, FakeReply::http(502, "bad gateway"));
            break;
        case 5:
            rig.service.enqueue(test::kSubscribePath, FakeReply::stream({{0, frame + test::endStreamEnvelope()}}));
            break;
        case 6:
            // Here the error travels in the closing envelope of a stream that had begun normally.
            // It must give the same category as the direct refusal in case 0.
            rig.service.enqueue(test::kSubscribePath,
                                FakeReply::stream({{0, frame + test::endStreamEnvelope(test::endStreamErrorJson(
                                                           ConnectCode::permissionDenied, QStringLiteral("gone")))}}));
            break;
        }
        rig.listen();
        // The clock is never advanced in this test, so the client stays in its wait and doesn't
        // make a second attempt, for which no reply is queued.
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, category);
        // The comparison works both ways: it fails on a missing warning and also on one that
        // shouldn't be there.
        QCOMPARE(rig.logged(QStringLiteral("gateway.client"), QStringLiteral("gateway subscribe dropped; will reconnect")),
                 warned);
        test::await(rig.client->shutdown());
    }

    // A connection cut in the middle of an envelope: nothing half-read is delivered, the client
    // reconnects and the next stream works.
    void streamCutMidEnvelope_data()
    {
        QTest::addColumn<bool>("abortConnection");
        QTest::newRow("connection reset") << true;
        QTest::newRow("answer ended") << false;
    }

    void streamCutMidEnvelope()
    {
        QFETCH(bool, abortConnection);
        GatewayRig rig;
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        rig.listen();
        QPointer<FakeStream> first = rig.openStream(0);
        QVERIFY(first);
        first->send(test::envelopeOf(test::commandFrame("whole")));
        QVERIFY(pumpUntil([&] { return rig.events.size() == 2; }));
        // Dividing by two rounds down, so the end of the envelope is missing whatever its size.
        const QByteArray cut = test::envelopeOf(test::commandFrame("half"));
        first->send(cut.left(cut.size() / 2));
        if (abortConnection) {
            // Let the half envelope leave before the reset.
            QTest::qWait(30);
            first->abortConnection();
        } else {
            // The answer ends without the closing envelope. At HTTP level nothing went wrong, so
            // the client has to notice for itself that the stream is incomplete.
            first->endWithoutFrame();
        }
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        // Both ways of cutting count as network, unlike the proper end in backoffOverHttp, which
        // is unknown.
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::network);

        // The whole command reset the back-off, so the wait is a first delay of at most 1 s.
        rig.time.advance(1s);
        QPointer<FakeStream> second = rig.openStream(1);
        QVERIFY(second);
        second->send(test::envelopeOf(test::commandFrame("next")));
        QVERIFY(pumpUntil([&] { return rig.events.size() == 4; }));
        // The connected callback comes once for each of the two streams, and "command:half"
        // appears nowhere: the rest of the cut envelope isn't joined with bytes of the next
        // stream.
        QCOMPARE(rig.events, (std::vector<QString>{QStringLiteral("connected"), QStringLiteral("command:whole"),
                                                   QStringLiteral("connected"), QStringLiteral("command:next")}));
        test::await(rig.client->shutdown());
    }

    // A listener that throws is a failure of the attempt, which is then retried.
    void throwingListener()
    {
        GatewayRig rig;
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        int calls = 0;
        // listen() is called on the client directly, without a connected callback, which is
        // optional.
        rig.client->listen([&](const DeviceCommand &) {
            if (++calls == 1)
                throw std::runtime_error("listener broke");
        });
        QPointer<FakeStream> first = rig.openStream(0);
        QVERIFY(first);
        first->send(test::envelopeOf(test::commandFrame("c1")));
        QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        QCOMPARE(rig.client->connectionSnapshot().lastDisconnectCategory, GatewayDisconnectCategory::unknown);
        // The exception's own text ends up in the log record, so a broken listener can be told
        // from a network drop although both are retried.
        QCOMPARE(rig.lastRecord(QStringLiteral("gateway subscribe dropped; will reconnect"))->error,
                 std::optional<QString>(QStringLiteral("listener broke")));
        rig.time.advance(1s);
        QVERIFY(rig.openStream(1));
        // A client listens once. The second call throws even though a failure and a reconnect lie
        // in between, as the first listener is still in force.
        QVERIFY_THROWS_EXCEPTION(StateError, rig.client->listen({}));
        test::await(rig.client->shutdown());
    }

    // Destroying the client mid-stream or mid-wait ends the call and leaves nothing running.
    void destroyedWhileRunning_data()
    {
        QTest::addColumn<bool>("duringBackoff");
        QTest::newRow("while streaming") << false;
        QTest::newRow("while waiting to reconnect") << true;
    }

    void destroyedWhileRunning()
    {
        QFETCH(bool, duringBackoff);
        GatewayRig rig;
        rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true));
        rig.listen();
        QPointer<FakeStream> stream = rig.openStream(0);
        QVERIFY(stream);
        // Ending the stream brings the client into its wait with a reconnect timer pending, which
        // is the other state it can be destroyed in.
        if (duringBackoff) {
            stream->finish();
            QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
        }
        // The client goes away without shutdown(). From here on the rig's state() and listen()
        // must not be called, since both go through this pointer.
        rig.client.reset();
        QVERIFY(pumpUntil([&] { return !stream || !stream->isOpen(); }));
        rig.time.advance(1min);
        // Gives a request that was wrongly started by the advance a chance to go out before the
        // requests are counted.
        QCoreApplication::processEvents();
        QCOMPARE(rig.service.requestsTo(test::kSubscribePath).size(), std::size_t(1));
        // Timers have to be cancelled with the client and not merely do nothing when they fire.
        QCOMPARE(rig.time.pendingTimerCount(), 0);
    }

    // The unary calls: what each sends, and what it makes of failures.
    void neverFailingWrappers()
    {
        GatewayRig rig;
        const QString state = kPath + u"PublishState";
        const QString consent = kPath + u"ReportDeviceTelemetryConsent";
        const QString logs = kPath + u"PublishLogs";

        // publishState.
        rig.service.enqueue(state, FakeReply::message(PublishStateResponse()));
        // Replies are handed out in the order they were queued: the first call succeeds and the
        // second fails.
        rig.service.enqueue(state, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        DeviceState deviceState;
        deviceState.set_client_instance_id(test::kTestInstanceId.toStdString());
        test::await(rig.client->publishState(deviceState));
        // Checked between the two calls, so the warning found afterwards can only come from the
        // second.
        QVERIFY(!rig.logged(QStringLiteral("gateway.client"),
                            QStringLiteral("gateway publishState failed (will retry on next heartbeat)")));
        // The failure doesn't reach the caller as an exception; the warning is its only trace.
        test::await(rig.client->publishState(deviceState));
        const auto stateWarning =
            rig.lastRecord(QStringLiteral("gateway publishState failed (will retry on next heartbeat)"));
        QVERIFY(stateWarning && stateWarning->level == qavi::LogLevel::warn && stateWarning->tag == u"gateway.client");
        QCOMPARE(stateWarning->error, std::optional<QString>(QStringLiteral("[unavailable] down")));
        // front() is the request of the first, successful call. The instance id in it was set by
        // the test in the state it passed.
        QCOMPARE(parsed<PublishStateRequest>(rig.service.requestsTo(state).front().message()).state().client_instance_id(),
                 test::kTestInstanceId.toStdString());

        // reportTelemetryConsent.
        rig.service.enqueue(consent, FakeReply::message(ReportDeviceTelemetryConsentResponse()));
        rig.service.enqueue(consent, FakeReply::http(500, "oops"));
        // The revision is 2^53 + 1, the first whole number a double can't hold. On a detour
        // through floating point it would arrive as 9007199254740992 and the comparison below
        // would fail.
        QVERIFY(test::await(rig.client->reportTelemetryConsent(9'007'199'254'740'993LL, DEVICE_TELEMETRY_CONSENT_STATE_GRANTED)));
        const auto report = parsed<ReportDeviceTelemetryConsentRequest>(rig.service.requestsTo(consent).front().message());
        QCOMPARE(report.revision(), 9'007'199'254'740'993LL);
        QCOMPARE(report.state(), DEVICE_TELEMETRY_CONSENT_STATE_GRANTED);
        // The caller didn't pass this id; the client adds its own.
        QCOMPARE(QString::fromStdString(report.client_instance_id()), test::kTestInstanceId);
        // Failure is reported as false, so the caller can tell it apart without catching anything.
        QVERIFY(!test::await(rig.client->reportTelemetryConsent(2, DEVICE_TELEMETRY_CONSENT_STATE_DENIED)));
        const auto consentWarning = rig.lastRecord(QStringLiteral("gateway telemetry consent report failed"));
        QVERIFY(consentWarning && consentWarning->level == qavi::LogLevel::warn && consentWarning->tag == u"gateway.client");

        // publishLogs: delivered with the service's live flag; a failure is dropped, still live.
        PublishLogsResponse notLive;
        notLive.set_live(false);
        rig.service.enqueue(logs, FakeReply::message(notLive));
        rig.service.enqueue(logs, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("no")));
        std::vector<LogLine> lines(2);
        lines[0].set_message("one");
        lines[1].set_message("two");
        // The first value says whether the batch was delivered, the second whether the service
        // still wants live logs. A batch can be delivered and still be the last one wanted.
        QCOMPARE(test::await(rig.client->publishLogs(lines, 3)), (GatewayLogDelivery{true, false}));
        const auto batch = parsed<PublishLogsRequest>(rig.service.requestsTo(logs).front().message());
        QCOMPARE(batch.lines_size(), 2);
        QCOMPARE(batch.dropped(), 3);
        QCOMPARE(QString::fromStdString(batch.client_instance_id()), test::kTestInstanceId);
        // After a failure the service's wish is unknown, so the live flag stays true and one lost
        // batch doesn't end live logging.
        QCOMPARE(test::await(rig.client->publishLogs(lines, 0)), (GatewayLogDelivery{false, true}));
        const auto logsWarning = rig.lastRecord(QStringLiteral("gateway publishLogs failed (batch dropped)"));
        // This warning carries the tag gateway.livelog, while the other two wrappers log under
        // gateway.client.
        QVERIFY(logsWarning && logsWarning->level == qavi::LogLevel::warn && logsWarning->tag == u"gateway.livelog");
    }

    // publishLogs gives up after 10 s (virtual) and aborts the call.
    void publishLogsBounded()
    {
        GatewayRig rig;
        const QString logs = kPath + u"PublishLogs";
        // The answer is held back well beyond the limit, so that only the limit can end the call.
        rig.service.enqueue(logs, FakeReply::message(PublishLogsResponse()).withDelay(60'000));
        // Empty as long as the call is running, which separates "not finished" from a finished
        // call that failed.
        std::optional<GatewayLogDelivery> result;
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
        // frame. `call` is therefore a named local that outlives the suspended coroutine.
        auto call = [&]() -> Task<> {
            auto publication = rig.client->publishLogs({}, 0);
            result = co_await std::move(publication);
        };
        // The call is started and kept without waiting for it, because the test has to move the
        // clock while it runs.
        auto running = coInvoke(call);
        // The request must have reached the service before the clock moves; otherwise there would
        // be no connection whose closing could be seen at the end.
        QVERIFY(pumpUntil([&] { return rig.service.requestsTo(logs).size() == 1; }));
        rig.time.advance(9999ms);
        QVERIFY(!result);
        // 9999 + 1 ms is the limit to the millisecond.
        rig.time.advance(1ms);
        QVERIFY(pumpUntil([&] { return result.has_value(); }));
        QCOMPARE(*result, (GatewayLogDelivery{false, true}));
        QCOMPARE(rig.lastRecord(QStringLiteral("gateway publishLogs failed (batch dropped)"))->error,
                 std::optional<QString>(QStringLiteral("Operation timed out")));
        // Shows that the request was really given up and not left open until the late answer.
        QVERIFY(pumpUntil([&] { return rig.service.closedConnections() >= 1; }));
    }

    void supportWrappers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("rejected");       // a Connect error not_found instead of the answer
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("failure");

        // Builds the QByteArray from pointer and length, which copies the bytes; the string they
        // come from is gone when the lambda returns.
        const auto bytes = [](const auto &message) {
            const std::string s = message.SerializeAsString();
            return QByteArray(s.data(), qsizetype(s.size()));
        };
        RespondSupportSessionResponse respond;
        *respond.mutable_session() = session("s1");
        EndSupportSessionResponse end;
        *end.mutable_session() = session("s1");
        GetSupportSessionResponse get;
        *get.mutable_session() = session("s1");
        PublishCommandResultResponse result;
        result.mutable_result()->set_command_id("c1");
        // Holds a server time but no session. That is a valid answer, and the test expects an
        // empty session in the result.
        ReconcileSupportSessionResponse reconcile;
        *reconcile.mutable_server_time() = music::v1::toTimestamp(test::ManualTime::defaultStart() + 90s);
        // The reverse: a session without the server time, which the client must refuse.
        ReconcileSupportSessionResponse reconcileWithoutTime;
        *reconcileWithoutTime.mutable_session() = session("s1");

        // A Connect error reads as its code in brackets followed by the message.
        const QString notFound = QStringLiteral("[not_found] no such session");
        // Qt Test turns the plain string literals into QString, which fits the QString columns.
        // "<no failure>" is the text test::failureText gives when nothing was thrown.
        QTest::newRow("respond") << "RespondSupportSession" << false << bytes(respond) << "<no failure>";
        QTest::newRow("respond without session") << "RespondSupportSession" << true << QByteArray() << notFound;
        QTest::newRow("respond, no session in the answer")
            << "RespondSupportSession" << false << bytes(RespondSupportSessionResponse()) << "support response omitted session";
        QTest::newRow("end") << "EndSupportSession" << false << bytes(end) << "<no failure>";
        QTest::newRow("end error") << "EndSupportSession" << true << QByteArray() << notFound;
        QTest::newRow("end, no session in the answer")
            << "EndSupportSession" << false << bytes(EndSupportSessionResponse()) << "support end omitted session";
        QTest::newRow("get") << "GetSupportSession" << false << bytes(get) << "<no failure>";
        // For this method an answer without a session means there is none, and is no failure. The
        // respond and end methods treat the same gap as an error.
        QTest::newRow("get, none") << "GetSupportSession" << false << bytes(GetSupportSessionResponse()) << "<no failure>";
        QTest::newRow("get error") << "GetSupportSession" << true << QByteArray() << notFound;
        QTest::newRow("reconcile") << "ReconcileSupportSession" << false << bytes(reconcile) << "<no failure>";
        QTest::newRow("reconcile error") << "ReconcileSupportSession" << true << QByteArray() << notFound;
        QTest::newRow("reconcile without server time")
            << "ReconcileSupportSession" << false << bytes(reconcileWithoutTime) << "support reconciliation omitted server time";
        QTest::newRow("command result") << "PublishCommandResult" << false << bytes(result) << "<no failure>";
        QTest::newRow("command result error") << "PublishCommandResult" << true << QByteArray() << notFound;
        QTest::newRow("command result, none in the answer")
            << "PublishCommandResult" << false << bytes(PublishCommandResultResponse()) << "support command result omitted result";
    }

    void supportWrappers()
    {
        QFETCH(QString, method);
        QFETCH(bool, rejected);
        QFETCH(QByteArray, answer);
        QFETCH(QString, failure);
        GatewayRig rig;
        const QString path = kPath + method;
        rig.service.enqueue(path, rejected
                                      ? FakeReply::error(ConnectCode::notFound, QStringLiteral("no such session"))
                                      : FakeReply::bytes(answer));
        // Puts the local clock at start + 5 s, while the reconcile answer says start + 90 s, so a
        // mix-up of local and server time would show.
        rig.time.advance(5s);
        // The call and the look at the request are kept apart because `run` may throw in the
        // failure rows, while `check` has to hold in those too.
        std::function<void()> run;
        std::function<void()> check;
        if (method == u"RespondSupportSession") {
            run = [&] {
                // In a failure row await() throws, so the comparison after it is reached only when
                // a value came back.
                const auto value = test::await(rig.client->respondSupportSession(
                    QStringLiteral("s1"), true, {SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL}));
                QCOMPARE(value.id(), std::string("s1"));
            };
            check = [&] {
                const auto sent = parsed<RespondSupportSessionRequest>(rig.service.requestsTo(path).front().message());
                QCOMPARE(sent.session_id(), std::string("s1"));
                QVERIFY(sent.approve());
                QCOMPARE(sent.approved_scopes_size(), 1);
            };
        } else if (method == u"EndSupportSession") {
            run = [&] {
                const auto value = test::await(
                    rig.client->endSupportSession(SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE, QStringLiteral("s1")));
                QCOMPARE(value.id(), std::string("s1"));
            };
            check = [&] {
                const auto sent = parsed<EndSupportSessionRequest>(rig.service.requestsTo(path).front().message());
                QCOMPARE(sent.reason(), SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE);
                QCOMPARE(QString::fromStdString(sent.client_instance_id()), test::kTestInstanceId);
            };
        } else if (method == u"GetSupportSession") {
            run = [&] {
                const auto value = test::await(rig.client->getSupportSession(QStringLiteral("s1")));
                // An answer without a session serialises to zero bytes, so an empty `answer`
                // stands for "none". The error row has an empty one as well, but there the call
                // throws before this comparison.
                QCOMPARE(value.has_value(), !answer.isEmpty());
            };
            check = [&] {
                const auto sent = parsed<GetSupportSessionRequest>(rig.service.requestsTo(path).front().message());
                QCOMPARE(sent.session_id(), std::string("s1"));
            };
        } else if (method == u"ReconcileSupportSession") {
            run = [&] {
                const auto value = test::await(rig.client->reconcileSupportSession());
                // serverTime is taken from the answer and receivedAt from the client's clock,
                // which the caller can use together to relate the two.
                QCOMPARE(value.serverTime, test::ManualTime::defaultStart() + 90s);
                QCOMPARE(value.receivedAt, rig.time.utcNow());
                QVERIFY(!value.session);
            };
            check = [&] {
                const auto sent = parsed<ReconcileSupportSessionRequest>(rig.service.requestsTo(path).front().message());
                QCOMPARE(QString::fromStdString(sent.client_instance_id()), test::kTestInstanceId);
            };
        } else {
            run = [&] {
                CommandResult result;
                result.set_command_id("c1");
                const auto value = test::await(rig.client->publishCommandResult(result));
                QCOMPARE(value.command_id(), std::string("c1"));
            };
            check = [&] {
                const auto sent = parsed<PublishCommandResultRequest>(rig.service.requestsTo(path).front().message());
                QCOMPARE(sent.result().command_id(), std::string("c1"));
            };
        }
        // Runs the call and compares the text of what it threw, so success and failure rows go
        // through the same line.
        QCOMPARE(test::failureText(run), failure);
        // Also runs after an expected failure: the request has to be right even if the service
        // rejects it or answers incompletely.
        check();
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated .moc has to be included here, after
// the class definition; without it the meta-object code would be missing at link time.
QAVI_TEST_GUILESS_MAIN(TestGatewayClient)
#include "tst_gateway_client.moc"
