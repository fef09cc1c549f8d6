// The schedule's stored records in a real preferences file: the own schedule store with its
// keep-newer rule, legacy key and clear-all, and the scheduled channels cache record.

#include "core/storage/preferences_store.h"
#include "features/schedule/data/own_schedule_record.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>


using namespace qavi;
using namespace qavi::test;

namespace {

// The default device of the fixture's helpers, so a test that names no device saves to and loads
// from the same record.
const QString kDevice = QStringLiteral("dev-1");

// Builds an enabled schedule with one entry. Mask 31 is 1+2+4+8+16, Monday to Friday, and 480 to
// 1080 are minutes of the day, 08:00 to 18:00. Tests vary the version to drive the keep-newer
// rule, and the channel to tell afterwards which of two schedules was kept.
DeviceSchedule schedule(qint64 version, const QString &channel = QStringLiteral("c1"))
{
    return DeviceSchedule{true, version, QStringLiteral("Asia/Ho_Chi_Minh"), {ScheduleEntry{31, 480, 1080, channel, {}}}};
}

// The member order matters. Each initializer uses the members above it, so the folder must exist
// before the preferences and the preferences before the store. Destruction runs the other way
// round, so the store is gone before the preferences it refers to, and the folder is removed last.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PreferencesStore> preferences = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.ini")));
    InstalledLogger log;
    SharedPrefsOwnScheduleStore store{*preferences, log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};

    // Waits for the result, so a test using these helpers runs its steps strictly one after
    // another. Tests that need several operations pending at once call the store directly.
    std::optional<DeviceSchedule> load(const QString &device = kDevice) { return await(store.load(device)); }
    void save(const DeviceSchedule &s, const QString &device = kDevice) { await(store.save(device, s)); }
    // Writes raw text under the key the store itself uses, going around both the encoder and the
    // keep-newer rule. This is how a test plants a record that save() could not produce.
    void storeText(const QString &device, const QByteArray &text)
    {
        preferences->setString(SharedPrefsOwnScheduleStore::storageKey(device), QString::fromUtf8(text));
    }
    // Returns the messages in the order they were logged. Only records of exactly the warn level
    // count, so a message logged at another level does not show up here.
    QStringList warnings(const QString &tag) const
    {
        QStringList messages;
        for (const auto &r : log.sink.records) {
            if (r.tag == tag && r.level == LogLevel::warn)
                messages << r.message;
        }
        return messages;
    }
    // The error texts of those warnings ("" for a warning without one).
    QStringList warningErrors(const QString &tag) const
    {
        // The filter is the same as in warnings(), so an index in one list refers to the same log
        // record in the other.
        QStringList errors;
        for (const auto &r : log.sink.records) {
            if (r.tag == tag && r.level == LogLevel::warn)
                errors << r.error.value_or(QString());
        }
        return errors;
    }
};

// These values appear literally in the JSON that channelCacheRoundTrip() expects, so a change here
// needs the same change there. The artwork is left unset, which that JSON shows as null. The
// default duration is 180000 ms, or three minutes.
PlayerTrack track(const QString &id, qint64 durationMs = 180000)
{
    PlayerTrack t;
    t.id = id;
    t.title = u"Title " + id;
    t.artist = QStringLiteral("Artist");
    t.playlistName = QStringLiteral("Morning");
    t.channelId = QStringLiteral("c1");
    t.cover = CoverGradient::spa;
    t.duration = std::chrono::milliseconds(durationMs);
    return t;
}

// Leaves the description and the artwork unset. A test that wants them assigns them to the
// returned value.
PlaybackContext context(const QString &channelId, QList<PlayerTrack> tracks)
{
    PlaybackContext c;
    c.channelId = channelId;
    c.channelName = u"Name " + channelId;
    c.tracks = std::move(tracks);
    return c;
}

} // namespace

