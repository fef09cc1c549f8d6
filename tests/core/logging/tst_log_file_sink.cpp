/*
 * Drives LogFileSink against real files in temporary folders, with ManualTime as the clock so that
 * flush deadlines can be met to the millisecond. Records reach the sink through an AppLogger or
 * straight through add(), and the tests then judge it by the bytes left in app.log and its
 * numbered rotated files. A stored record takes one line of JSON, so counting line breaks tells
 * how many records have been flushed. The sink is opened before records are added, and
 * bundleChunks() reads back the same line format that StoredLogRecord encodes.
 */
#include "core/logging/app_logger.h"
#include "core/logging/log_file_sink.h"
#include "core/utils/argument_error.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

const LogProvenance kHost = singleDeviceProcessProvenance();
// Both ids appear literally in the JSON that storedLineFormat() expects, so a change here has to
// be made there too.
const LogProvenance kDevice = LogProvenance::device(QStringLiteral("legacy-singleton"), QStringLiteral("dev-1"));

// A missing or unopenable file reads as empty, so lineCount() gives 0 whether app.log is absent or
// has no content yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// JSON text written with single quotes, for readable fixtures.
QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// Counts line breaks, not lines of text: a break inside a message is escaped in the JSON and adds
// nothing, and a last line without its break would not count.
int lineCount(const QString &path)
{
    return int(readFile(path).count('\n'));
}

// The QFile closes at the end of the function, so the content is on disk before a sink opens the
// folder.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A sink under test with a logger feeding it, on virtual time.
struct Fixture {
    // The order of declaration matters: sink and logger both work with time, and members are
    // destroyed in reverse, so the folder and the clock outlast them.
    QTemporaryDir dir;
    test::ManualTime time;
    LogFileSink sink{dir.path() + u"/logs", time};
    AppLogger logger{kHost, {}, &time};

    // The sink is opened before the logger learns of it, so no record can arrive while it is still
    // closed.
    Fixture()
    {
        sink.open();
        logger.addSink(&sink);
    }
    // The logger holds a plain pointer to the sink, which is taken back while both objects still
    // exist.
    ~Fixture() { logger.removeSink(&sink); }
    QString live() const { return sink.livePath(); }
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the rows for
// the slot of the same name.
class TestLogFileSink : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // 99 records are one short of the count that flushes at once, so the timer alone can write
    // them. Nothing is on disk at 999 ms; at 1000 ms the whole batch is.
    void quietRecordsAreWrittenTogetherAfterOneSecond()
    {
        Fixture f;
        for (int i = 0; i < 99; ++i)
            f.logger.info(QStringLiteral("t"), QString::number(i));
        QCOMPARE(lineCount(f.live()), 0);
        f.time.advance(999ms);
        QCOMPARE(lineCount(f.live()), 0);
        f.time.advance(1ms);
        QCOMPARE(lineCount(f.live()), 99);
    }

    // The second flush is due one second after the first record of its batch, not after the last:
    // a timer that started again with every record would leave both records queued at 1.0 s.
    void aBatchIsWrittenOneSecondAfterItsFirstRecord()
    {
        Fixture f;
        f.logger.info(QStringLiteral("t"), QStringLiteral("at 0 s"));
        f.time.advance(600ms);
        f.logger.info(QStringLiteral("t"), QStringLiteral("at 0.6 s"));
        // Now 600 + 399 = 999 ms after the first record but 399 ms after the second; one more
        // millisecond makes both due.
        f.time.advance(399ms);
        QCOMPARE(lineCount(f.live()), 0);
        f.time.advance(1ms);
        QCOMPARE(lineCount(f.live()), 2);
        // The queue was emptied at 1000 ms, so this record begins a batch of its own, due at 2000
        // ms.
        f.logger.info(QStringLiteral("t"), QStringLiteral("at 1.0 s"));
        f.time.advance(999ms);
        QCOMPARE(lineCount(f.live()), 2);
        f.time.advance(1ms);
        QCOMPARE(lineCount(f.live()), 3);
    }

