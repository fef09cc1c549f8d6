// The browsing pages of this area as the app builds them for a paired device over the fake service:
// which route gets which screen, and a playlist detail that loads over the real transport and plays
// through the device's local action gate into its now-playing controller.
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "app/startup/presentation/explore_pages.h"
#include "core/platform/app_lifecycle.h"
#include "core/router/app_router.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/theme/app_theme.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "features/explore/presentation/explore_screen.h"
#include "features/explore/presentation/keyword_page.h"
#include "features/explore/presentation/playlist_card.h"
#include "features/explore/presentation/playlist_detail_screen.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/channel.pb.h"
#include "paired_player_rig.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

using Player = test::PairedPlayerRig;

// The answer for one playlist with three tracks. The stated track count and the list are separate
// fields, so both have to be changed together.
v1::GetChannelResponse morningChannel()
{
    v1::GetChannelResponse answer;
    v1::Channel *channel = answer.mutable_channel();
    channel->set_id("ch-1");
    // Markup and an accented letter in the name let the test prove that the title is shown
    // literally, neither rendered as rich text nor damaged on its way through the transport.
    channel->set_name("Morning <b>Café</b>");
    channel->set_track_count(3);
    channel->add_venues("cafe");
    for (const char *id : {"t1", "t2", "t3"}) {
        v1::Track *track = answer.add_tracks();
        track->set_id(id);
        track->set_title(std::string("Title ") + id);
        track->set_artist("Trio Saigon");
        // 180000 ms are 180 seconds, so each track lasts three minutes.
        track->set_duration_ms(180000);
    }
    return answer;
}

// Unlike the helper in the browsing test, this one passes the router along and accepts a location
// without a route. Such a location becomes a settings request, for which explorePageFor builds no
// page.
PageRequest requestFor(const QString &location, AppRouter &router)
{
    const auto match = matchLocation(location);
    if (!match)
        return PageRequest{RouteMatch{RouteId::settings, location, {}}, QString(), &router};
    return PageRequest{*match, routeViewClass(match->id), &router};
}

} // namespace

class TestExplorePages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void browsingRoutesGetTheirScreensAndADetailPlaysThroughTheDevice()
    {
        Player player;
        DeviceScope *scope = player.pair();
        QVERIFY(scope);
        // Set before any detail page is built, so even the pages made in the route loop get this
        // answer.
        player.service.setDefault(QStringLiteral("/qavi.music.v1.ChannelService/GetChannel"),
                                  test::FakeReply::message(morningChannel()));
        // The pages keep the router's address through their requests. Declared before screens and
        // page, it is destroyed after them.
        AppRouter router(player.process->deviceTokens());
        // Held by pointer so that the test can destroy it by hand before the scopes shut down.
        auto screens = std::make_unique<DeviceScreens>(*scope, deviceScreenExtras(*scope));

        // The table pairs a location with the object name of its screen. Both detail locations,
        // under channels and under library, lead to the same one.
        const struct {
            const char *location;
            const char *screen;   // empty: not a page of this area
        } routes[] = {
            {"/channels", "ChannelsScreen"},
            {"/channels/browse/venue/cafe", "KeywordPageScreen"},
            {"/channels/browse/genre/jazz", "KeywordPageScreen"},
            {"/channels/detail/ch-1", "PlaylistDetailScreen"},
            {"/library/detail/ch-1", "PlaylistDetailScreen"},
            {"/channels/search", ""},
            {"/library", ""},
            {"/settings", ""},
        };
        for (const auto &route : routes) {
            // Each page is destroyed at the end of its turn, without waiting for anything it has
            // begun to load.
            std::unique_ptr<QWidget> page(explorePageFor(requestFor(QString::fromLatin1(route.location), router), *screens));
            // A missing page is turned into a null string, which QString treats as equal to the
            // empty name in the table.
            QCOMPARE(page ? page->objectName() : QString(), QString::fromLatin1(route.screen));
        }

        std::unique_ptr<QWidget> page(explorePageFor(requestFor(QStringLiteral("/channels/detail/ch-1"), router), *screens));
        auto *detail = qobject_cast<PlaylistDetailScreen *>(page.get());
        QVERIFY(detail);
        // The page is given a size and shown so that its buttons are laid out and visible when the
        // mouse clicks are sent.
        detail->resize(1200, 800);
        detail->show();
        // The body changes to tracks only when the answer has come through the transport; the wait
        // gives up after 5000 ms of real time.
        QVERIFY(QTest::qWaitFor([detail] { return detail->body() == PlaylistDetailScreen::Body::tracks; }, 5000));
        QCOMPARE(detail->titleText(), QStringLiteral("Morning <b>Café</b>"));
        QCOMPARE(detail->tracks().rowCount(), 3);
        QTest::mouseClick(detail->findChild<QPushButton *>(QStringLiteral("DetailPlayNow")), Qt::LeftButton);
        NowPlayingController &controller = scope->player().nowPlaying();
        // The click only starts the play. The channel id appears once the device's gate has let it
        // through, so the queue is read after this wait.
        QVERIFY(QTest::qWaitFor([&controller] { return controller.currentChannelId() == u"ch-1"; }, 5000));
        QCOMPARE(controller.playOrder().first().id, QStringLiteral("t1"));

        // The detail saves through the device's library, optimistically, and offers its schedule.
        QVERIFY(detail->findChild<QPushButton *>(QStringLiteral("DetailAddToSchedule")));
        QVERIFY(detail->findChild<PlaylistDownloadButton *>());
        auto *save = detail->findChild<PlaylistSaveToggle *>(QStringLiteral("DetailSaveToggle"));
        QVERIFY(save);
        // Starting from unsaved gives the check right after the click its meaning.
        QVERIFY(!save->isSaved());
        const QString saveChannel = QStringLiteral("/qavi.music.v1.ChannelService/SaveChannel");
        // The answer has to be ready before the click, which sends the request.
        player.service.setDefault(saveChannel, test::FakeReply::message(v1::SaveChannelResponse()));
        QTest::mouseClick(save, Qt::LeftButton);
        // Checked with no wait after the click: the toggle changes ahead of the service's answer.
        QVERIFY(save->isSaved());
        // Exactly one request must arrive, so a click that sent none, or a second one seen by
        // then, does not pass.
        QVERIFY(QTest::qWaitFor([&] { return player.service.requestsTo(saveChannel).size() == 1; }, 5000));
        QVERIFY(save->isSaved());
        // The order matters: the page uses screens, and screens uses the device scope, so they go
        // in that order before the scopes shut down.
        page.reset();
        screens.reset();
        test::await(player.process->deviceScopes().shutdown());
    }
};

QAVI_TEST_THEMED_MAIN(TestExplorePages)

#include "tst_explore_pages.moc"
