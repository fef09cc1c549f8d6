// Trouble at the output is never booked against a track: the now-playing controller on virtual time
// against a scripted engine whose loads the output refuses (a stream the sound server did not open in
// time, a connection it refused or ended, an output that accepts no format) for as long as a row
// says, on the single player and on a host's runtime. The track due keeps its place, is loaded again
// at growing delays of at most 15 s, and at once when the platform tells that the outputs changed or
// that the sound server came back or answers again, unless such reports come more often than the
// retry's delay. Only a failure that names the track counts toward giving it up, and that count
// starts again once when the output changes. A track parked for want of an output does not wait for
// good while the output's state cannot be told.

#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/data/session/now_playing_controller.h"
#include "now_playing_harness.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QMap>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kNotOpened = QStringLiteral("the sound server did not open the output's stream in time");
const QString kRefused = QStringLiteral("Failed to connect stream: Connection refused");
const QString kEnded = QStringLiteral("pa_stream_writable_size() failed: Entity killed");

std::exception_ptr refusedBy(const QString &text)
{
    return std::make_exception_ptr(AudioPlayerError(AudioPlayerError::Kind::output, text));
}

std::exception_ptr badFormat()
{
    return std::make_exception_ptr(
        AudioPlayerError(AudioPlayerError::Kind::format, QStringLiteral("Internal data stream error.")));
}

QStringList order(int tracks)
{
    QStringList names;
    for (int i = 0; i < tracks; ++i)
        names << QStringLiteral("t%1").arg(i);
    return names;
}

// The deck of the current selection dies mid-track with `error`, on its source of `generation`.
void failMidTrack(Harness &h, qint64 generation, const std::exception_ptr &error)
{
    AudioSourceFailure source;
    source.trackId = h.now().track.id;
    source.selectionEpoch = h.controller->selectionEpoch();
    source.sourceGeneration = generation;
    h.engine.failures.add({source.trackId, source.selectionEpoch,
                           std::make_exception_ptr(PlaybackSourceFailure(error, nullptr, source)), source, {}});
    QCoreApplication::processEvents();
}

// The current track is loaded and started, and no retry waits.
bool playing(const Harness &h, const QString &trackId)
{
    return h.controller->loadedTrackId() == trackId && h.now().intent == PlaybackIntent::playing &&
           !h.controller->loadRetryPending();
}

// Advances virtual time in steps of 100 ms, at most `limit`, until `done` holds; the time it took.
template<typename Done>
Duration advanceUntil(Harness &h, Duration limit, Done done)
{
    const MonotonicTime from = h.time.monotonicNow();
    while (!done() && h.time.monotonicNow() - from < limit) {
        h.time.advance(100ms);
        QCoreApplication::processEvents();
    }
    return h.time.monotonicNow() - from;
}

std::optional<PlaybackImpairment> waitingForOutput(const QString &trackId)
{
    return PlaybackImpairment{AudioOutputImpairment{trackId, AudioOutputImpairmentReason::noOutputDevice}};
}

// The output's platform as the watch of outputs answers it: one answer for every query, and the
// reports of a change told to every follower.
class AnsweringOutputPlatform final : public AudioOutputPlatform {
public:
    AudioOutputStatus answer = AudioOutputStatus::available;
    int queries = 0;

    Task<AudioOutputStatus> queryStatus() override
    {
        ++queries;
        co_return answer;
    }
    Task<bool> showPicker() override { co_return true; }
    std::function<void()> watchChanges(std::function<void()> changed) override
    {
        const int id = m_nextId++;
        m_followers.insert(id, std::move(changed));
        return [this, id] { m_followers.remove(id); };
    }
    void tell()
    {
        for (const auto &follower : std::as_const(m_followers))
            follower();
        QCoreApplication::processEvents();
    }

private:
    QMap<int, std::function<void()>> m_followers;
    int m_nextId = 0;
};

// A real output monitor over that platform, and the controller's port over both.
struct MonitoredOutput {
    AnsweringOutputPlatform platform;
    std::unique_ptr<AudioOutputMonitor> monitor;
    std::unique_ptr<MonitorAudioOutputPort> port;
};

} // namespace

