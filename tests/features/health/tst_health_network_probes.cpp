/*
 * Checks the gateway stream probe, which judges a snapshot, and the API probe, which sends a real
 * HTTPS request to a server on the loopback interface. A ProbeRig supplies the context, counts the
 * HTTP clients made for it and decides which certificates they trust. Network progress runs in
 * real time through the event loop, while the probes' time limits run on a manual clock, so a
 * timeout happens just when a test advances that clock. The server records its requests, which
 * lets a test tell a refused handshake from a refused answer.
 */
#include "features/health/data/health_network_probes.h"
#include "features/health/health_test_support.h"
#include "support/local_tls_server.h"
#include "support/loopback_https.h"
#include "support/task_probe.h"
#include "support/test_main.h"
#include "support/tls_test_certificates.h"

#include <QNetworkAccessManager>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// Context for one probe run. The client factory counts its calls in `clientsMade`, so a test can
// prove that a probe decided without opening a connection.
struct ProbeRig {
    ManualTime time;
    ClockHealthClock clock{time};
    HealthProbeContext context;
    int clientsMade = 0;

    // Without `trust` the client keeps its default TLS configuration.
    explicit ProbeRig(const QUrl &base, std::optional<QSslConfiguration> trust = std::nullopt)
    {
        context.clock = &clock;
        context.scheduler = &time;
        context.apiBaseUri = base;
        // `trust` is captured by value because the factory runs after the constructor has
        // returned. `this` is captured as a pointer, so the rig must stay where it is while a
        // probe can still call the factory.
        context.apiClientFactory = [this, trust] {
            ++clientsMade;
            auto client = std::make_unique<HealthHttpClient>();
            client->network = std::make_unique<QNetworkAccessManager>();
            if (trust)
                client->ssl = *trust;
            return client;
        };
    }
};

// Builds a response without a body. Each line in `extra` has to bring its own line end, since the
// last line break here closes the header block. answer(204, "No Content") gives the status line,
// Content-Length: 0 and an empty line.
QByteArray answer(int status, const QByteArray &reason, const QByteArray &extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Length: 0\r\n" + extra + "\r\n";
}

} // namespace

