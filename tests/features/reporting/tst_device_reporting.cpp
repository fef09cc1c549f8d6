/*
 * Runs DeviceReporting against a fake service, with time moved by hand and the outbox files in a
 * temporary folder. Each test builds a Rig, starts reporting from it, then logs or enqueues
 * something and watches the queues, the requests and the files. Together they cover an ordinary
 * shutdown, one held up by a service that does not answer in time, and consent withdrawn while a
 * record is waiting.
 */
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/reporting_test_support.h"
#include "qavi/music/v1/analytics.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

const QString kPlays = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportPlays");
const QString kDownloads = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportDownloads");
const QString kClientLogs = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportClientLogs");

// Owns what the reporting object works with. The options take raw pointers to members, so a rig
// has to outlive what start() returns; the tests declare it first, and it is destroyed last.
struct Rig {
    test::InstalledLogger installed;
    // Has to stand before transport, whose initializer reads the service's base URL: members are
    // initialized in the order of declaration.
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    test::ManualTime time;
    QTemporaryDir dir;
    test::FakeTelemetryConsent consent{true};
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));

    QString folder() const { return dir.filePath(QStringLiteral("reporting")); }

    // Clock and scheduler are the same ManualTime, so a test moves timestamps and timers together
    // with one advance().
    std::unique_ptr<DeviceReporting> start()
    {
        DeviceReporting::Options options;
        options.transport = &transport;
        options.folder = folder();
        options.logger = installed.logger.scoped(provenance);
        options.consent = &consent;
        options.processLogger = &installed.logger;
        options.clock = &time;
        options.scheduler = &time;
        return test::await(DeviceReporting::start(std::move(options)));
    }

    void answerEverything(int delayMs = 0)
    {
        service.setDefault(kPlays, test::FakeReply::message(v1::BatchReportPlaysResponse()).withDelay(delayMs));
        service.setDefault(kDownloads, test::FakeReply::message(v1::BatchReportDownloadsResponse()).withDelay(delayMs));
        service.setDefault(kClientLogs, test::FakeReply::message(v1::BatchReportClientLogsResponse()).withDelay(delayMs));
    }
};

PlayReport play()
{
    PlayReport report;
    report.trackId = QStringLiteral("track-1");
    report.playedAt = UtcTime(std::chrono::seconds(1767225600));
    return report;
}

} // namespace

class TestDeviceReporting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsTheServiceAndTheSinkAndShutsThemDown()
    {
        Rig rig;
        rig.answerEverything();
        auto reporting = rig.start();
        QVERIFY(reporting->service()->isFlushTimerActive());
        QVERIFY(reporting->forwarding());
        const ScopedAppLogger device = rig.installed.logger.scoped(rig.provenance);
        device.warn(QStringLiteral("player.engine"), QStringLiteral("shipped"));
        // The warning went to the installed logger, not to the reporting object; it reaches the
        // queue because reporting forwards the logger's records while it runs.
        QCOMPARE(reporting->service()->clientLogsQueue()->size(), std::size_t(1));

        test::await(reporting->shutdown());
        QVERIFY(reporting->service()->isClosed());
        // Flushed on the way out: the reseed batches and the pending record.
        QCOMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        // Two requests: the reseed batch, then the batch with the record. The plays had nothing
        // queued, so one request was enough for them.
        QCOMPARE(rig.service.requestsTo(kClientLogs).size(), std::size_t(2));
        QVERIFY(QFile::exists(rig.folder() + u"/play_log.json"));
        QVERIFY(QFile::exists(rig.folder() + u"/download_log.json"));
        QVERIFY(QFile::exists(rig.folder() + u"/client_log.json"));
        device.warn(QStringLiteral("player.engine"), QStringLiteral("after shutdown"));
        QVERIFY(!test::readFile(rig.folder() + u"/client_log.json").contains("after shutdown"));
        // A second shutdown has to complete as well instead of waiting or failing.
        test::await(reporting->shutdown());
    }

    void aHangingFlushHoldsTheShutdownForThreeSecondsAtMost()
    {
        Rig rig;
        rig.answerEverything(60000);
        auto reporting = rig.start();
        test::await(reporting->service()->enqueuePlay(play()));
        // The request has to be under way before the shutdown begins, or there would be no hanging
        // flush to wait for.
        QTRY_COMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        bool done = false;
        auto shutdown = [&]() -> Task<> {
            co_await reporting->shutdown();
            done = true;
        };
        // Kept as a running task, because awaiting it here would leave nobody to move the time
        // forward.
        auto running = shutdown();
        // One millisecond short of the limit the shutdown still waits; the next one makes it 3000
        // and lets it finish.
        rig.time.advance(std::chrono::milliseconds(2999));
        QVERIFY(!done);
        rig.time.advance(std::chrono::milliseconds(1));
        QTRY_VERIFY(done);
        QVERIFY(reporting->service()->isClosed());
        QTRY_VERIFY(!reporting->service()->playsUploader()->inProgress());
        // The play waits in its file for the next start.
        const auto stored = parseOutboxFile(test::readFile(rig.folder() + u"/play_log.json"), "plays");
        QVERIFY(stored);
        QCOMPARE(stored->entries.size(), std::size_t(1));
    }

    void withdrawnConsentEmptiesTheClientLogs()
    {
        Rig rig;
        auto reporting = rig.start();
        rig.installed.logger.scoped(rig.provenance).warn(QStringLiteral("player.engine"), QStringLiteral("stored"));
        QCOMPARE(reporting->service()->clientLogsQueue()->size(), std::size_t(1));
        rig.consent.set(false);
        // Polled, since the queue is emptied in reaction to the consent's signal and may finish
        // later than set() returns.
        QTRY_COMPARE(reporting->service()->clientLogsQueue()->size(), std::size_t(0));
        QVERIFY(!reporting->service()->clientLogsUploader()->inProgress());
        reporting->service()->dispose();
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceReporting)
#include "tst_device_reporting.moc"
