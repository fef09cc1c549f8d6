/*
 * Checks which log records a telemetry sink passes to a device's client-log outbox, and when. The
 * sink filters records by provenance, binding time, level, tag and consent, then drains a bounded
 * queue one write at a time. A forwarding feeds it from the logger, first with the backlog and
 * then with live records, and withdrawn consent empties both the queue and the outbox. The tests
 * build a rig that joins logger, clock, fake server, writer and consent, and read the result from
 * the outbox. Holding the writer stops a drain midway, so the state between two writes can be
 * examined.
 */
#include "features/reporting/data/reporting_service.h"
#include "features/reporting/data/telemetry_forwarding.h"
#include "features/reporting/data/telemetry_log_sink.h"
#include "features/reporting/reporting_test_support.h"
#include "qavi/music/v1/analytics.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

const QString kClientLogs = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportClientLogs");
// The rig's clock and the default record time both sit one hour later, so a record falls after the
// binding's start unless a test sets its time.
const UtcTime kBindingStart = UtcTime(std::chrono::seconds(1767225600));

// A device's reporting service whose client-log writes can be held, and a logger of its own.
struct Rig {
    // By default the rig has consent and no host binding, so only device records can ship. The
    // logger is installed before the service is built and stays installed until the destructor has
    // disposed of that service.
    explicit Rig(std::optional<OwnedHostBinding> binding = std::nullopt, bool consentGranted = true)
        : consent(consentGranted), ownedHost(std::move(binding))
    {
        previous = AppLogger::installed();
        AppLogger::install(&logger);
        v1::BatchReportClientLogsResponse response;
        // Gives client-log uploads a successful empty reply by default, so tests need not script
        // the server.
        service.setDefault(kClientLogs, test::FakeReply::message(response));
        ReportingService::Options options;
        options.transport = &transport;
        options.folder = dir.filePath(QStringLiteral("reporting"));
        options.logger = logger.scoped(provenance);
        options.ownedHost = ownedHost;
        // The service reads the rig's consent each time it asks. This is separate from the test
        // passed to sink(), so the two can disagree. The lambda holds this, so a rig must stay
        // where it was built.
        options.clientLogsAllowed = [this] { return consent.standingConsentGranted(); };
        options.clock = &time;
        options.scheduler = &time;
        // Outbox writes go through this writer; with hold set, a write starts but does not finish
        // until releaseAll().
        options.writer = writer.writer();
        reporting = test::await(ReportingService::build(std::move(options)));
    }
    ~Rig()
    {
        reporting->dispose();
        // Disposal cancels an upload in flight; the cancelled call ends on the event loop, which must
        // run before the transport goes, or the call would wait for good.
        if (!QTest::qWaitFor([this] { return transport.network().findChildren<QNetworkReply *>().isEmpty(); }, 10000))
            qFatal("an upload was still in flight 10 s after the reporting service was disposed");
        AppLogger::install(previous);
    }

    // Returns the messages stored in the outbox, in queue order. Records still waiting inside a
    // sink are not among them; pendingCount() shows those.
    std::vector<QString> outboxMessages() const
    {
        std::vector<QString> messages;
        for (const auto &entry : reporting->clientLogsQueue()->pending())
            messages.push_back(QString::fromStdString(entry.payload["message"].get<std::string>()));
        return messages;
    }

    // Uses the rig's own provenance and binding, which must match those of the reporter, and
    // leaves only the consent test to the caller.
    std::shared_ptr<TelemetryLogSink> sink(std::function<bool()> consentTest)
    {
        return TelemetryLogSink::create(std::move(consentTest), ownedHost, provenance, reporting->clientLogReporter());
    }

    // Declaration order matters: the logger takes the addresses of the clock and the recording
    // sink, and the transport asks the service for its URL, so those members must be built first
    // and destroyed last.
    test::ManualTime time{kBindingStart + std::chrono::hours(1)};
    test::RecordingSink recording;
    AppLogger logger{singleDeviceProcessProvenance(), {&recording}, &time};
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    QTemporaryDir dir;
    test::HeldOutboxWriter writer;
    test::FakeTelemetryConsent consent;
    std::optional<OwnedHostBinding> ownedHost;
    LogProvenance provenance = singleDeviceLogProvenance(QStringLiteral("device-1"));
    std::shared_ptr<ReportingService> reporting;
    AppLogger *previous = nullptr;
};