class TestScheduleStores : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyNamesTheDevice()
    {
        // The device id follows the colon unchanged, even with a slash in it. The part before the
        // colon, taken alone, is the legacy key used further down.
        QCOMPARE(SharedPrefsOwnScheduleStore::storageKey(QStringLiteral("d/1")), QStringLiteral("qavi_own_schedule_v1:d/1"));
    }

    void savedScheduleLoadsBack()
    {
        Fixture f;
        // Nothing has been saved yet, and that is an ordinary result without a schedule, not a
        // failure.
        QCOMPARE(f.load(), std::nullopt);
        auto s = schedule(4);
        // This entry ends before it starts: 1320 is 22:00 and 360 is 06:00, so it runs past
        // midnight. It must come back with both numbers as they were, neither swapped nor split.
        // It also carries a source name, which the first entry lacks.
        s.entries << ScheduleEntry{64, 1320, 360, QStringLiteral("c2"), QStringLiteral("Late")};
        f.save(s);
        const auto back = f.load();
        QVERIFY(back);
        QCOMPARE(*back, s);
        QCOMPARE(back->entries[1].sourceScheduleName, QStringLiteral("Late"));
        QCOMPARE(back->entries[0].sourceScheduleName, QString());
        // Looks at the stored text, because the decoded value cannot show this: an empty source
        // name must not be written as an empty string.
        QVERIFY(!f.preferences->string(SharedPrefsOwnScheduleStore::storageKey(kDevice))->contains(u"sourceScheduleName\":\"\""));
        QVERIFY(f.warnings(QStringLiteral("schedule.store")).isEmpty());
    }

    void keepNewerRule_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("saved");
        QTest::addColumn<bool>("replaced");
        // An equal version must replace the record. Only the channel reveals this case, since the
        // version is 9 before and after.
        QTest::newRow("equal replaces") << qint64(9) << qint64(9) << true;
        QTest::newRow("older is ignored") << qint64(9) << qint64(7) << false;
        QTest::newRow("newer replaces") << qint64(9) << qint64(10) << true;
        // The stored version is 2^53 + 1 and the saved one is 2^53. As doubles both would round to
        // 9007199254740992, count as equal and let the older schedule replace the newer. The row
        // passes only while versions stay 64-bit integers from the text through to the comparison.
        QTest::newRow("beyond 2^53") << qint64(9007199254740993LL) << qint64(9007199254740992LL) << false;
    }
    void keepNewerRule()
    {
        QFETCH(qint64, stored);
        QFETCH(qint64, saved);
        QFETCH(bool, replaced);
        Fixture f;
        // The first save meets no record, so it is stored whatever its version. The second one is
        // put to the test against it.
        f.save(schedule(stored, QStringLiteral("old")));
        f.save(schedule(saved, QStringLiteral("new")));
        const auto back = f.load();
        QVERIFY(back);
        QCOMPARE(back->entries[0].channelId, replaced ? QStringLiteral("new") : QStringLiteral("old"));
        QCOMPARE(back->version, replaced ? saved : stored);
    }

    void anUndecodableRecordIsOverwrittenWhateverItsVersion()
    {
        Fixture f;
        // Version 99 would beat the version 1 saved next if it were taken into account. Schema
        // version 2 makes the record undecodable, so there is no version to compare with and the
        // save goes through. Otherwise such a record would block every lower version.
        f.storeText(kDevice, R"({"schemaVersion":2,"enabled":true,"version":99,"timezone":"UTC","entries":[]})");
        f.save(schedule(1));
        QCOMPARE(f.load(), schedule(1));
    }

    void unreadableRecordsLoadAsNone_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("warning"); // "" for none
        const QString corrupt = QStringLiteral("own schedule store: corrupt or unversioned payload, treating as no schedule");
        // Empty text is treated like a missing record, so it gives no warning.
        QTest::newRow("empty text") << QByteArray() << QString();
        QTest::newRow("unversioned") << QByteArray(R"({"enabled":true,"version":3,"timezone":"UTC","entries":[]})") << corrupt;
        QTest::newRow("schema version 2") << QByteArray(R"({"schemaVersion":2,"enabled":true,"version":3,"timezone":"UTC","entries":[]})")
                                          << corrupt;
        // One field of the wrong type discards the whole record. The text "1" is not converted to
        // a number, and the entry is not dropped on its own.
        QTest::newRow("dowMask as text")
            << QByteArray(R"({"schemaVersion":1,"enabled":true,"version":3,"timezone":"UTC","entries":[{"dowMask":"1","startMinute":0,"endMinute":60,"channelId":"c"}]})")
            << corrupt;
        // Text that cannot be parsed has its own message, apart from the one for valid JSON of the
        // wrong shape.
        QTest::newRow("not JSON") << QByteArray("{{") << QStringLiteral("own schedule store: failed to decode persisted JSON");
    }
    void unreadableRecordsLoadAsNone()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, warning);
        Fixture f;
        f.storeText(kDevice, stored);
        QCOMPARE(f.load(), std::nullopt);
        // Compares the whole list, so a second warning for the same record would fail the test
        // just as a missing one would.
        QCOMPARE(f.warnings(QStringLiteral("schedule.store")), warning.isEmpty() ? QStringList() : QStringList{warning});
        // Text that is not JSON is logged with the parser's reason.
        if (stored == "{{")
            QVERIFY2(f.warningErrors(QStringLiteral("schedule.store")).value(0).contains(u"parse error"),
                     qPrintable(f.warningErrors(QStringLiteral("schedule.store")).value(0)));
    }

    void loadingAnyDeviceRemovesTheLegacyRecord()
    {
        Fixture f;
        // The legacy key names no device. Its content is a valid schedule with a high version, so
        // the test shows that it is dropped for being under this key and not for being unreadable.
        f.preferences->setString(QStringLiteral("qavi_own_schedule_v1"), QString::fromUtf8(OwnScheduleRecord::encode(schedule(50))));
        QCOMPARE(f.load(QStringLiteral("another")), std::nullopt);
        QVERIFY(!f.preferences->contains(QStringLiteral("qavi_own_schedule_v1")));
        // The removed record was not moved to this device's key either.
        QCOMPARE(f.load(), std::nullopt);
    }

    void clearAllRemovesEveryDevicesRecordOnly()
    {
        Fixture f;
        f.save(schedule(1), QStringLiteral("a"));
        f.save(schedule(2), QStringLiteral("b"));
        f.preferences->setString(QStringLiteral("qavi_own_schedule_v1"), QStringLiteral("{}"));
        // This key ends in the same device id but belongs to other data, so clearing must go by
        // the start of the key and not by the device.
        f.preferences->setString(QStringLiteral("qavi_station_day_v2:a"), QStringLiteral("{}"));
        await(f.store.clearAll());
        // Comparing all remaining keys covers both device records and the legacy one in a single
        // check.
        QCOMPARE(f.preferences->keys(), QStringList{QStringLiteral("qavi_station_day_v2:a")});
        QCOMPARE(f.load(QStringLiteral("a")), std::nullopt);
    }

    void aPlayersClearAllLeavesTheOtherPlayersSchedules()
    {
        Fixture f;
        // A second store on the same preferences, limited by its last argument to device "a". The
        // fixture's store has no such argument, and its clearAll() removes the records of all
        // devices.
        SharedPrefsOwnScheduleStore playerA{*f.preferences, f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)),
                                            QStringLiteral("a")};
        f.save(schedule(1), QStringLiteral("a"));
        f.save(schedule(2), QStringLiteral("b"));
        await(playerA.clearAll());
        QCOMPARE(f.load(QStringLiteral("a")), std::nullopt);
        QCOMPARE(f.load(QStringLiteral("b")), schedule(2));
    }

    void operationsRunInCallOrder()
    {
        Fixture f;
        // Started without waiting in between: each step sees every earlier one.
        auto first = f.store.save(kDevice, schedule(5, QStringLiteral("five")));
        // Version 3 is older than the 5 saved just before, so this save has to leave "five" in
        // place.
        auto second = f.store.save(kDevice, schedule(3, QStringLiteral("three")));
        auto loaded = f.store.load(kDevice);
        // Started before the load above has been awaited. If it could overtake that load, the load
        // would find nothing.
        auto cleared = f.store.clearAll();
        auto afterClear = f.store.load(kDevice);
        // Only the two loads are awaited. The saves and the clearing need no wait of their own,
        // because each load finishes after the steps started before it.
        const auto seen = await(std::move(loaded));
        QVERIFY(seen);
        QCOMPARE(seen->entries[0].channelId, QStringLiteral("five"));
        QCOMPARE(await(std::move(afterClear)), std::nullopt);
    }

    void aFailedWriteFailsTheSave()
    {
        Fixture f;
        f.save(schedule(1));
        // A preferences file that can no longer be replaced, even by the superuser: a folder in its place.
        QVERIFY(QFile::remove(f.preferences->filePath()));
        // The removal above succeeds only if the first save really wrote the file, so it also
        // proves that a save reaches the disk.
        QVERIFY(QDir().mkdir(f.preferences->filePath()));
        // The text "<no failure>" is what failureOf() gives for a task that succeeds, so the next
        // line demands any other text.
        const QString failure = failureOf(f.store.save(kDevice, schedule(2)));
        QVERIFY2(failure != u"<no failure>", qPrintable(failure));
        // The chain goes on with the next step, which still sees the previous value.
        QCOMPARE(f.load()->version, qint64(1));
    }

    void channelCacheKey()
    {
        // Without a device the key has no suffix. With one, the id follows a dot, where the own
        // schedule's key uses a colon.
        QCOMPARE(ScheduledChannelsRecord::storageKey(std::nullopt), QStringLiteral("qavi_schedule_channel_cache_v1"));
        QCOMPARE(ScheduledChannelsRecord::storageKey(QStringLiteral("dev-7")), QStringLiteral("qavi_schedule_channel_cache_v1.dev-7"));
    }

    void channelCacheRoundTrip()
    {
        Fixture f;
        // The second track lasts 0 ms, which must be kept as a real value and not read as missing
        // or invalid.
        auto first = context(QStringLiteral("c1"), {track(QStringLiteral("t1")), track(QStringLiteral("t2"), 0)});
        first.description = QStringLiteral("Soft mornings");
        first.artworkUrl = QStringLiteral("art-c1.jpg");
        // Only one of the tracks has artwork and only one of the contexts a description, so the
        // round trip covers set and unset values together.
        first.tracks[1].artworkUrl = QStringLiteral("art-t2.jpg");
        const auto second = context(QStringLiteral("c2"), {track(QStringLiteral("t3"), 1234)});
        const ScheduledChannelsRecord::Contexts contexts{{first.channelId, first}, {second.channelId, second}};
        const QString key = ScheduledChannelsRecord::storageKey(std::nullopt);
        ScheduledChannelsRecord::writeAll(*f.preferences, key, contexts);
        const auto back = ScheduledChannelsRecord::readAll(*f.preferences, key, f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        QCOMPARE(back, contexts);
        const QByteArray text = f.preferences->string(key)->toUtf8();
        // Fixes the order of the fields and the explicit null for missing artwork. The text stops
        // after the first track; what follows is covered only by the comparison of the values read
        // back.
        const QByteArray expectedStart =
            R"({"schemaVersion":1,"channels":{"c1":{"channelId":"c1","channelName":"Name c1","description":"Soft mornings",)"
            R"("artworkUrl":"art-c1.jpg","tracks":[{"id":"t1","title":"Title t1","artist":"Artist",)"
            R"("playlistName":"Morning","channelId":"c1","cover":"spa","durationMs":180000,"artworkUrl":null})";
        QVERIFY2(text.startsWith(expectedStart), text.constData());
    }

    void channelCacheReading_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("channels");
        QTest::addColumn<bool>("warned");

        // Neither this track nor the context below has an artwork address, and the context has no
        // description, so the rows using them also show that these fields may be missing.
        const QByteArray goodTrack = R"({"id":"t1","title":"T","artist":"A","playlistName":"P","channelId":"c","cover":"gym","durationMs":1000})";
        const QByteArray good = R"("good":{"channelId":"good","channelName":"G","tracks":[)" + goodTrack + "]}";
        const auto doc = [](const QByteArray &members) -> QByteArray { return R"({"schemaVersion":1,"channels":{)" + members + "}}"; };

        // Empty bytes mean here that the key is not written at all, unlike the empty text planted
        // for the own schedule.
        QTest::newRow("absent") << QByteArray() << QStringList{} << false;
        QTest::newRow("good") << doc(good) << QStringList{"good"} << false;
        QTest::newRow("context without tracks skipped")
            << doc(good + R"(,"empty":{"channelId":"empty","channelName":"E","tracks":[]})") << QStringList{"good"} << false;
        // The bad track is the only one of its context. The row therefore shows that the context
        // is left out, but not what would happen to a good track beside it.
        QTest::newRow("unknown cover skipped")
            << doc(good + R"(,"odd":{"channelId":"odd","channelName":"O","tracks":[{"id":"t","title":"T","artist":"A","playlistName":"P","channelId":"c","cover":"beach","durationMs":1}]})")
            << QStringList{"good"} << false;
        QTest::newRow("duration as text skipped")
            << doc(good + R"(,"odd":{"channelId":"odd","channelName":"O","tracks":[{"id":"t","title":"T","artist":"A","playlistName":"P","channelId":"c","cover":"gym","durationMs":"1"}]})")
            << QStringList{"good"} << false;
        QTest::newRow("description null reads as empty")
            << doc(R"("n":{"channelId":"n","channelName":"N","description":null,"artworkUrl":null,"tracks":[)" + goodTrack + "]}")
            << QStringList{"n"} << false;
        // A description of the wrong type has a wider effect than a bad track: the good context is
        // lost too, and a warning is logged. Null is accepted, as the row above shows.
        QTest::newRow("description a number: all empty")
            << doc(good + R"(,"bad":{"channelId":"bad","channelName":"B","description":5,"tracks":[)" + goodTrack + "]}")
            << QStringList{} << true;
        QTest::newRow("artwork a number: all empty")
            << doc(good + R"(,"bad":{"channelId":"bad","channelName":"B","artworkUrl":true,"tracks":[)" + goodTrack + "]}")
            << QStringList{} << true;
        QTest::newRow("not JSON") << QByteArray("{\"schemaVersion\"") << QStringList{} << true;
        // Another schema version reads as empty without a warning, whereas the own schedule store
        // warns in that case.
        QTest::newRow("schema version 2") << QByteArray(R"({"schemaVersion":2,"channels":{)" + good + "}}") << QStringList{} << false;
        QTest::newRow("channels not an object") << QByteArray(R"({"schemaVersion":1,"channels":[]})") << QStringList{} << false;
    }
    void channelCacheReading()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, channels);
        QFETCH(bool, warned);
        Fixture f;
        const QString key = ScheduledChannelsRecord::storageKey(std::nullopt);
        if (!stored.isEmpty())
            f.preferences->setString(key, QString::fromUtf8(stored));
        const auto read = ScheduledChannelsRecord::readAll(*f.preferences, key, f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        QCOMPARE(read.keys(), channels);
        for (const auto &c : read) {
            // The stored text has no live flag, so both contexts and tracks must come back as not
            // live.
            QVERIFY(!c.isLive);
            for (const auto &t : c.tracks)
                QVERIFY(!t.isLive);
        }
        const auto warnings = f.warnings(QStringLiteral("schedule.prefetcher"));
        QCOMPARE(warnings, warned ? QStringList{QStringLiteral("schedule: prefetch cache corrupt, treating as empty")} : QStringList{});
        // This check is tied to the row by its name. If the row is renamed without changing the
        // text here, the check is silently skipped.
        if (QByteArrayView(QTest::currentDataTag()) == "not JSON")
            QVERIFY2(f.warningErrors(QStringLiteral("schedule.prefetcher")).value(0).contains(u"parse error"),
                     qPrintable(f.warningErrors(QStringLiteral("schedule.prefetcher")).value(0)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestScheduleStores)
#include "tst_schedule_stores.moc"
