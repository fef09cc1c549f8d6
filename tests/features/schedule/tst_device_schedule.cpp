// The weekly schedule as values: which entry covers a wall-clock minute, the entry key, the
// validation of a schedule before it is saved, the wire mapping and the stored JSON form.

#include "features/schedule/data/own_schedule_record.h"
#include "features/schedule/data/schedule_wire_mapper.h"
#include "features/schedule/domain/device_schedule.h"
#include "qavi/music/v1/schedule.pb.h"
#include "support/test_main.h"

#include <QTest>
#include <QTimeZone>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

// Each weekday is one bit, from Monday at bit 0 to Sunday at bit 6, so masks add up: Monday to
// Friday is 1+2+4+8+16 = 31 and the full week is 127. The first value past the week is 128, which
// a validation row below relies on.
constexpr int kMon = 1, kTue = 2, kFri = 16, kSat = 32, kSun = 64;
constexpr int kWeekdays = 31, kAllDays = 127;

// Builds an entry without checking anything, so the tables can also hold masks and minutes that
// validation refuses. The defaults serve the rows where only the day and the times matter.
ScheduleEntry entry(int mask, int start, int end, const QString &channel = QStringLiteral("c"),
                    const QString &source = QString())
{
    return ScheduleEntry{mask, start, end, channel, source};
}

// Minute of the day, for instance 22:00 is 1320. A slot that runs to midnight is written with end
// 0, because 24:00 would give 1440, which validation rejects.
int hm(int hour, int minute)
{
    return hour * 60 + minute;
}

// The schedules the evaluation table reads, by name.
QList<ScheduleEntry> scenario(const QString &name)
{
    // The end (120) is smaller than the start (1320), which makes the slot cross midnight. The
    // mask names only the day on which it starts.
    if (name == u"fridayOvernight")
        return {entry(kFri, hm(22, 0), hm(2, 0), QStringLiteral("late"))};
    if (name == u"elevenToMidnight")
        return {entry(kAllDays, hm(23, 0), 0, QStringLiteral("night"))};
    // Both slots name minute 1080, one as its end and the other as its start, so the rows can show
    // which of them owns it.
    if (name == u"sixPmEdge")
        return {entry(kWeekdays, hm(8, 0), hm(18, 0), QStringLiteral("day")),
                entry(kWeekdays, hm(18, 0), hm(22, 0), QStringLiteral("evening"))};
    // On Monday the two slots share 05:00–06:00. Validation would refuse such a list, but
    // desiredAt takes it as it comes and settles the overlap by list order.
    if (name == u"sundayIntoMonday")
        return {entry(kSun, hm(22, 0), hm(6, 0), QStringLiteral("sunNight")),
                entry(kMon, hm(5, 0), hm(7, 0), QStringLiteral("monMorning"))};
    // Validation refuses this entry as well, while desiredAt reads it as a full 24 hours.
    if (name == u"startEqualsEnd")
        return {entry(kMon, hm(10, 0), hm(10, 0), QStringLiteral("loop"))};
    if (name == u"firstInListWins")
        return {entry(kMon, hm(9, 0), hm(12, 0), QStringLiteral("first")),
                entry(kMon, hm(8, 0), hm(11, 0), QStringLiteral("second"))};
    // A name not listed above gives an empty schedule, which the "empty schedule" row uses on
    // purpose. A misspelt name in a row would therefore also read as a gap.
    return {};
}

// Mondays to Sundays of one week (2026-12-14 is a Monday).
QDate weekday(const char *name)
{
    static const QStringList names{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                   QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                   QStringLiteral("Sun")};
    // "Mon" is index 0 and stays on the 14th, while "Sun" is index 6 and lands on the 20th. The
    // Sunday rows thus lie after the Monday ones in the calendar, which does no harm because masks
    // repeat every week. The name must be one of the seven: indexOf answers -1 for others, which
    // would give the 13th.
    return QDate(2026, 12, 14).addDays(names.indexOf(QString::fromLatin1(name)));
}

} // namespace