class TestHealthNetworkProbes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gateway_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("category");
        QTest::addColumn<qint64>("frameAgeMs"); // -1: no frame
        QTest::addColumn<int>("reason");
        // The frame is fresh here, with an age of 0, and the result is still a failure: the
        // connection state is judged before the age of the last frame.
        QTest::newRow("connecting") << int(GatewayConnectionState::connecting) << 0 << qint64(0)
                                    << int(HealthReasonCode::gatewayNotConnected);
        QTest::newRow("reconnecting") << int(GatewayConnectionState::reconnecting) << int(GatewayDisconnectCategory::network)
                                      << qint64(0) << int(HealthReasonCode::gatewayReconnecting);
        // Same state as the row above, but the disconnect category turns the reason from
        // reconnecting into rejected authentication.
        QTest::newRow("auth rejected") << int(GatewayConnectionState::reconnecting)
                                       << int(GatewayDisconnectCategory::authRejected) << qint64(0)
                                       << int(HealthReasonCode::gatewayAuthRejected);
        QTest::newRow("no frame") << int(GatewayConnectionState::connected) << 0 << qint64(-1)
                                  << int(HealthReasonCode::gatewayNotConnected);
        // The limit is inclusive. A frame exactly 30000 ms old passes and one of 30001 ms is
        // stale.
        QTest::newRow("30 s") << int(GatewayConnectionState::connected) << 0 << qint64(30000) << int(HealthReasonCode::ok);
        QTest::newRow("30.001 s") << int(GatewayConnectionState::connected) << 0 << qint64(30001)
                                  << int(HealthReasonCode::gatewayStreamStale);
        // The age of -2 is a marker and not a duration. It puts the last frame 1 ms ahead of the
        // clock, which must count as stale instead of very fresh.
        QTest::newRow("future") << int(GatewayConnectionState::connected) << 0 << qint64(-2)
                                << int(HealthReasonCode::gatewayStreamStale);
    }
    void gateway()
    {
        QFETCH(int, state);
        QFETCH(int, category);
        QFETCH(qint64, frameAgeMs);
        QFETCH(int, reason);
        ProbeRig rig(QUrl(QStringLiteral("https://api.example")));
        auto &snapshot = rig.context.gatewaySnapshot;
        snapshot.state = GatewayConnectionState(state);
        snapshot.lastDisconnectCategory = GatewayDisconnectCategory(category);
        // An age of -1 matches neither branch, so lastFrameAt stays unset although the state says
        // connected.
        if (frameAgeMs >= 0)
            snapshot.lastFrameAt = rig.time.utcNow() - std::chrono::milliseconds(frameAgeMs);
        else if (frameAgeMs == -2)
            snapshot.lastFrameAt = rig.time.utcNow() + std::chrono::milliseconds(1);
        GatewayStreamHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QVERIFY(run.done());
        QCOMPARE(int(run.value()->reason), reason);
        QCOMPARE(run.value()->status, reason == int(HealthReasonCode::ok) ? HealthProbeStatus::pass : HealthProbeStatus::fail);
        QVERIFY(!run.value()->httpStatus);
        // The rig does have an API base URL, so the empty hostname shows that the gateway result
        // does not borrow it.
        QVERIFY(run.value()->endpointHostname.isEmpty());
    }

    void apiWithoutRequest()
    {
        ApiTlsHealthProbe probe;
        // Plain HTTP is skipped, not failed. The expected hostname also shows the normal form:
        // lower case and without the port 8080.
        ProbeRig plain(QUrl(QStringLiteral("http://Local.Example:8080")));
        TaskProbe<HealthProbeResult> skipped(probe.run(plain.context, {}));
        QVERIFY(skipped.done());
        QCOMPARE(skipped.value()->reason, HealthReasonCode::apiLocalHttpSkipped);
        QCOMPARE(skipped.value()->status, HealthProbeStatus::skipped);
        QCOMPARE(skipped.value()->endpointHostname, QStringLiteral("local.example"));
        // The scheme is fine this time, but the host is an address literal. That fails as a
        // connect error before a client exists, which the count of 0 below confirms for both rigs.
        ProbeRig address(QUrl(QStringLiteral("https://10.0.0.1")));
        TaskProbe<HealthProbeResult> failed(probe.run(address.context, {}));
        QCOMPARE(failed.value()->reason, HealthReasonCode::apiConnectFailed);
        QCOMPARE(plain.clientsMade + address.clientsMade, 0);
    }

    void apiAnswers_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("httpStatus");
        QTest::newRow("204") << answer(204, "No Content") << int(HealthReasonCode::ok) << 204;
        // A client that followed the redirect would report what happened at the new location. The
        // expected 301 proves that the first answer is the one judged.
        QTest::newRow("301 not followed") << answer(301, "Moved", "Location: https://localhost:1/elsewhere\r\n")
                                          << int(HealthReasonCode::apiLivezStatusRejected) << 301;
        QTest::newRow("503") << answer(503, "Unavailable") << int(HealthReasonCode::apiLivezStatusRejected) << 503;
        // The body is 100000 bytes long. The row makes sure that a large answer to a good status
        // still ends as ok.
        QTest::newRow("long body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(100000, 'x'))
                                   << int(HealthReasonCode::ok) << 200;
    }
    void apiAnswers()
    {
        QFETCH(QByteArray, response);
        QFETCH(int, reason);
        QFETCH(int, httpStatus);
        // One call creates the server certificate and a client configuration that trusts it. Both
        // ends must use the same `tls` object, or the handshake fails.
        const auto tls = LoopbackTls::create();
        LocalTlsServer server({tls.serverCertificate}, tls.serverKey);
        server.respond = [response](const QByteArray &) { return response; };
        // The port is known once the server runs, so the rig and its URL have to be made after
        // this line.
        const quint16 port = server.start();
        ProbeRig rig(QUrl(QStringLiteral("https://localhost:%1").arg(port)), tls.clientConfiguration());
        ApiTlsHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(int(run.value()->reason), reason);
        QCOMPARE(*run.value()->httpStatus, httpStatus);
        QCOMPARE(run.value()->endpointHostname, QStringLiteral("localhost"));
        // Exactly one request: neither the rejected statuses nor the redirect lead to a second
        // one.
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().startsWith("GET /livez HTTP/1.1"));
    }

    void apiEndlessBodyTimesOut()
    {
        const auto tls = LoopbackTls::create();
        LocalTlsServer server({tls.serverCertificate}, tls.serverKey);
        // Announces 100000 bytes and sends 3, so the headers are complete while the body never is.
        server.respond = [](const QByteArray &) { return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc"); };
        const quint16 port = server.start();
        ProbeRig rig(QUrl(QStringLiteral("https://localhost:%1").arg(port)), tls.clientConfiguration());
        ApiTlsHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        // Real time for the headers and the three bytes to arrive. The clock is then moved while
        // the probe waits for the rest of the body, not before the answer has begun.
        QTest::qWait(300);
        QVERIFY(!run.done());
        rig.time.advance(std::chrono::seconds(4));
        QTRY_VERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::apiResponseTimedOut);
        // The server did send a 200, but an answer that was never completed must not leave a
        // status in the result.
        QVERIFY(!run.value()->httpStatus);
    }

    void apiSelfSignedCertificate()
    {
        const auto self = makeSelfSigned(loopbackServerProfile());
        LocalTlsServer server({self.certificate}, self.key);
        server.respond = [](const QByteArray &) { return answer(204, "No Content"); };
        const quint16 port = server.start();
        // A second, unrelated set of certificates. The client has a working trust configuration
        // that simply does not cover this server.
        const auto trustSomeoneElse = LoopbackTls::create().clientConfiguration();
        ProbeRig rig(QUrl(QStringLiteral("https://localhost:%1").arg(port)), trustSomeoneElse);
        ApiTlsHealthProbe probe;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, {}));
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(run.value()->reason, HealthReasonCode::apiCertificateInvalid);
        QCOMPARE(run.value()->status, HealthProbeStatus::fail);
        // The handshake fails before HTTP starts, so the request must never reach the server.
        QVERIFY(server.requests().isEmpty());
    }

    void apiCancelled()
    {
        SilentTcpServer silent;
        const quint16 port = silent.start();
        ProbeRig rig(QUrl(QStringLiteral("https://localhost:%1").arg(port)));
        ApiTlsHealthProbe probe;
        HealthCancellationToken token;
        TaskProbe<HealthProbeResult> run(probe.run(rig.context, token));
        // Waits for the TCP connection, so the cancellation hits a request that is under way and
        // not one that has yet to start.
        QTRY_COMPARE_WITH_TIMEOUT(silent.connections(), 1, 10000);
        token.cancel();
        QTRY_VERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::cancelled);
        QVERIFY(run.value()->endpointHostname.isEmpty());
        // The result alone is not enough: cancelling must also close the socket, which the server
        // sees as a disconnect.
        QTRY_COMPARE_WITH_TIMEOUT(silent.disconnected(), 1, 10000);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthNetworkProbes)
#include "tst_health_network_probes.moc"