    // Two things write without waiting for the timer: the queue reaching 100 records, and a record
    // at error level. The error takes along the info record queued before it, so the count goes
    // from 100 to 102 with no time passed.
    void theHundredthRecordOrAnErrorFlushesAtOnce()
    {
        Fixture f;
        for (int i = 0; i < 100; ++i)
            f.logger.info(QStringLiteral("t"), QString::number(i));
        QCOMPARE(lineCount(f.live()), 100);
        f.logger.info(QStringLiteral("t"), QStringLiteral("queued"));
        f.logger.error(QStringLiteral("t"), QStringLiteral("bad"), QStringLiteral("why"));
        QCOMPARE(lineCount(f.live()), 102);
        // Nothing left for the timer.
        f.time.advance(5s);
        QCOMPARE(lineCount(f.live()), 102);
    }

    void storedLineFormat()
    {
        Fixture f;
        f.logger.scoped(kDevice).error(QStringLiteral("player.engine"), QStringLiteral("line one\nline two é"));
        const QByteArray content = readFile(f.live());
        QVERIFY(content.endsWith('\n'));
        QCOMPARE(content.count('\n'), 1);
        // In a raw string literal \n is a backslash and an n, so the message's line break is
        // expected in escaped form while é stays plain UTF-8. The time is where ManualTime starts;
        // it appears in the field "at" and again at the head of the readable line.
        QVERIFY2(content.startsWith(R"({"version":1,"provenance":{"kind":"device","hostId":"legacy-singleton","deviceId":"dev-1"},"at":"2026-01-01T00:00:00.000Z","line":"2026-01-01T00:00:00.000Z E player.engine line one\nline two é"})"),
                 content.constData());
        // The closing line break separates records in the file and is not part of the JSON, so it
        // is taken off before decoding.
        const auto decoded = StoredLogRecord::tryDecode(content.trimmed());
        QVERIFY(decoded);
        QCOMPARE(decoded->provenance, kDevice);
        QVERIFY(decoded->line.contains(u"line one\nline two é"));
    }

    // overBy is by how many bytes the live file plus the new batch would pass the limit. A sum
    // equal to the limit still fits.
    void rotationAtTheSizeBoundary_data()
    {
        QTest::addColumn<int>("overBy");
        QTest::addColumn<bool>("rotates");
        QTest::newRow("exactly at the limit stays") << 0 << false;
        QTest::newRow("one byte over rotates") << 1 << true;
    }
    void rotationAtTheSizeBoundary()
    {
        QFETCH(int, overBy);
        QFETCH(bool, rotates);
        QTemporaryDir dir;
        test::ManualTime time;
        const QString logs = dir.path() + u"/logs";
        QVERIFY(QDir().mkpath(logs));

        // Measure one encoded batch, then pre-fill app.log so that live size + batch = limit + overBy.
        const LogRecord record{time.utcNow(), LogLevel::error, kHost, QStringLiteral("t"), QStringLiteral("m"),
                               std::nullopt, std::nullopt};
        // The added 1 is the line break after the record. If the batch came to 200 bytes, app.log
        // would be filled with kSizeLimit - 200 bytes for overBy 0 and with one byte more for
        // overBy 1.
        const qint64 batch = StoredLogRecord::fromRecord(record).encode().size() + 1;
        writeFile(logs + u"/app.log", QByteArray(LogFileSink::kSizeLimit - batch + overBy, 'x'));

        LogFileSink sink(logs, time);
        sink.open();
        // An error record is flushed within add(), so the size decision has been made by the next
        // line.
        sink.add(record);
        QCOMPARE(QFile::exists(logs + u"/app.1.log"), rotates);
        // After a rotation app.log holds the new batch alone; otherwise it holds the filler and
        // the batch together.
        QCOMPARE(QFileInfo(logs + u"/app.log").size(), rotates ? batch : LogFileSink::kSizeLimit + overBy);
    }

