/*
 * Tests the persistent queue of health runs from its JSON text up to its eviction and purge rules,
 * along with the hostname, duration and run id helpers its entries depend on. The format tests
 * encode sample entries, compare the bytes and damage a valid file one field at a time to see
 * which changes the decoder refuses. The queue tests use real files where quarantine and deletion
 * matter, and storage in memory where writes are counted or made to fail. A manual clock fixes the
 * current time, so expiry and retry limits can be tested to the microsecond.
 */
#include "features/health/health_test_support.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// Gives empty bytes for a missing file as well as for an empty one. Tests that need to tell them
// apart ask QFile::exists.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent directories and replaces the old content. A failed QVERIFY leaves this helper
// but not the calling test.
void putFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A valid one-entry file with `replace` applied to its text.
QByteArray oneEntryFile(const QByteArray &from = {}, const QByteArray &to = {})
{
    // Encoding a sample entry keeps the base text in step with the encoder. QByteArray::replace
    // changes each occurrence, so `from` should match one place in the file.
    auto bytes = encodeHealthDiagnosticQueue({sampleEntry(QStringLiteral("r1"))});
    if (!from.isEmpty()) {
        // Catches a pattern that no longer fits the encoder's text. Without a match the
        // replacement would do nothing, and a corruption row would quietly test a valid file.
        Q_ASSERT(bytes.contains(from));
        bytes.replace(from, to);
    }
    return bytes;
}

} // namespace

class TestHealthQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hostnames_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("trimmed lower") << "  Api.QAVI.example " << "api.qavi.example";
        // The trailing dot is not stripped: the whole name is refused and comes back empty.
        QTest::newRow("trailing dot") << "api.example." << "";
        QTest::newRow("ipv4") << "10.0.0.1" << "";
        // The added letter means this is no IPv4 address any more, and labels may start with
        // digits, so it passes as a name.
        QTest::newRow("ipv4 with letter") << "10.0.0.1a" << "10.0.0.1a";
        QTest::newRow("port") << "api.example:8443" << "";
        QTest::newRow("url") << "https://api.example/livez" << "";
        QTest::newRow("ipv6") << "::1" << "";
        QTest::newRow("underscore") << "my_host.example" << "";
        QTest::newRow("hyphen") << "my-host.example" << "my-host.example";
        QTest::newRow("empty") << "   " << "";
        // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253
        // characters, the longest name accepted.
        const QString label63(63, u'a');
        const QString name253 = label63 + u'.' + label63 + u'.' + label63 + u'.' + QString(61, u'b');
        QTest::newRow("253") << name253 << name253;
        // The last label grows to 62 characters, still within the label limit, so the total of 254
        // is the sole reason to refuse.
        QTest::newRow("254") << name253 + u'c' << "";
        // The opposite case: the total is a mere 72 characters, and the first label is one too
        // long.
        QTest::newRow("label 64") << QString(64, u'a') + QStringLiteral(".example") << "";
    }
    void hostnames()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(normalizeHealthHostname(input), expected);
    }

    void durationAndRunId()
    {
        const auto start = at("2026-01-01T00:00:00Z");
        // The run ends one second before it starts, as happens when the system clock is set back.
        // The duration is held at 0 instead of going negative.
        auto result = HealthProbeResult::make(HealthProbeKind::apiTls, HealthProbeStatus::pass, HealthReasonCode::ok,
                                              start, start - std::chrono::seconds(1));
        QCOMPARE(result.durationMs(), 0);
        // Eleven minutes are 660000 ms, which is cut to the cap of 600000.
        result.completedAt = start + std::chrono::minutes(11);
        QCOMPARE(result.durationMs(), 600000);
        // Whole milliseconds are kept and the rest is dropped, not rounded: 1999 microseconds give
        // 1.
        result.completedAt = start + std::chrono::microseconds(1999);
        QCOMPARE(result.durationMs(), 1);

        // All bits clear, all bits set and a mixed pattern: the fixed bits of the id must come out
        // right whatever the random source returns.
        for (const quint8 byte : {quint8(0x00), quint8(0xff), quint8(0x5a)}) {
            const QString id = createHealthRunId(fixedRandom(byte));
            QCOMPARE(id.size(), 36);
            // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, which holds
            // the version. Index 19 is the first digit of the fourth group, whose top two bits are
            // fixed, leaving 8, 9, a or b.
            QCOMPARE(id.at(14), u'4');
            QVERIFY(QStringLiteral("89ab").contains(id.at(19)));
            QCOMPARE(id.count(u'-'), 4);
        }
        // The source counts up from 0, so changed bytes stand out. Byte 6 goes from 06 to 46 for
        // the version and byte 8 from 08 to 88 for the variant; the others are untouched.
        QCOMPARE(createHealthRunId(countingRandom()), QStringLiteral("00010203-0405-4607-8809-0a0b0c0d0e0f"));
    }

    void goldenBytes()
    {
        auto entry = sampleEntry(QStringLiteral("run-1"), HealthDiagnosticTrigger::userRequest,
                                 HealthConsentBasis::oneShotDiagnostics);
        // The second slot is assigned right below, so the encoder does not see a default-made
        // result.
        entry.run.probeResults.resize(2);
        entry.run.probeResults[1] = HealthProbeResult::make(
            HealthProbeKind::signedAudioCdn, HealthProbeStatus::degraded, HealthReasonCode::cdnRangeIgnored,
            at("2026-01-01T00:00:01.000Z"), at("2026-01-01T00:00:01.250125Z"), 200, 1024, QStringLiteral("CDN.Example"));
        // The times are given with different precision on purpose. The encoder writes at least
        // three decimals, so 03Z becomes 03.000Z and 08.5Z becomes 08.500Z, while 01.250125Z keeps
        // its six.
        entry.expiresAt = at("2026-01-31T00:00:03Z");
        entry.requiresBundle = true;
        entry.bundleNote = QStringLiteral("Nhạc dừng");
        entry.nextAttemptAt = at("2026-01-01T00:00:08.5Z");
        auto second = sampleEntry(QStringLiteral("run-2"));
        // A run without results has to stay in the file as an empty list, because the decoder
        // refuses a run whose probeResults are missing.
        second.run.probeResults.clear();
        second.supportSessionId = QStringLiteral("sess");
        second.purgePolicy = HealthQueuePurgePolicy::temporarySessionEnd;
        second.attemptCount = 3;
        second.bundleNextAttemptAt = at("2026-01-01T00:01:00Z");

        // Fixes the exact text, including the order of keys. Optional fields without a value are
        // left out, not written as null: the first entry has no supportSessionId and the second no
        // expiresAt. The literal is broken after \xa1 because the next letter, c, is a hex digit
        // and would be read as part of the escape.
        const QByteArray expected =
            "{\"version\":1,\"entries\":["
            "{\"run\":{\"runId\":\"run-1\",\"trigger\":\"userRequest\",\"consentBasis\":\"oneShotDiagnostics\","
            "\"appVersion\":\"0.15.1\",\"platform\":\"Linux\",\"startedAt\":\"2026-01-01T00:00:00.000Z\","
            "\"completedAt\":\"2026-01-01T00:00:02.000Z\",\"probeResults\":["
            "{\"kind\":\"apiTls\",\"status\":\"pass\",\"reason\":\"ok\",\"startedAt\":\"2026-01-01T00:00:00.000Z\","
            "\"completedAt\":\"2026-01-01T00:00:02.000Z\"},"
            "{\"kind\":\"signedAudioCdn\",\"status\":\"degraded\",\"reason\":\"cdnRangeIgnored\","
            "\"startedAt\":\"2026-01-01T00:00:01.000Z\",\"completedAt\":\"2026-01-01T00:00:01.250125Z\","
            "\"httpStatus\":200,\"bytesRead\":1024,\"endpointHostname\":\"cdn.example\"}]},"
            "\"createdAt\":\"2026-01-01T00:00:03.000Z\",\"expiresAt\":\"2026-01-31T00:00:03.000Z\","
            "\"purgePolicy\":\"expiry\",\"attemptCount\":0,\"requiresBundle\":true,\"healthUploaded\":false,"
            "\"healthTerminal\":false,\"bundleUploaded\":false,\"bundleTerminal\":false,\"bundleAttemptCount\":0,"
            "\"nextAttemptAt\":\"2026-01-01T00:00:08.500Z\",\"bundleNote\":\"Nh\xe1\xba\xa1" "c d\xe1\xbb\xab" "ng\"},"
            "{\"run\":{\"runId\":\"run-2\",\"trigger\":\"periodic\",\"consentBasis\":\"standingTelemetry\","
            "\"appVersion\":\"0.15.1\",\"platform\":\"Linux\",\"startedAt\":\"2026-01-01T00:00:00.000Z\","
            "\"completedAt\":\"2026-01-01T00:00:02.000Z\",\"probeResults\":[]},"
            "\"createdAt\":\"2026-01-01T00:00:03.000Z\",\"supportSessionId\":\"sess\","
            "\"purgePolicy\":\"temporarySessionEnd\",\"attemptCount\":3,\"requiresBundle\":false,"
            "\"healthUploaded\":false,\"healthTerminal\":false,\"bundleUploaded\":false,\"bundleTerminal\":false,"
            "\"bundleAttemptCount\":0,\"bundleNextAttemptAt\":\"2026-01-01T00:01:00.000Z\"}]}";
        const auto bytes = encodeHealthDiagnosticQueue({entry, second});
        QCOMPARE(bytes, expected);
        const auto decoded = decodeHealthDiagnosticQueue(bytes);
        QCOMPARE(decoded.size(), std::size_t(2));
        // Goes back through the decoder, so a field that is written but not read again shows up
        // here. This includes the microseconds of completedAt.
        QVERIFY(decoded[0] == entry);
        QVERIFY(decoded[1] == second);
    }

    void corruption_data()
    {
        // Each row holds the bytes and the start of the expected error text. An empty message
        // means that the decoder has to accept the bytes.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray valid = oneEntryFile();
        // The copy is needed because replace works in place and `valid` is used again below. A
        // version of 1.0 is the same JSON number as 1 and is accepted, while the text "1" two rows
        // down is not.
        QTest::newRow("version 1.0 ok") << QByteArray(valid).replace("\"version\":1", "\"version\":1.0") << "";
        QTest::newRow("version 2") << QByteArray(valid).replace("\"version\":1", "\"version\":2")
                                   << "unsupported queue version";
        QTest::newRow("version text") << QByteArray(valid).replace("\"version\":1", "\"version\":\"1\"")
                                      << "version is invalid";
        QTest::newRow("root array") << QByteArray("[]") << "root is not an object";
        QTest::newRow("entries object") << QByteArray("{\"version\":1,\"entries\":{}}") << "entries is not a list";
        QTest::newRow("entry number") << QByteArray("{\"version\":1,\"entries\":[1]}") << "entry is not an object";
        // The byte 0xff cannot occur in UTF-8. It sits in a key the format does not use, so the
        // encoding is checked for the file as a whole.
        QTest::newRow("bad utf8") << QByteArray("{\"version\":1,\"entries\":[],\"x\":\"\xff\"}") << "invalid queue encoding";
        // One above the cap. The value 1024 itself passes in goldenBytes, and 0 passes in the next
        // row.
        QTest::newRow("bytesRead 1025") << oneEntryFile("\"reason\":\"ok\",", "\"reason\":\"ok\",\"bytesRead\":1025,")
                                        << "probe byte count exceeds cap";
        QTest::newRow("bytesRead 0") << oneEntryFile("\"reason\":\"ok\",", "\"reason\":\"ok\",\"bytesRead\":0,") << "";
        // Below the three-digit range of HTTP statuses. The row after it shows that 599 is still
        // accepted.
        QTest::newRow("httpStatus 99") << oneEntryFile("\"reason\":\"ok\",", "\"reason\":\"ok\",\"httpStatus\":99,")
                                       << "invalid probe status";
        QTest::newRow("httpStatus 599") << oneEntryFile("\"reason\":\"ok\",", "\"reason\":\"ok\",\"httpStatus\":599,")
                                        << "";
        // An empty session id is an error, while null in the next row is treated like an absent
        // field.
        QTest::newRow("empty session") << oneEntryFile("\"purgePolicy\"", "\"supportSessionId\":\"\",\"purgePolicy\"")
                                       << "supportSessionId is invalid";
        QTest::newRow("null session") << oneEntryFile("\"purgePolicy\"", "\"supportSessionId\":null,\"purgePolicy\"")
                                      << "";
        // Unlike the run id, the version and platform texts may be empty.
        QTest::newRow("empty version text") << oneEntryFile("\"appVersion\":\"0.15.1\"", "\"appVersion\":\"\"") << "";
        QTest::newRow("empty platform") << oneEntryFile("\"platform\":\"Linux\"", "\"platform\":\"\"") << "";
        // attemptCount has to be present. bundleAttemptCount and the five booleans may be missing,
        // as the rows below show.
        QTest::newRow("no attemptCount") << oneEntryFile("\"attemptCount\":0,", "") << "attemptCount is invalid";
        QTest::newRow("negative attempts") << oneEntryFile("\"attemptCount\":0,", "\"attemptCount\":-1,")
                                           << "negative attempt count";
        QTest::newRow("no bundleAttemptCount") << oneEntryFile(",\"bundleAttemptCount\":0", "") << "";
        QTest::newRow("no booleans")
            << oneEntryFile("\"requiresBundle\":false,\"healthUploaded\":false,\"healthTerminal\":false,"
                            "\"bundleUploaded\":false,\"bundleTerminal\":false,",
                            "")
            << "";
        // This is one label of 253 letters, which normalizeHealthHostname would refuse. The
        // decoder accepts it, so what it tests is the total length, with 254 as the first refused
        // value.
        QTest::newRow("host 253") << oneEntryFile("\"reason\":\"ok\",",
                                                  "\"reason\":\"ok\",\"endpointHostname\":\"" + QByteArray(253, 'a') + "\",")
                                  << "";
        QTest::newRow("host 254") << oneEntryFile("\"reason\":\"ok\",",
                                                  "\"reason\":\"ok\",\"endpointHostname\":\"" + QByteArray(254, 'a') + "\",")
                                  << "endpointHostname is invalid";
        QTest::newRow("bad time") << oneEntryFile("\"createdAt\":\"2026-01-01T00:00:03.000Z\"", "\"createdAt\":\"soon\"")
                                  << "createdAt is invalid";
        // Enum names must match exactly. The spelling with an underscore is not mapped to apiTls.
        QTest::newRow("bad kind") << oneEntryFile("\"kind\":\"apiTls\"", "\"kind\":\"api_tls\"") << "kind is invalid";
        QTest::newRow("bad policy") << oneEntryFile("\"purgePolicy\":\"expiry\"", "\"purgePolicy\":\"never\"")
                                    << "purgePolicy is invalid";
        QTest::newRow("unpair accepted") << oneEntryFile("\"purgePolicy\":\"expiry\"", "\"purgePolicy\":\"unpair\"") << "";
        QTest::newRow("empty run id") << oneEntryFile("\"runId\":\"r1\"", "\"runId\":\"\"") << "runId is missing";
        // 129 characters are too many. An id that is present but too long has its own message,
        // apart from the one for an empty id.
        QTest::newRow("long run id") << oneEntryFile("\"runId\":\"r1\"", "\"runId\":\"" + QByteArray(129, 'x') + "\"")
                                     << "run id is too long";
        // Renaming the key keeps the JSON well formed, so the error comes from the missing list
        // and not from the parser.
        QTest::newRow("probes missing") << oneEntryFile("\"probeResults\":[", "\"probeResultz\":[")
                                        << "run probeResults is not a list";
        QTest::newRow("run missing") << QByteArray("{\"version\":1,\"entries\":[{\"createdAt\":\"2026-01-01T00:00:00Z\"}]}")
                                     << "run is not an object";
        QTest::newRow("note too long") << oneEntryFile("\"bundleAttemptCount\":0",
                                                       "\"bundleAttemptCount\":0,\"bundleNote\":\"" + QByteArray(257, 'n') + "\"")
                                       << "bundleNote is invalid";
    }
    void corruption()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // Stays empty when nothing is thrown, which is what the accepting rows compare with. An
        // exception of another type is not caught here and fails the test.
        QString seen;
        try {
            decodeHealthDiagnosticQueue(bytes);
        } catch (const HealthDiagnosticQueueCorruption &error) {
            seen = error.message();
            QVERIFY(QString::fromUtf8(error.what()).startsWith(QStringLiteral("HealthDiagnosticQueueCorruption(")));
        }
        // Just the start of the message is compared, so the decoder may add detail after it.
        if (message.isEmpty())
            QCOMPARE(seen, QString());
        else
            QVERIFY2(seen.startsWith(message), qPrintable(seen));
    }

    void loadsAndQuarantines()
    {
        QTemporaryDir dir;
        // The reporting directory does not exist yet, so the first load meets a missing directory
        // as well as a missing file. Both must count as an empty queue.
        const QString path = dir.filePath(QStringLiteral("reporting/health_diagnostic_queue.json"));
        ManualTime time(at("2026-01-02T00:00:00Z"));
        ClockHealthClock clock(time);
        {
            HealthDiagnosticQueue queue(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
            QCOMPARE(test::await(queue.load()), HealthQueueLoadStatus::empty);
        }
        // A file of zero bytes is taken as empty too. It is not corruption, hence no quarantine
        // copy.
        putFile(path, {});
        {
            HealthDiagnosticQueue queue(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
            QCOMPARE(test::await(queue.load()), HealthQueueLoadStatus::empty);
            QVERIFY(!QFile::exists(path + QStringLiteral(".quarantine")));
        }
        // 21 entries, or a duplicate run id, are corrupt; older quarantine copies go first.
        std::vector<HealthDiagnosticQueueEntry> many;
        // One more than the 20 entries a queue holds. The encoder writes them without complaint,
        // so the limit has to be enforced on load.
        for (int i = 0; i < 21; ++i)
            many.push_back(sampleEntry(QStringLiteral("r%1").arg(i)));
        for (const auto &bytes : {encodeHealthDiagnosticQueue(many),
                                  encodeHealthDiagnosticQueue({sampleEntry(QStringLiteral("a")), sampleEntry(QStringLiteral("a"))})}) {
            putFile(path, bytes);
            putFile(path + QStringLiteral(".quarantine"), "old");
            putFile(path + QStringLiteral(".quarantine.1"), "older");
            putFile(path + QStringLiteral(".tmp"), "partial");
            // Shares its beginning with the quarantine names but is not one of them. A cleanup
            // that matched on the bare prefix would delete it.
            putFile(path + QStringLiteral(".quarantined-not"), "other");
            HealthDiagnosticQueue queue(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
            QCOMPARE(test::await(queue.load()), HealthQueueLoadStatus::quarantined);
            QVERIFY(queue.entries().empty());
            QVERIFY(!QFile::exists(path));
            QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
            QVERIFY(!QFile::exists(path + QStringLiteral(".quarantine.1")));
            // The copy must hold the corrupt file byte for byte in place of the "old" content, so
            // the evidence survives the move.
            QCOMPARE(fileBytes(path + QStringLiteral(".quarantine")), bytes);
            QVERIFY(QFile::exists(path + QStringLiteral(".quarantined-not")));
            // The next write removes the quarantine copy.
            QCOMPARE(test::await(queue.enqueue(sampleEntry(QStringLiteral("n")))), HealthQueueEnqueueStatus::accepted);
            QVERIFY(!QFile::exists(path + QStringLiteral(".quarantine")));
            QVERIFY(QFile::exists(path));
        }
        // An entry that expires exactly at load time goes, and the file is rewritten without it.
        auto expiring = sampleEntry(QStringLiteral("old"));
        expiring.expiresAt = time.utcNow();
        auto keeping = sampleEntry(QStringLiteral("new"));
        // The other side of the limit: an expiry one microsecond after the current time is still
        // kept.
        keeping.expiresAt = time.utcNow() + std::chrono::microseconds(1);
        putFile(path, encodeHealthDiagnosticQueue({expiring, keeping}));
        HealthDiagnosticQueue queue(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
        QCOMPARE(test::await(queue.load()), HealthQueueLoadStatus::loaded);
        QCOMPARE(queue.entries().size(), std::size_t(1));
        // Compares the file and not just the list in memory, since an expired run must also
        // disappear from disk.
        QCOMPARE(fileBytes(path), encodeHealthDiagnosticQueue({keeping}));
        // Loading again on the same queue reads the rewritten file and must succeed, which shows
        // that the first load left it valid.
        QCOMPARE(test::await(queue.load()), HealthQueueLoadStatus::loaded);
    }

    void enqueueAndEviction()
    {
        ManualTime time;
        ClockHealthClock clock(time);
        auto state = std::make_shared<MemoryQueueStorage::State>();
        HealthDiagnosticQueue queue(clock, std::make_unique<MemoryQueueStorage>(state));
        // Fills the queue to its limit of 20 without pushing anything out.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(test::await(queue.enqueue(sampleEntry(QStringLiteral("auto-%1").arg(i)))),
                     HealthQueueEnqueueStatus::accepted);
        const int writes = state->writes;
        // The run id decides what a duplicate is. The call must leave the storage alone, so the
        // write count is compared with the one taken before it.
        QCOMPARE(test::await(queue.enqueue(sampleEntry(QStringLiteral("auto-3")))), HealthQueueEnqueueStatus::duplicate);
        QCOMPARE(state->writes, writes);
        QCOMPARE(test::await(queue.enqueue(sampleEntry(QStringLiteral("auto-20")))), HealthQueueEnqueueStatus::evicted);
        // auto-20 was the twenty-first entry, so the oldest automatic run, auto-0, had to go and
        // auto-1 moved to the front.
        QCOMPARE(queue.entries().front().run.runId, QStringLiteral("auto-1"));

        // Twenty explicit runs that are neither automatic nor standing: nothing can give way.
        auto full = std::make_shared<MemoryQueueStorage::State>();
        HealthDiagnosticQueue explicitQueue(clock, std::make_unique<MemoryQueueStorage>(full));
        // Nineteen one-shot runs plus the standing one below make a full queue with a single entry
        // that can be pushed out.
        for (int i = 0; i < 19; ++i)
            test::await(explicitQueue.enqueue(sampleEntry(QStringLiteral("one-%1").arg(i), HealthDiagnosticTrigger::userRequest,
                                                          HealthConsentBasis::oneShotDiagnostics)));
        test::await(explicitQueue.enqueue(sampleEntry(QStringLiteral("standing"), HealthDiagnosticTrigger::remoteRequest,
                                                      HealthConsentBasis::standingTelemetry)));
        const auto before = full->bytes;
        // A temporary-support entry never evicts a non-automatic entry.
        QCOMPARE(test::await(explicitQueue.enqueue(sampleEntry(QStringLiteral("tmp"), HealthDiagnosticTrigger::temporarySupport,
                                                               HealthConsentBasis::temporarySupportSession))),
                 HealthQueueEnqueueStatus::rejectedFreshEntry);
        // A refused entry must leave the stored bytes as they were.
        QCOMPARE(full->bytes, before);
        // A one-shot entry evicts the standing-consent explicit run.
        QCOMPARE(test::await(explicitQueue.enqueue(sampleEntry(QStringLiteral("one-x"), HealthDiagnosticTrigger::userRequest,
                                                               HealthConsentBasis::oneShotDiagnostics))),
                 HealthQueueEnqueueStatus::evicted);
        // With the standing run gone, 20 one-shot runs remain. That is why the next one-shot
        // entry, one-y, is refused where one-x was accepted.
        QVERIFY(!explicitQueue.entryFor(QStringLiteral("standing")));
        QCOMPARE(test::await(explicitQueue.enqueue(sampleEntry(QStringLiteral("one-y"), HealthDiagnosticTrigger::userRequest,
                                                               HealthConsentBasis::oneShotDiagnostics))),
                 HealthQueueEnqueueStatus::rejectedFreshEntry);

        // A failed write restores the list.
        state->failWrites = true;
        // This queue is full, so adding x also evicts auto-1 before the write fails. Restoring the
        // list means undoing both the insertion and the eviction, and the order has to match too.
        const auto kept = queue.entries();
        QCOMPARE(failureText([&] { test::await(queue.enqueue(sampleEntry(QStringLiteral("x")))); }), QStringLiteral("disk full"));
        QVERIFY(queue.entries() == kept);
    }

    void nextReadyAndMarks()
    {
        ManualTime time;
        ClockHealthClock clock(time);
        auto state = std::make_shared<MemoryQueueStorage::State>();
        HealthDiagnosticQueue queue(clock, std::make_unique<MemoryQueueStorage>(state));
        const UtcTime now = time.utcNow();
        auto due = sampleEntry(QStringLiteral("due"));
        // Just after the current time, so the entry is not ready at `now` but is ready when asked
        // for one microsecond later.
        due.nextAttemptAt = now + std::chrono::microseconds(1);
        auto bundle = sampleEntry(QStringLiteral("bundle"), HealthDiagnosticTrigger::userRequest,
                                  HealthConsentBasis::oneShotDiagnostics);
        bundle.requiresBundle = true;
        test::await(queue.enqueue(due));
        test::await(queue.enqueue(bundle));
        // `due` was queued first but has to wait, so the search must pass over it instead of
        // stopping at the front.
        QCOMPARE(test::await(queue.nextReady(now, HealthQueueArtifact::health))->run.runId, QStringLiteral("bundle"));
        // Now both entries are ready and the one queued first wins. An attempt time equal to the
        // given time counts as ready.
        QCOMPARE(test::await(queue.nextReady(now + std::chrono::microseconds(1), HealthQueueArtifact::health))->run.runId,
                 QStringLiteral("due"));
        // `due` has no bundle to send, so the search for bundles skips it.
        QCOMPARE(test::await(queue.nextReady(now, HealthQueueArtifact::bundle))->run.runId, QStringLiteral("bundle"));

        QSignalSpy delivered(&queue, &HealthDiagnosticQueue::runDelivered);
        test::await(queue.markHealthUploaded(QStringLiteral("due")));
        // `due` needs no bundle, so its health upload completes the delivery.
        QCOMPARE(delivered.count(), 1);
        QVERIFY(queue.wasDelivered(QStringLiteral("due")));
        test::await(queue.markHealthUploaded(QStringLiteral("bundle")));
        // Still one signal: this run also needs its bundle, so the health upload alone does not
        // deliver it.
        QCOMPARE(delivered.count(), 1);
        auto retried = test::await(queue.recordArtifactRetry(HealthQueueArtifact::bundle, now + std::chrono::seconds(5),
                                                             QStringLiteral("bundle")));
        QCOMPARE(retried.bundleAttemptCount, 1);
        // The retry set the bundle five seconds ahead, so nothing is ready at `now`. Its health
        // part is done, and the retry counted against the bundle alone.
        QVERIFY(!test::await(queue.nextReady(now, HealthQueueArtifact::bundle)));
        // Giving up on the bundle ends the work on it but is no delivery: no signal is sent and
        // the run is not remembered as delivered.
        test::await(queue.markBundleTerminal(QStringLiteral("bundle")));
        QCOMPARE(delivered.count(), 1);
        QVERIFY(!queue.wasDelivered(QStringLiteral("bundle")));

        const auto kept = queue.entries();
        QCOMPARE(failureText<HealthQueueEntryNotFound>([&] { test::await(queue.markHealthUploaded(QStringLiteral("none"))); }),
                 QStringLiteral("no queued health run none"));
        QVERIFY(queue.entries() == kept);
        // Removing an unknown run is quietly accepted, whereas marking one throws, as the check
        // above shows.
        test::await(queue.remove(QStringLiteral("none")));

        // The delivered memory keeps the newest 64.
        for (int i = 0; i < 64; ++i) {
            // Each run is removed again so that the queue never reaches its limit of 20. Whether a
            // run was delivered must still be known after it has left the queue.
            test::await(queue.enqueue(sampleEntry(QStringLiteral("d%1").arg(i))));
            test::await(queue.markHealthUploaded(QStringLiteral("d%1").arg(i)));
            test::await(queue.remove(QStringLiteral("d%1").arg(i)));
        }
        // `due` was the first delivery and d0 to d63 are 64 more, 65 in total. The oldest falls
        // out, and d0 is the oldest one still remembered.
        QVERIFY(!queue.wasDelivered(QStringLiteral("due")));
        QVERIFY(queue.wasDelivered(QStringLiteral("d0")));
    }

    void purges()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("health_diagnostic_queue.json"));
        ManualTime time;
        ClockHealthClock clock(time);
        HealthDiagnosticQueue queue(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
        auto mine = sampleEntry(QStringLiteral("mine"), HealthDiagnosticTrigger::temporarySupport,
                                HealthConsentBasis::temporarySupportSession);
        mine.supportSessionId = QStringLiteral("s1");
        // Copies of `mine` need a run id of their own, or the queue would refuse them as
        // duplicates.
        auto other = mine;
        other.run.runId = QStringLiteral("other");
        other.supportSessionId = QStringLiteral("s2");
        auto orphan = mine;
        orphan.run.runId = QStringLiteral("orphan");
        // A temporary-support entry that names no session, so it can be matched by its kind but
        // not by a session id.
        orphan.supportSessionId.reset();
        for (const auto &entry : {mine, other, orphan, sampleEntry(QStringLiteral("standing"))})
            test::await(queue.enqueue(entry));
        test::await(queue.purgeTemporarySupportSession(QStringLiteral("s1")));
        // Ending session s1 takes `mine` and also the orphan, which belongs to no session that
        // could end later. The entry of session s2 and the standing one stay.
        QCOMPARE(queue.entries().size(), std::size_t(2));
        QVERIFY(queue.entryFor(QStringLiteral("other")));
        test::await(queue.purgeStandingConsent());
        QCOMPARE(queue.entries().size(), std::size_t(1));
        // Reads the file back: a purge has to reach the disk, because entries left there would
        // return with the next load.
        QCOMPARE(decodeHealthDiagnosticQueue(fileBytes(path)).size(), std::size_t(1));
        putFile(path + QStringLiteral(".quarantine"), "x");
        putFile(path + QStringLiteral(".tmp"), "x");
        // This removes the last entry. The file must then be deleted instead of being rewritten
        // with an empty list, and the temporary and quarantine copies go with it since they may
        // hold the same runs.
        test::await(queue.purgeRuns({QStringLiteral("other")}));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
        QVERIFY(!QFile::exists(path + QStringLiteral(".quarantine")));
        // An empty set on an empty queue still deletes the files.
        putFile(path, "junk");
        // No run is named and the list is already empty, so a purge that returned early for lack
        // of work would leave the junk on disk.
        test::await(queue.purgeRuns({}));
        QVERIFY(!QFile::exists(path));
        // The queue must go on working after its files were deleted. This entry has the default
        // expiry policy, and unpairing removes it all the same.
        test::await(queue.enqueue(sampleEntry(QStringLiteral("again"))));
        test::await(queue.purgeForUnpair());
        QVERIFY(queue.entries().empty());
        QVERIFY(!QFile::exists(path));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthQueue)
#include "tst_health_queue.moc"
