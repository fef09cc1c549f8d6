// The schedule audio plan and the owner budget: which scheduled tracks are kept, in which order,
// and how many bytes each device may hold in a shared cache.

#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/data/schedule_audio_policy.h"
#include "support/test_main.h"

#include <QHash>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kGiB = qint64(1) << 30;
constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kUnlimited = qint64(1) << 50;

PlayerTrack track(const QString &id, Duration duration, bool live = false)
{
    PlayerTrack t;
    t.id = id;
    t.duration = duration;
    t.isLive = live;
    return t;
}

// A channel "<prefix>" of `count` tracks "<prefix>1", "<prefix>2", … of `minutes` each.
PlaybackContext channel(const QString &prefix, int count, int minutes, bool live = false)
{
    PlaybackContext context;
    context.channelId = prefix;
    context.isLive = live;
    for (int i = 1; i <= count; ++i)
        context.tracks << track(prefix + QString::number(i), std::chrono::minutes(minutes));
    return context;
}

ScheduleAudioPlanner::SizeLookup noSizes()
{
    return [](const QString &) { return std::optional<qint64>(); };
}

QStringList planIds(const ScheduleAudioDemand &demand, qint64 budget = kUnlimited)
{
    return ScheduleAudioPlanner::plan(budget, noSizes(), demand, AudioQuality::mp3_128).trackIds();
}

} // namespace

