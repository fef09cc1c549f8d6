/*
 * Exercises the path of a log record through AppLogger: its texts are redacted, it enters a ring
 * of 500 and it goes to the sinks. There are two ways to read the ring. recent() can be repeated
 * and returns the same records, while claimBacklog() moves a cursor so that a record is handed out
 * once per reader. An OwnedHostBinding lets a device's reader see host records too, from the time
 * of the binding on. The remaining tests cover the text form of a record, provenances, and the Log
 * facade, which writes to whichever logger is installed.
 */
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// All three share the host id legacy-singleton, so the two devices differ only by their device id.
const LogProvenance kHost = singleDeviceProcessProvenance();
const LogProvenance kDeviceA = LogProvenance::device(QStringLiteral("legacy-singleton"), QStringLiteral("dev-a"));
const LogProvenance kDeviceB = LogProvenance::device(QStringLiteral("legacy-singleton"), QStringLiteral("dev-b"));

// Reduces records to their messages, so that one comparison covers both which records came back
// and in what order.
QStringList messages(const std::vector<LogRecord> &records)
{
    QStringList out;
    for (const auto &record : records)
        out << record.message;
    return out;
}

// Fails on every record it is given, to show that neither the ring nor the other sinks suffer from
// it.
class ThrowingSink final : public LogSink {
public:
    void add(const LogRecord &) override { throw std::runtime_error("sink down"); }
};

} // namespace

class TestAppLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ringKeepsTheLast500WithGrowingSequence()
    {
        AppLogger logger(kHost);
        for (int i = 1; i <= 501; ++i)
            logger.info(QStringLiteral("t"), QString::number(i));
        // The sequence counts every record ever logged, so it runs past the size of the ring.
        QCOMPARE(logger.sequence(), 501u);
        const auto recent = logger.recent(kHost);
        QCOMPARE(recent.size(), std::size_t(500));
        // 501 records went into 500 places, so the first was pushed out and the oldest one left is
        // 2.
        QCOMPARE(recent.front().message, QStringLiteral("2"));
        QCOMPARE(recent.back().message, QStringLiteral("501"));

        // A first claim returns what is still in the ring; the records that left it are gone.
        const auto claimed = logger.claimBacklog(kHost);
        QCOMPARE(claimed.size(), std::size_t(500));
        // The first claim moved the cursor to the end. Nothing is left until another record is
        // logged, and then only that one comes back.
        QVERIFY(logger.claimBacklog(kHost).empty());
        logger.info(QStringLiteral("t"), QStringLiteral("502"));
        QCOMPARE(messages(logger.claimBacklog(kHost)), QStringList{QStringLiteral("502")});
    }

    void claimBacklogKeepsDevicesApartAndHonoursTheHostBinding()
    {
        test::ManualTime time;
        // The logger takes its time from this clock, which the test moves by hand, so record times
        // can be set exactly against the time of the binding.
        AppLogger logger(kHost, {}, &time);
        logger.info(QStringLiteral("t"), QStringLiteral("host before"));
        time.advance(1ms);
        // The clock does not move between the binding and the next record, so both carry the same
        // time. That record is still claimed, which makes the start of the binding inclusive,
        // while the one logged 1 ms earlier stays out.
        const OwnedHostBinding binding(kHost, time.utcNow());
        logger.info(QStringLiteral("t"), QStringLiteral("host at binding"));
        logger.scoped(kDeviceA).info(QStringLiteral("t"), QStringLiteral("device a"));
        logger.scoped(kDeviceB).info(QStringLiteral("t"), QStringLiteral("device b"));

        // Host and device records come back merged in the order they were logged, without those of
        // device b.
        QCOMPARE(messages(logger.claimBacklog(kDeviceA, binding)),
                 (QStringList{QStringLiteral("host at binding"), QStringLiteral("device a")}));
        // The binding's host cursor moved too: the same host record is not claimed twice.
        time.advance(1ms);
        logger.info(QStringLiteral("t"), QStringLiteral("host later"));
        QCOMPARE(messages(logger.claimBacklog(kDeviceA, binding)), QStringList{QStringLiteral("host later")});
        // Without a binding a device gets only its own records, and the claims made for device a
        // have not used them up.
        QCOMPARE(messages(logger.claimBacklog(kDeviceB)), QStringList{QStringLiteral("device b")});

        // recent() ignores the cursors: records already claimed are listed again. The binding
        // still keeps out the host record from before it.
        QCOMPARE(messages(logger.recent(kDeviceA, binding)),
                 (QStringList{QStringLiteral("host at binding"), QStringLiteral("device a"), QStringLiteral("host later")}));
    }

    void logLineFormat_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("line");

        const qint64 t = 1767225600LL * 1000000; // 2026-01-01T00:00:00Z
        // 123000 microseconds are whole milliseconds, so three digits are enough, while 123456
        // needs six. A zero fraction is still written as .000.
        QTest::newRow("plain info") << t + 123000 << int(LogLevel::info) << "started" << QString() << QString()
                                    << "2026-01-01T00:00:00.123Z I app.startup started";
        QTest::newRow("microseconds shown when not zero")
            << t + 123456 << int(LogLevel::warn) << "slow" << QString() << QString()
            << "2026-01-01T00:00:00.123456Z W app.startup slow";
        // Spaces at the end of a stack line and empty lines at the end of the stack are dropped,
        // and the other lines are indented by two spaces.
        QTest::newRow("error and two-line stack")
            << t << int(LogLevel::error) << "failed" << "boom" << "frame one  \nframe two\n\n"
            << "2026-01-01T00:00:00.000Z E app.startup failed\n  error: boom\n  frame one\n  frame two";
        // An empty line between two frames stays, and it gets the indent as well.
        QTest::newRow("empty stack line kept") << t << int(LogLevel::debug) << "m" << QString() << "a\n\nb"
                                               << "2026-01-01T00:00:00.000Z D app.startup m\n  a\n  \n  b";
    }
    void logLineFormat()
    {
        QFETCH(qint64, micros);
        QFETCH(int, level);
        QFETCH(QString, message);
        QFETCH(QString, error);
        QFETCH(QString, stack);
        QFETCH(QString, line);
        // A null QString in a row stands for an absent error or stack. The test is isNull and not
        // isEmpty, so an empty text would count as present.
        const LogRecord record{UtcTime(std::chrono::microseconds(micros)),
                               LogLevel(level),
                               kHost,
                               QStringLiteral("app.startup"),
                               message,
                               error.isNull() ? std::nullopt : std::optional<QString>(error),
                               stack.isNull() ? std::nullopt : std::optional<QString>(stack)};
        QCOMPARE(record.toLine(), line);
    }

    void everyTextIsRedactedButTheTag()
    {
        AppLogger logger(kHost);
        test::RecordingSink sink;
        logger.addSink(&sink);
        // Each argument holds something the redaction looks for: a URL query in the tag and in the
        // message, a bearer token in the error and a full path in the stack.
        logger.error(QStringLiteral("https://a.b/c?x=1"), QStringLiteral("GET https://cdn.example/a.mp3?sig=abc done"),
                     QStringLiteral("Bearer abc.def"), QStringLiteral("at /home/venue/app/main.cpp"));
        QCOMPARE(sink.records.size(), std::size_t(1));
        const auto &record = sink.records.front();
        // The tag goes through unchanged, query included, so a tag must not carry anything
        // private.
        QCOMPARE(record.tag, QStringLiteral("https://a.b/c?x=1"));
        QCOMPARE(record.message, QStringLiteral("GET https://cdn.example/a.mp3?<redacted> done"));
        QCOMPARE(record.error, std::optional<QString>(QStringLiteral("Bearer <redacted>")));
        // The directories are cut from the path, and the file name stays so that the frame can
        // still be found.
        QCOMPARE(record.stackTrace, std::optional<QString>(QStringLiteral("at main.cpp")));
    }

    void sinksAreDeduplicatedAndAThrowingSinkLosesOnlyItsRecord()
    {
        AppLogger logger(kHost);
        ThrowingSink bad;
        test::RecordingSink good;
        // Added ahead of the good sink, so that a throw ending the round early would show up as a
        // record missing there.
        logger.addSink(&bad);
        logger.addSink(&good);
        logger.addSink(&good);
        logger.info(QStringLiteral("t"), QStringLiteral("one"));
        // Added twice, the sink still gets the record once. For the same reason a single
        // removeSink below is enough.
        QCOMPARE(good.records.size(), std::size_t(1));
        QCOMPARE(logger.recent(kHost).size(), std::size_t(1));
        logger.removeSink(&good);
        logger.info(QStringLiteral("t"), QStringLiteral("two"));
        QCOMPARE(good.records.size(), std::size_t(1));
    }

    void provenanceForms()
    {
        QCOMPARE(kHost.toString(), QStringLiteral("LogProvenance.host(legacy-singleton)"));
        QCOMPARE(kDeviceA.toString(), QStringLiteral("LogProvenance.device(legacy-singleton, dev-a)"));
        // A null id and a missing one both become unpaired, so the provenance still names a
        // device.
        QCOMPARE(singleDeviceLogProvenance(QString()).deviceId(), std::optional<QString>(QStringLiteral("unpaired")));
        QCOMPARE(singleDeviceLogProvenance(std::nullopt).deviceId(), std::optional<QString>(QStringLiteral("unpaired")));
        QVERIFY(kDeviceA != kDeviceB);
        // Equal provenances built separately must hash alike, or they could not serve as keys in a
        // QHash.
        QCOMPARE(qHash(LogProvenance::device(QStringLiteral("legacy-singleton"), QStringLiteral("dev-a"))),
                 qHash(kDeviceA));
        try {
            OwnedHostBinding binding(kDeviceA, UtcTime{});
            QFAIL("a device provenance cannot be an owned host");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.name(), QStringLiteral("host"));
            QCOMPARE(error.message(), QStringLiteral("An owned Host must carry Host provenance"));
        }
    }

    void facadeAndInstance()
    {
        // Takes out any logger first, so the test starts from a known state. The facade then drops
        // records silently, while instance() throws.
        AppLogger::install(nullptr);
        Log::info(QStringLiteral("t"), QStringLiteral("dropped")); // no logger: nothing happens
        QVERIFY_THROWS_EXCEPTION(StateError, AppLogger::instance());
        {
            test::InstalledLogger installed;
            Log::warn(QStringLiteral("t"), QStringLiteral("through the facade"));
            // Compares addresses: the global instance must be this very logger, and the record
            // made through the facade carries host provenance.
            QCOMPARE(&AppLogger::instance(), &installed.logger);
            QCOMPARE(installed.sink.records.size(), std::size_t(1));
            QCOMPARE(installed.sink.records.front().provenance, kHost);
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestAppLogger)
#include "tst_app_logger.moc"
