/*
 * Checks what a device state report contains and when it is sent. The first part passes a baseline
 * set of inputs, altered case by case, through buildDeviceState and compares the message, the
 * volume rounding and the verdict of isSameMaterialDeviceState. The second part runs
 * DeviceStatePublisher on manual time: its build callback reads the rig's current inputs, so a
 * test edits them, prods the publisher or advances the time, and counts the states sent.
 */
#include "features/device_control/data/device_state_publisher.h"
#include "features/device_control/domain/device_state.h"
#include "core/platform/platform_identity.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

namespace {

// The default position ends in 999 microseconds, so a conversion that rounds instead of truncating
// would give 61235 ms and not 61234. The title is the id in capitals, which keeps the two fields
// distinguishable in the report.
NowPlaying playing(const QString &trackId, Duration position = 61'234'999us)
{
    NowPlaying now;
    now.track.id = trackId;
    now.track.title = trackId.toUpper();
    now.position = position;
    now.intent = PlaybackIntent::playing;
    return now;
}

// The baseline that the tests alter. Options, volume and support fields keep their defaults, and
// the time is the fixed start of the manual clock, so two calls give equal inputs.
DeviceStateInputs inputs()
{
    DeviceStateInputs in;
    in.clientInstanceId = QStringLiteral("proc-1");
    in.channelId = QStringLiteral("ch-1");
    in.settled = playing(QStringLiteral("t1"));
    in.now = test::ManualTime::defaultStart();
    in.station = DeviceStateStation{QStringLiteral("st-1"), 7, QStringLiteral("block-3"), QStringLiteral("2026-01-01"),
                                    false};
    return in;
}

} // namespace

// Lets Qt Test carry this type in a data column and fetch it back; material() receives its altered
// inputs that way. The macro has to stand at global scope.
Q_DECLARE_METATYPE(DeviceStateInputs)

class TestDeviceState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields();
    void stoppedStationAndNothingSettled();
    void volumePercent_data();
    void volumePercent();
    void material_data();
    void material();
    void heartbeatAlwaysPublishesChangesOnlyWhenMaterial();
    void volumeChangesSettleIntoOneCheck();
    void stopCancelsBothTimers();
};

void TestDeviceState::fields()
{
    // The options set here differ from the defaults, which are loop all and no shuffle, so a field
    // that was not copied would show.
    auto in = inputs();
    in.options = PlayerPlaybackOptions{VenueLoopMode::off, true};
    in.activeSupportSessionId = QStringLiteral("s-9");
    in.supportState = v1::SUPPORT_SESSION_STATE_ACTIVE;
    in.volumePercent = 42;
    const auto state = buildDeviceState(in);
    QVERIFY(state.device_id().empty());
    QCOMPARE(state.channel_id(), "ch-1");
    QCOMPARE(state.track_id(), "t1");
    QVERIFY(state.playing());
    // 61,234,999 microseconds become 61,234 whole milliseconds; the rest is cut off.
    QCOMPARE(state.position_ms(), 61234);
    QCOMPARE(state.volume(), 42);
    QVERIFY(!state.offline());
    // Midnight UTC on 1 January 2026 in Unix seconds, the start time of the manual clock.
    QCOMPARE(state.reported_at().seconds(), 1767225600);
    QCOMPARE(state.play_mode().loop(), v1::LOOP_MODE_OFF);
    QVERIFY(state.play_mode().shuffle());
    QCOMPARE(state.app_version(), std::string(platform::kAppVersion));
    QCOMPARE(state.station_id(), "st-1");
    QCOMPARE(state.station_version(), 7);
    QCOMPARE(state.station_block_id(), "block-3");
    QCOMPARE(state.station_local_date(), "2026-01-01");
    QCOMPARE(state.track_title(), "T1");
    QVERIFY(state.supports_support_sessions());
    QCOMPARE(state.client_instance_id(), "proc-1");
    QCOMPARE(state.active_support_session_id(), "s-9");
    QCOMPARE(state.support_session_state(), v1::SUPPORT_SESSION_STATE_ACTIVE);
}