// Qt Test runs a slot ending in _data first to fill the table, then the slot of the same name once
// per row. A new case for evaluation, validation or decoding therefore usually needs just a new
// row, as long as its values match the column types.
class TestDeviceSchedule : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void desiredAtAnswersTheFirstCoveringEntry_data()
    {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("channel"); // "" for a gap

        const auto row = [](const char *name, const char *schedule, const char *day, QTime time, const char *channel) {
            // The streamed values must follow the order and types of the columns added above,
            // hence the conversions from plain literals to QString.
            QTest::newRow(name) << QString::fromLatin1(schedule) << weekday(day) << time << QString::fromLatin1(channel);
        };
        // Marked Friday 22:00–02:00: Friday evening and the small hours of Saturday.
        row("fri 21:59 before the overnight slot", "fridayOvernight", "Fri", QTime(21, 59, 59), "");
        // The start minute belongs to the slot.
        row("fri 22:00 starts", "fridayOvernight", "Fri", QTime(22, 0), "late");
        row("fri 23:59", "fridayOvernight", "Fri", QTime(23, 59), "late");
        // Saturday itself is not marked. Minute 0 is covered because it lies before the end at 120
        // and the day before, Friday, is marked.
        row("sat 00:00 continues", "fridayOvernight", "Sat", QTime(0, 0), "late");
        // Seconds are given to show that they don't count: 01:59:59 is still minute 119, below the
        // end at 120.
        row("sat 01:59", "fridayOvernight", "Sat", QTime(1, 59, 59), "late");
        row("sat 02:00 ended", "fridayOvernight", "Sat", QTime(2, 0), "");
        row("sat 22:00 is not marked", "fridayOvernight", "Sat", QTime(22, 0), "");
        // These small hours would belong to a slot that started on Thursday, so Friday's own bit
        // must not cover them.
        row("fri 01:00 (thursday not marked)", "fridayOvernight", "Fri", QTime(1, 0), "");
        // 23:00–00:00 runs to midnight and no further.
        row("mon 22:59 before", "elevenToMidnight", "Mon", QTime(22, 59), "");
        row("mon 23:00", "elevenToMidnight", "Mon", QTime(23, 0), "night");
        row("sun 23:59:59", "elevenToMidnight", "Sun", QTime(23, 59, 59), "night");
        // Every day is marked, so Monday's slot is the one that could spill over here. Its end 0
        // leaves no minute of Tuesday to it.
        row("tue 00:00 ended", "elevenToMidnight", "Tue", QTime(0, 0), "");
        // Slot ends are exclusive.
        row("17:59 still day", "sixPmEdge", "Wed", QTime(17, 59, 59), "day");
        row("18:00 is evening", "sixPmEdge", "Wed", QTime(18, 0), "evening");
        row("07:59 gap", "sixPmEdge", "Wed", QTime(7, 59), "");
        row("08:00 day", "sixPmEdge", "Mon", QTime(8, 0), "day");
        row("22:00 gap", "sixPmEdge", "Fri", QTime(22, 0), "");
        row("saturday noon gap", "sixPmEdge", "Sat", QTime(12, 0), "");
        // Sunday's overnight slot reaches into Monday and wins where it comes first.
        row("sun 23:00", "sundayIntoMonday", "Sun", QTime(23, 0), "sunNight");
        row("mon 04:59", "sundayIntoMonday", "Mon", QTime(4, 59), "sunNight");
        // Minute 330 lies in Sunday's slot (up to 360) and in Monday's (from 300). The position in
        // the list decides, not the day on which a slot began.
        row("mon 05:30 overlap, first wins", "sundayIntoMonday", "Mon", QTime(5, 30), "sunNight");
        // Sunday's slot gives up minute 360, its exclusive end, so the search goes on to the
        // second entry, which has been running since 05:00.
        row("mon 06:00 monday slot", "sundayIntoMonday", "Mon", QTime(6, 0), "monMorning");
        row("mon 07:00 gap", "sundayIntoMonday", "Mon", QTime(7, 0), "");
        row("sun 05:00 (saturday not marked)", "sundayIntoMonday", "Sun", QTime(5, 0), "");
        // A start equal to its end runs a whole day.
        row("equal: mon 09:59 gap", "startEqualsEnd", "Mon", QTime(9, 59), "");
        row("equal: mon 10:00", "startEqualsEnd", "Mon", QTime(10, 0), "loop");
        // Minute 599 is still below the end at 600 and Monday is the day before, so the slot is in
        // its last minute.
        row("equal: tue 09:59", "startEqualsEnd", "Tue", QTime(9, 59), "loop");
        row("equal: tue 10:00 ended", "startEqualsEnd", "Tue", QTime(10, 0), "");
        row("unvalidated overlap: earlier wins", "firstInListWins", "Mon", QTime(10, 0), "first");
        // At minute 510 the first entry (from 540) hasn't begun, so being first in the list gives
        // it nothing.
        row("unvalidated overlap: only second", "firstInListWins", "Mon", QTime(8, 30), "second");
        row("empty schedule", "none", "Mon", QTime(12, 0), "");
    }
    void desiredAtAnswersTheFirstCoveringEntry()
    {
        QFETCH(QString, schedule);
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(QString, channel);
        const auto entries = scenario(schedule);
        const auto occupancy = desiredAt(entries, date, time);
        QCOMPARE(occupancy.channelId, channel);
        if (channel.isEmpty()) {
            QVERIFY(occupancy.isGap());
            // A gap has to equal a default-made occupancy; an empty channel id alone is not
            // enough.
            QCOMPARE(occupancy, ScheduleOccupancy{});
        } else {
            // The expected key is found through the channel id, which works because no scenario
            // uses the same channel twice. With a repeated channel this loop would keep the last
            // match, while desiredAt answers the first.
            QString key;
            for (const auto &e : entries) {
                if (e.channelId == channel)
                    key = entryKey(e);
            }
            QCOMPARE(occupancy.entryKey, key);
        }
    }

    void desiredAtReadsOnlyTheWallClockFieldsOfADateTime()
    {
        const auto entries = scenario(QStringLiteral("sixPmEdge"));
        // The same wall-clock fields in two zones give the same answer: no conversion happens inside.
        const QDateTime inTokyo(weekday("Wed"), QTime(18, 0), QTimeZone("Asia/Tokyo"));
        const QDateTime inUtc(weekday("Wed"), QTime(18, 0), QTimeZone::utc());
        // 18:00 in Tokyo is 09:00 UTC, so a conversion inside desiredAt would answer "day" here.
        QCOMPARE(desiredAt(entries, inTokyo).channelId, QStringLiteral("evening"));
        QCOMPARE(desiredAt(entries, inUtc).channelId, QStringLiteral("evening"));
    }

    void entryKeyJoinsTheFields()
    {
        // The order is mask, start, end, channel. The evaluator's tests spell out keys of this
        // form too, so a change of format has to be made there as well.
        QCOMPARE(entryKey(entry(kWeekdays, hm(8, 0), hm(18, 0), QStringLiteral("c1"))), QStringLiteral("31|480|1080|c1"));
        // The source schedule name is no part of the key nor of equality.
        const auto a = entry(kMon, 0, 60, QStringLiteral("c"), QStringLiteral("Summer"));
        const auto b = entry(kMon, 0, 60, QStringLiteral("c"), QStringLiteral("Winter"));
        QCOMPARE(a, b);
        QCOMPARE(entryKey(a), entryKey(b));
        // One minute of difference in the end is enough to make entries unequal, so leaving out
        // the source name doesn't loosen the rest.
        QVERIFY(!(a == entry(kMon, 0, 61, QStringLiteral("c"))));
    }

    void validation_data()
    {
        QTest::addColumn<QList<ScheduleEntry>>("entries");
        QTest::addColumn<QString>("expected"); // "none", "tooManyEntries", "overlap" or "invalidEntry@<index>"

        // The slots run 0–5, 10–15 and so on up to 630–635. Each has the minimum length and none
        // touches the next, so the number of entries is all that is being tested.
        QList<ScheduleEntry> sixtyFour;
        for (int i = 0; i < 64; ++i)
            sixtyFour << entry(kMon, i * 10, i * 10 + 5);
        // Each of these is invalid by itself (no day, no length). Getting tooManyEntries back
        // shows that the count is checked before the entries are.
        QList<ScheduleEntry> sixtyFiveInvalid;
        for (int i = 0; i < 65; ++i)
            sixtyFiveInvalid << entry(0, 0, 0);

        QTest::newRow("empty") << QList<ScheduleEntry>{} << "none";
        QTest::newRow("64 entries pass") << sixtyFour << "none";
        QTest::newRow("65 entries, whatever they hold") << sixtyFiveInvalid << "tooManyEntries";
        // The reported index counts from 0 and points at the Tuesday entry, whose length is 604 -
        // 600 = 4.
        QTest::newRow("4 minutes") << QList{entry(kMon, 600, 700), entry(kTue, 600, 604)} << "invalidEntry@1";
        QTest::newRow("5 minutes") << QList{entry(kMon, 600, 605)} << "none";
        // Across midnight a day is added to the length: 2 - 1438 + 1440 = 4, one short of the
        // minimum.
        QTest::newRow("overnight 23:58-00:02 is 4 minutes") << QList{entry(kMon, hm(23, 58), 2)} << "invalidEntry@0";
        QTest::newRow("overnight 23:55-00:00 is 5 minutes") << QList{entry(kMon, hm(23, 55), 0)} << "none";
        QTest::newRow("mask 0") << QList{entry(0, 600, 700)} << "invalidEntry@0";
        QTest::newRow("mask 128") << QList{entry(128, 600, 700)} << "invalidEntry@0";
        QTest::newRow("mask 127") << QList{entry(kAllDays, 600, 700)} << "none";
        // Taken across midnight this slot would last 10 minutes, so only the range of the start, 0
        // to 1439, can refuse it.
        QTest::newRow("start 1440") << QList{entry(kMon, 1440, 10)} << "invalidEntry@0";
        QTest::newRow("end 1440") << QList{entry(kMon, 600, 1440)} << "invalidEntry@0";
        QTest::newRow("negative start") << QList{entry(kMon, -1, 600)} << "invalidEntry@0";
        QTest::newRow("start equals end") << QList{entry(kMon, 600, 600)} << "invalidEntry@0";
        // The first two entries overlap from 650 to 700, yet the two-minute entry at index 3 is
        // reported. All entries are checked singly before any are compared with each other.
        QTest::newRow("invalid at 3 beats an overlap elsewhere")
            << QList{entry(kMon, 600, 700), entry(kMon, 650, 750), entry(kTue, 0, 60), entry(kSat, 10, 12)}
            << "invalidEntry@3";
        // The masks differ but share Monday, where both slots cover 690–700.
        QTest::newRow("same-day overlap") << QList{entry(kMon, 600, 700), entry(kWeekdays, 690, 800)} << "overlap";
        QTest::newRow("touching slots") << QList{entry(kMon, 500, 600), entry(kMon, 600, 700)} << "none";
        QTest::newRow("same hours, other days") << QList{entry(kMon, 600, 700), entry(kTue, 600, 700)} << "none";
        // The week is a ring: Sunday's slot runs on into the Monday at the start of the mask and
        // shares 05:00–06:00 with the second entry.
        QTest::newRow("sun 22-06 overlaps mon 05-07") << QList{entry(kSun, hm(22, 0), hm(6, 0)), entry(kMon, hm(5, 0), hm(7, 0))}
                                                      << "overlap";
        QTest::newRow("sun 22-06 touches mon 06-07") << QList{entry(kSun, hm(22, 0), hm(6, 0)), entry(kMon, hm(6, 0), hm(7, 0))}
                                                     << "none";
        // An entry that repeats on neighbouring days isn't in conflict with itself; each night
        // ends at 06:00, well before the next begins.
        QTest::newRow("every night 22-06") << QList{entry(kAllDays, hm(22, 0), hm(6, 0))} << "none";
        QTest::newRow("23-00 then 00-01 next day") << QList{entry(kAllDays, hm(23, 0), 0), entry(kAllDays, 0, 60)} << "none";
        QTest::newRow("fri overnight overlaps sat morning") << QList{entry(kFri, hm(22, 0), hm(2, 0)), entry(kSat, hm(1, 0), hm(3, 0))}
                                                            << "overlap";
    }
    void validation()
    {
        QFETCH(QList<ScheduleEntry>, entries);
        QFETCH(QString, expected);
        const auto error = validateEntries(entries);
        QString actual = QStringLiteral("none");
        if (error) {
            switch (error->code) {
            case ScheduleValidationErrorCode::tooManyEntries:
                actual = QStringLiteral("tooManyEntries");
                // Only invalidEntry names an entry. The other two errors concern the list as a
                // whole and must leave the index empty.
                QVERIFY(!error->index);
                break;
            case ScheduleValidationErrorCode::overlap:
                actual = QStringLiteral("overlap");
                QVERIFY(!error->index);
                break;
            case ScheduleValidationErrorCode::invalidEntry:
                // QVERIFY leaves the test function when it fails, so the index below is not read
                // while empty.
                QVERIFY(error->index);
                actual = u"invalidEntry@" + QString::number(*error->index);
                break;
            }
        }
        QCOMPARE(actual, expected);
    }

    void wireMappingKeepsOrderAndDropsTheSourceNameOnTheWayOut()
    {
        v1::Schedule wire;
        wire.set_id("s1");
        wire.set_device_id("d1");
        wire.set_enabled(true);
        wire.set_timezone("Asia/Ho_Chi_Minh");
        // This is 2^53 + 1, which a double cannot hold. A mapping that passed the version through
        // one would come back with a different number.
        wire.set_version(9007199254740993LL);
        // The three entries differ in every number (masks 1, 2, 4; starts 0, 60, 120), so a
        // swapped order or field shows up in the checks below.
        for (int i = 0; i < 3; ++i) {
            auto *e = wire.add_entries();
            e->set_dow_mask(1 << i);
            e->set_start_minute(60 * i);
            e->set_end_minute(60 * i + 30);
            e->set_channel_id("c" + std::to_string(i));
            e->set_source_schedule_name(i == 1 ? "Lunch" : "");
        }
        const auto schedule = ScheduleWireMapper::scheduleFromProto(wire);
        QVERIFY(schedule.enabled);
        QCOMPARE(schedule.version, 9007199254740993LL);
        QCOMPARE(schedule.timezone, QStringLiteral("Asia/Ho_Chi_Minh"));
        QCOMPARE(schedule.entries.size(), 3);
        QCOMPARE(schedule.entries[1].channelId, QStringLiteral("c1"));
        QCOMPARE(schedule.entries[1].sourceScheduleName, QStringLiteral("Lunch"));
        QCOMPARE(schedule.entries[2].dowMask, 4);
        QCOMPARE(schedule.entries[2].startMinute, 120);

        v1::ScheduleEntry out;
        // Entry 1 is the one with a source name, so the empty name checked at the end can only
        // come from the mapper leaving it out.
        ScheduleWireMapper::entryToProto(schedule.entries[1], out);
        QCOMPARE(out.dow_mask(), 2);
        QCOMPARE(out.start_minute(), 60);
        QCOMPARE(out.end_minute(), 90);
        QCOMPARE(out.channel_id(), "c1");
        QVERIFY(out.source_schedule_name().empty());
    }

    void storedFormHasItsMemberOrder()
    {
        DeviceSchedule schedule{true, 7, QStringLiteral("Europe/Berlin"),
                                {entry(kWeekdays, 480, 1080, QStringLiteral("c1"), QStringLiteral("Weekdays")),
                                 entry(kSat, 600, 660, QStringLiteral("c2"))}};
        const QByteArray json = OwnScheduleRecord::encode(schedule);
        // The comparison is byte for byte, so member order and the lack of spaces count. An empty
        // source name is left out entirely, as in the second entry.
        QCOMPARE(json, QByteArray(R"({"schemaVersion":1,"enabled":true,"version":7,"timezone":"Europe/Berlin","entries":[)"
                                  R"({"dowMask":31,"startMinute":480,"endMinute":1080,"channelId":"c1","sourceScheduleName":"Weekdays"},)"
                                  R"({"dowMask":32,"startMinute":600,"endMinute":660,"channelId":"c2"}]})"));
        const auto decoded = OwnScheduleRecord::decode(json);
        QVERIFY(std::holds_alternative<DeviceSchedule>(decoded));
        const auto &back = std::get<DeviceSchedule>(decoded);
        QCOMPARE(back, schedule);
        // Entry equality ignores the source name, so the comparison above would pass even if the
        // name were lost; it needs checks of its own.
        QCOMPARE(back.entries[0].sourceScheduleName, QStringLiteral("Weekdays"));
        QCOMPARE(back.entries[1].sourceScheduleName, QString());
    }

    void storedFormDecoding_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("outcome"); // absent, unparseable, corrupt, schedule

        // Left open after "entries": each row that uses it adds the array and the closing brace.
        const QByteArray head = R"({"schemaVersion":1,"enabled":false,"version":3,"timezone":"UTC","entries":)";
        QTest::newRow("empty") << QByteArray() << "absent";
        // Text that breaks off is unparseable. Corrupt is kept for valid JSON of the wrong shape,
        // as in the rows that follow.
        QTest::newRow("not JSON") << QByteArray("{\"schemaVersion\":") << "unparseable";
        QTest::newRow("unversioned") << QByteArray(R"({"enabled":false,"version":3,"timezone":"UTC","entries":[]})") << "corrupt";
        QTest::newRow("schema version 2") << QByteArray(R"({"schemaVersion":2,"enabled":false,"version":3,"timezone":"UTC","entries":[]})")
                                          << "corrupt";
        QTest::newRow("array") << QByteArray("[]") << "corrupt";
        QTest::newRow("no entries") << QByteArray(R"({"schemaVersion":1,"enabled":false,"version":3,"timezone":"UTC"})") << "corrupt";
        // Numbers are not read from text, even when the text holds a plain 3.
        QTest::newRow("version as text") << QByteArray(R"({"schemaVersion":1,"enabled":false,"version":"3","timezone":"UTC","entries":[]})")
                                         << "corrupt";
        QTest::newRow("dowMask as text") << head + R"([{"dowMask":"31","startMinute":0,"endMinute":60,"channelId":"c"}]})" << "corrupt";
        // The first entry is fine, but 0.5 is no whole minute, and the decoder gives up the whole
        // schedule instead of keeping the good part.
        QTest::newRow("one bad entry spoils all")
            << head + R"([{"dowMask":31,"startMinute":0,"endMinute":60,"channelId":"c"},{"dowMask":31,"startMinute":0.5,"endMinute":60,"channelId":"c"}]})"
            << "corrupt";
        QTest::newRow("source name of another type reads as empty")
            << head + R"([{"dowMask":31,"startMinute":0,"endMinute":60,"channelId":"c","sourceScheduleName":5}]})" << "schedule";
        // Decoding checks types only, so a stored schedule can come back with values that
        // validateEntries would refuse, such as mask 999.
        QTest::newRow("values are not range-checked") << head + R"([{"dowMask":999,"startMinute":-5,"endMinute":99999,"channelId":""}]})"
                                                      << "schedule";
    }
    void storedFormDecoding()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, outcome);
        const auto decoded = OwnScheduleRecord::decode(stored);
        const QString actual = std::visit(
            [](const auto &value) -> QString {
                using V = std::decay_t<decltype(value)>;
                // The last branch takes whatever type is left, so an alternative added to the
                // result needs its own branch here or it will be reported as "schedule".
                if constexpr (std::is_same_v<V, OwnScheduleRecord::Absent>)
                    return QStringLiteral("absent");
                else if constexpr (std::is_same_v<V, OwnScheduleRecord::Unparseable>)
                    return QStringLiteral("unparseable");
                else if constexpr (std::is_same_v<V, OwnScheduleRecord::Corrupt>)
                    return QStringLiteral("corrupt");
                else
                    return QStringLiteral("schedule");
            },
            decoded);
        QCOMPARE(actual, outcome);
        // Neither row that decodes has a usable source name: one holds a number, the other has no
        // such member. Both must read as empty.
        if (const auto *schedule = std::get_if<DeviceSchedule>(&decoded))
            QCOMPARE(schedule->entries.value(0).sourceScheduleName, QString());
    }
};

// The Q_OBJECT class is defined in a .cpp, so the .moc include after this line must stay and carry
// this source file's name.
QAVI_TEST_GUILESS_MAIN(TestDeviceSchedule)
#include "tst_device_schedule.moc"
