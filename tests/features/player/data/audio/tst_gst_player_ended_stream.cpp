// The GStreamer player over a sound server of the test's own that ends the player's stream while
// the output is still opening it: the server may then never say so, and the stream would stay
// opening for good. Whatever happens to the load, the event loop goes on, the load ends, and the
// next load plays.

#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/hang_watchdog.h"
#include "support/loop_gap_meter.h"
#include "support/manual_time.h"
#include "support/monitor_recorder.h"
#include "support/private_sound_server.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <pulse/pulseaudio.h>

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <utility>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSink = QStringLiteral("qavi_ended_stream");

// A client of the sound server that ends the next playback stream opened on it, `delay` after the
// server created it, as a server that drops a client's stream just as it starts. Only the player
// under test plays on this test's own server.
class StreamEnder {
public:
    StreamEnder()
    {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "stream ender");
        pa_context_set_state_callback(
            m_context,
            [](pa_context *, void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); },
            m_loop);
        pa_threaded_mainloop_lock(m_loop);
        pa_threaded_mainloop_start(m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            while (pa_context_get_state(m_context) != PA_CONTEXT_READY
                   && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
                pa_threaded_mainloop_wait(m_loop);
        }
        m_ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
        if (m_ready) {
            pa_context_set_subscribe_callback(m_context, &StreamEnder::onEvent, this);
            pa_operation_unref(pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        }
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~StreamEnder()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_context_disconnect(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
    }
    StreamEnder(const StreamEnder &) = delete;
    StreamEnder &operator=(const StreamEnder &) = delete;

    bool isReady() const { return m_ready; }
    // Ends the next stream `delay` after it appears.
    void arm(std::chrono::microseconds delay)
    {
        pa_threaded_mainloop_lock(m_loop);
        m_delay = delay;
        m_armed = true;
        pa_threaded_mainloop_unlock(m_loop);
    }
    // Ends no stream after all (one armed may not have been opened: a stream outlives its loads),
    // and returns once every end already under way was carried out by the server: an end still
    // waiting for its delay, or sent and not yet carried out, would otherwise come later, and it
    // may then end a stream that a later load plays on.
    void disarm()
    {
        pa_threaded_mainloop_lock(m_loop);
        m_armed = false;
        while (m_underWay > 0 && pa_context_get_state(m_context) == PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(m_loop);
        pa_threaded_mainloop_unlock(m_loop);
    }

private:
    static void onEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *data)
    {
        auto *self = static_cast<StreamEnder *>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW || !self->m_armed)
            return;
        self->m_armed = false;
        ++self->m_underWay;
        if (self->m_delay.count() == 0) {
            self->end(index);
            return;
        }
        // Each end keeps its own target: another stream may appear before its delay is over.
        auto *delayed = new std::pair<StreamEnder *, uint32_t>(self, index);
        pa_context_rttime_new(
            context, pa_rtclock_now() + pa_usec_t(self->m_delay.count()),
            [](pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *data) {
                api->time_free(event);
                const std::unique_ptr<std::pair<StreamEnder *, uint32_t>> target(
                    static_cast<std::pair<StreamEnder *, uint32_t> *>(data));
                target->first->end(target->second);
            },
            delayed);
    }
    void end(uint32_t index)
    {
        pa_operation *operation = pa_context_kill_sink_input(
            m_context, index,
            [](pa_context *, int, void *data) {
                auto *self = static_cast<StreamEnder *>(data);
                --self->m_underWay;
                pa_threaded_mainloop_signal(self->m_loop, 0);
            },
            this);
        if (operation) {
            pa_operation_unref(operation);
        } else {
            --m_underWay;
            pa_threaded_mainloop_signal(m_loop, 0);
        }
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_ready = false;
    // Guarded by the client lock.
    bool m_armed = false;
    std::chrono::microseconds m_delay{0};
    // Ends begun (waiting for their delay, or sent) that the server has not yet carried out.
    int m_underWay = 0;
};

bool isOutputFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioPlayerError &failure) {
        return failure.kind() == AudioPlayerError::Kind::output;
    } catch (...) {
        return false;
    }
}

} // namespace

