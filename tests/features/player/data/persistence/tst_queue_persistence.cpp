// The stored queue, playhead and resume point: formats, windowing, the 5 s playhead rule and the
// one-shot playhead restore, on a real preferences file.

#include "core/storage/preferences_store.h"
#include "features/player/data/persistence/persisted_queue.h"
#include "features/player/data/persistence/playback_queue_recorder.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Checks how selections, positions and learned lengths become two preference entries, one for the
// queue and one for the playhead, and how the store joins them again into one snapshot. Positions
// count only after a non-live selection, so tests call recordSelection before recordPosition.
// Recorder, store and test share one preferences object, which lets a test compare the raw JSON or
// plant its own text before a read. The queue decoder, the resume store and the one-shot restore
// are also driven directly, without the recorder.
PlayerTrack track(const QString &id, Duration duration = Duration::zero())
{
    PlayerTrack t;
    t.id = id;
    t.title = u"Title " + id;
    t.artist = QStringLiteral("Artist");
    t.playlistName = QStringLiteral("Morning");
    t.channelId = QStringLiteral("ch-1");
    t.cover = CoverGradient::spa;
    t.duration = duration;
    return t;
}

// Ids are the indexes as text, "0" to count - 1, so an id shows a track's original place; the
// windowing rows depend on this.
QList<PlayerTrack> tracks(int count)
{
    QList<PlayerTrack> list;
    for (int i = 0; i < count; ++i)
        list << track(QString::number(i));
    return list;
}

// Members are built in the order declared: the preferences need the directory's path, the store
// needs preferences and logger, and the recorder needs the store. Keep that order, or a member is
// used before it is constructed.
struct Fixture {
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    InstalledLogger log;
    PlaybackQueueSnapshotStore store{preferences, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)), std::nullopt};
    PlaybackQueueRecorder recorder{store};

    // An absent key reads as an empty string, so this can't tell a missing entry from an empty
    // one; tests that care ask contains() instead.
    QString playhead() const { return preferences.string(QStringLiteral("qavi.player.playhead")).value_or(QString()); }
    QString queue() const { return preferences.string(QStringLiteral("qavi.player.queue")).value_or(QString()); }
};

} // namespace

