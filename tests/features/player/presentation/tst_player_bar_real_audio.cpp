// Real use of the player bar: the real engine (GStreamer decks) plays a tone to this test's own
// null sink under the real now-playing controller; pressing play/pause on the bar and moving the
// volume slider change what the sink's monitor records.

#include "core/async/spawn.h"
#include "core/async/system_scheduler.h"
#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "core/theme/app_theme.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_bar.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <numeric>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// One name ties both ends together: the null sink is created under it and each deck's player sends
// its output to it.
const QString kSink = QStringLiteral("qavi_player_bar_real");
// Peak value of the tone. For a sine of peak 0.5 the RMS is about 0.354, which the 0.2 threshold
// for "audible" sits well below.
constexpr double kAmplitude = 0.5;

// Serves every track from one tone file.
class ToneFilePreparer final : public AudioSourcePreparer {
public:
    explicit ToneFilePreparer(QString path) : m_path(std::move(path)) {}
    // Ignores cancellation, purpose and media item, and answers at once. Each call opens its own
    // byte source on the same file, so the selected and the standby deck do not share a read
    // position.
    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack t, PreparationCancellation, PreparedSourcePurpose,
                                                       MediaItem, bool) override
    {
        co_return std::make_unique<FakeSourceLease>(
            t.id, AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(m_path)));
    }

private:
    QString m_path;
};

std::unique_ptr<GstAudioPlayer> sinkPlayer()
{
    GstAudioPlayer::Options options;
    options.outputDevice = kSink;
    return std::make_unique<GstAudioPlayer>(std::move(options));
}

// The mean RMS of the recording's 100 ms windows, leaving out the edges of the recording.
double meanLevel(const std::vector<float> &samples)
{
    // A 1200 ms recording yields about 12 windows; two are cut from each end and about 8 are
    // averaged. With four windows or fewer nothing is cut, so a short recording still gives a
    // value.
    auto rms = signal::windowRms(samples, 100ms);
    if (rms.size() > 4)
        rms = std::vector<double>(rms.begin() + 2, rms.end() - 2);
    // Guards the division below: no windows means level 0.
    if (rms.empty())
        return 0;
    return std::accumulate(rms.begin(), rms.end(), 0.0) / double(rms.size());
}

} // namespace