// Three absences at once. Nothing settled gives no track, no playing and position 0; a stopped
// station empties its id, version, block and date although the inputs still hold them; an empty
// instance id withdraws the support session capability.
void TestDeviceState::stoppedStationAndNothingSettled()
{
    auto in = inputs();
    in.settled.reset();
    in.station->stopped = true;
    in.clientInstanceId.clear();
    const auto state = buildDeviceState(in);
    QVERIFY(state.track_id().empty());
    QVERIFY(!state.playing());
    QCOMPARE(state.position_ms(), 0);
    QVERIFY(state.station_id().empty());
    QCOMPARE(state.station_version(), 0);
    QVERIFY(state.station_block_id().empty());
    QVERIFY(state.station_local_date().empty());
    QVERIFY(!state.supports_support_sessions());
    QCOMPARE(state.play_mode().loop(), v1::LOOP_MODE_ALL);
    // No support session reads as ended, with no session id.
    QCOMPARE(state.support_session_state(), v1::SUPPORT_SESSION_STATE_ENDED);
    QVERIFY(state.active_support_session_id().empty());
}

// A missing engine and a silent one must stay apart: the first reports 100, the second 0. The
// middle rows fix rounding at the half: 0.425 is 42.5 percent and goes up to 43, while 0.4249 is
// 42.49 and goes down to 42.
void TestDeviceState::volumePercent_data()
{
    QTest::addColumn<std::optional<double>>("engine");
    QTest::addColumn<int>("percent");
    QTest::newRow("no engine") << std::optional<double>() << 100;
    QTest::newRow("silent") << std::optional(0.0) << 0;
    QTest::newRow("half up") << std::optional(0.425) << 43;
    QTest::newRow("below half") << std::optional(0.4249) << 42;
    QTest::newRow("full") << std::optional(1.0) << 100;
}

void TestDeviceState::volumePercent()
{
    QFETCH(std::optional<double>, engine);
    QFETCH(int, percent);
    QCOMPARE(deviceVolumePercent(engine), percent);
}

// Each row copies the baseline and changes one thing. Rows marked true may change without a report
// of their own and travel with the next one sent; rows marked false must trigger a publication. A
// new field in the report needs a row here to settle which kind it is.
void TestDeviceState::material_data()
{
    QTest::addColumn<DeviceStateInputs>("changed");
    QTest::addColumn<bool>("same");
    auto in = inputs();
    auto position = in;
    position.settled->position += 5s;
    QTest::newRow("position") << position << true;
    auto time = in;
    time.now += 10s;
    QTest::newRow("report time") << time << true;
    auto block = in;
    block.station->blockId = QStringLiteral("block-4");
    QTest::newRow("station block") << block << true;
    // The title changes while the track id stays "t1". The id is what decides, as the track row
    // shows.
    auto title = in;
    title.settled->track.title = QStringLiteral("Renamed");
    QTest::newRow("track title") << title << true;
    auto track = in;
    track.settled = playing(QStringLiteral("t2"));
    QTest::newRow("track") << track << false;
    auto paused = in;
    paused.settled->intent = PlaybackIntent::paused;
    QTest::newRow("playing") << paused << false;
    auto channel = in;
    channel.channelId = QStringLiteral("ch-2");
    QTest::newRow("channel") << channel << false;
    auto volume = in;
    volume.volumePercent = 99;
    QTest::newRow("volume") << volume << false;
    auto loop = in;
    loop.options.loopMode = VenueLoopMode::off;
    QTest::newRow("loop") << loop << false;
    auto shuffle = in;
    shuffle.options.shuffleEnabled = true;
    QTest::newRow("shuffle") << shuffle << false;
    auto version = in;
    version.station->version = 8;
    QTest::newRow("station version") << version << false;
    auto date = in;
    date.station->localDate = QStringLiteral("2026-01-02");
    QTest::newRow("station date") << date << false;
    auto stopped = in;
    stopped.station->stopped = true;
    QTest::newRow("station stopped") << stopped << false;
    auto support = in;
    support.supportState = v1::SUPPORT_SESSION_STATE_PENDING;
    QTest::newRow("support phase") << support << false;
    auto lease = in;
    lease.activeSupportSessionId = QStringLiteral("s-1");
    QTest::newRow("support session") << lease << false;
    auto instance = in;
    instance.clientInstanceId = QStringLiteral("proc-2");
    QTest::newRow("client instance") << instance << false;
}

