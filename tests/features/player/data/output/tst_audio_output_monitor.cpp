// The audio output monitor on a scripted platform and virtual time, the channel client's
// mapping of the platform's answers, and the output route recovery record.

#include "core/async/promise.h"
#include "core/platform/method_channel.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <deque>
#include <optional>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Answers each query with the next scripted status, or holds it until the test answers.
class ScriptedPlatform final : public AudioOutputPlatform {
public:
    // Answers in a fixed order: the script first, then the standing status, and only without
    // either is the query held. A test that wants a held query must therefore leave both empty
    // when the query starts.
    Task<AudioOutputStatus> queryStatus() override
    {
        // Counted before anything is answered, so held queries are included.
        ++queries;
        if (!script.empty()) {
            const auto status = script.front();
            script.pop_front();
            co_return status;
        }
        if (standing)
            co_return *standing;
        // The future is taken into the coroutine's own frame before it suspends, so the wait does
        // not depend on later changes to the deque.
        held.emplace_back();
        const auto answer = held.back().future();
        co_return co_await answer;
    }
    Task<bool> showPicker() override { co_return true; }
    // Keeps a single callback, and the returned function clears it. That function refers to this
    // object, so the platform must outlive whoever holds it.
    std::function<void()> watchChanges(std::function<void()> changed) override
    {
        onChange = std::move(changed);
        return [this] { onChange = nullptr; };
    }

    // Set only while somebody watches. Calling it plays the part of a platform report.
    std::function<void()> onChange;
    std::deque<AudioOutputStatus> script;
    // The answer once the script has run out; without it, queries are held.
    std::optional<AudioOutputStatus> standing;
    // Held queries in the order they came. Entries are not removed once answered, so front() stays
    // the oldest one; each promise can be settled once.
    std::deque<Promise<AudioOutputStatus>> held;
    int queries = 0;
};

// The monitor comes last because it refers to the platform and the clock. It is therefore
// destroyed first, while both are still there for it to let go of.
struct Fixture {
    InstalledLogger log;
    ManualTime time;
    ScriptedPlatform platform;
    AudioOutputMonitor monitor{platform, time};

    // For answers that are ready at once, scripted or standing. A held query would leave the probe
    // unfinished, and the throw then fails the test. It throws because QVERIFY leaves with a plain
    // return, which does not fit a function that returns a value.
    AudioOutputStatus check(AudioOutputCheckReason reason)
    {
        TaskProbe<AudioOutputStatus> probe(monitor.check(reason));
        if (!probe.done() || probe.failed())
            throw std::runtime_error("check did not answer at once");
        return *probe.value();
    }
    // Keeps the monitor's tag only, so records from other parts do not disturb the exact lists the
    // tests compare.
    QStringList messages() const
    {
        QStringList texts;
        for (const auto &r : log.sink.records) {
            if (r.tag == u"player.audioOutput")
                texts << r.message;
        }
        return texts;
    }
};

} // namespace

