// A station day end to end on virtual time: the runtime and controller fed by the station service
// (the fake service on 127.0.0.1, real repository and mapping) drive the real now-playing
// controller over a scripted engine through 24 hours of minute ticks. The service's clock runs
// 2 s ahead of the device's, and the network is down from hour 6 to hour 18.

#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "features/station/data/now_playing_station_player.h"
#include "features/station/data/station_remote_datasource.h"
#include "features/station/data/station_repository_impl.h"
#include "station_controller_kit.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kPlayback = QStringLiteral("/qavi.music.v1.StationService/GetStationPlayback");
const QString kStation = QStringLiteral("st-1");

UtcTime dayStart()
{
    return ManualTime::defaultStart();
}

struct WireBlock {
    const char *id;
    Duration from;
    Duration until;
    std::vector<int> indexes;
};

// The station's day as the service resolves it, stamped as resolved at `resolvedAt`.
v1::StationPlayback stationDay(qint64 version, UtcTime resolvedAt)
{
    v1::StationPlayback playback;
    playback.set_station_id(kStation.toStdString());
    playback.set_station_version(version);
    playback.set_timezone("Asia/Ho_Chi_Minh");
    playback.set_local_date("2026-01-01");
    *playback.mutable_resolved_at() = v1::toTimestamp(resolvedAt);
    const int durations[] = {180000, 240000, 300000, 200000, 220000, 260000, 0};
    for (int i = 0; i < 7; ++i) {
        auto *track = playback.add_tracks();
        track->set_id("t" + std::to_string(i));
        track->set_title("Track " + std::to_string(i));
        track->set_artist("Artist");
        track->set_duration_ms(durations[i]);
    }
    const std::vector<WireBlock> blocks = {
        {"night", 0h, 3h + 30min + 1s, {0, 1, 2}},
        {"dawn", 3h + 30min + 1s, 6h, {3, 4}},
        {"morning", 6h, 9h + 15min, {5, 0, 1}},
        {"brunch", 9h + 15min, 12h, {6, 2, 3}},
        {"afternoon", 12h, 17h + 59min + 59s, {4, 5}},
        {"quiet", 17h + 59min + 59s, 18h + 30min, {}},
        {"evening", 18h + 30min, 22h, {1, 2, 3}},
        {"late", 22h, 26h, {0, 5}},
    };
    for (const auto &spec : blocks) {
        auto *block = playback.add_blocks();
        block->set_block_id(spec.id);
        block->set_name(std::string("Block ") + spec.id);
        block->set_local_date("2026-01-01");
        *block->mutable_starts_at() = v1::toTimestamp(dayStart() + spec.from);
        *block->mutable_valid_until() = v1::toTimestamp(dayStart() + spec.until);
        for (const int index : spec.indexes) {
            block->add_track_indexes(index);
            block->add_track_source_channel_ids("src-" + std::to_string(index));
        }
    }
    return playback;
}

// The now-playing controller of the device over a scripted engine.
struct Player {
    InstalledLogger log;
    ManualTime &time;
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
    std::unique_ptr<NowPlayingController> controller;

    explicit Player(ManualTime &clock) : time(clock)
    {
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        controller = std::make_unique<NowPlayingController>(deps,
                                                            log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        controller->bindEngine(&engine);
    }
    ~Player() { controller.reset(); }
};

struct Switch {
    QString at; // device time "HH:MM"
    QString blockId;
    QString contextId;
    QString firstTrack;

    bool operator==(const Switch &) const = default;
};

QString clockText(Duration sinceStart)
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(sinceStart).count();
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace

namespace QTest {
template<>
char *toString(const Switch &s)
{
    return qstrdup(QString(s.at + u' ' + s.blockId + u' ' + s.contextId + u' ' + s.firstTrack).toUtf8().constData());
}
} // namespace QTest

class TestStationSimulatedDay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aStationPlaysItsDayAsIfLive()
    {
        // Owned here, in order: the clock first, the player and service next, the station last.
        ManualTime time(dayStart());
        Player player(time);
        FakeConnectService service;
        FakeApiTransport transport{service.baseUrl()};
        StationRemoteDatasource remote{transport, time};
        StationRepositoryImpl repository{remote, time};
        NowPlayingStationPlayer stationPlayer(*player.controller, player.slots);
        ControllerHarness h(repository, stationPlayer, dayStart(), false, &time);
        h.build();

        bool networkUp = true;
        qint64 version = 7;
        // Answers for a request made at the next tick: the service's clock is 2 s ahead.
        const auto prepareService = [&](UtcTime requestAt) {
            if (networkUp) {
                v1::GetStationPlaybackResponse response;
                *response.mutable_playback() = stationDay(version, requestAt + 2s);
                service.setDefault(kPlayback, FakeReply::message(response));
            } else {
                service.setDefault(kPlayback, FakeReply::error(ConnectCode::unavailable, QStringLiteral("no route")));
            }
        };

