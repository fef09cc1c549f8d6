// Position reports of a playing track on the manual clock: a report falls on each decision mark
// (never before it, also when long timers fire early), the start is confirmed by reports that
// come often only until the position moves, and nothing polls in between.

#include "features/player/data/audio/position_report_timer.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// Long timers of the system scheduler are coarse and may fire up to 5 % early; this one always
// does, over the manual clock.
class EarlyScheduler final : public Scheduler {
public:
    explicit EarlyScheduler(test::ManualTime &time) : m_time(time) {}
    Timer singleShot(Duration delay, Callback callback) override
    {
        return m_time.singleShot(delay >= 2s ? delay * 95 / 100 : delay, std::move(callback));
    }
    Timer periodic(Duration interval, Callback callback) override { return m_time.periodic(interval, std::move(callback)); }

private:
    test::ManualTime &m_time;
};

// A stream that starts `latency` after play and then advances with the clock.
struct PlayingStream {
    const test::ManualTime *time;
    MonotonicTime startedAt;
    Duration latency;
    Duration from{0};
    Duration position() const
    {
        const Duration run = time->monotonicNow() - startedAt - latency;
        return from + std::max(run, Duration::zero());
    }
};

struct Report {
    Duration at; // since play
    Duration position;
};

constexpr auto kLength = 60s;
const std::vector<Duration> kMarks{30s, 3s};

} // namespace

class TestPositionReportTimer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void marksAreReportedOnTime_data()
    {
        QTest::addColumn<bool>("earlyTimers");
        QTest::newRow("exact timers") << false;
        QTest::newRow("long timers 5 % early") << true;
    }

    void marksAreReportedOnTime()
    {
        QFETCH(bool, earlyTimers);
        test::ManualTime time;
        EarlyScheduler early(time);
        Scheduler &scheduler = earlyTimers ? static_cast<Scheduler &>(early) : time;
        PlayingStream stream{&time, time.monotonicNow(), 250ms};
        std::vector<Report> reports;
        PositionReportTimer timer(scheduler, {100ms, 5000ms, kMarks}, [&] { return stream.position(); },
                                  [&](Duration position) {
                                      reports.push_back({time.monotonicNow() - stream.startedAt, position});
                                  });
        timer.start(0s, kLength);
        time.advance(kLength + 1s);

        // Until the audio moves, every 100 ms; the first report after it moved confirms the start.
        QVERIFY(reports.size() >= 3);
        QCOMPARE(reports[0].at, Duration(100ms));
        QCOMPARE(reports[0].position, Duration(0ms));
        QCOMPARE(reports[1].position, Duration(0ms));
        QCOMPARE(reports[2].at, Duration(300ms));
        QVERIFY(reports[2].position > 0ms);

        // Each mark: the first report at or past it comes within a millisecond of its moment,
        // and none before it is mistaken for it.
        for (const Duration mark : kMarks) {
            const auto reached = std::find_if(reports.begin(), reports.end(),
                                              [&](const Report &r) { return kLength - r.position <= mark; });
            QVERIFY(reached != reports.end());
            const Duration late = mark - (kLength - reached->position);
            QVERIFY2(late >= 0ms && late < 1ms, qPrintable(QString::number(late.count())));
        }

        // Nothing polls: after the start, reports are at least a second apart except where a
        // timer that fired early is aimed again at the rest of the way to a mark.
        QVERIFY2(reports.size() <= (earlyTimers ? 22u : 18u), qPrintable(QString::number(reports.size())));
        for (std::size_t i = 4; i < reports.size(); ++i) {
            const Duration gap = reports[i].at - reports[i - 1].at;
            const Duration before = kLength - reports[i - 1].position;
            const bool aimedAgain = std::any_of(kMarks.begin(), kMarks.end(), [&](Duration mark) {
                return before > mark && before - mark < 1s;
            });
            QVERIFY2(gap >= 1s || aimedAgain,
                     qPrintable(QStringLiteral("gap %1 ms at %2 ms")
                                    .arg(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count())
                                    .arg(std::chrono::duration_cast<std::chrono::milliseconds>(reports[i].at).count())));
        }
    }

    void aSeekAwaitsMovementAgainAndFrequentReportsFollowTheScreen()
    {
        test::ManualTime time;
        PlayingStream stream{&time, time.monotonicNow(), 0ms};
        int reports = 0;
        Duration last{0};
        PositionReportTimer timer(time, {100ms, 5000ms, kMarks}, [&] { return stream.position(); },
                                  [&](Duration position) {
                                      ++reports;
                                      last = position;
                                  });
        timer.start(0s, kLength);
        time.advance(2s);
        QCOMPARE(reports, 1);

        // A screen shows the position: reports every 100 ms, the first at once when asked.
        timer.setFrequent(true);
        reports = 0;
        time.advance(1s);
        QCOMPARE(reports, 10);
        timer.setFrequent(false);
        reports = 0;
        time.advance(4s);
        QCOMPARE(reports, 1);

        // A seek to 40 s whose audio takes 200 ms to come: reported often until it moves, then
        // the 3 s mark (at 57 s) next.
        stream = PlayingStream{&time, time.monotonicNow(), 200ms, 40s};
        timer.restart(40s, kLength);
        reports = 0;
        time.advance(300ms);
        QCOMPARE(reports, 3);
        QVERIFY(last > 40s);
        reports = 0;
        time.advance(Duration(16900ms) - 1ms);
        QCOMPARE(reports, 3); // at 45.1 s, 50.1 s and 55.1 s of the track
        time.advance(1ms);
        QCOMPARE(reports, 4);
        QCOMPARE(last, Duration(57s));

        timer.stop();
        reports = 0;
        time.advance(10s);
        QCOMPARE(reports, 0);
        QVERIFY(!timer.isActive());
    }
};

QAVI_TEST_GUILESS_MAIN(TestPositionReportTimer)
#include "tst_position_report_timer.moc"