// The sink is created once for the whole class and lives as long as the test object, so it is
// there before a deck opens it.
class TestPlayerBarRealAudio : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        m_sink = std::make_unique<OwnNullSink>(kSink);
        // Skipping here skips the test functions of this class too, so a machine without the sound
        // server reports a skip and not a failure.
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void playPauseAndVolumeChangeWhatTheSinkHears()
    {
        QTemporaryDir dir;
        // The fixed waits below add up to 7 s, and even with the polling limits used up the 60 s
        // tone does not end during the test.
        const QString tone = writeAudioFile(dir.path(), QStringLiteral("tone"), toneWav(440, 60s, kAmplitude),
                                            AudioFormat::wav);
        InstalledLogger log;
        const ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        SystemScheduler scheduler;
        const Clock &clock = Clock::system();
        QueueProjectionConsumerRegistry registry(logger);

        AudioEngine::Inputs in(logger);
        in.selectedDeck = std::make_unique<PlayerDeck>(sinkPlayer(), logger);
        // Called when the engine wants a second deck. It builds a fresh player on the same sink,
        // so the monitor would hear whichever deck is playing.
        in.standbyDeckFactory = [logger] { return std::make_unique<PlayerDeck>(sinkPlayer(), logger); };
        in.preparer = std::make_unique<ToneFilePreparer>(tone);
        in.evictCachedTrack = [](const QString &) -> Task<> { co_return; };
        in.cacheReadiness = []() -> Task<> { co_return; };
        // Crossfade stays off, so no second deck blends into the level while it is measured.
        in.crossfadeEnabled = [] { return false; };
        in.queue = &registry;
        // No gain for a track, so the measured level depends on the tone and the volume alone.
        in.trackGainDb = [](const QString &) { return std::optional<double>(); };
        in.clock = &clock;
        in.scheduler = &scheduler;
        // The replacement factory yields a null engine; this test stays with the engine passed in
        // first.
        ReplaceableAudioEngine engine(std::make_unique<AudioEngine>(std::move(in)),
                                      [](std::shared_ptr<OutputRouteAdapter>) -> Task<std::unique_ptr<AudioEngine>> { co_return std::unique_ptr<AudioEngine>(); }, logger);

        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.ini")));
        LocaleController locale(&preferences);
        qavi::test::await(locale.setLanguage(AppLanguage::en));
        VolumeController volume(preferences, std::nullopt, logger);
        // The volume controller's callback is synchronous while the engine's setter is a task, so
        // the task is spawned and not awaited. The measurements below therefore wait a while after
        // each change.
        volume.setEngine([&engine](double level) { spawn(engine.setVolume(level), QStringLiteral("test.volume")); });

        ScriptedSlots slots;
        ScriptedOutput output;
        ScriptedOffline offline;
        RecordingRoute route;
        RecordingReports reports;
        ScriptedRepository repository(clock);
        ScriptedStoredSelection stored;
        PendingPlayheadRestore restore;
        QueuePlaybackIntentSignal intentSignal;
        // Holds plain pointers to locals declared above. They are destroyed after the controller,
        // which keeps the pointers valid for its whole life.
        NowPlayingDependencies deps;
        deps.clock = &clock;
        deps.scheduler = &scheduler;
        deps.projections = &registry;
        deps.slots = &slots;
        deps.output = &output;
        deps.routeRecovery = &route;
        deps.offline = &offline;
        deps.playReports = &reports;
        deps.intentSignal = &intentSignal;
        deps.repository = &repository;
        deps.stored = &stored;
        deps.playheadRestore = &restore;
        deps.volume = &volume;
        NowPlayingController controller(deps, logger);
        controller.bindEngine(&engine);
        // Lets each action through without a support session, so a click on the bar reaches the
        // controller directly.
        auto gate = SupportLocalActionRunner::passThrough();
        PlayerUiModel model(controller, gate, volume);

        PlayerBar bar(PlayerScreenServices{model, locale, nullptr, nullptr}, [] {}, [] {});
        bar.resize(1100, 84);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));

        PlaybackContext context;
        context.channelId = QStringLiteral("ch");
        for (const char *id : {"a", "b"}) {
            PlayerTrack t;
            t.id = QString::fromLatin1(id);
            t.title = QStringLiteral("Tone ") + t.id;
            t.channelId = context.channelId;
            t.duration = 60s;
            context.tracks << t;
        }
        // The probe holds the start task and pumps until it is done, so an error thrown while
        // starting shows up with its text instead of as a later timeout.
        TaskProbe<> starting(controller.playContext(context, 0));
        QVERIFY(starting.waitDone(10s));
        QVERIFY2(starting.succeeded(), qPrintable(starting.errorText()));
        // The start task ending does not yet mean sound. The state is polled until the engine has
        // reported audible playback, as the recordings depend on it.
        QVERIFY(QTest::qWaitFor([&] { return controller.settled() && controller.settled()->isAudible; }, 10000));
        QCOMPARE(bar.playButton()->label(), QStringLiteral("Pause"));

        // Records the sink's monitor for the given time. qWait keeps the event loop running
        // meanwhile, so the player and its controllers go on working during the recording.
        auto record = [&](std::chrono::milliseconds length) {
            MonitorRecorder recorder(m_sink->monitor());
            if (!recorder.start())
                return std::vector<float>();
            QTest::qWait(int(length.count()));
            return recorder.stop();
        };

        // Lets the start of playback pass, so that the reference level is taken from the steady
        // tone.
        QTest::qWait(300);
        const double full = meanLevel(record(1200ms));
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));

        // Pause on the bar: silence.
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        // The intent changes before the sound has drained from the sink, so a further fixed wait
        // follows ahead of the recording.
        QVERIFY(QTest::qWaitFor([&] { return controller.settled()->intent == PlaybackIntent::paused; }, 5000));
        QTest::qWait(400);
        const double paused = meanLevel(record(1000ms));
        QVERIFY2(paused < 0.01, qPrintable(QString::number(paused)));
        QCOMPARE(bar.playButton()->label(), QStringLiteral("Play"));

        // Play again: signal again.
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return controller.settled()->isAudible; }, 5000));
        QTest::qWait(400);
        const double resumed = meanLevel(record(1000ms));
        QVERIFY2(resumed > 0.2, qPrintable(QString::number(resumed)));

        // The volume slider at a quarter: about a quarter of the level.
        auto *slider = bar.volumeControl()->slider();
        // Marks the handle as held, so the value change counts as part of a drag; letting go
        // afterwards ends it the way a user's release does.
        slider->setSliderDown(true);
        slider->setValue(slider->maximum() / 4);
        slider->setSliderDown(false);
        QCOMPARE(volume.value().level, 0.25);
        QTest::qWait(500);
        const double quarter = meanLevel(record(1000ms));
        // The band is relative to the level measured at full volume. With full at 0.354 it accepts
        // roughly 0.053 to 0.124, around the expected 0.089.
        QVERIFY2(quarter > full * 0.15 && quarter < full * 0.35,
                 qPrintable(QStringLiteral("%1 of %2").arg(quarter).arg(full)));

        // The mute button: silence, while playback goes on.
        QTest::mouseClick(bar.volumeControl()->muteButton(), Qt::LeftButton);
        QTest::qWait(400);
        const double muted = meanLevel(record(800ms));
        QVERIFY2(muted < 0.01, qPrintable(QString::number(muted)));
        // Separates mute from pause: both are silent at the monitor, but here the intent must
        // still be playing.
        QCOMPARE(controller.settled()->intent, PlaybackIntent::playing);

        // The controller stops first so that it no longer drives the engine; the engine's shutdown
        // is then awaited while the objects it uses are still in scope.
        controller.dispose();
        await(engine.dispose());
    }
};

QAVI_TEST_THEMED_MAIN(TestPlayerBarRealAudio)

#include "tst_player_bar_real_audio.moc"
