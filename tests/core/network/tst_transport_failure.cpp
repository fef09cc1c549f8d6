/*
 * Checks how network failures are sorted into a TransportFailureKind and judged retryable. Data
 * tables first feed hand-built exceptions to classifyTransportFailure and
 * isRetryableTransportError; the later tests get their failures from real sockets on loopback or a
 * real name look-up. There a reply from TimedNetworkAccess goes through finish(), which waits for
 * its end and turns it into a TransportFailureBase, and make() wraps that for the same two
 * functions. The sockets run in real time while the connect limit follows a ManualTime, so a test
 * reaches the limit by advancing the clock, not by waiting.
 */
#include "core/async/errors.h"
#include "core/network/audio_http_client.h"
#include "core/network/connect_error.h"
#include "core/network/timed_network_access.h"
#include "core/network/transport_failure.h"
#include "support/local_tls_server.h"
#include "support/manual_time.h"
#include "support/test_main.h"
#include "support/tls_test_certificates.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <netdb.h>
#include <system_error>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::ManualTime;

// Qt's meta-type system carries the values of QTest columns and QFETCH. The macro has to stand
// outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(qavi::TransportFailureKind)

namespace {

// The exception is stored under the static type E, so a derived failure passed as its base would
// be sliced to the base.
template<typename E>
std::exception_ptr make(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// A ConnectError that carries the failure below it as its cause.
template<typename Cause>
std::exception_ptr connectErrorWithCause(ConnectCode code, Cause cause)
{
    try {
        try {
            throw cause;
        } catch (...) {
            // throw_with_nested captures the exception being handled, so it has to run inside this
            // handler; elsewhere the cause would be empty. What it throws derives from both
            // ConnectError and std::nested_exception, so a handler for ConnectError still matches
            // it.
            std::throw_with_nested(ConnectError(code, QStringLiteral("call failed")));
        }
    } catch (...) {
        // Keeps the combined type that was thrown, cause included; copying the error out as a
        // ConnectError would lose the cause.
        return std::current_exception();
    }
    // Not reached, since the inner handler always throws; it only gives the function a return on
    // its last path.
    return {};
}

// Waits (really, briefly) for a reply to end and returns its failure.
TransportFailureBase finish(QNetworkReply *reply)
{
    // A reply that has already ended does not emit finished again, so a spy set up now would wait
    // the full 10 s for nothing.
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The wait runs the event loop, which the sockets need to make progress. Its 10 s are real
        // time, whatever the ManualTime says. QVERIFY cannot be used in a function that returns a
        // value, hence the abort.
        if (!finished.wait(10000))
            qFatal("reply did not finish");
    }
    return TimedNetworkAccess::failureOf(*reply);
}

} // namespace

