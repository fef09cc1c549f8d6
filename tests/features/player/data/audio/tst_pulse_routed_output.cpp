// The routed output of the GStreamer player against the real sound server: tones played through
// routed players on this test's own null sinks, the route registry's traces, and recordings of
// the monitors, told apart by frequency (the default sink is shared with other tests, so only
// this test's own frequencies are looked for there).

#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// This test's own sinks, so it runs beside the other tests that play real audio.
const QString kSinkA = QStringLiteral("qavi_routed_output_a");
// Carries no tone while A is the route under test, so its monitor shows leaks, and it is the
// target when a route change has to be refused.
const QString kSinkB = QStringLiteral("qavi_routed_output_b");
// Loaded only inside the test that unloads it during playback, so the two sinks shared by the
// whole class stay up for the other tests.
const QString kGoneSink = QStringLiteral("qavi_routed_output_gone");
// No null sink is created under this name, so a route to it has nothing to connect to.
const QString kMissingSink = QStringLiteral("qavi_routed_output_never_loaded");
// The sound server resolves this special name to the monitor of its current default sink, which is
// where a stream that fell back from its route would be heard.
const QString kDefaultMonitor = QStringLiteral("@DEFAULT_MONITOR@");

// Frequencies no other real-audio test plays.
constexpr double kFirstTone = 523;
constexpr double kSecondTone = 784;
// Expected in no recording at all: one clear hit on any monitor means a refused route still
// played.
constexpr double kRejectedTone = 1510;
// Expected on the unloaded sink only, so hearing it on the default sink or on A means the stream
// was moved.
constexpr double kInvalidatedTone = 1370;

// Below this a tone is not there (a played one measures about 0.5).
constexpr double kAbsent = 0.02;

// Converts a time into a count of samples and serves both as an offset and as a window length. The
// count is taken as microseconds: 100 ms is 100000, which divided by 1e6 gives a tenth of the
// sample rate.
qsizetype at(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

// The loudest the tone is in any 100 ms window of the recording.
double loudest(const std::vector<float> &samples, double frequencyHz)
{
    double most = 0;
    // Windows start every 50 ms and last 100 ms, so they overlap by half and a tone of 150 ms or
    // more fills at least one of them completely. A recording shorter than one window skips the
    // loop and yields 0, the same as silence; the tests that expect silence on the default sink
    // therefore check the recording's length first.
    for (qsizetype from = 0; from + at(100ms) <= qsizetype(samples.size()); from += at(50ms))
        most = std::max(most, signal::toneAmplitude(samples, from, at(100ms), frequencyHz));
    return most;
}

// Four decimals keep a value near the 0.02 limit readable in a failure message.
QString text(double value)
{
    return QString::number(value, 'f', 4);
}

} // namespace

// The sinks, the sound files and the trace listener last for the whole class, while each test
// makes its own player and its own activations. The route registry is shared by the whole process,
// so the tests pick out traces by activation key and not by counting whatever arrives.
class TestPulseRoutedOutput : public QObject {
    Q_OBJECT

private:
    // The sources read their files from here on demand, so the directory has to outlive the
    // players that use them.
    QTemporaryDir m_dir;
    std::unique_ptr<OwnNullSink> m_sinkA;
    std::unique_ptr<OwnNullSink> m_sinkB;
    // Traces of all activations in order of arrival, filled by the listener from initTestCase and
    // emptied before each test.
    std::vector<AudioRouteTrace> m_traces;
    // The listener captures this object, so the subscription is cancelled in cleanupTestCase,
    // while the trace list still exists.
    StreamSubscription m_subscription;

