/*
 * Checks how a failed TLS connection to an audio host is turned into a reason that can be
 * reported. The first tests feed fixed evidence to the pure classifiers. The later ones start a
 * loopback server with a certificate made for the case, pass its port through a URL to the probe,
 * and classify the evidence that comes back. The probe tries the platform's trust first and the
 * app's trust only after the platform refuses, so connection counts on the server show which steps
 * ran. The last tests send requests through the audio HTTP client itself, including one whose
 * failure its own probe then explains.
 */
#include "core/async/system_scheduler.h"
#include "core/network/audio_http_client.h"
#include "core/network/audio_tls_probe.h"
#include "core/network/timed_network_access.h"
#include "core/network/transport_failure.h"
#include "support/local_tls_server.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"
#include "support/tls_test_certificates.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::CertificateProfile;
using qavi::test::LocalTlsServer;
using qavi::test::ManualTime;
using qavi::test::TestCertificate;

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, so the types used as
// table columns are declared here, at global scope and ahead of their first use.
Q_DECLARE_METATYPE(qavi::AudioTlsProbeVerifierEvidence)
Q_DECLARE_METATYPE(qavi::AudioTlsProbeResult)
Q_DECLARE_METATYPE(std::optional<qavi::AudioTlsDiagnosticEvidence>)
Q_DECLARE_METATYPE(qavi::AudioTlsFailureCategory)

namespace {

// Builds the profile of a certificate authority. The name goes into both the common name and the
// organization, so a test that depends on what an issuer is called sees the same words in either
// field.
CertificateProfile ca(const QString &name)
{
    CertificateProfile profile;
    profile.commonName = name;
    profile.organization = name;
    profile.isCa = true;
    // Starting 30 days back keeps the authority valid for the whole life of the expired leaves
    // below, which begin 48 hours ago. Only the leaf's own dates can then fail.
    profile.validFromOffset = -std::chrono::hours(24 * 30);
    profile.validUntilOffset = std::chrono::hours(24 * 365);
    return profile;
}

// Adds the roots to a copy of the default configuration, so the default authorities stay in place
// and an empty list means the plain default trust. The process-wide default isn't changed.
QSslConfiguration trusting(const QList<QSslCertificate> &roots)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(roots);
    return config;
}

QUrl loopbackUri(quint16 port)
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/audio/track.bin?sig=x").arg(port));
}

} // namespace

// Fixture whose private slots QTest runs one by one, with each _data slot supplying the rows for
// the slot of the same name. The three authorities are made once and only read afterwards, while
// servers and probes are local to each test so that connection counts start at zero.
class TestAudioTlsProbe : public QObject {
    Q_OBJECT

    // Real time for the handshakes (each ends long before its 3 s bound on loopback).
    SystemScheduler m_scheduler;
    TestCertificate m_root;         // "Qavi Test Root": the app trusts it, the platform does not
    TestCertificate m_starfield;    // a root whose name says Starfield
    TestCertificate m_amazonInter;  // an intermediate under m_starfield whose name says Amazon

    // Mind the order: this helper takes the app's roots first, but the probe's constructor takes
    // the platform's configuration first. Leaving out the second argument gives a platform that
    // knows none of the test roots, which is what most failure cases need.
    AudioTlsProbe probeTrusting(const QList<QSslCertificate> &appRoots,
                                const QList<QSslCertificate> &platformRoots = {})
    {
        return AudioTlsProbe(trusting(platformRoots), trusting(appRoots), m_scheduler, Clock::system());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_root = test::makeSelfSigned(ca(QStringLiteral("Qavi Test Root")));
        m_starfield = test::makeSelfSigned(ca(QStringLiteral("Starfield Test Root")));
        // Signed with the key of m_starfield, so that root has to exist before this line runs.
        m_amazonInter = test::issueCertificate(ca(QStringLiteral("Amazon Test Intermediate")), m_starfield);
    }

    // ---- Pure classification ----