// Most of these tests drive the monitor through ScriptedPlatform, where time passes only when a
// test advances it. The first test and channelAnswers use the real channel client on a registry
// instead.
class TestAudioOutputMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An output unplugged or plugged back in is seen when the platform reports it, not at the next
    // check: over the channel, the monitor asks again on each report.
    void aChangeThePlatformReportsIsSeenAtOnce()
    {
        InstalledLogger log;
        ManualTime time;
        MethodChannelRegistry registry;
        QString answer = QStringLiteral("available");
        // The handler reads `answer` by reference, so each query gets the value it has at that
        // moment, not the one it had at registration.
        registry.setHandler(channels::kAudioOutput.toString(),
                            [&answer](MethodCall) -> Task<MethodResult> { co_return MethodResult::success(answer); });
        // Drains the event loop after sending, so that a query started by the event has ended
        // before the value is checked.
        const auto report = [&registry](const QString &event) {
            registry.sendEvent(channels::kAudioOutput.toString(), event);
            drainEvents();
        };
        {
            // The platform is declared first so that it outlives the monitor, which refers to it.
            MethodChannelAudioOutputPlatform platform(registry);
            AudioOutputMonitor monitor(platform, time);
            QCOMPARE(await(monitor.check(AudioOutputCheckReason::startup)), AudioOutputStatus::available);

            answer = QStringLiteral("unavailable");
            // The platform would already answer "unavailable" here, so a value that stays
            // available shows that an unrelated event starts no query.
            report(QStringLiteral("somethingElse"));
            QCOMPARE(monitor.value(), AudioOutputStatus::available);
            report(QStringLiteral("outputsChanged"));
            QCOMPARE(monitor.value(), AudioOutputStatus::unavailable);
            answer = QStringLiteral("available");
            report(QStringLiteral("outputsChanged"));
            QCOMPARE(monitor.value(), AudioOutputStatus::available);
        }
        // Gone with the monitor: a later report reaches nothing.
        report(QStringLiteral("outputsChanged"));
    }

    // A report that comes while a query runs asks again once that query has ended, whether it
    // answered (its answer may predate the change) or failed (nothing was learnt at all).
    void aChangeDuringAQueryAsksAgain_data()
    {
        QTest::addColumn<bool>("queryFails");
        QTest::newRow("the query answers") << false;
        QTest::newRow("the query fails") << true;
    }
    void aChangeDuringAQueryAsksAgain()
    {
        QFETCH(bool, queryFails);
        Fixture f;
        // Script and standing status are both empty, so this query is held and the reports below
        // arrive while it runs.
        TaskProbe<AudioOutputStatus> first(f.monitor.check(AudioOutputCheckReason::startup));
        QVERIFY(f.platform.onChange);
        // Two reports during one query ask for one more query, not two: the count stays at 1 now
        // and ends at 2.
        f.platform.onChange();
        f.platform.onChange();
        QCOMPARE(f.platform.queries, 1);
        // Added only after the first query was held, so this answer goes to the follow-up.
        f.platform.script.push_back(AudioOutputStatus::unavailable);
        if (queryFails)
            f.platform.held.front().setException(std::make_exception_ptr(std::runtime_error("the channel broke")));
        else
            f.platform.held.front().setValue(AudioOutputStatus::available);
        drainEvents();
        QVERIFY(first.done());
        // A failure still reaches the caller of the first check; the follow-up query neither hides
        // nor replaces it.
        QCOMPARE(first.failed(), queryFails);
        QCOMPARE(f.platform.queries, 2);
        // The value comes from the second query, so the first answer, available, does not stand.
        QCOMPARE(f.monitor.value(), AudioOutputStatus::unavailable);
    }

    void concurrentChecksShareOneQuery()
    {
        Fixture f;
        TaskProbe<AudioOutputStatus> first(f.monitor.check(AudioOutputCheckReason::startup));
        TaskProbe<AudioOutputStatus> second(f.monitor.check(AudioOutputCheckReason::preflight));
        // The second check joins the query already running, and a single held answer serves both
        // probes.
        QCOMPARE(f.platform.queries, 1);
        f.platform.held.front().setValue(AudioOutputStatus::unavailable);
        QCOMPARE(*first.value(), AudioOutputStatus::unavailable);
        QCOMPARE(*second.value(), AudioOutputStatus::unavailable);
        // The first reason names the shared query.
        QCOMPARE(f.messages(), QStringList{QStringLiteral("no active audio output device | reason: startup")});
    }

    void unavailableRechecksEvery15sAndWarnsOnce()
    {
        Fixture f;
        // Four answers for four queries: the startup check, the rechecks at 15 s and 30 s, and the
        // user's retry.
        f.platform.script = {AudioOutputStatus::unavailable, AudioOutputStatus::unavailable,
                             AudioOutputStatus::unavailable, AudioOutputStatus::unavailable};
        QCOMPARE(f.check(AudioOutputCheckReason::startup), AudioOutputStatus::unavailable);
        // 14 s is just short of the interval; one more second reaches 15 s and starts the second
        // query.
        f.time.advance(14s);
        QCOMPARE(f.platform.queries, 1);
        f.time.advance(1s);
        QCOMPARE(f.platform.queries, 2);
        f.time.advance(15s);
        QCOMPARE(f.platform.queries, 3);
        // Two rechecks have found the same state by now and added no line.
        QCOMPARE(f.messages(), QStringList{QStringLiteral("no active audio output device | reason: startup")});
        // A retry by the user is told again although the status has not changed, unlike the timed
        // rechecks. Its answer leaves the next recheck pending.
        QCOMPARE(f.check(AudioOutputCheckReason::userRetry), AudioOutputStatus::unavailable);
        QCOMPARE(f.messages().size(), 2);
        QCOMPARE(f.messages().last(), QStringLiteral("no active audio output device | reason: userRetry"));
        QVERIFY(f.monitor.recheckPending());
    }

    void aRecheckThatFindsAnOutputRestoresAndStops()
    {
        Fixture f;
        f.platform.script = {AudioOutputStatus::unavailable, AudioOutputStatus::available};
        f.check(AudioOutputCheckReason::startup);
        f.time.advance(15s);
        QCOMPARE(f.monitor.value(), AudioOutputStatus::available);
        QCOMPARE(f.messages().last(), QStringLiteral("audio output restored | reason: recheck"));
        QVERIFY(!f.monitor.recheckPending());
        // Long enough for four more rechecks, so a count that stays at 2 shows that the timer has
        // stopped.
        f.time.advance(60s);
        QCOMPARE(f.platform.queries, 2);
    }

    // Neither the first answer nor a repeated one is logged while an output is there; "restored"
    // is said only after a loss.
    void availableTwiceLogsNothing()
    {
        Fixture f;
        f.platform.script = {AudioOutputStatus::available, AudioOutputStatus::available};
        f.check(AudioOutputCheckReason::startup);
        f.check(AudioOutputCheckReason::preflight);
        QVERIFY(f.messages().isEmpty());
    }

    // A recheck whose query fails learnt nothing: while no output is known the rechecks go on, so
    // that an output that comes back is still found.
    void aRecheckThatFailsKeepsRechecking()
    {
        Fixture f;
        // A single answer, so the recheck at 15 s finds the script empty and is held until the
        // test makes it fail.
        f.platform.script = {AudioOutputStatus::unavailable};
        QCOMPARE(f.check(AudioOutputCheckReason::startup), AudioOutputStatus::unavailable);
        f.time.advance(15s);
        QCOMPARE(f.platform.queries, 2);
        QCOMPARE(f.platform.held.size(), std::size_t(1));
        f.platform.held.front().setException(std::make_exception_ptr(std::runtime_error("the channel broke")));
        drainEvents();
        // A failed query leaves the last known value in place and does not turn it into unknown.
        QCOMPARE(f.monitor.value(), AudioOutputStatus::unavailable);
        QVERIFY(f.monitor.recheckPending());
        f.platform.script = {AudioOutputStatus::available};
        // The next recheck comes a full interval after the failure, and the answer scripted above
        // ends the series.
        f.time.advance(15s);
        QCOMPARE(f.platform.queries, 3);
        QCOMPARE(f.monitor.value(), AudioOutputStatus::available);
        QVERIFY(!f.monitor.recheckPending());
    }

    // An unknown status is an answer and not a failed query: it is warned about and ends the
    // rechecks, whereas a recheck that throws keeps them going.
    void unknownWarnsAndStopsRechecking()
    {
        Fixture f;
        f.platform.script = {AudioOutputStatus::unavailable, AudioOutputStatus::unknown};
        f.check(AudioOutputCheckReason::startup);
        f.check(AudioOutputCheckReason::earlyPlaybackEnd);
        QCOMPARE(f.messages().last(), QStringLiteral("audio output query failed | reason: earlyPlaybackEnd"));
        QVERIFY(!f.monitor.recheckPending());
    }

    // An output that keeps going and coming back is told at once, then once per step with what the
    // step counted (steps of 1, 2, 4, 8, then 15 s), so two minutes of it cost a dozen lines at any
    // pace; the counts lose no change, and after a quiet minute the next going is told at once.
    void anOutputThatFlapsIsToldOncePerStep_data()
    {
        QTest::addColumn<int>("everyMs");
        QTest::newRow("every 0.1 s") << 100;
        QTest::newRow("every 0.5 s") << 500;
        QTest::newRow("every 1 s") << 1000;
        QTest::newRow("every 3 s") << 3000;
        QTest::newRow("every 16 s") << 16000;
    }
    void anOutputThatFlapsIsToldOncePerStep()
    {
        QFETCH(int, everyMs);
        const std::chrono::milliseconds every(everyMs);
        Fixture f;
        // A standing answer rather than a script, since the number of queries differs from row to
        // row.
        f.platform.standing = AudioOutputStatus::available;
        f.check(AudioOutputCheckReason::startup);
        // The new status is set before the report, because the monitor's query reads it as soon as
        // the report arrives.
        const auto change = [&f](AudioOutputStatus to) {
            f.platform.standing = to;
            f.platform.onChange();
            drainEvents();
        };
        int changes = 0;
        // Even-numbered changes go away and odd ones come back. Two minutes at 100 ms make 1200
        // changes, at 16 s only 8; the count is even in every row, so each ends with the output
        // available.
        for (std::chrono::milliseconds at{0}; at < 120s; at += every) {
            change(changes % 2 == 0 ? AudioOutputStatus::unavailable : AudioOutputStatus::available);
            QCOMPARE(f.monitor.value(), changes % 2 == 0 ? AudioOutputStatus::unavailable : AudioOutputStatus::available);
            ++changes;
            f.time.advance(every);
        }
        // Lets the last open step end, so that the changes it counted are told before the lines
        // are read.
        f.time.advance(AudioOutputMonitor::kLastChangeStep);

        const QStringList lines = f.messages();
        const QString told = QString::number(lines.size()) + u" lines for " + QString::number(changes) +
                             u" changes, first: " + lines.mid(0, 6).join(u"; ");
        // The limit is 120 / 15 + 6 = 14 lines, the same for 8 changes as for 1200.
        QVERIFY2(lines.size() <= 120 / 15 + 6, qPrintable(told));
        // Changes reported by the platform are logged with the reason "recheck".
        QCOMPARE(lines.first(), QStringLiteral("no active audio output device | reason: recheck"));
        // The second group is the whole amount and the third its digits, so "went away 3 times"
        // counts 3 and "once" counts 1.
        const QRegularExpression counted(QStringLiteral("(went away|came back) (once|(\\d+) times)"));
        int counts = 0;
        for (const QString &line : lines) {
            // A line that does not start like a summary tells one change by itself and counts 1. A
            // summary can hold both a going and a coming back, so all its matches are added up.
            if (!line.startsWith(u"the audio output ")) {
                ++counts;
                continue;
            }
            for (auto it = counted.globalMatch(line); it.hasNext();) {
                const auto match = it.next();
                counts += match.captured(2) == u"once" ? 1 : match.captured(3).toInt();
            }
        }
        // Single lines and summed steps together must give every change once: too few means a step
        // dropped some, too many that one was told twice.
        QCOMPARE(counts, changes);

        // After this quiet time the steps start over, so the next change is told by a line of its
        // own and not held for a summary.
        f.time.advance(AudioOutputMonitor::kQuietBeforeFirstStep);
        const auto before = lines.size();
        change(f.monitor.value() == AudioOutputStatus::available ? AudioOutputStatus::unavailable
                                                                 : AudioOutputStatus::available);
        QCOMPARE(f.messages().size(), before + 1);
        QVERIFY(!f.messages().last().startsWith(u"the audio output "));
    }

    void disposalStopsRechecksAndPublishing()
    {
        InstalledLogger log;
        ManualTime time;
        ScriptedPlatform platform;
        // Held by pointer so that the test can destroy the monitor while its query is still
        // waiting.
        auto monitor = std::make_unique<AudioOutputMonitor>(platform, time);
        TaskProbe<AudioOutputStatus> probe(monitor->check(AudioOutputCheckReason::startup));
        monitor.reset();
        platform.held.front().setValue(AudioOutputStatus::unavailable);
        // The caller still gets its answer after the monitor has gone. What no longer happens is
        // the rest of an unavailable answer: no recheck timer is set and nothing is logged.
        QCOMPARE(*probe.value(), AudioOutputStatus::unavailable);
        QCOMPARE(time.pendingTimerCount(), 0);
        QVERIFY(!log.sink.hasTag(QStringLiteral("player.audioOutput")));
    }

    // Each answer serves both calls, as the handler ignores the method. Text gives a status but no
    // picker, while a boolean true gives a picker and an unknown status. A platform error is
    // unknown; a missing handler or method is unsupported.
    void channelAnswers_data()
    {
        QTest::addColumn<int>("kind"); // 0 value, 1 error, 2 no handler, 3 not implemented
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<AudioOutputStatus>("status");
        QTest::addColumn<bool>("picker");
        QTest::newRow("available") << 0 << QVariant(QStringLiteral("available")) << AudioOutputStatus::available << false;
        QTest::newRow("unavailable") << 0 << QVariant(QStringLiteral("unavailable")) << AudioOutputStatus::unavailable << false;
        QTest::newRow("other text") << 0 << QVariant(QStringLiteral("maybe")) << AudioOutputStatus::unknown << false;
        QTest::newRow("absent") << 0 << QVariant() << AudioOutputStatus::unknown << false;
        QTest::newRow("boolean true") << 0 << QVariant(true) << AudioOutputStatus::unknown << true;
        QTest::newRow("platform error") << 1 << QVariant() << AudioOutputStatus::unknown << false;
        QTest::newRow("no handler") << 2 << QVariant() << AudioOutputStatus::unsupported << false;
        QTest::newRow("not implemented") << 3 << QVariant() << AudioOutputStatus::unsupported << false;
    }
    void channelAnswers()
    {
        QFETCH(int, kind);
        QFETCH(QVariant, answer);
        QFETCH(AudioOutputStatus, status);
        QFETCH(bool, picker);
        MethodChannelRegistry registry;
        // Kind 2 registers nothing, which is the case of a platform without this channel.
        if (kind != 2) {
            registry.setHandler(channels::kAudioOutput.toString(), [kind, answer](MethodCall) -> Task<MethodResult> {
                if (kind == 1)
                    co_return MethodResult::error(QStringLiteral("probe_failed"), QStringLiteral("no"));
                if (kind == 3)
                    co_return MethodResult::notImplemented();
                co_return MethodResult::success(answer);
            });
        }
        MethodChannelAudioOutputPlatform platform(registry);
        QCOMPARE(await(platform.queryStatus()), status);
        QCOMPARE(await(platform.showPicker()), picker);
    }

    void routeRecovery()
    {
        OutputRouteRecoveryController recovery;
        QCOMPARE(recovery.value(), OutputRouteRecoveryState{});
        recovery.requestRecovery();
        recovery.markLost();
        // The last two numbers are counts: recovery requests, then calls of setResumeWanted. One
        // request and no such call give 1 and 0.
        QCOMPARE(recovery.value(), (OutputRouteRecoveryState{true, false, 1, 0}));
        // The wish to play follows the player both ways; lost stays lost.
        recovery.setResumeWanted(true);
        recovery.requestRecovery();
        // The second request raises the first count to 2, and the wish to resume raises the other
        // to 1.
        QCOMPARE(recovery.value(), (OutputRouteRecoveryState{true, true, 2, 1}));
        recovery.setResumeWanted(false);
        QCOMPARE(recovery.value(), (OutputRouteRecoveryState{true, false, 2, 2}));
        // A pause of a player that shows paused already is a report all the same: the host hears it.
        QSignalSpy reports(&recovery, &ValueNotifierBase::changed);
        // The wish is false already, yet its count goes from 2 to 3. The state therefore differs
        // from the one before, and a change is signalled.
        recovery.setResumeWanted(false);
        QCOMPARE(reports.count(), 1);
        QCOMPARE(recovery.value(), (OutputRouteRecoveryState{true, false, 2, 3}));
        // Playing on another route ends the loss; the counts stay.
        recovery.markRestored();
        QCOMPARE(recovery.value(), (OutputRouteRecoveryState{false, false, 2, 3}));
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioOutputMonitor)
#include "tst_audio_output_monitor.moc"
