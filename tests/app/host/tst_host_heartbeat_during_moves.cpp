// Two players of the playback host in one process, playing real audio (to a fake sink) on the
// system's clock, while one of them is moved to another output: the move first detaches its
// engine and holds it detached for as long as the new output takes to open (a stopped sound
// server holds it there), and a failed move leaves it faulted. Through both, over a minute of
// state heartbeats, the process lives, each heartbeat publishes both players' states with a
// volume (the moved player's own level, kept for its next engine), and the other player plays on.

#include "app/scope/channel_playback_answers.h"
#include "app/scope/device_player.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "qavi/music/v1/gateway.pb.h"
#include "runtime_scope_rig.h"
#include "support/audio_fixtures.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

#include <map>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kPublishState = QStringLiteral("/qavi.music.v1.DeviceGatewayService/PublishState");
// The heartbeat's period, and what one publication may take beyond it to reach the service.
constexpr auto kHeartbeat = 15s;
constexpr auto kDelivery = 3s;

// The volumes of the states the service received from the device of `token`, oldest first.
QList<int> volumesFrom(const FakeConnectService &service, const QString &token)
{
    QList<int> volumes;
    for (const auto &request : service.requestsTo(kPublishState)) {
        if (deviceTokenOf(request) != token)
            continue;
        v1::PublishStateRequest published;
        published.ParseFromString(request.message().toStdString());
        volumes << published.state().volume();
    }
    return volumes;
}

bool playsAudibly(const NowPlayingController &player)
{
    const auto &state = player.settled();
    return state && state->track.id == u"t1" && state->isAudible && state->intent == PlaybackIntent::playing;
}

} // namespace

class TestHostHeartbeatDuringMoves : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theHeartbeatGoesOnThroughAHeldAndAFailedMove()
    {
        RuntimeHost host(RuntimeHost::Options{false});
        host.content.files.insert("/t1.wav", toneWav(440, 180s, 0.5));
        v1::Track wire;
        wire.set_id("t1");
        wire.set_title("Song t1");
        wire.set_duration_ms(180000);
        answerChannelPlayback(host.service, host.content, {wire});
        auto moved = host.runtime(u"dev-a"_qs, u"qdv_a"_qs);
        auto other = host.runtime(u"dev-b"_qs, u"qdv_b"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(moved->player().audioEngine() && other->player().audioEngine(), 10000);
        auto *engine = dynamic_cast<ReplaceableAudioEngine *>(moved->player().audioEngine());
        QVERIFY(engine);
        moved->player().volume().setLevel(0.4);
        other->player().volume().setLevel(0.6);
        QTRY_COMPARE(engine->volume(), 0.4);
        NowPlayingController &otherPlayer = other->player().nowPlaying();
        await(otherPlayer.applyRemoteChannel(u"ch-1"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(playsAudibly(otherPlayer), 15000);

        // The move has the engine detached while the new output does not open, then fails.
        await(engine->disposeCurrentAfterAdmissionClosed());
        QVERIFY(!engine->hasCurrentEngine());
        for (const QString &phase : {u"held"_qs, u"faulted"_qs}) {
            if (phase == u"faulted") {
                engine->faultOutputRebind(u"the new output did not open"_qs);
                QVERIFY(!engine->hasCurrentEngine());
            }
            // Two heartbeats' time in each phase: a publication of each player at least once a
            // heartbeat, each with its volume, while the other plays on throughout.
            QElapsedTimer phaseTime;
            phaseTime.start();
            std::map<QString, std::vector<qint64>> arrivals;
            std::map<QString, qsizetype> seen{{u"qdv_a"_qs, volumesFrom(host.service, u"qdv_a"_qs).size()},
                                              {u"qdv_b"_qs, volumesFrom(host.service, u"qdv_b"_qs).size()}};
            while (phaseTime.elapsed() < 2 * kHeartbeat.count() * 1000 + kDelivery.count() * 1000) {
                QTest::qWait(100);
                QVERIFY2(playsAudibly(otherPlayer), qPrintable(phase + u" at " + QString::number(phaseTime.elapsed())));
                for (auto &[token, count] : seen) {
                    const qsizetype now = volumesFrom(host.service, token).size();
                    for (; count < now; ++count)
                        arrivals[token].push_back(phaseTime.elapsed());
                }
            }
            for (const QString &token : {u"qdv_a"_qs, u"qdv_b"_qs}) {
                const std::vector<qint64> &at = arrivals[token];
                QVERIFY2(at.size() >= 2, qPrintable(phase + u' ' + token + u": " + QString::number(at.size())));
                qint64 previous = 0;
                for (const qint64 t : at) {
                    QVERIFY2(t - previous <= (kHeartbeat + kDelivery).count() * 1000,
                             qPrintable(phase + u' ' + token + u": a gap until " + QString::number(t) + u" ms"));
                    previous = t;
                }
            }
            QCOMPARE(volumesFrom(host.service, u"qdv_a"_qs).constLast(), 40);
            QCOMPARE(volumesFrom(host.service, u"qdv_b"_qs).constLast(), 60);
            QVERIFY(static_cast<ReplaceableAudioEngine *>(other->player().audioEngine())->hasCurrentEngine());
        }

        await(moved->shutdown());
        await(other->shutdown());
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostHeartbeatDuringMoves)
#include "tst_host_heartbeat_during_moves.moc"
