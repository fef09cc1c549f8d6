// The now-playing controller on virtual time against a scripted engine.

#include "core/async/spawn.h"
#include "features/player/data/session/media_action_availability.h"
#include "features/player/data/session/now_playing_controller.h"
#include "now_playing_harness.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QTest>

// Lets the data columns below carry this enum through QVariant. The macro specialises a Qt
// template, so it stands outside the namespaces and uses the qualified name.
Q_DECLARE_METATYPE(qavi::AudioOutputStatus)

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Keeps the order, so a comparison checks the sequence and not just which tracks are there.
QStringList ids(const QList<PlayerTrack> &tracks)
{
    QStringList out;
    for (const auto &t : tracks)
        out << t.id;
    return out;
}

using Outcome = SupportPlaybackApplicationOutcome;
using Reason = SupportPlaybackApplicationReason;

// A failed name look-up says nothing about the track itself: the controller keeps retrying it and
// does not give the track up.
std::exception_ptr unreachable()
{
    return std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("lookup")));
}

// A plain exception with no transport cause. The controller reports it as not retryable and, when
// the order has another track, gives up after the third failed load.
std::exception_ptr decoderError()
{
    return std::make_exception_ptr(std::runtime_error("decoder rejected the data"));
}

// The source of `trackId` in the selection `epoch`, of generation `generation`, as a failure names it.
AudioSourceFailure failedSource(const QString &trackId, qint64 epoch, qint64 generation)
{
    // A source is told apart by all three values: the epoch changes with each selection, and the
    // generation with each source opened within it.
    AudioSourceFailure source;
    source.trackId = trackId;
    source.selectionEpoch = epoch;
    source.sourceGeneration = generation;
    return source;
}

} // namespace