void TestDeviceState::material()
{
    QFETCH(DeviceStateInputs, changed);
    QFETCH(bool, same);
    // Both sides are built from inputs, so the rows cover the builder as well as the comparison: a
    // change that the builder dropped would wrongly read as the same.
    QCOMPARE(isSameMaterialDeviceState(buildDeviceState(inputs()), buildDeviceState(changed)), same);
}

namespace {

// The publisher stands last because it is constructed with time and calls back into in and sent.
// Members are built in declaration order and destroyed in reverse, so those three exist for its
// whole life. The callbacks capture this, so the rig must not be moved.
struct PublisherRig {
    PublisherRig()
        : publisher([this] { return buildDeviceState(in); }, [this](v1::DeviceState s) { sent.push_back(s); }, time)
    {
    }
    test::ManualTime time;
    DeviceStateInputs in = inputs();
    std::vector<v1::DeviceState> sent;
    DeviceStatePublisher publisher;
};

} // namespace

void TestDeviceState::heartbeatAlwaysPublishesChangesOnlyWhenMaterial()
{
    PublisherRig rig;
    rig.publisher.start();
    QCOMPARE(rig.sent.size(), std::size_t(1));   // at once on start

    rig.in.settled->position += 3s;
    rig.publisher.publish();
    QCOMPARE(rig.sent.size(), std::size_t(1));   // a position alone waits for the heartbeat
    rig.in.settled = playing(QStringLiteral("t2"));
    rig.publisher.publish();
    QCOMPARE(rig.sent.size(), std::size_t(2));   // a track change goes at once

    rig.time.advance(15s);
    QCOMPARE(rig.sent.size(), std::size_t(3));   // the heartbeat goes even when nothing changed
    // The inputs' time does not follow the manual clock, so it is set by hand. The fourth report
    // is then stamped 15 seconds after the earlier ones, and the comparison with lastPublished()
    // can tell it from them.
    rig.in.now = rig.time.utcNow();
    rig.time.advance(15s);
    QCOMPARE(rig.sent.size(), std::size_t(4));
    QCOMPARE(rig.publisher.lastPublished()->reported_at().seconds(), rig.sent.back().reported_at().seconds());
}

void TestDeviceState::volumeChangesSettleIntoOneCheck()
{
    PublisherRig rig;
    rig.publisher.start();
    // The changes come 400 ms apart, each before the 500 ms wait of the previous one is over. The
    // last, to 87, falls at 1200 ms and the loop ends at 1600 ms with nothing sent; the check
    // fires at 1700 ms and sends only that level.
    for (int i = 0; i < 4; ++i) {
        rig.in.volumePercent = 90 - i;
        rig.publisher.onVolumeChanged();
        rig.time.advance(400ms);
    }
    QCOMPARE(rig.sent.size(), std::size_t(1));
    rig.time.advance(100ms);
    QCOMPARE(rig.sent.size(), std::size_t(2));
    QCOMPARE(rig.sent.back().volume(), 87);

    // Back and forth to the published level: the check finds nothing material.
    rig.publisher.onVolumeChanged();
    rig.time.advance(500ms);
    QCOMPARE(rig.sent.size(), std::size_t(2));
}

void TestDeviceState::stopCancelsBothTimers()
{
    PublisherRig rig;
    rig.publisher.start();
    rig.in.volumePercent = 10;
    // Now two timers are pending: the heartbeat from start() and the settling wait for this
    // change, which would have published 10 percent.
    rig.publisher.onVolumeChanged();
    rig.publisher.stop();
    rig.time.advance(60s);
    QCOMPARE(rig.sent.size(), std::size_t(1));
    // The unchanged count shows that nothing was sent; this shows that no timer stays registered
    // with the scheduler either.
    QCOMPARE(rig.time.pendingTimerCount(), 0);
}

QAVI_TEST_GUILESS_MAIN(TestDeviceState)
#include "tst_device_state.moc"