class TestGstPlayerEndedStream : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PrivateSoundServer> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        QVERIFY(m_dir.isValid());
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
        QVERIFY(!m_server->loadNullSink(kSink).isEmpty());
    }

    void cleanupTestCase() { m_server.reset(); }

    // How a load that the ended stream left waiting is ended: by the player's own bound on the
    // output's opening, or by a stop (the deck's start bound stops a deck stuck installing).
    void aStreamEndedAsItOpensNeverHoldsTheLoopAndTheNextLoadPlays_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("the output's bound") << false;
        QTest::newRow("a stop") << true;
    }

    void aStreamEndedAsItOpensNeverHoldsTheLoopAndTheNextLoadPlays()
    {
        QFETCH(bool, stopped);
        const HangWatchdog watchdog(120s, QTest::currentDataTag());
        const QString tone = writeAudioFile(m_dir.path(), QStringLiteral("mono"), toneWav(330, 2s, 0.4, 44100, 1),
                                            AudioFormat::wav);
        const QString stereo = writeAudioFile(m_dir.path(), QStringLiteral("stereo"), toneWav(440, 1500ms, 0.5),
                                              AudioFormat::mp3);
        StreamEnder ender;
        QVERIFY(ender.isReady());
        ManualTime time;
        GstAudioPlayer::Options options;
        options.outputDevice = kSink;
        options.scheduler = &time;
        // The bound runs on the sound server client's own clock, which this test cannot drive:
        // short, so that a load left waiting ends soon.
        options.outputOpenBound = 1s;
        GstAudioPlayer player(std::move(options));

        // At once, and at offsets around the time the server takes to open the stream.
        const std::vector<std::chrono::microseconds> offsets{0us,  0us, 200us, 500us, 1ms,  2ms,
                                                             3ms, 5ms, 8ms,   12ms,  20ms, 30ms};
        int stuck = 0;
        int refused = 0;
        int loads = 0;
        const LoopGapMeter gaps;
        for (int round = 0; round < 2; ++round) {
            for (const auto offset : offsets) {
                ++loads;
                ender.arm(offset);
                TaskProbe<> loading(
                    player.setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(tone))));
                if (!loading.waitDone(1500ms)) {
                    ++stuck;
                    if (stopped) {
                        TaskProbe<> stopping(player.stop());
                        QVERIFY2(stopping.waitDone(1s), "the stop of a stuck load did not return");
                    }
                    // Past the bound the stream that never opened is given up, so the next load
                    // opens another rather than waiting on it.
                    QVERIFY2(loading.waitDone(3s), qPrintable(u"load " + QString::number(loads) + u" never ended"));
                    QVERIFY(loading.failed());
                    if (!stopped)
                        QVERIFY2(isOutputFailure(loading.error()), qPrintable(loading.errorText()));
                } else if (loading.failed()) {
                    // The stream's end was reported: the load fails as the output's at once.
                    ++refused;
                    QVERIFY2(isOutputFailure(loading.error()), qPrintable(loading.errorText()));
                }
                TaskProbe<> stopping(player.stop());
                QVERIFY(stopping.waitDone(1s));
            }
        }
        ender.disarm();
        QVERIFY2(gaps.longestMs() < 1000,
                 qPrintable(u"the event loop stood still for " + QString::number(gaps.longestMs()) + u" ms"));
        QVERIFY2(stuck + refused > 0, "no stream ended while it opened reached a load: nothing was tested");
        qInfo("of %d loads, %d waited on an ended stream and %d were refused", loads, stuck, refused);

        MonitorRecorder recorder(kSink + u".monitor");
        QVERIFY(recorder.start());
        // Every end was carried out before this load, but the player hears of the last one on its
        // client's thread, which may be only as this load runs on the ended stream: the load then
        // fails as the output's, as every refused load did, and the next one opens a new stream.
        std::optional<TaskProbe<>> loading;
        for (int attempt = 0; attempt < 2; ++attempt) {
            loading.emplace(player.setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(stereo))));
            QVERIFY(loading->waitDone(5s));
            if (loading->succeeded() || !isOutputFailure(loading->error()))
                break;
        }
        QVERIFY2(loading->succeeded(), qPrintable(loading->errorText()));
        TaskProbe<> playing(player.play());
        QVERIFY2(QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::completed; }, 5000),
                 qPrintable(u"not played to its end: the player is " + audioProcessingStateName(player.processingState())
                            + u" at " + QString::number(player.position().count() / 1000) + u" ms; "
                            + (playing.failed() ? u"the play failed: " + playing.errorText() : u"the play goes on"_qs)));
        QVERIFY(playing.waitDone(1s));
        QTest::qWait(300);
        const auto samples = recorder.stop();
        const qsizetype start = signal::onset(samples, 0.1);
        QVERIFY2(start >= 0, "the load after the ended streams was not heard");
        const auto from = start + qsizetype(0.2 * MonitorRecorder::kSampleRate);
        const double amplitude =
            signal::toneAmplitude(samples, from, qsizetype(0.8 * MonitorRecorder::kSampleRate), 440);
        QVERIFY2(amplitude > 0.4, qPrintable(QString::number(amplitude)));
    }
};

QAVI_TEST_MAIN(TestGstPlayerEndedStream)
#include "tst_gst_player_ended_stream.moc"