// Each test builds its own Harness, so no state passes between them. Virtual time moves only
// through advance(), and processEvents() is called where work may be waiting in the Qt event loop.
// A slot whose name ends in _data fills the rows for the slot of the same name, and QtTest runs it
// first.
class TestNowPlayingController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onlyTheLastOfTwoQuickRequestsPlays()
    {
        Harness h;
        // The gate has to be in place before play(), because the load starts within that call.
        auto gate = h.engine.holdLoad(QStringLiteral("a"));
        h.play({QStringLiteral("a"), QStringLiteral("x")});
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        h.play({QStringLiteral("b"), QStringLiteral("y")});
        // This one play belongs to b, which starts while the load of a is still held.
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        // Counted before a is released, so any late call for a, whether a play, a seek or another
        // load, would show as a difference.
        const int callsBefore = h.engine.calls.size();
        gate->setValue();
        // The first load stops at its re-check: nothing more reaches the engine.
        QCOMPARE(h.engine.calls.size(), callsBefore);
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QCOMPARE(h.controller->loadedTrackId(), std::optional<QString>(QStringLiteral("b")));
        QVERIFY(h.intentSignal.playing());
        // A context played directly counts as a channel chosen by hand.
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::manualChannel);
    }

    void aPausedLoadLoadsWithoutPlaying()
    {
        Harness h;
        // Starts as true so that the false checked below can only come from applyContext.
        bool answer = true;
        // A coroutine lambda keeps its captures in the lambda object, which is gone at the end of
        // this statement. Passing everything as parameters puts the values into the coroutine's
        // own frame instead.
        [](Harness &harness, bool &out, PlaybackContext c, PlaybackSlotAdmission admission) -> Task<> {
            auto work = harness.controller->applyContext(std::move(c), std::move(admission), PlaybackIntent::paused);
            out = co_await std::move(work);
        }(h, answer, context({QStringLiteral("a")}), PlaybackSlotAcquired{QStringLiteral("s")});
        // The answer tells whether playback was started, so a context applied as paused gives
        // false although its load succeeded.
        QVERIFY(!answer);
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 0);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.controller->loadedTrackId(), std::optional<QString>(QStringLiteral("a")));
        // The admission was handed in with the context, so the slot service has nothing to be
        // asked.
        QVERIFY(h.slots.requests.isEmpty());
        // Resuming a loaded track only admits and plays.
        h.controller->resume();
        // Still the first load: the source was kept while paused, and resuming adds a play and no
        // load.
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 1);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
    }

    void aCachedStartWaitsTheGraceThenALateDenialStopsIt()
    {
        Harness h;
        // Without an immediate answer the request waits in pending, which is what lets the grace
        // period run.
        h.slots.immediate.reset();
        h.offline.available << QStringLiteral("a");
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 0);
        // The grace is 1500 ms: at 1499 ms nothing has loaded, and one millisecond later the
        // cached track starts without an answer.
        h.time.advance(1499ms);
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 0);
        h.time.advance(1ms);
        QVERIFY(h.logged(QStringLiteral("playback slot pending for cached a; starting anyway")));
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        QVERIFY(h.now().offlineAvailable);
        // The denial comes after playback began. It is authoritative, so it pauses the track and
        // marks it failed instead of being ignored as too late.
        h.slots.pending.first()->setValue(
            PlaybackSlotAuthoritativeDenied{std::make_exception_ptr(std::runtime_error("no seats"))});
        QVERIFY(h.logged(QStringLiteral("playback slot denied for a")));
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
        QVERIFY(!h.controller->loadRetryPending());
        // Long enough for the ordinary retries, which would come 15, 45 and 90 seconds after a
        // failed load; a denied track gets none of them.
        h.time.advance(120s);
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 1);
    }

    void aLateDenialDuringTheEngineLoadPreventsPlay()
    {
        Harness h;
        h.slots.immediate.reset();
        h.offline.available << QStringLiteral("a");
        // Held so that the denial can arrive between the start of the load and the play that would
        // follow it.
        auto gate = h.engine.holdLoad(QStringLiteral("a"));
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // Passes the grace exactly, so the load has begun but waits at its gate.
        h.time.advance(1500ms);
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        h.slots.pending.first()->setValue(
            PlaybackSlotAuthoritativeDenied{std::make_exception_ptr(std::runtime_error("no seats"))});
        // The load now succeeds, yet no play may follow: the admission has to be looked at again
        // after the wait, not only before it.
        gate->setValue();
        QCOMPARE(h.engine.count(QStringLiteral("play")), 0);
        QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
        QVERIFY(!h.controller->loadRetryPending());
    }

    void aTransientSlotFailureStartsAnyway()
    {
        Harness h;
        // A transient failure is an answer, so there is no grace to wait out, and unlike a denial
        // it does not stop the track. The track is not cached here, so the start does not depend
        // on an offline copy either.
        h.slots.immediate = PlaybackSlotTransientFailure{std::make_exception_ptr(std::runtime_error("timeout"))};
        h.play({QStringLiteral("a")});
        QVERIFY(h.logged(QStringLiteral("playback slot unavailable for a; starting anyway")));
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
    }

    void aMissingOutputFailsThePreflightAndParksTheTrack()
    {
        Harness h;
        // The known status and the answer of a fresh check are set apart. Both say unavailable, so
        // the one check made before loading confirms the loss.
        h.output.current = AudioOutputStatus::unavailable;
        h.output.checkAnswer = AudioOutputStatus::unavailable;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(h.output.checks, 1);
        QVERIFY(h.logged(QStringLiteral("no active audio output device")));
        // The preflight stops the request before the engine is asked for anything, so this failure
        // costs no load.
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 0);
        QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.controller->impairment().value(),
                 std::optional<PlaybackImpairment>(
                     AudioOutputImpairment{QStringLiteral("a"), AudioOutputImpairmentReason::noOutputDevice}));
        // A parked track waits for the output and not for a timer.
        QVERIFY(!h.controller->loadRetryPending());
        // Set before the change is announced, so that the new attempt's preflight finds an output.
        h.output.current = AudioOutputStatus::available;
        h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
        // Plays at once: no load had failed before, so there is no spacing to wait out.
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        QVERIFY(!h.controller->impairment().value());
    }

    // A load that fails while the output is gone (the deck says only that a plug-in is missing, or
    // the output refused it) parks the track instead of retrying it; once the output is back the
    // track loads again with nothing pressed. A load that failed for another reason with the output
    // present still waits for its retry, which runs when an output comes back. Either way the new
    // load keeps a second from the failed one, as loads for the output always do.
    void aLoadThatFailsForWantOfTheOutput_data()
    {
        // outputRefused picks the kind of error, knownOutput is what status() says when the load
        // fails, and checked is what a fresh check answers. A parked track has no retry timer; the
        // other rows keep one.
        QTest::addColumn<bool>("outputRefused");
        QTest::addColumn<AudioOutputStatus>("knownOutput");
        QTest::addColumn<AudioOutputStatus>("checked");
        QTest::addColumn<bool>("parked");
        QTest::newRow("no output known") << false << AudioOutputStatus::unavailable << AudioOutputStatus::unavailable << true;
        // The error speaks of a missing plug-in and not of the output, so parking this row rests
        // on the output status alone.
        QTest::newRow("the output refused it, none there")
            << true << AudioOutputStatus::available << AudioOutputStatus::unavailable << true;
        QTest::newRow("the output refused it, still there")
            << true << AudioOutputStatus::available << AudioOutputStatus::available << false;
        QTest::newRow("a broken track, output there")
            << false << AudioOutputStatus::available << AudioOutputStatus::available << false;
    }
    void aLoadThatFailsForWantOfTheOutput()
    {
        QFETCH(bool, outputRefused);
        QFETCH(AudioOutputStatus, knownOutput);
        QFETCH(AudioOutputStatus, checked);
        QFETCH(bool, parked);
        Harness h;
        h.engine.loadFailures.insert(
            QStringLiteral("a"),
            outputRefused ? std::make_exception_ptr(AudioPlayerError(AudioPlayerError::Kind::output, u"refused"_qs))
                          : std::make_exception_ptr(AudioPlayerError(AudioPlayerError::Kind::format,
                                                                     u"Your GStreamer installation is missing a plug-in."_qs)));
        // The hold lets the preflight pass while the output is still there. Without it the request
        // would be stopped before its load, and there would be no load failure to test.
        const auto loading = h.engine.holdLoad(QStringLiteral("a"));
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // The output goes while the load runs: the preflight saw it, the failure finds it gone.
        h.output.current = knownOutput;
        h.output.checkAnswer = checked;
        loading->setValue();
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        // Parking and a pending retry exclude each other in these rows, though both leave the
        // player paused.
        QCOMPARE(h.controller->loadRetryPending(), !parked);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);

        // Cleared so that the second load succeeds; otherwise the play count below would stay at
        // zero.
        h.engine.loadFailures.clear();
        h.output.current = AudioOutputStatus::available;
        h.controller->onAudioOutputChanged(checked, AudioOutputStatus::available);
        QCoreApplication::processEvents();
        // The first load failed at time zero, so 999 ms is one short of the second that has to lie
        // between them, and the step after it brings the load.
        h.time.advance(999ms);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        h.time.advance(1ms);
        QCoreApplication::processEvents();
        // One further load, in the parked rows as in those with a retry pending: the returning
        // output uses up the retry, so the two do not both load.
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 2);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QVERIFY(!h.controller->loadRetryPending());
    }

    // A refusal that clears within a few seconds costs the track nothing: it plays at its next try.
    void anOutputThatRefusesForAMomentPlaysTheTrackSoon()
    {
        // The second argument takes the host route away, so the refusal is the player's own to
        // deal with.
        Harness h(true, false);
        h.engine.loadFailures.insert(
            u"a"_qs, std::make_exception_ptr(AudioPlayerError(AudioPlayerError::Kind::output,
                                                              u"the audio output accepts no audio: not-negotiated"_qs)));
        h.output.current = AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::available;
        h.play({u"a"_qs, u"b"_qs});
        QCoreApplication::processEvents();
        // The second try comes within one second and is refused as well, since the failure is
        // still set.
        h.time.advance(1s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:a"_qs), 2);
        h.engine.loadFailures.clear();
        // The third try comes within two more seconds, 3 s after the first. A decoder failure
        // would have waited 15 s for its second try alone.
        h.time.advance(2s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:a"_qs), 3);
        QCOMPARE(h.engine.count(u"play"_qs), 1);
        QCOMPARE(h.now().track.id, u"a"_qs);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QVERIFY(!h.controller->loadRetryPending());
    }

    // A track whose load gets as far as its start and then fails there, every time, is retried and
    // then given up like one whose load fails: a load counts as done only once it started.
    void aTrackWhoseEveryStartFailsIsGivenUp()
    {
        Harness h(true, false);
        // Thrown once and then cleared, so it has to be set again before each try. The load itself
        // succeeds each time.
        h.engine.playFailure = decoderError();
        h.play({u"a"_qs, u"b"_qs});
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:a"_qs), 1);
        QVERIFY(h.controller->loadRetryPending());
        h.engine.playFailure = decoderError();
        // The retries follow the same steps as failed loads: 15 s after the first failure and 30 s
        // after the second, so the loads run at 0, 15 and 45 s.
        h.time.advance(15s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:a"_qs), 2);
        h.engine.playFailure = decoderError();
        h.time.advance(30s);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(u"load:a"_qs), 3);
        // The third failed start ends the track's chances. The failure was used up by that start,
        // so b plays without further setup.
        QCOMPARE(h.now().track.id, u"b"_qs);
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
        QCOMPARE(h.engine.count(u"load:b"_qs), 1);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QVERIFY(!h.controller->loadRetryPending());
    }

    // The output goes mid-track (its sink unplugged): the deck's stream is refused. The track is
    // not dead: whatever the length of the order it waits, parked, for the output, and plays again
    // when the output is back (a recovery that starts it again on nothing gives it up first; once
    // the monitor knows the output is gone no recovery starts). A pause while the output is away
    // (the schedule, the media controls, a support session) holds: the return starts nothing, and a
    // later Play plays.
    void aTrackWhoseOutputWentMidTrack_data()
    {
        // goneKnown tells whether status() already reports the loss when the failure arrives. An
        // empty pausedBy means that nobody pauses while the output is away.
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<bool>("goneKnown");
        QTest::addColumn<QString>("pausedBy");
        const QStringList one{u"a"_qs};
        const QStringList three{u"a"_qs, u"b"_qs, u"c"_qs};
        QTest::newRow("one track, the recovery gives it up") << one << false << QString();
        QTest::newRow("three tracks, the recovery gives it up") << three << false << QString();
        QTest::newRow("one track, the output known gone") << one << true << QString();
        QTest::newRow("one track, the schedule's gap pauses it while away") << one << false << u"schedule"_qs;
        QTest::newRow("three tracks, paused from the media controls while away") << three << true << u"media"_qs;
        QTest::newRow("one track, paused by a support session while away") << one << true << u"support"_qs;
    }
    void aTrackWhoseOutputWentMidTrack()
    {
        QFETCH(QStringList, order);
        QFETCH(bool, goneKnown);
        QFETCH(QString, pausedBy);
        Harness h(true, false);
        // Recovery is tried and reported as used up. For a broken track that would mean moving on
        // to the next one; here the missing output has to hold the player on a.
        h.engine.recoverAnswer = PlaybackIncidentDisposition::exhausted;
        h.play(order);
        // Tells the controller that generation 1 is playing, so the failure below names the
        // current source.
        h.snapshot(true, 1);
        QCOMPARE(h.engine.count(u"load:a"_qs), 1);
        // It plays a while before the output goes.
        h.time.advance(30s);
        // When the loss is not yet known the status still says available, and only a fresh check
        // reveals it.
        h.output.current = goneKnown ? AudioOutputStatus::unavailable : AudioOutputStatus::available;
        h.output.checkAnswer = AudioOutputStatus::unavailable;
        const AudioSourceFailure source = failedSource(u"a"_qs, h.controller->selectionEpoch(), 1);
        const auto refused = std::make_exception_ptr(
            AudioPlayerError(AudioPlayerError::Kind::output, u"pa_stream_writable_size() failed: Entity killed"_qs));
        // The refusal arrives wrapped in a PlaybackSourceFailure, which also carries the source it
        // belongs to.
        h.engine.failures.add({u"a"_qs, source.selectionEpoch,
                               std::make_exception_ptr(PlaybackSourceFailure(refused, nullptr, source)), source, {}});
        QCoreApplication::processEvents();
        // A loss already known leaves recovery nothing to play on, so the engine is not asked at
        // all.
        QCOMPARE(h.engine.count(u"recover"_qs), goneKnown ? 0 : 1);
        QCOMPARE(h.now().track.id, u"a"_qs);
        // Counts the loads of all tracks: even with b and c waiting in the order, none of them is
        // tried.
        QCOMPARE(h.engine.count(u"load:"_qs), 1);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QVERIFY(!h.now().isAudible);
        QVERIFY(!h.controller->loadRetryPending());
        QCOMPARE(h.controller->impairment().value(),
                 std::optional<PlaybackImpairment>(
                     AudioOutputImpairment{u"a"_qs, AudioOutputImpairmentReason::noOutputDevice}));

        // The player already shows paused, so this pause changes nothing visible. It shows only in
        // what the returning output does, and it has to be remembered from whichever of the three
        // ways it came.
        if (pausedBy == u"schedule") {
            h.controller->pause();
        } else if (pausedBy == u"media") {
            h.engine.mediaActions.add(PlayerMediaAction::pause);
        } else if (pausedBy == u"support") {
            TaskProbe<Outcome> probe(h.controller->applySupportPlaybackCommand(SupportPlaybackPause{}));
            QCoreApplication::processEvents();
            QVERIFY(probe.succeeded());
            QCOMPARE(*probe.value(), Outcome::applied());
        }
        QCoreApplication::processEvents();
        // Taken after the pause and before the return, so the differences below belong to the
        // return or to the later Play alone.
        const int loads = h.engine.count(u"load:"_qs);
        const int plays = h.engine.count(u"play"_qs);

        // No time passes between the loss and the return. The one load so far is 30 s old, well
        // beyond the one-second spacing, so the track may load at once.
        h.output.current = AudioOutputStatus::available;
        h.controller->onAudioOutputChanged(AudioOutputStatus::unavailable, AudioOutputStatus::available);
        QCoreApplication::processEvents();
        if (!pausedBy.isEmpty()) {
            QCOMPARE(h.engine.count(u"load:"_qs), loads);
            QCOMPARE(h.engine.count(u"play"_qs), plays);
            QCOMPARE(h.now().intent, PlaybackIntent::paused);
            // Two minutes would bring out any retry left running behind the pause.
            h.time.advance(120s);
            QCOMPARE(h.engine.count(u"load:"_qs), loads);
            // Someone asks for music again, which ends the hold of the earlier pause.
            h.controller->togglePlay();
            QCoreApplication::processEvents();
        }
        QCOMPARE(h.now().track.id, u"a"_qs);
        // One new load of a either way, started by the output's return or by the Play. The old
        // source died with the output, so a play without a load would not be enough.
        QCOMPARE(h.engine.count(u"load:a"_qs), loads + 1);
        QCOMPARE(h.engine.count(u"load:"_qs), loads + 1);
        QCOMPARE(h.engine.count(u"play"_qs), plays + 1);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        // The new source reports sound, and by then the impairment shown to the user has to be
        // gone.
        h.snapshot(true, 1);
        QVERIFY(h.now().isAudible);
        QVERIFY(!h.controller->impairment().value());
    }

    void failureTextsReachTheLogRedacted()
    {
        Harness h;
        h.engine.loadFailures.insert(
            QStringLiteral("a"),
            std::make_exception_ptr(std::runtime_error(
                "GET https://cdn.example/a.enc?sig=s3cr3t-signature failed; sent Bearer abc.def-token-xyz")));
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // Points into the list of records, so it stays valid only while nothing more is logged;
        // the checks below log nothing.
        const LogRecord *failure = nullptr;
        for (const auto &record : h.log.sink.records) {
            if (record.message == u"track load failed for a")
                failure = &record;
            // Each record is searched, message and error alike, because the same failure text may
            // be passed on by more than one message.
            QVERIFY(!record.message.contains(u"s3cr3t") && !record.error.value_or(QString()).contains(u"s3cr3t"));
            QVERIFY(!record.error.value_or(QString()).contains(u"abc.def-token-xyz"));
        }
        QVERIFY(failure);
        // Checks that the text arrived with its parts masked. Dropping the whole error would also
        // pass the searches above, but would leave nothing to diagnose with.
        QVERIFY(failure->error.value_or(QString()).contains(u"https://cdn.example/a.enc?<redacted>"));
        QVERIFY(failure->error.value_or(QString()).contains(u"Bearer <redacted>"));
    }

    void thePlayReportCountsListenedTimeOnce()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true);
        // Clock and playhead move together by one second, since listened time needs both: a
        // playhead that moves without time passing does not count in full.
        for (int s = 1; s <= 14; ++s) {
            h.time.advance(1s);
            h.engine.positions.add(Duration(std::chrono::seconds(s)));
        }
        // Brings the total to 14.9 s, just under the 15 s at which a play is reported.
        h.time.advance(900ms);
        h.engine.positions.add(Duration(14900ms));
        QVERIFY(h.reports.plays.isEmpty());
        h.time.advance(100ms);
        h.engine.positions.add(Duration(15s));
        // Reported as soon as the total reaches 15 s, while the track still plays, and not at its
        // end.
        QCOMPARE(h.reports.plays.size(), 1);
        QCOMPARE(h.reports.plays[0].trackId, QStringLiteral("a"));
        QCOMPARE(h.reports.plays[0].listenedMs, qint64(15000));
        QCOMPARE(h.reports.plays[0].sessionId, QStringLiteral("session-1"));
        // The end of the track finds the play already reported and adds no second report; it only
        // moves on to b.
        h.complete();
        QCOMPARE(h.reports.plays.size(), 1);
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
    }

    void aSeekDoesNotCountAsListened()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.time.advance(2s);
        h.engine.positions.add(Duration(2s));
        // Two seconds are listened so far. The jump to 120 s must not be added, so the next report
        // at 121 s brings the total to 3 s and not to 121 s.
        h.controller->seek(120s);
        h.time.advance(1s);
        h.engine.positions.add(Duration(121s));
        QVERIFY(h.reports.plays.isEmpty());
        // A position reported late from a seek the engine made on its own adds no more than the time passed.
        h.time.advance(1s);
        // The playhead moves 49 s while the clock moves one, so at most one second counts and the
        // total stays near 4 s, below the 15 s needed.
        h.engine.positions.add(Duration(170s));
        QVERIFY(h.reports.plays.isEmpty());
        // A skip before 15 s of listening reports nothing.
        h.controller->next();
        QVERIFY(h.reports.plays.isEmpty());
        // Ending the controller must not turn the few seconds gathered into a report.
        h.controller.reset();
        QVERIFY(h.reports.plays.isEmpty());
    }

    void disposalReportsAPlayInProgress()
    {
        Harness h;
        h.play({QStringLiteral("a")});
        for (int s = 1; s <= 20; ++s) {
            h.time.advance(1s);
            h.engine.positions.add(Duration(std::chrono::seconds(s)));
        }
        // The report came at 15 s, within the loop; the 5 s after it added nothing.
        QCOMPARE(h.reports.plays.size(), 1);
        // Disposal finds a track in progress that was already reported, and must not report it
        // again.
        h.controller->dispose();
        QCOMPARE(h.reports.plays.size(), 1);
    }

    void successors_data()
    {
        // nextLoop is the order already drawn for the following round. Only the shuffled row fills
        // it.
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("loopAll");
        QTest::addColumn<bool>("shuffle");
        QTest::addColumn<QStringList>("nextLoop");
        QTest::addColumn<QStringList>("expected");
        const QStringList abcd{"a", "b", "c", "d"};
        QTest::newRow("loop off: the tail") << abcd << "b" << false << false << QStringList{} << QStringList{"c", "d"};
        QTest::newRow("loop off at the end") << abcd << "d" << false << false << QStringList{} << QStringList{};
        // After c comes d, then the list starts over with a and b. It stops before c, because the
        // current track is not its own successor.
        QTest::newRow("loop all wraps to the first")
            << abcd << "c" << true << false << QStringList{} << QStringList{"d", "a", "b"};
        // The rest of this round is d. The next round b, d, a, c then adds b and a, leaving out d,
        // which is listed already, and c, which is playing.
        QTest::newRow("shuffled loop runs into the next order")
            << abcd << "c" << true << true << QStringList{"b", "d", "a", "c"} << QStringList{"d", "b", "a"};
        QTest::newRow("one track never succeeds itself")
            << QStringList{"a"} << "a" << true << false << QStringList{} << QStringList{};
        // A current track that is not in the order gives no place to count from, so the list is
        // empty even with the loop on.
        QTest::newRow("unknown current") << abcd << "z" << true << false << QStringList{} << QStringList{};
    }
    void successors()
    {
        QFETCH(QStringList, order);
        QFETCH(QString, current);
        QFETCH(bool, loopAll);
        QFETCH(bool, shuffle);
        QFETCH(QStringList, nextLoop);
        QFETCH(QStringList, expected);
        QList<PlayerTrack> orderTracks, nextTracks;
        for (const auto &id : order)
            orderTracks << track(id);
        for (const auto &id : nextLoop)
            nextTracks << track(id);
        // Works on its arguments alone, so the test needs neither a controller nor an engine.
        QCOMPARE(ids(NowPlayingController::deriveSuccessors(orderTracks, current, loopAll, shuffle, nextTracks)),
                 expected);
    }

    void navigationAtTheEnds()
    {
        Harness h;
        // The list names a twice. The play order keeps the first and drops the second, so each id
        // stands for one place.
        h.play({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")});
        QCOMPARE(ids(h.controller->playOrder()), (QStringList{"a", "b", "c"}));
        // Loop all: previous on the first track selects the last.
        h.controller->previous();
        // The loop is on by default, which lets previous wrap from the first track to the last.
        QCOMPARE(h.now().track.id, QStringLiteral("c"));
        QCOMPARE(h.transitions.last().toString(), QStringLiteral("PlayerTransitionEvent(explicitSkip, #1, a -> c)"));
        h.controller->setLoopAll(false);
        // With the loop off there is nothing after c, so the request leaves the selection alone.
        h.controller->next();
        QCOMPARE(h.now().track.id, QStringLiteral("c"));
        // The last track completes with loop off: the player halts there and gives the slot back.
        h.snapshot(true);
        h.complete();
        QCOMPARE(h.now().track.id, QStringLiteral("c"));
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // The order is finished and not merely paused, so the slot is given up, once.
        QCOMPARE(h.slots.ends, 1);
        h.controller->jumpToTrack(QStringLiteral("a"));
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::queueSelection);
        // The mirror of the case above: with the loop off, previous on the first track has nowhere
        // to go.
        h.controller->previous();
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        // Selecting the current track emits no event.
        const auto events = h.transitions.size();
        // A transition event means a change of track, so listeners hear nothing when the track
        // stays the same.
        h.controller->jumpToTrack(QStringLiteral("a"));
        QCOMPARE(h.transitions.size(), events);
    }

    void aShuffledWrapNeverRepeatsTheLastTrack()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // Shuffling starts from the playing track, so turning it on does not interrupt the music.
        h.controller->setShuffle(true);
        QCOMPARE(h.controller->playOrder().first().id, QStringLiteral("a"));
        // The order is random, so one wrap proves little. If three tracks were drawn freely, the
        // last would come first again in one wrap of three; 20 wraps would miss that only about 3
        // times in 10000.
        for (int loop = 0; loop < 20; ++loop) {
            // Copied before the round is played, because the wrap puts a new order in its place.
            const auto order = h.controller->playOrder();
            QCOMPARE(h.now().track.id, order.first().id);
            const auto projected = *h.registry.latest();
            for (int i = 1; i < order.size(); ++i) {
                h.snapshot(true);
                h.complete();
                QCOMPARE(h.now().track.id, order[i].id);
            }
            // Before the wrap, the projection already lists the next loop's first tracks.
            const auto last = *h.registry.latest();
            QVERIFY(!last.successors.isEmpty());
            // The next round is drawn before this one ends, so the last track can be kept from its
            // first place.
            QVERIFY(last.successors.first().id != order.last().id);
            Q_UNUSED(projected);
            h.snapshot(true);
            h.complete();
            QVERIFY(h.now().track.id != order.last().id);
            // The track announced beforehand is the one that plays. Drawing the order afresh at
            // the wrap would break what was prepared from the projection.
            QCOMPARE(h.now().track.id, last.successors.first().id);
        }
        // Returns to the order the tracks came in, whatever the last shuffle was.
        h.controller->setShuffle(false);
        QCOMPARE(ids(h.controller->playOrder()), (QStringList{"a", "b", "c"}));
    }

    void aCrossfadeDueIsCommittedOnlyWhenItMatches()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // A due names the queue generation it was planned for, and the current one is needed to
        // make the three wrong dues below differ in a single value each.
        const auto projection = *h.registry.latest();
        const qint64 epoch = h.controller->selectionEpoch();
        // A due from an older queue generation is ignored.
        h.engine.dues.add({QStringLiteral("a"), epoch, QStringLiteral("b"), projection.generation - 1});
        // So is one for another successor, and one of an older selection.
        h.engine.dues.add({QStringLiteral("a"), epoch, QStringLiteral("c"), projection.generation});
        h.engine.dues.add({QStringLiteral("a"), epoch - 1, QStringLiteral("b"), projection.generation});
        QCOMPARE(h.engine.count(QStringLiteral("commit:")), 0);
        // Track, epoch, successor and queue generation all match now. The epoch is raised before
        // the engine is asked, so the commit carries epoch + 1.
        h.engine.dues.add({QStringLiteral("a"), epoch, QStringLiteral("b"), projection.generation});
        QCOMPARE(h.engine.calls.last(), QStringLiteral("commit:b@%1").arg(epoch + 1));
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
        // The next track is already sounding in the engine, so it counts as ready and loaded
        // without a load or a snapshot.
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        QCOMPARE(h.controller->loadedTrackId(), std::optional<QString>(QStringLiteral("b")));
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::naturalCompletion);
        QCOMPARE(h.registry.latest()->currentTrackId, std::optional<QString>(QStringLiteral("b")));
    }

    void aFailedCommitRollsTheEpochBack()
    {
        Harness h;
        // The engine accepts the request and then reports that the crossfade did not take place.
        h.engine.commitAnswer = false;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        const qint64 epoch = h.controller->selectionEpoch();
        h.engine.dues.add({QStringLiteral("a"), epoch, QStringLiteral("b"), h.registry.latest()->generation});
        // The commit took epoch + 1; after the rollback the ordinary selection takes epoch + 1 again.
        const auto commit = h.engine.calls.indexOf(QStringLiteral("commit:b@%1").arg(epoch + 1));
        QVERIFY(commit >= 0);
        // With an epoch of 7 the calls read commit:b@8 and then crossfade:b@8. Without the
        // rollback the second would carry 9.
        QCOMPARE(h.engine.calls.at(commit + 1), QStringLiteral("crossfade:b@%1").arg(epoch + 1));
        // The ordinary selection offers a crossfade first; that is declined as well, so b is
        // loaded.
        QCOMPARE(h.engine.count(QStringLiteral("load:b")), 1);
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
    }

    void aCrossfadedSelectionSkipsTheLoad()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // Set after the first selection, so the one load counted below is known to be that of a.
        h.engine.crossfadeAnswer = true;
        h.controller->next();
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 1);
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
        // A crossfaded track counts as audible at once, before any snapshot has said so.
        QVERIFY(h.now().isAudible);
    }

    void loadRetries_data()
    {
        QTest::addColumn<int>("tracks");
        QTest::addColumn<bool>("dns");
        // The waits grow by 15 s up to a minute: 15, 30, 45, 60, 60 and so on. Added up they give
        // loads at 0, 15, 45, 90, 150, 210 and 270 s.
        QTest::addColumn<QList<qint64>>("loadsAt");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("decoder failure, five tracks: two retries then a skip")
            << 5 << false << QList<qint64>{0, 15, 45} << true;
        // The same failure that costs a track its place among five is retried without end here,
        // because there is no other track to move to.
        QTest::newRow("decoder failure, one track: retries for ever")
            << 1 << false << QList<qint64>{0, 15, 45, 90, 150, 210, 270} << false;
        // A failed look-up would hit the next track as well, so skipping gains nothing and the
        // player stays on this one.
        QTest::newRow("name look-up failure: retries for ever")
            << 5 << true << QList<qint64>{0, 15, 45, 90, 150, 210, 270} << false;
    }
    void loadRetries()
    {
        QFETCH(int, tracks);
        QFETCH(bool, dns);
        QFETCH(QList<qint64>, loadsAt);
        QFETCH(bool, skipped);
        Harness h;
        QStringList names;
        for (int i = 0; i < tracks; ++i)
            names << QStringLiteral("t%1").arg(i);
        h.engine.loadFailures.insert(
            QStringLiteral("t0"),
            dns ? std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("lookup")))
                : decoderError());
        h.play(names);
        // Ends between the load at 270 s and the one due at 330 s, so the lists are complete and
        // no load falls on the edge.
        h.time.advance(280s);
        QCOMPARE(h.engine.loadTimes.value(QStringLiteral("t0")), loadsAt);
        QCOMPARE(h.engine.loadTimes.contains(QStringLiteral("t1")), skipped);
        if (skipped) {
            QCOMPARE(h.now().track.id, QStringLiteral("t1"));
            QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
        } else {
            const auto impairment = std::get<SourceLoadImpairment>(*h.controller->impairment().value());
            // This flag tells whether the cause may pass by itself, not whether a retry is
            // planned: a lone track with a decoder failure is still retried while it reads false.
            QCOMPARE(impairment.retryable, dns);
            QCOMPARE(impairment.transportFailureKind,
                     dns ? TransportFailureKind::dnsFailure : TransportFailureKind::other);
        }
    }

    void aRestoredConnectionRetriesAtOnce()
    {
        Harness h;
        h.engine.loadFailures.insert(QStringLiteral("a"), std::make_exception_ptr(TransportFailure(
                                                              QNetworkReply::HostNotFoundError, QStringLiteral("x"))));
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // Five seconds in, well before the first retry at 15 s, so the second load can only come
        // from the restored connection.
        h.time.advance(5s);
        h.engine.loadFailures.remove(QStringLiteral("a"));
        h.controller->onConnectivityRestored();
        QCOMPARE(h.engine.loadTimes.value(QStringLiteral("a")), (QList<qint64>{0, 5}));
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        // The early load replaces the waiting retry. Left in place, the timer would load the
        // playing track again at 15 s.
        QVERIFY(!h.controller->loadRetryPending());
        // A decoder failure is not helped by the network.
        h.engine.loadFailures.insert(QStringLiteral("b"), decoderError());
        h.controller->next();
        h.controller->onConnectivityRestored();
        QCOMPARE(h.engine.loadTimes.value(QStringLiteral("b")).size(), 1);
        // The retry of b stays on its timer: the event neither used it up nor cancelled it.
        QVERIFY(h.controller->loadRetryPending());
    }

    void theStallWatchdogFailsAFrozenPlayhead()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // One position report starts the watchdog and gives it a place to compare with; no further
        // report follows.
        h.engine.positions.add(Duration(1s));
        QVERIFY(h.controller->stallWatchdogRunning());
        // At exactly 30 s the track still counts as playing. The failure shows at the next look,
        // which has happened by 45 s.
        h.time.advance(30s);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        h.time.advance(15s);
        QVERIFY(h.logged(QStringLiteral("playhead of a has not moved in 30s")));
        QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
        // A stall is treated like a failed load, so the usual first wait of 15 s follows and the
        // second load comes at 60 s.
        QVERIFY(h.controller->loadRetryPending());
        h.time.advance(15s);
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 2);
    }

    void aMovingOrPausedPlayheadNeverStalls()
    {
        Harness h;
        h.play({QStringLiteral("a")});
        // A minute is longer than a frozen playhead would be allowed, so the track survives only
        // because each report moves it on.
        for (int s = 1; s <= 60; ++s) {
            h.time.advance(1s);
            h.engine.positions.add(Duration(std::chrono::seconds(s)));
        }
        // No snapshot was sent, so the state is still the one set by the load. What matters is
        // that it is not failed.
        QCOMPARE(h.now().processing, PlaybackProcessingState::loading);
        h.controller->pause();
        QVERIFY(!h.controller->stallWatchdogRunning());
        // A paused playhead stands still by nature, so the watchdog must stop with the pause
        // instead of counting these ten minutes.
        h.time.advance(600s);
        QVERIFY(!h.logged(QStringLiteral("has not moved")));
    }

    void oneRecoveryPerSourceThenTheDeadTrackIsSkipped()
    {
        Harness h;
        // Keeps the recovery unfinished, which leaves room to send the events that arrive while it
        // runs.
        h.engine.recoverGate = std::make_shared<Promise<std::optional<PlaybackIncidentOutcome>>>();
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true, 4);
        const AudioSourceFailure source = failedSource(QStringLiteral("a"), h.controller->selectionEpoch(), 4);
        EngineTrackFailure failure{QStringLiteral("a"), source.selectionEpoch, decoderError(), source, {}};
        h.engine.failures.add(failure);
        // The same source reported dead twice: the running recovery covers both, so the engine is
        // asked once.
        h.engine.failures.add(failure);
        QCOMPARE(h.engine.count(QStringLiteral("recover")), 1);
        QVERIFY(h.logged(QStringLiteral("playback of a died mid-track")));
        // Completions are ignored while the recovery runs.
        h.complete(4);
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        // The source cannot be saved, so the order moves on, and the cause of the transition tells
        // this apart from a natural end.
        h.engine.recoverGate->setValue(
            PlaybackIncidentOutcome{source, PlaybackIncidentDisposition::exhausted, {}});
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
        QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
        QCOMPARE(h.engine.count(QStringLiteral("load:b")), 1);
    }

    void aRecoveredSourceKeepsPlaying()
    {
        Harness h;
        h.engine.recoverGate = std::make_shared<Promise<std::optional<PlaybackIncidentOutcome>>>();
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true, 1);
        const AudioSourceFailure source = failedSource(QStringLiteral("a"), h.controller->selectionEpoch(), 1);
        h.engine.failures.add({QStringLiteral("a"), source.selectionEpoch, decoderError(), source, {}});
        // Snapshots of the failed source no longer count; a newer source's do.
        h.engine.snapshots.add({QStringLiteral("a"), source.selectionEpoch, PlaybackProcessingState::buffering,
                                false, 1});
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        h.engine.recoverGate->setValue(PlaybackIncidentOutcome{source, PlaybackIncidentDisposition::recovered, {}});
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        h.engine.snapshots.add({QStringLiteral("a"), source.selectionEpoch, PlaybackProcessingState::buffering,
                                false, 2});
        QCOMPARE(h.now().processing, PlaybackProcessingState::buffering);
    }

    void aTrackRecoversOncePerSelection_data()
    {
        QTest::addColumn<QStringList>("order");
        // The engine reports the recovered source's death once more after the restart.
        QTest::addColumn<bool>("lateReport");
        QTest::newRow("order of two") << QStringList{u"a"_qs, u"b"_qs} << false;
        QTest::newRow("order of one") << QStringList{u"a"_qs} << false;
        QTest::newRow("order of two, a late report of the recovered source") << QStringList{u"a"_qs, u"b"_qs} << true;
        QTest::newRow("order of one, a late report of the recovered source") << QStringList{u"a"_qs} << true;
    }
    void aTrackRecoversOncePerSelection()
    {
        QFETCH(QStringList, order);
        QFETCH(bool, lateReport);
        Harness h;
        // The engine reports success each time it is asked, so the limit tested here is the
        // controller's own.
        h.engine.recoverAnswer = PlaybackIncidentDisposition::recovered;
        h.play(order);
        // Reads the epoch when called, so the same helper also names the right source after a new
        // selection further down.
        const auto dies = [&h](qint64 generation) {
            const AudioSourceFailure source = failedSource(u"a"_qs, h.controller->selectionEpoch(), generation);
            h.engine.failures.add({u"a"_qs, source.selectionEpoch, decoderError(), source, {}});
        };
        h.snapshot(true, 1);
        dies(1);
        QCOMPARE(h.engine.count(u"recover"_qs), 1);
        QCOMPARE(h.now().track.id, u"a"_qs);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        // The restarted source makes itself known as generation 2, which is what turns a report
        // about generation 1 into a late one.
        h.snapshot(true, 2);
        if (lateReport) {
            // The source that was recovered, named again while its successor plays: already
            // dealt with, so the track neither starts over nor gives way.
            const auto transitions = h.transitions.size();
            dies(1);
            QCOMPARE(h.engine.count(u"recover"_qs), 1);
            QCOMPARE(h.now().track.id, u"a"_qs);
            QCOMPARE(h.now().intent, PlaybackIntent::playing);
            QVERIFY(h.now().processing != PlaybackProcessingState::failed);
            QCOMPARE(h.transitions.size(), transitions);
        }
        // The restarted source plays a while and dies as well: no second start from 0:00.
        dies(2);
        // The selection has had its one recovery, so the second death goes straight to giving up.
        QCOMPARE(h.engine.count(u"recover"_qs), 1);
        // Another track can take over when there is one. A lone track stays selected, failed and
        // paused, with no retry pending, since trying again would start it over from the
        // beginning.
        if (order.size() > 1) {
            QCOMPARE(h.now().track.id, u"b"_qs);
            QCOMPARE(h.transitions.last().cause, PlayerTransitionCause::deadTrackRecovery);
            QCOMPARE(h.engine.count(u"load:b"_qs), 1);
            QCOMPARE(h.now().intent, PlaybackIntent::playing);
        } else {
            QCOMPARE(h.now().track.id, u"a"_qs);
            QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
            QCOMPARE(h.now().intent, PlaybackIntent::paused);
            QVERIFY(!h.controller->loadRetryPending());
        }
        // A new selection of the same track may recover again.
        const qint64 before = h.controller->selectionEpoch();
        // In the order of one, a is already the current track. Choosing it still makes a new
        // selection with a new epoch, although the track does not change.
        h.controller->jumpToTrack(u"a"_qs);
        QVERIFY(h.controller->selectionEpoch() != before);
        QCOMPARE(h.now().track.id, u"a"_qs);
        // Generation 1 again, in a new epoch: generations are compared within a selection, so the
        // earlier 2 does not make this one old.
        h.snapshot(true, 1);
        dies(1);
        QCOMPARE(h.engine.count(u"recover"_qs), 2);
        QCOMPARE(h.now().track.id, u"a"_qs);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
    }

    void aLostRouteDefersRequests()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // The fault pauses the player and drops its source, which is why resuming later needs a
        // load and not just a play.
        h.controller->onOutputRouteFault();
        QCOMPARE(h.route.lost, 1);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.now().processing, PlaybackProcessingState::idle);
        h.controller->next();
        h.controller->previous();
        h.controller->resume();
        QVERIFY(h.logged(QStringLiteral("next ignored: the Device lost its audio output, asking the Host to recover it")));
        QVERIFY(h.logged(QStringLiteral("previous ignored:")));
        QVERIFY(h.logged(QStringLiteral("resume ignored:")));
        // Each ignored request still asks the host to recover the route, so three presses give
        // three requests.
        QCOMPARE(h.route.recoveries, 3);
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        // A new engine ends the loss.
        h.controller->bindEngine(&h.engine);
        h.controller->resume();
        // The rebound engine has nothing loaded for the controller, so resume loads a a second
        // time.
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 2);
    }

    // The output refusing the audio kills the track. On a route the host manages that is the
    // route's fault, taken while the player still plays, so the host resumes it once the route is
    // back; no source recovery starts over on a route that is gone. A player with no host to ask
    // (the single player) recovers its source instead and plays on, and its controls keep acting.
    void anOutputRefusingTheAudio_data()
    {
        QTest::addColumn<bool>("hostRoute");
        QTest::newRow("on a route the host manages") << true;
        QTest::newRow("with no host route") << false;
    }
    void anOutputRefusingTheAudio()
    {
        QFETCH(bool, hostRoute);
        Harness h(true, hostRoute);
        // Recovery would succeed if it were asked for. On a host's route the count of zero below
        // therefore shows that it was not tried.
        h.engine.recoverAnswer = PlaybackIncidentDisposition::recovered;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true, 1);
        const AudioSourceFailure source = failedSource(QStringLiteral("a"), h.controller->selectionEpoch(), 1);
        const auto refused = std::make_exception_ptr(AudioPlayerError(
            AudioPlayerError::Kind::output, QStringLiteral("the stream on sink \"bar\" was ended by the sound server")));
        h.engine.failures.add(
            {QStringLiteral("a"), source.selectionEpoch,
             std::make_exception_ptr(PlaybackSourceFailure(refused, nullptr, source)), source, {}});
        QCoreApplication::processEvents();
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        // The player without a host recovers by itself, and the checks of its controls end this
        // row early.
        if (!hostRoute) {
            QCOMPARE(h.route.lost, 0);
            QCOMPARE(h.engine.count(QStringLiteral("recover")), 1);
            QCOMPARE(h.now().intent, PlaybackIntent::playing);
            QVERIFY(h.now().isAudible);
            // Pause and Play act on the engine; nothing is held back for a host.
            h.controller->togglePlay();
            QCOMPARE(h.now().intent, PlaybackIntent::paused);
            // Counted after the pause, so the comparison below sees what the second press does.
            const int loads = h.engine.count(QStringLiteral("load:a"));
            const int plays = h.engine.count(QStringLiteral("play"));
            h.controller->togglePlay();
            QCoreApplication::processEvents();
            QCOMPARE(h.now().intent, PlaybackIntent::playing);
            // Either a new load or a play on the kept source is accepted; what counts is that the
            // press reaches the engine.
            QVERIFY(h.engine.count(QStringLiteral("load:a")) + h.engine.count(QStringLiteral("play")) > loads + plays);
            QVERIFY(!h.logged(QStringLiteral("ignored: the Device lost its audio output")));
            return;
        }
        QCOMPARE(h.route.lost, 1);
        // The wish is noted before the fault pauses the player. Taken afterwards, it would read as
        // not wanted.
        QVERIFY(h.route.resumeWanted);
        QCOMPARE(h.engine.count(QStringLiteral("recover")), 0);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // The route's own report, which follows, keeps the wish to resume.
        h.controller->onOutputRouteFault();
        QCOMPARE(h.route.lost, 2);
        QVERIFY(h.route.resumeWanted);
    }

    // On a route the host manages, what the host brings back after a route fault is the wish to
    // play that staff, the schedule or the service set, not whether audio flowed at the fault: a
    // fault while the next track loads, which the output refused first, still wants the music
    // back; a pause while the route is lost (the player already shows paused) holds, and a Play
    // then asks again.
    void aRouteFaultKeepsTheWishToPlay_data()
    {
        // moment says what the player is doing when the fault arrives and whileLost what is asked
        // before the route returns. The two flags give the wish expected at the loss and after
        // that request.
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("wishAtFault");
        QTest::addColumn<QString>("whileLost");
        QTest::addColumn<bool>("wishAfter");
        QTest::newRow("mid-track") << "mid-track" << true << "" << true;
        QTest::newRow("while the next track loads") << "skip" << true << "" << true;
        QTest::newRow("at the end of a track") << "completion" << true << "" << true;
        QTest::newRow("paused by staff") << "paused" << false << "" << false;
        QTest::newRow("paused by staff while lost") << "mid-track" << true << "pause" << false;
        QTest::newRow("paused by support while lost") << "mid-track" << true << "support pause" << false;
        QTest::newRow("the schedule applies a paused channel while lost") << "mid-track" << true << "paused channel"
                                                                          << false;
        // The wish can be turned on during a loss as well: the player was paused before it, and
        // the later Play changes what the host will bring back.
        QTest::newRow("played while lost") << "paused" << false << "play" << true;
    }
    void aRouteFaultKeepsTheWishToPlay()
    {
        QFETCH(QString, moment);
        QFETCH(bool, wishAtFault);
        QFETCH(QString, whileLost);
        QFETCH(bool, wishAfter);
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true, 1);
        QVERIFY(h.route.resumeWanted);
        // The skip and completion rows share this setup, in which b refuses to load whichever way
        // it is reached.
        if (moment != u"mid-track"_qs && moment != u"paused"_qs) {
            // The sound server ends the stream in the gap between two tracks: the next track's
            // load fails on the output before the route reports its fault.
            h.engine.loadFailures.insert(QStringLiteral("b"),
                                         std::make_exception_ptr(AudioPlayerError(
                                             AudioPlayerError::Kind::output,
                                             QStringLiteral("the stream on sink \"bar\" was ended by the sound server"))));
            if (moment == u"skip"_qs)
                h.controller->next();
            else
                h.complete();
            QCoreApplication::processEvents();
            QCOMPARE(h.now().track.id, QStringLiteral("b"));
            QVERIFY(h.logged(QStringLiteral("track load failed for b")));
            // The failed load shows the player as paused although nobody paused it. That gap
            // between what is shown and what is wanted is what the wish has to bridge.
            QCOMPARE(h.now().intent, PlaybackIntent::paused);
        } else if (moment == u"paused"_qs) {
            // Here a person pauses, so both the shown state and the wish turn off.
            h.controller->togglePlay();
            QCOMPARE(h.now().intent, PlaybackIntent::paused);
        }

        h.controller->onOutputRouteFault();
        QCOMPARE(h.route.lost, 1);
        // Must hold a value before it is read below; it would be empty if the route had not been
        // marked lost.
        QVERIFY(h.route.resumeWantedAtLoss);
        QCOMPARE(*h.route.resumeWantedAtLoss, wishAtFault);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);

        // Taken after the fault, so requests made by the fault itself are not counted against the
        // action that follows.
        const int recoveries = h.route.recoveries;
        if (whileLost == u"pause"_qs) {
            h.controller->pause();
        } else if (whileLost == u"support pause"_qs) {
            TaskProbe<Outcome> pausing(h.controller->applySupportPlaybackCommand(SupportPlaybackPause{}));
            QVERIFY(pausing.succeeded());
            QCOMPARE(*pausing.value(), Outcome::applied());
        } else if (whileLost == u"paused channel"_qs) {
            // A context applied as paused means that no music is wanted, even though it names a
            // new channel. It starts nothing, so it answers false.
            TaskProbe<bool> applying(h.controller->applyContext(context({QStringLiteral("c")}), std::nullopt,
                                                                PlaybackIntent::paused));
            QVERIFY(applying.succeeded());
            QVERIFY(!*applying.value());
        } else if (whileLost == u"play"_qs) {
            // The player shows paused while the route is lost, so a toggle is a request to play.
            h.controller->togglePlay();
        }
        QCOMPARE(h.route.resumeWanted, wishAfter);
        // Only a request to play asks the host for the route at once.
        QCOMPARE(h.route.recoveries, recoveries + (whileLost == u"play"_qs ? 1 : 0));
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // Nothing in the player starts the music again by itself while the route is lost.
        const int loads = h.engine.count(QStringLiteral("load:"));
        const int plays = h.engine.count(QStringLiteral("play"));
        // Two minutes is past the retry steps at 15, 45 and 90 s, so a retry left from the failed
        // load of b would show here.
        h.time.advance(2min);
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(QStringLiteral("load:")), loads);
        QCOMPARE(h.engine.count(QStringLiteral("play")), plays);
        // Time alone changes nothing about the wish either.
        QCOMPARE(h.route.resumeWanted, wishAfter);
    }

    // Play finds the paused track's source gone (the deck ended without audio, or the output
    // dropped the paused stream): the press loads the track again at once instead of after a
    // retry's wait. On a host's route the output's refusal is the route's to report.
    void aPlayThatFindsTheSourceGone_data()
    {
        // The two kinds of failure come from the deck and from the output. loadsAgain is false
        // only when a host has to bring the output back.
        QTest::addColumn<bool>("outputRefused");
        QTest::addColumn<bool>("hostRoute");
        QTest::addColumn<bool>("loadsAgain");
        QTest::newRow("the deck had nothing left") << false << true << true;
        QTest::newRow("the output dropped the stream") << true << false << true;
        QTest::newRow("the output dropped the stream on a host's route") << true << true << false;
    }
    void aPlayThatFindsTheSourceGone()
    {
        QFETCH(bool, outputRefused);
        QFETCH(bool, hostRoute);
        QFETCH(bool, loadsAgain);
        Harness h(true, hostRoute);
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.snapshot(true, 1);
        h.controller->togglePlay();
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // Counted while paused, so the difference below belongs to the press.
        const int loads = h.engine.count(QStringLiteral("load:a"));
        // Thrown by one play and then cleared: the press runs into it, while the play after the
        // new load succeeds.
        h.engine.playFailure = outputRefused
                                   ? std::make_exception_ptr(AudioPlayerError(AudioPlayerError::Kind::output,
                                                                              QStringLiteral("Entity killed")))
                                   : std::make_exception_ptr(PlaybackEndedBeforeAudio());

        h.controller->togglePlay();
        QCoreApplication::processEvents();
        // The new load has to happen with no time advanced, which tells it apart from a retry that
        // would wait.
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), loads + (loadsAgain ? 1 : 0));
        QCOMPARE(h.now().track.id, QStringLiteral("a"));
        if (loadsAgain) {
            QCOMPARE(h.now().intent, PlaybackIntent::playing);
            QVERIFY(!h.controller->loadRetryPending());
        } else {
            // Without a new load the track stays selected but failed, and the host's report about
            // the route decides what happens next.
            QCOMPARE(h.now().processing, PlaybackProcessingState::failed);
        }
    }

    void ensurePlayingLeavesAFreshLoadAlone()
    {
        Harness h;
        // The gate is used up by the first load, so the one that replaces it is not held.
        const auto stuck = h.engine.holdLoad(QStringLiteral("a"));
        h.play({QStringLiteral("a")});
        h.time.advance(10s);
        // A load 10 s old may still finish, so asking again must not start it over.
        h.controller->ensurePlaying();
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 1);
        // The load is 40 s old by now and counts as stuck, so the same call replaces it.
        h.time.advance(30s);
        h.controller->ensurePlaying();
        QCOMPARE(h.engine.count(QStringLiteral("load:a")), 2);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);

        // The stuck load ends at last: it was replaced, so it starts nothing.
        stuck->setValue();
        QCoreApplication::processEvents();
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
    }

    void aLoadWaitsForTheEngine()
    {
        // Made without an engine, so the load has to wait for one to be bound.
        Harness h(false);
        h.play({QStringLiteral("a")});
        QCOMPARE(h.now().processing, PlaybackProcessingState::loading);
        h.time.advance(10s);
        h.controller->bindEngine(&h.engine);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        // Binding also hands the engine the intent formed before it existed.
        QCOMPARE(h.engine.appliedIntent, PlaybackIntent::playing);

        // The other outcome: no engine arrives within 30 s, and the wait ends as an ordinary load
        // failure.
        Harness late(false);
        late.play({QStringLiteral("a")});
        late.time.advance(30s);
        QCOMPARE(late.now().processing, PlaybackProcessingState::failed);
        QVERIFY(late.logged(QStringLiteral("track load failed for a")));
    }

    void theFirstSelectionRestores_data()
    {
        // The first columns describe what was saved and failing names a channel whose request
        // fails. An empty snapshotChannel is a saved queue that belongs to no channel, so the
        // service is not asked for it.
        QTest::addColumn<QString>("snapshotChannel");
        QTest::addColumn<QString>("snapshotTrack");
        QTest::addColumn<int>("snapshotSeconds");
        QTest::addColumn<QString>("resumeChannel");
        QTest::addColumn<QString>("resumeTrack");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("expectedTrack");
        QTest::addColumn<int>("expectedSeconds");
        QTest::addColumn<QStringList>("expectedCalls");
        // "-" stands for nothing saved. The service holds X (x1, x2, x3), E (empty) and the
        // active channel A (a1, a2).
        QTest::newRow("an ad-hoc list restores without the service")
            << "" << "x2" << 30 << "-" << "" << "" << "x2" << 30 << QStringList{};
        QTest::newRow("the saved queue's channel at the saved track and playhead")
            << "X" << "x2" << 42 << "X" << "x2" << "" << "x2" << 42 << QStringList{"X"};
        // The saved playhead belongs to the missing track, so it is dropped with it: 42 s into x9
        // means nothing for x1.
        QTest::newRow("a saved track that left the channel: its first track at zero")
            << "X" << "x9" << 42 << "X" << "x9" << "" << "x1" << 0 << QStringList{"X"};
        QTest::newRow("a saved playhead of zero arms no restore")
            << "X" << "x3" << 0 << "X" << "x3" << "" << "x3" << 0 << QStringList{"X"};
        // A resume point names a track but no playhead, so x3 starts at zero.
        QTest::newRow("a resume point alone") << "-" << "" << 0 << "X" << "x3" << "" << "x3" << 0 << QStringList{"X"};
        QTest::newRow("a resume channel that is gone: the active channel")
            << "-" << "" << 0 << "Z" << "z1" << "" << "a1" << 0 << QStringList{"Z", "<active>"};
        // The channel answers but has no tracks to select, which leads to the same second request
        // as a channel that is gone.
        QTest::newRow("an empty resume channel: the active channel")
            << "-" << "" << 0 << "E" << "e1" << "" << "a1" << 0 << QStringList{"E", "<active>"};
        QTest::newRow("nothing saved: the active channel")
            << "-" << "" << 0 << "-" << "" << "" << "a1" << 0 << QStringList{"<active>"};
        // Only a service that cannot be reached falls back to the saved tracks. The active channel
        // is not asked as well, since that request would meet the same trouble.
        QTest::newRow("service unreachable: the saved queue plays from this device")
            << "X" << "x2" << 5 << "X" << "x2" << "X" << "x2" << 5 << QStringList{"X"};
    }
    // A player shut down while its resume channel still loads: when the load then fails, nothing
    // of the gone controller is touched, nothing is logged for it and no other channel is asked.
    void aResumeLoadEndingAfterTheControllerIsGoneLeavesItAlone()
    {
        Harness h;
        // An answer for the active channel is ready, so a wrong second request would succeed and
        // be seen in the list of calls.
        h.repository.contexts.insert(QString(), context({"a1", "a2"}, QStringLiteral("A")));
        h.stored.point = ResumePoint{QStringLiteral("Z"), QStringLiteral("z1")};
        // Kept here as well as in the repository, whose own pointer is emptied when the request
        // starts.
        auto gate = std::make_shared<Promise<void>>();
        h.repository.gate = gate;
        spawn(h.controller->build(), QStringLiteral("test"));
        QCOMPARE(h.repository.calls, QStringList{QStringLiteral("Z")});
        // The request is still waiting at its gate when the controller goes, so its continuation
        // has to notice that before using anything of it.
        h.controller.reset();
        // Channel Z has no context, so the released request fails. With a living controller that
        // would be logged and the active channel asked next.
        gate->setValue();
        QCOMPARE(h.repository.calls, QStringList{QStringLiteral("Z")});
        QVERIFY(!h.logged(QStringLiteral("resume channel Z unavailable")));
    }

    void theFirstSelectionRestores()
    {
        QFETCH(QString, snapshotChannel);
        QFETCH(QString, snapshotTrack);
        QFETCH(int, snapshotSeconds);
        QFETCH(QString, resumeChannel);
        QFETCH(QString, resumeTrack);
        QFETCH(QString, failing);
        QFETCH(QString, expectedTrack);
        QFETCH(int, expectedSeconds);
        QFETCH(QStringList, expectedCalls);
        Harness h;
        h.repository.contexts.insert(QStringLiteral("X"), context({"x1", "x2", "x3"}, QStringLiteral("X")));
        // A channel that exists but has no tracks, as opposed to Z, which the repository does not
        // know.
        h.repository.contexts.insert(QStringLiteral("E"), context({}, QStringLiteral("E")));
        h.repository.contexts.insert(QString(), context({"a1", "a2"}, QStringLiteral("A")));
        if (!failing.isEmpty())
            h.repository.failures.insert(failing, unreachable());
        // The test for the dash leaves the snapshot empty, which is not the same as a snapshot
        // without a channel.
        if (snapshotChannel != u"-") {
            PlaybackQueueSnapshot snapshot;
            snapshot.channelId = snapshotChannel;
            for (const auto &id : {"x1", "x2", "x3"})
                snapshot.tracks << track(QString::fromLatin1(id));
            snapshot.currentTrackId = snapshotTrack;
            snapshot.position = std::chrono::seconds(snapshotSeconds);
            h.stored.snapshot = snapshot;
        }
        if (resumeChannel != u"-")
            h.stored.point = ResumePoint{resumeChannel, resumeTrack};
        spawn(h.controller->build(), QStringLiteral("test"));
        QCOMPARE(h.repository.calls, expectedCalls);
        QVERIFY(!h.controller->buildError());
        QCOMPARE(h.now().track.id, expectedTrack);
        QCOMPARE(h.now().position, Duration(std::chrono::seconds(expectedSeconds)));
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.now().processing, PlaybackProcessingState::idle);
        // Restoring selects and shows a track but loads nothing until someone asks for music.
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 0);
        QCOMPARE(h.registry.latest()->currentTrackId, std::optional<QString>(expectedTrack));
        QCOMPARE(h.logged(QStringLiteral("server unreachable; restoring the last queue from this device")),
                 !failing.isEmpty());
        // The first load seeks to the restored playhead, and that jump is not listening time.
        h.controller->resume();
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        // Seeks to zero are left out, so only the seek to a restored playhead counts. Milliseconds
        // are written without leading zeros, so the prefix "seek:0" fits a seek to zero and no
        // other.
        const int restoreSeeks = h.engine.count(QStringLiteral("seek:")) - h.engine.count(QStringLiteral("seek:0"));
        QCOMPARE(restoreSeeks, expectedSeconds > 0 ? 1 : 0);
        if (expectedSeconds > 0)
            QVERIFY(h.engine.calls.contains(QStringLiteral("seek:%1").arg(expectedSeconds * 1000)));
        // One second passes after the jump. Counting a jump of 42 s as listened would exceed the
        // 15 s limit and leave a report behind.
        h.time.advance(1s);
        h.engine.positions.add(Duration(std::chrono::seconds(expectedSeconds + 1)));
        h.controller.reset();
        QVERIFY(h.reports.plays.isEmpty());
    }

    void anUnreachableServiceIsRetriedUntilItAnswers()
    {
        Harness h;
        h.repository.failures.insert(QString(), unreachable());
        spawn(h.controller->build(), QStringLiteral("test"));
        // The error is shown while retries go on, so it does not mean that the player has given
        // up.
        QVERIFY(h.controller->buildError());
        QVERIFY(!h.controller->settled());
        h.time.advance(100s);
        // The same growing waits as for tracks: 15, 30 and 45 s after the first three failures.
        // The next request is due at 150 s.
        QCOMPARE(h.repository.callTimes, (QList<qint64>{0, 15, 45, 90}));
        h.repository.failures.clear();
        h.repository.contexts.insert(QString(), context({"a1"}, QStringLiteral("A")));
        // Moves the clock from 100 to 150 s, exactly to the fifth request, which now finds a
        // channel.
        h.time.advance(50s);
        QCOMPARE(h.repository.callTimes, (QList<qint64>{0, 15, 45, 90, 150}));
        QCOMPARE(h.now().track.id, QStringLiteral("a1"));
        QVERIFY(!h.controller->buildError());
        h.time.advance(600s);
        // An answer ends the retries; ten more minutes bring no further request.
        QCOMPARE(h.repository.callTimes.size(), 5);
    }

    void aChannelWithoutTracksFailsTheFirstSelectionForGood()
    {
        Harness h;
        // The service answers and the channel is empty. Asking again would bring the same answer,
        // so this is not handled like an unreachable service.
        h.repository.contexts.insert(QString(), context({}, QStringLiteral("A")));
        spawn(h.controller->build(), QStringLiteral("test"));
        QVERIFY(h.controller->buildError());
        QVERIFY(h.logged(QStringLiteral("initial channel load failed permanently; not retrying")));
        QVERIFY(h.logged(QStringLiteral("channel A has no tracks")));
        h.time.advance(600s);
        // Ten minutes would have shown several retries if one had been planned.
        QCOMPARE(h.repository.calls.size(), 1);
    }

    void aPlayRequestOvertakesTheFirstSelection()
    {
        Harness h;
        h.repository.contexts.insert(QString(), context({"a1"}, QStringLiteral("A")));
        h.repository.gate = std::make_shared<Promise<void>>();
        // The copy is needed before build() runs, because the request takes the pointer out of the
        // repository.
        auto gate = h.repository.gate;
        spawn(h.controller->build(), QStringLiteral("test"));
        QVERIFY(!h.controller->settled());
        h.play({QStringLiteral("b")});
        // The channel arrives after b was chosen. Its context is out of date by then and must
        // replace neither the track nor the order.
        gate->setValue();
        QCOMPARE(h.now().track.id, QStringLiteral("b"));
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QCOMPARE(ids(h.controller->playOrder()), QStringList{"b"});
        QVERIFY(!h.controller->buildError());
    }

    void aPairingReleaseClearsWhatWasSaved_data()
    {
        QTest::addColumn<bool>("drainFails");
        QTest::newRow("the drain succeeds") << false;
        QTest::newRow("the drain fails") << true;
    }
    void aPairingReleaseClearsWhatWasSaved()
    {
        QFETCH(bool, drainFails);
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        h.stored.point = ResumePoint{QStringLiteral("ch"), QStringLiteral("a")};
        // Holds the engine's release, so the state between the request and the end of the drain
        // can be looked at.
        h.engine.releaseGate = std::make_shared<Promise<AudioEngineReleaseSnapshot>>();
        TaskProbe<> first(h.controller->releasePairingSelection());
        // The second call joins the first. Each gets its own answer, but the slot is ended and the
        // engine released once.
        TaskProbe<> second(h.controller->releasePairingSelection());
        QCOMPARE(h.slots.ends, 1);
        // Selection and queue are gone at once, before the engine has finished, and admission
        // stays closed in between so that nothing new can start.
        QVERIFY(!h.controller->settled());
        QCOMPARE(h.controller->queueView().value(), PlayerQueueView{});
        QVERIFY(!h.controller->admissionOpen());
        if (drainFails)
            h.engine.releaseGate->setException(std::make_exception_ptr(std::runtime_error("device busy")));
        else
            h.engine.releaseGate->setValue(AudioEngineReleaseSnapshot{});
        // Both callers learn how the shared drain ended, including its failure.
        QCOMPARE(first.failed(), drainFails);
        QCOMPARE(second.failed(), drainFails);
        QVERIFY(first.done() && second.done());
        QCOMPARE(h.engine.releases, 1);
        // What was saved is cleared even when the drain fails: the old selection must not come
        // back after the pairing has ended.
        QCOMPARE(h.stored.clears, 1);
        QVERIFY(!h.stored.point);
        // Admission opens again in both rows, otherwise a failed drain would leave the player
        // refusing requests.
        QVERIFY(h.controller->admissionOpen());
        QCOMPARE(h.engine.reopens, 1);
        // The projection is replaced by an empty one, so its consumers stop preparing tracks of
        // the old queue.
        QVERIFY(h.registry.latest()->successors.isEmpty());
        QVERIFY(!h.registry.latest()->currentTrackId);
    }

    void aReleaseJoinsARunningDrainWithoutReopening()
    {
        Harness h;
        h.play({QStringLiteral("a")});
        h.engine.releaseGate = std::make_shared<Promise<AudioEngineReleaseSnapshot>>();
        TaskProbe<PlayerAudioMaintenanceSnapshot> drain(h.controller->closeAndDrainForAudioClear());
        // Joins the drain already running for the audio clear, so the engine is released once for
        // both.
        TaskProbe<> release(h.controller->releasePairingSelection());
        h.engine.releaseGate->setValue(AudioEngineReleaseSnapshot{});
        QVERIFY(drain.succeeded());
        QVERIFY(release.succeeded());
        QCOMPARE(h.engine.releases, 1);
        QCOMPARE(h.stored.clears, 1);
        // The drain was started by the audio clear, which has to reopen admission itself. The
        // release may clear what was saved but must leave the door closed.
        QVERIFY(!h.controller->admissionOpen());
        QCOMPARE(h.engine.reopens, 0);
    }

    void aDoubleDrainQuiescesOnce()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // Gives b a failing load, so that a retry is pending when the drain begins.
        h.engine.loadFailures.insert(QStringLiteral("b"), decoderError());
        h.controller->next();
        QVERIFY(h.controller->loadRetryPending());
        h.engine.releaseGate = std::make_shared<Promise<AudioEngineReleaseSnapshot>>();
        TaskProbe<PlayerAudioMaintenanceSnapshot> first(h.controller->closeAndDrainForAudioClear());
        // Taken after the first call, which may change the selection; the second must leave it as
        // it is.
        const qint64 epoch = h.controller->selectionEpoch();
        TaskProbe<PlayerAudioMaintenanceSnapshot> second(h.controller->closeAndDrainForAudioClear());
        QCOMPARE(h.controller->selectionEpoch(), epoch);
        // A retry firing during the drain would load audio that is about to be cleared, so it has
        // to be cancelled.
        QVERIFY(!h.controller->loadRetryPending());
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        QCOMPARE(h.now().processing, PlaybackProcessingState::idle);
        h.engine.releaseGate->setValue(AudioEngineReleaseSnapshot{});
        QCOMPARE(h.engine.releases, 1);
        QVERIFY(first.succeeded() && second.succeeded());
        // Both callers are given the verified result of the single release.
        QVERIFY(first.value()->isVerified());
        QVERIFY(second.value()->isVerified());
        // Closed: requests do nothing until admission reopens.
        const int loads = h.engine.count(QStringLiteral("load:"));
        h.play({QStringLiteral("c")});
        h.controller->resume();
        h.controller->next();
        QCOMPARE(h.engine.count(QStringLiteral("load:")), loads);
        h.controller->reopenAdmissionAfterAudioClear();
        // Reopening allows requests again but does not bring back the music; that takes the new
        // play below.
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        h.play({QStringLiteral("c")});
        QCOMPARE(h.now().track.id, QStringLiteral("c"));
        QCOMPARE(h.engine.count(QStringLiteral("load:c")), 1);
    }

    void supportCommandsAnswerAnOutcome()
    {
        Harness h;
        // A command is expected to finish within the call. One that does not is returned as
        // superseded, which no check in this test expects, so it shows up as a mismatch.
        const auto apply = [&h](SupportPlaybackCommand command) {
            TaskProbe<Outcome> probe(h.controller->applySupportPlaybackCommand(std::move(command)));
            if (!probe.succeeded())
                return Outcome::failed(Reason::superseded);
            return *probe.value();
        };
        // Nothing has been selected yet, so there is nothing to play.
        QCOMPARE(apply(SupportPlaybackPlay{}), Outcome::rejected(Reason::unavailable));
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        // The scale runs from 0 to 100. 101 is refused before it reaches the engine, while 0 is
        // valid and arrives as 0.0.
        QCOMPARE(apply(SupportPlaybackSetVolume{101}), Outcome::rejected(Reason::invalidArgument));
        QCOMPARE(apply(SupportPlaybackSetVolume{0}), Outcome::applied());
        QCOMPARE(h.engine.volumes, std::vector<double>{0.0});
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("  ")}), Outcome::rejected(Reason::invalidArgument));
        // The channel is playing already, so the command succeeds without asking the service.
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("ch")}), Outcome::applied());
        QVERIFY(h.repository.calls.isEmpty());
        // A request that fails gives failed, while a channel that loads but holds no tracks gives
        // rejected below. Both name the source as the reason.
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("gone")}), Outcome::failed(Reason::sourceUnavailable));
        h.repository.contexts.insert(QStringLiteral("E"), context({}, QStringLiteral("E")));
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("E")}), Outcome::rejected(Reason::sourceUnavailable));
        h.repository.contexts.insert(QStringLiteral("Y"), context({"y1", "y2"}, QStringLiteral("Y")));
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("Y")}), Outcome::applied());
        QCOMPARE(h.now().channelId, QStringLiteral("Y"));
        // The first value is the loop and the second the shuffle, as the options below show.
        QCOMPARE(apply(SupportPlaybackSetMode{false, true}), Outcome::applied());
        QCOMPARE(h.controller->options(), (PlayerPlaybackOptions{VenueLoopMode::off, true}));
        // Shuffle is turned off again so that the skip goes from y1 to y2 in the order of the
        // list.
        QCOMPARE(apply(SupportPlaybackSetMode{true, false}), Outcome::applied());
        QCOMPARE(apply(SupportPlaybackSkip{}), Outcome::applied());
        QCOMPARE(h.now().track.id, QStringLiteral("y2"));
        h.controller->setLoopAll(false);
        // y2 is the last track and the loop is off, so the skip has no target and is refused
        // instead of ignored.
        QCOMPARE(apply(SupportPlaybackSkip{}), Outcome::rejected(Reason::unavailable));
        QCOMPARE(apply(SupportPlaybackPause{}), Outcome::applied());
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // Pausing a paused player gives the wanted state, so it is a success and not an error.
        QCOMPARE(apply(SupportPlaybackPause{}), Outcome::applied());
        const int plays = h.engine.count(QStringLiteral("play"));
        QCOMPARE(apply(SupportPlaybackPlay{}), Outcome::applied());
        QCOMPARE(h.engine.count(QStringLiteral("play")), plays + 1);
        // y2 kept its source during the pause, so playing it again needs no second load.
        QCOMPARE(h.engine.count(QStringLiteral("load:y2")), 1);
        h.engine.loadFailures.insert(QStringLiteral("z1"), decoderError());
        h.repository.contexts.insert(QStringLiteral("Z"), context({"z1"}, QStringLiteral("Z")));
        // The channel itself was found, but its only track does not load. The command waits for
        // that load and reports its failure.
        QCOMPARE(apply(SupportPlaybackSetChannel{QStringLiteral("Z")}), Outcome::failed(Reason::sourceUnavailable));
        h.controller->onOutputRouteFault();
        QCOMPARE(apply(SupportPlaybackSkip{}), Outcome::rejected(Reason::unavailable));
        QVERIFY(h.logged(QStringLiteral("supportSkip ignored:")));
        // Ends the route loss, so the refusal after the drain below comes from closed admission
        // and not from the lost route.
        h.controller->bindEngine(&h.engine);
        TaskProbe<PlayerAudioMaintenanceSnapshot> drain(h.controller->closeAndDrainForAudioClear());
        QCOMPARE(apply(SupportPlaybackPlay{}), Outcome::rejected(Reason::unavailable));
    }

    void supportCommandsRunOneAfterAnother()
    {
        Harness h;
        h.play({QStringLiteral("a")});
        h.repository.contexts.insert(QStringLiteral("Y"), context({"y1"}, QStringLiteral("Y")));
        // Two holds, one for the channel request and one for the load of its track, keep the first
        // command unfinished at both steps.
        h.repository.gate = std::make_shared<Promise<void>>();
        auto gate = h.repository.gate;
        auto held = h.engine.holdLoad(QStringLiteral("y1"));
        TaskProbe<Outcome> setChannel(h.controller->applySupportPlaybackCommand(SupportPlaybackSetChannel{"Y"}));
        // Would finish at once by itself; it waits because the channel command before it has not
        // ended.
        TaskProbe<Outcome> volume(h.controller->applySupportPlaybackCommand(SupportPlaybackSetVolume{40}));
        gate->setValue();
        QVERIFY(!setChannel.done());
        QVERIFY(!volume.done());
        QVERIFY(h.engine.volumes.empty());
        // A user's play request overtakes the channel's load.
        h.play({QStringLiteral("u")});
        // The load of y1 ends after u was chosen. The channel command reports that it was
        // overtaken, and only then does the volume command run.
        held->setValue();
        QCOMPARE(*setChannel.value(), Outcome::failed(Reason::superseded));
        QCOMPARE(*volume.value(), Outcome::applied());
        // Percent becomes a fraction for the engine, so 40 arrives as 0.4.
        QCOMPARE(h.engine.volumes, std::vector<double>{0.4});
        QCOMPARE(h.now().track.id, QStringLiteral("u"));
    }

    void decodedDurationsAreKeptOnlyForTracksWithoutOne()
    {
        Harness h;
        QList<QPair<QString, qint64>> persisted;
        bool failPersist = false;
        NowPlayingDependencies deps;
        // The controller made by the harness goes first, so two controllers do not work on the
        // same slots and projections.
        h.controller.reset();
        deps.clock = &h.time;
        deps.scheduler = &h.time;
        deps.projections = &h.registry;
        deps.slots = &h.slots;
        // Notes each attempt before it may fail, so the list counts how often a duration was
        // offered for saving and not how often that succeeded.
        deps.recordDecodedDuration = [&](QString id, Duration d) -> Task<> {
            persisted << qMakePair(id, qint64(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
            if (failPersist)
                throw std::runtime_error("disk full");
            co_return;
        };
        h.controller = std::make_unique<NowPlayingController>(deps, h.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        h.controller->bindEngine(&h.engine);
        PlaybackContext c = context({"known"});
        // A duration of zero means that the length is not known, which is what lets a decoded one
        // be taken.
        c.tracks << track(QStringLiteral("unknown"), Duration::zero());
        spawn(h.controller->playContext(c), QStringLiteral("test"));
        // This track already has a length of 180 s, so the decoded 240 s is neither shown nor
        // saved.
        h.engine.durations.add(Duration(240s));
        QVERIFY(!h.now().decodedDuration);
        h.controller->next();
        // Neither zero nor an empty value is a usable length, so both leave the track as it was.
        h.engine.durations.add(Duration::zero());
        h.engine.durations.add(std::nullopt);
        QVERIFY(!h.now().decodedDuration);
        failPersist = true;
        h.engine.durations.add(Duration(200s));
        // The same length again leads to no second attempt, although the first one failed.
        h.engine.durations.add(Duration(200s));
        // The length is kept for display even though saving it failed.
        QCOMPARE(h.now().duration(), Duration(200s));
        QCOMPARE(persisted, (QList<QPair<QString, qint64>>{{QStringLiteral("unknown"), 200}}));
        QVERIFY(h.logged(QStringLiteral("could not persist the decoded duration of unknown")));
        QCOMPARE(h.now().duration(), Duration(200s));
    }

    void remoteChannelsAndMediaActions()
    {
        Harness h;
        h.repository.contexts.insert(QStringLiteral("Y"), context({"y1", "y2"}, QStringLiteral("Y")));
        spawn(h.controller->applyRemoteChannel(QStringLiteral("Y")), QStringLiteral("test"));
        QCOMPARE(h.now().channelId, QStringLiteral("Y"));
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::manualChannel);
        // The same channel again is left alone; an unknown one is logged.
        spawn(h.controller->applyRemoteChannel(QStringLiteral("Y")), QStringLiteral("test"));
        spawn(h.controller->applyRemoteChannel(QStringLiteral("gone")), QStringLiteral("test"));
        // The second request for Y is missing from the list because that channel is already
        // playing; the unknown one was asked for and failed.
        QCOMPARE(h.repository.calls, (QStringList{"Y", "gone"}));
        QVERIFY(h.logged(QStringLiteral("remote SET_CHANNEL failed for gone")));
        // Marks the playing channel as chosen by the schedule. The mark changes where the music is
        // said to come from and not what plays.
        h.controller->markScheduleChannelSource(QStringLiteral("Y"), QStringLiteral("entry-1"));
        QCOMPARE(h.controller->sourceAttribution().value().kind, PlaybackSourceKind::scheduleChannel);
        // Names a channel that is not playing, so the earlier entry stays in place.
        h.controller->markScheduleChannelSource(QStringLiteral("other"), QStringLiteral("entry-2"));
        QCOMPARE(h.controller->sourceAttribution().value().scheduleEntryKey, std::optional<QString>("entry-1"));
        h.engine.mediaActions.add(PlayerMediaAction::next);
        QCOMPARE(h.now().track.id, QStringLiteral("y2"));
        h.engine.mediaActions.add(PlayerMediaAction::pause);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // The intent is also passed to the engine, so that both agree on it after a media key.
        QCOMPARE(h.engine.appliedIntent, PlaybackIntent::paused);
        h.engine.mediaActions.add(PlayerMediaAction::play);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        h.engine.mediaActions.add(PlayerMediaAction::previous);
        QCOMPARE(h.now().track.id, QStringLiteral("y1"));
    }

    // What the system's media controls are offered: only what the controller would act on.
    void mediaActionsOfferedFollowTheController()
    {
        using Offered = MediaActionAvailability;
        Harness h;
        // With nothing selected no action is offered.
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), Offered{});
        h.play({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        h.controller->setLoopAll(false);
        // The values stand for play, pause, next and previous. On the first of three tracks with
        // the loop off, everything but play and previous is possible.
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), (Offered{false, true, true, false}));
        h.controller->next();
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), (Offered{false, true, true, true}));
        h.controller->next();
        h.controller->pause();
        // Paused on the last track, play replaces pause and next disappears, while previous still
        // has a target.
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), (Offered{true, false, false, true}));
        h.controller->setLoopAll(true);
        // Turning the loop on brings next back: it would now wrap to the first track.
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), (Offered{true, false, true, true}));
        // Closed for an audio clear, every command would be ignored.
        TaskProbe<PlayerAudioMaintenanceSnapshot> drain(h.controller->closeAndDrainForAudioClear());
        QVERIFY(drain.succeeded());
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), Offered{});
        // Play is offered again after reopening, because the selection outlived the drain.
        h.controller->reopenAdmissionAfterAudioClear();
        QVERIFY(mediaActionAvailabilityOf(*h.controller).canPlay);
        h.controller->dispose();
        QCOMPARE(mediaActionAvailabilityOf(*h.controller), Offered{});
    }

    // Before any source generation is known, a snapshot without one counts; once one is known, a
    // snapshot without a generation, or with an older one, is ignored.
    void snapshotsWithoutAGenerationCountOnlyUntilOneIsKnown()
    {
        Harness h;
        h.play({QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(h.now().processing, PlaybackProcessingState::loading);
        h.engine.snapshots.add({QStringLiteral("a"), h.controller->selectionEpoch(), PlaybackProcessingState::buffering,
                                false, std::nullopt});
        QCOMPARE(h.now().processing, PlaybackProcessingState::buffering);

        // Sets the known generation to 3. The later snapshots without one and with 2 both say
        // buffering and silent, so either would show in the state if it got through.
        h.snapshot(true, 3);
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        QVERIFY(h.now().isAudible);
        h.engine.snapshots.add({QStringLiteral("a"), h.controller->selectionEpoch(), PlaybackProcessingState::buffering,
                                false, std::nullopt});
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        QVERIFY(h.now().isAudible);
        h.engine.snapshots.add({QStringLiteral("a"), h.controller->selectionEpoch(), PlaybackProcessingState::buffering,
                                false, 2});
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        // The same generation, and a newer one, still count.
        h.engine.snapshots.add({QStringLiteral("a"), h.controller->selectionEpoch(), PlaybackProcessingState::buffering,
                                false, 3});
        QCOMPARE(h.now().processing, PlaybackProcessingState::buffering);
        h.engine.snapshots.add({QStringLiteral("a"), h.controller->selectionEpoch(), PlaybackProcessingState::ready,
                                true, 4});
        QCOMPARE(h.now().processing, PlaybackProcessingState::ready);
        QVERIFY(h.now().isAudible);
    }

    void theStartIndexIsClampedToTheTracks_data()
    {
        QTest::addColumn<int>("startIndex");
        QTest::addColumn<QString>("expected");
        // Ten tracks have the places 0 to 9. 99 and 10 are both brought down to 9, with 10 the
        // first value past the end, and -3 is brought up to 0.
        QTest::newRow("99 of 10: the tenth") << 99 << QStringLiteral("t9");
        QTest::newRow("10 of 10: the tenth") << 10 << QStringLiteral("t9");
        QTest::newRow("-3: the first") << -3 << QStringLiteral("t0");
        QTest::newRow("4: the fifth") << 4 << QStringLiteral("t4");
    }
    void theStartIndexIsClampedToTheTracks()
    {
        QFETCH(int, startIndex);
        QFETCH(QString, expected);
        Harness h;
        QStringList names;
        for (int i = 0; i < 10; ++i)
            names << QStringLiteral("t%1").arg(i);
        h.play(names, startIndex);
        QCOMPARE(h.now().track.id, expected);
        // The sign after the id ends the match, so the prefix cannot fit a longer id that starts
        // the same way.
        QCOMPARE(h.engine.count(u"load:" + expected + u'@'), 1);
        // No other track was loaded first, so the index is corrected before the load and not after
        // a failed attempt.
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 1);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
    }

    void startWhenEngineReadyWaitsForTheFirstSelectionAndAnEngine()
    {
        Harness h(false);
        h.repository.contexts.insert(QString(), context({"a1"}, QStringLiteral("A")));
        h.repository.gate = std::make_shared<Promise<void>>();
        auto gate = h.repository.gate;
        spawn(h.controller->build(), QStringLiteral("test"));
        // Asked for while both conditions are open: the first selection waits for the channel, and
        // no engine is bound.
        TaskProbe<bool> start(h.controller->startWhenEngineReady());
        gate->setValue();
        // The selection is there now, but without an engine there is nothing to start, so the task
        // goes on waiting.
        QVERIFY(!start.done());
        h.controller->bindEngine(&h.engine);
        QVERIFY(start.done());
        QCOMPARE(*start.value(), true);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 1);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);

        // Here the selection settles but no engine ever comes. After 30 s the task ends with false
        // instead of waiting on.
        Harness none(false);
        none.repository.contexts.insert(QString(), context({"a1"}, QStringLiteral("A")));
        spawn(none.controller->build(), QStringLiteral("test"));
        TaskProbe<bool> never(none.controller->startWhenEngineReady());
        none.time.advance(30s);
        QCOMPARE(*never.value(), false);
    }
};

// Q_OBJECT stands in a source file here, so the moc output has to be included after the class. It
// holds the list of slots from which QtTest finds the tests.
QAVI_TEST_GUILESS_MAIN(TestNowPlayingController)
#include "tst_now_playing_controller.moc"
