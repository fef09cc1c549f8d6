// The station play attribution log and the play reporter that names each play's source channel,
// station and block.

#include "features/station/data/station_attributed_play_reporter.h"
#include "features/station/domain/station_play_attribution.h"
#include "station_runtime_kit.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Checks which station, block and source channel a play is credited to, and that the credit
// reaches the outgoing play report. An occurrence of a track is stamped into the log together with
// a snapshot of the day. The reporter under test looks the track up in that same log before it
// hands the report to an inner reporter, so stamping has to come before reporting. The inner
// reporter here keeps what it receives, which lets a test compare whole reports.
class RecordingReporter final : public PlayReporter {
public:
    QList<PlayReport> reports;
    Task<> enqueuePlay(PlayReport report) override
    {
        reports << report;
        co_return;
    }
};

// Entries A, B, A with distinct source channels.
StationAttributionSnapshot abaSnapshot(int startIndex)
{
    // Position links an entry to its source channel: entries 0 and 2 are both t0 but come from
    // ch-first and ch-third, so the track id alone could not tell them apart. The channel list
    // must stay as long as the track list.
    StationDay day = makeDay(QStringLiteral("st-1"), 4, ManualTime::defaultStart(),
                             {{QStringLiteral("b1"), 0h, 1h, {0, 1, 0}}});
    day.blocks[0].trackSourceChannelIds = {QStringLiteral("ch-first"), QStringLiteral("ch-b"),
                                           QStringLiteral("ch-third")};
    return StationAttributionSnapshot{day, day.blocks[0], QStringLiteral("st-1"), startIndex};
}

} // namespace

class TestStationPlayAttribution : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The search begins at the start position and goes round the list until it meets the track.
    // From 1 it passes t1 and finds t0 at position 2, hence ch-third. Positions outside 0 to 2
    // wrap by the length of three: -1 becomes 2, and 3 becomes 0.
    void aTrackIsAttributedToItsFirstEntryFromTheStartPosition_data()
    {
        QTest::addColumn<int>("startIndex");
        QTest::addColumn<QString>("source");
        QTest::newRow("from the start") << 0 << "ch-first";
        QTest::newRow("from the middle") << 1 << "ch-third";
        QTest::newRow("A, B, A from position 2") << 2 << "ch-third";
        QTest::newRow("negative wraps") << -1 << "ch-third";
        QTest::newRow("beyond wraps") << 3 << "ch-first";
    }
    void aTrackIsAttributedToItsFirstEntryFromTheStartPosition()
    {
        QFETCH(int, startIndex);
        QFETCH(QString, source);
        StationPlayAttributionLog log;
        QVERIFY(log.stampOccurrence(QStringLiteral("t0"), QStringLiteral("b1@4"), abaSnapshot(startIndex)));
        QCOMPARE(log.lookup(QStringLiteral("t0")),
                 std::optional(StationPlayAttribution{QStringLiteral("t0"), QStringLiteral("st-1"), QStringLiteral("b1"),
                                                      source}));
    }

    void occurrencesAreTrackAndContextPairs()
    {
        StationPlayAttributionLog log;
        const auto snapshot = abaSnapshot(0);
        QVERIFY(log.stampOccurrence(QStringLiteral("t1"), QStringLiteral("b1@4"), snapshot));
        // The same track in the same context is one occurrence, so the second call answers false.
        QVERIFY(!log.stampOccurrence(QStringLiteral("t1"), QStringLiteral("b1@4"), snapshot));
        // The next block starts with the same track: a new occurrence.
        QVERIFY(log.stampOccurrence(QStringLiteral("t1"), QStringLiteral("b2@4"), snapshot));
        // No context is a value of its own.
        QVERIFY(log.stampOccurrence(QStringLiteral("t1"), std::nullopt, std::nullopt));
        QVERIFY(!log.stampOccurrence(QStringLiteral("t1"), std::nullopt, std::nullopt));
        // Without a snapshot, or for a track outside the pool, nothing is recorded.
        QVERIFY(log.stampOccurrence(QStringLiteral("t4"), QStringLiteral("b1@4"), std::nullopt));
        // The result only says that the occurrence is new, not that an entry was written; the
        // lookup below tells the two apart.
        QVERIFY(log.stampOccurrence(QStringLiteral("nowhere"), QStringLiteral("b1@4"), snapshot));
        QCOMPARE(log.lookup(QStringLiteral("nowhere")), std::nullopt);
        // A pool track that the block does not list is not attributed either.
        QVERIFY(log.stampOccurrence(QStringLiteral("t3"), QStringLiteral("b1@4"), snapshot));
        QCOMPARE(log.lookup(QStringLiteral("t3")), std::nullopt);
        log.clear();
        QVERIFY(log.entries().isEmpty());
        QVERIFY(log.stampOccurrence(QStringLiteral("t1"), std::nullopt, std::nullopt));
    }

    void theLogKeepsTheTwoNewestTracksOncePerTrack()
    {
        StationPlayAttributionLog log;
        const auto make = [](const char *track, const char *block) {
            return StationPlayAttribution{QString::fromLatin1(track), QStringLiteral("st"), QString::fromLatin1(block),
                                          QStringLiteral("ch")};
        };
        log.stamp(make("a", "b1"));
        log.stamp(make("b", "b1"));
        log.stamp(make("c", "b1"));
        QCOMPARE(log.entries(), (QList<StationPlayAttribution>{make("c", "b1"), make("b", "b1")}));
        // Stamping b again replaces its old entry instead of adding a second one, and moves it to
        // the front. c therefore keeps its place although the log holds only two.
        log.stamp(make("b", "b2"));
        QCOMPARE(log.entries(), (QList<StationPlayAttribution>{make("b", "b2"), make("c", "b1")}));
        QCOMPARE(log.lookup(QStringLiteral("b"))->stationBlockId, QStringLiteral("b2"));
    }

    void reportsCarryTheAttributionOrPassThrough()
    {
        StationPlayAttributionLog log;
        RecordingReporter inner;
        StationAttributedPlayReporter reporter(inner, log);
        // Start position 0 finds t1 at position 1, whose source channel is ch-b.
        log.stampOccurrence(QStringLiteral("t1"), QStringLiteral("b1@4"), abaSnapshot(0));
        const UtcTime playedAt = ManualTime::defaultStart();
        await(reporter.enqueuePlay(PlayReport{QStringLiteral("b1@4"), playedAt, 61000, QStringLiteral("s-1"),
                                              QStringLiteral("t1"), true, {}, {}}));
        await(reporter.enqueuePlay(PlayReport{QStringLiteral("library-ch"), playedAt, 20000, QStringLiteral("s-1"),
                                              QStringLiteral("other"), false, {}, {}}));
        QCOMPARE(inner.reports.size(), 2);
        // The report went in under the queue's context id b1@4 and comes out under the source
        // channel ch-b, with station and block filled in and the flag turned from true to false.
        // The other values are untouched.
        QCOMPARE(inner.reports[0], (PlayReport{QStringLiteral("ch-b"), playedAt, 61000, QStringLiteral("s-1"),
                                               QStringLiteral("t1"), false, QStringLiteral("st-1"),
                                               QStringLiteral("b1")}));
        // The log has no entry for this track, so the channel stays as sent and station and block
        // stay empty.
        QCOMPARE(inner.reports[1], (PlayReport{QStringLiteral("library-ch"), playedAt, 20000, QStringLiteral("s-1"),
                                               QStringLiteral("other"), false, QString(), QString()}));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationPlayAttribution)
#include "tst_station_play_attribution.moc"