// Builds a record directly, without the logger, so a test can choose any provenance, level and
// time.
LogRecord recordOf(LogProvenance provenance, LogLevel level, const QString &tag, const QString &message,
                   UtcTime time = kBindingStart + std::chrono::hours(1))
{
    return LogRecord{time, level, std::move(provenance), tag, message, std::nullopt, std::nullopt};
}

} // namespace

class TestTelemetryLogSink : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shipsByTheRules_data()
    {
        // The owner text selects both provenance and record time in the test body: "host at" is
        // the binding's exact start and "host before" is one microsecond earlier.
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("consent");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("shipped");

        // Levels travel through the table as int and are cast back to LogLevel in the test body.
        const int debug = int(LogLevel::debug), info = int(LogLevel::info), warn = int(LogLevel::warn),
                  error = int(LogLevel::error);
        // At info level the tag decides: the session, lifecycle, crash, gateway client and
        // schedule evaluator rows ship, while player.engine does not.
        QTest::newRow("info player.session") << "device" << info << "player.session" << true << false << true;
        QTest::newRow("info player.engine") << "device" << info << "player.engine" << true << false << false;
        QTest::newRow("info app.lifecycle") << "device" << info << "app.lifecycle" << true << false << true;
        QTest::newRow("info app.crash") << "device" << info << "app.crash" << true << false << true;
        QTest::newRow("info gateway.client") << "device" << info << "gateway.client" << true << false << true;
        QTest::newRow("info schedule.evaluator") << "device" << info << "schedule.evaluator" << true << false << true;
        // From warn upwards the tag need not be one that ships at info: player.engine, refused
        // above, now passes.
        QTest::newRow("warn any area") << "device" << warn << "player.engine" << true << false << true;
        QTest::newRow("error any area") << "device" << error << "downloads" << true << false << true;
        QTest::newRow("debug never") << "device" << debug << "app.crash" << true << false << false;
        // These tags stay local even at warn or error, so a higher level does not override the
        // exclusion.
        QTest::newRow("warn gateway.livelog") << "device" << warn << "gateway.livelog" << true << false << false;
        QTest::newRow("warn reporting.uploader") << "device" << warn << "reporting.uploader" << true << false << false;
        QTest::newRow("error reporting.telemetry") << "device" << error << "reporting.telemetry" << true << false
                                                   << false;
        QTest::newRow("another device") << "other device" << error << "player.engine" << true << false << false;
        QTest::newRow("host since the binding") << "host after" << warn << "app.startup" << true << false << true;
        // The start of the binding is inclusive; the next row shows that anything earlier is
        // refused.
        QTest::newRow("host at the binding's start") << "host at" << warn << "app.startup" << true << false << true;
        QTest::newRow("host before the binding") << "host before" << warn << "app.startup" << true << false << false;
        QTest::newRow("host without a binding") << "host unbound" << warn << "app.startup" << true << false << false;
        QTest::newRow("no consent") << "device" << error << "player.engine" << false << false << false;
        QTest::newRow("closed") << "device" << error << "player.engine" << true << true << false;
    }

    void shipsByTheRules()
    {
        QFETCH(QString, owner);
        QFETCH(int, level);
        QFETCH(QString, tag);
        QFETCH(bool, consent);
        QFETCH(bool, closed);
        QFETCH(bool, shipped);

        // Only host rows get a binding, apart from "host unbound", which checks that host records
        // stay local without one.
        const bool bound = owner.startsWith(u"host") && owner != u"host unbound";
        Rig rig(bound ? std::optional<OwnedHostBinding>(OwnedHostBinding(singleDeviceProcessProvenance(), kBindingStart))
                      : std::nullopt);
        // Only the sink's consent varies here. The rig's stays granted, so the "no consent" row
        // shows that the sink itself refuses.
        auto sink = rig.sink([consent] { return consent; });
        if (closed)
            test::await(sink->close());
        LogProvenance provenance = rig.provenance;
        UtcTime time = kBindingStart + std::chrono::hours(1);
        if (owner == u"other device")
            provenance = singleDeviceLogProvenance(QStringLiteral("device-2"));
        if (owner.startsWith(u"host"))
            provenance = singleDeviceProcessProvenance();
        if (owner == u"host at")
            time = kBindingStart;
        if (owner == u"host before")
            time = kBindingStart - std::chrono::microseconds(1);
        const LogRecord record = recordOf(provenance, LogLevel(level), tag, QStringLiteral("m"), time);
        // shipsRecord() gives the verdict without storing anything; add() must then reach the same
        // one. The writer is not held, so the write has finished when add() returns and the queue
        // size can be read at once.
        QCOMPARE(sink->shipsRecord(record), shipped);
        sink->add(record);
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(shipped ? 1 : 0));
    }

    void aSinkRefusesAHostProvenanceAndAnotherReporter()
    {
        Rig rig;
        // This reporter belongs to device-1 and has no host binding; each call below breaks one
        // condition against it.
        const auto reporter = rig.reporting->clientLogReporter();
        const auto yes = [] { return true; };
        QCOMPARE(test::failureText([&] {
                     TelemetryLogSink::create(yes, std::nullopt, singleDeviceProcessProvenance(), reporter);
                 }),
                 QStringLiteral("Invalid argument (provenance): Device telemetry requires Device provenance"));
        QCOMPARE(test::failureText([&] {
                     TelemetryLogSink::create(yes, std::nullopt, singleDeviceLogProvenance(QStringLiteral("device-2")),
                                              reporter);
                 }),
                 QStringLiteral("Invalid argument (reporter): Reporter provenance must match the telemetry sink"));
        // The device matches here, but the sink is given a binding that the reporter lacks. The
        // binding is part of the match, so the error is the same as for a foreign device.
        QCOMPARE(test::failureText([&] {
                     TelemetryLogSink::create(yes, OwnedHostBinding(singleDeviceProcessProvenance(), kBindingStart),
                                              rig.provenance, reporter);
                 }),
                 QStringLiteral("Invalid argument (reporter): Reporter provenance must match the telemetry sink"));
    }

    void recordsAreWrittenOneAtATimeAndAtMostTwoHundredWait()
    {
        Rig rig;
        auto sink = rig.sink([] { return true; });
        rig.writer.hold = true;
        // Record 1 goes straight to the writer and is no longer pending. The other 249 queue up
        // behind it, and with room for 200 the oldest 49, numbers 2 to 50, are dropped.
        for (int i = 1; i <= 250; ++i)
            sink->add(recordOf(rig.provenance, LogLevel::warn, QStringLiteral("player.engine"), QString::number(i)));
        QVERIFY(sink->isDraining());
        QCOMPARE(rig.writer.started, 1);
        QCOMPARE(sink->pendingCount(), std::size_t(200));
        // Releasing lets the held write and the whole queue finish before the call returns, so the
        // checks below need no event loop.
        rig.writer.releaseAll();
        QVERIFY(!sink->isDraining());
        // One write in progress plus the 200 that waited.
        QCOMPARE(rig.writer.started, 201);
        const auto messages = rig.outboxMessages();
        QCOMPARE(messages.size(), std::size_t(201));
        QCOMPARE(messages.front(), QStringLiteral("1"));
        // The first survivor of the overflow is 51, which shows that the oldest waiting records
        // give way and the newest are kept.
        QCOMPARE(messages.at(1), QStringLiteral("51"));
        QCOMPARE(messages.back(), QStringLiteral("250"));
    }

    void aDrainThatFindsConsentGoneWritesNothingMore()
    {
        Rig rig;
        bool consent = true;
        // Captured by reference, so the sink sees the change made while its first write is held.
        auto sink = rig.sink([&consent] { return consent; });
        rig.writer.hold = true;
        for (int i = 1; i <= 3; ++i)
            sink->add(recordOf(rig.provenance, LogLevel::warn, QStringLiteral("player.engine"), QString::number(i)));
        // The drain asks for consent again before each write. Record 1 is already with the writer
        // and is kept; 2 and 3 are discarded, not left waiting for consent to return.
        consent = false;
        rig.writer.releaseAll();
        QCOMPARE(rig.writer.started, 1);
        QCOMPARE(sink->pendingCount(), std::size_t(0));
        QVERIFY(!sink->isDraining());
        QCOMPARE(rig.outboxMessages(), (std::vector<QString>{QStringLiteral("1")}));
    }

    void closingRefusesLaterRecordsAndWaitsForTheDrain()
    {
        Rig rig;
        auto sink = rig.sink([] { return true; });
        rig.writer.hold = true;
        sink->add(recordOf(rig.provenance, LogLevel::warn, QStringLiteral("a.b"), QStringLiteral("1")));
        bool closed = false;
        // The lambda needs a name that outlives the coroutine: after suspending, the coroutine
        // still reaches closed and sink through the lambda object.
        auto closing = [&]() -> Task<> {
            co_await sink->close();
            closed = true;
        };
        // The task runs up to its first suspension at once, so the sink is already closing when
        // the next record arrives. Keeping the task in a variable keeps it alive until the drain
        // ends.
        auto running = closing();
        QVERIFY(!closed);
        sink->add(recordOf(rig.provenance, LogLevel::warn, QStringLiteral("a.b"), QStringLiteral("2")));
        // Record 1 is in the writer and does not count as pending, so zero means that record 2 was
        // refused and not queued.
        QCOMPARE(sink->pendingCount(), std::size_t(0));
        rig.writer.releaseAll();
        // close() finishes only after the write in progress has, so the record accepted before
        // closing is not lost.
        QVERIFY(closed);
        QCOMPARE(rig.outboxMessages(), (std::vector<QString>{QStringLiteral("1")}));
    }

    void withdrawingConsentDropsWhatWaitsAndEmptiesTheOutbox()
    {
        Rig rig;
        rig.consent.set(true);
        auto forwarding = TelemetryLogForwarding::start(&rig.logger, rig.provenance, std::nullopt, rig.reporting,
                                                        rig.consent);
        QVERIFY(forwarding);
        const ScopedAppLogger device = rig.logger.scoped(rig.provenance);
        // Stored before the writer is held, so there is something on disk for the purge to remove.
        device.warn(QStringLiteral("player.engine"), QStringLiteral("already stored"));
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(1));
        rig.writer.hold = true;
        // The loop logs 51 records: "waiting 0" occupies the writer and the other 50 queue behind
        // it.
        for (int i = 0; i <= 50; ++i)
            device.warn(QStringLiteral("player.engine"), QStringLiteral("waiting %1").arg(i));
        QCOMPARE(forwarding->sink()->pendingCount(), std::size_t(50));

        // The waiting records go at once, while the held write is still unfinished. The outbox can
        // only be emptied after that write, which is why its size is polled below.
        rig.consent.set(false);
        QCOMPARE(forwarding->sink()->pendingCount(), std::size_t(0));
        rig.writer.releaseAll();
        QTRY_COMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(0));
        QCOMPARE(rig.writer.started, 3); // the first record, the one being written, the purge
        // The text "waiting 1" also matches 10 to 19. Finding it in no written bytes shows that
        // dropped records never reached the writer.
        for (const QByteArray &bytes : rig.writer.startedBytes)
            QVERIFY(!bytes.contains("waiting 1"));
        // Reads the file itself, because an empty queue in memory would not prove that the stored
        // records are gone.
        QVERIFY(test::readFile(rig.reporting->clientLogsQueue()->filePath()).endsWith(R"("clientLogs":[]})"));

        // Nothing ships while consent is off; granted again, records ship from then on.
        device.error(QStringLiteral("player.engine"), QStringLiteral("while denied"));
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(0));
        rig.consent.set(true);
        // Granting consent writes nothing by itself; "while denied" was refused when it was logged
        // and does not come back.
        QCOMPARE(rig.writer.started, 3);
        device.warn(QStringLiteral("player.engine"), QStringLiteral("granted again"));
        QCOMPARE(rig.outboxMessages(), (std::vector<QString>{QStringLiteral("granted again")}));
        test::await(forwarding->close());
        device.warn(QStringLiteral("player.engine"), QStringLiteral("after close"));
        // The one entry is "granted again": closing stopped the flow but left the stored record in
        // place.
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(1));
    }

    void theRevocationListenerEmptiesTheOutbox()
    {
        Rig rig;
        rig.consent.set(true);
        const LogRecord record = recordOf(rig.provenance, LogLevel::warn, QStringLiteral("a.b"), QStringLiteral("x"));
        // Reports straight through the reporter, so the outbox is filled without a sink and only
        // the listener can empty it.
        test::await(rig.reporting->clientLogReporter()->report(record));
        int asked = 0;
        auto service = rig.reporting;
        // The listener receives a way to obtain the service, not the service itself, and calls it
        // only when consent is withdrawn; asked counts those calls.
        TelemetryRevocationListener listener(rig.consent, [&asked, service]() -> Task<std::shared_ptr<ReportingService>> {
            ++asked;
            co_return std::shared_ptr<ReportingService>(service);
        });
        // Granted again or unchanged: nothing purged.
        rig.consent.set(true);
        QCOMPARE(asked, 0);
        rig.consent.set(false);
        QCOMPARE(asked, 1);
        QCOMPARE(rig.reporting->clientLogsQueue()->size(), std::size_t(0));
        // Only the change from granted to denied counts, so setting denied twice does not purge
        // twice.
        rig.consent.set(false);
        QCOMPARE(asked, 1);

        // A service that cannot be had: swallowed.
        TelemetryRevocationListener failing(rig.consent, []() -> Task<std::shared_ptr<ReportingService>> {
            // The co_return after the throw is never reached but must stay: it makes the lambda a
            // coroutine, so the exception is held in the task and does not escape from the call
            // itself.
            throw std::runtime_error("no service");
            co_return std::shared_ptr<ReportingService>();
        });
        // Consent is off at this point, so it has to be granted before it can be withdrawn again
        // and trigger the failing listener.
        rig.consent.set(true);
        rig.consent.set(false);
    }

    void consentGrantedAfterBeingUnsetPurgesNothing()
    {
        // Starts without consent, so the first change the listeners see is a grant.
        Rig rig(std::nullopt, false);
        const LogRecord record = recordOf(rig.provenance, LogLevel::warn, QStringLiteral("a.b"), QStringLiteral("kept"));
        // The reporter stores the record even though consent is absent; the consent check for
        // logged records happens in the sink.
        test::await(rig.reporting->clientLogReporter()->report(record));
        auto forwarding = TelemetryLogForwarding::start(&rig.logger, rig.provenance, std::nullopt, rig.reporting,
                                                        rig.consent);
        TelemetryRevocationListener listener(rig.consent, [service = rig.reporting]() -> Task<std::shared_ptr<ReportingService>> {
            co_return std::shared_ptr<ReportingService>(service);
        });
        rig.logger.scoped(rig.provenance).warn(QStringLiteral("a.b"), QStringLiteral("before consent"));
        // Going from no consent to granted is not a withdrawal, so "kept" stays. "before consent"
        // was judged when it was logged and is not sent afterwards.
        rig.consent.set(true);
        rig.logger.scoped(rig.provenance).warn(QStringLiteral("a.b"), QStringLiteral("after consent"));
        QCOMPARE(rig.outboxMessages(), (std::vector<QString>{QStringLiteral("kept"), QStringLiteral("after consent")}));
        test::await(forwarding->close());
    }

    void theBacklogOfTheDeviceShipsOnceWhenTheSinkStarts()
    {
        // Starts between the two clock settings below: 30 minutes after the first host record and
        // 30 minutes before the second.
        const OwnedHostBinding binding(singleDeviceProcessProvenance(), kBindingStart + std::chrono::minutes(30));
        Rig rig(binding);
        rig.consent.set(true);
        const ScopedAppLogger device = rig.logger.scoped(rig.provenance);
        // Logged before any sink exists: the host's own record from before the binding stays local.
        rig.time.setUtcNow(kBindingStart);
        rig.logger.warn(QStringLiteral("app.startup"), QStringLiteral("host before pairing"));
        rig.time.setUtcNow(kBindingStart + std::chrono::hours(1));
        rig.logger.info(QStringLiteral("app.lifecycle"), QStringLiteral("host after pairing"));
        device.warn(QStringLiteral("player.engine"), QStringLiteral("device record"));
        // Stays local because of its level, as the record after it does because of its device. Of
        // the five logged here, only two may ship.
        device.debug(QStringLiteral("player.engine"), QStringLiteral("device debug"));
        rig.logger.scoped(singleDeviceLogProvenance(QStringLiteral("device-2")))
            .warn(QStringLiteral("player.engine"), QStringLiteral("other device"));

        // Starting the forwarding passes the logger's backlog through the same rules as live
        // records and keeps the order in which they were logged.
        auto first = TelemetryLogForwarding::start(&rig.logger, rig.provenance, binding, rig.reporting, rig.consent);
        QCOMPARE(rig.outboxMessages(),
                 (std::vector<QString>{QStringLiteral("host after pairing"), QStringLiteral("device record")}));
        device.warn(QStringLiteral("player.engine"), QStringLiteral("live"));
        test::await(first->close());
        first.reset();

        // A rebuilt sink does not ship the claimed records again.
        auto second = TelemetryLogForwarding::start(&rig.logger, rig.provenance, binding, rig.reporting, rig.consent);
        QCOMPARE(rig.outboxMessages(), (std::vector<QString>{QStringLiteral("host after pairing"),
                                                             QStringLiteral("device record"), QStringLiteral("live")}));
        test::await(second->close());
    }

    void withoutAProcessLoggerNothingIsForwarded()
    {
        Rig rig;
        // With a null logger start() returns a null pointer and does not throw, so callers have to
        // test the result before using it.
        QVERIFY(!TelemetryLogForwarding::start(nullptr, rig.provenance, std::nullopt, rig.reporting, rig.consent));
    }
};

QAVI_TEST_GUILESS_MAIN(TestTelemetryLogSink)
#include "tst_telemetry_log_sink.moc"
