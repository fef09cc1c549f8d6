// The dual-deck session's roles and serialised volume writes, and the equal-power fade clock.

#include "features/player/data/audio/dual_deck_session.h"
#include "features/player/data/audio/equal_power_fade.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <cmath>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

struct Rig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    FakeAudioPlayer *first = nullptr;
    FakeAudioPlayer *second = nullptr;
    int secondDecksMade = 0;
    std::unique_ptr<DualDeckSession> session;

    Rig()
    {
        auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("first"));
        first = player.get();
        session = std::make_unique<DualDeckSession>(
            std::make_unique<PlayerDeck>(std::move(player), logger),
            [this] {
                ++secondDecksMade;
                auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("second"));
                second = player.get();
                return std::make_unique<PlayerDeck>(std::move(player), logger);
            },
            logger);
    }
};

} // namespace

class TestDualDeckSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondDeckRoles()
    {
        Rig rig;
        QCOMPARE(rig.session->role(), SecondDeckRole::free);
        PlayerDeck *standby = rig.session->claimForStandby();
        QVERIFY(standby);
        QCOMPARE(rig.session->role(), SecondDeckRole::standby);
        QCOMPARE(rig.session->claimForStandby(), nullptr);
        QCOMPARE(rig.session->endOverlap(), nullptr);
        QCOMPARE(rig.session->role(), SecondDeckRole::standby);
        rig.session->releaseStandby();
        QCOMPARE(rig.session->claimForStandby(), standby);
        QCOMPARE(rig.secondDecksMade, 1);

        PlayerDeck &firstDeck = rig.session->selectedDeck();
        PlayerDeck &retiring = rig.session->beginOverlap();
        QCOMPARE(&retiring, &firstDeck);
        QCOMPARE(&rig.session->selectedDeck(), standby);
        QCOMPARE(rig.session->role(), SecondDeckRole::retiring);
        rig.session->releaseStandby();
        QCOMPARE(rig.session->role(), SecondDeckRole::retiring);
        QCOMPARE(rig.session->endOverlap(), &firstDeck);
        QCOMPARE(rig.session->role(), SecondDeckRole::free);
    }

    void masterVolumeIsClamped_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("above") << 2.0 << 1.0;
        QTest::newRow("below") << -1.0 << 0.0;
        QTest::newRow("within") << 0.4 << 0.4;
    }

    void masterVolumeIsClamped()
    {
        QFETCH(double, value);
        QFETCH(double, stored);
        Rig rig;
        test::await(rig.session->setMasterVolume(0.7));
        test::await(rig.session->setMasterVolume(value));
        QCOMPARE(rig.session->masterVolume(), stored);
        QCOMPARE(rig.first->volume(), stored);
    }

    void onlyTheSelectedAndARetiringDeckGetVolumes()
    {
        Rig rig;
        rig.session->claimForStandby();
        test::await(rig.session->writeVolumeFor(*rig.session->secondDeck()));
        rig.session->setGains(0.8, 0.6);
        test::await(rig.session->setMasterVolume(0.5));
        QCOMPARE(rig.first->volume(), 0.3);
        // A standby deck keeps its silence.
        QCOMPARE(rig.second->volumes, std::vector<double>{0.0});

        rig.session->beginOverlap();
        test::await(rig.session->writeVolumes());
        QCOMPARE(rig.second->volume(), 0.3);
        QCOMPARE(rig.first->volume(), 0.4);
    }

    void writesRunInOrderAndAreSkippedAfterSilencing()
    {
        Rig rig;
        rig.first->behaviour.holdVolumeWrites = true;
        rig.session->setGains(0.0, 0.9);
        TaskProbe<> running(rig.session->writeVolumes());
        rig.session->setGains(0.0, 0.8);
        TaskProbe<> queuedBefore(rig.session->writeVolumes());
        rig.first->behaviour.holdVolumeWrites = false;
        TaskProbe<> silencing(rig.session->silenceAndStopAll());
        rig.session->setGains(0.0, 0.7);
        TaskProbe<> queuedAfter(rig.session->writeVolumes());

        // The silencing runs at once; the write that was running lands late, so the silencing
        // runs once more behind it; the write queued before the silencing never runs.
        QVERIFY(silencing.succeeded());
        QCOMPARE(rig.first->volumes, std::vector<double>{0.0});
        rig.first->releaseVolumeWrites();
        QVERIFY(running.succeeded());
        QVERIFY(queuedBefore.succeeded());
        QVERIFY(silencing.succeeded());
        QVERIFY(queuedAfter.succeeded());
        QCOMPARE(rig.first->volumes, (std::vector<double>{0.0, 0.9, 0.0, 0.7}));
        QVERIFY(rig.first->countOf(QStringLiteral("stop")) == 2);
    }

    void aFailingWriteIsLoggedAndTheQueueGoesOn()
    {
        Rig rig;
        rig.first->behaviour.volumeError = std::make_exception_ptr(std::runtime_error("sink gone"));
        test::await(rig.session->setMasterVolume(0.5));
        QCOMPARE(rig.log.sink.records.back().message, QStringLiteral("setting the selected deck volume failed"));
        QCOMPARE(rig.log.sink.records.back().tag, QStringLiteral("player.crossfade"));
        rig.first->behaviour.volumeError = nullptr;
        test::await(rig.session->setMasterVolume(0.25));
        QCOMPARE(rig.first->volume(), 0.25);
    }

    void isCurrentIsAskedWhenTheWriteRuns()
    {
        Rig rig;
        rig.first->behaviour.holdVolumeWrites = true;
        rig.session->setGains(0.0, 0.9);
        TaskProbe<> running(rig.session->writeVolumes());
        bool current = true;
        rig.session->setGains(0.0, 0.5);
        TaskProbe<> checked(rig.session->writeVolumes([&] { return current; }));
        current = false;
        rig.first->releaseVolumeWrites();
        QVERIFY(checked.succeeded());
        QCOMPARE(rig.first->volumes, std::vector<double>{0.9});
    }

    void disposeAllDisposesBothDecks()
    {
        Rig rig;
        rig.session->claimForStandby();
        test::await(rig.session->disposeAll());
        QCOMPARE(rig.session->role(), SecondDeckRole::free);
        QCOMPARE(rig.session->secondDeck(), nullptr);
        QVERIFY(rig.first->isDisposed());
        QVERIFY(rig.second->isDisposed());
    }

    void equalPowerGains_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("incoming");
        QTest::addColumn<double>("outgoing");
        QTest::newRow("0.25") << 0.25 << 0.3827 << 0.9239;
        QTest::newRow("0.5") << 0.5 << 0.7071 << 0.7071;
        QTest::newRow("0.75") << 0.75 << 0.9239 << 0.3827;
        QTest::newRow("below 0") << -1.0 << 0.0 << 1.0;
        QTest::newRow("above 1") << 2.0 << 1.0 << 0.0;
    }

    void equalPowerGains()
    {
        QFETCH(double, x);
        QFETCH(double, incoming);
        QFETCH(double, outgoing);
        const auto gains = qavi::equalPowerGains(x);
        QVERIFY(std::abs(gains.first - incoming) < 1e-4);
        QVERIFY(std::abs(gains.second - outgoing) < 1e-4);
        QVERIFY(std::abs(gains.first * gains.first + gains.second * gains.second - 1.0) < 1e-12);
    }

    void fadeTicksEveryFiftyMillisecondsForThreeSeconds()
    {
        ManualTime time;
        EqualPowerFade fade(time, time);
        std::vector<std::pair<double, double>> gains;
        int completions = 0;
        fade.start([&] { ++completions; }, [&](double in, double out, quint64) { gains.emplace_back(in, out); });
        QVERIFY(gains.empty());
        time.advance(750ms);
        QCOMPARE(gains.size(), size_t(15));
        QVERIFY(std::abs(gains.back().first - 0.3827) < 1e-4);
        time.advance(750ms);
        QVERIFY(std::abs(gains.back().first - 0.7071) < 1e-4);
        time.advance(750ms);
        QVERIFY(std::abs(gains.back().second - 0.3827) < 1e-4);
        time.advance(750ms);
        // 59 pairs, then completion at 3 s without a final pair.
        QCOMPARE(gains.size(), size_t(59));
        QCOMPARE(completions, 1);
        QVERIFY(!fade.isRunning());
        time.advance(1s);
        QCOMPARE(completions, 1);
    }

    void aFadeStartedTwiceRunsOnce()
    {
        ManualTime time;
        EqualPowerFade fade(time, time);
        int firstTicks = 0, secondTicks = 0, completions = 0;
        fade.start([&] { ++completions; }, [&](double, double, quint64) { ++firstTicks; });
        time.advance(100ms);
        fade.start([&] { ++completions; }, [&](double, double, quint64) { ++secondTicks; });
        time.advance(5s);
        QCOMPARE(firstTicks, 2);
        QCOMPARE(secondTicks, 59);
        QCOMPARE(completions, 1);
    }

    void aClockThatJumpsPastTheEndCompletesWithoutGains()
    {
        // A clock of its own: it jumps 4 s while the timer is only 50 ms away.
        struct JumpingClock : Clock {
            MonotonicTime now{};
            UtcTime utcNow() const override { return {}; }
            MonotonicTime monotonicNow() const override { return now; }
        } clock;
        ManualTime time;
        EqualPowerFade fade(clock, time);
        int gains = 0, completions = 0;
        fade.start([&] { ++completions; }, [&](double, double, quint64) { ++gains; });
        clock.now += 4s;
        time.advance(50ms);
        QCOMPARE(gains, 0);
        QCOMPARE(completions, 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestDualDeckSession)
#include "tst_dual_deck_session.moc"