// Slots that touch storage build their own Fixture on a fresh directory, so they can run alone or
// in any order.
class TestQueuePersistence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Compares exact text, which pins field names, field order and the explicit null for missing
    // artwork. A change to any of them changes the stored format.
    void goldenDocuments()
    {
        Fixture f;
        // 61'500'900 us is 61500.9 ms and is stored as 61500: the fraction is cut off, where
        // rounding would give 61501.
        PlayerTrack withArtwork = track(QStringLiteral("a"), 61'500'900us);
        withArtwork.artworkUrl = QStringLiteral("https://img.example/a.jpg");
        PlayerTrack adHoc = track(QStringLiteral("b"));
        // An empty channel id on a track is written as "" and is not filled in from the queue's
        // own "ch-1".
        adHoc.channelId.clear();
        adHoc.cover = CoverGradient::night;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("a"), {withArtwork, adHoc});
        QCOMPARE(f.queue(), QStringLiteral(
            R"({"channelId":"ch-1","tracks":[)"
            R"({"id":"a","title":"Title a","artist":"Artist","playlistName":"Morning","channelId":"ch-1","cover":"spa","durationMs":61500,"artworkUrl":"https://img.example/a.jpg"},)"
            R"({"id":"b","title":"Title b","artist":"Artist","playlistName":"Morning","channelId":"","cover":"night","durationMs":0,"artworkUrl":null}]})"));
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"a","positionMs":0})"));
        // More than 5 s past the stored 0, so it is written, and 7000.999 ms is cut to 7000.
        f.recorder.recordPosition(7'000'999us);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"a","positionMs":7000})"));

        const auto snapshot = f.store.read();
        QVERIFY(snapshot);
        QCOMPARE(snapshot->currentTrackId, QStringLiteral("a"));
        QCOMPARE(snapshot->position, Duration(7000ms));
        QCOMPARE(snapshot->tracks[0].duration, Duration(61500ms));
        QCOMPARE(snapshot->tracks[0].artworkUrl, withArtwork.artworkUrl);
        QCOMPARE(snapshot->tracks[1].artworkUrl, std::nullopt);
        const PlaybackContext context = snapshot->toContext();
        QCOMPARE(context.channelId, QStringLiteral("ch-1"));
        // The stored queue has no channel name of its own; "Morning" comes from the tracks'
        // playlistName. Description and artwork aren't stored for the channel and come back empty,
        // even though the first track has artwork.
        QCOMPARE(context.channelName, QStringLiteral("Morning"));
        QVERIFY(context.description.isEmpty());
        QCOMPARE(context.artworkUrl, std::nullopt);
        QVERIFY(!context.isLive);
    }

    void windowing_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        // At exactly 500 nothing is cut or rotated: the list still starts at "0" although track
        // 400 is current.
        QTest::newRow("500 stay whole") << 500 << QStringLiteral("400") << QStringLiteral("0") << QStringLiteral("499");
        // Over the limit, the window starts at the current track and wraps: 400 to 500 gives 101
        // tracks, 0 to 398 gives 399, 500 in all. Only "399", the one just before the current
        // track, is lost.
        QTest::newRow("501 around the current") << 501 << QStringLiteral("400") << QStringLiteral("400") << QStringLiteral("398");
        // With no current track to start from, the window takes the first 500 and drops "500" to
        // "599".
        QTest::newRow("600, current missing") << 600 << QStringLiteral("zzz") << QStringLiteral("0") << QStringLiteral("499");
    }
    void windowing()
    {
        QFETCH(int, count);
        QFETCH(QString, current);
        QFETCH(QString, first);
        QFETCH(QString, last);
        Fixture f;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, current, tracks(count));
        const auto stored = PersistedQueue::tryDecode(f.queue().toUtf8());
        QVERIFY(stored);
        QCOMPARE(stored->tracks.size(), qsizetype(std::min(count, 500)));
        QCOMPARE(stored->tracks.first().id, first);
        QCOMPARE(stored->tracks.last().id, last);
    }

    // The distance is measured from the last stored position, not from the last reported one, and
    // counts in both directions.
    void thePlayheadMovesInStepsOfFiveSeconds()
    {
        Fixture f;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("1"), tracks(3));
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"1","positionMs":0})"));
        f.recorder.recordPosition(0us);
        // 4.9 s from the stored 0 is too little, so the entry stays as it was.
        f.recorder.recordPosition(4'900'000us);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"1","positionMs":0})"));
        // Exactly 5 s is enough: the limit is inclusive.
        f.recorder.recordPosition(5'000'000us);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"1","positionMs":5000})"));
        f.recorder.recordPosition(60s);
        // A step back from 60 s to 50 s is 10 s and must be stored too; a test for forward
        // movement alone would leave 60000.
        f.recorder.recordPosition(50s);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"1","positionMs":50000})"));
    }

    // A live selection leaves the stored queue and playhead alone and pauses recording until the
    // next non-live selection.
    void liveSelectionsAreNotRecorded()
    {
        Fixture f;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("1"), tracks(3));
        const QString before = f.queue();
        f.recorder.recordSelection(QStringLiteral("blk@4"), true, QStringLiteral("9"), {track(QStringLiteral("9"))});
        // 30 s would pass the 5 s rule, so an unchanged playhead shows that recording is off, not
        // that the step was too small.
        f.recorder.recordPosition(30s);
        QCOMPARE(f.queue(), before);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"1","positionMs":0})"));
        QVERIFY(!f.recorder.isRecording());
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("2"), tracks(3));
        f.recorder.recordPosition(6s);
        QCOMPARE(f.playhead(), QStringLiteral(R"({"trackId":"2","positionMs":6000})"));
    }

    void learnedLengthsFoldIntoUnknownDurationsOnly()
    {
        Fixture f;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("a"),
                                   {track(QStringLiteral("a"), 90s), track(QStringLiteral("b"))});
        const QString before = f.queue();
        // Track "a" already has 90 s, so a differing 91 s is ignored and the stored text stays
        // identical.
        f.recorder.recordDuration(QStringLiteral("a"), 91s);
        QCOMPARE(f.queue(), before);
        // Track "b" was stored with a zero duration, which means unknown, so the learned length is
        // filled in and the queue saved again.
        f.recorder.recordDuration(QStringLiteral("b"), 120s);
        const auto stored = PersistedQueue::tryDecode(f.queue().toUtf8());
        QCOMPARE(stored->tracks[0].duration, Duration(90s));
        QCOMPARE(stored->tracks[1].duration, Duration(120s));
        // Remembered for a later selection of a track not yet in the queue.
        f.recorder.recordDuration(QStringLiteral("c"), 33s);
        // The track is built with no duration, so the 33 s can come only from the remembered
        // length.
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("c"), {track(QStringLiteral("c"))});
        QCOMPARE(PersistedQueue::tryDecode(f.queue().toUtf8())->tracks[0].duration, Duration(33s));
    }

    // Required fields are strict: id, title, artist and playlistName must be present, and one bad
    // track rejects the whole queue.
    void strictAndLenientDecoding_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("decodes");
        const QByteArray good = R"({"id":"a","title":"T","artist":"A","playlistName":"P"})";
        // Cover, duration, artwork and the track's channel id are left out, which shows they are
        // optional.
        QTest::newRow("minimal track") << QByteArray(R"({"channelId":"c","tracks":[)" + good + "]}") << true;
        QTest::newRow("no id") << QByteArray(R"({"channelId":"c","tracks":[{"title":"T","artist":"A","playlistName":"P"}]})") << false;
        QTest::newRow("empty id") << QByteArray(R"({"channelId":"c","tracks":[{"id":"","title":"T","artist":"A","playlistName":"P"}]})") << false;
        QTest::newRow("numeric title") << QByteArray(R"({"channelId":"c","tracks":[{"id":"a","title":5,"artist":"A","playlistName":"P"}]})") << false;
        // Track "b" has only an id. The good track beside it is not salvaged.
        QTest::newRow("one bad among good") << QByteArray(R"({"channelId":"c","tracks":[)" + good + R"(,{"id":"b"}]})") << false;
        QTest::newRow("no tracks") << QByteArray(R"({"channelId":"c","tracks":[]})") << false;
        QTest::newRow("numeric channel") << QByteArray(R"({"channelId":1,"tracks":[)" + good + "]}") << false;
        QTest::newRow("not JSON") << QByteArray("{") << false;
    }
    void strictAndLenientDecoding()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, decodes);
        QCOMPARE(PersistedQueue::tryDecode(stored).has_value(), decodes);
    }

    // A bad optional field falls back by itself and does not reject the track: unknown cover
    // "sunset" gives night, 1500.5 ms gives zero and not 1500, a numeric artwork address gives
    // none, and a numeric channel id gives an empty one.
    void lenientFieldsFallBack()
    {
        const auto queue = PersistedQueue::tryDecode(
            R"({"channelId":"c","tracks":[{"id":"a","title":"T","artist":"A","playlistName":"P","cover":"sunset","durationMs":1500.5,"artworkUrl":7,"channelId":3}]})");
        QVERIFY(queue);
        const PlayerTrack &t = queue->tracks[0];
        QCOMPARE(t.cover, CoverGradient::night);
        QCOMPARE(t.duration, Duration::zero());
        QCOMPARE(t.artworkUrl, std::nullopt);
        QVERIFY(t.channelId.isEmpty());
        QVERIFY(!t.isLive);
    }

    // A playhead that parses but can't be used falls back to the first track at zero, while text
    // that isn't JSON costs the whole snapshot.
    void playheadRules_data()
    {
        QTest::addColumn<QString>("playhead");
        QTest::addColumn<QString>("current");
        QTest::addColumn<qint64>("positionMs");
        QTest::addColumn<bool>("snapshot");
        QTest::newRow("known track") << R"({"trackId":"2","positionMs":42000})" << "2" << qint64(42000) << true;
        // The position goes with the unknown track: 42000 must not be applied to track "0".
        QTest::newRow("track not in queue") << R"({"trackId":"x","positionMs":42000})" << "0" << qint64(0) << true;
        QTest::newRow("negative position") << R"({"trackId":"2","positionMs":-1})" << "0" << qint64(0) << true;
        QTest::newRow("real position") << R"({"trackId":"2","positionMs":1.5})" << "0" << qint64(0) << true;
        // An empty string here tells the test to plant no playhead at all.
        QTest::newRow("no playhead") << QString() << "0" << qint64(0) << true;
        // Current track and position are placeholders in this row, as there is no snapshot to
        // compare them with.
        QTest::newRow("not JSON") << "{oops" << "" << qint64(0) << false;
    }
    void playheadRules()
    {
        QFETCH(QString, playhead);
        QFETCH(QString, current);
        QFETCH(qint64, positionMs);
        QFETCH(bool, snapshot);
        Fixture f;
        // Saves through the store and not the recorder, so the row's own playhead text can be
        // planted beside the queue.
        f.store.saveQueue(PersistedQueue{QStringLiteral("ch-1"), tracks(3)});
        if (!playhead.isEmpty())
            f.preferences.setString(QStringLiteral("qavi.player.playhead"), playhead);
        const auto read = f.store.read();
        QCOMPARE(read.has_value(), snapshot);
        if (read) {
            QCOMPARE(read->currentTrackId, current);
            QCOMPARE(read->position, Duration(std::chrono::milliseconds(positionMs)));
        } else {
            QCOMPARE(f.log.sink.records.back().tag, QStringLiteral("player.queueSnapshot"));
            QCOMPARE(f.log.sink.records.back().message, QStringLiteral("failed to read queue snapshot"));
        }
    }

    // Clearing removes both keys and also ends the recording, so a late position report can't
    // bring back a playhead that has no queue.
    void clearingForgetsEverything()
    {
        Fixture f;
        f.recorder.recordSelection(QStringLiteral("ch-1"), false, QStringLiteral("1"), tracks(2));
        f.recorder.clear();
        QVERIFY(!f.preferences.contains(QStringLiteral("qavi.player.queue")));
        QVERIFY(!f.preferences.contains(QStringLiteral("qavi.player.playhead")));
        QVERIFY(!f.store.read());
        // 10 s would pass the 5 s rule, so only the cleared state keeps the key absent.
        f.recorder.recordPosition(10s);
        QVERIFY(!f.preferences.contains(QStringLiteral("qavi.player.playhead")));
    }

    // The device id is added to each key as a suffix after a dot; a store built with nullopt uses
    // the plain key.
    void namespacedKeys()
    {
        QCOMPARE(PlaybackQueueSnapshotStore::storageKeys(QStringLiteral("dev-7")),
                 (QStringList{QStringLiteral("qavi.player.queue.dev-7"), QStringLiteral("qavi.player.playhead.dev-7")}));
        Fixture f;
        PlaybackResumeStore resume(f.preferences, f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)), QStringLiteral("dev-7"));
        resume.save(ResumePoint{QStringLiteral("ch"), QStringLiteral("t")});
        QCOMPARE(f.preferences.string(QStringLiteral("qavi.player.lastChannelId.dev-7")), std::optional<QString>(QStringLiteral("ch")));
    }

    // A resume point needs both channel and track; half a point is neither saved nor returned.
    void resumePoint()
    {
        Fixture f;
        PlaybackResumeStore resume(f.preferences, f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)), std::nullopt);
        resume.save(ResumePoint{QStringLiteral("ch-1"), QStringLiteral("t-1")});
        // This save and the next each lack one half, so the point from "ch-1" must survive both.
        resume.save(ResumePoint{QString(), QStringLiteral("t-2")});
        resume.save(ResumePoint{QStringLiteral("ch-2"), QString()});
        QCOMPARE(resume.read(), std::optional<ResumePoint>(ResumePoint{QStringLiteral("ch-1"), QStringLiteral("t-1")}));
        // Blanks the track id behind the store's back. The channel id is still there, yet the read
        // must give nothing.
        f.preferences.setString(QStringLiteral("qavi.player.lastTrackId"), QString());
        QCOMPARE(resume.read(), std::nullopt);
        resume.clear();
        QVERIFY(!f.preferences.contains(QStringLiteral("qavi.player.lastChannelId")));
    }

    // take() uses up the armed position whether or not the track matches, so an old position can't
    // be applied later.
    void aPlayheadRestoreAppliesOnce()
    {
        PendingPlayheadRestore restore;
        restore.arm(QStringLiteral("a"), 42s);
        QCOMPARE(restore.take(QStringLiteral("a")), std::optional<Duration>(42s));
        QCOMPARE(restore.take(QStringLiteral("a")), std::nullopt);

        restore.arm(QStringLiteral("a"), 42s);
        // Asking for "b" spends the restore armed for "a", so the next call gets nothing either.
        QCOMPARE(restore.take(QStringLiteral("b")), std::nullopt);
        QCOMPARE(restore.take(QStringLiteral("a")), std::nullopt);

        restore.arm(QStringLiteral("a"), 42s);
        // Arming at zero replaces the earlier 42 s and leaves nothing to restore.
        restore.arm(QStringLiteral("a"), 0s);
        QCOMPARE(restore.take(QStringLiteral("a")), std::nullopt);
    }
};

QAVI_TEST_GUILESS_MAIN(TestQueuePersistence)
#include "tst_queue_persistence.moc"
