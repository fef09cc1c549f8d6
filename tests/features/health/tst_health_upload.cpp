/*
 * Checks the path of a queued health run to the reporting service: conversion to the wire message,
 * retry timing, sorting of errors, and the flush that ties them together. A flush takes entries
 * from the queue, asks the authorizer for consent, uploads through the transport, and records the
 * outcome in the queue. Most flush tests use a rig with a fake service, whose replies must be
 * enqueued before the flush that consumes them. The last test swaps in a transport answered by
 * hand, to close the fence while an upload is in flight. Time and randomness are injected, so
 * delays can be predicted.
 */
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "features/health/data/health_upload.h"
#include "features/health/data/health_wire.h"
#include "features/health/health_test_support.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <google/protobuf/descriptor.h>

#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

const QString kReportPath = QStringLiteral("/qavi.music.v1.ReportingService/ReportHealthDiagnosticRun");

// With no argument the reply carries an empty run id. The uploader accepts that as well as a
// matching id, but not the id of a different run.
FakeReply acknowledged(const QString &runId = {})
{
    music::v1::ReportHealthDiagnosticRunResponse response;
    response.set_run_id(runId.toStdString());
    return FakeReply::message(response);
}

// Turns a camel case name into the schema's style: cdnRangeIgnored becomes CDN_RANGE_IGNORED.
// Every capital after the first character gets its own underscore, so a run of capitals would be
// split into single letters.
QString upperSnake(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        if (c.isUpper() && !out.isEmpty())
            out += u'_';
        out += c.toUpper();
    }
    return out;
}

// Looks the number up in the schema's descriptor. An unknown number gives a null descriptor and so
// an empty string, which fails the caller's comparison instead of crashing.
template<typename Proto>
QString wireName(const google::protobuf::EnumDescriptor *descriptor, Proto value)
{
    const auto *found = descriptor->FindValueByNumber(int(value));
    return found ? QString::fromStdString(found->name()) : QString();
}

// A transport the test answers by hand.
class HeldTransport final : public HealthDiagnosticUploadTransport {
public:
    // Notes the run id before it waits, so a test can see that an upload has begun while its
    // answer is still open.
    Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun run) override
    {
        uploads.push_back(run.runId);
        co_return co_await answer.future();
    }
    Promise<HealthDiagnosticUploadResponse> answer;
    QStringList uploads;
};

// The whole upload chain over a fake service. Members are built in declaration order and later
// ones refer to earlier ones, so the order matters. The consent lambdas capture this, which means
// a rig must not be copied or moved.
struct Rig {
    FakeConnectService service;
    FakeApiTransport api{service.baseUrl()};
    ManualTime time;
    ClockHealthClock clock{time};
    std::shared_ptr<MemoryQueueStorage::State> storage = std::make_shared<MemoryQueueStorage::State>();
    HealthDiagnosticQueue queue{clock, std::make_unique<MemoryQueueStorage>(storage)};
    bool standing = true;
    // Tests use true for a live support session and an empty optional for one that is over.
    std::optional<bool> temporarySupport = true;
    ReportingHealthDiagnosticUploadTransport reporting{api};
    // Reads the same flag as the authorizer below, so changing standing alters both answers
    // together.
    StandingConsentHealthDiagnosticUploadTransport transport{reporting, [this] { return standing; }};
    ConsentHealthDiagnosticUploadAuthorizer authorizer{
        [this] { return standing; },
        [this](HealthDiagnosticQueueEntry) -> Task<std::optional<bool>> { co_return temporarySupport; }};
    // The fixed random byte removes chance from the retry delays; 0x80 is the middle of the jitter
    // range.
    HealthDiagnosticQueueUploader uploader{queue, transport, clock, authorizer, fixedRandom(0x80)};

    // Checks acceptance here because the pending counts in the tests assume that every added entry
    // is really in the queue.
    void add(const HealthDiagnosticQueueEntry &entry) { QCOMPARE(await(queue.enqueue(entry)), HealthQueueEnqueueStatus::accepted); }
};

} // namespace

