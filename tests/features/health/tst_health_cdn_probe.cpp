/*
 * Drives the signed audio CDN probe from track choice through authorization to a ranged HTTP
 * request, and checks the reason, status, byte count and hostname it reports. Probe tests build a
 * fresh CdnRig, queue an authorization where one is needed, may install a reply handler, and then
 * poll the run while the Qt event loop serves both ends. The probe's clock is manual, so its
 * deadlines pass when a test advances time, whereas the QTRY waits use real time. The order of
 * track sources is tested on its own, without a network.
 */
#include "features/health/data/health_cdn_probe.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// The content server's own URLs carry an IP address as host, which the probe turns down before
// connecting. Only the host changes here; scheme, port and path stay as they were.
QUrl onLocalhost(QUrl url)
{
    url.setHost(QStringLiteral("localhost"));
    return url;
}

// The context points back at clock and time, and its lambdas capture this, so a rig must stay at
// one address while in use. Declaration order matters too: clock binds to time while the rig is
// being constructed.
struct CdnRig {
    ManualTime time;
    ClockHealthClock clock{time};
    LocalContentNetwork network;
    FakeAuthorizations authorizations;
    HealthProbeContext context;
    // Outlives its runs: a probe's run reads the probe after its first suspension.
    SignedAudioCdnHealthProbe probe;
    // Lets a test prove that a run ended before it built any HTTP client.
    int accessesMade = 0;
    // Read through a lambda when the selector asks, so a test can change it after construction.
    QString selected = QStringLiteral("trk-1");

    CdnRig()
    {
        network.start();
        // One file is longer than the 1024 bytes the probe requests and one is shorter, so a
        // ranged read is ended by the range in one case and by the end of the file in the other.
        network.files["/audio/trk-1.mp3"] = testAudio(5000);
        network.files["/audio/short.mp3"] = testAudio(300);
        context.clock = &clock;
        context.scheduler = &time;
        context.trackSelector = std::make_shared<CompositeHealthTrackSelector>(
            std::vector<CompositeHealthTrackSelector::Source>{[this] { return std::optional<QString>(selected); }},
            CompositeHealthTrackSelector::AsyncSource{});
        // The client must be given the fixture's own CA, or the TLS handshake with the local
        // server would fail before any HTTP status arrived.
        context.cdnAccessFactory = [this] {
            ++accessesMade;
            AudioTrustBundle bundle;
            bundle.extraCaCertificates = {network.caCertificate()};
            return std::make_shared<HealthCdnAccess>(
                std::make_unique<AudioHttpClient>(time, time, createAudioSecurityContext(bundle)), authorizations, time, time);
        };
    }
    // The answer is issued for trk-1 whatever the path, because that is the track the rig selects
    // by default.
    void authorize(const QString &path)
    {
        authorizations.answers.push_back(authorizationFor(QStringLiteral("trk-1"), onLocalhost(network.url(path))));
    }
    TaskProbe<HealthProbeResult> run(HealthCancellationToken token = {})
    {
        return TaskProbe<HealthProbeResult>(probe.run(context, token));
    }
};

// With no body the reply has no pieces at all, not one empty piece.
ContentReply status(int code, QByteArray body = {})
{
    ContentReply reply;
    reply.status = code;
    if (!body.isEmpty())
        reply.pieces = {body};
    return reply;
}

} // namespace

class TestHealthCdnProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Sources are asked in list order and the first usable id wins; the asynchronous source is a
    // last resort.
    void selectorOrder()
    {
        int asked = 0;
        const auto make = [&](std::optional<QString> a, std::optional<QString> b, std::optional<QString> c,
                              std::optional<QString> d) {
            return CompositeHealthTrackSelector(
                {[a] { return a; }, [b] { return b; }, [c] { return c; }},
                [&asked, d]() -> Task<std::optional<QString>> {
                    ++asked;
                    co_return d;
                });
        };
        auto nowPlaying = make(QStringLiteral("np"), QStringLiteral("q"), QStringLiteral("pin"), QStringLiteral("cat"));
        QCOMPARE(TaskProbe<std::optional<HealthTrackSelection>>(nowPlaying.select()).value()->value().trackId, QStringLiteral("np"));
        // A null string inside a filled optional is passed over just like nullopt, so the selector
        // must look at the text and not just at has_value().
        auto queue = make(QString(), QStringLiteral("q"), QStringLiteral("pin"), QStringLiteral("cat"));
        QCOMPARE(TaskProbe<std::optional<HealthTrackSelection>>(queue.select()).value()->value().trackId, QStringLiteral("q"));
        auto pinned = make(std::nullopt, std::nullopt, QStringLiteral("pin"), QStringLiteral("cat"));
        QCOMPARE(TaskProbe<std::optional<HealthTrackSelection>>(pinned.select()).value()->value().trackId, QStringLiteral("pin"));
        // The first three selectors all had "cat" on offer, yet a usable earlier source kept the
        // asynchronous one from being asked.
        QCOMPARE(asked, 0);
        auto catalogue = make(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("cat"));
        QCOMPARE(TaskProbe<std::optional<HealthTrackSelection>>(catalogue.select()).value()->value().trackId, QStringLiteral("cat"));
        auto none = make(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        QVERIFY(!TaskProbe<std::optional<HealthTrackSelection>>(none.select()).value()->has_value());
        // One call for the selector that found "cat" and one for the selector that found nothing.
        QCOMPARE(asked, 2);
    }

    void noTrack()
    {
        CdnRig rig;
        // Blanks alone do not count as a track id.
        rig.selected = QStringLiteral("  ");
        auto run = rig.run();
        QTRY_VERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::cdnNoTrackAvailable);
        QCOMPARE(run.value()->status, HealthProbeStatus::skipped);
        QCOMPARE(rig.accessesMade, 0);
    }

    // A byte count of -1 means the row makes no claim about bytesRead, while 0 is a real
    // expectation.
    void answers_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("bytes");
        QTest::newRow("206") << "range" << int(HealthReasonCode::ok) << 206 << 1024;
        QTest::newRow("short file") << "short" << int(HealthReasonCode::ok) << 206 << 300;
        // The handler sends all 5000 bytes, but the probe counts no more than the 1024 it asked
        // for.
        QTest::newRow("200 ignores range") << "whole" << int(HealthReasonCode::cdnRangeIgnored) << 200 << 1024;
        // A single 403 leads to a second request, and the reported status is that of the second
        // reply.
        QTest::newRow("403 then 206") << "403 once" << int(HealthReasonCode::ok) << 206 << 1024;
        QTest::newRow("403 twice") << "403" << int(HealthReasonCode::cdnSignedUrlRejected) << 403 << -1;
        QTest::newRow("416") << "416" << int(HealthReasonCode::cdnRangeRejected) << 416 << -1;
        QTest::newRow("empty 206") << "empty" << int(HealthReasonCode::cdnEmptyRange) << 206 << 0;
    }
    void answers()
    {
        QFETCH(QString, scenario);
        QFETCH(int, reason);
        QFETCH(int, httpStatus);
        QFETCH(int, bytes);
        CdnRig rig;
        rig.authorize(scenario == QLatin1String("short") ? QStringLiteral("/audio/short.mp3") : QStringLiteral("/audio/trk-1.mp3"));
        int calls = 0;
        rig.network.handler = [&](const ContentRequest &request) -> std::optional<ContentReply> {
            // Counting before the checks makes the first request number 1, the one that "403 once"
            // refuses.
            ++calls;
            if (scenario == QLatin1String("whole"))
                return status(200, testAudio(5000));
            if (scenario == QLatin1String("403") || (scenario == QLatin1String("403 once") && calls == 1))
                return status(403);
            if (scenario == QLatin1String("416"))
                return status(416);
            if (scenario == QLatin1String("empty")) {
                ContentReply reply = status(206);
                reply.headers = {{"Content-Range", "bytes 0-1023/5000"}};
                // The range announced, then a body that ends before its first byte.
                reply.contentLength = false;
                reply.closeAfterPieces = true;
                return reply;
            }
            // Scenarios without a canned reply, and the second request of "403 once", get the real
            // file with its range honoured.
            return rig.network.serveFile(request);
        };
        auto run = rig.run();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(int(run.value()->reason), reason);
        QCOMPARE(*run.value()->httpStatus, httpStatus);
        if (bytes >= 0)
            QCOMPARE(*run.value()->bytesRead, qint64(bytes));
        QCOMPARE(run.value()->endpointHostname, QStringLiteral("localhost"));
        // Both ends of an HTTP range are inclusive, so 0-1023 is 1024 bytes.
        QVERIFY(rig.network.requests().first().headers.value("range") == "bytes=0-1023");
    }

    void ipAddressIsRejectedWithoutARequest()
    {
        CdnRig rig;
        // Bypasses authorize() so that the URL keeps its IP address host.
        rig.authorizations.answers.push_back(authorizationFor(QStringLiteral("trk-1"), rig.network.url(QStringLiteral("/audio/trk-1.mp3"))));
        auto run = rig.run();
        QTRY_VERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::cdnSignedUrlRejected);
        // The reason is the same as for a repeated 403, so the empty request list is what shows
        // that the URL itself was refused.
        QVERIFY(rig.network.requests().isEmpty());
    }

    void silentCdnTimesOut()
    {
        CdnRig rig;
        rig.authorize(QStringLiteral("/audio/trk-1.mp3"));
        rig.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.silent = true;
            return reply;
        };
        auto run = rig.run();
        // Time may move only once the request has reached the server; advanced sooner, the
        // deadline would hit an earlier stage, such as connecting.
        QTRY_COMPARE_WITH_TIMEOUT(rig.network.requests().size(), 1, 10000);
        rig.time.advance(std::chrono::seconds(4));
        QTRY_VERIFY(run.done());
        QCOMPARE(run.value()->reason, HealthReasonCode::cdnResponseTimedOut);
        QCOMPARE(run.value()->endpointHostname, QStringLiteral("localhost"));
        // The hostname is known from the URL, but no status line ever came, so the status stays
        // unset.
        QVERIFY(!run.value()->httpStatus);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthCdnProbe)
#include "tst_health_cdn_probe.moc"
