// The crossfade setting switched in the middle of a track reaches the playing engine: switched on,
// the successor is prepared while the current track still plays and the change is a fade (both
// tracks heard at once for a while); switched off, the prepared successor is let go and the next
// change is a plain hand-off (never both at once). Real engine, real cache, a null sink of its own.

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/settings/data/playback_settings.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "channel_playback_answers.h"
#include "support/audio_fixtures.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/monitor_recorder.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kSink = QStringLiteral("qavi_device_crossfade_switch");
constexpr auto kTrackLength = 8s;
constexpr double kAmplitude = 0.5;
const std::map<QString, double> kPitch{{u"t1"_qs, 440}, {u"t2"_qs, 660}, {u"t3"_qs, 880}};

qsizetype samplesOf(Duration t)
{
    return qsizetype(double(t.count()) * test::MonitorRecorder::kSampleRate / 1e6);
}

v1::Track wireTrack(const QString &id)
{
    v1::Track track;
    track.set_id(id.toStdString());
    track.set_title("Song " + id.toStdString());
    track.set_artist("The Test Band");
    track.set_duration_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(kTrackLength).count()));
    return track;
}

struct Venue {
    QTemporaryDir dir;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    test::LocalContentNetwork network;
    std::unique_ptr<ProcessScope> process;

    Venue()
    {
        network.start();
        for (const auto &[id, hz] : kPitch)
            network.files.insert(("/" + id + ".wav").toUtf8(), test::toneWav(hz, kTrackLength, kAmplitude));
        std::vector<v1::Track> tracks;
        for (const auto &[id, hz] : kPitch)
            tracks.push_back(wireTrack(id));
        test::answerChannelPlayback(service, network, tracks);
    }

    ~Venue()
    {
        if (process) {
            test::await(process->deviceScopes().shutdown());
            process.reset();
        }
    }

    DeviceScope *start()
    {
        ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output.outputDevice = kSink;
        overrides.player.extraCaCertificates = {network.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        PairedDeviceInfo device;
        device.deviceId = QStringLiteral("dev-1");
        device.name = QStringLiteral("Front bar");
        device.status = QStringLiteral("active");
        device.pairedAt = Clock::system().utcNow();
        test::await(process->pairedDevices().save(device));
        test::await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        return process->deviceScopes().current();
    }

    std::vector<LogRecord> records() const
    {
        auto all = process->logger().recent(singleDeviceLogProvenance(u"dev-1"_qs));
        const auto shared = process->logger().recent(singleDeviceProcessProvenance());
        all.insert(all.end(), shared.begin(), shared.end());
        return all;
    }

    void dumpLog() const
    {
        for (const auto &record : records())
            qWarning() << record.tag << record.message << record.error.value_or(QString());
    }

    bool logged(const QString &text) const
    {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const LogRecord &record) { return record.message.startsWith(text); });
    }
};

bool playsAudibly(const NowPlayingController &controller, const QString &trackId)
{
    const auto &state = controller.settled();
    return state && state->track.id == trackId && state->isAudible && state->intent == PlaybackIntent::playing;
}

// Windows of 100 ms in which both tones sound at once.
int overlappingWindows(const std::vector<float> &samples, double firstHz, double secondHz)
{
    const qsizetype window = samplesOf(100ms);
    int both = 0;
    for (qsizetype at = 0; at + window <= qsizetype(samples.size()); at += window) {
        if (test::signal::toneAmplitude(samples, at, window, firstHz) > 0.05
            && test::signal::toneAmplitude(samples, at, window, secondHz) > 0.05)
            ++both;
    }
    return both;
}

} // namespace

class TestDeviceCrossfadeSwitch : public QObject {
    Q_OBJECT

    std::unique_ptr<test::OwnNullSink> m_sink;

private Q_SLOTS:
    void initTestCase()
    {
        m_sink = std::make_unique<test::OwnNullSink>(kSink);
        if (!m_sink->isLoaded())
            QSKIP("No test sound server: run through scripts/with-test-services");
    }

    void switchingMidTrackReachesTheEngine()
    {
        Venue venue;
        QVERIFY(venue.start() != nullptr);
        DevicePlayer *player = &venue.process->deviceScopes().current()->player();
        QTRY_VERIFY_WITH_TIMEOUT(player->audioEngine() != nullptr, 10000);
        NowPlayingController *controller = &player->nowPlaying();
        CrossfadeController &setting = venue.process->settings().crossfade();
        QVERIFY(!venue.process->settings().crossfadeFlag().value());

        test::MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        test::await(controller->applyRemoteChannel(QStringLiteral("ch-1")));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);
        QTest::qWait(500);
        QVERIFY(!venue.logged(u"standby prepared for"_qs));

        // Switched on with most of track 1 still to play: the successor is prepared at once (the
        // whole track lies within the standby lead), long before track 1 ends.
        test::await(setting.setEnabled(true));
        QVERIFY(venue.process->settings().crossfadeFlag().value());
        if (!QTest::qWaitFor([&] { return venue.logged(u"standby prepared for t2"_qs); }, 5000)) {
            venue.dumpLog();
            QFAIL("the successor was not prepared");
        }
        QCOMPARE(controller->settled()->track.id, u"t1"_qs);
        // Track 2 is current from the start of the fade; the fade runs on for its length.
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t2"_qs), 15000);
        QTest::qWait(3500);
        const auto first = recorder.stop();
        // The change was a fade: for a while both tracks sounded together.
        const int faded = overlappingWindows(first, kPitch.at(u"t1"_qs), kPitch.at(u"t2"_qs));
        qInfo() << "windows with both track 1 and track 2:" << faded;
        QVERIFY2(faded >= 5, qPrintable(QString::number(faded)));

        // Switched off while track 2 plays (its successor is already on the standby deck): the
        // standby is let go and the next change is completion, then the next load.
        QTRY_VERIFY_WITH_TIMEOUT(venue.logged(u"standby prepared for t3"_qs), 10000);
        test::MonitorRecorder second(m_sink->monitor());
        QVERIFY(second.start());
        test::await(setting.setEnabled(false));
        QVERIFY(!venue.process->settings().crossfadeFlag().value());
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t3"_qs), 15000);
        QTest::qWait(1000);
        const auto later = second.stop();
        // What the hand-off left silent (10 ms windows below -60 dBFS between the two tracks).
        const auto rms = test::signal::windowRms(later, 10ms);
        int silent = 0, longest = 0;
        const auto heardFrom = std::find_if(rms.begin(), rms.end(), [](double r) { return r > 0.001; });
        for (auto it = heardFrom; it != rms.end(); ++it) {
            silent = *it <= 0.001 ? silent + 1 : 0;
            longest = std::max(longest, silent);
        }
        qInfo() << "the plain hand-off left" << longest * 10 << "ms below -60 dBFS";
        // No fade: at most the one 100 ms window that straddles the seam holds both tracks (a fade
        // fills five or more, as above).
        const int overlapped = overlappingWindows(later, kPitch.at(u"t2"_qs), kPitch.at(u"t3"_qs));
        QVERIFY2(overlapped <= 1, qPrintable(QString::number(overlapped)));
        QVERIFY2(test::signal::toneAmplitude(later, qsizetype(later.size()) - samplesOf(500ms), samplesOf(400ms),
                                             kPitch.at(u"t3"_qs))
                     > 0.2,
                 "track 3 was not heard");
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceCrossfadeSwitch)
#include "tst_device_crossfade_switch.moc"
