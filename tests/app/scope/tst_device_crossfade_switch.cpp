// The crossfade setting switched in the middle of a track reaches the playing engine: switched on,
// the successor is prepared while the current track still plays and the change is a fade (both
// tracks heard at once for a while); switched off, the prepared successor is let go and the next
// change is a plain hand-off (never both at once). The same holds for a player of the playback
// host, whose switch is its own. Real engine, real cache, a null sink of its own.

#include "app/host/runtime_scope_rig.h"
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/data/audio/crossfade_playback_coordinator.h"
#include "features/player/data/audio/crossfade_standby_controller.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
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
// Long enough for several switches before the fade window.
constexpr auto kLongTrack = 14s;
constexpr double kAmplitude = 0.5;
const std::map<QString, double> kPitch{{u"t1"_qs, 440}, {u"t2"_qs, 660}, {u"t3"_qs, 880}};

qsizetype samplesOf(Duration t)
{
    return qsizetype(double(t.count()) * test::MonitorRecorder::kSampleRate / 1e6);
}

v1::Track wireTrack(const QString &id, Duration length)
{
    v1::Track track;
    track.set_id(id.toStdString());
    track.set_title("Song " + id.toStdString());
    track.set_artist("The Test Band");
    track.set_duration_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()));
    return track;
}

// Which player plays: the single player, or a player of the playback host (a device runtime).
enum class Player { single, runtime };

struct Venue {
    explicit Venue(Player kind, Duration trackLength = kTrackLength) : kind(kind)
    {
        if (kind == Player::runtime) {
            host = std::make_unique<test::RuntimeHost>(
                test::RuntimeHost::Options{false, {QStringLiteral("soundserver"), kSink}});
            host->process->logger().addSink(&log);
            answer(host->service, host->content, trackLength);
            return;
        }
        network.start();
        answer(service, network, trackLength);
    }

    ~Venue()
    {
        if (runtime) {
            test::await(runtime->shutdown());
            runtime.reset();
        }
        if (host)
            host->process->logger().removeSink(&log);
        if (process) {
            test::await(process->deviceScopes().shutdown());
            process->logger().removeSink(&log);
            process.reset();
        }
    }

    static void answer(test::FakeConnectService &service, test::LocalContentNetwork &network, Duration trackLength)
    {
        for (const auto &[id, hz] : kPitch)
            network.files.insert(("/" + id + ".wav").toUtf8(), test::toneWav(hz, trackLength, kAmplitude));
        std::vector<v1::Track> tracks;
        for (const auto &[id, hz] : kPitch)
            tracks.push_back(wireTrack(id, trackLength));
        test::answerChannelPlayback(service, network, tracks);
    }

