// The per-device store of the last station day, on a real preferences file: keep-newer, clearing by
// station, clearing every device, unreadable records, and writes in call order.

#include "core/storage/preferences_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/station/data/station_day_mapping.h"
#include "qavi/music/v1/station.pb.h"
#include "station_test_kit.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// The slash has to survive unchanged in the storage key, and the shorter id "dev" must not find
// this device's record. savesAndLoadsPerDevice checks both.
const QString kDevice = QStringLiteral("dev/1");
const QString kCorruptWarning = QStringLiteral("station day store: corrupt or unversioned payload, treating as no station");
const QString kJsonWarning = QStringLiteral("station day store: failed to decode persisted JSON");

// The members depend on each other in declaration order: the preferences need the folder's path,
// and the store needs the preferences and the logger. Destruction runs in reverse, so the store is
// gone before the folder is deleted. Reordering them would break both.
struct Fixture {
    QTemporaryDir dir;
    InstalledLogger log;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    SharedPrefsStationDayStore store{preferences, log.logger.scoped(singleDeviceLogProvenance(kDevice))};

    // Keeps only warnings under the store's own tag, so messages from the preferences or other
    // parts of the log do not disturb the comparisons.
    QStringList warnings() const
    {
        QStringList messages;
        for (const LogRecord &record : log.sink.records) {
            if (record.level == LogLevel::warn && record.tag == QStringLiteral("station.store"))
                messages.push_back(record.message);
        }
        return messages;
    }
    // Uses the same filter as warnings(), so entry n here belongs to message n there. A warning
    // without an error gives an empty string, which keeps the two lists aligned.
    QStringList warningErrors() const
    {
        QStringList errors;
        for (const LogRecord &record : log.sink.records) {
            if (record.level == LogLevel::warn && record.tag == QStringLiteral("station.store"))
                errors.push_back(record.error.value_or(QString()));
        }
        return errors;
    }
};

} // namespace

