#include "core/storage/atomic_file.h"
#include "features/reporting/data/reporting_payloads.h"
#include "features/reporting/data/reporting_service.h"
#include "features/reporting/data/reporting_wire.h"
#include "features/reporting/data/telemetry_forwarding.h"
#include "features/reporting/reporting_test_support.h"
#include "qavi/music/v1/analytics.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
namespace v1 = qavi::music::v1;
using test::readFile;

namespace {

const QString kPlays = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportPlays");
const QString kDownloads = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportDownloads");
const QString kClientLogs = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportClientLogs");

template<typename Response>
test::FakeReply ack(std::int64_t through)
{
    Response response;
    response.set_acked_through_seq(through);
    return test::FakeReply::message(response);
}

template<typename Request>
Request decoded(const test::RecordedRequest &request)
{
    Request message;
    const QByteArray bytes = request.message();
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size())))
        qFatal("request does not decode");
    return message;
}

// One device's reporting over the fake service, in a fresh folder, on virtual time.
struct Rig {
    explicit Rig(bool consent = true) : consentGranted(consent) {}

    test::InstalledLogger installed;
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    test::ManualTime time;
    QTemporaryDir dir;
    bool consentGranted;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    std::shared_ptr<ReportingService> reporting;

    QString folder() const { return dir.filePath(QStringLiteral("reporting")); }
    QString file(const QString &name) const { return folder() + u'/' + name; }

    // Outbox files that need no reseed (as after an earlier run).
    void seedEmptyOutboxes()
    {
        QVERIFY(ensurePrivateDirectory(folder()) == std::nullopt);
        QVERIFY(test::writeFile(file(ReportingService::kPlaysFile), R"({"lastSeq":0,"plays":[]})"));
        QVERIFY(test::writeFile(file(ReportingService::kDownloadsFile), R"({"lastSeq":0,"downloads":[]})"));
        QVERIFY(test::writeFile(file(ReportingService::kClientLogsFile), R"({"lastSeq":0,"clientLogs":[]})"));
    }

    void build()
    {
        ReportingService::Options options;
        options.transport = &transport;
        options.folder = folder();
        options.logger = installed.logger.scoped(provenance);
        options.clientLogsAllowed = [this] { return consentGranted; };
        options.clock = &time;
        options.scheduler = &time;
        reporting = test::await(ReportingService::build(std::move(options)));
    }

    ~Rig()
    {
        if (reporting)
            reporting->dispose();
    }
};

PlayReport play(const QString &trackId)
{
    PlayReport report;
    report.channelId = QStringLiteral("channel-1");
    report.playedAt = UtcTime(std::chrono::seconds(1767225600)); // 2026-01-01T00:00:00Z
    report.playedMs = 15000;
    report.sessionId = QStringLiteral("session-1");
    report.trackId = trackId;
    report.wasOffline = true;
    return report;
}

} // namespace

