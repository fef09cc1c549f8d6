// The playback snapshot: its stored form, the store over real preferences, and the capture from
// the live player.

#include "core/storage/preferences_store.h"
#include "core/time/iso8601.h"
#include "core/utils/argument_error.h"
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"
#include "features/support/domain/support_playback_runtime.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"
#include "support_fakes.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// The base input that the tests copy and then change in a field or two. Its values match `kValid`
// field by field, so a change here needs the same change there, or the byte comparison in the
// encoding test fails.
SupportPlaybackCaptureInput channelInput()
{
    SupportPlaybackCaptureInput in;
    in.pairingId = QStringLiteral("dev-1");
    in.supportSessionId = QStringLiteral("ss-1");
    in.clientInstanceId = QStringLiteral("cid");
    in.capturedAt = *parseIsoInstant(u"2026-01-01T10:00:00Z");
    in.source = SupportPlaybackSource::channel;
    in.channelId = QStringLiteral("ch-1");
    in.currentTrackId = QStringLiteral("t-1");
    in.volumePercent = 80;
    in.loopAll = true;
    in.shuffleEnabled = false;
    in.intendedPlaying = true;
    return in;
}

// The exact bytes expected from encoding `channelInput()`: fixed key order, no spaces, absent
// values written as null, and an instant with milliseconds although the input was parsed without
// them. The refusal rows are edits of this text, so each starts from a document that decodes.
const QByteArray kValid =
    R"({"schemaVersion":1,"pairingId":"dev-1","supportSessionId":"ss-1","clientInstanceId":"cid",)"
    R"("capturedAt":"2026-01-01T10:00:00.000Z","source":"channel","channelId":"ch-1","currentTrackId":"t-1",)"
    R"("stationId":null,"stationVersion":null,"stationBlockId":null,"schedule":null,"volumePercent":80,)"
    R"("loopAll":true,"shuffleEnabled":false,"intendedPlaying":true})";

// Edits a copy of `kValid`, replacing every occurrence of `from`. Where assertions are enabled, a
// pattern that no longer occurs stops the run; otherwise the row would go on with an unchanged,
// valid document. A further `.replace` chained onto the result has no such check.
QByteArray replaced(const char *from, const char *to)
{
    QByteArray text = kValid;
    Q_ASSERT(text.contains(from));
    return text.replace(from, to);
}

} // namespace

class TestSupportPlaybackSnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Compares bytes first and then the decoded value, so that both the stored form and the round
    // trip are fixed. The station half covers the fields that are null in `kValid`.
    void encodesKeysInOrderWithNulls()
    {
        const auto snapshot = SupportPlaybackSnapshot::capture(channelInput());
        QCOMPARE(snapshot.toJson(), kValid);
        const auto decoded = SupportPlaybackSnapshot::decode(snapshot.toJson());
        QVERIFY(decoded.snapshot);
        QCOMPARE(*decoded.snapshot, snapshot);

        auto station = channelInput();
        station.source = SupportPlaybackSource::station;
        station.channelId.reset();
        station.stationId = QStringLiteral("st-1");
        station.stationVersion = 4;
        station.stationBlockId = QString();   // empty: absent
        // The active entry key is empty here and must be stored as an empty string, whereas the
        // empty block id above becomes absent. The two kinds of empty are deliberately not treated
        // alike.
        station.schedule = SupportScheduleProjection{u"dev-1"_qs, 7, u"Asia/Ho_Chi_Minh"_qs, QString(), true};
        const auto stationSnapshot = SupportPlaybackSnapshot::capture(station);
        QVERIFY(!stationSnapshot.fields().stationBlockId);
        QVERIFY(stationSnapshot.toJson().contains(
            R"("schedule":{"scheduleId":"dev-1","version":7,"timezone":"Asia/Ho_Chi_Minh","activeEntryKey":"","enabled":true})"));
        QCOMPARE(*SupportPlaybackSnapshot::decode(stationSnapshot.toJson()).snapshot, stationSnapshot);
    }

    // Apart from the first row, each text is well-formed JSON, so `unparsable` is true for that
    // one alone. An array parses too and therefore counts as invalid, not as unparsable.
    void decodeRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("unparsable");
        QTest::newRow("not JSON") << QByteArray("{oops") << true;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("schema 2") << replaced(R"("schemaVersion":1)", R"("schemaVersion":2)") << false;
        QTest::newRow("schema as text") << replaced(R"("schemaVersion":1)", R"("schemaVersion":"1")") << false;
        QTest::newRow("empty pairing id") << replaced(R"("pairingId":"dev-1")", R"("pairingId":"")") << false;
        QTest::newRow("bad instant") << replaced("2026-01-01T10:00:00.000Z", "yesterday") << false;
        QTest::newRow("unknown source") << replaced(R"("source":"channel")", R"("source":"radio")") << false;
        QTest::newRow("empty channel id") << replaced(R"("channelId":"ch-1")", R"("channelId":"")") << false;
        QTest::newRow("channel id number") << replaced(R"("channelId":"ch-1")", R"("channelId":5)") << false;
        // The id is null and not empty here, which a snapshot with another source may have. What
        // makes it invalid is that the source is `channel`.
        QTest::newRow("channel source without channel")
            << replaced(R"("channelId":"ch-1")", R"("channelId":null)") << false;
        // The first edit gives a consistent `none` document without a channel. The chained edit
        // then adds a station id, which is left as the only contradiction.
        QTest::newRow("none with station")
            << replaced(R"("source":"channel","channelId":"ch-1")", R"("source":"none","channelId":null)")
                   .replace(R"("stationId":null)", R"("stationId":"st-1")")
            << false;
        // The station id is filled in so that the row does not fail merely for want of a station.
        // What remains wrong is the channel id, which is present as an empty string instead of
        // null.
        QTest::newRow("station with empty channel id")
            << replaced(R"("source":"channel","channelId":"ch-1")", R"("source":"station","channelId":"")")
                   .replace(R"("stationId":null)", R"("stationId":"st-1")")
            << false;
        QTest::newRow("volume 101") << replaced(R"("volumePercent":80)", R"("volumePercent":101)") << false;
        // A fraction is refused and not rounded. Rounding belongs to `supportVolumePercent`,
        // before a value reaches the snapshot.
        QTest::newRow("volume 80.5") << replaced(R"("volumePercent":80)", R"("volumePercent":80.5)") << false;
        QTest::newRow("loop as text") << replaced(R"("loopAll":true)", R"("loopAll":"true")") << false;
        QTest::newRow("negative station version")
            << replaced(R"("stationVersion":null)", R"("stationVersion":-1)") << false;
        // The schedule has its other four keys and lacks only `timezone`, so a partly filled
        // projection makes the whole document invalid instead of being read as no schedule.
        QTest::newRow("schedule without zone")
            << replaced(R"("schedule":null)",
                        R"("schedule":{"scheduleId":"dev-1","version":1,"activeEntryKey":"","enabled":true})")
            << false;
        // The volume has no default when its key is missing, unlike the optional fields in
        // `decodeAcceptsMissingOptionals`.
        QTest::newRow("missing volume") << replaced(R"("volumePercent":80,)", "") << false;
    }
    void decodeRefuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, unparsable);
        const auto decoded = SupportPlaybackSnapshot::decode(text);
        QVERIFY(!decoded.snapshot);
        // The kind of failure matters to the store: it removes the document in both cases but logs
        // a warning only for text that is not JSON.
        QCOMPARE(decoded.failure, unparsable ? SupportPlaybackSnapshot::DecodeFailure::unparsable
                                             : SupportPlaybackSnapshot::DecodeFailure::invalid);
    }

    // A missing optional key reads the same as an explicit null. The pattern spans five
    // neighbouring keys and so depends on their order in `kValid`; the channel id is kept because
    // the source needs it.
    void decodeAcceptsMissingOptionals()
    {
        const QByteArray text = replaced(R"("currentTrackId":"t-1","stationId":null,"stationVersion":null,)"
                                         R"("stationBlockId":null,"schedule":null,)",
                                         "");
        const auto decoded = SupportPlaybackSnapshot::decode(text);
        QVERIFY(decoded.snapshot);
        QVERIFY(!decoded.snapshot->fields().currentTrackId);
    }

    // Unlike `decode`, which reports a failure in its result, `capture` throws an `ArgumentError`
    // for input that breaks a rule.
    void captureChecksInvariants()
    {
        auto noChannel = channelInput();
        // The optional is set but holds an empty string, which must count as having no channel.
        noChannel.channelId = QString();
        QVERIFY(test::failureText<ArgumentError>([&] { SupportPlaybackSnapshot::capture(noChannel); })
                    .contains(u"channel"));
        auto loud = channelInput();
        loud.volumePercent = 101;
        QVERIFY(!test::failureText<ArgumentError>([&] { SupportPlaybackSnapshot::capture(loud); }).startsWith(u"<no"));
    }

    // The level is scaled to percent with halves going up, then kept within 0 to 100. For example,
    // 0.125 gives 12.5 and so 13, where truncation or rounding half to even would give 12. A level
    // of 1.7 gives 100 and -0.3 gives 0, and muting gives 0 whatever the level is.
    void volumeRounding_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("percent");
        QTest::newRow("0.125") << 0.125 << false << 13;
        QTest::newRow("0.005 rounds up") << 0.005 << false << 1;
        QTest::newRow("muted at 0.8") << 0.8 << true << 0;
        QTest::newRow("full") << 1.0 << false << 100;
        QTest::newRow("above one") << 1.7 << false << 100;
        QTest::newRow("negative") << -0.3 << false << 0;
    }
    void volumeRounding()
    {
        QFETCH(double, level);
        QFETCH(bool, muted);
        QFETCH(int, percent);
        QCOMPARE(supportVolumePercent(level, muted), percent);
    }

    // The steps share one store and one preferences file and build on each other, so their order
    // matters. Each removal is checked through `preferences` as well, because a read that returns
    // nothing does not prove that the entry is gone.
    void storeOverPreferences()
    {
        // Declared before the preferences, the directory is destroyed after them, so the folder
        // still exists while they are being torn down.
        QTemporaryDir dir;
        test::InstalledLogger logs;
        const QString file = dir.filePath(u"prefs.ini"_qs);
        PreferencesStore preferences(file);
        SharedPreferencesSupportPlaybackSnapshotStore store(preferences,
                                                            logs.logger.scoped(logs.logger.defaultProvenance()));
        const auto snapshot = SupportPlaybackSnapshot::capture(channelInput());
        store.save(snapshot);
        QVERIFY(preferences.keys().contains(u"qavi.support.playback-snapshot.v1.dev-1"_qs));
        QCOMPARE(store.read(u"dev-1"_qs), snapshot);
        QVERIFY(!store.read(QString()));
        store.remove(u"dev-1"_qs, u"ss-other"_qs);   // another session's id: kept
        QCOMPARE(store.read(u"dev-1"_qs), snapshot);
        // Both ids match the stored snapshot now, so it goes. The session id is part of the
        // condition so that a late clean-up for one session cannot delete the snapshot of another.
        store.remove(u"dev-1"_qs, u"ss-1"_qs);
        QVERIFY(!store.read(u"dev-1"_qs));
        QVERIFY(!preferences.contains(u"qavi.support.playback-snapshot.v1.dev-1"_qs));

        // A document under the key of another pairing id is removed by the read.
        preferences.setString(u"qavi.support.playback-snapshot.v1.dev-2"_qs, QString::fromUtf8(kValid));
        QVERIFY(!store.read(u"dev-2"_qs));
        QVERIFY(!preferences.contains(u"qavi.support.playback-snapshot.v1.dev-2"_qs));
        // An invalid document is removed; one that is not JSON also logs a warning.
        preferences.setString(u"qavi.support.playback-snapshot.v1.dev-1"_qs,
                              QString::fromUtf8(replaced(R"("schemaVersion":1)", R"("schemaVersion":2)")));
        QVERIFY(!store.read(u"dev-1"_qs));
        QVERIFY(!preferences.contains(u"qavi.support.playback-snapshot.v1.dev-1"_qs));
        // This must come before the text that is not JSON is stored, because the sink keeps its
        // records and the tag would then be found in any case.
        QVERIFY(!logs.sink.hasTag(u"support.playback-snapshot"_qs));
        preferences.setString(u"qavi.support.playback-snapshot.v1.dev-1"_qs, u"{oops"_qs);
        QVERIFY(!store.read(u"dev-1"_qs));
        QVERIFY(!preferences.contains(u"qavi.support.playback-snapshot.v1.dev-1"_qs));
        QVERIFY(logs.sink.hasTag(u"support.playback-snapshot"_qs));
        // The tag check above returns from the test when it fails, so there is at least one record
        // when `back()` is called.
        const auto &record = logs.sink.records.back();
        QCOMPARE(record.message, QStringLiteral("failed to read playback snapshot"));
    }

    // Saves under an id with separators and under a plain one, then looks at the keys without
    // going through the store.
    void storeKeyForAwkwardPairingIds()
    {
        QTemporaryDir dir;
        test::InstalledLogger logs;
        const QString file = dir.filePath(u"prefs.ini"_qs);
        {
            // The inner block destroys the preferences object before the same file is opened as a
            // plain `QSettings` below.
            PreferencesStore preferences(file);
            SharedPreferencesSupportPlaybackSnapshotStore store(preferences,
                                                                logs.logger.scoped(logs.logger.defaultProvenance()));
            auto in = channelInput();
            in.pairingId = QStringLiteral("zone/a\\b");
            store.save(SupportPlaybackSnapshot::capture(in));
            // The escaping applies to the key only: the unescaped id finds the entry, and the
            // snapshot returns the id unchanged.
            QCOMPARE(store.read(in.pairingId)->pairingId(), in.pairingId);
            store.save(SupportPlaybackSnapshot::capture(channelInput()));
        }
        // On disk: the plain id stays plain; only "/" and "\" are escaped, and no group is opened.
        QSettings raw(file, QSettings::IniFormat);
        // `QSettings` takes "/" in a key as a group separator, so an unescaped id would show up as
        // a child group.
        QVERIFY(raw.childGroups().isEmpty());
        const QStringList keys = raw.allKeys();
        QVERIFY(keys.contains(u"qavi.support.playback-snapshot.v1.dev-1"_qs));
        // The id `zone/a\b` becomes `zone%2Fa%5Cb`, with the hexadecimal ASCII codes of the two
        // characters. `allKeys` undoes the escaping of the INI format itself, so the sequences
        // seen here belong to the key that was stored.
        QVERIFY(keys.contains(u"qavi.support.playback-snapshot.v1.zone%2Fa%5Cb"_qs));
    }

    void captureFromLivePlayer_data()
    {
        QTest::addColumn<int>("attribution");   // PlaybackSourceKind
        QTest::addColumn<QString>("attributedChannel");
        QTest::addColumn<bool>("stationRunning");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("intendedPlaying");
        QTest::newRow("schedule") << int(PlaybackSourceKind::scheduleChannel) << "ch-1" << false << "schedule" << true;
        QTest::newRow("manual") << int(PlaybackSourceKind::manualChannel) << "ch-1" << false << "channel" << true;
        // The player has ch-1 loaded while the attribution names ch-9, so the attribution is not
        // used. The source falls back to `none`, and playing is not intended although the player
        // reports that it plays.
        QTest::newRow("attribution of another channel")
            << int(PlaybackSourceKind::manualChannel) << "ch-9" << false << "none" << false;
        // A running station takes precedence over the attribution, even when that names the loaded
        // channel.
        QTest::newRow("manual while a station runs")
            << int(PlaybackSourceKind::manualChannel) << "ch-1" << true << "station" << true;
    }
    void captureFromLivePlayer()
    {
        QFETCH(int, attribution);
        QFETCH(QString, attributedChannel);
        QFETCH(bool, stationRunning);
        QFETCH(QString, source);
        QFETCH(bool, intendedPlaying);
        test::ManualTime time;
        SupportServerClock clock(time);
        // The server is put 90 s ahead of the device, so a capture stamped with the device's own
        // time would fail the `capturedAt` check.
        clock.observe(time.utcNow(), time.utcNow() + 90s);
        test::FakeSupportPlayer player;
        player.reading.currentChannelId = QStringLiteral("ch-1");
        player.reading.attribution = {PlaybackSourceKind(attribution), attributedChannel, std::nullopt};
        player.reading.volume = {0.125, false};
        player.reading.options = {VenueLoopMode::off, true};
        player.reading.settledTrackId = QStringLiteral("t-7");
        player.reading.settledPlaying = true;
        test::FakeSupportStation station;
        if (stationRunning)
            station.reading = {u"st-1"_qs, false, 3, u"blk-2"_qs};
        // The entry covers the whole week, so it is active whatever instant the manual clock
        // starts at.
        test::FakeSupportSchedule schedule;
        // Monday to Sunday 00:00–23:59 on ch-1, in Ho Chi Minh City.
        schedule.schedule = DeviceSchedule{true, 5, u"Asia/Ho_Chi_Minh"_qs, {ScheduleEntry{127, 0, 0, u"ch-1"_qs, {}}}};
        // The runtime is given pointers to the fakes, so they are declared before it and outlive
        // it.
        SupportPlaybackRuntime runtime({&player, &station, &schedule, &clock, [] { return u"dev-1"_qs; }});
        const auto snapshot = runtime.snapshot(u"ss-1"_qs, u"cid"_qs);
        QCOMPARE(supportPlaybackSourceName(snapshot.source()), source);
        QCOMPARE(snapshot.fields().capturedAt, *clock.serverNow());
        QCOMPARE(snapshot.volumePercent(), 13);
        QVERIFY(!snapshot.loopAll());
        QVERIFY(snapshot.shuffleEnabled());
        QCOMPARE(snapshot.fields().currentTrackId, u"t-7"_qs);
        QCOMPARE(snapshot.intendedPlaying(), intendedPlaying);
        // The key joins the entry's numbers and its channel with "|". The projection is expected
        // in every row, also when the source is not the schedule, and its id is the pairing id.
        QCOMPARE(snapshot.fields().schedule->activeEntryKey, QStringLiteral("127|0|0|ch-1"));
        QCOMPARE(snapshot.fields().schedule->scheduleId, QStringLiteral("dev-1"));
        if (source == u"station") {
            QCOMPARE(snapshot.stationId(), u"st-1"_qs);
            QCOMPARE(snapshot.fields().stationVersion, 3);
            // The player still has ch-1 loaded, but a station snapshot must not carry a channel id
            // as well.
            QVERIFY(!snapshot.channelId());
        }
    }

    // Clears one obstacle at a time. The first call lacks both a pairing id and a server time, and
    // the error must name the pairing id, which fixes the order of the checks.
    void captureFailures()
    {
        test::ManualTime time;
        SupportServerClock clock(time);
        test::FakeSupportPlayer player;
        test::FakeSupportSchedule schedule;
        schedule.schedule = DeviceSchedule{true, 1, u"Mars/Olympus"_qs, {}};
        QString pairing;
        // The lambda captures `pairing` by reference, so the assignment below takes effect at the
        // next capture without a new runtime. A null station is accepted and counts as no running
        // station.
        SupportPlaybackRuntime runtime({&player, nullptr, &schedule, &clock, [&] { return pairing; }});
        QVERIFY(test::failureText<ArgumentError>([&] { runtime.snapshot(u"ss-1"_qs, u"cid"_qs); }).contains(u"pairingId"));
        pairing = QStringLiteral("dev-1");
        QCOMPARE(test::failureText([&] { runtime.snapshot(u"ss-1"_qs, u"cid"_qs); }),
                 QStringLiteral("support server time is unavailable"));
        clock.observe(time.utcNow(), time.utcNow());
        // An unknown zone leaves the projection out without failing the capture.
        const auto snapshot = runtime.snapshot(u"ss-1"_qs, u"cid"_qs);
        QVERIFY(!snapshot.fields().schedule);
        QCOMPARE(snapshot.source(), SupportPlaybackSource::none);
        QVERIFY(!snapshot.intendedPlaying());
    }
};

// The class with `Q_OBJECT` is defined in a source file, not in a header, so its generated
// meta-object code has to be included after it.
QAVI_TEST_GUILESS_MAIN(TestSupportPlaybackSnapshot)
#include "tst_support_playback_snapshot.moc"