// Runs the store against a preferences file in a temporary folder, so each test covers the path
// from StationDay through its JSON text to the key of one device and back. Each test builds its
// own folder and store. Saves and clears are asynchronous and have to be awaited before their
// effect is checked, while load answers at once.
class TestStationDayStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyNamesTheDevice()
    {
        QCOMPARE(SharedPrefsStationDayStore::storageKey(QStringLiteral("abc")), QStringLiteral("qavi_station_day_v2:abc"));
    }

    void savesAndLoadsPerDevice()
    {
        Fixture f;
        QCOMPARE(f.store.load(kDevice), std::nullopt);
        const StationDay day = sampleStationDay();
        await(f.store.save(kDevice, day));
        StationDay expected = day;
        // The record keeps the offset in whole milliseconds, so the expected day is the saved one
        // with its offset set to the value that can be stored.
        expected.serverClockOffset = std::chrono::milliseconds(-2000);
        QCOMPARE(f.store.load(kDevice), std::optional(expected));
        QCOMPARE(f.store.load(QStringLiteral("dev")), std::nullopt);
        QVERIFY(f.preferences.contains(QStringLiteral("qavi_station_day_v2:dev/1")));
        // A store over the same file finds it again.
        PreferencesStore reopened(f.preferences.filePath());
        // The second store shares no memory with the first, so finding the day here shows that the
        // awaited save had reached the file.
        SharedPrefsStationDayStore again(reopened, f.log.logger.scoped(singleDeviceLogProvenance(kDevice)));
        QCOMPARE(again.load(kDevice), std::optional(expected));
        // Loading a device that has no record is normal and must not be logged as a warning.
        QVERIFY(f.warnings().isEmpty());
    }

    // Within one station the version decides, and the date counts only between equal versions:
    // version 6 with an earlier date replaces version 5, while version 5 with an earlier date does
    // not. A tie in both is written. A day of another station replaces the stored one whatever its
    // version, as versions of different stations cannot be compared.
    void keepsTheNewerDayOfTheSameStation_data()
    {
        QTest::addColumn<QString>("storedStation");
        QTest::addColumn<qint64>("storedVersion");
        QTest::addColumn<QString>("storedDate");
        QTest::addColumn<qint64>("newVersion");
        QTest::addColumn<QString>("newDate");
        QTest::addColumn<bool>("written");
        const QString st1 = QStringLiteral("st-1");
        QTest::newRow("version 4 over 5") << st1 << qint64(5) << "2026-01-01" << qint64(4) << "2026-01-02" << false;
        QTest::newRow("same version, earlier date") << st1 << qint64(5) << "2026-01-02" << qint64(5) << "2026-01-01" << false;
        QTest::newRow("same version, same date") << st1 << qint64(5) << "2026-01-02" << qint64(5) << "2026-01-02" << true;
        QTest::newRow("same version, later date") << st1 << qint64(5) << "2026-01-02" << qint64(5) << "2026-01-03" << true;
        QTest::newRow("higher version, earlier date") << st1 << qint64(5) << "2026-01-02" << qint64(6) << "2026-01-01" << true;
        QTest::newRow("another station, lower version") << QStringLiteral("st-2") << qint64(9) << "2026-01-09" << qint64(1)
                                                        << "2026-01-01" << true;
    }
    void keepsTheNewerDayOfTheSameStation()
    {
        QFETCH(QString, storedStation);
        QFETCH(qint64, storedVersion);
        QFETCH(QString, storedDate);
        QFETCH(qint64, newVersion);
        QFETCH(QString, newDate);
        QFETCH(bool, written);
        Fixture f;
        const StationDay stored = sampleStationDay(storedStation, storedVersion, storedDate);
        StationDay incoming = sampleStationDay(QStringLiteral("st-1"), newVersion, newDate);
        // Where version and date are equal, the later resolvedAt is the only sign that the second
        // save was written.
        incoming.resolvedAt += std::chrono::hours(1);
        await(f.store.save(kDevice, stored));
        await(f.store.save(kDevice, incoming));
        const auto loaded = f.store.load(kDevice);
        QVERIFY(loaded);
        QCOMPARE(loaded->stationId, written ? incoming.stationId : stored.stationId);
        QCOMPARE(loaded->stationVersion, written ? newVersion : storedVersion);
        QCOMPARE(loaded->chainLocalDate, written ? newDate : storedDate);
        QCOMPARE(loaded->resolvedAt, written ? incoming.resolvedAt : stored.resolvedAt);
    }

    // With a station id, clear removes the record only if it belongs to that station, so a late
    // clear for an old station leaves the new station's day alone. Without an id it removes
    // whatever is there.
    void clearFiltersByStation_data()
    {
        QTest::addColumn<std::optional<QString>>("onlyStationId");
        QTest::addColumn<bool>("kept");
        QTest::newRow("another station") << std::optional<QString>("st-2") << true;
        QTest::newRow("the stored station") << std::optional<QString>("st-1") << false;
        QTest::newRow("no filter") << std::optional<QString>() << false;
    }
    void clearFiltersByStation()
    {
        QFETCH(std::optional<QString>, onlyStationId);
        QFETCH(bool, kept);
        Fixture f;
        await(f.store.save(kDevice, sampleStationDay()));
        await(f.store.clear(kDevice, onlyStationId));
        QCOMPARE(f.store.load(kDevice).has_value(), kept);
    }

    // A record that cannot be read has no station to compare with the filter, so it is removed
    // instead of staying for good.
    void clearRemovesAnUnreadableRecordEvenWithAFilter()
    {
        Fixture f;
        f.preferences.setString(SharedPrefsStationDayStore::storageKey(kDevice), QStringLiteral("{broken"));
        await(f.store.clear(kDevice, QStringLiteral("st-2")));
        // Asks the preferences directly, because load would return no day even if the broken text
        // were still there.
        QVERIFY(!f.preferences.contains(SharedPrefsStationDayStore::storageKey(kDevice)));
    }

    // The whole key prefix with its version has to match. Another kind of preference for the same
    // device stays, and so does a station day key of version 1.
    void clearAllRemovesEveryDevicesDayOnly()
    {
        Fixture f;
        await(f.store.save(kDevice, sampleStationDay()));
        await(f.store.save(QStringLiteral("dev-2"), sampleStationDay(QStringLiteral("st-2"))));
        f.preferences.setString(QStringLiteral("qavi_own_schedule_v1:dev-2"), QStringLiteral("{}"));
        f.preferences.setString(QStringLiteral("qavi_station_day_v1:dev-2"), QStringLiteral("{}"));
        await(f.store.clearAll());
        QCOMPARE(f.store.load(kDevice), std::nullopt);
        QCOMPARE(f.store.load(QStringLiteral("dev-2")), std::nullopt);
        QVERIFY(f.preferences.contains(QStringLiteral("qavi_own_schedule_v1:dev-2")));
        QVERIFY(f.preferences.contains(QStringLiteral("qavi_station_day_v1:dev-2")));
    }

    // The third constructor argument ties the store to one device, which narrows clearAll to that
    // device's key. Both stores use the same preferences object, so the effect is visible through
    // f.store.
    void aPlayersClearAllLeavesTheOtherPlayersDays()
    {
        Fixture f;
        SharedPrefsStationDayStore playerA{f.preferences, f.log.logger.scoped(singleDeviceLogProvenance(kDevice)), kDevice};
        await(f.store.save(kDevice, sampleStationDay()));
        await(f.store.save(QStringLiteral("dev-2"), sampleStationDay(QStringLiteral("st-2"))));
        await(playerA.clearAll());
        QCOMPARE(f.store.load(kDevice), std::nullopt);
        QVERIFY(f.store.load(QStringLiteral("dev-2")).has_value());
    }

    // Three kinds of unreadable text differ only in what is logged: a refused record, a parser
    // error, and nothing for empty text, which counts as no record.
    void unreadableRecordsReadAsNoDayAndAreReplacedByTheNextSave_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("warning");
        // Starts from a real record and changes only the schema number, so the refusal can have no
        // other cause.
        QTest::newRow("schema version 1") << QString::fromUtf8(stationDayToJson(sampleStationDay())).replace(
            QStringLiteral("\"schemaVersion\":2"), QStringLiteral("\"schemaVersion\":1"))
                                          << kCorruptWarning;
        QTest::newRow("not JSON") << QStringLiteral("{\"schemaVersion\":2,") << kJsonWarning;
        QTest::newRow("empty text") << QString() << QString();
    }
    void unreadableRecordsReadAsNoDayAndAreReplacedByTheNextSave()
    {
        QFETCH(QString, text);
        QFETCH(QString, warning);
        Fixture f;
        // Written past the store, since save would never produce such text.
        f.preferences.setString(SharedPrefsStationDayStore::storageKey(kDevice), text);
        QCOMPARE(f.store.load(kDevice), std::nullopt);
        QCOMPARE(f.warnings(), warning.isEmpty() ? QStringList() : QStringList{warning});
        // Text that is not JSON is logged with the parser's reason.
        if (warning == kJsonWarning)
            QVERIFY2(f.warningErrors().value(0).contains(u"parse error"), qPrintable(f.warningErrors().value(0)));
        // A lower version than anything plausible still replaces what cannot be read.
        await(f.store.save(kDevice, sampleStationDay(QStringLiteral("st-1"), 0)));
        // The refused schema 1 record names station st-1 with version 4. Had the save compared
        // against it, version 0 would have lost and not been written.
        QCOMPARE(f.store.load(kDevice)->stationVersion, 0);
    }

    // What the service may send but the stored record refuses: the day is not written, the stored
    // day stays, and what is stored never reads back as corrupt. The wire answers are the ones
    // fuzzing found.
    void aDayTheRecordRefusesIsNotWritten_data()
    {
        QTest::addColumn<QByteArray>("wireHex");
        QTest::addColumn<QString>("field");
        QTest::newRow("empty track id") << QByteArray("0a02737422060890f3a1ce063203120178") << QStringLiteral("track id");
        QTest::newRow("empty block id") << QByteArray("0a02737422060890f3a1ce063a00") << QStringLiteral("block id");
    }
    // Such a day is fit to play but not to store. The save ends normally and leaves a warning that
    // names the refused field, unlike a failed write, which fails its caller.
    void aDayTheRecordRefusesIsNotWritten()
    {
        QFETCH(QByteArray, wireHex);
        QFETCH(QString, field);
        music::v1::StationPlayback playback;
        const QByteArray wire = QByteArray::fromHex(wireHex);
        QVERIFY(playback.ParseFromArray(wire.constData(), int(wire.size())));
        // The mapping takes it: it plays in this run.
        const StationDay incoming = stationDayFromProto(playback, UtcTime(std::chrono::seconds(1'775'000'000)));
        QCOMPARE(incoming.stationId, QStringLiteral("st"));

        // Covers an empty store and one that holds a day. The older day belongs to station st-0,
        // and a day of another station would normally replace it, so only the refusal can keep it
        // there.
        for (const bool storedBefore : {false, true}) {
            Fixture f;
            const StationDay older = sampleStationDay(QStringLiteral("st-0"), 1);
            if (storedBefore)
                await(f.store.save(kDevice, older));
            // Takes the raw text, not a loaded day, so even a rewrite with equal meaning would be
            // noticed.
            const auto before = f.preferences.string(SharedPrefsStationDayStore::storageKey(kDevice));
            await(f.store.save(kDevice, incoming));
            QCOMPARE(f.preferences.string(SharedPrefsStationDayStore::storageKey(kDevice)), before);
            QCOMPARE(f.warnings(), QStringList{u"station day store: the day of station st is not saved, the stored "
                                               u"record refuses its " + field});
            // After a restart: the stored day as it was, or none, never a corrupt one.
            PreferencesStore reopened(f.preferences.filePath());
            SharedPrefsStationDayStore again(reopened, f.log.logger.scoped(singleDeviceLogProvenance(kDevice)));
            QCOMPARE(again.load(kDevice).has_value(), storedBefore);
            // The reopened store logs to the same place. The count staying at 1 shows that its
            // load met no corrupt record.
            QCOMPARE(f.warnings().size(), 1);
        }
    }

    // Another order would leave another result: without the clear in between, version 7 stays, and
    // with the clear last there is no day at all.
    void writesRunInCallOrder()
    {
        Fixture f;
        // Started together without waiting: each runs after the previous one ended.
        auto first = f.store.save(kDevice, sampleStationDay(QStringLiteral("st-1"), 7));
        auto clearing = f.store.clear(kDevice);
        auto second = f.store.save(kDevice, sampleStationDay(QStringLiteral("st-1"), 3));
        // The last write is awaited first. The order of waiting does not matter, because the order
        // was settled by the calls.
        await(std::move(second));
        await(std::move(first));
        await(std::move(clearing));
        // Had the clear not run between the saves, version 7 would have kept version 3 out.
        QCOMPARE(f.store.load(kDevice)->stationVersion, 3);
    }

    // Two writes are queued before either is awaited, and the first one fails. The failure belongs
    // to its own caller and must not stop or skip the write behind it, or a single disk error
    // would block the store until restart.
    void aFailedWriteFailsItsCallerAndTheChainGoesOn()
    {
        QTemporaryDir dir;
        InstalledLogger log;
        // A folder where the preferences file should be: nothing can be written there.
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        // The folder must exist before the preferences are opened on its path. Fixture uses a
        // plain file name there, so this test builds its own parts.
        QVERIFY(QDir().mkpath(path));
        PreferencesStore preferences(path);
        SharedPrefsStationDayStore store(preferences, log.logger.scoped(singleDeviceLogProvenance(kDevice)));
        auto failing = store.save(kDevice, sampleStationDay());
        auto next = store.clear(kDevice);
        const QString failure = QStringLiteral("Could not save the preference qavi_station_day_v2:dev/1");
        // The error names the storage key, not just the device, and the same text is expected for
        // the save and the clear.
        QCOMPARE(failureOf<PreferencesWriteError>(std::move(failing)), failure);
        // The next link still ran (and met the same folder) instead of waiting forever.
        QCOMPARE(failureOf<PreferencesWriteError>(std::move(next)), failure);
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationDayStore)
#include "tst_station_day_store.moc"
