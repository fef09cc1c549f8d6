// The back-off of a track that waits for the output, on its own: scripted loads, starts, failures
// and reports of the output at given times, and what the policy answers to each.

#include "features/player/data/session/output_retry_policy.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

using Report = OutputRetryPolicy::Report;

// The id that load, play and fail steps share; the "other" step uses "t1", so the policy sees a
// different track start.
const QString kTrack = QStringLiteral("t0");

// Step times are absolute, counted from the clock's epoch, so a row can name a due time as a plain
// number and the test never waits.
MonotonicTime at(qint64 ms)
{
    return MonotonicTime(std::chrono::milliseconds(ms));
}

// The cast drops any part below a millisecond, so due times are compared in whole milliseconds.
qint64 msOf(MonotonicTime time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Gives nothing for an unknown word, which lets the caller fail the row instead of passing over a
// mistyped step.
std::optional<Report> reportNamed(const QString &name)
{
    if (name == u"change")
        return Report::change;
    if (name == u"return")
        return Report::outputReturn;
    if (name == u"server")
        return Report::serverReturn;
    return std::nullopt;
}

} // namespace

// Each data row is a script for a fresh policy. The policy gets the time with nearly every call,
// so a row sets its own pace; load steps are written out, because nothing here starts a load when
// one falls due.
class TestOutputRetryPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each step is "<ms> <what> [<expected>]":
    //   load | play | restart | other (another track's start);
    //   fail <due ms>: the output failed the track, the next load is due then;
    //   change|return|server news|old: a report, and whether it is news;
    //   soonest change|return|server <ms>: when a load for such news may begin.
    void eachStepAnswers_data()
    {
        QTest::addColumn<QStringList>("steps");
        // Each load fails at the moment it starts, so every due time is the failure plus the next
        // delay: 1000 + 2000 = 3000, 3000 + 4000 = 7000, up to 30000 + 15000 = 45000.
        QTest::newRow("refusals in a row back off 1, 2, 4, 8, then 15 s")
            << QStringList{u"0 load"_qs,     u"0 fail 1000"_qs,   u"1000 load"_qs,  u"1000 fail 3000"_qs,
                           u"3000 load"_qs,  u"3000 fail 7000"_qs, u"7000 load"_qs,  u"7000 fail 15000"_qs,
                           u"15000 load"_qs, u"15000 fail 30000"_qs, u"30000 load"_qs, u"30000 fail 45000"_qs};
        // Playing for 200 ms does not clear the count: the second failure gives 1200 + 2000 =
        // 3200, the third 3400 + 4000 = 7400.
        QTest::newRow("a start that ends soon after keeps counting")
            << QStringList{u"0 load"_qs,    u"0 fail 1000"_qs,    u"1000 load"_qs,  u"1000 play"_qs,
                           u"1200 fail 3200"_qs, u"3200 load"_qs, u"3200 play"_qs, u"3400 fail 7400"_qs};
        // Played from 1000 to 60000, so this is still the second failure in a row: 60000 + 2000 =
        // 62000.
        QTest::newRow("a start that played 59 s still counts")
            << QStringList{u"0 load"_qs, u"0 fail 1000"_qs, u"1000 load"_qs, u"1000 play"_qs, u"60000 fail 62000"_qs};
        // Played from 3000 to 63000, exactly the 60 s that clears the count. The failure waits 1
        // s, due at 64000; as a third in a row it would be due at 67000.
        QTest::newRow("a start that played 60 s begins anew")
            << QStringList{u"0 load"_qs,     u"0 fail 1000"_qs,     u"1000 load"_qs,
                           u"1000 fail 3000"_qs, u"3000 load"_qs,   u"3000 play"_qs,
                           u"63000 fail 64000"_qs};
        // The other track's start at 3000 clears the count, so the failure there is due after 1 s,
        // at 4000, and not after 4 s, at 7000.
        QTest::newRow("another track, a new count")
            << QStringList{u"0 load"_qs, u"0 fail 1000"_qs, u"1000 load"_qs, u"1000 fail 3000"_qs,
                           u"3000 other"_qs, u"3000 load"_qs, u"3000 fail 4000"_qs};
        // The change at 0 is news although a load has just begun, since nothing has failed yet.
        // Those at 3200 and 7400 come 200 ms after a start with failures still counted, and are
        // not.
        QTest::newRow("a report just after a start is no news while the count holds")
            << QStringList{u"0 load"_qs,      u"0 change news"_qs,  u"0 fail 1000"_qs,  u"1000 load"_qs,
                           u"1000 fail 3000"_qs, u"3000 load"_qs,  u"3000 play"_qs,   u"3200 change old"_qs,
                           u"3200 fail 7200"_qs, u"7200 load"_qs,  u"7200 play"_qs,   u"7400 change old"_qs};
        // Old reports matter too: the return at 2900 is 2.8 s after the news at 100 but only 1.8 s
        // after the old return at 1100, within the 2 s step.
        QTest::newRow("reports that keep coming are no news, whatever their kind")
            << QStringList{u"0 load"_qs,       u"0 fail 1000"_qs,     u"100 return news"_qs, u"600 return old"_qs,
                           u"1000 load"_qs,    u"1000 fail 3000"_qs,  u"1100 return old"_qs, u"2900 return old"_qs,
                           u"3000 change news"_qs, u"3500 change old"_qs, u"4000 server news"_qs,
                           u"4500 server old"_qs};
        // The last load began at 15000, so news at 15500 may load at 16000. The failure there is
        // due at 30000 + 15000 = 45000, and the one at 32000 at 45000 + 15000 = 60000: early loads
        // push the schedule on instead of restarting it from now.
        QTest::newRow("news loads a second after the last load, in place of the load due")
            << QStringList{u"0 load"_qs,       u"0 fail 1000"_qs,      u"1000 load"_qs,  u"1000 fail 3000"_qs,
                           u"3000 load"_qs,    u"3000 fail 7000"_qs,   u"7000 load"_qs,  u"7000 fail 15000"_qs,
                           u"15000 load"_qs,   u"15000 fail 30000"_qs, u"15500 change news"_qs,
                           u"15500 soonest change 16000"_qs, u"16000 load"_qs,
                           // The load took the place of the one due at 30 s: the next counts from there.
                           u"16000 fail 45000"_qs, u"32000 change news"_qs, u"32000 load"_qs,
                           u"32000 fail 60000"_qs};
        // With the last load at 6500, a server return may load at 6700, the moment of asking,
        // while an output's return waits out the second until 7500.
        QTest::newRow("the sound server's return is news after an output's, and loads at once")
            << QStringList{u"0 load"_qs,         u"0 fail 1000"_qs,    u"1000 load"_qs,      u"1000 fail 3000"_qs,
                           u"2500 return news"_qs, u"2500 load"_qs,    u"2500 play"_qs,
                           u"5000 fail 9000"_qs, u"6500 server news"_qs, u"6500 load"_qs,
                           u"6700 soonest server 6700"_qs, u"6700 soonest return 7500"_qs};
        // Five failures make the step 15 s. The return at 16100 is covered by the change 100 ms
        // before it, yet the server's is news on its own; at 31200, 15 s after that, a return is
        // news again and covers the change at 31500.
        QTest::newRow("a change and a return told together are one piece of news")
            << QStringList{u"0 load"_qs,         u"0 fail 1000"_qs,      u"1000 load"_qs,      u"1000 fail 3000"_qs,
                           u"3000 load"_qs,      u"3000 fail 7000"_qs,   u"7000 load"_qs,      u"7000 fail 15000"_qs,
                           u"15000 load"_qs,     u"15000 fail 30000"_qs, u"16000 change news"_qs,
                           u"16100 return old"_qs, u"16200 server news"_qs, u"31200 return news"_qs,
                           u"31500 change old"_qs};
        // The news at 3500 finds the load of 3000 still running. Its failure at 3600 is therefore
        // due at 3000 + 1000 = 4000, not at 3600 + 4000 = 7600; the next one counts from that
        // replaced time, 7600 + 8000 = 15600.
        QTest::newRow("news while a load runs: loaded again as soon as loads may follow")
            << QStringList{u"0 load"_qs,      u"0 fail 1000"_qs,    u"1000 load"_qs,  u"1000 fail 3000"_qs,
                           u"3000 load"_qs,   u"3500 change news"_qs, u"3600 fail 4000"_qs, u"4000 load"_qs,
                           // In place of the one due at 7.6 s.
                           u"4000 fail 15600"_qs};
        // After the restart the step is 1 s again, so the replaced load counts as due at 4500 at
        // most, and 4500 + 1000 = 5500. The second restart, at 7500, changes nothing: the failure
        // is the third, 7500 + 4000 = 11500.
        QTest::newRow("an output back for news starts the count again, once in the wait")
            << QStringList{u"0 load"_qs,         u"0 fail 1000"_qs,    u"1000 load"_qs,     u"1000 fail 3000"_qs,
                           u"3000 load"_qs,      u"3000 fail 7000"_qs, u"3500 restart"_qs,  u"3500 load"_qs,
                           // In place of the one due at 7 s, a step ahead of now at most.
                           u"3500 fail 5500"_qs, u"5500 load"_qs,      u"5500 fail 7500"_qs, u"7500 restart"_qs,
                           u"7500 load"_qs,      u"7500 fail 11500"_qs};
        // A gap equal to the step is enough: 7100 is exactly 4 s after the return at 3100. At 2000
        // only 1.9 s of a 2 s step had passed.
        QTest::newRow("an output back after being away longer than the step is news")
            << QStringList{u"0 load"_qs,         u"0 fail 1000"_qs,      u"100 return news"_qs, u"1000 load"_qs,
                           u"1000 fail 3000"_qs, u"2000 return old"_qs, u"3000 load"_qs,       u"3000 fail 7000"_qs,
                           u"3100 return old"_qs, u"7100 return news"_qs};
    }
    void eachStepAnswers()
    {
        QFETCH(QStringList, steps);
        OutputRetryPolicy policy;
        for (const QString &step : std::as_const(steps)) {
            const QStringList parts = step.split(u' ');
            // Guards parts[0] and parts[1]; the branches index further according to their step's
            // form.
            QVERIFY2(parts.size() >= 2, qPrintable(step));
            const MonotonicTime now = at(parts[0].toLongLong());
            const QString &what = parts[1];
            if (what == u"load") {
                policy.loadStarted(kTrack, now);
            } else if (what == u"other") {
                policy.playing(u"t1"_qs, now);
            } else if (what == u"restart") {
                // The only step whose time is not passed on; it stands in the script just to show
                // the order.
                policy.restartOnce();
            } else if (what == u"play") {
                policy.playing(kTrack, now);
            } else if (what == u"fail") {
                const qint64 due = msOf(policy.failed(kTrack, now));
                QVERIFY2(due == parts[2].toLongLong(), qPrintable(QStringLiteral("%1: due at %2").arg(step).arg(due)));
                // Whatever the delay, a failed track must count as waiting straight after the
                // failure.
                QVERIFY(policy.waiting());
            } else if (what == u"soonest") {
                const auto report = reportNamed(parts[2]);
                QVERIFY2(report, qPrintable(step));
                const qint64 soonest = msOf(policy.newsLoadAt(*report, now));
                QVERIFY2(soonest == parts[3].toLongLong(),
                         qPrintable(QStringLiteral("%1: soonest at %2").arg(step).arg(soonest)));
            } else {
                const auto report = reportNamed(what);
                QVERIFY2(report && parts.size() == 3, qPrintable(step));
                // Asked once and kept, because taking a report changes the answer to later ones; a
                // second call for the message could differ.
                const bool news = policy.takeReport(*report, now);
                QVERIFY2(news == (parts[2] == u"news"),
                         qPrintable(QStringLiteral("%1: %2").arg(step, news ? u"news"_qs : u"old"_qs)));
            }
        }
    }

    void theDelaysDoubleUpToFifteenSeconds()
    {
        // Failures count from 1, so entry n - 1 belongs to n. The fifth would double to 16 s and
        // is held at 15 s.
        const QList<Duration> expected{1s, 2s, 4s, 8s, 15s, 15s, 15s};
        for (int n = 1; n <= expected.size(); ++n)
            QCOMPARE(OutputRetryPolicy::delayAfter(n), expected[n - 1]);
        // Doubling 999 times would overflow any integer, so the cap has to hold for huge counts as
        // well.
        QCOMPARE(OutputRetryPolicy::delayAfter(1000), Duration(15s));
    }
};

QAVI_TEST_GUILESS_MAIN(TestOutputRetryPolicy)
#include "tst_output_retry_policy.moc"
