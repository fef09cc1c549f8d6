/*
 * Checks the text helpers for byte sizes, clock positions and added dates, and the count of new
 * tracks. The first three run from Qt data tables: a _data slot fills the rows, and the slot of
 * the same name runs once per row. Expected strings are written out, so a change in rounding, unit
 * or wording fails a named row. Both "now" and the time zone are handed in, so no result depends
 * on the machine's clock or locale settings.
 */
#include "core/utils/formatting.h"
#include "l10n/app_localizations.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
// Qt gives milliseconds since the epoch; the factor 1000 turns them into microseconds. The Z in
// the text makes it UTC: without it Qt would read local time.
UtcTime at(const char *iso)
{
    return UtcTime(microseconds(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch() * 1000));
}
} // namespace

class TestFormatting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("999") << qint64(999) << "999 B";
        QTest::newRow("negative") << qint64(-5) << "-5 B";
        QTest::newRow("1000") << qint64(1000) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // 1.25 is exact in binary, so this is a true tie and goes up.
        QTest::newRow("tie rounds up") << qint64(1250) << "1.3 KB";
        // The double nearest to 1.15 lies slightly below it, so one decimal gives 1.1.
        QTest::newRow("1150 is just below the tie") << qint64(1150) << "1.1 KB";
        QTest::newRow("MiB") << qint64(1048576) << "1.0 MB";
        // The unit comes from the byte count: 999999 is below a million, so it stays in KB, and
        // 999.999 then rounds to 1000.0.
        QTest::newRow("unit steps before rounding") << qint64(999999) << "1000.0 KB";
        QTest::newRow("2 GB") << qint64(2000000000) << "2.0 GB";
        // TB is the last unit. The leading qint64 keeps the whole product in 64 bits.
        QTest::newRow("stays in TB") << qint64(1500) * 1000 * 1000 * 1000 * 1000 << "1500.0 TB";
    }
    void formatBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(qavi::formatBytes(bytes), text);
    }

    void formatClock_data()
    {
        QTest::addColumn<qint64>("millis");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0:00";
        // Part seconds are cut off, not rounded.
        QTest::newRow("59.9 s") << qint64(59900) << "0:59";
        QTest::newRow("61 s") << qint64(61000) << "1:01";
        QTest::newRow("3:07") << qint64(187000) << "3:07";
        // There is no hour field; the minutes run past 59.
        QTest::newRow("an hour") << qint64(3600000) << "60:00";
        QTest::newRow("75 minutes") << qint64(4500000) << "75:00";
    }
    void formatClock()
    {
        QFETCH(qint64, millis);
        QFETCH(QString, text);
        QCOMPARE(qavi::formatClock(milliseconds(millis)), text);
    }

    void addedDates_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("added");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        QTest::addColumn<bool>("isNew");

        QTest::newRow("same day") << "Asia/Ho_Chi_Minh" << "2026-03-10T01:00:00Z" << "2026-03-10T10:00:00Z"
                                  << "Today" << "Hôm nay" << true;
        // At UTC+7 these are 23:59 on the 10th and 00:01 on the 11th.
        QTest::newRow("two minutes across midnight")
            << "Asia/Ho_Chi_Minh" << "2026-03-10T16:59:00Z" << "2026-03-10T17:01:00Z" << "Yesterday" << "Hôm qua" << true;
        QTest::newRow("future is today") << "Asia/Ho_Chi_Minh" << "2026-03-12T00:00:00Z" << "2026-03-10T00:00:00Z"
                                         << "Today" << "Hôm nay" << true;
        QTest::newRow("three days") << "Asia/Ho_Chi_Minh" << "2026-03-07T05:00:00Z" << "2026-03-10T05:00:00Z"
                                    << "3 days ago" << "3 ngày trước" << true;
        // Locally 23:30 on 3 March to 22:30 on 10 March: seven midnights pass, but less than 168
        // hours, so the label stays relative.
        QTest::newRow("6d 23h counts 7 midnights")
            << "Asia/Ho_Chi_Minh" << "2026-03-03T16:30:00Z" << "2026-03-10T15:30:00Z" << "7 days ago" << "7 ngày trước" << true;
        QTest::newRow("exactly 7 days is a date")
            << "Asia/Ho_Chi_Minh" << "2026-03-03T05:00:00Z" << "2026-03-10T05:00:00Z" << "03/03/2026" << "03/03/2026" << false;
        // Berlin moves its clocks forward on 2026-03-29: the day count still follows the calendar.
        QTest::newRow("across a DST change") << "Europe/Berlin" << "2026-03-28T22:30:00Z" << "2026-03-30T21:59:00Z"
                                             << "2 days ago" << "2 ngày trước" << true;
        QTest::newRow("same day through the jump")
            << "Europe/Berlin" << "2026-03-29T00:30:00Z" << "2026-03-29T01:30:00Z" << "Today" << "Hôm nay" << true;
        // Locally 00:30 on the 28th to 00:30 on the 30th, only 47 hours because of the jump.
        // Dividing by 24 would give 1 day.
        QTest::newRow("across a DST change, two days")
            << "Europe/Berlin" << "2026-03-27T23:30:00Z" << "2026-03-29T22:30:00Z" << "2 days ago" << "2 ngày trước" << true;
    }
    void addedDates()
    {
        QFETCH(QString, zone);
        QFETCH(QString, added);
        QFETCH(QString, now);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        QFETCH(bool, isNew);
        const QTimeZone tz(zone.toLatin1());
        // A machine without time zone data fails here, not later on a misleading label.
        QVERIFY(tz.isValid());
        const auto label = formatAddedDate(at(qPrintable(added)), at(qPrintable(now)), tz);
        QCOMPARE(label.isNew, isNew);
        // isNewTrack() takes no zone: being new depends on elapsed time alone and must agree with
        // the label.
        QCOMPARE(isNewTrack(at(qPrintable(added)), at(qPrintable(now))), isNew);
        QCOMPARE(addedDateLabelText(label, AppLocalizations(AppLanguage::en)), english);
        QCOMPARE(addedDateLabelText(label, AppLocalizations(AppLanguage::vi)), vietnamese);
    }

    void countNewTracks()
    {
        const UtcTime now = at("2026-03-10T00:00:00Z");
        QCOMPARE(qavi::countNewTracks({}, now), 0);
        // The window is 168 hours: the track exactly that old is out, while 1 h, 167 h and the
        // future one count, which makes 3.
        const std::vector<UtcTime> added{now - 1h, now - hours(168), now - hours(167), now + 1h};
        QCOMPARE(qavi::countNewTracks(added, now), 3);
    }
};

QAVI_TEST_GUILESS_MAIN(TestFormatting)
#include "tst_formatting.moc"