class TestNowPlayingOutputWaits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The output refuses every load for a while, the output check finding it there all along. No
    // track is given up however long it lasts: the track due stays, loaded again a second, then two,
    // four, eight and at most fifteen seconds after each refusal, shown meanwhile as the output's
    // trouble. Once the output takes audio the track plays within about a second when the platform
    // tells of the change (the sound server answers again, its output came back), within the longest
    // delay when nothing is told. A single-track channel is no different.
    void anOutputThatRefusesForAWhileCostsNoTrack_data()
    {
        QTest::addColumn<bool>("hostRoute");
        QTest::addColumn<int>("tracks");
        QTest::addColumn<int>("refusingFor");
        QTest::addColumn<bool>("atStart");
        QTest::addColumn<bool>("told");
        QTest::addColumn<int>("withinMs");
        QTest::newRow("single player, 8 tracks, 10 s") << false << 8 << 10 << false << true << 1000;
        QTest::newRow("single player, 8 tracks, 30 s") << false << 8 << 30 << false << true << 1000;
        QTest::newRow("single player, 8 tracks, 120 s") << false << 8 << 120 << false << true << 1000;
        QTest::newRow("single player, 8 tracks, 30 s, refused at each start") << false << 8 << 30 << true << true
                                                                             << 1000;
        QTest::newRow("single player, 8 tracks, 120 s, nothing told") << false << 8 << 120 << false << false << 15000;
        QTest::newRow("single player, a single-track channel, 120 s") << false << 1 << 120 << false << true << 1000;
        QTest::newRow("host's runtime, 8 tracks, 10 s") << true << 8 << 10 << false << true << 1000;
        QTest::newRow("host's runtime, 8 tracks, 30 s") << true << 8 << 30 << false << true << 1000;
        QTest::newRow("host's runtime, 8 tracks, 120 s") << true << 8 << 120 << false << true << 1000;
        QTest::newRow("host's runtime, a single-track channel, 30 s") << true << 1 << 30 << false << true << 1000;
    }
    void anOutputThatRefusesForAWhileCostsNoTrack()
    {
        QFETCH(bool, hostRoute);
        QFETCH(int, tracks);
        QFETCH(int, refusingFor);
        QFETCH(bool, atStart);
        QFETCH(bool, told);
        QFETCH(int, withinMs);
        Harness h(true, hostRoute);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        const QStringList names = order(tracks);
        const auto refuse = [&](bool on) {
            if (atStart) {
                h.engine.playFailures = on ? refusedBy(kNotOpened) : nullptr;
                return;
            }
            for (const QString &name : names) {
                if (on)
                    h.engine.loadFailures.insert(name, refusedBy(kNotOpened));
                else
                    h.engine.loadFailures.remove(name);
            }
        };
        refuse(true);
        h.play(names);
        QCoreApplication::processEvents();
        advanceUntil(h, std::chrono::seconds(refusingFor), [&] {
            return h.now().track.id != u"t0"_qs;
        });
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
        QVERIFY(!h.logged(u"giving the track up"_qs));
        QVERIFY(h.controller->loadRetryPending());
        QCOMPARE(h.controller->impairment().value(), waitingForOutput(u"t0"_qs));
        QCOMPARE(h.route.lost, 0);
        // Loaded again at growing delays, a second apart at least and fifteen seconds at most.
        const QList<qint64> loads = h.engine.loadTimes.value(u"t0"_qs);
        QVERIFY2(loads.size() >= 3, qPrintable(QStringLiteral("%1 loads").arg(loads.size())));
        for (int i = 1; i < loads.size(); ++i) {
            const qint64 gap = loads[i] - loads[i - 1];
            QVERIFY2(gap >= 1 && gap <= 15, qPrintable(QStringLiteral("a gap of %1 s").arg(gap)));
            if (i > 1)
                QVERIFY(gap >= loads[i - 1] - loads[i - 2]);
        }

        // The output takes audio again.
        refuse(false);
        if (told)
            h.output.tellChanged();
        const Duration took = advanceUntil(h, 60s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY2(took <= std::chrono::milliseconds(withinMs),
                 qPrintable(QStringLiteral("played %1 ms after the output took audio")
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
    }

    // The sound server goes away for a few seconds mid-track and refuses the first two loads after
    // its return: the track that played stays and plays again; nothing is skipped. On a host's
    // runtime the ended stream is its route's fault, and the loads on the rebuilt route are refused.
    void aSoundServerAwayForAFewSecondsCostsNoTrack_data()
    {
        QTest::addColumn<bool>("hostRoute");
        QTest::newRow("single player") << false;
        QTest::newRow("host's runtime") << true;
    }
    void aSoundServerAwayForAFewSecondsCostsNoTrack()
    {
        QFETCH(bool, hostRoute);
        Harness h(true, hostRoute);
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        h.play(order(8));
        h.snapshot(true, 1);
        h.time.advance(20s);

        // The server goes: the stream is ended, every load is refused, and for the first seconds the
        // output check cannot tell (the server may be restarting).
        for (const QString &name : order(8))
            h.engine.loadFailures.insert(name, refusedBy(kRefused));
        h.output.checkAnswer = AudioOutputStatus::unknown;
        failMidTrack(h, 1, refusedBy(kEnded));
        h.time.advance(3s);
        QCoreApplication::processEvents();
        // Away longer than its grace: the output is unavailable, and the player waits for it.
        h.output.checkAnswer = AudioOutputStatus::unavailable;
        h.output.tellChanged();
        h.time.advance(2s);
        QCoreApplication::processEvents();
        QCOMPARE(h.now().track.id, u"t0"_qs);

        // Back after five seconds: its first two loads are refused.
        for (const QString &name : order(8))
            h.engine.loadFailures.remove(name);
        h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kRefused));
        h.output.checkAnswer = AudioOutputStatus::available;
        h.output.current = AudioOutputStatus::available;
        const int loadsBefore = h.engine.count(u"load:t0"_qs);
        if (hostRoute) {
            QVERIFY(h.route.lost >= 1);
            // The host rebuilds the route and starts the player on it again.
            h.controller->bindEngine(&h.engine);
            spawn(h.controller->startWhenEngineReady(), u"test"_qs);
        } else {
            h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
            h.output.tellChanged();
        }
        const Duration took = advanceUntil(h, 60s, [&] {
            if (h.engine.count(u"load:t0"_qs) >= loadsBefore + 2)
                h.engine.loadFailures.remove(u"t0"_qs);
            return playing(h, u"t0"_qs);
        });
        QCOMPARE(h.engine.count(u"load:t0"_qs), loadsBefore + 3);
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY2(took <= 5s, qPrintable(QStringLiteral("%1 ms").arg(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
        QVERIFY(!h.logged(u"giving the track up"_qs));
    }

    // The sound server restarts three times during one track, and then goes for good: the track is
    // never given up. It waits for the output, the no-output dialog's status published, the wait
    // shown as the output's.
    void threeServerRestartsThenTheServerGoneCostNoTrack()
    {
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        // Each restart ends the stream while no server runs: the engine cannot open it again.
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        h.play(order(8));
        qint64 generation = 1;
        h.snapshot(true, generation);
        for (int restart = 1; restart <= 3; ++restart) {
            h.time.advance(20s);
            // The stream is ended, and loads are refused until the server is back a moment later,
            // which the platform tells.
            h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kRefused));
            h.output.checkAnswer = AudioOutputStatus::unknown;
            failMidTrack(h, generation, refusedBy(kEnded));
            h.time.advance(1500ms);
            QCoreApplication::processEvents();
            QCOMPARE(h.now().track.id, u"t0"_qs);
            h.engine.loadFailures.remove(u"t0"_qs);
            h.output.checkAnswer = AudioOutputStatus::available;
            h.output.tellChanged();
            const Duration took = advanceUntil(h, 20s, [&] { return playing(h, u"t0"_qs); });
            QVERIFY2(playing(h, u"t0"_qs), qPrintable(QStringLiteral("after restart %1").arg(restart)));
            QVERIFY(took <= 1s);
            QCOMPARE(h.now().track.id, u"t0"_qs);
            h.snapshot(true, ++generation);
        }

        // Gone for good: its stream ended, its loads refused, the check unsure at first, then sure.
        for (const QString &name : order(8))
            h.engine.loadFailures.insert(name, refusedBy(kRefused));
        h.output.checkAnswer = AudioOutputStatus::unknown;
        h.time.advance(10s);
        failMidTrack(h, generation, refusedBy(kEnded));
        h.time.advance(3s);
        QCoreApplication::processEvents();
        h.output.checkAnswer = AudioOutputStatus::unavailable;
        h.output.tellChanged();
        h.time.advance(60s);
        QCoreApplication::processEvents();

        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
        QVERIFY(!h.logged(u"giving the track up"_qs));
        QCOMPARE(h.output.current, AudioOutputStatus::unavailable);
        QVERIFY(!h.controller->loadRetryPending());
        QCOMPARE(h.controller->impairment().value(), waitingForOutput(u"t0"_qs));
        // The output's return plays it.
        for (const QString &name : order(8))
            h.engine.loadFailures.remove(name);
        h.output.current = AudioOutputStatus::available;
        h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
        QCoreApplication::processEvents();
        QVERIFY(playing(h, u"t0"_qs));
    }

    // A failure that names the track (its format here) is retried after 15 and 30 s and then given
    // up; refusals of the output between them neither count nor start the count again. A change of
    // the output starts it again.
    void onlyAFailureThatNamesTheTrackCountsTowardGivingItUp_data()
    {
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<bool>("givenUp");
        QTest::newRow("three format failures") << QStringList{u"format"_qs, u"format"_qs, u"format"_qs} << true;
        QTest::newRow("three format failures, refusals of the output between")
            << QStringList{u"format"_qs, u"output"_qs, u"output"_qs, u"format"_qs, u"output"_qs, u"format"_qs} << true;
        QTest::newRow("the output changes before the third format failure")
            << QStringList{u"format"_qs, u"format"_qs, u"changed"_qs, u"format"_qs} << false;
        QTest::newRow("the output changes, then three format failures")
            << QStringList{u"format"_qs, u"format"_qs, u"changed"_qs, u"format"_qs, u"format"_qs, u"format"_qs}
            << true;
        QTest::newRow("refusals alone") << QStringList{u"output"_qs, u"output"_qs, u"output"_qs, u"output"_qs,
                                                       u"output"_qs, u"output"_qs}
                                        << false;
    }
    void onlyAFailureThatNamesTheTrackCountsTowardGivingItUp()
    {
        QFETCH(QStringList, outcomes);
        QFETCH(bool, givenUp);
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        const auto failureOf = [](const QString &outcome) {
            return outcome == u"format"_qs ? badFormat() : refusedBy(kNotOpened);
        };
        h.engine.loadFailures.insert(u"t0"_qs, failureOf(outcomes.first()));
        h.play(order(8));
        QCoreApplication::processEvents();
        for (int i = 1; i < outcomes.size(); ++i) {
            QCOMPARE(h.now().track.id, u"t0"_qs);
            QVERIFY(h.transitions.isEmpty());
            if (outcomes[i] == u"changed"_qs) {
                h.output.tellChanged();
                continue;
            }
            h.engine.loadFailures.insert(u"t0"_qs, failureOf(outcomes[i]));
            const int loads = h.engine.count(u"load:t0"_qs);
            advanceUntil(h, 120s, [&] { return h.engine.count(u"load:t0"_qs) > loads; });
            QCOMPARE(h.engine.count(u"load:t0"_qs), loads + 1);
        }
        QCOMPARE(!h.transitions.isEmpty(), givenUp);
        if (givenUp) {
            QCOMPARE(h.now().track.id, u"t1"_qs);
            QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
            QCOMPARE(h.engine.count(u"load:t1"_qs), 1);
        } else {
            QCOMPARE(h.now().track.id, u"t0"_qs);
            QVERIFY(h.controller->loadRetryPending());
        }
    }

    // On a host's route every refusal of the deck is the route's fault, however often the route the
    // host rebuilt refuses the track again: the host rebuilds it and starts the player, which loads
    // the same track each time with the wish to play kept. The only track of an order is no
    // different: it is never left failed until someone presses Play.
    void aTrackTheRebuiltRouteKeepsRefusingStaysTheRoutes_data()
    {
        QTest::addColumn<int>("tracks");
        QTest::newRow("the only track") << 1;
        QTest::newRow("one of three") << 3;
    }
    void aTrackTheRebuiltRouteKeepsRefusingStaysTheRoutes()
    {
        QFETCH(int, tracks);
        Harness h;
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.play(order(tracks));
        QCoreApplication::processEvents();
        for (int fault = 1; fault <= 6; ++fault) {
            h.snapshot(true, 1);
            failMidTrack(h, 1, refusedBy(kEnded));
            QCOMPARE(h.route.lost, fault);
            QVERIFY(h.route.resumeWantedAtLoss);
            QVERIFY(*h.route.resumeWantedAtLoss);
            QCOMPARE(h.now().track.id, u"t0"_qs);
            QCOMPARE(h.engine.count(u"recover"_qs), 0);
            // The host rebuilds the route and starts the player on it again.
            h.controller->bindEngine(&h.engine);
            TaskProbe<bool> starting(h.controller->startWhenEngineReady());
            QCoreApplication::processEvents();
            QVERIFY(starting.succeeded());
            QVERIFY(*starting.value());
            QCOMPARE(h.engine.count(u"load:t0"_qs), fault + 1);
            QVERIFY(playing(h, u"t0"_qs));
        }
        QVERIFY(h.transitions.isEmpty());
        QVERIFY(!h.logged(u"giving the track up"_qs));
    }

    // A track the output refused many times in a row is given up for its own failures; the next
    // track, refused once, is loaded again a second later, as a first refusal is, and plays.
    void aGoodTrackRefusedRightAfterAnotherWasGivenUpPlaysSoon()
    {
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kNotOpened));
        h.play(order(3));
        QCoreApplication::processEvents();
        h.time.advance(40s);
        QCoreApplication::processEvents();
        QVERIFY(h.engine.count(u"load:t0"_qs) >= 5);
        h.engine.loadFailures.insert(u"t0"_qs, badFormat());
        // The next track is refused at its first load, right after t0 is given up.
        h.engine.loadFailures.insert(u"t1"_qs, refusedBy(kNotOpened));
        advanceUntil(h, 5min, [&] { return h.now().track.id != u"t0"_qs; });
        QCOMPARE(h.now().track.id, u"t1"_qs);
        QCOMPARE(h.transitions.size(), 1);
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
        QCOMPARE(h.engine.count(u"load:t1"_qs), 1);
        QVERIFY(h.controller->loadRetryPending());

        h.engine.loadFailures.remove(u"t1"_qs);
        const Duration took = advanceUntil(h, 30s, [&] { return playing(h, u"t1"_qs); });
        QVERIFY(playing(h, u"t1"_qs));
        QVERIFY2(took <= 1s, qPrintable(QStringLiteral("%1 ms").arg(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.transitions.size(), 1);
    }

    // The sound server comes back while a load it will refuse still runs (the stream's open waits
    // out its bound): the track is loaded again as soon as loads may follow each other, not after
    // the refusal's own delay.
    void aChangeWhileARefusedLoadRunsLoadsItAgainAtOnce()
    {
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kNotOpened));
        h.play(order(3));
        QCoreApplication::processEvents();
        // Refused a few times: the next retry would wait 8 s.
        h.time.advance(7s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.loadTimes.value(u"t0"_qs), (QList<qint64>{0, 1, 3, 7}));
        const auto opening = h.engine.holdLoad(u"t0"_qs);
        h.time.advance(8s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:t0"_qs), 5);
        h.time.advance(3s);
        h.output.tellChanged();
        h.time.advance(2s);
        // The held load is refused as it starts; the next one is taken.
        h.engine.loadFailures.remove(u"t0"_qs);
        h.engine.playFailure = refusedBy(kNotOpened);
        opening->setValue();
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:t0"_qs), 6);
        const Duration took = advanceUntil(h, 30s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QCOMPARE(took, Duration::zero());
        QVERIFY(h.transitions.isEmpty());
    }

    // A sound server that stalls holds the playhead still. Told that the server answers again just
    // before the watchdog's third look (a stall of about 40 s), the playhead that stood still is
    // not taken for a stall once it moves again. A stall long enough to be taken for one waits for
    // its retry only until the server answers again: the track is loaded again at once.
    void aPlayheadHeldStillByAStalledServerIsExplainedWhenItAnswersAgain()
    {
        Harness h;
        h.play(order(8));
        h.engine.positions.add(Duration(1s));
        QVERIFY(h.controller->stallWatchdogRunning());
        h.time.advance(40s);
        h.output.tellChanged();
        QCoreApplication::processEvents();
        // The position reports that follow come a few seconds after the music is back.
        h.time.advance(5s);
        h.engine.positions.add(Duration(2s));
        h.time.advance(10s);
        QVERIFY(!h.logged(u"has not moved"_qs));
        QVERIFY(playing(h, u"t0"_qs));

        // Held still for good: taken for a stall, then the server answers again.
        h.time.advance(45s);
        QVERIFY(h.logged(u"playhead of t0 has not moved in 30s"_qs));
        QVERIFY(h.controller->loadRetryPending());
        const int loads = h.engine.count(u"load:t0"_qs);
        h.output.tellChanged();
        const Duration took = advanceUntil(h, 20s, [&] { return h.engine.count(u"load:t0"_qs) > loads; });
        QVERIFY2(took <= 1s, qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
    }

    // A playhead that stands still is taken for a stall even while reports of the output keep
    // coming (a starved sound server whose slow answers are each told as answering again): the
    // first report after it stood still gives it its looks afresh, the later ones do not.
    void aStallIsToldAsOverOncePerStall()
    {
        Harness h;
        h.play(order(8));
        h.engine.positions.add(Duration(1s));
        QVERIFY(h.controller->stallWatchdogRunning());
        int steps = 0;
        const Duration took = advanceUntil(h, 3min, [&] {
            if (++steps % 30 == 0)
                h.output.tellChanged();
            return h.logged(u"playhead of t0 has not moved in 30s"_qs);
        });
        QVERIFY(h.logged(u"playhead of t0 has not moved in 30s"_qs));
        QVERIFY2(took <= 60s, qPrintable(QStringLiteral("taken for a stall after %1 s")
                                              .arg(std::chrono::duration_cast<std::chrono::seconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
    }

    // Each stall is told as over once: after the playhead moved again, a second stall is explained
    // by the next report as the first was, not taken for a stall at the watchdog's third look.
    void aSecondStallIsToldAsOverAsTheFirst()
    {
        Harness h;
        h.play(order(8));
        h.engine.positions.add(Duration(1s));
        QVERIFY(h.controller->stallWatchdogRunning());
        // The server stalls, answers again just before the third look, and the playhead moves on.
        h.time.advance(40s);
        h.output.tellChanged();
        h.time.advance(6s);
        h.engine.positions.add(Duration(2s));
        // It stalls again, long enough for the watchdog to see the playhead stand still twice.
        h.time.advance(39s);
        h.output.tellChanged();
        h.time.advance(6s);
        h.engine.positions.add(Duration(3s));
        h.time.advance(20s);
        QVERIFY(!h.logged(u"has not moved"_qs));
        QVERIFY(playing(h, u"t0"_qs));
        QCOMPARE(h.engine.count(u"load:t0"_qs), 1);
    }

    // A deck that could not start in time while the server stood still is loaded again as soon as
    // the server answers again, not only at its retry's delay.
    void aDeckThatDidNotStartInTimeIsLoadedAgainWhenTheServerAnswers()
    {
        Harness h;
        h.engine.loadFailures.insert(u"t0"_qs, std::make_exception_ptr(TimeoutError()));
        h.play(order(8));
        QCoreApplication::processEvents();
        QVERIFY(h.controller->loadRetryPending());
        const int loads = h.engine.count(u"load:t0"_qs);
        h.engine.loadFailures.remove(u"t0"_qs);
        h.time.advance(1s);
        h.output.tellChanged();
        const Duration took = advanceUntil(h, 20s, [&] { return h.engine.count(u"load:t0"_qs) > loads; });
        QVERIFY2(took <= 1s, qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
    }

    // A retry that keeps failing for the output backs off whatever would restart it: a sound server
    // that ends the stream 200 ms after each start (a device that fails as it starts, a policy that
    // kills streams), or reports of a change that keep coming (a starved server whose slow answers
    // are each told, outputs that flap). Over two minutes the track is loaded no more often than
    // the back-off allows, loads stay a second apart however often changes are told, nothing is
    // skipped, and the output's return still loads the track at once.
    void aRetryThatKeepsFailingBacksOffWhateverRestartsIt_data()
    {
        QTest::addColumn<bool>("hostRoute");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("everyMs");
        QTest::addColumn<int>("forS");
        QTest::addColumn<int>("mostLoads");
        QTest::newRow("a stream ended 200 ms after each start") << false << u"ended"_qs << 200 << 120 << 15;
        QTest::newRow("a change told every 500 ms") << false << u"changes"_qs << 500 << 120 << 15;
        QTest::newRow("a change told every 3 s") << false << u"changes"_qs << 3000 << 120 << 15;
        QTest::newRow("host's runtime, a change told every 500 ms") << true << u"changes"_qs << 500 << 120 << 15;
        QTest::newRow("a change told every 100 ms for 3 s") << false << u"changes"_qs << 100 << 3 << 5;
    }
    void aRetryThatKeepsFailingBacksOffWhateverRestartsIt()
    {
        QFETCH(bool, hostRoute);
        QFETCH(QString, fault);
        QFETCH(int, everyMs);
        QFETCH(int, forS);
        QFETCH(int, mostLoads);
        Harness h(true, hostRoute);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        const bool ending = fault == u"ended"_qs;
        if (!ending)
            h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kNotOpened));
        h.play(order(8));
        QCoreApplication::processEvents();

        const MonotonicTime from = h.time.monotonicNow();
        MonotonicTime nextChange = from + std::chrono::milliseconds(everyMs);
        std::optional<MonotonicTime> startedAt;
        int startedLoads = 0;
        while (h.time.monotonicNow() - from < std::chrono::seconds(forS)) {
            h.time.advance(100ms);
            QCoreApplication::processEvents();
            const MonotonicTime now = h.time.monotonicNow();
            if (ending) {
                // Each start that plays is ended by the server 200 ms later.
                const int loads = h.engine.count(u"load:t0"_qs);
                if (playing(h, u"t0"_qs) && loads != startedLoads) {
                    startedLoads = loads;
                    startedAt = now;
                }
                if (startedAt && now - *startedAt >= std::chrono::milliseconds(everyMs)) {
                    startedAt.reset();
                    h.snapshot(true, startedLoads);
                    failMidTrack(h, startedLoads, refusedBy(kEnded));
                }
            } else if (now >= nextChange) {
                h.output.tellChanged();
                QCoreApplication::processEvents();
                nextChange += std::chrono::milliseconds(everyMs);
            }
        }
        const QList<qint64> loads = h.engine.loadTimesMs.value(u"t0"_qs);
        QVERIFY2(loads.size() <= mostLoads,
                 qPrintable(QStringLiteral("%1 loads in %2 s").arg(loads.size()).arg(forS)));
        for (int i = 1; i < loads.size(); ++i)
            QVERIFY2(loads[i] - loads[i - 1] >= 1000,
                     qPrintable(QStringLiteral("loads %1 ms apart").arg(loads[i] - loads[i - 1])));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
        QVERIFY(!h.logged(u"giving the track up"_qs));
        QCOMPARE(h.route.lost, 0);

        // The output comes back as it takes audio again: the track is loaded at once.
        h.engine.loadFailures.remove(u"t0"_qs);
        startedAt.reset();
        if (playing(h, u"t0"_qs)) {
            // Ended once more as the output goes; it waits for the output again.
            h.snapshot(true, ++startedLoads);
            failMidTrack(h, startedLoads, refusedBy(kEnded));
        }
        QVERIFY(!playing(h, u"t0"_qs));
        h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
        h.output.tellChanged();
        const Duration took = advanceUntil(h, 30s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY2(took <= 1s, qPrintable(QStringLiteral("played %1 ms after the output came back")
                                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
    }

    // Whatever the output does to the track (refuses its loads, ends each start 200 ms after it, or
    // goes for 100 ms as it ends it) and whatever reports come with it (changes, returns of the
    // output, or both, at any pace), the waiting track costs at most one load per step of its
    // back-off over two minutes, loads stay a second apart, and nothing is skipped or said to be
    // given up. A track that plays 5 s before each end keeps its count too: it has not played
    // long enough to begin anew. Once the flapping stops, an output back after being away longer
    // than the back-off's longest step plays the track within about a second.
    void anyMixOfReportsCostsOneLoadPerStep_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("endAfterMs");
        QTest::addColumn<QString>("reports");
        QTest::addColumn<int>("everyMs");
        struct Fault {
            QString name;
            QString fault;
            int endAfterMs;
        };
        const QList<Fault> faults{{u"refused at load"_qs, u"refused"_qs, 0},
                                  {u"ended 200 ms after each start"_qs, u"ended"_qs, 200},
                                  {u"ended 200 ms after each start, the output gone 100 ms"_qs, u"away"_qs, 200}};
        for (const Fault &fault : faults) {
            for (const QString &reports : {u"changes"_qs, u"returns"_qs, u"both"_qs}) {
                for (const int everyMs : {100, 500, 1000, 3000, 16000}) {
                    QTest::addRow("%s, %s every %d ms", qPrintable(fault.name), qPrintable(reports), everyMs)
                        << fault.fault << fault.endAfterMs << reports << everyMs;
                }
            }
        }
        QTest::newRow("ended 5 s after each start, changes every 16000 ms") << u"ended"_qs << 5000 << u"changes"_qs
                                                                           << 16000;
        QTest::newRow("ended 5 s after each start, nothing told") << u"ended"_qs << 5000 << u"none"_qs << 0;
    }
    void anyMixOfReportsCostsOneLoadPerStep()
    {
        QFETCH(QString, fault);
        QFETCH(int, endAfterMs);
        QFETCH(QString, reports);
        QFETCH(int, everyMs);
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        if (fault == u"refused"_qs)
            h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kNotOpened));
        h.play(order(8));
        QCoreApplication::processEvents();

        // The output goes for a while (as the monitor tells it), and comes back.
        std::optional<MonotonicTime> backAt;
        const auto goAway = [&](Duration away) {
            const MonotonicTime now = h.time.monotonicNow();
            if (!backAt) {
                h.output.current = AudioOutputStatus::unavailable;
                h.output.checkAnswer = AudioOutputStatus::unavailable;
                h.controller->onAudioOutputChanged(AudioOutputStatus::available, AudioOutputStatus::unavailable);
            }
            backAt = std::max(backAt.value_or(now), now + away);
        };
        const auto comeBack = [&] {
            backAt.reset();
            h.output.current = AudioOutputStatus::available;
            h.output.checkAnswer = AudioOutputStatus::available;
            h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
            QCoreApplication::processEvents();
        };
        // The server ends the stream of a start that plays.
        int startedLoads = 0;
        std::optional<MonotonicTime> startedAt;
        const auto endTheStart = [&](bool outputGoes) {
            startedAt.reset();
            if (outputGoes)
                goAway(100ms);
            h.snapshot(true, startedLoads);
            failMidTrack(h, startedLoads, refusedBy(kEnded));
        };

        const MonotonicTime from = h.time.monotonicNow();
        MonotonicTime nextReport = from + std::chrono::milliseconds(everyMs);
        while (h.time.monotonicNow() - from < 120s) {
            h.time.advance(100ms);
            QCoreApplication::processEvents();
            const MonotonicTime now = h.time.monotonicNow();
            if (backAt && now >= *backAt)
                comeBack();
            if (endAfterMs > 0) {
                const int loads = h.engine.count(u"load:t0"_qs);
                if (playing(h, u"t0"_qs) && loads != startedLoads) {
                    startedLoads = loads;
                    startedAt = now;
                }
                if (startedAt && now - *startedAt >= std::chrono::milliseconds(endAfterMs))
                    endTheStart(fault == u"away"_qs);
            }
            if (everyMs > 0 && now >= nextReport) {
                if (reports != u"returns"_qs)
                    h.output.tellChanged();
                if (reports != u"changes"_qs)
                    goAway(100ms);
                QCoreApplication::processEvents();
                nextReport += std::chrono::milliseconds(everyMs);
            }
        }
        const QList<qint64> loads = h.engine.loadTimesMs.value(u"t0"_qs);
        QStringList times;
        for (const qint64 at : loads)
            times << QString::number(double(at) / 1000.0, 'f', 1);
        QVERIFY2(loads.size() <= 15, qPrintable(QStringLiteral("%1 loads in 120 s, at %2 s")
                                                    .arg(loads.size())
                                                    .arg(times.join(u", "_qs))));
        for (int i = 1; i < loads.size(); ++i)
            QVERIFY2(loads[i] - loads[i - 1] >= 1000,
                     qPrintable(QStringLiteral("loads %1 ms apart").arg(loads[i] - loads[i - 1])));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
        QCOMPARE(h.engine.count(u"load:t1"_qs), 0);
        QVERIFY(!h.logged(u"giving the track up"_qs));
        QVERIFY(!h.logged(u"giving it up"_qs));
        QCOMPARE(h.route.lost, 0);

        // The flapping stops: the output goes for longer than the back-off's longest step (ending
        // what plays), and comes back able to take audio.
        h.engine.loadFailures.remove(u"t0"_qs);
        if (playing(h, u"t0"_qs)) {
            startedLoads = h.engine.count(u"load:t0"_qs);
            endTheStart(true);
        }
        goAway(16s);
        while (backAt)  {
            h.time.advance(100ms);
            QCoreApplication::processEvents();
            if (h.time.monotonicNow() >= *backAt)
                comeBack();
        }
        const Duration took = advanceUntil(h, 30s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY2(took <= 1s, qPrintable(QStringLiteral("played %1 ms after the output came back")
                                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
    }

    // The only output comes back, refusing the track's first loads, and plays it; a few seconds
    // later the sound server restarts, ending the stream. The server's return is news however soon
    // after the output's: the track is loaded at once, not when its back-off is due. A server that
    // answers before it has made its outputs (PipeWire, whose sinks come after it starts) comes back
    // through "no output": its first output is still its return.
    void aSoundServerBackSoonAfterAnOutputsReturnPlaysAtOnce_data()
    {
        QTest::addColumn<bool>("outputsAfterServer");
        QTest::newRow("with its outputs") << false;
        QTest::newRow("outputs made after it answers") << true;
    }

    void aSoundServerBackSoonAfterAnOutputsReturnPlaysAtOnce()
    {
        QFETCH(bool, outputsAfterServer);
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        h.play(order(8));
        h.snapshot(true, 1);
        h.time.advance(20s);

        // The only output goes: the stream is ended, the track waits for the output.
        h.output.current = AudioOutputStatus::unavailable;
        h.output.checkAnswer = AudioOutputStatus::unavailable;
        h.controller->onAudioOutputChanged(AudioOutputStatus::available, AudioOutputStatus::unavailable);
        h.output.tellChanged();
        failMidTrack(h, 1, refusedBy(kEnded));
        h.time.advance(5s);
        QCoreApplication::processEvents();
        // Back, refusing the first three loads.
        h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kRefused));
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
        h.output.tellChanged();
        const int loadsAtReturn = h.engine.count(u"load:t0"_qs);
        advanceUntil(h, 30s, [&] {
            if (h.engine.count(u"load:t0"_qs) >= loadsAtReturn + 3)
                h.engine.loadFailures.remove(u"t0"_qs);
            return playing(h, u"t0"_qs);
        });
        QVERIFY(playing(h, u"t0"_qs));
        const int started = h.engine.count(u"load:t0"_qs);
        h.snapshot(true, started);
        h.time.advance(3s);
        QCoreApplication::processEvents();

        // The sound server restarts: its loss told, the stream ended, loads refused while it is away.
        h.engine.loadFailures.insert(u"t0"_qs, refusedBy(kRefused));
        h.output.current = AudioOutputStatus::unknown;
        h.output.checkAnswer = AudioOutputStatus::unknown;
        h.controller->onAudioOutputChanged(AudioOutputStatus::available, AudioOutputStatus::unknown);
        h.output.tellChanged();
        failMidTrack(h, started, refusedBy(kEnded));
        advanceUntil(h, 500ms, [] { return false; });
        QVERIFY(!playing(h, u"t0"_qs));

        // Back.
        AudioOutputStatus before = AudioOutputStatus::unknown;
        if (outputsAfterServer) {
            h.output.current = AudioOutputStatus::unavailable;
            h.output.checkAnswer = AudioOutputStatus::unavailable;
            h.output.tellChanged();
            h.controller->onAudioOutputChanged(AudioOutputStatus::unknown, AudioOutputStatus::unavailable);
            advanceUntil(h, 300ms, [] { return false; });
            QVERIFY(!playing(h, u"t0"_qs));
            before = AudioOutputStatus::unavailable;
        }
        h.engine.loadFailures.remove(u"t0"_qs);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.output.tellChanged();
        h.controller->onAudioOutputChanged(before, AudioOutputStatus::available);
        QCoreApplication::processEvents();
        const Duration took = advanceUntil(h, 30s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY2(took == Duration::zero(),
                 qPrintable(QStringLiteral("played %1 ms after the server came back")
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
    }

    // A stream the engine recovered once and that the server ends again is the output's trouble:
    // the track waits for the output, and the log says so, not that it is given up.
    void aTrackKeptForItsOutputIsNotSaidToBeGivenUp()
    {
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.recoverAnswer = PlaybackIncidentDisposition::recovered;
        h.play(order(8));
        h.snapshot(true, 1);
        h.time.advance(1s);
        failMidTrack(h, 1, refusedBy(kEnded));
        QVERIFY(playing(h, u"t0"_qs));
        h.snapshot(true, 2);
        failMidTrack(h, 2, refusedBy(kEnded));
        QVERIFY(h.controller->loadRetryPending());
        QVERIFY(h.logged(u"t0 failed again after its recovery; it waits for the output"_qs));
        QVERIFY(!h.logged(u"giving it up"_qs));
        const Duration took = advanceUntil(h, 5s, [&] { return playing(h, u"t0"_qs); });
        QVERIFY(playing(h, u"t0"_qs));
        QVERIFY(took <= 1s);
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
    }

    // A track that no output can take (a format the outputs refuse) is still given up while the
    // outputs keep changing: the changes start its count again once, not at each report.
    void aTrackNoOutputTakesIsGivenUpWhileOutputsFlap_data()
    {
        QTest::addColumn<int>("everyS");
        QTest::newRow("a change every 3 s") << 3;
        QTest::newRow("a change every 20 s") << 20;
    }
    void aTrackNoOutputTakesIsGivenUpWhileOutputsFlap()
    {
        QFETCH(int, everyS);
        Harness h(true, false);
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.engine.loadFailures.insert(u"t0"_qs, badFormat());
        h.play(order(8));
        QCoreApplication::processEvents();
        int steps = 0;
        const Duration took = advanceUntil(h, 10min, [&] {
            if (++steps % (everyS * 10) == 0)
                h.output.tellChanged();
            return h.now().track.id != u"t0"_qs;
        });
        QCOMPARE(h.now().track.id, u"t1"_qs);
        QCOMPARE(h.transitions.size(), 1);
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
        QVERIFY2(h.engine.count(u"load:t0"_qs) <= 5, qPrintable(QString::number(h.engine.count(u"load:t0"_qs))));
        QVERIFY2(took <= 120s, qPrintable(QStringLiteral("given up after %1 s")
                                              .arg(std::chrono::duration_cast<std::chrono::seconds>(took).count())));
    }

    // The watch of outputs ends while a track is parked for want of an output: the output query
    // answers that nothing can be told, and the monitor stops its own rechecks. Over the real
    // monitor, the parked track does not wait for good: the output is asked again at growing
    // delays (an output it then finds loads the track), and once nothing could be told for a while
    // the track is loaded anyway, the load telling whether it plays.
    void aParkedTrackLoadsAgainWhileTheOutputCannotBeTold_data()
    {
        QTest::addColumn<int>("foundAfterS");
        QTest::addColumn<int>("withinS");
        QTest::newRow("never told again") << -1 << 35;
        QTest::newRow("an output found 10 s later, nothing told") << 10 << 16;
    }
    void aParkedTrackLoadsAgainWhileTheOutputCannotBeTold()
    {
        QFETCH(int, foundAfterS);
        QFETCH(int, withinS);
        MonitoredOutput output;
        Harness h(true, false, [&output](Harness &self, NowPlayingDependencies &deps) {
            output.monitor = std::make_unique<AudioOutputMonitor>(output.platform, self.time);
            output.port = std::make_unique<MonitorAudioOutputPort>(*output.monitor, &output.platform);
            deps.output = output.port.get();
        });
        // As the device's player follows the monitor.
        auto last = std::make_shared<AudioOutputStatus>(output.monitor->value());
        QObject::connect(output.monitor.get(), &ValueNotifierBase::changed, output.monitor.get(),
                         [&output, &h, last] {
                             const AudioOutputStatus previous = std::exchange(*last, output.monitor->value());
                             h.controller->onAudioOutputChanged(previous, *last);
                         });
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        QCOMPARE(await(output.monitor->check(AudioOutputCheckReason::startup)), AudioOutputStatus::available);
        h.play(order(3));
        QCoreApplication::processEvents();
        h.snapshot(true, 1);
        QVERIFY(playing(h, u"t0"_qs));

        // The output goes: its stream is ended, and the track is parked until an output is there.
        output.platform.answer = AudioOutputStatus::unavailable;
        output.platform.tell();
        QCOMPARE(output.monitor->value(), AudioOutputStatus::unavailable);
        failMidTrack(h, 1, refusedBy(kEnded));
        QVERIFY(!h.controller->loadRetryPending());
        QCOMPARE(h.controller->impairment().value(), waitingForOutput(u"t0"_qs));
        const int loads = h.engine.count(u"load:t0"_qs);

        // The watch of outputs dies: from its next recheck on, nothing can be told.
        output.platform.answer = AudioOutputStatus::unknown;
        h.time.advance(AudioOutputMonitor::kRecheckInterval);
        QCoreApplication::processEvents();
        QCOMPARE(output.monitor->value(), AudioOutputStatus::unknown);
        QVERIFY(!output.monitor->recheckPending());
        const int queries = output.platform.queries;
        const MonotonicTime unknownAt = h.time.monotonicNow();
        const Duration took = advanceUntil(h, 120s, [&] {
            if (foundAfterS >= 0 && h.time.monotonicNow() - unknownAt >= std::chrono::seconds(foundAfterS))
                output.platform.answer = AudioOutputStatus::available;
            return playing(h, u"t0"_qs);
        });
        QVERIFY2(playing(h, u"t0"_qs), qPrintable(QStringLiteral("%1 loads of t0 since it was parked")
                                                       .arg(h.engine.count(u"load:t0"_qs) - loads)));
        QVERIFY2(took <= std::chrono::seconds(withinS),
                 qPrintable(QStringLiteral("loaded again %1 s after the output could not be told")
                                .arg(std::chrono::duration_cast<std::chrono::seconds>(took).count())));
        QCOMPARE(h.engine.count(u"load:t0"_qs), loads + 1);
        // Asked again at growing delays, not in a loop.
        QVERIFY2(output.platform.queries - queries <= 6,
                 qPrintable(QStringLiteral("%1 queries").arg(output.platform.queries - queries)));
        QCOMPARE(h.now().track.id, u"t0"_qs);
        QVERIFY(h.transitions.isEmpty());
    }

    void cleanupTestCase() { drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestNowPlayingOutputWaits)
#include "tst_now_playing_output_waits.moc"
