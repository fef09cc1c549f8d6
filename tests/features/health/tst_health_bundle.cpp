/*
 * Checks how a diagnostic run and its log bundle are compressed, queued, sent and retried, using
 * the real queue, uploaders and correlation against a local fake service. A submit puts the run in
 * the queue, reports it, and then reads, compresses and sends the logs; the queue entry records
 * how far this has come. Replies must be set on the service before the call that uses them. Time
 * is manual, so a retry falls due only when a test advances the clock. Tests steer the rig through
 * shared state: consent, lease, log contents, and hooks that run during a log read or a queue
 * write.
 */
#include "core/utils/argument_error.h"
#include "features/health/data/health_bundle.h"
#include "qavi/music/v1/analytics.pb.h"
#include "features/health/health_test_support.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

using namespace qavi;
using namespace qavi::test;

namespace {

// The same paths serve to prepare replies and to look up the recorded requests, so a test sees
// exactly the calls it prepared for.
const QString kReportPath = QStringLiteral("/qavi.music.v1.ReportingService/ReportHealthDiagnosticRun");
const QString kBundlePath = QStringLiteral("/qavi.music.v1.ReportingService/UploadDiagnosticsBundle");

// Random bytes hardly compress, so their gzip size stays close to the input size and the budgets
// below can be reckoned from the raw sizes. The fixed seed gives the same bytes on every run.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (auto &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Returns the unpacked bytes, or a marker text when the stream is damaged or cut short, so a bad
// bundle fails the comparison.
QByteArray gunzip(const QByteArray &gzip)
{
    z_stream stream{};
    // 31 is the full 15-bit window plus 16, which tells zlib to accept a gzip header and trailer
    // only. The zeroed stream makes it use its own allocators.
    inflateInit2(&stream, 31);
    QByteArray out;
    char buffer[65536];
    // zlib's input pointer is not const by default, but inflating does not write through it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gzip.data()));
    stream.avail_in = uInt(gzip.size());
    int status = Z_OK;
    // Each turn fills at most one buffer. Cut-off input ends the loop too: inflate can make no
    // progress and returns an error instead of Z_OK.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // `avail_out` is the room left over, so the difference is what this turn produced.
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray("<broken>");
}

FakeReply bundleAccepted()
{
    music::v1::UploadDiagnosticsBundleResponse response;
    response.set_bundle_id("bundle-1");
    return FakeReply::message(response);
}

// An empty response message is enough for the run to count as accepted.
FakeReply runAccepted()
{
    return FakeReply::message(music::v1::ReportHealthDiagnosticRunResponse());
}

music::v1::UploadDiagnosticsBundleRequest bundleRequest(const RecordedRequest &recorded)
{
    music::v1::UploadDiagnosticsBundleRequest request;
    request.ParseFromString(recorded.message().toStdString());
    return request;
}

// Members are built in the order written and later ones hold references to earlier ones, so the
// order matters. Several lambdas capture `this`, so a Rig must not be copied or moved.
struct Rig {
    FakeConnectService service;
    FakeApiTransport api{service.baseUrl()};
    ManualTime time;
    ClockHealthClock clock{time};
    // Shared with the storage inside the queue, so a test can still hook or count writes after the
    // queue has taken the storage over.
    std::shared_ptr<MemoryQueueStorage::State> storage = std::make_shared<MemoryQueueStorage::State>();
    HealthDiagnosticQueue queue{clock, std::make_unique<MemoryQueueStorage>(storage)};
    // Both consent flags and the lease are read when asked for, so changing them affects the next
    // check.
    bool standing = true;
    bool lease = true;
    int leaseChecks = 0;
    int reads = 0;
    std::vector<QByteArray> logs{QByteArray("first line\n"), QByteArray("second line\n")};
    std::function<Task<>()> duringRead;
    bool sinkRunning = true;
    ReportingHealthDiagnosticUploadTransport reporting{api};
    StandingConsentHealthDiagnosticUploadTransport transport{reporting, [this] { return standing; }};
    // Counting the lease checks lets a test show that a refusal came from asking for the lease and
    // not from some earlier exit.
    ConsentHealthDiagnosticUploadAuthorizer authorizer{[this] { return standing; },
                                                       [this](HealthDiagnosticQueueEntry) -> Task<std::optional<bool>> {
                                                           ++leaseChecks;
                                                           co_return lease;
                                                       }};
    // Each draw is exactly one half as a fraction, so whatever the uploader derives from it is the
    // same on every run.
    HealthDiagnosticQueueUploader uploader{queue, transport, clock, authorizer, leadingByteRandom(0x80)};
    std::unique_ptr<DiagnosticsBundleUploader> inner;
    std::unique_ptr<StandingConsentBundleUploader> bundles;
    std::unique_ptr<HealthDiagnosticBundleCorrelation> correlation;

