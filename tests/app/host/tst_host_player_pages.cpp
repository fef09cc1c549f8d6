// A player's own pages in the playback host's window act for that player alone: the playlist
// detail loads its tracks and adds to the schedule with the player's own credential and id, the
// player's schedule page shows that player's schedule and leads to that player's library, and its
// "Radio" shelf lists that player's stations. Real device scopes of two players on
// the fake service, each with its own token; the process, as in host mode, has no pairing of its
// own, and the service refuses any request without the player's token.

#include "app/host/host_root_view.h"
#include "app/scope/device_player.h"
#include "app/startup/presentation/device_screens.h"
#include "app/startup/presentation/schedule_station_pages.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "features/explore/presentation/playlist_detail_screen.h"
#include "features/explore/presentation/explore_screen.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/schedule/data/schedule_editor.h"
#include "features/schedule/presentation/own_schedule_screen.h"
#include "features/schedule/presentation/schedule_section.h"
#include "qavi/music/v1/schedule.pb.h"
#include "qavi/music/v1/station.pb.h"
#include "runtime_scope_rig.h"
#include "support/test_main.h"

#include "../../features/playback_host/host_snapshot_fixtures.h"
#include "../../features/playback_host/presentation/recording_host_port.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

const QString kTokenA = QStringLiteral("dev_token_player_a_1111");
const QString kTokenB = QStringLiteral("dev_token_player_b_2222");
const QString kGetSchedule = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");
const QString kListStations = QStringLiteral("/qavi.music.v1.StationService/ListStations");

// The playlist "ch-1" with three tracks, for a request that carries `token`; the service refuses
// any other.
FakeReply channelFor(const RecordedRequest &request, const QString &token)
{
    if (deviceTokenOf(request) != token)
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("unknown device"));
    v1::GetChannelResponse answer;
    v1::Channel *channel = answer.mutable_channel();
    channel->set_id("ch-1");
    channel->set_name("Morning Café");
    channel->set_track_count(3);
    for (const char *id : {"t1", "t2", "t3"}) {
        v1::Track *track = answer.add_tracks();
        track->set_id(id);
        track->set_title(std::string("Title ") + id);
        track->set_artist("Trio Saigon");
        track->set_duration_ms(180000);
    }
    return FakeReply::message(answer);
}

// The empty weekly schedule of the device a request names, for that device's own token only.
FakeReply scheduleFor(const RecordedRequest &request, const QMap<QString, QString> &tokens)
{
    v1::GetScheduleRequest asked;
    asked.ParseFromString(request.message().toStdString());
    const QString deviceId = QString::fromStdString(asked.device_id());
    if (!tokens.contains(deviceId) || deviceTokenOf(request) != tokens.value(deviceId))
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("unknown device"));
    v1::GetScheduleResponse answer;
    answer.mutable_schedule()->set_device_id(asked.device_id());
    answer.mutable_schedule()->set_enabled(true);
    answer.mutable_schedule()->set_timezone("UTC");
    answer.mutable_schedule()->set_version(1);
    return FakeReply::message(answer);
}

// The device ids and tokens of the requests to `path` from `from` on.
QStringList askedSince(const RuntimeHost &host, const QString &path, std::size_t from)
{
    QStringList asked;
    const auto &requests = host.service.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        if (requests[i].path != path)
            continue;
        QString device;
        if (path == kGetSchedule) {
            v1::GetScheduleRequest request;
            request.ParseFromString(requests[i].message().toStdString());
            device = QString::fromStdString(request.device_id()) + u' ';
        }
        asked << device + deviceTokenOf(requests[i]);
    }
    return asked;
}

// Two running players, A and B, in the given usage mode (A selected in single mode).
struct TwoPlayers {
    RuntimeHost host;
    std::unique_ptr<DeviceScope> a;
    std::unique_ptr<DeviceScope> b;
    std::unique_ptr<RecordingHostPort> port;

    explicit TwoPlayers(UsageMode mode)
    {
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        answerPendingTracks(host);
        host.service.setResponder(kGetChannel, [](const RecordedRequest &request) { return channelFor(request, kTokenA); });
        const QMap<QString, QString> tokens{{QStringLiteral("a"), kTokenA}, {QStringLiteral("b"), kTokenB}};
        host.service.setResponder(kGetSchedule, [tokens](const RecordedRequest &request) { return scheduleFor(request, tokens); });
        a = host.runtime(QStringLiteral("a"), kTokenA);
        b = host.runtime(QStringLiteral("b"), kTokenB);
        HostDeviceView rowA = hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"));
        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        HostDeviceView rowB = hostRow(QStringLiteral("b"), QStringLiteral("Patio"), QStringLiteral("Garden"));
        rowB.runtime = DeviceRuntimeRunningView{b.get()};
        port = std::make_unique<RecordingHostPort>(
            hostSnapshot(HostSurfaceRunning{}, mode, {rowA, rowB},
                         mode == UsageMode::single ? std::optional(QStringLiteral("a")) : std::nullopt));
    }

    // The host's window over the two players, shown.
    std::unique_ptr<HostRootView> show() const
    {
        auto view = std::make_unique<HostRootView>(*host.process, *port);
        view->resize(1200, 800);
        view->show();
        return view;
    }
};

void addModes()
{
    QTest::addColumn<UsageMode>("mode");
    QTest::newRow("multi") << UsageMode::multi;
    QTest::newRow("single") << UsageMode::single;
}

} // namespace

class TestHostPlayerPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aPlaylistPageAsksWithItsPlayersCredential_data() { addModes(); }

    // Every request of A's playlist page goes with A's token: its tracks load and play on A, and
    // its "Add to schedule" loads A's schedule.
    void aPlaylistPageAsksWithItsPlayersCredential()
    {
        QFETCH(UsageMode, mode);
        TwoPlayers players(mode);
        RuntimeHost &host = players.host;
        const std::unique_ptr<HostRootView> view = players.show();

        const std::size_t before = host.service.requests().size();
        view->router().go(QStringLiteral("/host/devices/a/channels/detail/ch-1"));
        QCOMPARE(view->router().location(), QStringLiteral("/host/devices/a/channels/detail/ch-1"));
        auto *detail = view->routerView().currentPage()->findChild<PlaylistDetailScreen *>();
        QVERIFY(detail);
        QTRY_COMPARE(detail->body(), PlaylistDetailScreen::Body::tracks);
        QCOMPARE(detail->tracks().rowCount(), 3);
        const QStringList channelCalls = askedSince(host, kGetChannel, before);
        QVERIFY(!channelCalls.isEmpty());
        QCOMPARE(channelCalls, QStringList(channelCalls.size(), kTokenA));

        // "Play now" plays the playlist on A, and only there.
        auto *playNow = detail->findChild<QPushButton *>(QStringLiteral("DetailPlayNow"));
        QVERIFY(playNow);
        QVERIFY(playNow->isEnabled());
        QTest::mouseClick(playNow, Qt::LeftButton);
        const NowPlayingController &playerA = players.a->player().nowPlaying();
        QTRY_COMPARE(playerA.currentChannelId(), QStringLiteral("ch-1"));
        QCOMPARE(playerA.playOrder().first().id, QStringLiteral("t1"));
        QVERIFY(players.b->player().nowPlaying().currentChannelId().isEmpty());

        // "Add to schedule" is A's: the flow loads A's schedule with A's token and opens its form.
        auto *add = detail->findChild<QPushButton *>(QStringLiteral("DetailAddToSchedule"));
        QVERIFY(add);
        const std::size_t beforeAdd = host.service.requests().size();
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_VERIFY(view->window()->findChild<QWidget *>(QStringLiteral("ScheduleEntryForm")));
        const QStringList scheduleCalls = askedSince(host, kGetSchedule, beforeAdd);
        QVERIFY(!scheduleCalls.isEmpty());
        QCOMPARE(scheduleCalls, QStringList(scheduleCalls.size(), u"a " + kTokenA));
        QVERIFY(askedSince(host, kGetChannel, before).size() >= channelCalls.size());
        QCOMPARE(askedSince(host, kGetChannel, before), QStringList(askedSince(host, kGetChannel, before).size(), kTokenA));

        // The flow's "View schedule" opens A's schedule.
        DeviceScreens *screensOfA = view->deviceScreens(QStringLiteral("a"));
        QVERIFY(screensOfA);
        addToScheduleServicesFor(*screensOfA, &view->router(), ScheduleStationParts{}).openSchedule();
        QCOMPARE(view->router().location(), QStringLiteral("/host/devices/a/schedule"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void aPlayersSchedulePageShowsItsOwnSchedule_data() { addModes(); }

    // A's schedule page shows A's schedule, loaded with A's token, rather than waiting for a
    // pairing of the process that a host never has.
    void aPlayersSchedulePageShowsItsOwnSchedule()
    {
        QFETCH(UsageMode, mode);
        TwoPlayers players(mode);
        RuntimeHost &host = players.host;
        const std::unique_ptr<HostRootView> view = players.show();

        const std::size_t before = host.service.requests().size();
        view->router().go(QStringLiteral("/host/devices/a/schedule"));
        QCOMPARE(view->router().location(), QStringLiteral("/host/devices/a/schedule"));
        auto *screen = view->routerView().currentPage()->findChild<OwnScheduleScreen *>();
        QVERIFY(screen);
        QTRY_VERIFY(!screen->showsProgressOnly());
        QVERIFY(screen->section());
        QTRY_COMPARE(screen->section()->shown(), ScheduleSection::Shown::editor);
        QCOMPARE(screen->section()->editor()->deviceId(), QStringLiteral("a"));
        // B's own scope asks for B's schedule meanwhile; no request goes without its device's token.
        const QStringList calls = askedSince(host, kGetSchedule, before);
        QVERIFY(calls.contains(u"a " + kTokenA));
        for (const QString &call : calls)
            QVERIFY2(call == u"a " + kTokenA || call == u"b " + kTokenB, qPrintable(call));

        // Its way to the library stays among A's pages.
        screen->services().goToLibrary();
        QCOMPARE(view->router().location(), QStringLiteral("/host/devices/a/library"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A's "Radio" shelf lists A's stations, asked with A's token.
    void aPlayersRadioShelfListsItsStations()
    {
        TwoPlayers players(UsageMode::multi);
        RuntimeHost &host = players.host;
        host.service.setResponder(kListStations, [](const RecordedRequest &request) {
            if (deviceTokenOf(request) != kTokenA)
                return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("unknown device"));
            return FakeReply::message(v1::ListStationsResponse());
        });
        const std::unique_ptr<HostRootView> view = players.show();

        const std::size_t before = host.service.requests().size();
        view->router().go(QStringLiteral("/host/devices/a/channels"));
        QVERIFY(view->routerView().currentPage()->findChild<ExploreScreen *>());
        QTRY_VERIFY(!askedSince(host, kListStations, before).isEmpty());
        const QStringList calls = askedSince(host, kListStations, before);
        QCOMPARE(calls, QStringList(calls.size(), kTokenA));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QAVI_TEST_MAIN(TestHostPlayerPages)
#include "tst_host_player_pages.moc"