        time.advance(7min);
        prepareService(time.utcNow());
        await(h.controller->play(kStation));
        QCOMPARE(h.state().stationVersion, 7);
        QCOMPARE(h.store.load(kStationDevice)->serverClockOffset, Duration(2s));

        QList<Switch> switches{{clockText(time.utcNow() - dayStart()), *h.state().blockId,
                                player.controller->currentChannelId(), *player.controller->loadedTrackId()}};
        QStringList renewals;
        version = 8;
        for (int minute = 8; minute <= 24 * 60; ++minute) {
            if (minute == 6 * 60)
                networkUp = false;
            if (minute == 18 * 60)
                networkUp = true;
            prepareService(dayStart() + std::chrono::minutes(minute));
            const auto before = h.state();
            // The engine reports its playhead moving, as audio that plays does.
            for (int quarter = 0; quarter < 4; ++quarter) {
                time.advance(15s);
                player.engine.positions.add(std::chrono::seconds(minute * 4 + quarter));
            }
            h.settle();
            h.settle();
            const auto &after = h.state();
            if (after.blockId != before.blockId) {
                switches << Switch{clockText(time.utcNow() - dayStart()), after.blockId.value_or(QString()),
                                   player.controller->currentChannelId(),
                                   player.controller->loadedTrackId().value_or(QString())};
            }
            if (after.stationVersion != before.stationVersion)
                renewals << clockText(time.utcNow() - dayStart()) + u" v" + QString::number(after.stationVersion);
            if (minute == 8 * 60) {
                // A start command while offline: the stored day keeps the station where it is.
                await(h.controller->play(kStation));
                QCOMPARE(h.state(), before);
            }
            QVERIFY2(h.state().isActive(), qPrintable(clockText(time.utcNow() - dayStart())));
        }

        // A block starting at 03:30:01 on the station clock is on air at the device's 03:30 tick
        // (03:30:02 on the station); brunch skips its zero-length first track; the empty block at
        // 17:59:59 holds the afternoon's queue until evening.
        const QList<Switch> expected = {
            {QStringLiteral("00:07"), QStringLiteral("night"), QStringLiteral("night@7"), QStringLiteral("t2")},
            {QStringLiteral("03:30"), QStringLiteral("dawn"), QStringLiteral("dawn@7"), QStringLiteral("t3")},
            {QStringLiteral("06:00"), QStringLiteral("morning"), QStringLiteral("morning@7"), QStringLiteral("t5")},
            {QStringLiteral("09:15"), QStringLiteral("brunch"), QStringLiteral("brunch@7"), QStringLiteral("t2")},
            {QStringLiteral("12:00"), QStringLiteral("afternoon"), QStringLiteral("afternoon@7"), QStringLiteral("t4")},
            {QStringLiteral("18:30"), QStringLiteral("evening"), QStringLiteral("evening@7"), QStringLiteral("t1")},
            {QStringLiteral("22:00"), QStringLiteral("late"), QStringLiteral("late@8"), QStringLiteral("t0")},
        };
        QCOMPARE(switches, expected);
        // The horizon top-up runs hourly from 14:00 while less than 12 h of chain remain; offline
        // it keeps the held chain, and the first one after the network returns renews it.
        QCOMPARE(renewals, QStringList{QStringLiteral("18:31 v8")});
        int failedRefreshes = 0;
        for (const auto &record : h.log.sink.records)
            failedRefreshes += record.message == u"refresh failed for st-1; keeping the held chain" ? 1 : 0;
        QCOMPARE(failedRefreshes, 4);
        QCOMPARE(h.log.sink.records.empty(), false);
        // The player played every block, one slot request per block start (the offline start
        // command at 08:00 asked again for the morning it already held), nothing paused.
        QCOMPARE(player.slots.requests, (QStringList{"night@7", "dawn@7", "morning@7", "morning@7", "brunch@7",
                                                     "afternoon@7", "evening@7", "late@8"}));
        QCOMPARE(player.engine.count(QStringLiteral("load:")), 7);
        QCOMPARE(player.controller->settled()->intent, PlaybackIntent::playing);
        QCOMPARE(h.store.load(kStationDevice)->stationVersion, 8);

        // Staff start a library channel: the station lets go of the player and of its stored chain.
        PlaybackContext library;
        library.channelId = QStringLiteral("library-42");
        PlayerTrack track;
        track.id = QStringLiteral("lib-t1");
        track.channelId = library.channelId;
        track.duration = 200s;
        library.tracks = {track};
        await(player.controller->playContext(library));
        h.settle();
        QCOMPARE(h.state(), StationPlaybackState{});
        QCOMPARE(h.store.load(kStationDevice), std::nullopt);
        QCOMPARE(player.controller->currentChannelId(), QStringLiteral("library-42"));
        QCOMPARE(player.controller->settled()->intent, PlaybackIntent::playing);
        time.advance(2h);
        h.settle();
        QCOMPARE(player.controller->currentChannelId(), QStringLiteral("library-42"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationSimulatedDay)
#include "tst_station_simulated_day.moc"