    void verifierEvidenceTable_data()
    {
        QTest::addColumn<AudioTlsProbeVerifierEvidence>("evidence");
        QTest::addColumn<AudioTlsProbeResult>("result");
        using V = AudioTlsCertificateValidity;
        using L = AudioTlsIssuerLineage;
        using E = AudioTlsVerifierError;
        using R = AudioTlsProbeResult;
        // Without the expired date this evidence would count as interception, as the "untrusted
        // root, unexpected issuer" row shows. The date is judged first because a wrong clock can
        // make a good certificate fail.
        QTest::newRow("expired wins over every verdict") << AudioTlsProbeVerifierEvidence{E::untrustedRoot, V::expired, L::unexpected} << R::wrongSystemTime;
        // No verifier error is given here, so the certificate's dates alone must be enough for the
        // verdict.
        QTest::newRow("not yet valid") << AudioTlsProbeVerifierEvidence{std::nullopt, V::notYetValid, L::expected} << R::wrongSystemTime;
        // The reverse case: the validity is unknown and the verifier's error alone must lead to
        // the same result.
        QTest::newRow("expiry verdict without certificate") << AudioTlsProbeVerifierEvidence{E::expired, V::unknown, L::unknown} << R::wrongSystemTime;
        QTest::newRow("host name") << AudioTlsProbeVerifierEvidence{E::hostnameMismatch, V::current, L::expected} << R::hostnameMismatch;
        // This row and the next differ only in the issuer. A broken chain is blamed on a missing
        // intermediate only when the issuer is an expected one; otherwise it is a plain rejection.
        QTest::newRow("chaining under expected issuer") << AudioTlsProbeVerifierEvidence{E::chaining, V::current, L::expected} << R::missingIntermediate;
        QTest::newRow("chaining under unexpected issuer") << AudioTlsProbeVerifierEvidence{E::chaining, V::current, L::unexpected} << R::rejected;
        // For an untrusted root the issuer decides the other way round: an unexpected one suggests
        // interception, while an expected one, in the next row, stays an unexplained rejection.
        QTest::newRow("untrusted root, unexpected issuer") << AudioTlsProbeVerifierEvidence{E::untrustedRoot, V::current, L::unexpected} << R::suspectedTlsInterception;
        QTest::newRow("untrusted root, starfield issuer") << AudioTlsProbeVerifierEvidence{E::untrustedRoot, V::current, L::expected} << R::rejected;
        QTest::newRow("nothing known") << AudioTlsProbeVerifierEvidence{} << R::rejected;
    }
    void verifierEvidenceTable()
    {
        QFETCH(AudioTlsProbeVerifierEvidence, evidence);
        QFETCH(AudioTlsProbeResult, result);
        QCOMPARE(classifyAudioTlsProbeVerifierEvidence(evidence), result);
    }

    void failureCategoryTable_data()
    {
        QTest::addColumn<std::optional<AudioTlsDiagnosticEvidence>>("evidence");
        QTest::addColumn<AudioTlsFailureCategory>("category");
        using C = AudioTlsFailureCategory;
        using S = AudioTlsVerifierSignal;
        QTest::newRow("none") << std::optional<AudioTlsDiagnosticEvidence>() << C::unclassifiedTlsFailure;
        // The second flag being true outranks the signal: the host name mismatch is ignored and
        // the category is missingKnownRoot. std::optional(...) deduces exactly the column's type,
        // which QTest requires of each value streamed into a row.
        QTest::newRow("app trust accepts") << std::optional(AudioTlsDiagnosticEvidence{true, true, S::hostnameMismatch}) << C::missingKnownRoot;
        QTest::newRow("wrong time") << std::optional(AudioTlsDiagnosticEvidence{true, false, S::wrongSystemTime}) << C::wrongSystemTime;
        QTest::newRow("interception") << std::optional(AudioTlsDiagnosticEvidence{true, false, S::suspectedTlsInterception}) << C::suspectedTlsInterception;
        QTest::newRow("intermediate") << std::optional(AudioTlsDiagnosticEvidence{true, false, S::missingIntermediate}) << C::missingIntermediate;
        QTest::newRow("host name") << std::optional(AudioTlsDiagnosticEvidence{true, false, S::hostnameMismatch}) << C::hostnameMismatch;
        // Evidence that carries no signal ends in the same category as having no evidence at all.
        QTest::newRow("no signal") << std::optional(AudioTlsDiagnosticEvidence{true, false, std::nullopt}) << C::unclassifiedTlsFailure;
    }
    void failureCategoryTable()
    {
        QFETCH(std::optional<AudioTlsDiagnosticEvidence>, evidence);
        QFETCH(AudioTlsFailureCategory, category);
        QCOMPARE(classifyAudioTlsFailure(evidence), category);
    }