// Each slot ending in _data fills the table for the slot of the same name, which runs once per
// row. The loopback tests each build their own clock, network access and server, so no state
// passes from one to the next.
class TestTransportFailure : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void retryAndKindOfFailureValues_data()
    {
        // Column names and types must match the QFETCH lines below, and each row must stream its
        // values in this order.
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<TransportFailureKind>("kind");
        using K = TransportFailureKind;
        using E = QNetworkReply::NetworkError;

        // A null exception_ptr must not be rethrown, so both functions have to answer for it
        // before they look inside.
        QTest::newRow("no error") << std::exception_ptr() << false << K::other;
        // Without a cause, the kind of a ConnectError is other whatever its code; the code alone
        // decides the retry. This row and the next three are retryable, the four after them are
        // not.
        QTest::newRow("connect unavailable, no cause")
            << make(ConnectError(ConnectCode::unavailable, {})) << true << K::other;
        QTest::newRow("connect deadline exceeded")
            << make(ConnectError(ConnectCode::deadlineExceeded, {})) << true << K::other;
        QTest::newRow("connect internal") << make(ConnectError(ConnectCode::internal, {})) << true << K::other;
        QTest::newRow("connect unknown") << make(ConnectError(ConnectCode::unknown, {})) << true << K::other;
        QTest::newRow("connect unauthenticated")
            << make(ConnectError(ConnectCode::unauthenticated, {})) << false << K::other;
        QTest::newRow("connect permission denied")
            << make(ConnectError(ConnectCode::permissionDenied, {})) << false << K::other;
        QTest::newRow("connect resource exhausted")
            << make(ConnectError(ConnectCode::resourceExhausted, {})) << false << K::other;
        QTest::newRow("connect not found") << make(ConnectError(ConnectCode::notFound, {})) << false << K::other;
        // The two answers come from different levels: the outer code unknown makes it retryable,
        // while the nested failure makes it a DNS failure.
        QTest::newRow("connect unknown caused by a failed name look-up")
            << connectErrorWithCause(ConnectCode::unknown,
                                     TransportFailureBase(E::UnknownNetworkError, QStringLiteral("resolver"), {},
                                                          EAI_NONAME))
            << true << K::dnsFailure;
        // TimeoutError on its own is retryable, as the next row shows, but under permissionDenied
        // the answer is false. The kind still comes from the cause.
        QTest::newRow("cause is not looked at for retry")
            << connectErrorWithCause(ConnectCode::permissionDenied, TimeoutError()) << false << K::timedOut;
        QTest::newRow("time-out error") << make(TimeoutError()) << true << K::timedOut;
        QTest::newRow("host not found") << make(TransportFailureBase(E::HostNotFoundError)) << true << K::dnsFailure;
        // No native code is given and the network error is unspecific, so the text has to decide,
        // whatever its case.
        QTest::newRow("socket failure with look-up text in capitals")
            << make(TransportFailureBase(E::UnknownNetworkError, QStringLiteral("Failed host LOOKUP: x")))
            << true << K::dnsFailure;
        QTest::newRow("socket failure with other code and text")
            << make(TransportFailureBase(E::RemoteHostClosedError, QStringLiteral("Connection reset by peer"), {},
                                         ECONNRESET))
            << true << K::connectFailed;
        QTest::newRow("refused") << make(TransportFailureBase(E::ConnectionRefusedError)) << true << K::connectFailed;
        QTest::newRow("reply time-out") << make(TransportFailureBase(E::TimeoutError)) << true << K::timedOut;
        // Three handshake rows tell certificate trouble from other TLS trouble: a list of SSL
        // errors is enough, the word "certificate" in the text is enough without a list, and with
        // neither the kind is tlsHandshakeFailed.
        QTest::newRow("handshake with certificate errors")
            << make(TransportFailureBase(E::SslHandshakeFailedError, QStringLiteral("SSL handshake failed"),
                                         {QSslError(QSslError::SelfSignedCertificate)}))
            << true << K::certificateInvalid;
        QTest::newRow("handshake text says CERTIFICATE")
            << make(TransportFailureBase(E::SslHandshakeFailedError, QStringLiteral("CERTIFICATE verify failed")))
            << true << K::certificateInvalid;
        QTest::newRow("handshake without certificate trouble")
            << make(TransportFailureBase(E::SslHandshakeFailedError, QStringLiteral("wrong version number")))
            << true << K::tlsHandshakeFailed;
        // Kind other does not mean final: this row and the next are retryable.
        QTest::newRow("HTTP failure") << make(TransportFailureBase(E::ServiceUnavailableError)) << true << K::other;
        QTest::newRow("protocol failure") << make(TransportFailureBase(E::ProtocolFailure)) << true << K::other;
        // The one TransportFailureBase in this table that is not retried, because the caller
        // itself ended the request.
        QTest::newRow("aborted by the caller")
            << make(TransportFailureBase(E::OperationCanceledError)) << false << K::other;
        // With the generic category the values are plain errno numbers. ETIMEDOUT is told apart
        // from a refused connection, so the errno counts and not just the exception type.
        QTest::newRow("raw socket ECONNREFUSED")
            << make(std::system_error(ECONNREFUSED, std::generic_category())) << true << K::connectFailed;
        QTest::newRow("raw socket ETIMEDOUT")
            << make(std::system_error(ETIMEDOUT, std::generic_category())) << true << K::timedOut;
        QTest::newRow("something else") << make(std::runtime_error("boom")) << false << K::other;
        QTest::newRow("cancelled") << make(OperationCancelled()) << false << K::other;
    }
    void retryAndKindOfFailureValues()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, retryable);
        QFETCH(TransportFailureKind, kind);
        // Both functions read the same exception_ptr, so neither may depend on the other having
        // run first.
        QCOMPARE(isRetryableTransportError(error), retryable);
        QCOMPARE(classifyTransportFailure(error), kind);
    }

    void dnsTestOfSocketFailures_data()
    {
        // An empty optional means that no native code is known, which leaves the message to
        // decide. The EAI rows have a null message instead, so there the code has to be enough.
        QTest::addColumn<std::optional<int>>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("dns");
        QTest::newRow("EAI_NONAME") << std::optional<int>(EAI_NONAME) << QString() << true;
        // EAI_NODATA is a glibc extension that netdb.h declares only with _GNU_SOURCE, which g++
        // defines by default on Linux.
        QTest::newRow("EAI_NODATA") << std::optional<int>(EAI_NODATA) << QString() << true;
        QTest::newRow("EAI_AGAIN") << std::optional<int>(EAI_AGAIN) << QString() << true;
        QTest::newRow("ECONNREFUSED") << std::optional<int>(ECONNREFUSED) << QStringLiteral("refused") << false;
        QTest::newRow("unknown host") << std::optional<int>() << QStringLiteral("Unknown Host x") << true;
        QTest::newRow("not known") << std::optional<int>() << QStringLiteral("Name or service not known") << true;
        QTest::newRow("nodename") << std::optional<int>() << QStringLiteral("nodename nor servname provided") << true;
        QTest::newRow("plain") << std::optional<int>() << QStringLiteral("Network unreachable") << false;
    }
    void dnsTestOfSocketFailures()
    {
        QFETCH(std::optional<int>, code);
        QFETCH(QString, message);
        QFETCH(bool, dns);
        QCOMPARE(isDnsFailure(code, message), dns);
    }

    void kindNames()
    {
        // The name includes the type as a prefix, so code that compares or stores these strings
        // depends on the whole form.
        QCOMPARE(transportFailureKindName(TransportFailureKind::certificateInvalid),
                 QStringLiteral("TransportFailureKind.certificateInvalid"));
        QCOMPARE(transportFailureKindName(TransportFailureKind::timedOut), QStringLiteral("TransportFailureKind.timedOut"));
    }

    // ---- Real failures on loopback ----

    void refusedPortIsConnectFailed()
    {
        ManualTime time;
        TimedNetworkAccess network(time);
        // The test relies on nothing listening on this port when the request arrives.
        const auto port = test::refusedLoopbackPort();
        const auto failure = finish(network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)))));
        QCOMPARE(failure.networkError(), QNetworkReply::ConnectionRefusedError);
        QCOMPARE(classifyTransportFailure(make(failure)), TransportFailureKind::connectFailed);
        QVERIFY(isRetryableTransportError(make(failure)));
    }

    void unresolvableHostIsDnsFailure()
    {
        ManualTime time;
        TimedNetworkAccess network(time);
        // The top-level domain .invalid is reserved and never assigned, so the look-up should fail
        // without any real host being contacted.
        const auto failure = finish(network.get(QNetworkRequest(QUrl(QStringLiteral("https://qavi-test.invalid/x")))));
        QCOMPARE(failure.networkError(), QNetworkReply::HostNotFoundError);
        QCOMPARE(classifyTransportFailure(make(failure)), TransportFailureKind::dnsFailure);
        QVERIFY(isRetryableTransportError(make(failure)));
    }

    void untrustedCertificateIsCertificateInvalid()
    {
        const auto self = test::makeSelfSigned(test::loopbackServerProfile());
        test::LocalTlsServer server({self.certificate}, self.key);
        const auto port = server.start();
        ManualTime time;
        TimedNetworkAccess network(time);
        const auto failure =
            finish(network.get(QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(port)))));
        QCOMPARE(failure.networkError(), QNetworkReply::SslHandshakeFailedError);
        // The list must survive the step from reply to failure, as it is what marks a handshake
        // failure as a certificate problem even when the text does not.
        QVERIFY(!failure.sslErrors().isEmpty());
        QCOMPARE(classifyTransportFailure(make(failure)), TransportFailureKind::certificateInvalid);
        QVERIFY(isRetryableTransportError(make(failure)));
    }

    void tlsToAPlainServerIsHandshakeFailed()
    {
        // A plain HTTP server answers the TLS hello with text: no certificate was ever seen.
        QTcpServer plain;
        // Port 0 lets the system choose a free port; serverPort() gives the chosen one only after
        // listen() has succeeded.
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        connect(&plain, &QTcpServer::newConnection, this, [&plain] {
            auto *socket = plain.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // Closing a socket with unread input can reset the connection and lose the answer,
                // so the TLS hello is read first. disconnectFromHost() then still sends what was
                // written before it closes.
                socket->readAll();
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
        });
        ManualTime time;
        TimedNetworkAccess network(time);
        const auto failure = finish(
            network.get(QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(plain.serverPort())))));
        QCOMPARE(classifyTransportFailure(make(failure)), TransportFailureKind::tlsHandshakeFailed);
        QVERIFY(isRetryableTransportError(make(failure)));
    }

    void connectionNotUpInTimeIsTimedOut()
    {
        // The server takes the TCP connection but never answers the TLS hello.
        test::SilentTcpServer server;
        const auto port = server.start();
        ManualTime time;
        auto owned = std::make_unique<TimedNetworkAccess>(time, 15s);
        TimedNetworkAccess &network = *owned;
        auto *reply = network.get(QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(port))));
        // Waits until the server has the TCP connection, so that only the unanswered TLS hello
        // keeps the request from going on when the clock moves.
        QTRY_COMPARE(server.connections(), 1);
        time.advance(14s);
        // Gives a time-out that fired too early the chance to reach the reply: at 14 s of the 15 s
        // limit it must still be running.
        QCoreApplication::processEvents();
        QVERIFY(!reply->isFinished());
        // 14 s + 1 s reaches the limit of 15 s exactly, so the limit itself already counts as too
        // late.
        time.advance(1s);
        const auto failure = finish(reply);
        QVERIFY(TimedNetworkAccess::connectTimedOut(*reply));
        // The error has to be TimeoutError and not OperationCanceledError, which the table above
        // treats as not retryable.
        QCOMPARE(failure.networkError(), QNetworkReply::TimeoutError);
        QCOMPARE(classifyTransportFailure(make(failure)), TransportFailureKind::timedOut);
        QVERIFY(isRetryableTransportError(make(failure)));

    }

    void slowAnswerAfterTheConnectionIsUpIsNotCutByTheConnectTimeout()
    {
        QTcpServer slow;
        QVERIFY(slow.listen(QHostAddress::LocalHost, 0));
        QTcpSocket *peer = nullptr;
        connect(&slow, &QTcpServer::newConnection, this, [&] { peer = slow.nextPendingConnection(); });
        ManualTime time;
        TimedNetworkAccess network(time, 15s);
        auto *reply = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(slow.serverPort()))));
        // The signal comes from the event loop, which has not run since get(), so the spy is in
        // place in time.
        QSignalSpy sent(reply, &QNetworkReply::requestSent);
        QVERIFY(sent.wait(5000));
        // Four times the connect limit of 15 s. The request has been sent by now, so the limit
        // must no longer apply.
        time.advance(60s);
        QCoreApplication::processEvents();
        QVERIFY(!reply->isFinished());
        QVERIFY(peer);
        // The body is as long as Content-Length says, so the reply can finish although the server
        // keeps the connection open.
        peer->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        finish(reply);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("ok"));
    }

    void closedAccessFailsRequestsAtOnce()
    {
        test::SilentTcpServer server;
        const auto port = server.start();
        ManualTime time;
        TimedNetworkAccess network(time);
        auto *running = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/a").arg(port))));
        // Makes sure that close() meets a request with a live connection rather than one that has
        // not started.
        QTRY_COMPARE(server.connections(), 1);
        network.close();
        QCOMPARE(finish(running).networkError(), QNetworkReply::OperationCanceledError);
        auto *later = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/b").arg(port))));
        QCOMPARE(finish(later).networkError(), QNetworkReply::OperationCanceledError);
        // Still 1: the request made after close() failed without opening a second connection.
        QCOMPARE(server.connections(), 1);
        // A retry would only meet the same closed access, so this failure must count as final.
        QVERIFY(!isRetryableTransportError(make(TimedNetworkAccess::failureOf(*later))));
    }
};

// A Q_OBJECT class defined in a .cpp file needs its generated moc code included after the class,
// as the next line does.
QAVI_TEST_GUILESS_MAIN(TestTransportFailure)
#include "tst_transport_failure.moc"
