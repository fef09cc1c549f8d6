// A real crossfade: two GStreamer decks behind the crossfade coordinator play a 440 Hz tone into a
// 660 Hz tone on the null sink; the sink's monitor shows whether the summed level stays steady
// and whether the second deck came in on time.

#include "features/player/data/audio/crossfade_playback_coordinator.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// This test's own sink, so it runs beside the other tests that play real audio.
const QString kSink = QStringLiteral("qavi_real_crossfade");

constexpr double kAmplitude = 0.4;

qsizetype samplesOf(double seconds)
{
    return qsizetype(seconds * MonitorRecorder::kSampleRate);
}

std::unique_ptr<GstAudioPlayer> nullSinkPlayer()
{
    GstAudioPlayer::Options options;
    options.outputDevice = kSink;
    return std::make_unique<GstAudioPlayer>(std::move(options));
}

PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    return t;
}

} // namespace

class TestRealCrossfade : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        m_sink = std::make_unique<OwnNullSink>(kSink);
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void anEqualPowerCrossfadeKeepsTheLevelSteady()
    {
        QTemporaryDir dir;
        const QString pathA = writeAudioFile(dir.path(), QStringLiteral("a"), toneWav(440, 7s, kAmplitude), AudioFormat::wav);
        const QString pathB = writeAudioFile(dir.path(), QStringLiteral("b"), toneWav(660, 7s, kAmplitude), AudioFormat::wav);

        InstalledLogger log;
        const ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        QueueProjectionConsumerRegistry registry(logger);
        std::shared_ptr<int> leaseBDisposals;

        CrossfadePlaybackCoordinator::Inputs in(logger);
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.secondDeckFactory = [&] { return std::make_unique<PlayerDeck>(nullSinkPlayer(), logger); };
        in.crossfadeEnabled = [] { return true; };
        in.prepareStandbySource = [&](const PlayerTrack &t, qint64, PreparationCancellation) -> Task<std::unique_ptr<PreparedSourceLease>> {
            auto lease = std::make_unique<FakeSourceLease>(
                t.id, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(pathB)));
            leaseBDisposals = lease->disposals;
            co_return lease;
        };
        in.queue = &registry;
        in.firstDeck = std::make_unique<PlayerDeck>(nullSinkPlayer(), logger);
        auto coordinator = std::make_unique<CrossfadePlaybackCoordinator>(std::move(in));

        coordinator->adoptSelectedIdentity(QStringLiteral("A"), 1, nullptr);
        TaskProbe<> installing(coordinator->installSelected(
            AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(pathA))));
        QVERIFY(installing.waitDone(10s));
        QVERIFY2(installing.succeeded(), qPrintable(installing.errorText()));
        coordinator->applyIntent(PlaybackIntent::playing);
        EffectiveQueueProjection projection;
        projection.generation = 1;
        projection.currentTrackId = QStringLiteral("A");
        projection.order = {track(QStringLiteral("A")), track(QStringLiteral("B"))};
        projection.successors = {track(QStringLiteral("B"))};
        registry.publish(projection);

        // The session commits the transition as soon as it is announced.
        QElapsedTimer clock;
        std::optional<TaskProbe<std::optional<PromotedStandby>>> promotion;
        qint64 dueAt = -1;
        int dues = 0;
        auto dueSubscription = coordinator->transitionDueStream().listen([&](const CrossfadeTransitionDue &due) {
            ++dues;
            dueAt = clock.elapsed();
            promotion.emplace(coordinator->promote(due, 2));
        });

        MonitorRecorder recorder(kSink + u".monitor");
        QVERIFY(recorder.start());
        clock.start();
        TaskProbe<> playing(coordinator->play());
        QVERIFY(playing.waitDone(5s));
        QVERIFY2(playing.succeeded(), qPrintable(playing.errorText()));

        QVERIFY(QTest::qWaitFor([&] { return promotion && promotion->done(); }, 10000));
        const qint64 committedAt = clock.elapsed();
        QVERIFY2(promotion->succeeded(), qPrintable(promotion->errorText()));
        QVERIFY(promotion->value()->has_value());
        PromotedStandby &promoted = **promotion->value();
        QCOMPARE(promoted.lease->trackId(), QStringLiteral("B"));
        QVERIFY(QTest::qWaitFor([&] { return promoted.overlapFinished.isDone(); }, 6000));
        const qint64 fadeEndedAt = clock.elapsed();
        // Recorded on until half a second past the fade's end as the recording places it: the
        // recording's instants count from A's onset, which a busy machine makes late.
        QTest::qWait(800);
        QVERIFY(QTest::qWaitFor([&] {
            const auto sofar = recorder.samplesSoFar();
            const qsizetype onset = signal::onset(sofar, 0.05);
            return onset >= 0 && qsizetype(sofar.size()) > onset + samplesOf(double(fadeEndedAt) / 1000.0 + 0.8);
        }, 5000));
        const auto samples = recorder.stop();
        test::await(coordinator->dispose());

        QCOMPARE(dues, 1);
        // The due came in the last 3 s of the 7 s track, the incoming deck started within a beat,
        // and the fade took its 3 s.
        QVERIFY2(dueAt > 3800 && dueAt < 4600, qPrintable(QString::number(dueAt)));
        QVERIFY2(committedAt - dueAt < 600, qPrintable(QString::number(committedAt - dueAt)));
        QVERIFY2(std::abs(fadeEndedAt - committedAt - 3000) < 250, qPrintable(QString::number(fadeEndedAt - committedAt)));

        // Where those instants fall in the recording: A became audible at its onset, as long
        // after the play call as any other change takes to be heard.
        const qsizetype onsetA = signal::onset(samples, 0.05);
        QVERIFY2(onsetA >= 0, "nothing was heard");
        const auto recordingAt = [&](qint64 ms) { return onsetA + samplesOf(double(ms) / 1000.0); };
        const qsizetype commit = recordingAt(committedAt);
        const qsizetype fadeEnd = commit + samplesOf(3.0);
        QVERIFY(qsizetype(samples.size()) > fadeEnd + samplesOf(0.5));

        // The 660 Hz tone appears with the commit and crosses the 440 Hz tone half way.
        const qsizetype window = samplesOf(0.05);
        qsizetype firstB = -1;
        qsizetype crossover = -1;
        for (qsizetype at = onsetA; at + window <= qsizetype(samples.size()); at += window / 2) {
            const double a = signal::toneAmplitude(samples, at, window, 440);
            const double b = signal::toneAmplitude(samples, at, window, 660);
            if (firstB < 0 && b > 0.05)
                firstB = at;
            if (crossover < 0 && firstB >= 0 && b >= a)
                crossover = at + window / 2;
        }
        const auto seconds = [](qsizetype n) { return double(n) / MonitorRecorder::kSampleRate; };
        QVERIFY2(firstB >= 0, "the second deck was never heard");
        // Both decks' gains are heard through the same output latency (about 0.2 s here), so the
        // curve is only shifted, never bent.
        QVERIFY2(std::abs(seconds(firstB - commit) - 0.35) < 0.45, qPrintable(QString::number(seconds(firstB - commit))));
        QVERIFY2(std::abs(seconds(crossover - commit) - 1.65) < 0.4, qPrintable(QString::number(seconds(crossover - commit))));

        // The summed level: steady through the fade, no dip deeper than 1 dB, never silent.
        const auto rms = signal::windowRms(std::vector<float>(samples.begin() + onsetA, samples.end()), 100ms);
        const auto windowAt = [&](qsizetype sample) { return size_t((sample - onsetA) / samplesOf(0.1)); };
        std::vector<double> before(rms.begin() + 3, rms.begin() + qsizetype(windowAt(commit)) - 1);
        QVERIFY(before.size() >= 20);
        std::nth_element(before.begin(), before.begin() + qsizetype(before.size() / 2), before.end());
        const double reference = signal::toDb(before[before.size() / 2]);
        QVERIFY2(std::abs(reference - signal::toDb(kAmplitude / std::sqrt(2.0))) < 1.0, qPrintable(QString::number(reference)));
        // A window in which the sink played exact zeros for a millisecond or more is an output that
        // ran dry, which two tones at any gains never sum to: on a starved machine the sound server
        // found neither deck's stream fed in time (it logs both streams' underruns at once). Such a
        // window says nothing of the gains, so it is reported and left out; most of the fade must
        // still be clean.
        const auto ranDry = [&](size_t w) {
            const qsizetype from = onsetA + qsizetype(w) * samplesOf(0.1);
            qsizetype run = 0;
            for (qsizetype i = from; i < from + samplesOf(0.1) && i < qsizetype(samples.size()); ++i) {
                run = samples[size_t(i)] == 0.0f ? run + 1 : 0;
                if (run >= samplesOf(0.001))
                    return true;
            }
            return false;
        };
        double lowest = 0, highest = -100;
        int clean = 0, dry = 0;
        QStringList curve;
        for (size_t w = windowAt(commit) - 5; w <= windowAt(fadeEnd) + 3; ++w) {
            const double level = signal::toDb(rms.at(w)) - reference;
            curve << QString::number(level, 'f', 1);
            if (ranDry(w)) {
                curve.last() += QStringLiteral("(dry)");
                ++dry;
                continue;
            }
            ++clean;
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
        }
        if (dry > 0 || lowest <= -1.0 || highest >= 1.0)
            qWarning() << "dB per 100 ms from 0.5 s before the commit:" << curve.join(u' ');
        qInfo("due %lld ms, commit +%lld ms, fade %lld ms; 660 Hz from %+.3f s, crossover %+.3f s; level %.2f..%+.2f dB",
              dueAt, committedAt - dueAt, fadeEndedAt - committedAt, seconds(firstB - commit), seconds(crossover - commit),
              lowest, highest);
        QVERIFY2(dry * 5 <= clean, qPrintable(QStringLiteral("the output ran dry in %1 of %2 windows").arg(dry).arg(dry + clean)));
        QVERIFY2(lowest > -1.0, qPrintable(QStringLiteral("dip of %1 dB").arg(lowest)));
        QVERIFY2(highest < 1.0, qPrintable(QStringLiteral("rise of %1 dB").arg(highest)));

        // Afterwards only the new track plays, at full level.
        const qsizetype after = fadeEnd + samplesOf(0.3);
        QVERIFY(signal::toneAmplitude(samples, after, samplesOf(0.3), 440) < 0.01);
        QVERIFY(std::abs(signal::toneAmplitude(samples, after, samplesOf(0.3), 660) - kAmplitude) < 0.05);
        QCOMPARE(*leaseBDisposals, 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TestRealCrossfade)
#include "tst_real_crossfade.moc"