class TestReportingService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void buildingLoadsTheThreeOutboxesOfTheFolder()
    {
        Rig rig;
        QVERIFY(ensurePrivateDirectory(rig.folder()) == std::nullopt);
        QVERIFY(test::writeFile(rig.file(ReportingService::kPlaysFile),
                                R"({"lastSeq":9,"plays":[{"seq":9,"payload":{"trackId":"t"}}]})"));
        rig.build();
        QCOMPARE(rig.reporting->playsQueue()->size(), std::size_t(1));
        QVERIFY(!rig.reporting->playsQueue()->needsReseed());
        QVERIFY(rig.reporting->downloadsQueue()->needsReseed());
        QCOMPARE(rig.reporting->clientLogsQueue()->capacity(), std::optional<std::size_t>(2000));
        QCOMPARE(rig.reporting->clientLogsQueue()->entryKey(), std::string("clientLogs"));
        // No flush at build or start.
        rig.reporting->start();
        QVERIFY(rig.service.requests().empty());
    }

    // Reports queued under an earlier pairing on this computer would go out under this device's
    // token: they are discarded when reporting starts, with one info line.
    void reportsOfAnotherPairingAreDiscardedAtTheStart_data()
    {
        QTest::addColumn<QString>("reportingDevice");
        QTest::addColumn<QByteArray>("recordedDevice");
        QTest::addColumn<int>("kept");
        QTest::newRow("another device") << QStringLiteral("device-1") << QByteArray(R"("deviceId":"device-0",)") << 0;
        QTest::newRow("the same device") << QStringLiteral("device-1") << QByteArray(R"("deviceId":"device-1",)") << 2;
        QTest::newRow("no device recorded (an older build)") << QStringLiteral("device-1") << QByteArray() << 2;
        QTest::newRow("pairing not known yet") << QString() << QByteArray(R"("deviceId":"device-0",)") << 2;
    }
    void reportsOfAnotherPairingAreDiscardedAtTheStart()
    {
        QFETCH(QString, reportingDevice);
        QFETCH(QByteArray, recordedDevice);
        QFETCH(int, kept);
        Rig rig;
        rig.provenance = singleDeviceLogProvenance(reportingDevice.isEmpty() ? std::nullopt
                                                                             : std::optional<QString>(reportingDevice));
        rig.seedEmptyOutboxes();
        QVERIFY(test::writeFile(rig.file(ReportingService::kPlaysFile),
                                R"({"lastSeq":5,)" + recordedDevice
                                    + R"("plays":[{"seq":4,"payload":{"trackId":"a"}},{"seq":5,"payload":{"trackId":"b"}}]})"));
        QVERIFY(test::writeFile(rig.file(ReportingService::kClientLogsFile),
                                R"({"lastSeq":1,)" + recordedDevice + R"("clientLogs":[{"seq":1,"payload":{}}]})"));
        rig.build();
        QCOMPARE(int(rig.reporting->playsQueue()->size()), kept);
        QCOMPARE(int(rig.reporting->clientLogsQueue()->size()), kept / 2);
        QCOMPARE(rig.reporting->playsQueue()->needsReseed(), kept == 0);
        int infos = 0;
        for (const LogRecord &record : rig.installed.sink.records) {
            if (record.tag == u"reporting" && record.level == LogLevel::info) {
                ++infos;
                QCOMPARE(record.message, QStringLiteral("discarded 3 queued reports of another pairing"));
            }
        }
        QCOMPARE(infos, kept == 0 ? 1 : 0);
        if (kept == 0) {
            // The files no longer hold them, and say whose they are now.
            QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)),
                     QByteArray(R"({"lastSeq":0,"deviceId":"device-1","plays":[]})"));
            // Nothing of the other device is sent: the first pass only asks where to number from.
            rig.service.enqueue(kPlays, ack<v1::BatchReportPlaysResponse>(30));
            QVERIFY(test::await(rig.reporting->playsUploader()->tryFlush()));
            const auto requests = rig.service.requestsTo(kPlays);
            QCOMPARE(requests.size(), std::size_t(1));
            QCOMPARE(decoded<v1::BatchReportPlaysRequest>(requests.front()).plays_size(), 0);
        }
    }

    void aPlayGoesOutAtOnceAsItsWireMessage()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.service.enqueue(kPlays, ack<v1::BatchReportPlaysResponse>(1));
        PlayReport report = play(QStringLiteral("track-1"));
        report.stationId = QStringLiteral("station-1");
        test::await(rig.reporting->enqueuePlay(report));
        const QByteArray expected =
            R"({"lastSeq":1,"deviceId":"device-1","plays":[{"seq":1,"payload":{"trackId":"track-1","channelId":"channel-1",)"
            R"("sessionId":"session-1","playedMs":15000,"wasOffline":false,)"
            R"("playedAtIso":"2026-01-01T00:00:00.000Z","stationId":"station-1","stationBlockId":""}}]})";
        QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)), expected);
        QTRY_VERIFY(rig.reporting->playsQueue()->pending().empty());
        const auto requests = rig.service.requestsTo(kPlays);
        QCOMPARE(requests.size(), std::size_t(1));
        const auto batch = decoded<v1::BatchReportPlaysRequest>(requests[0]);
        QCOMPARE(batch.plays_size(), 1);
        const auto &log = batch.plays(0);
        QCOMPARE(log.client_seq(), 1);
        QCOMPARE(log.track_id(), "track-1");
        QCOMPARE(log.channel_id(), "channel-1");
        QCOMPARE(log.session_id(), "session-1");
        QCOMPARE(log.played_at().seconds(), 1767225600);
        QCOMPARE(log.played_ms(), 15000);
        QCOMPARE(log.was_offline(), false);
        QCOMPARE(log.station_id(), "station-1");
        QCOMPARE(log.station_block_id(), "");
        QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)), QByteArray(R"({"lastSeq":1,"deviceId":"device-1","plays":[]})"));
    }

    void aPlayRecordedOfflineGoesWithALaterTrigger()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.reporting->start();
        rig.service.enqueue(kPlays, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("offline")));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-1"))));
        QTRY_COMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        QTRY_VERIFY(rig.installed.sink.hasTag(QStringLiteral("reporting.uploader")));
        int warnings = 0;
        for (const auto &record : rig.installed.sink.records)
            warnings += record.message == u"log upload failed; will retry" ? 1 : 0;
        QCOMPARE(warnings, 1);
        QCOMPARE(rig.reporting->playsQueue()->size(), std::size_t(1));

        // The periodic flush: nothing before 120 s, then the entry goes and leaves the file.
        rig.service.setDefault(kPlays, ack<v1::BatchReportPlaysResponse>(1));
        rig.time.advance(std::chrono::seconds(119));
        QTest::qWait(50);
        QCOMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        rig.time.advance(std::chrono::seconds(1));
        QTRY_VERIFY(rig.reporting->playsQueue()->pending().empty());
        QCOMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(2));
        QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)), QByteArray(R"({"lastSeq":1,"deviceId":"device-1","plays":[]})"));
        // Every 120 s, not once.
        test::await(rig.reporting->playsQueue()->append(playPayload(play(QStringLiteral("track-2")))));
        rig.time.advance(std::chrono::seconds(120));
        QTRY_COMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(3));
    }

    void aDownloadIsStoredWithTheCurrentTimeAndSent()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.service.enqueue(kDownloads, ack<v1::BatchReportDownloadsResponse>(2));
        test::await(rig.reporting->enqueueDownload(QStringLiteral("track-1"), true, 4096));
        test::await(rig.reporting->enqueueDownload(QStringLiteral("track-2"), false, 0));
        QTRY_VERIFY(rig.reporting->downloadsQueue()->pending().empty());
        const auto requests = rig.service.requestsTo(kDownloads);
        QVERIFY(!requests.empty());
        const auto batch = decoded<v1::BatchReportDownloadsRequest>(requests[0]);
        QVERIFY(batch.downloads_size() >= 1);
        QCOMPARE(batch.downloads(0).track_id(), "track-1");
        QCOMPARE(batch.downloads(0).event(), v1::DOWNLOAD_EVENT_DOWNLOADED);
        QCOMPARE(batch.downloads(0).bytes(), 4096);
        QCOMPARE(batch.downloads(0).at().seconds(),
                 std::chrono::duration_cast<std::chrono::seconds>(rig.time.utcNow().time_since_epoch()).count());
    }

    void clientLogsGoInBatchesOfFiveHundred()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        // 1,200 stored client logs from an earlier run.
        OutboxContents stored;
        for (int i = 1; i <= 1200; ++i) {
            Json payload = Json::object();
            payload["level"] = "warn";
            payload["tag"] = "player.engine";
            payload["message"] = "stall " + std::to_string(i);
            payload["atIso"] = "2026-01-01T00:00:00Z";
            stored.entries.push_back(QueuedLog{i, payload});
        }
        stored.lastSeq = 1200;
        QVERIFY(test::writeFile(rig.file(ReportingService::kClientLogsFile), encodeOutboxFile(stored, "clientLogs")));
        rig.build();
        rig.service.enqueue(kClientLogs, ack<v1::BatchReportClientLogsResponse>(500));
        rig.service.enqueue(kClientLogs, ack<v1::BatchReportClientLogsResponse>(1000));
        rig.service.enqueue(kClientLogs, ack<v1::BatchReportClientLogsResponse>(1200));

        std::vector<std::pair<std::int64_t, std::int64_t>> batches;
        for (int pass = 0; pass < 3; ++pass) {
            test::await(rig.reporting->flushAll());
            const auto requests = rig.service.requestsTo(kClientLogs);
            QCOMPARE(requests.size(), std::size_t(pass + 1));
            const auto batch = decoded<v1::BatchReportClientLogsRequest>(requests.back());
            batches.emplace_back(batch.logs(0).client_seq(), batch.logs(batch.logs_size() - 1).client_seq());
            QCOMPARE(batch.logs_size(), pass < 2 ? 500 : 200);
            if (pass == 0) {
                const auto &log = batch.logs(0);
                QCOMPARE(log.level(), v1::LOG_LEVEL_WARN);
                QCOMPARE(log.tag(), "player.engine");
                QCOMPARE(log.message(), "stall 1");
                QCOMPARE(log.platform(), "linux");
                QCOMPARE(QByteArray::fromStdString(log.app_version()), QByteArray(QAVI_APP_VERSION));
            }
        }
        QCOMPARE(batches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 500}, {501, 1000}, {1001, 1200}}));
        QVERIFY(rig.reporting->clientLogsQueue()->pending().empty());
        // Plays and downloads had nothing to send.
        QVERIFY(rig.service.requestsTo(kPlays).empty());
        QVERIFY(rig.service.requestsTo(kDownloads).empty());
    }

    void playsAndDownloadsAlsoGoInBatchesOfFiveHundred()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        OutboxContents stored;
        for (int i = 1; i <= 600; ++i)
            stored.entries.push_back(QueuedLog{i, playPayload(play(QStringLiteral("t%1").arg(i)))});
        stored.lastSeq = 600;
        QVERIFY(test::writeFile(rig.file(ReportingService::kPlaysFile), encodeOutboxFile(stored, "plays")));
        rig.build();
        rig.service.enqueue(kPlays, ack<v1::BatchReportPlaysResponse>(500));
        test::await(rig.reporting->flushAll());
        QCOMPARE(decoded<v1::BatchReportPlaysRequest>(rig.service.requestsTo(kPlays).at(0)).plays_size(), 500);
        QCOMPARE(rig.reporting->playsQueue()->size(), std::size_t(100));
    }

    void withoutConsentNoClientLogGoesOutNotEvenTheReseedBatch()
    {
        Rig rig(false);
        rig.build(); // a fresh folder: every outbox needs a reseed
        rig.service.setDefault(kPlays, ack<v1::BatchReportPlaysResponse>(0));
        rig.service.setDefault(kDownloads, ack<v1::BatchReportDownloadsResponse>(0));
        rig.service.setDefault(kClientLogs, ack<v1::BatchReportClientLogsResponse>(0));
        LogRecord record{rig.time.utcNow(), LogLevel::error, rig.provenance, QStringLiteral("player.engine"),
                         QStringLiteral("boom"), std::nullopt, std::nullopt};
        test::await(rig.reporting->clientLogReporter()->report(record));
        test::await(rig.reporting->flushAll());
        QTest::qWait(50);
        QVERIFY(rig.service.requestsTo(kClientLogs).empty());
        QCOMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        QCOMPARE(rig.service.requestsTo(kDownloads).size(), std::size_t(1));
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(1));
        QVERIFY(rig.reporting->clientLogsQueue()->needsReseed());

        // Consent given: the reseed batch first, then the entry.
        rig.consentGranted = true;
        test::await(rig.reporting->flushAll());
        const auto requests = rig.service.requestsTo(kClientLogs);
        QCOMPARE(requests.size(), std::size_t(2));
        QCOMPARE(decoded<v1::BatchReportClientLogsRequest>(requests[0]).logs_size(), 0);
        QCOMPARE(decoded<v1::BatchReportClientLogsRequest>(requests[1]).logs_size(), 1);
    }

    void anErrorRecordUploadsAtOnce()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.service.setDefault(kClientLogs, ack<v1::BatchReportClientLogsResponse>(1));
        LogRecord warn{rig.time.utcNow(), LogLevel::warn, rig.provenance, QStringLiteral("player.engine"),
                       QStringLiteral("slow"), std::nullopt, std::nullopt};
        test::await(rig.reporting->clientLogReporter()->report(warn));
        QTest::qWait(50);
        QVERIFY(rig.service.requestsTo(kClientLogs).empty());
        LogRecord error = warn;
        error.level = LogLevel::error;
        test::await(rig.reporting->clientLogReporter()->report(error));
        QTRY_COMPARE(rig.service.requestsTo(kClientLogs).size(), std::size_t(1));
    }

    void theClientLogQueueFullWarningComesAtMostOnceAMinute()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        OutboxContents stored;
        for (int i = 1; i <= 2000; ++i)
            stored.entries.push_back(QueuedLog{i, Json::object()});
        stored.lastSeq = 2000;
        QVERIFY(test::writeFile(rig.file(ReportingService::kClientLogsFile), encodeOutboxFile(stored, "clientLogs")));
        rig.build();
        auto full = [&rig] {
            std::vector<QString> messages;
            for (const auto &record : rig.installed.sink.records) {
                if (record.tag == u"reporting.telemetry")
                    messages.push_back(record.message);
            }
            return messages;
        };
        LogRecord record{rig.time.utcNow(), LogLevel::warn, rig.provenance, QStringLiteral("player.engine"),
                         QStringLiteral("slow"), std::nullopt, std::nullopt};
        test::await(rig.reporting->clientLogReporter()->report(record));
        test::await(rig.reporting->clientLogReporter()->report(record));
        QCOMPARE(full(), (std::vector<QString>{
                             QStringLiteral("client log queue full at 2000 entries; dropped 1 oldest entries so far")}));
        rig.time.advance(std::chrono::seconds(60));
        test::await(rig.reporting->clientLogReporter()->report(record));
        QCOMPARE(full().size(), std::size_t(2));
        QCOMPARE(full().back(), QStringLiteral("client log queue full at 2000 entries; dropped 3 oldest entries so far"));
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(2000));
    }

    void recordsOfOtherOwnersAreNotStored()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        const auto reporter = rig.reporting->clientLogReporter();
        LogRecord other{rig.time.utcNow(), LogLevel::error, singleDeviceLogProvenance(QStringLiteral("device-2")),
                        QStringLiteral("player.engine"), QStringLiteral("x"), std::nullopt, std::nullopt};
        test::await(reporter->report(other));
        LogRecord host = other;
        host.provenance = singleDeviceProcessProvenance();
        test::await(reporter->report(host));
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(0));
    }

    void aReporterRefusesAProvenanceThatIsNotItsLoggers()
    {
        test::InstalledLogger installed;
        auto queue = LogQueue::create(QStringLiteral("/nonexistent/x.json"), "clientLogs");
        auto uploader = LogUploader::create(
            queue, [](std::vector<QueuedLog>) -> Task<std::int64_t> { co_return 0; }, &LogUploader::alwaysAllowed,
            installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        auto make = [&](LogProvenance loggerProvenance, LogProvenance provenance) {
            return test::failureText([&] {
                QueuedClientLogReporter::create(queue, uploader, installed.logger.scoped(loggerProvenance), std::nullopt,
                                                provenance, Clock::system());
            });
        };
        QCOMPARE(make(singleDeviceProcessProvenance(), singleDeviceProcessProvenance()),
                 QStringLiteral("Invalid argument (provenance): Client telemetry requires Device provenance"));
        QCOMPARE(make(singleDeviceLogProvenance(QStringLiteral("d1")), singleDeviceLogProvenance(QStringLiteral("d2"))),
                 QStringLiteral("Invalid argument (provenance): Reporter provenance must match its runtime-scoped logger"));
        QCOMPARE(make(singleDeviceLogProvenance(QStringLiteral("d1")), singleDeviceLogProvenance(QStringLiteral("d1"))),
                 QStringLiteral("<no failure>"));
    }

    void aTokenInAnErrorOrStackTextNeverLeavesTheComputer()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        test::FakeTelemetryConsent consent(true);
        auto forwarding = TelemetryLogForwarding::start(&rig.installed.logger, rig.provenance, std::nullopt,
                                                        rig.reporting, consent);
        QVERIFY(forwarding);
        rig.service.setDefault(kClientLogs, ack<v1::BatchReportClientLogsResponse>(0));

        const QByteArray bearer = "s3cretBearerValue0123456789";
        const QByteArray jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXZpY2UifQ.c2lnbmF0dXJlLXBhcnQ";
        const QByteArray platformKey = QAVI_DEVICE_TOKEN_PREFIX "_0123456789abcdefghijklmnopqrstuv";
        const ScopedAppLogger device = rig.installed.logger.scoped(rig.provenance);
        device.warn(QStringLiteral("player.engine"), QStringLiteral("request failed"),
                    QString::fromLatin1(QByteArray("401 with authorization: Bearer " + bearer)),
                    QString::fromLatin1(QByteArray("at fetch()\n  token=" + jwt + "\n  key " + platformKey + "\n")));
        // A record handed over by hand, past the logger, is masked all the same.
        LogRecord raw{rig.time.utcNow(), LogLevel::error, rig.provenance, QStringLiteral("player.engine"),
                      QStringLiteral("raw"), QString::fromLatin1(QByteArray("Bearer " + bearer)),
                      QString::fromLatin1(QByteArray("frame " + jwt))};
        test::await(rig.reporting->clientLogReporter()->report(raw));
        QTRY_COMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(2));

        const QByteArray stored = readFile(rig.file(ReportingService::kClientLogsFile));
        QVERIFY(stored.contains("request failed"));
        QVERIFY(stored.contains("<redacted"));
        for (const QByteArray &secret : {bearer, jwt, platformKey})
            QVERIFY2(!stored.contains(secret), secret.constData());

        test::await(rig.reporting->flushAll());
        QTRY_VERIFY(!rig.service.requestsTo(kClientLogs).empty());
        QTRY_VERIFY(!rig.reporting->clientLogsUploader()->inProgress());
        const auto requests = rig.service.requestsTo(kClientLogs);
        bool sawMessage = false;
        for (const auto &request : requests) {
            QVERIFY(!request.body.contains(bearer));
            QVERIFY(!request.body.contains(jwt));
            QVERIFY(!request.body.contains(platformKey));
            sawMessage = sawMessage || request.body.contains("request failed");
        }
        QVERIFY(sawMessage);
        test::await(forwarding->close());
    }

    void flushHooksRunAfterTheOutboxesOnceEachInOrder()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        std::vector<QString> ran;
        int a = 0, b = 0, c = 0;
        rig.reporting->addFlushHook(&a, [&ran]() -> Task<> {
            ran.push_back(QStringLiteral("a"));
            co_return;
        });
        rig.reporting->addFlushHook(&b, [&ran]() -> Task<> {
            ran.push_back(QStringLiteral("b"));
            throw std::runtime_error("hook failed");
            co_return;
        });
        rig.reporting->addFlushHook(&a, [&ran]() -> Task<> {
            ran.push_back(QStringLiteral("a again"));
            co_return;
        });
        rig.reporting->addFlushHook(&c, [&ran]() -> Task<> {
            ran.push_back(QStringLiteral("c"));
            co_return;
        });
        QCOMPARE(rig.reporting->flushHookCount(), std::size_t(3));
        test::await(rig.reporting->flushAll());
        QCOMPARE(ran, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        rig.reporting->removeFlushHook(&a);
        ran.clear();
        test::await(rig.reporting->flushAll());
        QCOMPARE(ran, (std::vector<QString>{QStringLiteral("b"), QStringLiteral("c")}));
    }

    void discardAllEmptiesEveryOutbox()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.service.setDefault(kPlays, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("offline")));
        rig.service.setDefault(kDownloads, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("offline")));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-1"))));
        test::await(rig.reporting->enqueueDownload(QStringLiteral("track-1"), true, 1));
        LogRecord record{rig.time.utcNow(), LogLevel::warn, rig.provenance, QStringLiteral("player.engine"),
                         QStringLiteral("slow"), std::nullopt, std::nullopt};
        test::await(rig.reporting->clientLogReporter()->report(record));
        rig.reporting->dispose(); // also works on a closed service
        test::await(rig.reporting->discardAll());
        QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)), QByteArray(R"({"lastSeq":1,"deviceId":"device-1","plays":[]})"));
        QCOMPARE(readFile(rig.file(ReportingService::kDownloadsFile)), QByteArray(R"({"lastSeq":1,"deviceId":"device-1","downloads":[]})"));
        QCOMPARE(readFile(rig.file(ReportingService::kClientLogsFile)), QByteArray(R"({"lastSeq":1,"deviceId":"device-1","clientLogs":[]})"));
    }

    void shutdownFlushesThenWritesTheOutboxesAndStopsTheTimer()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.reporting->start();
        QVERIFY(rig.reporting->isFlushTimerActive());
        rig.service.setDefault(kPlays, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("offline")));
        rig.service.setDefault(kClientLogs, ack<v1::BatchReportClientLogsResponse>(0));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-1"))));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-2"))));
        QFile::remove(rig.file(ReportingService::kDownloadsFile));
        QTRY_VERIFY(!rig.reporting->playsUploader()->inProgress());
        const auto before = rig.service.requestsTo(kPlays).size();
        test::await(rig.reporting->drainForShutdown());
        QVERIFY(rig.service.requestsTo(kPlays).size() > before);
        QVERIFY(!rig.reporting->isFlushTimerActive());
        QCOMPARE(rig.time.pendingTimerCount(), 0);
        // Entries not acknowledged wait in their files for the next start.
        QCOMPARE(parseOutboxFile(readFile(rig.file(ReportingService::kPlaysFile)), "plays")->entries.size(),
                 std::size_t(2));
        QCOMPARE(readFile(rig.file(ReportingService::kDownloadsFile)), QByteArray(R"({"lastSeq":0,"deviceId":"device-1","downloads":[]})"));
        QVERIFY(QFile::exists(rig.file(ReportingService::kClientLogsFile)));
    }

    void aClosedServiceRecordsAndSendsNothing()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.reporting->start();
        int hookRuns = 0;
        rig.reporting->addFlushHook(&hookRuns, [&hookRuns]() -> Task<> {
            ++hookRuns;
            co_return;
        });
        rig.reporting->dispose();
        QVERIFY(rig.reporting->isClosed());
        QVERIFY(!rig.reporting->isFlushTimerActive());
        QCOMPARE(rig.reporting->flushHookCount(), std::size_t(0));
        const QByteArray before = readFile(rig.file(ReportingService::kPlaysFile));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-1"))));
        test::await(rig.reporting->enqueueDownload(QStringLiteral("track-1"), true, 1));
        test::await(rig.reporting->flushAll());
        rig.time.advance(std::chrono::minutes(5));
        QCOMPARE(readFile(rig.file(ReportingService::kPlaysFile)), before);
        QCOMPARE(rig.reporting->playsQueue()->size(), std::size_t(0));
        QCOMPARE(hookRuns, 0);
        QVERIFY(rig.service.requests().empty());
    }

    void disposingAbortsAnUploadInFlight()
    {
        Rig rig;
        rig.seedEmptyOutboxes();
        rig.build();
        rig.service.enqueue(kPlays, ack<v1::BatchReportPlaysResponse>(1).withDelay(5000));
        test::await(rig.reporting->enqueuePlay(play(QStringLiteral("track-1"))));
        QTRY_COMPARE(rig.service.requestsTo(kPlays).size(), std::size_t(1));
        QVERIFY(rig.reporting->playsQueue()->size() == 1);
        rig.reporting->dispose();
        // The pass ends (no frame left waiting); the entry stays for the next start, silently.
        QTRY_VERIFY(!rig.reporting->playsUploader()->inProgress());
        QCOMPARE(rig.reporting->playsQueue()->size(), std::size_t(1));
        QVERIFY(!rig.installed.sink.hasTag(QStringLiteral("reporting.uploader")));
    }

    void unmappableEntriesAreDroppedAndTheOthersGo_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("no time") << QByteArray(R"({"trackId":"t"})");
        QTest::newRow("time not a time") << QByteArray(R"({"trackId":"t","playedAtIso":"soon"})");
        QTest::newRow("time a number") << QByteArray(R"({"trackId":"t","playedAtIso":5})");
        QTest::newRow("track id a number") << QByteArray(R"({"trackId":5,"playedAtIso":"2026-01-01T00:00:00Z"})");
        QTest::newRow("played ms a text") << QByteArray(R"({"playedMs":"5","playedAtIso":"2026-01-01T00:00:00Z"})");
        QTest::newRow("offline a number") << QByteArray(R"({"wasOffline":1,"playedAtIso":"2026-01-01T00:00:00Z"})");
    }

    void unmappableEntriesAreDroppedAndTheOthersGo()
    {
        QFETCH(QByteArray, payload);
        Rig rig;
        rig.seedEmptyOutboxes();
        const QByteArray file = R"({"lastSeq":2,"plays":[{"seq":1,"payload":)" + payload
                                + R"(},{"seq":2,"payload":{"playedAtIso":"2026-01-01T00:00:00Z"}}]})";
        QVERIFY(test::writeFile(rig.file(ReportingService::kPlaysFile), file));
        rig.build();
        rig.service.enqueue(kPlays, ack<v1::BatchReportPlaysResponse>(2));
        test::await(rig.reporting->flushAll());
        const auto requests = rig.service.requestsTo(kPlays);
        QCOMPARE(requests.size(), std::size_t(1));
        const auto batch = decoded<v1::BatchReportPlaysRequest>(requests[0]);
        QCOMPARE(batch.plays_size(), 1);
        QCOMPARE(batch.plays(0).client_seq(), 2);
        QVERIFY(rig.reporting->playsQueue()->pending().empty());
        QVERIFY(rig.installed.sink.hasTag(QStringLiteral("reporting.uploader")));
    }

    void missingMembersTakeTheirDefaults()
    {
        QueuedLog play{3, *parseJson(R"({"playedAtIso":"2026-01-01T00:00:01.5Z","trackId":null})")};
        const auto log = toPlayLog(play);
        QCOMPARE(log.client_seq(), 3);
        QCOMPARE(log.track_id(), "");
        QCOMPARE(log.played_ms(), 0);
        QCOMPARE(log.played_at().nanos(), 500000000);
        QueuedLog download{4, *parseJson(R"({"atIso":"2026-01-01T00:00:00Z"})")};
        QCOMPARE(toDownloadLog(download).event(), v1::DOWNLOAD_EVENT_DELETED);
        QCOMPARE(toDownloadLog(download).bytes(), 0);
        for (const auto &[level, wire] : std::vector<std::pair<const char *, v1::LogLevel>>{
                 {R"("debug")", v1::LOG_LEVEL_DEBUG}, {R"("info")", v1::LOG_LEVEL_INFO},
                 {R"("warn")", v1::LOG_LEVEL_WARN}, {R"("error")", v1::LOG_LEVEL_ERROR},
                 {R"("fatal")", v1::LOG_LEVEL_UNSPECIFIED}, {"3", v1::LOG_LEVEL_UNSPECIFIED}}) {
            QCOMPARE(wireLogLevel(*parseJson(level)), wire);
        }
        QueuedLog client{5, *parseJson(R"({"atIso":"2026-01-01T00:00:00Z"})")};
        QCOMPARE(toClientLog(client).level(), v1::LOG_LEVEL_UNSPECIFIED);
    }

    void clientLogMessagesJoinErrorAndStackAndAreCut()
    {
        LogRecord record{UtcTime(std::chrono::seconds(0)), LogLevel::warn, singleDeviceLogProvenance(QStringLiteral("d")),
                         QStringLiteral("a.b"), QStringLiteral("message"), QStringLiteral("bad"),
                         QStringLiteral("frame 1\nframe 2\n  \n")};
        QCOMPARE(clientLogMessage(record), QStringLiteral("message\n  error: bad\nframe 1\nframe 2"));
        record.error.reset();
        record.stackTrace.reset();
        QCOMPARE(clientLogMessage(record), QStringLiteral("message"));
        record.message = QString(9000, u'x');
        const Json payload = clientLogPayload(record);
        QCOMPARE(payload["message"].get<std::string>().size(), std::size_t(8192));
        const QByteArray start = "{\"level\":\"warn\",\"tag\":\"a.b\",\"message\":\"x";
        QCOMPARE(toCompactJson(payload).left(40), start);
        QCOMPARE(QString::fromStdString(payload["atIso"].get<std::string>()), QStringLiteral("1970-01-01T00:00:00.000Z"));
        // Never half of a surrogate pair.
        const QString pair = QString::fromUtf8("\xF0\x9F\x8E\xB5");
        QCOMPARE(truncateClientLogText(QString(8191, u'x') + pair).size(), 8191);
    }
};

QAVI_TEST_GUILESS_MAIN(TestReportingService)
#include "tst_reporting_service.moc"