class TestScheduleAudioPlan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ownerBudget_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<qint64>("owners");
        QTest::addColumn<qint64>("pinned");
        QTest::addColumn<qint64>("budget");
        QTest::newRow("2 GiB, 512 MiB pinned, two owners") << 2 * kGiB << qint64(2) << 512 * kMiB << qint64(402653184);
        QTest::newRow("more pinned than capacity") << 2 * kGiB << qint64(1) << 3 * kGiB << qint64(0);
        QTest::newRow("no owners counts as one") << qint64(1000) << qint64(0) << qint64(0) << qint64(500);
        QTest::newRow("truncating division") << qint64(1001) << qint64(3) << qint64(0) << qint64(166);
        QTest::newRow("10 GiB alone") << 10 * kGiB << qint64(1) << qint64(0) << 5 * kGiB;
    }
    void ownerBudget()
    {
        QFETCH(qint64, capacity);
        QFETCH(qint64, owners);
        QFETCH(qint64, pinned);
        QFETCH(qint64, budget);
        QCOMPARE(ScheduleAudioPolicy::ownerBudgetBytes(capacity, owners, pinned), budget);
    }

    void emptyOrLiveDemandPlansNothing()
    {
        QVERIFY(ScheduleAudioPlanner::plan(kUnlimited, noSizes(), ScheduleAudioDemand::none(), AudioQuality::lossless).targets.isEmpty());
        const ScheduleAudioDemand live{{channel(QStringLiteral("s"), 3, 3, true)}};
        QCOMPARE(ScheduleAudioPlanner::plan(kUnlimited, noSizes(), live, AudioQuality::mp3_128), ScheduleAudioPlan::empty());
    }

    void shortChannelsAlternateTrackByTrack()
    {
        // Two channels of 30 minutes: every track is in a head, so they take turns.
        const ScheduleAudioDemand demand{{channel(QStringLiteral("a"), 3, 10), channel(QStringLiteral("b"), 2, 15)}};
        QCOMPARE(planIds(demand), (QStringList{"a1", "b1", "a2", "b2", "a3"}));
    }

    void aLongChannelGivesItsFirst45MinutesFirst()
    {
        // 24 tracks of 5 minutes: the head runs while less than 45 minutes are counted, so 9 tracks
        // (the ninth reaches 45 minutes); with 7-minute tracks the seventh crosses the mark and still belongs to it.
        const ScheduleAudioDemand demand{{channel(QStringLiteral("long"), 24, 5), channel(QStringLiteral("x"), 7, 7)}};
        const auto ids = planIds(demand);
        QCOMPARE(ids.size(), 31);
        QStringList expectedStart;
        for (int i = 1; i <= 7; ++i)
            expectedStart << u"long" + QString::number(i) << u"x" + QString::number(i);
        expectedStart << QStringLiteral("long8") << QStringLiteral("long9");
        QCOMPARE(ids.mid(0, 16), expectedStart);
        QCOMPARE(ids.at(16), QStringLiteral("long10"));
        QCOMPARE(ids.last(), QStringLiteral("long24"));
    }

    // The head ends once 45 minutes are counted: a track that ends exactly at 45 minutes closes it,
    // one that ends a second earlier lets the next track in. Channel b (30-minute tracks) goes first
    // so that a's fourth track lands visibly in the head's turns or after b's remainder.
    void theHeadEndsExactlyAt45Minutes_data()
    {
        QTest::addColumn<int>("thirdTrackSeconds");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a3 ends at 45:00: a4 is rest")
            << 15 * 60 << QStringList{"b1", "a1", "b2", "a2", "a3", "b3", "a4"};
        QTest::newRow("a3 ends at 44:59: a4 is head")
            << 15 * 60 - 1 << QStringList{"b1", "a1", "b2", "a2", "a3", "a4", "b3"};
    }
    void theHeadEndsExactlyAt45Minutes()
    {
        QFETCH(int, thirdTrackSeconds);
        QFETCH(QStringList, expected);
        PlaybackContext a = channel(QStringLiteral("a"), 4, 15);
        a.tracks[2].duration = std::chrono::seconds(thirdTrackSeconds);
        const PlaybackContext b = channel(QStringLiteral("b"), 3, 30);
        QCOMPARE(planIds({{b, a}}), expected);
    }

    void restsTakeTurnsAfterEveryHead()
    {
        // Heads: a1 (50 min alone crosses the mark), b1; rests: a2, b2 alternately, then a3.
        PlaybackContext a = channel(QStringLiteral("a"), 3, 50);
        PlaybackContext b = channel(QStringLiteral("b"), 2, 60);
        QCOMPARE(planIds({{a, b}}), (QStringList{"a1", "b1", "a2", "b2", "a3"}));
    }

    void unknownDurationCounts210Seconds()
    {
        // 13 tracks of unknown length: 12 × 210 s = 42 minutes, so the 13th still starts in the head
        // and a 14th would be rest.
        PlaybackContext a;
        a.channelId = QStringLiteral("a");
        for (int i = 1; i <= 14; ++i)
            a.tracks << track(u"a" + QString::number(i), 0us);
        PlaybackContext b = channel(QStringLiteral("b"), 1, 3);
        const auto ids = planIds({{a, b}});
        QCOMPARE(ids.mid(0, 2), (QStringList{"a1", "b1"}));
        QCOMPARE(ids.mid(2, 12).last(), QStringLiteral("a13"));
        QCOMPARE(ids.last(), QStringLiteral("a14"));

        const auto plan = ScheduleAudioPlanner::plan(kUnlimited, noSizes(), {{a}}, AudioQuality::mp3_320);
        QCOMPARE(plan.targets.first().estimatedBytes, qint64(210 * 40000));
    }

    void estimatesUseWholeSecondsAndTheQualityRate_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("mp3 128") << int(AudioQuality::mp3_128) << qint64(100 * 16000);
        QTest::newRow("mp3 320") << int(AudioQuality::mp3_320) << qint64(100 * 40000);
        QTest::newRow("lossless") << int(AudioQuality::lossless) << qint64(100 * 176400);
    }
    void estimatesUseWholeSecondsAndTheQualityRate()
    {
        QFETCH(int, quality);
        QFETCH(qint64, bytes);
        PlaybackContext a;
        a.channelId = QStringLiteral("a");
        a.tracks << track(QStringLiteral("t"), 100999ms);
        const auto plan = ScheduleAudioPlanner::plan(kUnlimited, noSizes(), {{a}}, AudioQuality(quality));
        QCOMPARE(plan.bytes(), bytes);
    }

    void aKnownSizeIsUsedUnchanged()
    {
        const ScheduleAudioDemand demand{{channel(QStringLiteral("a"), 2, 3)}};
        const auto plan = ScheduleAudioPlanner::plan(
            kUnlimited, [](const QString &id) { return id == u"a1" ? std::optional<qint64>(12345) : std::nullopt; }, demand,
            AudioQuality::lossless);
        QCOMPARE(plan.targets, (QList<ScheduleAudioTarget>{{QStringLiteral("a1"), 12345}, {QStringLiteral("a2"), 180 * 176400}}));
        QCOMPARE(plan.bytes(), 12345 + 180 * 176400);
    }

    void eachTrackIsHeldOnce()
    {
        PlaybackContext a = channel(QStringLiteral("a"), 2, 3);
        PlaybackContext b = channel(QStringLiteral("b"), 2, 3);
        b.tracks[0].id = QStringLiteral("a2"); // the same track in two channels
        a.tracks << a.tracks[0];                // and twice in one
        a.tracks << track(QString(), 3min);     // no id
        a.tracks << track(QStringLiteral("liveTrack"), 3min, true);
        PlaybackContext again = channel(QStringLiteral("a"), 1, 3); // the same channel once more
        again.tracks[0].id = QStringLiteral("other");
        QCOMPARE(planIds({{a, b, again}}), (QStringList{"a1", "a2", "b2"}));
    }

    void thePlanStopsAtTheFirstTrackThatDoesNotFit()
    {
        // Sizes 100, 300, 50 with a budget of 350: the third would fit but is not tried.
        const QHash<QString, qint64> sizes{{QStringLiteral("a1"), 100}, {QStringLiteral("a2"), 300}, {QStringLiteral("a3"), 50}};
        const auto lookup = [&sizes](const QString &id) { return std::optional<qint64>(sizes.value(id)); };
        const ScheduleAudioDemand demand{{channel(QStringLiteral("a"), 3, 3)}};
        QCOMPARE(ScheduleAudioPlanner::plan(350, lookup, demand, AudioQuality::mp3_128).trackIds(), QStringList{"a1"});
        QCOMPARE(ScheduleAudioPlanner::plan(400, lookup, demand, AudioQuality::mp3_128).trackIds(), (QStringList{"a1", "a2"}));
        QCOMPARE(ScheduleAudioPlanner::plan(450, lookup, demand, AudioQuality::mp3_128).bytes(), qint64(450));
        QVERIFY(ScheduleAudioPlanner::plan(0, lookup, demand, AudioQuality::mp3_128).targets.isEmpty());
    }

    void sameTargetsCompareIdsInOrderOnly()
    {
        const ScheduleAudioPlan plan{{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}}};
        QVERIFY(plan.hasSameTargetsAs(ScheduleAudioPlan{{{QStringLiteral("a"), 10}, {QStringLiteral("b"), 20}}}));
        QVERIFY(!plan.hasSameTargetsAs(ScheduleAudioPlan{{{QStringLiteral("b"), 2}, {QStringLiteral("a"), 1}}}));
        QVERIFY(!plan.hasSameTargetsAs(ScheduleAudioPlan{{{QStringLiteral("a"), 1}}}));
        QVERIFY(ScheduleAudioPlan::empty().hasSameTargetsAs(ScheduleAudioPlan{}));
    }
};

QAVI_TEST_GUILESS_MAIN(TestScheduleAudioPlan)
#include "tst_schedule_audio_plan.moc"