    Rig()
    {
        DiagnosticsBundleUploader::ChunkReader reader;
        if (sinkRunning)
            reader = [this]() -> Task<std::vector<QByteArray>> {
                // Counted on entry, so a reading that fails or gets interrupted is counted as
                // well.
                ++reads;
                if (!sinkRunning)
                    throw DiagnosticsBundleFailure(QStringLiteral("on-disk logging is not running"));
                // Runs before the logs are copied, which lets a test change the queue while a
                // reading is under way.
                if (duringRead)
                    co_await duringRead();
                // A copy: the rig keeps its logs for the next read.
                std::vector<QByteArray> copy = logs;
                co_return copy;
            };
        inner = std::make_unique<DiagnosticsBundleUploader>(LogProvenance::device(QStringLiteral("host"), QStringLiteral("d1")),
                                                            api, reader);
        bundles = std::make_unique<StandingConsentBundleUploader>(queue, *inner, [this] { return standing; });
        // Made last, because it joins the queue, the run's uploader and the bundle uploader, which
        // must all exist and outlive it.
        correlation = std::make_unique<HealthDiagnosticBundleCorrelation>(queue, uploader, *bundles);
    }

    // Waits for the whole submit, including any bundle resend within it. The run expires one hour
    // ahead on the manual clock, so it cannot expire unless the test advances the time.
    HealthBundleCorrelationResult submit(const HealthDiagnosticRun &run, DiagnosticsTrigger trigger,
                                         std::optional<QString> session = std::nullopt)
    {
        return await(correlation->submit(QStringLiteral("note"), trigger, time.utcNow() + std::chrono::hours(1), run,
                                         session));
    }
};

} // namespace

