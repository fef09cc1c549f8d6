/*
 * Pins down the arithmetic of the prefetch runway policy: which upcoming tracks are taken, how
 * many bytes they are reckoned at, whether they fit the cache budget, and how long to wait before
 * a start or after a failure. The policy functions are called directly with plain values, and the
 * jitter draw is passed in as a callback, so results are repeatable. A _data slot fills the table
 * for the slot of the same name, which Qt Test runs once per row. Many rows sit exactly on a limit
 * or one unit past it, so a changed comparison or rounding fails a row.
 */
#include "core/network/connect_error.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
namespace Policy = qavi::PrefetchRunwayPolicy;

namespace {

// The zero default for duration stands for an unknown length, which the policy counts as 210 s, so
// tracks made without one still fill the horizon.
PlayerTrack track(const QString &id, Duration duration = 0s, bool live = false, const QString &channel = {})
{
    PlayerTrack t;
    t.id = id;
    t.duration = duration;
    t.isLive = live;
    t.channelId = channel;
    return t;
}

QStringList ids(const QList<PlayerTrack> &tracks)
{
    QStringList out;
    for (const auto &t : tracks)
        out << t.id;
    return out;
}

} // namespace

Q_DECLARE_METATYPE(QList<PlayerTrack>)
Q_DECLARE_METATYPE(RunwayBudget)

class TstPrefetchRunwayPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void selectsWindow_data()
    {
        QTest::addColumn<QList<PlayerTrack>>("successors");
        QTest::addColumn<QStringList>("urgent");
        QTest::addColumn<QStringList>("runway");

        // Before e the sum is 180 + 210 (b has no length) + 600 = 990 s, plus 600 for d = 1590 s,
        // still under 1800 s. So e is taken, which brings the sum to 2190 s and keeps f out.
        QTest::newRow("horizon: last runway track may reach past 30 min")
            << QList<PlayerTrack>{track("a", 180s), track("b"), track("c", 600s), track("d", 600s),
                                  track("e", 600s), track("f", 600s)}
            << QStringList{"a", "b"} << QStringList{"c", "d", "e"};
        // The live track is left out and also cuts off b behind it, although only 100 s are
        // filled.
        QTest::newRow("live track ends the window")
            << QList<PlayerTrack>{track("a", 100s), track("l", 100s, true), track("b", 100s)}
            << QStringList{"a"} << QStringList{};
        // The second a must not use up an urgent place, or b would slip into the runway.
        QTest::newRow("repeated ids count once")
            << QList<PlayerTrack>{track("a"), track("a"), track("b"), track("c")} << QStringList{"a", "b"}
            << QStringList{"c"};
        QTest::newRow("empty") << QList<PlayerTrack>{} << QStringList{} << QStringList{};
        // 900 + 900 s equals the horizon, and another track is taken only while the sum is
        // strictly below it.
        QTest::newRow("exactly 30 min ahead stops") << QList<PlayerTrack>{track("a", 900s), track("b", 900s), track("c")}
                                                     << QStringList{"a", "b"} << QStringList{};
        // The sum is kept in microseconds: rounding 1799.999999 s to seconds would wrongly drop c.
        QTest::newRow("one microsecond short of 30 min takes the next")
            << QList<PlayerTrack>{track("a", 900s), track("b", 900s - 1us), track("c")} << QStringList{"a", "b"}
            << QStringList{"c"};
    }
    void selectsWindow()
    {
        QFETCH(QList<PlayerTrack>, successors);
        QFETCH(QStringList, urgent);
        QFETCH(QStringList, runway);
        const auto window = Policy::selectWindow(successors);
        QCOMPARE(ids(window.urgent), urgent);
        QCOMPARE(ids(window.runway), runway);
        QCOMPARE(ids(window.all()), urgent + runway);
    }

    void containsTargetOnlyForRunwayTracks()
    {
        // With no lengths given, a and b fill 2 x 210 = 420 s, so c lands in the runway. The
        // urgent a and b belong to the window but are not targets.
        const auto window = Policy::selectWindow({track("a"), track("b"), track("c")});
        QVERIFY(!window.containsTarget("a"));
        QVERIFY(!window.containsTarget("b"));
        QVERIFY(window.containsTarget("c"));
        QVERIFY(!window.containsTarget("z"));
    }

    void estimatesBytes_data()
    {
        QTest::addColumn<qint64>("durationUs");
        QTest::addColumn<int>("quality");
        QTest::addColumn<qint64>("bytes");
        // Expected values are seconds times bytes per second. 128 kbit/s is 16000 bytes/s, so the
        // assumed 210 s give 3,360,000 bytes.
        QTest::newRow("unknown at mp3 128") << qint64(0) << int(AudioQuality::mp3_128) << qint64(210 * 16000);
        QTest::newRow("negative counts as unknown") << qint64(-5) << int(AudioQuality::mp3_320) << qint64(210 * 40000);
        // The fraction is dropped before multiplying: 100.999999 s counts as 100 s, which gives
        // 4,000,000 bytes.
        QTest::newRow("whole seconds truncated") << qint64(100'999'999) << int(AudioQuality::mp3_320)
                                                 << qint64(100 * 40000);
        QTest::newRow("lossless") << qint64(60'000'000) << int(AudioQuality::lossless) << qint64(60 * 176400);
    }
    void estimatesBytes()
    {
        QFETCH(qint64, durationUs);
        QFETCH(int, quality);
        QFETCH(qint64, bytes);
        QCOMPARE(Policy::estimateBytes(track("x", Duration(durationUs)), AudioQuality(quality)), bytes);
    }

    void zeroDurationCountsAsUnknownInWindow()
    {
        QCOMPARE(Policy::effectiveDuration(track("x", 0s)), Duration(210s));
        QCOMPARE(Policy::effectiveDuration(track("x", 5s)), Duration(5s));
    }

    void cachedAheadStopsAtFirstGap()
    {
        // The gap is c. a and b give 100 + 200 = 300 s, and d adds nothing although it is cached,
        // because playback would reach the uncached c first.
        const auto window = Policy::selectWindow({track("a", 100s), track("b", 200s), track("c", 300s), track("d", 400s)});
        const QSet<QString> cached{"a", "b", "d"};
        const auto ahead = Policy::cachedAhead(window, [&](const QString &id) { return cached.contains(id); });
        QCOMPARE(ahead, Duration(300s));
        QCOMPARE(Policy::cachedAhead(window, [](const QString &) { return false; }), Duration(0s));
    }

    void contextKeyIsCurrentTracksChannel()
    {
        EffectiveQueueProjection projection;
        projection.order = {track("a", 1s, false, "ch1"), track("b", 1s, false, "ch2")};
        // No current track, or one that is not in the order (zz below), gives an empty key instead
        // of falling back to some other track's channel.
        QCOMPARE(Policy::contextKey(projection), QString());
        projection.currentTrackId = "b";
        QCOMPARE(Policy::contextKey(projection), QString("ch2"));
        projection.currentTrackId = "zz";
        QCOMPARE(Policy::contextKey(projection), QString());
    }

    void fitTest_data()
    {
        QTest::addColumn<RunwayBudget>("budget");
        QTest::addColumn<qint64>("candidate");
        QTest::addColumn<bool>("fits");
        // capacity 10000: headroom 500, share limit 4000.
        // room = 10000 - 5000 - 1000 - 500 - 500 = 3000; runway 1000 + candidate <= 3000.
        const RunwayBudget free{10000, 5000, 1000, 1000, 500, 0};
        // The share does not bind in this pair: 1000 + 2000 = 3000 is under 4000, so the room
        // alone decides.
        QTest::newRow("exactly reaches room") << free << qint64(2000) << true;
        QTest::newRow("one byte over room") << free << qint64(2001) << false;
        // Share: 300 + candidate + 50 <= 400.
        const RunwayBudget shared{1000, 0, 0, 300, 0, 50};
        // Here the room is far wider than the share of 400, so the share decides. Reaching it
        // exactly, 300 + 50 + 50, still fits.
        QTest::newRow("exactly reaches the 40 % share") << shared << qint64(50) << true;
        QTest::newRow("one byte over the share") << shared << qint64(51) << false;
        const RunwayBudget odd{1019, 0, 0, 0, 0, 0}; // headroom 50 (truncated), share 407 (truncated)
        // 40 % of 1019 is 407.6. Rounding to nearest would give 408 and admit the next row's
        // candidate.
        QTest::newRow("truncated share fits") << odd << qint64(407) << true;
        QTest::newRow("truncated share refuses") << odd << qint64(408) << false;
    }
    void fitTest()
    {
        QFETCH(RunwayBudget, budget);
        QFETCH(qint64, candidate);
        QFETCH(bool, fits);
        QCOMPARE(Policy::fits(budget, candidate), fits);
    }

    void backoff_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("plain");
        QTest::addColumn<int>("rateLimited");
        // Zero failures wait as long as one. After that the wait doubles up to a cap of 600 s:
        // five failures give 30 x 16 = 480 s plain, while 60 x 16 = 960 s is cut to 600 s when
        // rate limited.
        QTest::newRow("0") << 0 << 30 << 60;
        QTest::newRow("1") << 1 << 30 << 60;
        QTest::newRow("2") << 2 << 60 << 120;
        QTest::newRow("3") << 3 << 120 << 240;
        QTest::newRow("4") << 4 << 240 << 480;
        QTest::newRow("5") << 5 << 480 << 600;
        QTest::newRow("6") << 6 << 600 << 600;
        QTest::newRow("17") << 17 << 600 << 600;
        // A million doublings overflow an integer, so the cap has to hold without working out the
        // full power.
        QTest::newRow("huge") << 1'000'000 << 600 << 600;
    }
    void backoff()
    {
        QFETCH(int, failures);
        QFETCH(int, plain);
        QFETCH(int, rateLimited);
        QCOMPARE(Policy::backoff(failures, false), Duration(std::chrono::seconds(plain)));
        QCOMPARE(Policy::backoff(failures, true), Duration(std::chrono::seconds(rateLimited)));
    }

    void rateLimitDetection()
    {
        const auto wrap = [](std::exception_ptr cause) {
            return std::make_exception_ptr(TrackDownloadException("x", std::move(cause)));
        };
        QVERIFY(Policy::isRateLimited(wrap(std::make_exception_ptr(AudioHttpFailure(429)))));
        QVERIFY(!Policy::isRateLimited(wrap(std::make_exception_ptr(AudioHttpFailure(503)))));
        QVERIFY(Policy::isRateLimited(std::make_exception_ptr(AudioHttpFailure(429))));
        // The cause is found through two wrappers, and unavailable counts as rate limiting just as
        // resourceExhausted does.
        QVERIFY(Policy::isRateLimited(wrap(wrap(std::make_exception_ptr(ConnectError(ConnectCode::unavailable, "down"))))));
        QVERIFY(Policy::isRateLimited(std::make_exception_ptr(ConnectError(ConnectCode::resourceExhausted, "slow"))));
        QVERIFY(!Policy::isRateLimited(std::make_exception_ptr(ConnectError(ConnectCode::internal, "boom"))));
        QVERIFY(!Policy::isRateLimited(std::make_exception_ptr(TrackDownloadException("no cause"))));
        QVERIFY(!Policy::isRateLimited(std::make_exception_ptr(std::runtime_error("other"))));
        // Null has to be answered without rethrowing it, since std::rethrow_exception on a null
        // pointer is undefined.
        QVERIFY(!Policy::isRateLimited(nullptr));
    }

    void jitterIsWholeMillisecondsUpTo90s()
    {
        qint64 asked = -1;
        QCOMPARE(Policy::startJitter([&](qint64 max) { asked = max; return qint64(1234); }), Duration(1234ms));
        // The bound is handed over in milliseconds, 90000 for 90 s, and the next check shows that
        // a draw equal to the bound is accepted.
        QCOMPARE(asked, qint64(90000));
        QCOMPARE(Policy::startJitter([](qint64 max) { return max; }), Duration(90s));
        QCOMPARE(Policy::startJitter([](qint64) { return qint64(0); }), Duration(0s));
    }

    void refusalText()
    {
        const RunwayPromotionRefused refused("t9", 4096);
        QCOMPARE(refused.message(), QString("runway refused to promote t9 (4096 bytes)"));
        // text() puts the base exception's name in front, not the name of the refusal type.
        QCOMPARE(refused.text(), QString("TrackDownloadException: runway refused to promote t9 (4096 bytes)"));
        QCOMPARE(refused.bytes(), qint64(4096));
    }
};

QAVI_TEST_GUILESS_MAIN(TstPrefetchRunwayPolicy)
#include "tst_prefetch_runway_policy.moc"