class TestHealthUpload : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void wireNamesMatchTheSchema()
    {
        using namespace qavi::music::v1;
        for (const auto kind : kHealthProbeKinds)
            QCOMPARE(wireName(HealthProbeKind_descriptor(), healthProbeKindToProto(kind)),
                     u"HEALTH_PROBE_KIND_" + upperSnake(healthName(kind)));
        // This loop and the ones below count from 0 to a named enumerator, so they rely on values
        // without gaps and on that enumerator being the last. A value added behind it is not
        // covered until the bound is moved.
        for (int i = 0; i <= int(qavi::HealthProbeStatus::skipped); ++i)
            QCOMPARE(wireName(HealthProbeStatus_descriptor(), healthProbeStatusToProto(qavi::HealthProbeStatus(i))),
                     u"HEALTH_PROBE_STATUS_" + upperSnake(healthName(qavi::HealthProbeStatus(i))));
        for (int i = 0; i <= int(qavi::HealthDiagnosticTrigger::temporarySupport); ++i)
            QCOMPARE(wireName(HealthDiagnosticTrigger_descriptor(), healthTriggerToProto(qavi::HealthDiagnosticTrigger(i))),
                     u"HEALTH_DIAGNOSTIC_TRIGGER_" + upperSnake(healthName(qavi::HealthDiagnosticTrigger(i))));
        for (int i = 0; i <= int(qavi::HealthConsentBasis::temporarySupportSession); ++i)
            QCOMPARE(wireName(HealthConsentBasis_descriptor(), healthConsentBasisToProto(qavi::HealthConsentBasis(i))),
                     u"HEALTH_CONSENT_BASIS_" + upperSnake(healthName(qavi::HealthConsentBasis(i))));
        std::set<int> numbers;
        for (int i = 0; i <= int(qavi::HealthReasonCode::decoderTimedOut); ++i) {
            const auto reason = qavi::HealthReasonCode(i);
            const auto wire = healthReasonCodeToProto(reason);
            // An unset proto3 enum field reads as 0, so a reason sent as 0 could not be told from
            // no reason.
            QVERIFY(int(wire) != 0);
            // insert reports false for a number already present, which catches two reasons mapped
            // to one wire value.
            QVERIFY(numbers.insert(int(wire)).second);
            QCOMPARE(wireName(HealthReasonCode_descriptor(), wire), u"HEALTH_REASON_CODE_" + upperSnake(healthName(reason)));
        }
        // Pins one number literally. The name checks look numbers up in the same schema, so they
        // would still pass if the schema were renumbered.
        QCOMPARE(int(healthReasonCodeToProto(qavi::HealthReasonCode::cdnRangeIgnored)), 37);

        auto run = sampleRun(QStringLiteral("r"));
        // The two times lie 4.999 ms apart, chosen to show whether the duration is rounded or cut.
        run.probeResults[2] = qavi::HealthProbeResult::make(qavi::HealthProbeKind::signedAudioCdn, qavi::HealthProbeStatus::pass,
                                                      qavi::HealthReasonCode::ok, at("2026-01-01T00:00:00Z"),
                                                      at("2026-01-01T00:00:00.004999Z"), 206, 1024,
                                                      QStringLiteral("cdn.example"));
        const auto wire = healthDiagnosticRunToProto(run);
        QCOMPARE(wire.probe_results_size(), 5);
        // Cut to whole milliseconds: 4.999 becomes 4, not 5.
        QCOMPARE(wire.probe_results(2).duration_ms(), 4);
        QCOMPARE(wire.probe_results(2).http_status(), 206);
        // The timestamp itself keeps its microseconds: 4999 µs are 4999000 ns.
        QCOMPARE(wire.probe_results(2).completed_at().nanos(), 4999000);
        QCOMPARE(wire.platform(), std::string("Linux"));
        QVERIFY(wire.diagnostic_bundle_id().empty());
    }

    void retryDelays_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("randomByte");
        QTest::addColumn<qint64>("expectedMs");
        // The base delay is 5 s, doubled for each earlier attempt. The random byte scales it from
        // 0.8 upwards, so 0x00 gives 5000 * 0.8 = 4000.
        QTest::newRow("first, low") << 0 << 0x00 << qint64(4000);
        QTest::newRow("first, middle") << 0 << 0x80 << qint64(5000);
        // Two earlier attempts double the base twice: 5000 * 4 = 20000, and 0x80 leaves it
        // unscaled.
        QTest::newRow("third") << 2 << 0x80 << qint64(20000);
        QTest::newRow("eighth") << 7 << 0x80 << qint64(640000);
        // 5000 * 4096 is far above the one hour cap of 3600000 ms. The jitter applies after the
        // cap, so the lowest byte gives 3600000 * 0.8 = 2880000.
        QTest::newRow("capped") << 12 << 0x00 << qint64(2880000);
        // A count this large must not overflow the doubling; the result is simply the cap.
        QTest::newRow("huge count") << 1000 << 0x80 << qint64(3600000);
    }
    void retryDelays()
    {
        QFETCH(int, attempts);
        QFETCH(int, randomByte);
        QFETCH(qint64, expectedMs);
        const auto delay = HealthDiagnosticRetryPolicy::nextDelay(attempts, leadingByteRandom(quint8(randomByte)));
        QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), expectedMs);
        // The upper end of the jitter: all bits set comes within 10 ms of 5000 * 1.2 and must not
        // pass it. This does not depend on the data row.
        const auto high = HealthDiagnosticRetryPolicy::nextDelay(0, fixedRandom(0xff));
        QVERIFY(high <= std::chrono::milliseconds(6000) && high > std::chrono::milliseconds(5990));
    }

    void classification()
    {
        using K = HealthDiagnosticUploadFailureKind;
        using R = HealthDiagnosticUploadReason;
        // Returns a bool so that each QVERIFY stays in the test body and a failure points at the
        // line of its own case.
        const auto check = [](std::exception_ptr error, K kind, R reason) {
            const auto failure = classifyHealthDiagnosticUploadError(error);
            return failure.kind() == kind && failure.reason() == reason;
        };
        const auto connect = [](ConnectCode code) { return std::make_exception_ptr(ConnectError(code, {})); };
        QVERIFY(check(connect(ConnectCode::unavailable), K::transient, R::unavailable));
        QVERIFY(check(connect(ConnectCode::deadlineExceeded), K::transient, R::unavailable));
        QVERIFY(check(connect(ConnectCode::internal), K::transient, R::serverFailure));
        QVERIFY(check(connect(ConnectCode::resourceExhausted), K::transient, R::rateLimited));
        QVERIFY(check(connect(ConnectCode::permissionDenied), K::permanent, R::unauthorized));
        QVERIFY(check(connect(ConnectCode::failedPrecondition), K::permanent, R::invalid));
        QVERIFY(check(connect(ConnectCode::notFound), K::permanent, R::notFound));
        QVERIFY(check(connect(ConnectCode::alreadyExists), K::permanent, R::conflict));
        // A code without a rule of its own counts as permanent, so it is not retried.
        QVERIFY(check(connect(ConnectCode::aborted), K::permanent, R::unknown));
        QVERIFY(check(std::make_exception_ptr(TimeoutError()), K::transient, R::timeout));
        // A failed TLS handshake is treated like an unreachable server and may be tried again.
        QVERIFY(check(std::make_exception_ptr(TransportFailure(QNetworkReply::SslHandshakeFailedError, {})), K::transient,
                      R::unavailable));
        // A bundle failure that carries a cause is judged by that cause, here an unavailable
        // service. Without a cause, as in the next case, it is permanent.
        QVERIFY(check(std::make_exception_ptr(DiagnosticsBundleFailure(QStringLiteral("upload failed twice"),
                                                                       connect(ConnectCode::unavailable))),
                      K::transient, R::unavailable));
        QVERIFY(check(std::make_exception_ptr(DiagnosticsBundleFailure(QStringLiteral("no local logs to send"))),
                      K::permanent, R::unknown));
        QVERIFY(check(std::make_exception_ptr(DiagnosticsBundleFenced()), K::permanent, R::unknown));
        QVERIFY(check(std::make_exception_ptr(std::runtime_error("x")), K::permanent, R::unknown));
    }

    void flushUploadsInOrder()
    {
        Rig rig;
        // An empty queue gives idle, and no reply has to be prepared for it.
        QCOMPARE(await(rig.uploader.flush()).status, HealthDiagnosticFlushStatus::idle);
        rig.add(sampleEntry(QStringLiteral("a")));
        rig.add(sampleEntry(QStringLiteral("b")));
        // Replies are used in the order they are enqueued: a gets its own id back, b an empty one.
        // Both must count as delivered.
        rig.service.enqueue(kReportPath, acknowledged(QStringLiteral("a")));
        rig.service.enqueue(kReportPath, acknowledged());
        const auto result = await(rig.uploader.flush());
        QCOMPARE(result.status, HealthDiagnosticFlushStatus::uploaded);
        QCOMPARE(result.pendingCount, 0);
        const auto requests = rig.service.requestsTo(kReportPath);
        QCOMPARE(requests.size(), std::size_t(2));
        music::v1::ReportHealthDiagnosticRunRequest first;
        QVERIFY(first.ParseFromString(requests[0].message().toStdString()));
        QCOMPARE(first.run().run_id(), std::string("a"));
        QVERIFY(rig.queue.wasDelivered(QStringLiteral("b")));
    }

    void transientFailureReschedules_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("rescheduled");
        QTest::newRow("first") << 0 << true;
        QTest::newRow("eighth") << 7 << true;
        // Eight earlier attempts are the limit: the failure of the ninth drops the run instead of
        // planning another try.
        QTest::newRow("ninth") << 8 << false;
    }
    void transientFailureReschedules()
    {
        QFETCH(int, attempts);
        QFETCH(bool, rescheduled);
        Rig rig;
        auto first = sampleEntry(QStringLiteral("a"));
        // Set before the entry is queued, so a late attempt can be tested without going through
        // all the earlier ones.
        first.attemptCount = attempts;
        rig.add(first);
        rig.add(sampleEntry(QStringLiteral("b")));
        rig.service.enqueue(kReportPath, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        const UtcTime start = rig.time.utcNow();
        const auto result = await(rig.uploader.flush());
        // One request for two entries: a transient failure ends the flush, and b is left for
        // later.
        QCOMPARE(rig.service.requestsTo(kReportPath).size(), std::size_t(1));
        if (rescheduled) {
            QCOMPARE(result.status, HealthDiagnosticFlushStatus::retryScheduled);
            const auto entry = rig.queue.entryFor(QStringLiteral("a"));
            QCOMPARE(entry->attemptCount, attempts + 1);
            const auto wait = *entry->nextAttemptAt - start;
            // The same doubling as in the delay table. For the row with 7 attempts this is 5000 <<
            // 7 = 640000 ms, which allows a wait from 512000 to 768000 ms.
            const auto base = std::chrono::milliseconds(5000LL << attempts);
            QVERIFY(wait >= base * 8 / 10 && wait <= base * 12 / 10);
            QCOMPARE(result.pendingCount, 2);
        } else {
            QCOMPARE(result.status, HealthDiagnosticFlushStatus::dropped);
            QVERIFY(!rig.queue.entryFor(QStringLiteral("a")));
            // Only b remains. It was not tried, so dropping a does not let the flush go on to it.
            QCOMPARE(result.pendingCount, 1);
        }
    }

    void permanentAndRefusedRuns()
    {
        Rig rig;
        rig.add(sampleEntry(QStringLiteral("ok"), HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics));
        auto bad = sampleEntry(QStringLiteral("bad"), HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics);
        // The run has a second part to deliver, so a permanent failure of the health upload may
        // not remove the entry.
        bad.requiresBundle = true;
        rig.add(bad);
        rig.add(sampleEntry(QStringLiteral("later"), HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics));
        rig.service.enqueue(kReportPath, acknowledged());
        rig.service.enqueue(kReportPath, FakeReply::error(ConnectCode::invalidArgument, QStringLiteral("bad run")));
        auto result = await(rig.uploader.flush());
        // The status reports the drop even though the run before it was delivered in the same
        // flush.
        QCOMPARE(result.status, HealthDiagnosticFlushStatus::dropped);
        // The abandoned run still waits for its bundle; the one behind it was not tried.
        QVERIFY(rig.queue.entryFor(QStringLiteral("bad"))->healthTerminal);
        QVERIFY(rig.queue.entryFor(QStringLiteral("later")));
        QCOMPARE(rig.service.requestsTo(kReportPath).size(), std::size_t(2));

        // Standing consent withdrawn, and a support session over: removed without a call.
        Rig refused;
        refused.add(sampleEntry(QStringLiteral("standing")));
        auto support = sampleEntry(QStringLiteral("support"), HealthDiagnosticTrigger::temporarySupport,
                                   HealthConsentBasis::temporarySupportSession);
        refused.add(support);
        // Withdrawn after the entries were queued. The rig's lambdas read these fields when they
        // are called, so the flush sees the new values.
        refused.standing = false;
        refused.temporarySupport = std::nullopt;
        result = await(refused.uploader.flush());
        QCOMPARE(result.status, HealthDiagnosticFlushStatus::dropped);
        // Both entries go in one flush: a refused run does not stop it, unlike a failed upload.
        QCOMPARE(result.pendingCount, 0);
        QVERIFY(refused.service.requestsTo(kReportPath).empty());

        // An answer naming another run abandons the health artifact.
        Rig other;
        other.add(sampleEntry(QStringLiteral("mine")));
        other.service.enqueue(kReportPath, acknowledged(QStringLiteral("theirs")));
        QCOMPARE(await(other.uploader.flush()).status, HealthDiagnosticFlushStatus::dropped);
        QVERIFY(!other.queue.wasDelivered(QStringLiteral("mine")));
    }

    void fenceClosedMidUploadRecordsNothing()
    {
        ManualTime time;
        ClockHealthClock clock(time);
        auto storage = std::make_shared<MemoryQueueStorage::State>();
        HealthDiagnosticQueue queue(clock, std::make_unique<MemoryQueueStorage>(storage));
        HeldTransport transport;
        // No support lookup is supplied, since the one entry queued here relies on standing
        // consent.
        ConsentHealthDiagnosticUploadAuthorizer authorizer([] { return true; }, {});
        HealthDiagnosticQueueUploader uploader(queue, transport, clock, authorizer, fixedRandom(0x80));
        await(queue.enqueue(sampleEntry(QStringLiteral("a"))));
        // Taken after the enqueue, so that only writes made by the flush would change the number.
        const int writes = storage->writes;
        TaskProbe<HealthDiagnosticFlushResult> first(uploader.flush());
        // Started while the first flush is open. Together they must cause a single upload.
        TaskProbe<HealthDiagnosticFlushResult> second(uploader.flush());
        // Waits until the upload is really in flight. Closing the fence earlier would test a flush
        // that has nothing to discard.
        QTRY_COMPARE(transport.uploads.size(), 1);
        uploader.fence()->close();
        // The service answers successfully, but only after the fence has closed, so the success
        // must not reach the queue or its storage.
        transport.answer.setValue(HealthDiagnosticUploadResponse{});
        QTRY_VERIFY(first.done() && second.done());
        QCOMPARE(first.value()->status, HealthDiagnosticFlushStatus::idle);
        // The entry is still pending and can be uploaded again, as nothing was noted about this
        // attempt.
        QCOMPARE(second.value()->pendingCount, 1);
        QCOMPARE(storage->writes, writes);
        QVERIFY(!queue.entryFor(QStringLiteral("a"))->healthUploaded);
        // A closed fence also blocks later flushes: the result is idle although an entry is
        // waiting, and the transport is not called again.
        QCOMPARE(await(uploader.flush()).status, HealthDiagnosticFlushStatus::idle);
        QCOMPARE(transport.uploads.size(), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthUpload)
#include "tst_health_upload.moc"