    void appProbeResultsAndNormalization()
    {
        using R = AudioTlsProbeResult;
        // Success and inconclusive pass through unchanged, but a specific reason such as
        // hostnameMismatch is reduced to rejected.
        QCOMPARE(normalizeBuiltInAudioTlsProbeResult(R::succeeded), R::succeeded);
        QCOMPARE(normalizeBuiltInAudioTlsProbeResult(R::inconclusive), R::inconclusive);
        QCOMPARE(normalizeBuiltInAudioTlsProbeResult(R::hostnameMismatch), R::rejected);
        // A bare rejection explains nothing, so it yields no evidence, just like an inconclusive
        // probe. untrustedStarfieldRootIsUnexplained relies on this with a real handshake.
        QCOMPARE(audioTlsEvidenceFromAppProbe(R::rejected), std::nullopt);
        QCOMPARE(audioTlsEvidenceFromAppProbe(R::inconclusive), std::nullopt);
        QCOMPARE(audioTlsName(AudioTlsFailureCategory::missingKnownRoot),
                 QStringLiteral("AudioTlsFailureCategory.missingKnownRoot"));
    }

    void endpointFromUri()
    {
        // The URL names no port, so the endpoint must fill in 443, the https default. In the
        // second case the explicit 8443 is kept, and path and query are dropped.
        QCOMPARE(AudioTlsProbeEndpoint::fromUri(QUrl(QStringLiteral("https://cdn.example/a.mp3"))),
                 (AudioTlsProbeEndpoint{QStringLiteral("cdn.example"), 443}));
        QCOMPARE(AudioTlsProbeEndpoint::fromUri(QUrl(QStringLiteral("https://cdn.example:8443/a.mp3?x=1"))),
                 (AudioTlsProbeEndpoint{QStringLiteral("cdn.example"), 8443}));
    }

    // ---- Real handshakes on loopback ----

    void expiredCertificateIsWrongSystemTime()
    {
        // Valid from 48 to 24 hours ago, so it ran out a day ago. The app trusts the root and the
        // root is still current, which leaves the date as the only cause.
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(-std::chrono::hours(48), -std::chrono::hours(24)), m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        const auto port = server.start();
        const auto probe = probeTrusting({m_root.certificate});
        const auto evidence = test::await(probe.evidenceFor(loopbackUri(port)));
        QCOMPARE(evidence, std::optional(AudioTlsDiagnosticEvidence{true, false, AudioTlsVerifierSignal::wrongSystemTime}));
        QCOMPARE(classifyAudioTlsFailure(evidence), AudioTlsFailureCategory::wrongSystemTime);
    }

    void platformAcceptsSoNothingToExplain()
    {
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        const auto port = server.start();
        // The root is given to both sides here, so the first handshake, made with the platform's
        // trust, already succeeds.
        const auto probe = probeTrusting({m_root.certificate}, {m_root.certificate});
        const auto evidence = test::await(probe.evidenceFor(loopbackUri(port)));
        QCOMPARE(evidence, std::nullopt);
        QCOMPARE(classifyAudioTlsFailure(evidence), AudioTlsFailureCategory::unclassifiedTlsFailure);
        // One handshake only: the platform's succeeded, and it was closed at once.
        QCOMPARE(server.connections(), 1);
        // The server learns of the close through the event loop, so this count has to be polled,
        // not read once.
        QTRY_COMPARE(server.disconnected(), 1);
    }

    void platformRejectsAppAcceptsIsMissingKnownRoot()
    {
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        const auto port = server.start();
        const auto probe = probeTrusting({m_root.certificate});
        const auto evidence = test::await(probe.evidenceFor(loopbackUri(port)));
        QCOMPARE(classifyAudioTlsFailure(evidence), AudioTlsFailureCategory::missingKnownRoot);
        // Two closed connections: the platform's refused handshake, then the app's accepted one.
        // The probe must leave neither open.
        QTRY_COMPARE(server.disconnected(), 2);
    }