    // Each rotated file contains its own number, so the content shows where a file came from: "3"
    // must turn up in app.4.log, "2" in app.3.log and "1" in app.2.log. The old app.4.log is
    // dropped, which keeps the folder at five files.
    void rotationShiftsAllFiles()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const QString logs = dir.path() + u"/logs";
        QVERIFY(QDir().mkpath(logs));
        // The live file is already full, so a batch of whatever size has to rotate it first.
        writeFile(logs + u"/app.log", QByteArray(LogFileSink::kSizeLimit, 'L'));
        for (int n = 1; n <= 4; ++n)
            writeFile(logs + u"/app." + QString::number(n) + u".log", QByteArray(1, char('0' + n)));

        LogFileSink sink(logs, time);
        sink.open();
        sink.add({time.utcNow(), LogLevel::error, kHost, QStringLiteral("t"), QStringLiteral("m"), {}, {}});
        QCOMPARE(readFile(logs + u"/app.4.log"), QByteArray("3"));
        QCOMPARE(readFile(logs + u"/app.3.log"), QByteArray("2"));
        QCOMPARE(readFile(logs + u"/app.2.log"), QByteArray("1"));
        QCOMPARE(readFile(logs + u"/app.1.log").size(), LogFileSink::kSizeLimit);
        QCOMPARE(lineCount(logs + u"/app.log"), 1);
        QCOMPARE(QDir(logs).entryList(QDir::Files).size(), 5);
    }

    // An empty live file is not rotated, and a batch is not split to fit. The info record waits in
    // the queue until the error flushes both, which makes one batch of 2 × 700 = 1400 KiB of text.
    void aHugeFirstBatchIsWrittenWhole()
    {
        Fixture f;
        const QString big(700 * 1024, u'a');
        f.logger.info(QStringLiteral("t"), big);
        f.logger.error(QStringLiteral("t"), big);
        QVERIFY(QFileInfo(f.live()).size() > LogFileSink::kSizeLimit);
        QVERIFY(!QFile::exists(f.sink.rotatedPath(1)));
    }

    void anUnopenableLiveFileIsRetriedAtEveryFlush()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const QString logs = dir.path() + u"/logs";
        // Something that is not a file stands where app.log should be: open() still succeeds.
        QVERIFY(QDir().mkpath(logs + u"/app.log"));
        LogFileSink sink(logs, time);
        sink.open();
        // The flush for this error finds a folder in place of the file. The record is given up,
        // not put back in the queue, which is why "lost" must be missing at the end.
        sink.add({time.utcNow(), LogLevel::error, kHost, QStringLiteral("t"), QStringLiteral("lost"), {}, {}});
        QVERIFY(QDir().rmdir(logs + u"/app.log"));
        sink.add({time.utcNow(), LogLevel::error, kHost, QStringLiteral("t"), QStringLiteral("kept"), {}, {}});
        const QByteArray content = readFile(logs + u"/app.log");
        QVERIFY(content.contains("kept"));
        QVERIFY(!content.contains("lost"));
    }

    // Where decodes is false there is no record, and atSeconds is not looked at.
    void tryDecode_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<qint64>("atSeconds");
        // 1767225600 is the first second of 2026 in UTC, and the text lies one second later.
        QTest::newRow("host") << json("{'version':1,'provenance':{'kind':'host','hostId':'h'},'at':'2026-01-01T00:00:01.000Z','line':'x'}")
                              << true << qint64(1767225601);
        // A time that cannot be parsed does not cost the record: it decodes with the time set to
        // 0.
        QTest::newRow("bad time is the epoch") << json("{'version':1,'provenance':{'kind':'host','hostId':'h'},'at':'yesterday','line':'x'}")
                                               << true << qint64(0);
        QTest::newRow("version 2") << json("{'version':2,'provenance':{'kind':'host','hostId':'h'},'line':'x'}") << false << qint64(0);
        // Kind and deviceId have to agree: a host with one is refused, and so is a device without
        // one.
        QTest::newRow("host with device id") << json("{'version':1,'provenance':{'kind':'host','hostId':'h','deviceId':'d'},'line':'x'}")
                                             << false << qint64(0);
        QTest::newRow("device without id") << json("{'version':1,'provenance':{'kind':'device','hostId':'h'},'line':'x'}")
                                           << false << qint64(0);
        QTest::newRow("line not text") << json("{'version':1,'provenance':{'kind':'host','hostId':'h'},'line':3}") << false << qint64(0);
        QTest::newRow("torn") << json("{'version':1,'provenance':{'kind':'ho") << false << qint64(0);
        // The byte 0xff cannot occur in UTF-8; the line is refused, not decoded with a replacement
        // character.
        QTest::newRow("bad utf-8") << QByteArray("{\"version\":1,\"provenance\":{\"kind\":\"host\",\"hostId\":\"h\"},\"line\":\"\xff\"}")
                                   << false << qint64(0);
    }
    void tryDecode()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, decodes);
        QFETCH(qint64, atSeconds);
        const auto decoded = StoredLogRecord::tryDecode(line);
        QCOMPARE(bool(decoded), decodes);
        if (decoded)
            QCOMPARE(decoded->at, UtcTime(std::chrono::seconds(atSeconds)));
    }

    // app.2.log and app.log yield one chunk each, in that order, while app.1.log has no matching
    // line and adds no empty chunk.
    void bundleChunksCollectsOneDeviceOldestFirst()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const QString logs = dir.path() + u"/logs";
        QVERIFY(QDir().mkpath(logs));
        const UtcTime t0 = time.utcNow();
        // From t0 + 1 s on, records of the host count as the device's too. The host record stamped
        // t0 stays out, and the one logged after the clock moves by 1 s falls exactly on the bound
        // and is taken.
        const OwnedHostBinding binding(kHost, t0 + 1s);
        auto stored = [](const LogProvenance &provenance, UtcTime at, const char *message) -> QByteArray {
            return StoredLogRecord{provenance, at, QString::fromLatin1(message)}.encode() + '\n';
        };
        // An older rotated file with a torn line in the middle.
        writeFile(logs + u"/app.2.log", stored(kHost, t0, "host before binding") + "{\"version\":1,\"prov\n"
                                            + stored(kDevice, t0, "device old"));
        writeFile(logs + u"/app.1.log", stored(kHost, t0, "nothing of ours"));

        LogFileSink sink(logs, time);
        sink.open();
        AppLogger logger(kHost, {&sink}, &time);
        // The target has to be a device; a host in its place ends in ArgumentError.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, test::await(sink.bundleChunks(kHost, std::nullopt)));

        time.advance(1s);
        logger.info(QStringLiteral("t"), QStringLiteral("host at binding"));
        logger.scoped(LogProvenance::device(QStringLiteral("legacy-singleton"), QStringLiteral("other")))
            .info(QStringLiteral("t"), QStringLiteral("other device"));

        // The bundle flushes first: the records still queued are included.
        const auto chunks = test::await(sink.bundleChunks(kDevice, binding));
        QCOMPARE(chunks.size(), std::size_t(2));
        QCOMPARE(chunks[0], QByteArray("device old\n"));
        QVERIFY(chunks[1].endsWith(" I t host at binding\n"));
        QCOMPARE(chunks[1].count('\n'), 1);

        // A device without records gives an empty list, not an error.
        const auto none = test::await(
            sink.bundleChunks(LogProvenance::device(QStringLiteral("x"), QStringLiteral("y")), std::nullopt));
        QVERIFY(none.empty());
    }

    // An info record with no time passed is still queued, so the line found afterwards must come
    // from the destructor at the end of the inner block.
    void destroyingTheSinkWritesWhatIsQueued()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        const QString logs = dir.path() + u"/logs";
        {
            LogFileSink sink(logs, time);
            sink.open();
            sink.add({time.utcNow(), LogLevel::info, kHost, QStringLiteral("t"), QStringLiteral("m"), {}, {}});
        }
        QCOMPARE(lineCount(logs + u"/app.log"), 1);
        // The sink created this folder itself in open(). The mask keeps the read bits of group and
        // others, and the empty result means that neither is set.
        QCOMPARE(QFileInfo(logs).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }
};

QAVI_TEST_GUILESS_MAIN(TestLogFileSink)
#include "tst_log_file_sink.moc"
