// The health inputs and the issue display following the real now-playing controller, driven by a
// scripted engine on virtual time.

#include "core/async/spawn.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/health/playback_health_inputs_provider.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Each track repeats the channel id of its context, so the two agree. The fixed duration keeps the
// track length out of what the tests vary.
PlaybackContext contextOf(const QStringList &ids)
{
    PlaybackContext context;
    context.channelId = QStringLiteral("ch");
    for (const QString &id : ids) {
        PlayerTrack track;
        track.id = id;
        track.channelId = context.channelId;
        track.duration = 180s;
        context.tracks << track;
    }
    return context;
}

// The registry, engine and repository are initialised from log and time, so those two have to stay
// above them. The player runs for real; what surrounds it is scripted or recorded.
struct Rig {
    InstalledLogger log;
    ManualTime time;
    QueueProjectionConsumerRegistry registry{log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};
    ScriptedEngine engine{time};
    ScriptedSlots slots;
    ScriptedOutput output;
    ScriptedOffline offline;
    RecordingRoute route;
    RecordingReports reports;
    ScriptedRepository repository{time};
    ScriptedStoredSelection stored;
    PendingPlayheadRestore restore;
    QueuePlaybackIntentSignal intentSignal;
    std::unique_ptr<NowPlayingController> player;
    PlaybackHealthInputsProvider inputs;
    QObject context;
    std::unique_ptr<PlaybackIssueDisplayController> display;

    Rig()
    {
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        player = std::make_unique<NowPlayingController>(deps, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        player->bindEngine(&engine);
        inputs.setOutputStatus(AudioOutputStatus::available);
        // The inputs follow the player before the display is created, so the display starts from
        // the player's actual state and not from default inputs.
        inputs.followPlayer(*player, &context);
        display = std::make_unique<PlaybackIssueDisplayController>(inputs.inputs(), time, time,
                                                                   log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
    }
    // The display and then the player are destroyed here, while the inputs are still alive. Left
    // to member order, the inputs would go before the player they follow, because they are
    // declared after it.
    ~Rig()
    {
        display.reset();
        player.reset();
    }
};

} // namespace

class TstPlaybackHealthPlayer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inputsFollowThePlayer()
    {
        Rig rig;
        // Before anything is played the player has no value yet, which the inputs report as
        // loading, without any wish to play.
        QVERIFY(rig.inputs.value().isLoading);
        QCOMPARE(rig.inputs.value().intent, PlaybackIntent::paused);

        spawn(rig.player->playContext(contextOf({u"a"_qs, u"b"_qs})), QStringLiteral("test"));
        // playContext is spawned, so its work is carried on by the manual time. runDue() lets what
        // is due happen without moving the clock, and the checks have to come after it.
        rig.time.runDue();
        QVERIFY(!rig.inputs.value().isLoading);
        QCOMPARE(rig.inputs.value().intent, PlaybackIntent::playing);

        // The snapshot names the track and the player's current selection epoch, tying the report
        // to the selection now playing. Until the engine reports, the intent is playing but
        // nothing is audible.
        rig.engine.snapshots.add({u"a"_qs, rig.player->selectionEpoch(), PlaybackProcessingState::ready, true, 1});
        rig.time.runDue();
        QVERIFY(rig.inputs.value().isAudible);
        QCOMPARE(rig.display->state().value(), PlaybackIssueDisplayState{});

        // A track the engine cannot load: the player records the impairment and the health sees it.
        rig.engine.loadFailures.insert(
            u"b"_qs, std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("lookup"))));
        rig.player->next();
        rig.time.runDue();
        QVERIFY(!rig.inputs.value().isAudible);
        QVERIFY(rig.inputs.value().impairment.has_value());
        // Classifies the inputs directly instead of asking the display. No time passes in this
        // test, so a window confirmed by time could not have ended yet.
        const auto assessment = assessPlaybackHealth(rig.inputs.value());
        // Both levels are checked first, since an assessment may exist without an issue. QVERIFY
        // leaves the test on failure, so the next line does not dereference an empty optional.
        QVERIFY(assessment && assessment->issue);
        QCOMPARE(assessment->issue->category(), PlaybackIssueCategory::networkBlocked);
    }

    // A player of the host whose output goes: the route's fault pauses it, and its notice shows
    // within moments, as the host's row does, whether the route reported it or the stream's
    // refusal did first.
    void anOutputGoneWhilePlayingShowsItsNoticeAtOnce_data()
    {
        QTest::addColumn<bool>("viaStreamRefusal");
        QTest::newRow("route fault") << false;
        QTest::newRow("stream refused by the output") << true;
    }
    void anOutputGoneWhilePlayingShowsItsNoticeAtOnce()
    {
        QFETCH(bool, viaStreamRefusal);
        Rig rig;
        spawn(rig.player->playContext(contextOf({u"a"_qs, u"b"_qs})), QStringLiteral("test"));
        rig.time.runDue();
        // Sound has to be established first: the test is about an output lost during playback, not
        // about a load that never started.
        rig.engine.snapshots.add({u"a"_qs, rig.player->selectionEpoch(), PlaybackProcessingState::ready, true, 1});
        rig.time.runDue();
        QVERIFY(rig.inputs.value().isAudible);

        // The two paths enter the player at different places, one as an engine failure of kind
        // output, the other as a call from the route. Everything after this block is shared, so
        // both have to end in the same notice.
        if (viaStreamRefusal) {
            EngineTrackFailure refused;
            refused.trackId = u"a"_qs;
            refused.selectionEpoch = rig.player->selectionEpoch();
            refused.error = std::make_exception_ptr(
                AudioPlayerError(AudioPlayerError::Kind::output, QStringLiteral("the stream on its sink ended")));
            rig.engine.failures.add(refused);
        } else {
            rig.player->onOutputRouteFault();
        }
        rig.time.runDue();
        QVERIFY(!rig.inputs.value().isAudible);
        // The 2 s allow for brief handling inside the player but stay well below the 12 s silence
        // window, so a notice that waited for that window would fail here.
        rig.time.advance(2s);
        const auto &shown = rig.display->state().value().issue;
        QVERIFY2(shown.has_value(), "no notice 2 s after the output went");
        QCOMPARE(shown->category(), PlaybackIssueCategory::audioOutputMissing);
    }
};

QAVI_TEST_GUILESS_MAIN(TstPlaybackHealthPlayer)
#include "tst_playback_health_player.moc"