    DeviceScope *start()
    {
        if (kind == Player::runtime) {
            runtime = host->runtime(QStringLiteral("dev-1"), QStringLiteral("qdv_token"));
            return runtime.get();
        }
        ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output.outputDevice = kSink;
        overrides.player.extraCaCertificates = {network.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        process->logger().addSink(&log);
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

    void dumpLog() const
    {
        for (const auto &record : log.records)
            qWarning() << record.tag << record.message << record.error.value_or(QString());
    }

    int count(const QString &text) const
    {
        return int(std::count_if(log.records.begin(), log.records.end(),
                                 [&](const LogRecord &record) { return record.message.startsWith(text); }));
    }
    bool logged(const QString &text) const { return count(text) > 0; }

    const Player kind;
    test::RecordingSink log;

    // The single player's process.
    QTemporaryDir dir;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    test::LocalContentNetwork network;
    std::unique_ptr<ProcessScope> process;

    // The host's process and the runtime's scope.
    std::unique_ptr<test::RuntimeHost> host;
    std::unique_ptr<DeviceScope> runtime;
};

// The standby side of the engine that plays now.
const CrossfadePlaybackCoordinator &coordinatorOf(DevicePlayer &player)
{
    auto *engine = dynamic_cast<ReplaceableAudioEngine *>(player.audioEngine());
    Q_ASSERT(engine && engine->currentEngine());
    return engine->currentEngine()->decks();
}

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

Q_DECLARE_METATYPE(Player)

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

    void switchingMidTrackReachesTheEngine_data()
    {
        QTest::addColumn<Player>("kind");
        QTest::newRow("single player") << Player::single;
        QTest::newRow("player of the host") << Player::runtime;
    }
    void switchingMidTrackReachesTheEngine()
    {
        QFETCH(Player, kind);
        Venue venue(kind);
        DeviceScope *scope = venue.start();
        QVERIFY(scope != nullptr);
        DevicePlayer *player = &scope->player();
        QTRY_VERIFY_WITH_TIMEOUT(player->audioEngine() != nullptr, 10000);
        NowPlayingController *controller = &player->nowPlaying();
        CrossfadeController &setting = player->crossfadeSetting();
        const CrossfadeEnabledFlag &flag = player->crossfadeFlag();
        QVERIFY(!flag.value());
        if (kind == Player::single) {
            QCOMPARE(&setting, &venue.process->settings().crossfade());
        } else {
            // A player of the host has a switch of its own: the single player's stays as it is.
            QVERIFY(&setting != &venue.host->process->settings().crossfade());
        }

        test::MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        test::await(controller->applyRemoteChannel(QStringLiteral("ch-1")));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);
        QTest::qWait(500);
        QVERIFY(!venue.logged(u"standby prepared for"_qs));

        // Switched on with most of track 1 still to play: the successor is prepared at once (the
        // whole track lies within the standby lead), long before track 1 ends.
        test::await(setting.setEnabled(true));
        QVERIFY(flag.value());
        if (kind == Player::runtime) {
            QVERIFY(!venue.host->process->settings().crossfadeFlag().value());
            QVERIFY(venue.host->process->preferences().get(crossfadePreferenceKey(scope->runtime().storageNamespace())));
        }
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
        QVERIFY(!flag.value());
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
    // Off, on, off and on again within one track, then on, off, on and off within the next: every
    // switch acts at once (off lets the prepared successor go and stops watching the position; on
    // prepares it again), and each change is heard as the last switch said: a fade after "on", a
    // plain hand-off after "off", with no successor prepared once switched off.
    void switchedBackAndForthWithinATrack()
    {
        Venue venue(Player::single, kLongTrack);
        DeviceScope *scope = venue.start();
        QVERIFY(scope != nullptr);
        DevicePlayer *player = &scope->player();
        QTRY_VERIFY_WITH_TIMEOUT(player->audioEngine() != nullptr, 10000);
        NowPlayingController *controller = &player->nowPlaying();
        CrossfadeController &setting = player->crossfadeSetting();
        const CrossfadePlaybackCoordinator &engine = coordinatorOf(*player);
        const auto holds = [&](const QString &trackId) {
            const StandbyReservation *reservation = engine.standby().reservation();
            return reservation && reservation->track.id == trackId;
        };
        const auto released = [&] {
            return !engine.standby().reservation() && !engine.standby().isPreparing() && !engine.isWatchingPosition();
        };
        const auto switchOff = [&]() -> bool {
            test::await(setting.setEnabled(false));
            return QTest::qWaitFor(released, 1000);
        };
        const auto switchOn = [&](const QString &successor) -> bool {
            test::await(setting.setEnabled(true));
            return QTest::qWaitFor([&] { return holds(successor) && engine.isWatchingPosition(); }, 5000);
        };

        test::await(setting.setEnabled(true));
        test::MonitorRecorder recorder(m_sink->monitor());
        QVERIFY(recorder.start());
        test::await(controller->applyRemoteChannel(QStringLiteral("ch-1")));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t1"_qs), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(holds(u"t2"_qs), 5000);

        // Track 1: off, on, off, on.
        QVERIFY2(switchOff(), "switched off, the standby was kept");
        QVERIFY2(switchOn(u"t2"_qs), "switched on again, no successor was prepared");
        QVERIFY2(switchOff(), "switched off again, the standby was kept");
        QVERIFY2(switchOn(u"t2"_qs), "switched on a third time, no successor was prepared");
        QCOMPARE(controller->settled()->track.id, u"t1"_qs);
        QVERIFY2(controller->settled()->position < kLongTrack - 4s, "the switches took too long for the test");

        // Track 2 came through a fade; its successor is prepared once the fade is over.
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t2"_qs), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(holds(u"t3"_qs), 8000);
        // Track 2: off, on, off.
        QVERIFY2(switchOff(), "switched off during track 2, the standby was kept");
        QVERIFY2(switchOn(u"t3"_qs), "switched on during track 2, no successor was prepared");
        QVERIFY2(switchOff(), "switched off again during track 2, the standby was kept");
        QCOMPARE(controller->settled()->track.id, u"t2"_qs);
        QVERIFY2(controller->settled()->position < kLongTrack - 4s, "the switches took too long for the test");
        const int preparedForT3 = venue.count(u"standby prepared for t3"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(*controller, u"t3"_qs), 15000);
        QTest::qWait(1000);
        const auto heard = recorder.stop();
        // Switched off, nothing was prepared any more.
        QCOMPARE(venue.count(u"standby prepared for t3"_qs), preparedForT3);
        QVERIFY(released());

        const int faded = overlappingWindows(heard, kPitch.at(u"t1"_qs), kPitch.at(u"t2"_qs));
        const int plain = overlappingWindows(heard, kPitch.at(u"t2"_qs), kPitch.at(u"t3"_qs));
        qInfo() << "windows with tracks 1 and 2:" << faded << "with tracks 2 and 3:" << plain;
        QVERIFY2(faded >= 5, qPrintable(QString::number(faded)));
        QVERIFY2(plain <= 1, qPrintable(QString::number(plain)));
        QVERIFY2(test::signal::toneAmplitude(heard, qsizetype(heard.size()) - samplesOf(500ms), samplesOf(400ms),
                                             kPitch.at(u"t3"_qs))
                     > 0.2,
                 "track 3 was not heard");
    }

};

QAVI_TEST_GUILESS_MAIN(TestDeviceCrossfadeSwitch)
#include "tst_device_crossfade_switch.moc"