class TestHealthBundle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void compressionWithinBudget()
    {
        // Three files of 2000 bytes, oldest first. All fit into the first budget, and the output
        // joins them in the given order.
        const QByteArray a = noise(2000, 1), b = noise(2000, 2), c = noise(2000, 3);
        const auto all = compressDiagnosticsBundle({a, b, c}, 100000);
        QCOMPARE(gunzip(all), a + b + c);
        // Oldest files go first; the newest two fit.
        const auto twoNewest = compressDiagnosticsBundle({a, b, c}, 4200);
        QCOMPARE(gunzip(twoNewest), b + c);
        // One file alone is halved, keeping its newer half, until it fits.
        const QByteArray big = noise(20000, 4);
        // 20000 bytes are halved to 10000, still too many, and then to 5000, which fit into 6000.
        // What is left is the last quarter, from offset 15000.
        const auto quarter = compressDiagnosticsBundle({big}, 6000);
        QCOMPARE(gunzip(quarter), big.mid(15000));
        QVERIFY(quarter.size() <= 6000);

        // Made on a worker thread; "gzip -t" accepts it.
        const auto background = await(compressDiagnosticsBundleInBackground({QByteArray("log line\n").repeated(500)}, 8388608));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bundle.gz"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(background);
        // Closing flushes the data to disk before the other process reads it.
        file.close();
        // Needs a `gzip` program on the machine: a process that cannot be started gives a negative
        // code and fails the check like a bad file does.
        QCOMPARE(QProcess::execute(QStringLiteral("gzip"), {QStringLiteral("-t"), path}), 0);
        // Every gzip file starts with the two bytes 0x1f 0x8b.
        QCOMPARE(quint8(background[0]), quint8(0x1f));
        QCOMPARE(quint8(background[1]), quint8(0x8b));
    }

    void deviceProvenanceRequired()
    {
        FakeApiTransport api(QUrl(QStringLiteral("http://127.0.0.1:1")));
        // The constructor itself refuses, so neither the transport nor the empty reader is used.
        QCOMPARE(failureText<ArgumentError>([&] {
                     DiagnosticsBundleUploader uploader(LogProvenance::host(QStringLiteral("h")), api, {});
                 }),
                 QStringLiteral("Invalid argument (provenance): Diagnostic bundles require Device provenance"));
    }

    void runAndBundleGoTogether()
    {
        Rig rig;
        rig.service.enqueue(kReportPath, runAccepted());
        // The first bundle send fails for a passing reason and the second succeeds, both within
        // one submit and without the clock moving.
        rig.service.enqueue(kBundlePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
        rig.service.enqueue(kBundlePath, bundleAccepted());
        const auto run = sampleRun(QStringLiteral("r1"), HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics);
        const auto result = rig.submit(run, DiagnosticsTrigger::user);
        QCOMPARE(result.status, HealthBundleCorrelationStatus::bundleUploaded);
        // One reading for two sends: the resend uses the bundle already made and does not collect
        // the logs again.
        QCOMPARE(rig.reads, 1);
        const auto sent = rig.service.requestsTo(kBundlePath);
        QCOMPARE(sent.size(), std::size_t(2));
        const auto request = bundleRequest(sent.back());
        QCOMPARE(request.trigger(), std::string("user"));
        QCOMPARE(request.note(), std::string("note"));
        QCOMPARE(request.diagnostic_run_id(), std::string("r1"));
        QCOMPARE(gunzip(QByteArray::fromStdString(request.gzip())), QByteArray("first line\nsecond line\n"));
        QVERIFY(rig.queue.entries().empty());
        // The queue remembers the delivery after the entry itself is gone.
        QVERIFY(rig.queue.wasDelivered(QStringLiteral("r1")));
    }

    void bundleRetriesAsRemoteForSupportRuns()
    {
        Rig rig;
        rig.service.setDefault(kReportPath, runAccepted());
        // Two failures are needed, because one attempt sends up to twice; with a single failure
        // the resend would go on to the service's next reply.
        rig.service.enqueue(kBundlePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
        rig.service.enqueue(kBundlePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
        const auto run = sampleRun(QStringLiteral("s1"), HealthDiagnosticTrigger::temporarySupport,
                                   HealthConsentBasis::temporarySupportSession);
        const auto result = rig.submit(run, DiagnosticsTrigger::remote, QStringLiteral("sess"));
        QCOMPARE(result.status, HealthBundleCorrelationStatus::retryScheduled);
        const auto entry = rig.queue.entryFor(QStringLiteral("s1"));
        // The two failed sends count as one attempt. The run itself was delivered, so only the
        // bundle is left to retry.
        QCOMPARE(entry->bundleAttemptCount, 1);
        QCOMPARE(entry->purgePolicy, HealthQueuePurgePolicy::temporarySessionEnd);
        QVERIFY(entry->healthUploaded);
        QCOMPARE(await(rig.correlation->flushBundles()), 0); // not due yet
        // The first wait is 5 seconds, give or take a fifth, so at most 6; this step reaches the
        // due time wherever in that range it fell.
        rig.time.advance(std::chrono::seconds(6));
        rig.service.enqueue(kBundlePath, bundleAccepted());
        QCOMPARE(await(rig.correlation->flushBundles()), 1);
        const auto sent = rig.service.requestsTo(kBundlePath);
        // The retry works from the queue entry alone, so the entry has to preserve that support
        // asked for the bundle.
        QCOMPARE(bundleRequest(sent.front()).trigger(), std::string("remote"));
        QCOMPARE(bundleRequest(sent.back()).trigger(), std::string("remote"));
        QVERIFY(rig.queue.entries().empty());
    }

    // A bundle that failed for a passing reason follows the same limit as the run: the eighth
    // attempt is still rescheduled, the ninth gives up.
    void bundleRetryLimit_data()
    {
        // The column holds the attempts already made: 7 means this flush makes the eighth, and 8
        // means the ninth.
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("rescheduled");
        QTest::newRow("first") << 0 << true;
        QTest::newRow("eighth") << 7 << true;
        QTest::newRow("ninth") << 8 << false;
    }
    void bundleRetryLimit()
    {
        QFETCH(int, attempts);
        QFETCH(bool, rescheduled);
        Rig rig;
        auto entry = sampleEntry(QStringLiteral("b1"), HealthDiagnosticTrigger::userRequest,
                                 HealthConsentBasis::standingTelemetry);
        // Taken from the rig's clock, because the sample entry's fixed creation date has no
        // relation to it.
        entry.createdAt = rig.time.utcNow();
        entry.expiresAt = rig.time.utcNow() + std::chrono::hours(24);
        entry.requiresBundle = true;
        // With the run marked as delivered, the flush has only the bundle to deal with and giving
        // up leaves the entry no purpose.
        entry.healthUploaded = true;
        entry.bundleAttemptCount = attempts;
        entry.bundleNote = QStringLiteral("note");
        QCOMPARE(await(rig.queue.enqueue(entry)), HealthQueueEnqueueStatus::accepted);
        // One attempt is at most two sends; both fail.
        rig.service.enqueue(kBundlePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
        rig.service.enqueue(kBundlePath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("busy")));
        const UtcTime start = rig.time.utcNow();
        // The result counts bundles that were delivered, so it is 0 both when the bundle is
        // rescheduled and when it is given up.
        QCOMPARE(await(rig.correlation->flushBundles()), 0);
        QCOMPARE(rig.service.requestsTo(kBundlePath).size(), std::size_t(2));
        const auto after = rig.queue.entryFor(QStringLiteral("b1"));
        if (rescheduled) {
            QVERIFY(after);
            QCOMPARE(after->bundleAttemptCount, attempts + 1);
            QVERIFY(!after->bundleTerminal);
            const auto wait = *after->bundleNextAttemptAt - start;
            // The wait doubles with each earlier attempt: 5000 ms for 0, and 5000 × 128 = 640000
            // ms for 7. A fifth either way is allowed, so the latter must lie between 512 and 768
            // seconds.
            const auto base = std::chrono::milliseconds(5000LL << attempts);
            QVERIFY(wait >= base * 8 / 10 && wait <= base * 12 / 10);
        } else {
            // Given up: with the run already delivered nothing is left to send.
            QVERIFY(!after);
        }
    }

    // A flush's last look at the queue is under way (its write of an expired entry's removal is
    // held) when a person's run is queued behind it: the flush in flight ends without the run,
    // so the person's send gives the run its own turn. The run and its bundle go once each.
    void aRunQueuedBehindAFlushsLastLookIsSentByItsOwnSend()
    {
        Rig rig;
        rig.service.setDefault(kReportPath, runAccepted());
        rig.service.setDefault(kBundlePath, bundleAccepted());
        auto expired = sampleEntry(QStringLiteral("old"), HealthDiagnosticTrigger::userRequest,
                                   HealthConsentBasis::oneShotDiagnostics);
        // Expires after one second, and the clock then moves two, so the flush finds an entry it
        // must remove, and that removal is a write which can be held.
        expired.expiresAt = rig.time.utcNow() + std::chrono::seconds(1);
        await(rig.queue.enqueue(expired));
        rig.time.advance(std::chrono::seconds(2));

        auto gate = std::make_shared<Promise<void>>();
        // Set only after the enqueue above, whose own write would otherwise wait at the gate and
        // block the test.
        rig.storage->beforeWrite = [gate]() -> Task<> {
            // The future sits in a local because clearing `beforeWrite` below destroys this lambda
            // and its capture while the coroutine is still waiting. Nothing after the wait may
            // touch the capture.
            const auto held = gate->future();
            co_await held;
        };
        TaskProbe<HealthDiagnosticFlushResult> flushing(rig.uploader.flush());
        const auto run = sampleRun(QStringLiteral("r2"), HealthDiagnosticTrigger::userRequest,
                                   HealthConsentBasis::oneShotDiagnostics);
        TaskProbe<HealthBundleCorrelationResult> sending(rig.correlation->submit(
            QStringLiteral("note"), DiagnosticsTrigger::user, rig.time.utcNow() + std::chrono::hours(1), run, std::nullopt));
        // Both are still waiting, which shows that the person's run really stands behind the held
        // write.
        QVERIFY(!flushing.done());
        QVERIFY(!sending.done());
        // Cleared before the gate opens, so only the held write is affected and later ones go
        // straight through.
        rig.storage->beforeWrite = {};
        gate->setValue();

        QVERIFY(sending.waitDone(std::chrono::seconds(10)));
        QVERIFY2(sending.succeeded(), qPrintable(sending.errorText()));
        QCOMPARE(sending.value()->status, HealthBundleCorrelationStatus::bundleUploaded);
        QVERIFY(flushing.waitDone(std::chrono::seconds(10)));
        const auto reports = rig.service.requestsTo(kReportPath);
        // A second report here would mean that both the flush and the person's own send had
        // delivered the run.
        QCOMPARE(reports.size(), std::size_t(1));
        QCOMPARE(rig.service.requestsTo(kBundlePath).size(), std::size_t(1));
        QVERIFY(rig.queue.entries().empty());
        QVERIFY(rig.queue.wasDelivered(QStringLiteral("r2")));
    }

    void noLogsWithoutLease()
    {
        Rig rig;
        // Standing consent stays on, so this shows that a run of a support session depends on the
        // lease and not on that consent.
        rig.lease = false;
        const auto run = sampleRun(QStringLiteral("s2"), HealthDiagnosticTrigger::temporarySupport,
                                   HealthConsentBasis::temporarySupportSession);
        const auto result = rig.submit(run, DiagnosticsTrigger::remote, QStringLiteral("sess"));
        // The bundle never gets its turn, because it waits for a run that is refused. The logs
        // stay unread, and the refused run is removed instead of being kept for a later try.
        QCOMPARE(result.status, HealthBundleCorrelationStatus::waitingForHealth);
        QVERIFY(rig.leaseChecks >= 1);
        QCOMPARE(rig.reads, 0);
        QVERIFY(rig.service.requestsTo(kReportPath).empty());
        QVERIFY(rig.queue.entries().empty());
    }

    void localReasonsAndPurges()
    {
        Rig rig;
        rig.service.setDefault(kReportPath, runAccepted());
        // With nothing to send the bundle is dropped locally and the reason is reported. The run
        // still counts as delivered, so its entry leaves the queue.
        rig.logs.clear();
        const auto result = rig.submit(sampleRun(QStringLiteral("n1"), HealthDiagnosticTrigger::userRequest,
                                                 HealthConsentBasis::oneShotDiagnostics),
                                       DiagnosticsTrigger::user);
        QCOMPARE(result.status, HealthBundleCorrelationStatus::dropped);
        QCOMPARE(*result.localBundleDropReason, QStringLiteral("no local logs to send"));
        QVERIFY(result.healthUploaded);
        QVERIFY(rig.queue.entries().empty());
        QVERIFY(rig.service.requestsTo(kBundlePath).empty());

        // The run leaves the queue while the logs are read: nothing is sent.
        Rig purged;
        purged.service.setDefault(kReportPath, runAccepted());
        // The purge happens after the run was reported but before the logs are handed over, so the
        // sender has to look at the queue again after reading.
        purged.duringRead = [&purged]() -> Task<> { co_await purged.queue.purgeForUnpair(); };
        const auto gone = purged.submit(sampleRun(QStringLiteral("p1"), HealthDiagnosticTrigger::userRequest,
                                                  HealthConsentBasis::oneShotDiagnostics),
                                        DiagnosticsTrigger::user);
        QCOMPARE(gone.status, HealthBundleCorrelationStatus::dropped);
        // No local reason is given here, which sets a run that was withdrawn apart from one whose
        // logs were empty.
        QVERIFY(!gone.localBundleDropReason);
        QVERIFY(purged.service.requestsTo(kBundlePath).empty());

        // The pairing released: nothing is sent or recorded.
        Rig fenced;
        // Closed before the submit, so not even the run's report may go out.
        fenced.uploader.fence()->close();
        const auto closed = fenced.submit(sampleRun(QStringLiteral("f1"), HealthDiagnosticTrigger::userRequest,
                                                    HealthConsentBasis::oneShotDiagnostics),
                                          DiagnosticsTrigger::user);
        QCOMPARE(closed.status, HealthBundleCorrelationStatus::dropped);
        QVERIFY(fenced.service.requests().empty());
        // The entry must still be in the queue, without a final mark on its bundle: a closed fence
        // stops the work but decides nothing about the run.
        QVERIFY(!fenced.queue.entryFor(QStringLiteral("f1"))->bundleTerminal);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthBundle)
#include "tst_health_bundle.moc"