    // Writes a WAV file of amplitude 0.5 and wraps it as a byte range source. The recordings are
    // judged against that 0.5.
    AudioSource tone(double frequencyHz, Duration length, int sampleRate = 44100, int channels = 2)
    {
        // Every parameter that changes the samples is part of the name, so two different tones
        // never share a file: 523 Hz for 1.5 s at the defaults becomes tone_523_1500000_44100_2.
        const QString name =
            QStringLiteral("tone_%1_%2_%3_%4").arg(int(frequencyHz)).arg(length.count()).arg(sampleRate).arg(channels);
        const QString path = writeAudioFile(m_dir.path(), name, toneWav(frequencyHz, length, 0.5, sampleRate, channels),
                                            AudioFormat::wav);
        return AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path));
    }

    // Issues a fresh key and registers it before any player sees the activation. The activation
    // itself holds only key, endpoint and generation; the device and player ids that the tests
    // expect in a trace are tied to the key here.
    static AudioActivation registered(const QString &sink, qint64 generation, const QString &deviceId,
                                      const QString &playerId)
    {
        auto &registry = AudioRouteRegistry::instance();
        AudioActivation activation{registry.issueKey(), pulseEndpointIdOfSink(sink), generation};
        registry.registerActivation(activation, deviceId, playerId);
        return activation;
    }

    // Keeps the order of arrival, which the callers rely on when they take the front as the first
    // report and the back as the latest.
    std::vector<AudioRouteTrace> tracesOf(const QString &key) const
    {
        std::vector<AudioRouteTrace> found;
        std::copy_if(m_traces.begin(), m_traces.end(), std::back_inserter(found),
                     [&](const AudioRouteTrace &trace) { return trace.activationKey == key; });
        return found;
    }

    // Returns at the first trace for the key and runs the event loop meanwhile. It does not show
    // that no second one follows, so tests that demand exactly one count again at a later point.
    bool waitForTrace(const QString &key, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return !tracesOf(key).empty(); }, timeoutMs);
    }

    // No output device is set in the options, so the sink a tone is heard on has to come from the
    // activation.
    static std::unique_ptr<GstAudioPlayer> makePlayer() { return std::make_unique<GstAudioPlayer>(); }

    static void startRecording(MonitorRecorder &recorder)
    {
        QVERIFY2(recorder.start(), "parec could not record");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        // A skip here skips every test of the class. Sink A failing to load is taken as having no
        // sound server; once A has loaded, B failing as well is a real failure.
        if (!m_sinkA->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
        QVERIFY(m_sinkB->isLoaded());
        QVERIFY(m_dir.isValid());
        // Listening starts before the first route is opened, so no acknowledgement can be missed.
        m_subscription = AudioRouteRegistry::instance().traces().listen(
            [this](const AudioRouteTrace &trace) { m_traces.push_back(trace); });
    }

    // Runs before each data row too, which matters to the check that every collected trace belongs
    // to a single key.
    void init() { m_traces.clear(); }

    // Each row breaks one field and leaves the other two valid, so the expected argument name
    // shows which check refused it.
    void theActivationIsCheckedBeforeAnythingElse_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<qint64>("generation");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("message");
        const QString endpointMessage = QStringLiteral("outputEndpointId must be an exact PulseAudio endpoint ID");
        QTest::newRow("blank key") << QString() << (u"pulse/" + kSinkA) << qint64(1) << QStringLiteral("key")
                                   << QStringLiteral("must not be empty");
        // The sink name is right except for an appended control character, so a check that looked
        // only at the prefix would let it through.
        QTest::newRow("control character in the sink name")
            << QStringLiteral("k") << (u"pulse/" + kSinkA + QChar(0x07)) << qint64(1)
            << QStringLiteral("outputEndpointId") << endpointMessage;
        QTest::newRow("blank in the sink name") << QStringLiteral("k") << QStringLiteral("pulse/qavi routed")
                                                << qint64(1) << QStringLiteral("outputEndpointId") << endpointMessage;
        QTest::newRow("no sink name") << QStringLiteral("k") << QStringLiteral("pulse/") << qint64(1)
                                      << QStringLiteral("outputEndpointId") << endpointMessage;
        QTest::newRow("other prefix") << QStringLiteral("k") << (u"alsa/" + kSinkA) << qint64(1)
                                      << QStringLiteral("outputEndpointId") << endpointMessage;
        QTest::newRow("generation 0") << QStringLiteral("k") << (u"pulse/" + kSinkA) << qint64(0)
                                      << QStringLiteral("routingGeneration") << QStringLiteral("must be positive");
    }

    void theActivationIsCheckedBeforeAnythingElse()
    {
        QFETCH(QString, key);
        QFETCH(QString, endpoint);
        QFETCH(qint64, generation);
        QFETCH(QString, argument);
        QFETCH(QString, message);

        auto player = makePlayer();
        std::optional<ArgumentError> refused;
        try {
            // Awaiting the task rethrows its exception here, so a refusal is caught whether the
            // call throws at once or the task fails.
            test::await(player->setRoutedSource(tone(kFirstTone, 1s), AudioActivation{key, endpoint, generation}));
        } catch (const ArgumentError &error) {
            refused = error;
        }
        QVERIFY(refused.has_value());
        QCOMPARE(refused->name(), argument);
        QCOMPARE(refused->message(), message);
        // A refused activation must not leave the player loading or in an error state.
        QCOMPARE(player->processingState(), AudioProcessingState::idle);

        // Nothing was opened: a route to another sink is still free to take.
        const auto valid = registered(kSinkB, 1, QStringLiteral("device-check"), QStringLiteral("player-check"));
        TaskProbe<> loading(player->setRoutedSource(tone(kFirstTone, 1s), valid));
        QVERIFY(loading.waitDone(10s));
        QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));
        QVERIFY(waitForTrace(valid.key));
        QCOMPARE(tracesOf(valid.key).front().kind, QString::fromLatin1(route_trace::endpointAcknowledged));
        // The list was emptied before this row, so a trace caused by the refused activation would
        // show up here under another key.
        QVERIFY(std::all_of(m_traces.begin(), m_traces.end(),
                            [&](const AudioRouteTrace &trace) { return trace.activationKey == valid.key; }));
    }

    void isAcknowledgedOnItsSinkAndHeardOnlyThere()
    {
        MonitorRecorder onA(m_sinkA->monitor());
        MonitorRecorder onB(m_sinkB->monitor());
        // Both recordings run before the player exists, so the onset of the tone cannot be missed.
        startRecording(onA);
        startRecording(onB);

        auto player = makePlayer();
        const auto activation = registered(kSinkA, 4, QStringLiteral("device-a"), QStringLiteral("player-a"));
        TaskProbe<> loading(player->setRoutedSource(tone(kFirstTone, 1500ms), activation));
        QVERIFY(loading.waitDone(10s));
        QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));
        QVERIFY(waitForTrace(activation.key));
        QCOMPARE(tracesOf(activation.key),
                 (std::vector<AudioRouteTrace>{AudioRouteTrace{QString::fromLatin1(route_trace::endpointAcknowledged),
                                                              QStringLiteral("device-a"), activation.key, 4,
                                                              QStringLiteral("player-a")}}));

        TaskProbe<> playing(player->play());
        QVERIFY(QTest::qWaitFor([&] { return player->processingState() == AudioProcessingState::completed; }, 6000));
        QVERIFY(playing.waitDone(1s));
        QVERIFY2(playing.succeeded(), qPrintable(playing.errorText()));
        // Gives the end of the tone time to pass through the sink into the recording, and a
        // surplus trace time to arrive before the count at the end.
        QTest::qWait(300);
        const auto a = onA.stop();
        const auto b = onB.stop();

        const qsizetype start = signal::onset(a, 0.1);
        QVERIFY2(start >= 0, "nothing was heard on the route's sink");
        // Measures from 300 ms to 1100 ms after the onset, well inside the 1.5 s tone and clear of
        // both edges. The file has amplitude 0.5, so 0.4 to 0.6 means the level was passed on
        // nearly unchanged.
        const double amplitude = signal::toneAmplitude(a, start + at(300ms), at(800ms), kFirstTone);
        QVERIFY2(amplitude > 0.4 && amplitude < 0.6, qPrintable(text(amplitude)));
        // Played whole, at its pace.
        const auto rms = signal::windowRms(std::vector<float>(a.begin() + start, a.end()), 50ms);
        // 1.5 s make 30 windows of 50 ms. A sine of amplitude 0.5 has an RMS of about 0.35, far
        // above 0.1, so each window filled by the tone counts. The range of 28 to 32 leaves room
        // for partly filled windows at the ends, while a gap of 150 ms would leave 27 and fail.
        const auto loud = std::count_if(rms.begin(), rms.end(), [](double r) { return r > 0.1; });
        QVERIFY2(loud >= 28 && loud <= 32, qPrintable(QString::number(loud)));
        QVERIFY2(loudest(b, kFirstTone) < kAbsent, qPrintable(text(loudest(b, kFirstTone))));
        // Exactly one report for the activation.
        QCOMPARE(tracesOf(activation.key).size(), size_t(1));
    }

    void aSecondActivationOnTheOpenStreamIsAcknowledgedByItsOwnKey()
    {
        MonitorRecorder onA(m_sinkA->monitor());
        startRecording(onA);
        auto player = makePlayer();
        const auto first = registered(kSinkA, 2, QStringLiteral("device-a"), QStringLiteral("selected"));
        QVERIFY_THROWS_NO_EXCEPTION(test::await(player->setRoutedSource(tone(kFirstTone, 3s), first)));
        QVERIFY(waitForTrace(first.key));
        TaskProbe<> playingFirst(player->play());
        // Only part of the 3 s tone is played, so the second source arrives while the first is
        // still running.
        QTest::qWait(700);

        // The next source of the same deck: a fresh activation on the same sink. In another format
        // than the first: the open stream keeps its own, the pipeline converts.
        const auto second = registered(kSinkA, 2, QStringLiteral("device-a"), QStringLiteral("selected"));
        QVERIFY_THROWS_NO_EXCEPTION(test::await(player->setRoutedSource(tone(kSecondTone, 3s, 48000, 1), second)));
        QVERIFY(waitForTrace(second.key));
        // Replacing the source must also finish the play task of the first one; otherwise its
        // caller would wait forever.
        QVERIFY(playingFirst.waitDone(1s));
        TaskProbe<> playingSecond(player->play());
        QTest::qWait(1000);
        test::await(player->stop());
        QTest::qWait(200);
        const auto a = onA.stop();

        QCOMPARE(tracesOf(second.key),
                 (std::vector<AudioRouteTrace>{AudioRouteTrace{QString::fromLatin1(route_trace::endpointAcknowledged),
                                                              QStringLiteral("device-a"), second.key, 2,
                                                              QStringLiteral("selected")}}));
        // The second activation must not cause another report under the first key, although both
        // use the same open stream.
        QCOMPARE(tracesOf(first.key).size(), size_t(1));
        QCOMPARE(tracesOf(first.key).front().kind, QString::fromLatin1(route_trace::endpointAcknowledged));
        // Both sources were heard on the sink, one after the other.
        QVERIFY2(loudest(a, kFirstTone) > 0.4, qPrintable(text(loudest(a, kFirstTone))));
        QVERIFY2(loudest(a, kSecondTone) > 0.4, qPrintable(text(loudest(a, kSecondTone))));
    }

    void pausesSeeksAndResumesOnItsRouteAndDisposesWhilePlaying()
    {
        // Three steps of 1 s each at 600, 900 and 1200 Hz, so the pitch heard tells which part of
        // the file was played.
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("steps"),
                                            stepsWav({{600, 1s}, {900, 1s}, {1200, 1s}}, 0.5), AudioFormat::wav);
        MonitorRecorder onA(m_sinkA->monitor());
        startRecording(onA);
        auto player = makePlayer();
        const auto activation = registered(kSinkA, 1, QStringLiteral("device-a"), QStringLiteral("selected"));
        QVERIFY_THROWS_NO_EXCEPTION(test::await(
            player->setRoutedSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path)), activation)));
        TaskProbe<> playing(player->play());
        QTest::qWait(500);
        test::await(player->pause());
        QVERIFY(playing.waitDone(1s));
        const Duration pausedAt = player->position();
        // Half a second of playing less the time the output needs to start; the wide range allows
        // for a slow machine.
        QVERIFY2(pausedAt > Duration(200ms) && pausedAt < Duration(900ms),
                 qPrintable(QString::number(pausedAt.count())));
        // Long enough to leave a gap in the recording that the RMS windows below can find.
        QTest::qWait(800);
        // Nothing of the old position plays after the seek (the 900 Hz step is skipped).
        TaskProbe<> seeking(player->seek(2200ms));
        QVERIFY(seeking.waitDone(2s));
        TaskProbe<> resumed(player->play());
        QTest::qWait(500);
        // 2.2 s plus half a second of playing is 2.7 s at most in theory; the lower limit allows
        // 300 ms for the restart.
        QVERIFY2(player->position() > Duration(2400ms) && player->position() < Duration(2900ms),
                 qPrintable(QString::number(player->position().count())));
        TaskProbe<> disposing(player->dispose());
        QVERIFY(disposing.waitDone(2s));
        // Disposal has to finish the pending play task as well, not leave it open.
        QVERIFY(resumed.waitDone(1s));
        QTest::qWait(300);
        const auto a = onA.stop();

        QVERIFY2(loudest(a, 600) > 0.4, qPrintable(text(loudest(a, 600))));
        QVERIFY2(loudest(a, 1200) > 0.4, qPrintable(text(loudest(a, 1200))));
        QVERIFY2(loudest(a, 900) < kAbsent, qPrintable(text(loudest(a, 900))));
        // The pause was heard as silence.
        const qsizetype start = signal::onset(a, 0.1);
        QVERIFY(start >= 0);
        const auto rms = signal::windowRms(std::vector<float>(a.begin() + start, a.end()), 50ms);
        // Looks at up to 40 windows, the first 2 s after the onset: about half a second of tone,
        // the pause of at least 800 ms (16 windows) and the resumed part. Ten quiet windows, 500
        // ms, are enough, and the minimum keeps the range inside a shorter recording.
        const auto quiet = std::count_if(rms.begin(), rms.begin() + std::min<qsizetype>(qsizetype(rms.size()), 40),
                                         [](double r) { return r < 0.01; });
        QVERIFY2(quiet >= 10, qPrintable(QString::number(quiet)));
        // After disposal the sink is quiet.
        const auto tail = signal::windowRms(std::vector<float>(a.end() - at(200ms), a.end()), 50ms);
        QVERIFY(std::all_of(tail.begin(), tail.end(), [](double r) { return r < 0.01; }));
    }

    void anActivationForAnotherSinkIsAStateError()
    {
        auto player = makePlayer();
        const auto onA = registered(kSinkA, 3, QStringLiteral("device-a"), QStringLiteral("standby"));
        QVERIFY_THROWS_NO_EXCEPTION(test::await(player->setRoutedSource(tone(kFirstTone, 3s), onA)));
        QVERIFY(waitForTrace(onA.key));

        const auto onB = registered(kSinkB, 3, QStringLiteral("device-a"), QStringLiteral("standby"));
        // The refusal comes through the task, as a StateError whose exact text is compared.
        const QString failure =
            failureOf<StateError>(player->setRoutedSource(tone(kSecondTone, 3s), onB));
        QCOMPARE(failure, QStringLiteral("A routed native player already exists; do not replace its route."));
        // The route and its source stay as they were.
        QCOMPARE(player->processingState(), AudioProcessingState::ready);
        // Leaves time for an acknowledgement or a rejection that would wrongly be reported for the
        // refused key.
        QTest::qWait(300);
        QVERIFY(tracesOf(onB.key).empty());
        MonitorRecorder onSinkA(m_sinkA->monitor());
        startRecording(onSinkA);
        // Plays without setting a source again: hearing the first tone on A proves that the
        // refused call replaced neither the source nor the sink.
        TaskProbe<> playing(player->play());
        QTest::qWait(800);
        test::await(player->stop());
        const auto a = onSinkA.stop();
        QVERIFY2(loudest(a, kFirstTone) > 0.4, qPrintable(text(loudest(a, kFirstTone))));
    }

    void aMissingSinkIsRejectedAndNothingIsHeardAnywhere()
    {
        // Three places are watched, since a stream without its sink could end up on the default
        // sink as well as on either of this test's own.
        MonitorRecorder onDefault(kDefaultMonitor);
        MonitorRecorder onA(m_sinkA->monitor());
        MonitorRecorder onB(m_sinkB->monitor());
        startRecording(onDefault);
        startRecording(onA);
        startRecording(onB);

        auto player = makePlayer();
        std::vector<std::exception_ptr> errors;
        // The failure is expected twice over, once through the load task and once through this
        // signal, and the signal is counted to catch repeats.
        connect(player.get(), &AudioPlayer::errorOccurred, this, [&](std::exception_ptr e) { errors.push_back(e); });
        const auto activation = registered(kMissingSink, 5, QStringLiteral("device-m"), QStringLiteral("player-m"));
        TaskProbe<> loading(player->setRoutedSource(tone(kRejectedTone, 3s), activation));
        QVERIFY(loading.waitDone(10s));
        QVERIFY(loading.failed());
        try {
            // Rethrown so that its type and contents can be checked; any other type lands in the
            // last handler and fails the test with its text.
            std::rethrow_exception(loading.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::output);
            QVERIFY2(error.message().contains(kMissingSink), qPrintable(error.message()));
        } catch (...) {
            QFAIL(qPrintable(u"not an output error: " + loading.errorText()));
        }
        QVERIFY(waitForTrace(activation.key));
        QCOMPARE(tracesOf(activation.key),
                 (std::vector<AudioRouteTrace>{AudioRouteTrace{QString::fromLatin1(route_trace::rejected),
                                                              QStringLiteral("device-m"), activation.key, 5,
                                                              QStringLiteral("player-m")}}));
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(player->processingState(), AudioProcessingState::idle);

        // Asked to play anyway, it plays nothing.
        TaskProbe<> playing(player->play());
        // The play task must end by itself, because no source is loaded that could ever complete
        // it.
        QVERIFY(playing.waitDone(1s));
        QVERIFY(!player->playing());
        // A later source on the same route is refused as well, and plays nowhere either.
        const auto again = registered(kMissingSink, 5, QStringLiteral("device-m"), QStringLiteral("player-m"));
        TaskProbe<> reloading(player->setRoutedSource(tone(kRejectedTone, 3s), again));
        QVERIFY(reloading.waitDone(10s));
        QVERIFY(reloading.failed());
        QVERIFY(waitForTrace(again.key));
        QCOMPARE(tracesOf(again.key).front().kind, QString::fromLatin1(route_trace::rejected));
        // A tone that leaked to another sink would have this long to be heard and recorded.
        QTest::qWait(1500);

        for (auto *recorder : {&onDefault, &onA, &onB}) {
            const auto samples = recorder->stop();
            // An empty or very short recording would pass the silence check without proving
            // anything, so more than a second of samples is required.
            QVERIFY(samples.size() > size_t(at(1s)));
            QVERIFY2(loudest(samples, kRejectedTone) < kAbsent, qPrintable(text(loudest(samples, kRejectedTone))));
        }
    }

    void itsSinkUnloadedWhilePlayingInvalidatesTheRouteAndNothingMovesElsewhere()
    {
        // Owned by this test alone, so that it can be unloaded in the middle of playback.
        auto gone = std::make_unique<OwnNullSink>(kGoneSink);
        QVERIFY(gone->isLoaded());
        MonitorRecorder onGone(gone->monitor());
        MonitorRecorder onDefault(kDefaultMonitor);
        MonitorRecorder onA(m_sinkA->monitor());
        startRecording(onGone);
        startRecording(onDefault);
        startRecording(onA);

        auto player = makePlayer();
        std::vector<std::exception_ptr> errors;
        connect(player.get(), &AudioPlayer::errorOccurred, this, [&](std::exception_ptr e) { errors.push_back(e); });
        const auto activation = registered(kGoneSink, 7, QStringLiteral("device-g"), QStringLiteral("player-g"));
        // Eight seconds leave plenty of tone to play after the sink is gone; with a short one,
        // silence elsewhere could simply mean that the track had ended.
        QVERIFY_THROWS_NO_EXCEPTION(test::await(player->setRoutedSource(tone(kInvalidatedTone, 8s), activation)));
        QVERIFY(waitForTrace(activation.key));
        TaskProbe<> playing(player->play());
        // Heard on its sink first.
        QVERIFY(QTest::qWaitFor([&] { return loudest(onGone.samplesSoFar(), kInvalidatedTone) > 0.4; }, 5000));
        QTest::qWait(300);

        // Destroying the object unloads the sink under the playing stream. A sound server may move
        // such a stream to another sink, which the recorders on the default sink and on A would
        // hear.
        gone.reset();
        // The first trace is the acknowledgement and the second the invalidation, so the latter is
        // read from the back.
        QVERIFY(QTest::qWaitFor([&] { return tracesOf(activation.key).size() == 2; }, 5000));
        QCOMPARE(tracesOf(activation.key).back(),
                 (AudioRouteTrace{QString::fromLatin1(route_trace::routeInvalidated), QStringLiteral("device-g"),
                                  activation.key, 7, QStringLiteral("player-g")}));
        QVERIFY(playing.waitDone(2s));
        // Losing the sink must not look like a normal end of the track: the play task fails, and
        // with an output error as for a missing sink.
        QVERIFY(playing.failed());
        try {
            std::rethrow_exception(playing.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::output);
        } catch (...) {
            QFAIL(qPrintable(u"not an output error: " + playing.errorText()));
        }
        // The loss is reported once, although both the play task and the route end because of it.
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(player->processingState(), AudioProcessingState::idle);
        QVERIFY(!player->playing());

        // The rest of the tone would have played on for seconds: none of it anywhere else.
        QTest::qWait(2000);
        const auto heard = onGone.stop();
        const auto onDefaultSamples = onDefault.stop();
        const auto onASamples = onA.stop();
        QVERIFY(loudest(heard, kInvalidatedTone) > 0.4);
        // Shows that the default sink was recorded during the wait after the unload too, so its
        // silence means something.
        QVERIFY(onDefaultSamples.size() > size_t(at(2s)));
        QVERIFY2(loudest(onDefaultSamples, kInvalidatedTone) < kAbsent,
                 qPrintable(text(loudest(onDefaultSamples, kInvalidatedTone))));
        QVERIFY2(loudest(onASamples, kInvalidatedTone) < kAbsent, qPrintable(text(loudest(onASamples, kInvalidatedTone))));

        // Disposing the player afterwards ends at once.
        TaskProbe<> disposing(player->dispose());
        QVERIFY(disposing.waitDone(2s));
    }

    void cleanupTestCase() { m_subscription.cancel(); }
};

QAVI_TEST_MAIN(TestPulseRoutedOutput)
#include "tst_pulse_routed_output.moc"