    void wrongHostIsHostnameMismatch()
    {
        auto profile = test::loopbackServerProfile();
        profile.commonName = QStringLiteral("cdn.other.example");
        profile.dnsNames = {QStringLiteral("cdn.other.example")};
        profile.ipAddresses.clear();
        const auto leaf = test::issueCertificate(profile, m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        const auto port = server.start();
        const auto probe = probeTrusting({m_root.certificate});
        QCOMPARE(classifyAudioTlsFailure(test::await(probe.evidenceFor(loopbackUri(port)))),
                 AudioTlsFailureCategory::hostnameMismatch);
    }

    void foreignRootIsSuspectedInterception()
    {
        // A proxy's own root, trusted by neither side, presented with the leaf.
        const auto proxyRoot = test::makeSelfSigned(ca(QStringLiteral("Office Filter Proxy CA")));
        // Sending the root along lets the verifier see a complete chain that ends in an unknown
        // authority. With the leaf alone the chain would just be incomplete, which is a different
        // verifier error.
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), proxyRoot);
        LocalTlsServer server({leaf.certificate, proxyRoot.certificate}, leaf.key);
        const auto port = server.start();
        const auto probe = probeTrusting({m_root.certificate});
        QCOMPARE(classifyAudioTlsFailure(test::await(probe.evidenceFor(loopbackUri(port)))),
                 AudioTlsFailureCategory::suspectedTlsInterception);
    }

    void untrustedStarfieldRootIsUnexplained()
    {
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), m_starfield);
        LocalTlsServer server({leaf.certificate, m_starfield.certificate}, leaf.key);
        const auto port = server.start();
        const auto probe = probeTrusting({m_root.certificate});
        // attempt makes a single handshake with the trust passed to it, so the raw result can be
        // checked before evidenceFor reduces it to nothing. The root's name counts as an expected
        // issuer, hence rejected and not suspected interception.
        QCOMPARE(test::await(probe.attempt(AudioTlsProbeEndpoint{QStringLiteral("127.0.0.1"), port},
                                           trusting({m_root.certificate}))),
                 AudioTlsProbeResult::rejected);
        const auto evidence = test::await(probe.evidenceFor(loopbackUri(port)));
        QCOMPARE(evidence, std::nullopt);
        QCOMPARE(classifyAudioTlsFailure(evidence), AudioTlsFailureCategory::unclassifiedTlsFailure);
    }

    void leafWithoutItsIntermediateIsMissingIntermediate()
    {
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), m_amazonInter);
        LocalTlsServer server({leaf.certificate}, leaf.key);  // the intermediate is not sent
        const auto port = server.start();
        // The app trusts the root above the intermediate, so the only gap in the chain is the
        // certificate the server leaves out.
        const auto probe = probeTrusting({m_starfield.certificate});
        QCOMPARE(classifyAudioTlsFailure(test::await(probe.evidenceFor(loopbackUri(port)))),
                 AudioTlsFailureCategory::missingIntermediate);

        // With the intermediate sent, the app's trust accepts the host.
        LocalTlsServer complete({leaf.certificate, m_amazonInter.certificate}, leaf.key);
        // Leaf, key and probe are the same as before; only the list the server sends has grown.
        // The platform still doesn't know the root, so the outcome moves to missingKnownRoot and
        // not to "nothing to explain".
        const auto completePort = complete.start();
        QCOMPARE(classifyAudioTlsFailure(test::await(probe.evidenceFor(loopbackUri(completePort)))),
                 AudioTlsFailureCategory::missingKnownRoot);
    }

    void stalledHandshakeIsInconclusiveAndClosedAtTheBound()
    {
        test::SilentTcpServer server;
        const auto port = server.start();
        ManualTime time;
        // ManualTime serves as both scheduler and clock, so the 3 s bound passes only when the
        // test advances it.
        const AudioTlsProbe probe(trusting({}), trusting({m_root.certificate}), time, time);
        // The outer optional says whether the probe has finished and the inner one is its answer.
        // A single optional couldn't tell "still running" from "finished without evidence".
        auto evidence = std::make_shared<std::optional<std::optional<AudioTlsDiagnosticEvidence>>>();
        // The lambda takes parameters and captures nothing, because the closure is gone after this
        // statement while the suspended coroutine keeps its parameters. The probe is passed by
        // reference and must outlive the run.
        auto run = [](const AudioTlsProbe &p, QUrl uri, decltype(evidence) out) -> Task<> {
            *out = co_await p.evidenceFor(uri);
        }(probe, loopbackUri(port), evidence);
        // Time must not move until the server has seen the connection, so that the bound is tested
        // against a handshake that is really under way.
        QTRY_COMPARE(server.connections(), 1);
        // 2999 ms must leave the probe waiting; the 1 ms that follows reaches exactly 3000 ms and
        // must end it.
        time.advance(2999ms);
        QVERIFY(!evidence->has_value());
        time.advance(1ms);
        // Platform probe inconclusive: no app probe, no evidence, and the connection is closed.
        QTRY_VERIFY(evidence->has_value());
        QCOMPARE(**evidence, std::nullopt);
        QTRY_COMPARE(server.disconnected(), 1);
        QCOMPARE(server.connections(), 1);
    }

    void unreachableHostIsInconclusive()
    {
        const auto probe = probeTrusting({m_root.certificate});
        // A refused connection never gets as far as a certificate, so it must not be reported as a
        // rejection.
        QCOMPARE(test::await(probe.attempt(AudioTlsProbeEndpoint{QStringLiteral("127.0.0.1"), test::refusedLoopbackPort()},
                                           trusting({}))),
                 AudioTlsProbeResult::inconclusive);
    }

    // ---- The audio HTTP client over the same trust ----

    void audioClientFetchesARangeOverItsTrust()
    {
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(), m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        server.respond = [](const QByteArray &head) -> QByteArray {
            // Answering 416 when the exact header line is absent makes a lost or altered Range
            // header fail the status check below.
            if (!head.contains("\r\nRange: bytes=2-5\r\n"))
                return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
            // Both ends of a byte range are inclusive: 2-5 covers 5 - 2 + 1 = 4 bytes, which
            // matches the Content-Length and the body "2345".
            return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-5/10\r\nContent-Length: 4\r\n\r\n2345";
        };
        const auto port = server.start();
        AudioTrustBundle bundle = platformTrustBundle();
        // The extra root joins the platform's bundle and has to be set before the client is
        // created from it.
        bundle.extraCaCertificates = {m_root.certificate};
        auto client = createAudioHttpClient(m_scheduler, Clock::system(), bundle);
        QVERIFY(client->trustReport().results.isEmpty());

        QNetworkRequest request(loopbackUri(port));
        request.setRawHeader("Range", "bytes=2-5");
        // The test owns the reply. Being declared after the client, it is destroyed before it.
        std::unique_ptr<QNetworkReply> reply(client->send(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
        QCOMPARE(reply->readAll(), QByteArray("2345"));
    }

    void audioClientRefusesAnUntrustedHostAndItsProbeExplainsIt()
    {
        // The client trusts the root, but the leaf expired an hour ago, so the date is what makes
        // the handshake fail.
        const auto leaf = test::issueCertificate(test::loopbackServerProfile(-std::chrono::hours(48), -std::chrono::hours(1)), m_root);
        LocalTlsServer server({leaf.certificate}, leaf.key);
        const auto port = server.start();
        AudioTrustBundle bundle = platformTrustBundle();
        bundle.extraCaCertificates = {m_root.certificate};
        auto client = createAudioHttpClient(m_scheduler, Clock::system(), bundle);
        std::unique_ptr<QNetworkReply> reply(client->send(QNetworkRequest(loopbackUri(port))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        const auto failure = TimedNetworkAccess::failureOf(*reply);
        QCOMPARE(failure.networkError(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(classifyTransportFailure(failure), TransportFailureKind::certificateInvalid);
        // The transport failure only says that the certificate is invalid. The client's own probe
        // then contacts the same URL again and narrows that down to the clock.
        QCOMPARE(classifyAudioTlsFailure(test::await(client->probe().evidenceFor(reply->url()))),
                 AudioTlsFailureCategory::wrongSystemTime);
    }

    void closedAudioClientFailsAtOnce()
    {
        auto client = createAudioHttpClient(m_scheduler, Clock::system());
        client->close();
        // Closing a second time must be harmless.
        client->close();
        QVERIFY(client->isClosed());
        std::unique_ptr<QNetworkReply> reply(client->send(QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:1/x")))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The spy is attached after send returns, and wait only counts a signal that arrives while
        // it waits. The cancelled reply must therefore emit finished later, from the event loop,
        // and not inside send.
        QVERIFY(finished.wait(1000));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    }
};

// The .moc include has to follow the class, since a Q_OBJECT class defined in a .cpp file gets its
// meta-object code from there.
QAVI_TEST_GUILESS_MAIN(TestAudioTlsProbe)
#include "tst_audio_tls_probe.moc"
